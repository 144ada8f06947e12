// The phones' library views through the mobile API's route handler on a synthetic library of 100,000
// tracks (pages of the sizes the phone page asks for, with their JSON), beside the library page's budget
// of 12 ms: bootstrap, recent albums and tracks, artists, health, playlists and a 2,000-track playlist.
// No listening history: the artists come from the library's artist summaries. Beside each view's time, the
// longest wait of a library page for the lock while that view runs. The views keep their answers while the
// library is unchanged, so each view is timed twice: asked again and again (what the phones' polling costs),
// and right after a commit to the library (the answer made anew: rows, covers, file checks).
//
//   build/dev/bench/mobile_bench [tracks=100000] [runs=30]

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "command_bench.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/time.hpp"
#include "vornix/db/playlists_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/mobile/mobile.hpp"
#include "vornix/party/routes.hpp"
#include "vornix/shell/events.hpp"

namespace fs = std::filesystem;
using namespace vornix;
using namespace vornix::bench;

namespace {

constexpr double kPageBudgetMs = 12;

// Every request carries a good token, as a paired phone's do.
class PairedPhone final : public party::PartyAccess {
public:
  bool password_required() const override { return false; }
  party::AccessDecision authorize(const party::PartyRequest&) const override { return {.allowed = true}; }
};
const PairedPhone kPhone;

party::PartyRequest get(std::string target) {
  party::PartyRequest r;
  r.method = "GET";
  r.path = target.substr(0, target.find('?'));
  r.target = std::move(target);
  r.peer = "192.168.1.40";
  r.access = &kPhone;
  return r;
}

// The playlist's tracks get real (empty) files in `dir`, so the view lists them all as a phone would see them.
std::string make_playlist(AppState& state, const fs::path& dir, std::size_t count, std::uint64_t tracks) {
  auto db = must(lock_db(state.db), "lock");
  const Playlist playlist = must(insert_playlist(*db, {.name = "Fiesta"}), "playlist");
  std::vector<std::string> ids;
  fs::create_directories(dir / "music");
  for (std::size_t i = 0; i < count; ++i) {
    ids.push_back(fmt::format("bench-syn-{}", (i * 37) % tracks));
    const fs::path file = dir / "music" / fmt::format("{}.flac", ids.back());
    std::ofstream(file).flush();
    must(db->writer.execute("UPDATE tracks SET file_path = ?1 WHERE id = ?2", file.string(), ids.back()), "file path");
  }
  (void)must(add_playlist_tracks(*db, playlist.id, ids), "playlist tracks");
  return playlist.id;
}

// A commit that changes no view's rows: the kept answers are made anew at their next call.
void touch_library(AppState& state, const std::string& playlist, int n) {
  auto db = must(lock_db(state.db), "lock");
  must(db->writer.execute("UPDATE playlists SET accent_color = ?1 WHERE id = ?2", fmt::format("#{:06x}", n), playlist), "touch");
}

constexpr int kAfterChangeRuns = 5;

} // namespace

int main(int argc, char** argv) {
  program = "mobile_bench";
  const std::uint64_t tracks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 30;
  const fs::path dir = fs::temp_directory_path() / ("vornix-mobile-bench-" + uuid_v4());
  fs::create_directories(dir);
  auto state = make_seeded_state(dir, tracks);
  const std::string playlist = make_playlist(*state, dir, std::min<std::uint64_t>(2000, tracks), tracks);
  auto app = std::make_shared<Application>(std::make_shared<EventHub>());
  app->manage(state);

  struct View {
    const char* name;
    std::string target;
  };
  const std::vector<View> views{
      {"bootstrap", "/api/mobile/bootstrap"},
      {"recent_albums", "/api/mobile/recent-albums?limit=12"},
      {"recent_tracks", "/api/mobile/recent-tracks?limit=8"},
      {"artists", "/api/mobile/artists?limit=48"},
      {"health", "/api/mobile/library/health"},
      {"playlists", "/api/mobile/playlists"},
      {"playlist_tracks", fmt::format("/api/mobile/playlists/{}/tracks", playlist)},
  };
  double worst = 0;
  double worst_wait = 0;
  for (const auto& v : views) {
    const auto request = get(v.target);
    std::size_t bytes = 0;
    const auto ask = [&] {
      const auto answer = handle_mobile_request(app.get(), request);
      if (answer.status != 200) {
        fmt::print(stderr, "{}: {} answered {}: {}\n", program, v.target, answer.status, answer.body.substr(0, 200));
        std::exit(2);
      }
      bytes = answer.body.size();
    };
    Figures f;
    Figures changed;
    const double wait = longest_library_lock_wait(state->db, [&] {
      f = measure(runs, ask);
      std::vector<double> ms;
      for (int i = 0; i < kAfterChangeRuns; ++i) {
        touch_library(*state, playlist, i);
        const auto start = std::chrono::steady_clock::now();
        ask();
        ms.push_back(ms_since(start));
      }
      changed = figures(std::move(ms));
    });
    report(fmt::format("{} ({} bytes)", v.target, bytes), f, kPageBudgetMs, fmt::format("page wait {:.2f} ms", wait));
    report(fmt::format("  after a commit (n={})", kAfterChangeRuns), changed);
    fmt::print("RESULT mobile_{}_100k_p95_ms={:.2f} ms\n", v.name, f.p95);
    fmt::print("RESULT mobile_{}_after_change_max_ms={:.2f} ms\n", v.name, changed.max);
    fmt::print("RESULT mobile_{}_page_wait_ms={:.2f} ms\n", v.name, wait);
    worst = std::max(worst, f.p95);
    worst_wait = std::max(worst_wait, wait);
  }
  fmt::print("RESULT mobile_views_100k_worst_p95_ms={:.2f} ms\n", worst);
  fmt::print("RESULT mobile_views_page_wait_max_ms={:.2f} ms\n", worst_wait);
  app.reset();
  state.reset();
  fs::remove_all(dir);
  return 0;
}
