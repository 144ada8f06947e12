// The audio engine's commands: playback on the process's engine, output devices and modes, the LAN stream.

#include "handlers.hpp"
#include "vornix/oxe_engine/commands.hpp"
#include "vornix/oxe_engine/device_commands_api.hpp"
#include "vornix/oxe_engine/status.hpp"
#include "vornix/oxe_engine/stream_commands.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix::cmd {

namespace {

const OxeOutputBackend* backend_of(Invocation& in, AppState& state) {
  if (!state.output_backend) {
    in.fail_text("backend de salida no disponible");
    return nullptr;
  }
  return state.output_backend.get();
}

}  // namespace

void oxe_play_track(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  OxePlayTrackArgs args;
  if (!in.arg("trackId", args.track_id) || !in.opt("preset", args.preset) || !in.opt("startSecs", args.start_secs) ||
      !in.opt("gainLinear", args.gain_linear))
    return;
  answer(in, oxe_play_track_cmd(*state->db, args));
}

void oxe_crossfade_track(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  OxeCrossfadeTrackArgs args;
  if (!in.arg("trackId", args.track_id) || !in.opt("preset", args.preset) || !in.opt("startSecs", args.start_secs) ||
      !in.arg("fadeMs", args.fade_ms) || !in.opt("gainLinear", args.gain_linear))
    return;
  answer(in, oxe_crossfade_track_cmd(*state->db, args));
}

void oxe_seek(Invocation& in) {
  OxeSeekArgs args;
  if (!in.arg("secs", args.secs)) return;
  answer(in, oxe_seek_cmd(args));
}

void playback_transport_seek(Invocation& in) {
  OxeSeekArgs args;
  if (!in.arg("secs", args.secs)) return;
  answer(in, playback_transport_seek_cmd(args));
}

void oxe_stop(Invocation& in) { answer(in, oxe_stop_cmd()); }

void oxe_set_gain(Invocation& in) {
  OxeSetGainArgs args;
  if (!in.arg("gainLinear", args.gain_linear)) return;
  answer(in, oxe_set_gain_cmd(args));
}

void get_playback_transport(Invocation& in) { in.ok(get_playback_transport_cmd()); }

void get_oxe_status(Invocation& in) { in.ok_json(get_oxe_status_cmd()); }

void get_oxe_exclusive_mode(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  const OxeOutputBackend* backend = backend_of(in, *state);
  if (!backend) return;
  in.ok(get_oxe_exclusive_mode_cmd(*backend));
}

void set_oxe_exclusive_mode(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  bool enabled = false;
  std::optional<std::string> device_id;
  if (!in.arg("enabled", enabled) || !in.opt("deviceId", device_id)) return;
  const OxeOutputBackend* backend = backend_of(in, *state);
  if (!backend) return;
  answer(in, set_oxe_exclusive_mode_cmd(*backend, active_data_dir(*state), enabled, std::move(device_id)));
}

void list_oxe_devices(Invocation& in) { answer(in, list_oxe_devices_cmd()); }

void switch_audio_device(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  std::string device_id;
  if (!in.arg("deviceId", device_id)) return;
  const OxeOutputBackend* backend = backend_of(in, *state);
  if (!backend) return;
  answer(in, switch_audio_device_cmd(*backend, active_data_dir(*state), device_id));
}

void save_oxe_output_device(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  std::string device_id;
  if (!in.arg("deviceId", device_id)) return;
  answer(in, save_oxe_output_device_cmd(active_data_dir(*state), device_id));
}

void set_oxe_spatial(Invocation& in) {
  bool enabled = false;
  std::optional<std::string> profile;
  std::optional<double> width;
  std::optional<bool> bit_perfect;
  if (!in.arg("enabled", enabled) || !in.opt("profile", profile) || !in.opt("width", width) ||
      !in.opt("bitPerfect", bit_perfect))
    return;
  std::optional<std::string_view> profile_view;
  if (profile) profile_view = *profile;
  set_oxe_spatial_cmd(enabled, profile_view, width, bit_perfect);
  in.ok_null();
}

void set_oxe_dsp_preset(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  std::string preset;
  if (!in.arg("preset", preset)) return;
  set_oxe_dsp_preset_cmd(active_data_dir(*state), preset);
  in.ok_null();
}

void start_oxe_stream(Invocation& in) {
  std::optional<std::uint32_t> buffer_ms;
  if (!in.opt("bufferMs", buffer_ms)) return;
  in.ok(start_oxe_stream_cmd(buffer_ms));
}

void stop_oxe_stream(Invocation& in) { in.ok(stop_oxe_stream_cmd()); }

void get_oxe_stream_status(Invocation& in) { in.ok(get_oxe_stream_status_cmd()); }

}  // namespace vornix::cmd
