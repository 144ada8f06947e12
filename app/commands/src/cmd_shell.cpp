// The application shell's own commands: build information, test settings, launch mode, exit, tray,
// preferences, data-folder text files, and the small bodies that live inside the dispatcher.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "handlers.hpp"
#include "vornix/base/text.hpp"
#include "vornix/brain/brain_db.hpp"
#include "vornix/brain/crates.hpp"
#include "vornix/commands/app_commands.hpp"
#include "vornix/config/config.hpp"
#include "vornix/config/config_commands.hpp"
#include "vornix/config/global_config.hpp"
#include "vornix/config/pictures.hpp"
#include "vornix/core/app_link.hpp"
#include "vornix/curator/listening.hpp"
#include "vornix/db/crates_filter.hpp"
#include "vornix/db/crates_query.hpp"
#include "vornix/db/crates_store.hpp"
#include "vornix/db/track.hpp"
#include "vornix/identity/store.hpp"
#include "vornix/library/image_refs.hpp"
#include "vornix/library/track_filter.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/profiles/cache.hpp"
#include "vornix/profiles/commands.hpp"
#include "vornix/profiles/migration.hpp"
#include "vornix/profiles/session.hpp"
#include "vornix/sentinel/library_roots.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/references.hpp"
#include "vornix/shell/runtime_integrity.hpp"
#include "vornix/shell/safe_mode.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/shell/start_notices.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

// One for the whole process. Both members are read and written only under the mutex, through the
// four functions below, which hand out copies so that no caller works with the application or the
// requester while holding the lock.
struct ShellWiring {
  std::mutex mutex;
  std::shared_ptr<Application> app;
  ExitRequester exit;
};

// A local static is built on first use, and the language makes that safe across threads, so it
// does not depend on the order in which other globals are built.
ShellWiring& wiring() {
  static ShellWiring w;
  return w;
}

struct TrayNowPlayingArgs {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  bool is_playing = false;
};
struct EnabledArgs {
  bool enabled = false;
};
// The preferences come one level down, as {"input": {...}}, so the record has that single key and
// leaves the fields to the record of SaveAppPreferencesInput.
struct PreferencesArgs {
  SaveAppPreferencesInput input;
};
struct UriArgs {
  std::string uri;
};
struct PathArgs {
  std::string path;
};
struct WriteTextArgs {
  std::string path;
  std::string contents;
};
struct MusicRootArgs {
  std::string new_root;
};
struct DualOnboardingArgs {
  bool enable_dual = false;
};
// The limit is taken as sent, zero and huge values included; load_smart_crate_into_player brings
// it into range.
struct SmartCrateArgs {
  std::string id;
  std::optional<std::uint64_t> limit;
};

}  // namespace

// Only isPlaying must be sent. A player with nothing loaded can leave out title and artist, and
// tray_now_playing_text gets them as empty optionals.
template <>
struct json::Record<TrayNowPlayingArgs> {
  static constexpr std::string_view name = "TrayNowPlayingArgs";
  static constexpr auto fields = std::tuple{json::member("title", &TrayNowPlayingArgs::title),
                                            json::member("artist", &TrayNowPlayingArgs::artist),
                                            json::required("isPlaying", &TrayNowPlayingArgs::is_playing)};
};
template <>
struct json::Record<EnabledArgs> {
  static constexpr std::string_view name = "EnabledArgs";
  static constexpr auto fields = std::tuple{json::required("enabled", &EnabledArgs::enabled)};
};
template <>
struct json::Record<PreferencesArgs> {
  static constexpr std::string_view name = "PreferencesArgs";
  static constexpr auto fields = std::tuple{json::required("input", &PreferencesArgs::input)};
};
template <>
struct json::Record<UriArgs> {
  static constexpr std::string_view name = "UriArgs";
  static constexpr auto fields = std::tuple{json::required("uri", &UriArgs::uri)};
};
template <>
struct json::Record<PathArgs> {
  static constexpr std::string_view name = "PathArgs";
  static constexpr auto fields = std::tuple{json::required("path", &PathArgs::path)};
};
template <>
struct json::Record<WriteTextArgs> {
  static constexpr std::string_view name = "WriteTextArgs";
  static constexpr auto fields = std::tuple{json::required("path", &WriteTextArgs::path),
                                            json::required("contents", &WriteTextArgs::contents)};
};
template <>
struct json::Record<MusicRootArgs> {
  static constexpr std::string_view name = "MusicRootArgs";
  static constexpr auto fields = std::tuple{json::required("newRoot", &MusicRootArgs::new_root)};
};
template <>
struct json::Record<DualOnboardingArgs> {
  static constexpr std::string_view name = "DualOnboardingArgs";
  static constexpr auto fields = std::tuple{json::required("enableDual", &DualOnboardingArgs::enable_dual)};
};
template <>
struct json::Record<SmartCrateArgs> {
  static constexpr std::string_view name = "SmartCrateArgs";
  static constexpr auto fields = std::tuple{json::required("id", &SmartCrateArgs::id),
                                            json::member("limit", &SmartCrateArgs::limit)};
};

void set_command_application(std::shared_ptr<Application> app) {
  cmd::install_cache_figures_source();
  // Has to come before the move below, which leaves app empty. Both installers also run before the
  // mutex is taken: it is not recursive, so a call from them to command_application() under it
  // would deadlock.
  cmd::install_audio_playing_sources(app);
  std::lock_guard lock(wiring().mutex);
  wiring().app = std::move(app);
}

// Null until set_command_application has run, so each caller must check. The returned copy keeps
// the application alive while the caller holds it, even if another one is set meanwhile.
std::shared_ptr<Application> command_application() {
  std::lock_guard lock(wiring().mutex);
  return wiring().app;
}

void set_exit_requester(ExitRequester requester) {
  std::lock_guard lock(wiring().mutex);
  wiring().exit = std::move(requester);
}

// Returned by value so that exit_app calls it with the mutex free; empty when none was set, which
// the caller has to test before calling.
ExitRequester command_exit_requester() {
  std::lock_guard lock(wiring().mutex);
  return wiring().exit;
}

namespace cmd {

// ---- information, exit, tray ------------------------------------------------------------------------------

void get_app_build_info(Invocation& in) { in.ok(app_build_info()); }

void get_e2e_config(Invocation& in) { in.ok(e2e_config(read_e2e_settings())); }

// A missing application and a launch mode not yet set both end as an empty notice, and so as the
// same missing-state error. Otherwise true gives "duplicate_notice", and false gives "safe_mode"
// or "primary" according to the state.
void get_app_launch_mode(Invocation& in) {
  auto app = command_application();
  std::optional<bool> notice = app ? app->launch_mode() : std::nullopt;
  if (!notice) return in.fail_text(missing_state_text(in.name(), "launch_mode"));
  // Answered before the state is looked at, so a duplicate notice does not depend on there being
  // one.
  if (*notice) return in.ok(std::string("duplicate_notice"));
  // Until the update guard answers for it, a safe-mode start says so here, so the page can offer recovery.
  auto state = app->try_state();
  // Without a state yet the answer is "primary": safe mode is reported only when a state exists
  // and says so.
  in.ok(std::string(state && state->safe_mode ? "safe_mode" : "primary"));
}

// What the start could not show while the page was not listening yet.
void get_start_notices(Invocation& in) { in.ok(start_notices()); }

// What the check at this start found, for «Salud».
void get_startup_integrity(Invocation& in) { in.ok(startup_integrity()); }

// Works on data_dir, the base folder, and not on the active profile's folder, so the answer does
// not change with the profile in use.
void clear_update_safe_mode(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  answer(in, vornix::clear_update_safe_mode(state->data_dir));
}

// The requester is copied out first and called with 0 as the exit code. Having none and getting
// false from it are treated alike: both take the immediate end below.
void exit_app(Invocation& in) {
  auto requester = command_exit_requester();
  if (!requester || !requester(0)) {
    // The event loop cannot be reached: end now, without the shutdown sequence.
    std::fflush(nullptr);
    // _Exit runs no destructors and no atexit handlers, and need not write out open streams, which
    // is why the flush comes before it.
    std::_Exit(0);
  }
  // Reached only when the requester accepted, so the page gets its reply while the shutdown is
  // still to come.
  in.ok_null();
}

namespace {

// Runs `change` on the tray icon when there is one; a poisoned lock, no icon or a failing tray changes nothing.
template <class F>
void with_tray(AppState& state, F&& change) {
  // The guard lives to the end of the function, so `change` runs under the tray lock and must not
  // take it again. Of the three stars, the first two go through the guard to the slot, tested for
  // an icon, and the third reaches the icon itself.
  auto tray = state.tray_icon.lock();
  if (!tray || !**tray) return;
  (void)change(***tray);
}

}  // namespace

void update_tray_now_playing(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<TrayNowPlayingArgs>();
  if (!args) return;
  // Composed before with_tray, so the tray lock covers only the tooltip change.
  const std::string text = tray_now_playing_text(args->title, args->artist, args->is_playing);
  with_tray(*state, [&](TrayIcon& icon) { return icon.set_tooltip(text); });
  in.ok_null();
}

void set_tray_enabled(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<EnabledArgs>();
  if (!args) return;
  // Changes only the icon that is there: nothing is created when there is none, and nothing is
  // stored here. The page gets null in either case.
  with_tray(*state, [&](TrayIcon& icon) { return icon.set_visible(args->enabled); });
  in.ok_null();
}

// ---- preferences ------------------------------------------------------------------------------------------

}  // namespace cmd


// The stored wallpaper as the front-end reaches it: a vornix:// reference, or nothing.
std::optional<std::string> resolve_wallpaper_path(AppState& state, std::string_view stored) {
  const std::string_view text = trim_white_space(stored);
  if (text.empty()) return std::nullopt;
  // Already a reference: handed back trimmed but otherwise as stored, without looking whether the
  // file exists.
  if (text.starts_with(kAppScheme)) return std::string(text);
  const fs::path active = active_data_dir(state);
  const fs::path path{std::string(text)};
  // The base folder is tried before the active one, so a file that lies under both gets the
  // reference made from the base. An absolute path under neither is not refused here but goes on
  // to resolve_wallpaper_reference.
  if (path.is_absolute()) {
    if (auto ref = data_link_under(state.data_dir, path)) return ref;
    if (auto ref = data_link_under(active, path)) return ref;
  }
  auto file = resolve_wallpaper_reference(active, text);
  if (!file) return std::nullopt;
  if (auto ref = data_link_under(state.data_dir, *file)) return ref;
  if (auto ref = data_link_under(active, *file)) return ref;
  return "vornix://data/wallpaper/" + file->filename().string();
}

// Two checks, since the text and the file it leads to can differ: first the value as written, then
// the file it resolves to. A value that passes the first and resolves to no file is accepted. The
// error is text ready for the page.
std::expected<void, std::string> page_wallpaper_value(AppState& state, std::string_view value) {
  if (auto viewed = page_view_value(state, value); !viewed) return viewed;
  // The file the configuration would keep for the value.
  if (auto file = resolve_wallpaper_reference(active_data_dir(state), value)) return page_may_view(state, *file);
  return {};
}

namespace cmd {

void get_app_preferences(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  // The preferences are those of the active folder. The callback turns the stored wallpaper into a
  // reference, so that the configuration code needs no AppState.
  in.ok(vornix::get_app_preferences(active_data_dir(*state),
                            [state](const std::string& stored) { return resolve_wallpaper_path(*state, stored); }));
}

void save_app_preferences(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<PreferencesArgs>();
  if (!args) return;
  // Both folders go along, the active one and the base, and the saving code decides what belongs
  // in which. The callback lets a new password reach a running party without a restart; with no
  // slot or a poisoned lock it does nothing, and the save does not learn of it.
  SaveAppPreferencesTargets targets{
      .active_dir = active_data_dir(*state),
      .base_dir = state->data_dir,
      .set_running_party_password =
          [state](const std::optional<std::string>& password) {
            if (!state->party_password) return;
            if (auto slot = state->party_password->lock()) **slot = password;
          },
  };
  // Checked before anything is saved, so a refused wallpaper leaves all the preferences as they
  // were. When the call carries no wallpaper there is nothing to check.
  if (args->input.wallpaper_path) {
    if (auto viewed = page_wallpaper_value(*state, *args->input.wallpaper_path); !viewed) return in.fail_text(viewed.error());
  }
  if (auto st = vornix::save_app_preferences(targets, args->input); !st) return in.fail_text(st.error().to_string());
  // The identity counts the change; its failure never fails the save.
  (void)mark_identity_changed(state->data_dir, IdentityChangeReason::SettingsChanged);
  in.ok_null();
}

// ---- data-folder text files -------------------------------------------------------------------------------

void resolve_vornix_uri(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<UriArgs>();
  if (!args) return;
  auto text = resolve_vornix_uri_text(*state, args->uri);
  if (!text) return in.fail_text(text.error());
  in.ok(*text);
}

void read_text_file(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<PathArgs>();
  if (!args) return;
  // The path goes on as the page sent it; whether it may be read is decided in
  // vornix::read_text_file, whose error is already text for the page.
  auto text = vornix::read_text_file(*state, args->path);
  if (!text) return in.fail_text(text.error());
  in.ok(*text);
}

void write_text_file(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<WriteTextArgs>();
  if (!args) return;
  if (auto st = vornix::write_text_file(*state, args->path, args->contents); !st) return in.fail_text(st.error());
  in.ok_null();
}

// ---- bodies inside the dispatcher -------------------------------------------------------------------------

void get_profile(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto db = lock_db(state->db);
  if (!db) return in.fail_text(kPoisonedLock);
  auto row = get_cached_profile(**db);
  if (!row) return in.fail_text(row.error().to_string());
  // Two layers: the outer result says whether the query worked, the inner optional whether a
  // profile is cached. No cached profile is answered with null, not as an error. The library lock
  // is held until the return, the resolving of the image paths included.
  if (!*row) return in.ok_null();
  in.ok(resolve_profile_image_paths(*state, **row));
}

void set_music_root(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<MusicRootArgs>();
  if (!args) return;
  // Only a folder the user chose in the folder dialog becomes the music folder.
  auto chosen = page_path(*state, args->new_root, assets::PageUse::Folder);
  // The given text is looked at again only to choose the message: empty text or no such folder
  // says that the folder does not exist, while an existing folder the user did not choose gets the
  // refusal from page_path.
  std::error_code ec;
  const fs::path given(std::string(trim_white_space(args->new_root)));
  if (!chosen && (page_text_names_nothing(args->new_root) || !fs::is_directory(given, ec)))
    return in.fail_text("La carpeta no existe");
  if (!chosen) return in.fail_text(chosen.error());
  // Stored resolved, as every stored track path under it is compared with it.
  const fs::path root = fs::canonical(*chosen, ec);
  // Resolving fails when, for instance, the folder has gone since it was checked; nothing has been
  // stored by then.
  if (ec) return in.fail_text("La carpeta no existe");
  // The configuration is written before the running value, so a failed write leaves the old root
  // in both.
  if (auto st = set_config_music_root(state->data_dir, root); !st) return in.fail_text(st.error().to_string());
  {
    // The inner block frees the lock before follow_library_roots runs on the same state. A failure
    // there is only logged, because the new root is already stored and in use.
    auto slot = state->music_root.lock();
    if (!slot) return in.fail_text(kPoisonedLock);
    **slot = root;
  }
  // The watcher leaves the former folder for the new one.
  if (auto followed = follow_library_roots(*state); !followed) log_error("set_music_root", followed.error().to_string());
  // The resolved path, which differs from the one sent when that held a symbolic link or "..", so
  // the page should keep this one.
  in.ok(root.string());
}

// The completed flag is saved last. When adopting the library or enabling the profiles fails, the
// call returns with the flag untouched, and the onboarding can be answered again. With enable_dual
// false, only the flag is written.
void complete_dual_onboarding(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<DualOnboardingArgs>();
  if (!args) return;
  if (args->enable_dual) {
    if (!state->profile_manager) return in.fail_text("gestor de perfiles no disponible");
    // A library built before the answer goes along into the first profile.
    if (state->db) {
      // This lock ends with the block, before the profiles are marked as enabled. Without a
      // library there is nothing to adopt and the step is skipped.
      auto db = lock_db(state->db);
      if (!db) return in.fail_text(db.error().message());
      if (auto adopted = adopt_open_library(*state->profile_manager, **db); !adopted)
        return in.fail_text(adopted.error().message());
    }
    if (auto st = mark_dual_profiles_enabled(*state->profile_manager); !st) return in.fail_text(st.error().text());
  }
  // Loaded after the profile step and not at the top, so that anything that step may store in the
  // same configuration is not written over with an older copy.
  auto global = load_global_config(state->data_dir);
  if (!global) return in.fail_text(global.error().to_string());
  global->dual_onboarding_complete = true;
  if (auto st = save_global_config(state->data_dir, *global); !st) return in.fail_text(st.error().to_string());
  in.ok_null();
}

// Takes the library lock twice, first for the crate and then for its tracks, and reads the
// listening database between and after with the lock free. A change to the crate between the two
// turns is not seen: the copy from the first one decides.
void load_smart_crate_into_player(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<SmartCrateArgs>();
  if (!args) return;
  const std::optional<std::uint64_t>& limit = args->limit;
  // Always from 1 to 500: absent gives 500, 0 gives 1, 120 stays 120 and 9000 becomes 500.
  const std::uint64_t effective = !limit ? 500 : *limit == 0 ? 1 : std::min<std::uint64_t>(*limit, 500);

  // Declared outside the block and filled by a move, so the crate outlives the lock it was read
  // under.
  SmartCrate crate;
  {
    auto db = lock_db(state->db);
    if (!db) return in.fail_text(kPoisonedLock);
    auto found = get_smart_crate(**db, args->id);
    if (!found) return in.fail_text(found.error().to_string());
    if (!*found) return in.fail_text("Smart Crate no encontrado");
    // A suggestion is not playable until it has been accepted, so it is refused although the crate
    // exists.
    if ((*found)->suggested) return in.fail_text("El crate sigue siendo una sugerencia");
    crate = std::move(**found);
  }
  // The high-skip list and the listening-context order come from the listening-intelligence database;
  // without it the query's own order stands and nothing is skipped.
  const fs::path brain_dir = active_data_dir(*state);
  const SkipIds skip = load_high_skip_track_ids(brain_dir, crate.filter.high_skip, crate.filter.exclude_high_skip);
  SmartCrateTracksPage page;
  {
    auto db = lock_db(state->db);
    if (!db) return in.fail_text(kPoisonedLock);
    // The player gets no track the locked vault hides, as the crate's own listing shows none: left out inside the
    // query, so that the limit is of the tracks it does get and the total counts them alone.
    auto vault = vault_filter_for(*state, **db);
    // A vault that cannot say what it hides ends the call, so no track is given out on a guess.
    if (!vault) return in.fail_text(vault.error().to_string());
    auto result = query_smart_crate_tracks(**db, crate.filter, 0, effective, skip, vault->get());
    if (!result) return in.fail_text(result.error().to_string());
    page = std::move(*result);
  }
  // Runs after the limit has been applied: it reorders the tracks the query picked and brings in
  // no others, so with more matches than the limit the query's order still decides which ones are
  // played.
  if (auto brain = open_brain_db(brain_dir)) rank_tracks_by_brain(*brain, page.tracks);
  // An empty crate is an error here, so the player is never handed an empty list; tracks left out
  // by the filter, the skip list or the vault all lead to it.
  if (page.tracks.empty()) return in.fail_text("El crate no tiene pistas disponibles");

  // Written by hand, as the answer joins parts of the crate with the page of tracks. The filter
  // goes through its own codec and each track through write_track, so both keep the shape those
  // writers give them.
  json::Writer w;
  w.begin_object();
  w.key("crateId");
  w.string(crate.id);
  w.key("name");
  w.string(crate.name);
  w.key("filter");
  json::Codec<SmartCrateFilter>::write(w, crate.filter);
  w.key("tracks");
  w.begin_array();
  for (const auto& t : page.tracks) write_track(w, t);
  w.end_array();
  w.key("total");
  // The count the query gave, not the length of the array above.
  w.uinteger(page.total);
  w.end_object();
  in.ok_json(w.take());
}

}  // namespace cmd
}  // namespace vornix
