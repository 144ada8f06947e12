/*
 * Holds the application's shared state and the owner of its long-lived threads. The free functions
 * read AppState fields through their locks and hand back copies, so no caller keeps a lock; some
 * fall back to a default when the lock fails, others pass the failure on. Application registers
 * one AppState, one launch mode and the kept threads under a single mutex. Stopping takes the
 * threads out of that mutex first, then asks them to stop and waits.
 */
#include "vornix/shell/app_state.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "vornix/base/thread.hpp"
#include "vornix/oxe/output.hpp"

namespace vornix {

// The password, mesh session and mobile hub start as empty values inside cells that already exist,
// so their outer pointers are set from the beginning. Safe mode starts with 0 ingest workers and
// ingest paused; otherwise there is 1 worker and no pause.
AppState::AppState(AppStateInit init)
    : db(std::move(init.db)), data_dir(std::move(init.data_dir)), current_data_dir(std::move(init.current_data_dir)),
      profile_manager(std::move(init.profile_manager)), music_root(std::move(init.music_root)),
      party_password(std::make_shared<Guarded<std::optional<std::string>>>()), node_id(std::move(init.node_id)),
      mesh_session(std::make_shared<Guarded<std::shared_ptr<MeshSession>>>()),
      mobile_hub(std::make_shared<Guarded<std::shared_ptr<MobileHub>>>()), event_bus(std::move(init.event_bus)),
      flight_recorder(std::move(init.flight_recorder)), path_guard(std::move(init.path_guard)),
      output_backend(std::move(init.output_backend)), max_ingest_workers(init.safe_mode ? 0u : 1u), ingest_paused(init.safe_mode),
      safe_mode(init.safe_mode) {}

// A failed lock falls back to the data directory given at construction, so this call has no error
// path.
std::filesystem::path active_data_dir(AppState& state) {
  auto dir = state.current_data_dir.lock();
  if (!dir) return state.data_dir;
  return **dir;
}

// Unlike the data directory, a failed lock is reported here: no other folder could stand in for
// the music root.
Result<std::filesystem::path> music_root(AppState& state) {
  auto root = state.music_root.lock();
  if (!root) return fail(std::string(kPoisonedLock));
  return **root;
}

// Resolving links and dots needs the folder to exist, so a missing or unreachable root ends in an
// error that carries the system's text.
Result<std::filesystem::path> canonical_music_root(AppState& state) {
  auto root = TRY(music_root(state));
  std::error_code ec;
  auto canonical = std::filesystem::canonical(root, ec);
  if (ec) return fail(fmt::format("Carpeta de música inválida: {}", system_error_text(ec)));
  return canonical;
}

std::uint32_t max_ingest_workers(AppState& state) {
  auto v = state.max_ingest_workers.lock();
  return v ? **v : 1u;
}

PartyPorts party_ports(AppState& state) {
  auto v = state.party_ports.lock();
  return v ? **v : PartyPorts{};
}

Application::Application() : Application(std::make_shared<EventHub>()) {}
Application::Application(std::shared_ptr<EventHub> hub) : hub_(std::move(hub)) {
  // A null hub is replaced, so hub_ is set whichever constructor ran.
  if (!hub_) hub_ = std::make_shared<EventHub>();
}
Application::~Application() { stop_threads(); }

// Only the first non-null state is taken; a null one or a second call returns false and changes
// nothing.
bool Application::manage(std::shared_ptr<AppState> state) {
  std::lock_guard lock(mutex_);
  if (state_ || !state) return false;
  state_ = std::move(state);
  return true;
}

std::shared_ptr<AppState> Application::try_state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::shared_ptr<AppState> Application::state() const {
  auto s = try_state();
  if (!s) {
    std::fputs("estado de la aplicación pedido antes de registrarlo (AppState)\n", stderr);
    std::abort();
  }
  return s;
}

// The first value wins: after true, a later call with false returns false and the mode stays true.
bool Application::set_launch_mode(bool notice) {
  std::lock_guard lock(mutex_);
  if (notice_) return false;
  notice_ = notice;
  return true;
}

std::optional<bool> Application::launch_mode() const {
  std::lock_guard lock(mutex_);
  return notice_;
}

void Application::keep_thread(std::jthread thread) {
  std::lock_guard lock(mutex_);
  threads_.push_back(std::move(thread));
}

bool Application::stop_threads(std::chrono::milliseconds bound) {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    // Joining happens without the mutex, since a thread on its way out may still call try_state or
    // keep_thread and would otherwise wait on us forever.
    threads.swap(threads_);
  }
  return stop_and_join_within(std::move(threads), bound);
}

void Application::stop_threads() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  // All are asked before the first join, so they wind down side by side and the wait is about that
  // of the slowest, not the sum.
  for (auto& t : threads) t.request_stop();
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    // The last owner may be a kept thread itself; it cannot wait for its own end.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

} // namespace vornix
