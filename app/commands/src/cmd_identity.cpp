// Identity commands: the identity's public view, change marks, export protection and recovery keys,
// the account export and import, and the automatic backup. Errors reach the page as their outermost
// message only, never with the causes below it.

#include "handlers.hpp"
#include "vornix/commands/invocation.hpp"
#include "vornix/identity/store.hpp"
#include "vornix/identity/view.hpp"
#include "vornix/ingest_queue/job_runner.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace {

struct BumpChangeArgs {
  std::optional<std::uint64_t> delta;
  std::optional<std::string> reason;
};

} // namespace

template <>
struct json::Record<BumpChangeArgs> {
  static constexpr std::string_view name = "BumpChangeArgs";
  static constexpr auto fields = std::tuple{json::member("delta", &BumpChangeArgs::delta),
                                            json::member("reason", &BumpChangeArgs::reason)};
};

namespace {

template <class T>
void answer_outer(Invocation& in, const Result<T>& r) {
  if (!r) return in.fail_text(r.error().message());
  if constexpr (std::is_void_v<T>) in.ok_null();
  else in.ok(*r);
}

} // namespace

namespace cmd {

void ensure_vornix_identity(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  answer_outer(in, vornix::ensure_vornix_identity(state->data_dir, state->db));
}

void get_vornix_identity(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto view = vornix::get_vornix_identity(state->data_dir, state->db);
  if (!view) return in.fail_text(view.error().message());
  if (!*view) return in.ok_null();
  in.ok(**view);
}

void bump_identity_change_counter(Invocation& in) {
  auto args = in.args<BumpChangeArgs>();
  if (!args) return;
  AppState* state = in.state();
  if (!state) return;
  answer_outer(in, vornix::bump_identity_change_counter(state->data_dir, args->delta, args->reason));
}

void install_identity_workers() {
  set_ingest_identity_marker([](const std::filesystem::path& data_dir, std::string_view reason) -> Status {
    if (auto known = change_reason_from_text(reason)) return mark_identity_changed(data_dir, *known);
    return mark_identity_changed_text(data_dir, reason);
  });
}

} // namespace cmd
} // namespace vornix
