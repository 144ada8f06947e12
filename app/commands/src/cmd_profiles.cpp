// The profile commands: arguments taken here, bodies in the profiles module, run with a command context made
// from the application state.

#include <fmt/format.h>

#include "handlers.hpp"
#include "hidden_tracks.hpp"
#include "vornix/commands/page_access.hpp"
#include "vornix/cover/picture_check.hpp"
#include "vornix/db/playlists_store.hpp"
#include "vornix/db/vault_paths.hpp"
#include "vornix/discord_presence/presence.hpp"
#include "vornix/identity/keys.hpp"
#include "vornix/library/image_refs.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/optimizer/governor.hpp"
#include "vornix/oxe_engine/channel_command.hpp"
#include "vornix/oxe_engine/engine.hpp"
#include "vornix/profiles/attach.hpp"
#include "vornix/profiles/commands.hpp"
#include "vornix/sentinel/library_roots.hpp"
#include "vornix/sentinel/sentinel.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/telemetry/telemetry.hpp"

namespace vornix {

template <>
struct json::Record<CreateProfileInput> {
  static constexpr std::string_view name = "CreateProfileInput";
  // The keys inside `input` are snake case, while the argument records further down use camelCase.
  // The text limits are counted in bytes, so accented letters in UTF-8 use up more than one each.
  static constexpr auto fields =
      std::tuple{json::required("display_name", &CreateProfileInput::display_name, json::text_at_most(kMaxNameBytes)),
                 json::member("accent_color", &CreateProfileInput::accent_color, json::text_at_most(kMaxColourBytes))};
};

template <>
struct json::Record<UpdateProfileInput> {
  static constexpr std::string_view name = "UpdateProfileInput";
  // Each member is optional, so the page can send only what it wants changed; an absent one
  // reaches the update as nullopt.
  static constexpr auto fields =
      std::tuple{json::member("display_name", &UpdateProfileInput::display_name, json::text_at_most(kMaxNameBytes)),
                 json::member("accent_color", &UpdateProfileInput::accent_color, json::text_at_most(kMaxColourBytes)),
                 json::member("bio", &UpdateProfileInput::bio, json::text_at_most(kMaxNoteBytes)),
                 json::member("avatar_path", &UpdateProfileInput::avatar_path, json::text_at_most(kMaxPathBytes)),
                 json::member("banner_path", &UpdateProfileInput::banner_path, json::text_at_most(kMaxPathBytes))};
};

namespace {

// Shared by activating and deleting a profile. A missing PIN is not refused here; it is passed on
// as nullopt for the profiles module to judge.
struct ProfilePinArgs {
  std::string profile_id;
  std::optional<std::string> pin;
};
struct CreateDualArgs {
  std::string display_name;
  std::optional<std::string> accent_color;
  std::optional<std::string> pin;
  std::optional<std::string> eula_version;
};
struct BridgeTrackArgs {
  std::string target_profile_id;
  std::string track_id;
  std::optional<std::string> pin;
};
struct BridgePlaylistArgs {
  std::string target_profile_id;
  std::string playlist_id;
  std::optional<std::string> pin;
};
struct CreateInputArgs {
  CreateProfileInput input;
};
struct UpdateInputArgs {
  UpdateProfileInput input;
};
struct ImageArgs {
  std::vector<std::uint8_t> image_bytes;
};
struct EulaArgs {
  std::string profile_id;
  std::string version;
};
struct VersionArgs {
  std::string version;
};
struct ProfileArgs {
  std::string profile_id;
};

} // namespace

template <>
struct json::Record<ProfilePinArgs> {
  static constexpr std::string_view name = "ProfilePinArgs";
  static constexpr auto fields = std::tuple{json::required("profileId", &ProfilePinArgs::profile_id,
                                                           json::text_at_most(kMaxIdBytes)),
                                            json::member("pin", &ProfilePinArgs::pin, json::text_at_most(kMaxIdBytes))};
};
template <>
struct json::Record<CreateDualArgs> {
  static constexpr std::string_view name = "CreateDualArgs";
  static constexpr auto fields =
      std::tuple{json::required("displayName", &CreateDualArgs::display_name, json::text_at_most(kMaxNameBytes)),
                 json::member("accentColor", &CreateDualArgs::accent_color, json::text_at_most(kMaxColourBytes)),
                 json::member("pin", &CreateDualArgs::pin, json::text_at_most(kMaxIdBytes)),
                 json::member("eulaVersion", &CreateDualArgs::eula_version, json::text_at_most(kMaxIdBytes))};
};
template <>
struct json::Record<BridgeTrackArgs> {
  static constexpr std::string_view name = "BridgeTrackArgs";
  static constexpr auto fields =
      std::tuple{json::required("targetProfileId", &BridgeTrackArgs::target_profile_id, json::text_at_most(kMaxIdBytes)),
                 json::required("trackId", &BridgeTrackArgs::track_id, json::text_at_most(kMaxIdBytes)),
                 json::member("pin", &BridgeTrackArgs::pin, json::text_at_most(kMaxIdBytes))};
};
template <>
struct json::Record<BridgePlaylistArgs> {
  static constexpr std::string_view name = "BridgePlaylistArgs";
  static constexpr auto fields =
      std::tuple{json::required("targetProfileId", &BridgePlaylistArgs::target_profile_id, json::text_at_most(kMaxIdBytes)),
                 json::required("playlistId", &BridgePlaylistArgs::playlist_id, json::text_at_most(kMaxIdBytes)),
                 json::member("pin", &BridgePlaylistArgs::pin, json::text_at_most(kMaxIdBytes))};
};
template <>
struct json::Record<CreateInputArgs> {
  static constexpr std::string_view name = "CreateInputArgs";
  static constexpr auto fields = std::tuple{json::required("input", &CreateInputArgs::input)};
};
template <>
struct json::Record<UpdateInputArgs> {
  static constexpr std::string_view name = "UpdateInputArgs";
  static constexpr auto fields = std::tuple{json::required("input", &UpdateInputArgs::input)};
};
template <>
struct json::Record<ImageArgs> {
  static constexpr std::string_view name = "ImageArgs";
  // The picture arrives as a list of bytes within the call itself, so its limit is the one for
  // arguments rather than one of the text limits.
  static constexpr auto fields = std::tuple{
      json::required("imageBytes", &ImageArgs::image_bytes, json::at_most(kMaxArgumentBytes))};
};
template <>
struct json::Record<EulaArgs> {
  static constexpr std::string_view name = "EulaArgs";
  static constexpr auto fields = std::tuple{json::required("profileId", &EulaArgs::profile_id, json::text_at_most(kMaxIdBytes)),
                                            json::required("version", &EulaArgs::version, json::text_at_most(kMaxIdBytes))};
};
template <>
struct json::Record<VersionArgs> {
  static constexpr std::string_view name = "VersionArgs";
  static constexpr auto fields = std::tuple{json::required("version", &VersionArgs::version, json::text_at_most(kMaxIdBytes))};
};
template <>
struct json::Record<ProfileArgs> {
  static constexpr std::string_view name = "ProfileArgs";
  static constexpr auto fields = std::tuple{
      json::required("profileId", &ProfileArgs::profile_id, json::text_at_most(kMaxIdBytes))};
};

namespace {

// The attach functions report errors as plain strings. This turns them into a Status, which the
// hooks return and TRY can pass on.
Status text_status(std::expected<void, std::string> r) {
  if (!r) return fail(std::move(r.error()));
  return {};
}

// The audio engine as a profile switch hands playback over; an engine that never started has no fade.
AudioHandoffPorts audio_ports() {
  AudioHandoffPorts ports;
  OxeEngine& engine = process_oxe_engine();
  // Tested once, when the scope is built. For an engine that has not started, the three playback
  // ports stay unset and the code using them has to allow for that; the ports below are set either
  // way.
  if (engine.started()) {
    // The lambdas hold the engine by reference, which is sound because it is the process's own
    // engine and not a local object.
    ports.send_fade_out_stop = [&engine](std::uint32_t fade_ms) {
      return engine.send(OxeCommand{OxeCommand::FadeOutStop{.fade_ms = fade_ms}});
    };
    ports.send_stop = [&engine] { return engine.send(OxeCommand{OxeCommand::Stop{}}); };
    // Takes a fresh snapshot on each call and passes on two flags, enough to see whether sound or
    // a crossfade is still going.
    ports.snapshot_status = [&engine] {
      const OxeStatus s = engine.snapshot();
      return AudioEngineStatus{.active = s.active, .crossfading = s.crossfading};
    };
  }
  ports.ensure_normal_priority = [] { ensure_normal_process_priority(); };
  ports.breadcrumb = [](std::string_view tag, std::string_view message) { record_breadcrumb(tag, message); };
  return ports;
}

// What the profile commands need of the running application. Later subsystems (vault, identity, party,
// Discord, ingest, telemetry) add their hooks here as they are built; until then their steps are skipped.
struct ProfileCommandScope {
  std::shared_ptr<AppState> state;
  std::shared_ptr<Application> app;
  // Shared, because the two attach hooks each hold a copy and may use it independently of this
  // struct's own member.
  std::shared_ptr<AttachSlots> slots;
  ProfileCommandContext ctx;

  // Dereferences the profile manager at once, so the caller must have checked it; with_profiles
  // does. The members are initialised in the order declared, and ctx comes last.
  explicit ProfileCommandScope(const std::shared_ptr<AppState>& s)
      : state(s), app(command_application()), slots(std::make_shared<AttachSlots>()), ctx{.manager = *s->profile_manager} {
    // The slots point into the application state instead of copying it, so an attach acts on the
    // live objects. They stay valid because the follow_library_roots hook, stored in the slots,
    // holds the state's shared pointer.
    slots->db = state->db.get();
    slots->readers = state->library_readers.get();
    slots->music_root = &state->music_root;
    slots->current_data_dir = &state->current_data_dir;
    slots->base_data_dir = state->data_dir;
    // The attached library's roots replace the former one's: its music folder and the folders it keeps.
    slots->follow_library_roots = [st = state] {
      // A failure here is only logged: the hook returns nothing, so it cannot make the attach
      // itself fail.
      if (auto followed = vornix::follow_library_roots(*st); !followed) log_error("profiles", followed.error().to_string());
    };

    ProfileNeighbours& n = ctx.neighbours;
    n.events = app ? &app->events() : nullptr;
    n.audio = audio_ports();
    // Must be set before attach_root_database below, whose lambda copies switch_profile out of
    // this port as it is created. In the opposite order it would copy an unset function and never
    // repoint the vault.
    n.vault = cmd::vault_port(state);
    n.attach_profile_database = [slots = slots](const std::filesystem::path& folder) {
      return text_status(attach_profile_database(*slots, folder));
    };
    // Back at the gate, the vault answers for the root folder's vault.json again.
    n.attach_root_database = [slots = slots, repoint = n.vault.switch_profile, root = state->data_dir]() -> Status {
      // The vault is repointed only after the root database is attached: a failed attach returns
      // here and leaves the vault on its present folder.
      TRY(text_status(attach_root_database(*slots)));
      // Without a switch_profile port, attaching the database is the whole job and counts as
      // success.
      return repoint ? repoint(root) : Status{};
    };
    n.clear_discord_presence = [app = app] {
      if (app) vornix::clear_discord_presence(app->events());
    };
    n.record_profile_switch_telemetry = [](std::uint64_t millis) { telemetry_store().record_profile_switch_telemetry(millis); };
    n.record_dual_profile_count_telemetry = [](std::uint32_t standard) {
      telemetry_store().record_dual_profile_count_telemetry(standard);
    };

    ctx.database = state->db;
    // A function rather than a stored path: the active folder changes when a profile is switched,
    // and code that asks after the switch must get the new one.
    ctx.active_data_dir = [st = state] { return active_data_dir(*st); };
    // The result is dropped, so a failure to set up the identity does not turn the profile command
    // into a failed one.
    ctx.ensure_identity = [](const std::filesystem::path& data_dir, std::string_view name) {
      (void)vornix::ensure_identity(data_dir, name);
    };
  }
};

// Runs `body` with the profile command context, or rejects the call without a state or profile manager.
template <class F>
void with_profiles(Invocation& in, F&& body) {
  // These checks come before the body reads its arguments, so without a manager the page gets that
  // message even if its arguments are wrong too.
  AppState* state = in.state();
  if (!state) return;
  if (!state->profile_manager) return in.fail_text("gestor de perfiles no disponible");
  // The scope lives on this stack frame. Bodies may use ctx until they return, but must not store
  // a reference to it.
  ProfileCommandScope scope(in.shared_state());
  body(scope.ctx);
}

Result<LocalProfile> with_image_refs(Invocation& in, Result<LocalProfile> row) {
  // Only a successful row has its image paths resolved; an error passes through untouched for
  // answer_profile to report.
  if (row) row = resolve_profile_image_paths(*in.shared_state(), std::move(*row));
  return row;
}

// Profile errors reach the front-end as their outermost message alone.
template <class T>
void answer_profile(Invocation& in, const Result<T>& r) {
  if (!r) return in.fail_text(r.error().message());
  // A result without a value is answered as null, any other as its value. The choice is made at
  // compile time, as a void result has nothing to dereference.
  if constexpr (std::is_void_v<T>) in.ok_null();
  else in.ok(*r);
}

// A picture is stored only when it decodes; empty bytes get their own message further on.
Status check_profile_picture(std::span<const std::uint8_t> bytes, std::string_view what) {
  // Empty bytes pass as a success here, so the save command is still called and gives its own
  // message for them.
  if (bytes.empty()) return {};
  // The subject and the check's message are joined by a space: "La imagen del avatar" comes first,
  // and the message has to read on from it.
  if (auto st = check_picture_bytes(bytes); !st) return fail(fmt::format("{} {}", what, st.error().message()));
  return {};
}

// The view borrows the string's storage, so the argument record must outlive the call it is passed
// to. Null stays null, while an empty string becomes a present, empty view: the two remain
// distinct.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

} // namespace

namespace cmd {

void activate_dual_profile(Invocation& in) {
  with_profiles(in, [&](ProfileCommandContext& ctx) {
    auto args = in.args<ProfilePinArgs>();
    if (!args) return;
    // The qualified call reaches the profiles module's function; this command bears the same name.
    // The PIN view borrows from args, which lives until the lambda ends.
    answer_profile(in, vornix::activate_dual_profile(ctx, args->profile_id, view(args->pin)));
  });
}

void return_to_identity_gate(Invocation& in) {
  with_profiles(in, [&](ProfileCommandContext& ctx) { answer_profile(in, return_to_identity_gate_cmd(ctx)); });
}

void create_dual_profile(Invocation& in) {
  with_profiles(in, [&](ProfileCommandContext& ctx) {
    auto args = in.args<CreateDualArgs>();
    if (!args) return;
    answer_profile(in, create_dual_profile_cmd(ctx, args->display_name, view(args->accent_color), view(args->pin),
                                               view(args->eula_version)));
  });
}

void create_guest_profile(Invocation& in) {
  with_profiles(in, [&](ProfileCommandContext& ctx) { answer_profile(in, create_guest_profile_cmd(ctx)); });
}

void delete_dual_profile(Invocation& in) {
  with_profiles(in, [&](ProfileCommandContext& ctx) {
    auto args = in.args<ProfilePinArgs>();
    if (!args) return;
    answer_profile(in, delete_dual_profile_cmd(ctx, args->profile_id, view(args->pin)));
  });
}

void enable_dual_profiles(Invocation& in) {
  with_profiles(in, [&](ProfileCommandContext& ctx) { answer_profile(in, enable_dual_profiles_cmd(ctx)); });
}

void disable_dual_profiles(Invocation& in) {
  with_profiles(in, [&](ProfileCommandContext& ctx) { answer_profile(in, disable_dual_profiles_cmd(ctx)); });
}

void dismiss_ghost_recovery(Invocation& in) {
  with_profiles(in, [&](ProfileCommandContext& ctx) { answer_profile(in, dismiss_ghost_recovery_cmd(ctx)); });
}

void get_dual_state(Invocation& in) {
  with_profiles(in, [&](ProfileCommandContext& ctx) { answer_profile(in, vornix::get_dual_state(ctx)); });
}

void get_dual_onboarding_state(Invocation& in) {
  with_profiles(in, [&](ProfileCommandContext& ctx) { answer_profile(in, get_dual_onboarding_state_cmd(ctx)); });
}

namespace {

// True when the vault hides at least one of the playlist's tracks, so a single hidden track holds
// back the whole playlist. A failed lookup is returned as an error, which the caller treats as a
// refusal.
Result<bool> playlist_holds_hidden_track(AppState& state, std::string_view playlist_id) {
  std::vector<std::string> ids;
  {
    // The inner block frees the database lock before hidden_track_ids is called with the whole
    // state; only the copied ids are carried over.
    auto db = TRY(lock_db(state.db));
    const auto playlist = TRY(get_playlist_by_id(*db, playlist_id));
    // An unknown playlist leaves the list empty and is not an error here; the bridge command is
    // left to answer for it.
    if (playlist) ids = playlist->track_ids;
  }
  return !TRY(hidden_track_ids(state, ids)).empty();
}

} // namespace

void bridge_track_to_profile(Invocation& in) {
  with_profiles(in, [&](ProfileCommandContext& ctx) {
    auto args = in.args<BridgeTrackArgs>();
    // A copy in another profile would be out of the vault's reach: a track it hides stays where it is.
    if (!args || answered_for_hidden_track(in, args->track_id, "pista no encontrada: " + args->track_id)) return;
    // Reached only for a track that is not hidden. For a hidden one the reply has already been
    // given, worded as a track not found, so it does not tell the page that the vault holds it.
    answer_profile(in, bridge_track_to_profile_cmd(ctx, args->target_profile_id, args->track_id, view(args->pin)));
  });
}

void bridge_playlist_to_profile(Invocation& in) {
  with_profiles(in, [&](ProfileCommandContext& ctx) {
    auto args = in.args<BridgePlaylistArgs>();
    if (!args) return;
    // Not one of its tracks leaves the vault's reach while the vault hides it: the user unlocks first.
    if (auto held = playlist_holds_hidden_track(*in.state(), args->playlist_id); !held || *held)
      return in.fail_text(held ? std::string(kVaultLockedText) : held.error().to_string());
    answer_profile(in, bridge_playlist_to_profile_cmd(ctx, args->target_profile_id, args->playlist_id, view(args->pin)));
  });
}

void create_profile(Invocation& in) {
  with_profiles(in, [&](ProfileCommandContext& ctx) {
    auto args = in.args<CreateInputArgs>();
    if (!args) return;
    // The stored row may name its pictures by reference, so it goes through with_image_refs before
    // the page receives it.
    answer_profile(in, with_image_refs(in, vornix::create_profile(ctx, args->input)));
  });
}

void update_profile(Invocation& in) {
  with_profiles(in, [&](ProfileCommandContext& ctx) {
    auto args = in.args<UpdateInputArgs>();
    if (!args) return;
    // The pictures are shown later: they must be files the page may view.
    for (const auto& picture : {args->input.avatar_path, args->input.banner_path}) {
      // An absent picture needs no check. Both are tested before the update runs, so one refused
      // path means that none of the changes in the call are applied.
      if (!picture) continue;
      if (auto viewed = page_view_value(*in.state(), *picture); !viewed) return in.fail_text(viewed.error());
    }
    answer_profile(in, with_image_refs(in, vornix::update_profile(ctx, args->input)));
  });
}

void save_profile_avatar(Invocation& in) {
  with_profiles(in, [&](ProfileCommandContext& ctx) {
    auto args = in.args<ImageArgs>();
    if (!args) return;
    // The check precedes the save, so bytes that do not decode never reach it and cannot replace
    // the present picture.
    if (auto st = check_profile_picture(args->image_bytes, "La imagen del avatar"); !st)
      return in.fail_text(st.error().message());
    answer_profile(in, save_profile_avatar_cmd(ctx, args->image_bytes));
  });
}

void save_profile_banner(Invocation& in) {
  with_profiles(in, [&](ProfileCommandContext& ctx) {
    auto args = in.args<ImageArgs>();
    if (!args) return;
    if (auto st = check_profile_picture(args->image_bytes, "La imagen del banner"); !st)
      return in.fail_text(st.error().message());
    answer_profile(in, save_profile_banner_cmd(ctx, args->image_bytes));
  });
}

void accept_profile_eula(Invocation& in) {
  with_profiles(in, [&](ProfileCommandContext& ctx) {
    auto args = in.args<EulaArgs>();
    if (!args) return;
    answer_profile(in, accept_profile_eula_cmd(ctx, args->profile_id, args->version));
  });
}

void sync_global_eula_acceptance(Invocation& in) {
  with_profiles(in, [&](ProfileCommandContext& ctx) {
    auto args = in.args<VersionArgs>();
    if (!args) return;
    answer_profile(in, sync_global_eula_acceptance_cmd(ctx, args->version));
  });
}

void get_profile_eula_status(Invocation& in) {
  with_profiles(in, [&](ProfileCommandContext& ctx) {
    auto args = in.args<ProfileArgs>();
    if (!args) return;
    // Answered directly, without answer_profile: this command hands back a plain value and has no
    // error to unwrap.
    in.ok(get_profile_eula_status_cmd(ctx, args->profile_id));
  });
}

void get_profile_vault_gate(Invocation& in) {
  with_profiles(in, [&](ProfileCommandContext& ctx) {
    auto args = in.args<ProfileArgs>();
    if (!args) return;
    answer_profile(in, get_profile_vault_gate_cmd(ctx, args->profile_id));
  });
}

void get_profiles_health(Invocation& in) {
  with_profiles(in, [&](ProfileCommandContext& ctx) { answer_profile(in, get_profiles_health_cmd(ctx)); });
}

void run_profile_maintenance(Invocation& in) {
  with_profiles(in, [&](ProfileCommandContext& ctx) { answer_profile(in, run_profile_maintenance_cmd(ctx)); });
}

}  // namespace cmd
}  // namespace vornix
