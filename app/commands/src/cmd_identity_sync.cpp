// Identity sync commands: the LAN identity server's start and stop, pairing offers and their
// acceptance, peer discovery, the sync settings and status, and the sync folder poll. Errors reach the
// page as their outermost message only; no token, offer or key ever goes into an error text.

#include "handlers.hpp"
#include "vornix/base/text.hpp"
#include "vornix/commands/invocation.hpp"
#include "vornix/commands/page_access.hpp"
#include "vornix/core/path_guard.hpp"
#include "vornix/identity/pairing.hpp"
#include "vornix/identity/store.hpp"
#include "vornix/identity/sync.hpp"
#include "vornix/identity/view.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"

namespace vornix {
namespace {

// Drives identity sync over the LAN and through a shared folder. Starting the server, creating a
// pairing offer and saving a Lan configuration all go through ensure_identity_announcement, so
// each can bring the announcement up by itself. The running server's state lives in the AppState
// and is reached through identity_sync_state, while configuration and status come from the
// identity document in the data directory. Both ways of stopping, by command and at shutdown,
// request the stop and then clear the global.
struct StartServerArgs {
  std::optional<std::string> settings_json;
};
// The offer is read here rather than by the dispatcher: its rejection must not echo the offer's texts.
struct AcceptPairingArgs {
  json::Value offer;
};
struct DiscoverArgs {
  std::optional<std::uint64_t> timeout_ms;
};
// Describes a whole configuration, not a change to one: a missing sync folder means none, and does
// not keep the folder already stored. The mode stays text until the handler converts it.
struct SyncConfigArgs {
  std::string mode;
  std::optional<std::string> sync_folder;
  bool auto_sync = false;
  bool auto_backup = false;
};

} // namespace

template <>
struct json::Record<StartServerArgs> {
  static constexpr std::string_view name = "StartServerArgs";
  static constexpr auto fields = std::tuple{json::member("settingsJson", &StartServerArgs::settings_json)};
};
template <>
struct json::Record<AcceptPairingArgs> {
  static constexpr std::string_view name = "AcceptPairingArgs";
  // The type named in read_as is the one accept_identity_pairing later reads from the raw value,
  // so the two must change together.
  static constexpr auto fields = std::tuple{
      json::required("offer", &AcceptPairingArgs::offer, json::read_as<IdentityPairingOffer>())};
};
template <>
struct json::Record<DiscoverArgs> {
  static constexpr std::string_view name = "DiscoverArgs";
  static constexpr auto fields = std::tuple{json::member("timeoutMs", &DiscoverArgs::timeout_ms)};
};
template <>
struct json::Record<SyncConfigArgs> {
  static constexpr std::string_view name = "SyncConfigArgs";
  static constexpr auto fields = std::tuple{json::required("mode", &SyncConfigArgs::mode),
                                            json::member("syncFolder", &SyncConfigArgs::sync_folder),
                                            json::required("autoSync", &SyncConfigArgs::auto_sync),
                                            json::required("autoBackup", &SyncConfigArgs::auto_backup)};
};

namespace {

// A helper of the same name and form sits in the unnamed namespace of cmd_identity.cpp. They are
// separate functions, so a change to how errors are answered has to be made in both.
template <class T>
void answer_outer(Invocation& in, const Result<T>& r) {
  if (!r) return in.fail_text(r.error().message());
  if constexpr (std::is_void_v<T>) in.ok_null();
  else in.ok(*r);
}

// The folder the user chose in the folder dialog (the page may send the path or the dialog's handle), or the one
// already configured, unchanged.
Result<std::optional<std::string>> guarded_sync_folder(AppState& state, const std::optional<std::string>& text) {
  // Missing and blank texts both count as success with no folder: three spaces trim to nothing and
  // return an empty optional, not an error.
  if (!text || trim_white_space(*text).empty()) return std::optional<std::string>{};
  // Comes before the path check, so the user can change other settings without choosing the folder
  // again. The texts must be identical: with /a/b stored, /a/b/ goes on to the check. So does any
  // text when the identity cannot be loaded or does not exist.
  if (auto doc = load_identity(state.data_dir); doc && *doc && (**doc).sync_folder == *text) return text;
  auto folder = page_path(state, *text, assets::PageUse::Folder);
  // Text that names nothing gets a fixed message of its own; other refusals keep the error from
  // page_path.
  if (!folder) return fail(page_text_names_nothing(*text) ? std::string("carpeta de sync no existe") : folder.error());
  // Returns the resolved path and not the page's text, which may be a dialog handle and would be
  // of no use as a stored folder.
  return std::optional<std::string>(folder->string());
}

} // namespace

namespace cmd {

void start_identity_sync_server(Invocation& in) {
  auto args = in.args<StartServerArgs>();
  if (!args) return;
  AppState* state = in.state();
  if (!state) return;
  // The settings are stored before the announcement is ensured, so they are already in place when
  // the server comes up. They also stay stored if the next step fails.
  store_identity_sync_settings(*identity_sync_state(*state), args->settings_json);
  auto where = ensure_identity_announcement(in.shared_state());
  if (!where) return in.fail_text(where.error().message());
  in.ok_null();
}

// Answers null without checking whether a server was running, so the page may call it at any time.
void stop_identity_sync_server(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  request_identity_sync_stop(*identity_sync_state(*state));
  clear_identity_sync_global();
  in.ok_null();
}

// The announcement is ensured first because its result goes into the offer. The page need not have
// started the server beforehand, and if the announcement fails no offer is created.
void generate_identity_pairing(Invocation& in) {
  if (!in.no_args()) return;
  AppState* state = in.state();
  if (!state) return;
  auto where = ensure_identity_announcement(in.shared_state());
  if (!where) return in.fail_text(where.error().message());
  answer_outer(in, create_identity_pairing_offer(*identity_sync_state(*state), state->data_dir, *where));
}

void accept_identity_pairing(Invocation& in) {
  auto args = in.args<AcceptPairingArgs>();
  if (!args) return;
  auto offer = json::read<IdentityPairingOffer>(args->offer);
  // Keep offer.error() out of this text, since a decoding error can quote the value it rejected.
  if (!offer) return in.fail_text(invalid_args_text("offer", in.name(), "oferta de emparejamiento no válida"));
  AppState* state = in.state();
  if (!state) return;
  answer_outer(in, vornix::accept_identity_pairing(state->data_dir, state->db, *offer));
}

void discover_identity_peers(Invocation& in) {
  auto args = in.args<DiscoverArgs>();
  if (!args) return;
  // The state is only tested for presence; discovery works from the timeout alone, and an absent
  // timeout is passed on as such.
  if (!in.state()) return;
  answer_outer(in, vornix::discover_identity_peers(args->timeout_ms));
}

// The order is folder, document, announcement. A folder that is turned down therefore changes
// nothing, while a failed announcement is reported after the new configuration has been saved.
void set_identity_sync_config(Invocation& in) {
  auto args = in.args<SyncConfigArgs>();
  if (!args) return;
  AppState* state = in.state();
  if (!state) return;
  auto folder = guarded_sync_folder(*state, args->sync_folder);
  if (!folder) return in.fail_text(folder.error().message());
  const IdentitySyncConfig config{.mode = sync_mode_from_text(args->mode),
                                  .sync_folder = *folder,
                                  .auto_sync = args->auto_sync,
                                  .auto_backup = args->auto_backup};
  auto doc = vornix::set_identity_sync_config(state->data_dir, config);
  if (!doc) return in.fail_text(doc.error().message());
  if (config.mode == IdentityStorageKind::Lan) {
    if (auto where = ensure_identity_announcement(in.shared_state()); !where) return in.fail_text(where.error().message());
  }
  // The reply is built from the document that was just saved, so no second load is needed. doc is
  // moved from here and must not be used afterwards.
  in.ok(identity_view(std::move(*doc)));
}

void get_identity_sync_status(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto doc = load_identity(state->data_dir);
  if (!doc) return in.fail_text(doc.error().message());
  // Having no identity document yet is a normal state and is answered with null; only a failed
  // load is an error.
  if (!*doc) return in.ok_null();
  in.ok(identity_sync_status(**doc));
}

void poll_identity_sync_folder(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto result = vornix::poll_identity_sync_folder(state->data_dir, state->db);
  if (!result) return in.fail_text(result.error().message());
  // An empty value means the poll succeeded with nothing to report, which the page sees as null
  // and can tell from a failure.
  if (!*result) return in.ok_null();
  in.ok(**result);
}

void install_identity_sync_workers() {
  // Normal start: the server's state exists before any command; nothing listens yet.
  set_setup_worker("lan_identity_server", [](const std::shared_ptr<Application>& app) {
    // Does nothing when the application has no state yet. An existing identity_sync is kept,
    // because replacing it would cut a running server off from the state that the stop request
    // acts on.
    if (auto state = app->try_state(); state && !state->identity_sync) state->identity_sync = new_identity_sync_state();
  });
  // Runs the same two steps as stop_identity_sync_server, so a server left on by the page is also
  // told to stop when the application closes.
  set_shutdown_step("identity_sync_stop", [](AppState& state, const std::filesystem::path&) {
    request_identity_sync_stop(*identity_sync_state(state));
    clear_identity_sync_global();
  });
}

} // namespace cmd
} // namespace vornix
