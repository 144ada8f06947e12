// Black-box commands: the pending crash, playback failures, the support bundle and report, the crash
// log, engine health and the diagnostic archive.

#include "handlers.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/blackbox/blackbox.hpp"
#include "vornix/blackbox/crash_report.hpp"
#include "vornix/blackbox/diagnostics.hpp"
#include "vornix/blackbox/support.hpp"
#include "vornix/commands/page_access.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/telemetry/telemetry.hpp"

namespace vornix {
namespace {

struct AutopsyArgs {
  std::string engine;
  std::string message;
  std::optional<std::string> last_buffer_state;
  std::optional<std::string> last_codec_error;
  std::optional<std::string> device_status;
  std::optional<std::string> track_hint;
  std::optional<std::uint16_t> media_error_code;
};
struct MinutesArgs {
  std::optional<std::uint32_t> minutes;
};
struct MaxLinesArgs {
  std::optional<std::uint32_t> max_lines;
};
struct SupportArgs {
  std::string category;
  std::string message;
};
struct DestArgs {
  std::string dest_path;
};

} // namespace

template <>
struct json::Record<AutopsyArgs> {
  static constexpr std::string_view name = "AutopsyArgs";
  static constexpr auto fields = std::tuple{json::required("engine", &AutopsyArgs::engine),
                                            json::required("message", &AutopsyArgs::message),
                                            json::member("lastBufferState", &AutopsyArgs::last_buffer_state),
                                            json::member("lastCodecError", &AutopsyArgs::last_codec_error),
                                            json::member("deviceStatus", &AutopsyArgs::device_status),
                                            json::member("trackHint", &AutopsyArgs::track_hint),
                                            json::member("mediaErrorCode", &AutopsyArgs::media_error_code)};
};
template <>
struct json::Record<MinutesArgs> {
  static constexpr std::string_view name = "MinutesArgs";
  static constexpr auto fields = std::tuple{json::member("minutes", &MinutesArgs::minutes)};
};
template <>
struct json::Record<MaxLinesArgs> {
  static constexpr std::string_view name = "MaxLinesArgs";
  static constexpr auto fields = std::tuple{json::member("maxLines", &MaxLinesArgs::max_lines)};
};
template <>
struct json::Record<SupportArgs> {
  static constexpr std::string_view name = "SupportArgs";
  static constexpr auto fields = std::tuple{json::required("category", &SupportArgs::category),
                                            json::required("message", &SupportArgs::message)};
};
template <>
struct json::Record<DestArgs> {
  static constexpr std::string_view name = "DestArgs";
  static constexpr auto fields = std::tuple{json::required("destPath", &DestArgs::dest_path)};
};

namespace cmd {

void get_pending_crash_report(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  in.ok_json(pending_crash_report_json(vornix::get_pending_crash_report(state->data_dir, active_data_dir(*state))));
}

void submit_crash_report(Invocation& in) {
  if (!in.no_args()) return;
  AppState* state = in.state();
  if (!state) return;
  auto sent = vornix::submit_crash_report(state->data_dir, active_data_dir(*state), telemetry_store());
  if (!sent) {
    in.fail_text(sent.error().to_string());
    return;
  }
  in.ok_json(*sent ? "true" : "false");
}

void dismiss_crash_report(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  answer(in, vornix::dismiss_crash_report(state->data_dir, active_data_dir(*state)));
}

void record_playback_autopsy_cmd(Invocation& in) {
  auto a = in.args<AutopsyArgs>();
  if (!a) return;
  record_playback_autopsy(a->engine, a->message, std::move(a->last_buffer_state), std::move(a->last_codec_error),
                          std::move(a->device_status), std::move(a->track_hint), a->media_error_code);
  in.ok_null();
}

void get_blackbox_log_path(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  in.ok(path_to_text(state->data_dir / std::string(kBlackboxLogFileName)));
}

void export_blackbox_log(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto a = in.args<MinutesArgs>();
  if (!a) return;
  auto sealed = vornix::export_blackbox_log(state->data_dir, a->minutes);
  if (!sealed) {
    in.fail_text(sealed.error().to_string());
    return;
  }
  in.ok(*sealed);
}

void get_crash_log_path(Invocation& in) {
  auto p = current_log_file_path_string();
  if (!p) in.ok_null();
  else in.ok(*p);
}

void get_crash_log_tail(Invocation& in) {
  auto a = in.args<MaxLinesArgs>();
  if (!a) return;
  in.ok(crash_log_tail_for(a->max_lines));
}

void submit_support_report(Invocation& in) {
  auto a = in.args<SupportArgs>();
  if (!a) return;
  answer(in, vornix::submit_support_report(a->category, a->message, telemetry_store()));
}

void get_engine_health(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto h = compute_engine_health(*state);
  if (!h) {
    in.fail_text(h.error().to_string());
    return;
  }
  in.ok_json(engine_health_json(*h, false));
}

void export_diagnostic_zip(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto a = in.args<DestArgs>();
  if (!a) return;
  auto dest = page_path(*state, a->dest_path, assets::PageUse::Save);
  if (!dest) return in.fail_text(dest.error());
  answer(in, vornix::export_diagnostic_zip(*state, *dest));
}

} // namespace cmd
} // namespace vornix
