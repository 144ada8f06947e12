// The audio engine's commands: playback on the process's engine, output devices and modes, the LAN stream.

#include <algorithm>
#include <mutex>

#include "handlers.hpp"
#include "vornix/core/ipc_checks.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_visibility.hpp"
#include "vornix/library/records.hpp"
#include "vornix/oxe_engine/commands.hpp"
#include "vornix/oxe_engine/device_commands_api.hpp"
#include "vornix/oxe_engine/engine.hpp"
#include "vornix/oxe_engine/status.hpp"
#include "vornix/oxe_engine/stream_lan.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/references.hpp"
#include "vornix/vault/encryption.hpp"

namespace vornix {
namespace {

struct ExclusiveModeArgs {
  bool enabled = false;
  std::optional<std::string> device_id;
};
struct DeviceArgs {
  std::string device_id;
};
struct SpatialArgs {
  bool enabled = false;
  std::optional<std::string> profile;
  std::optional<double> width;
  std::optional<bool> bit_perfect;
};
struct DspPresetArgs {
  std::string preset;
};
struct StreamArgs {
  std::optional<std::uint32_t> buffer_ms;
};

} // namespace

template <>
struct json::Record<ExclusiveModeArgs> {
  static constexpr std::string_view name = "ExclusiveModeArgs";
  static constexpr auto fields = std::tuple{json::required("enabled", &ExclusiveModeArgs::enabled),
                                            json::member("deviceId", &ExclusiveModeArgs::device_id)};
};
template <>
struct json::Record<DeviceArgs> {
  static constexpr std::string_view name = "DeviceArgs";
  static constexpr auto fields = std::tuple{json::required("deviceId", &DeviceArgs::device_id)};
};
template <>
struct json::Record<SpatialArgs> {
  static constexpr std::string_view name = "SpatialArgs";
  static constexpr auto fields = std::tuple{json::required("enabled", &SpatialArgs::enabled),
                                            json::member("profile", &SpatialArgs::profile),
                                            json::member("width", &SpatialArgs::width),
                                            json::member("bitPerfect", &SpatialArgs::bit_perfect)};
};
template <>
struct json::Record<DspPresetArgs> {
  static constexpr std::string_view name = "DspPresetArgs";
  static constexpr auto fields = std::tuple{json::required("preset", &DspPresetArgs::preset)};
};
template <>
struct json::Record<StreamArgs> {
  static constexpr std::string_view name = "StreamArgs";
  static constexpr auto fields = std::tuple{json::member("bufferMs", &StreamArgs::buffer_ms)};
};

namespace cmd {
namespace {

const OxeOutputBackend* backend_of(Invocation& in, AppState& state) {
  if (!state.output_backend) {
    in.fail_text("backend de salida no disponible");
    return nullptr;
  }
  return state.output_backend.get();
}

}  // namespace

namespace {

// The vault's door rule before the engine: a track the locked vault hides is refused, a sealed one plays from its
// opened bytes in memory. Ids and rows the rule cannot look at are left to the command's own checks and texts.
Result<std::optional<MemoryAudioFile>> opened_for_engine(AppState& state, std::string_view raw_id) {
  const auto id = validate_ipc_id("track_id", raw_id);
  if (!id) return std::optional<MemoryAudioFile>{};
  std::optional<std::vector<std::uint8_t>> opened;
  std::filesystem::path file;
  {
    auto db = lock_db(state.db);
    if (!db) return std::optional<MemoryAudioFile>{};
    auto row = get_track_by_id(**db, *id);
    if (!row || !*row) return std::optional<MemoryAudioFile>{};
    file = (*row)->file_path;
    opened = TRY(open_track_file_through_vault(state, **db, {(*row)->id}, file));
  }
  if (!opened) return std::optional<MemoryAudioFile>{};
  return std::optional(TRY(MemoryAudioFile::create(*opened, file)));
}

// While the vault hides tracks, the engine's file is named only when it is the file of a track the page may see: a
// private file, or the memory link of a sealed one (named like its file), is not.
Result<bool> may_name_played_file(AppState& state, std::string_view path) {
  auto db = TRY(lock_db(state.db));
  const auto vault = TRY(vault_filter_for(state, *db));
  if (!vault) return true;
  const auto ids = TRY(track_ids_naming_file(*db, path));
  const auto hidden = TRY(list_hidden_among(*db, *vault, ids));
  return std::ranges::any_of(ids, [&](const std::string& id) { return !hidden.contains(id); });
}

// A queued crossfade or hand-ahead opens its file later, on the audio thread: the last one's memory file waits
// here until the next one of its kind takes its place (a track handed ahead plays on while the one after it is
// handed, so the two kinds keep a slot each, and the hand-ahead one more for the track that plays).
struct MemorySlots {
  std::mutex mutex;
  std::optional<MemoryAudioFile> crossfade;
  std::optional<MemoryAudioFile> next;
  std::optional<MemoryAudioFile> playing_next;
};
MemorySlots& memory_slots() {
  static MemorySlots slots;
  return slots;
}

} // namespace

void oxe_play_track(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<OxePlayTrackArgs>();
  if (!args) return;
  auto memory = opened_for_engine(*state, args->track_id);
  if (!memory) return in.fail_text(memory.error().to_string());
  // The play waits until the engine has opened the file, so the link may go once it returns.
  answer(in, *memory ? oxe_play_track_cmd(process_oxe_engine(), *state->db, *args, (*memory)->path())
                     : oxe_play_track_cmd(*state->db, *args));
}

void oxe_crossfade_track(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<OxeCrossfadeTrackArgs>();
  if (!args) return;
  auto memory = opened_for_engine(*state, args->track_id);
  if (!memory) return in.fail_text(memory.error().to_string());
  if (!*memory) return answer(in, oxe_crossfade_track_cmd(*state->db, *args));
  auto& slots = memory_slots();
  std::lock_guard lock(slots.mutex);
  auto queued = oxe_crossfade_track_cmd(process_oxe_engine(), *state->db, *args, (*memory)->path());
  if (queued) slots.crossfade = std::move(*memory);
  answer(in, queued);
}

void oxe_queue_next_track(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<OxeQueueNextTrackArgs>();
  if (!args) return;
  auto memory = args->track_id ? opened_for_engine(*state, *args->track_id) : Result<std::optional<MemoryAudioFile>>{};
  if (!memory) return in.fail_text(memory.error().to_string());
  if (!*memory) return answer(in, oxe_queue_next_track_cmd(*state->db, *args));
  auto& slots = memory_slots();
  std::lock_guard lock(slots.mutex);
  auto queued = oxe_queue_next_track_cmd(process_oxe_engine(), *state->db, *args, (*memory)->path());
  if (queued) {
    slots.playing_next = std::move(slots.next);
    slots.next = std::move(*memory);
  }
  answer(in, queued);
}

void oxe_seek(Invocation& in) {
  auto args = in.args<OxeSeekArgs>();
  if (!args) return;
  answer(in, oxe_seek_cmd(*args));
}

void playback_transport_seek(Invocation& in) {
  auto args = in.args<OxeSeekArgs>();
  if (!args) return;
  answer(in, playback_transport_seek_cmd(*args));
}

void oxe_stop(Invocation& in) { answer(in, oxe_stop_cmd()); }

void oxe_set_gain(Invocation& in) {
  auto args = in.args<OxeSetGainArgs>();
  if (!args) return;
  answer(in, oxe_set_gain_cmd(*args));
}

void oxe_set_sound_profile(Invocation& in) {
  auto args = in.args<OxeSetSoundProfileArgs>();
  if (!args) return;
  answer(in, oxe_set_sound_profile_cmd(*args));
}

void get_playback_transport(Invocation& in) { in.ok(get_playback_transport_cmd()); }

void get_oxe_status(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  OxeStatusReport report = oxe_status_snapshot();
  if (report.current_path) {
    auto shown = may_name_played_file(*state, *report.current_path);
    if (!shown) return in.fail_text(shown.error().to_string());
    if (!*shown) {
      // Which track plays is the vault's to keep, by its file and by its id.
      report.current_path.reset();
      report.current_tag.reset();
      report.next_tag.reset();
    }
  }
  in.ok_json(oxe_status_report_json(report));
}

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
  auto args = in.args<ExclusiveModeArgs>();
  if (!args) return;
  const OxeOutputBackend* backend = backend_of(in, *state);
  if (!backend) return;
  answer(in, set_oxe_exclusive_mode_cmd(*backend, active_data_dir(*state), args->enabled, std::move(args->device_id)));
}

void list_oxe_devices(Invocation& in) { answer(in, list_oxe_devices_cmd()); }

void switch_audio_device(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<DeviceArgs>();
  if (!args) return;
  const OxeOutputBackend* backend = backend_of(in, *state);
  if (!backend) return;
  answer(in, switch_audio_device_cmd(*backend, active_data_dir(*state), args->device_id));
}

void save_oxe_output_device(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<DeviceArgs>();
  if (!args) return;
  answer(in, save_oxe_output_device_cmd(active_data_dir(*state), args->device_id));
}

void set_oxe_spatial(Invocation& in) {
  auto args = in.args<SpatialArgs>();
  if (!args) return;
  std::optional<std::string_view> profile_view;
  if (args->profile) profile_view = *args->profile;
  set_oxe_spatial_cmd(args->enabled, profile_view, args->width, args->bit_perfect);
  in.ok_null();
}

void set_oxe_dsp_preset(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<DspPresetArgs>();
  if (!args) return;
  set_oxe_dsp_preset_cmd(active_data_dir(*state), args->preset);
  in.ok_null();
}

void start_oxe_stream(Invocation& in) {
  auto args = in.args<StreamArgs>();
  if (!args) return;
  in.ok(start_oxe_stream_cmd(args->buffer_ms));
}

void stop_oxe_stream(Invocation& in) { in.ok(stop_oxe_stream_cmd()); }

void get_oxe_stream_status(Invocation& in) { in.ok(get_oxe_stream_status_cmd()); }

} // namespace cmd
} // namespace vornix
