// Commands of shared crates and share requests. The crate commands take the library lock in short turns;
// file reading, hashing and key derivation run between them.

#include "handlers.hpp"
#include "vornix/backup/crate_files.hpp"
#include "vornix/backup/share_requests.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/db/database.hpp"
#include "vornix/identity/view.hpp"
#include "vornix/party/party.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/references.hpp"
#include "vornix/vault/vault.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;

// An absent include_listening_context counts as true in export_crate, so a page that wants a crate
// without that context must send false. The passphrase is handed on as the optional it came in,
// without a default.
struct ExportCrateArgs {
  std::string crate_id;
  std::string dest_path;
  std::optional<bool> include_listening_context;
  std::optional<std::string> passphrase;
};
struct PreviewCrateArgs {
  std::string file_path;
  std::optional<std::string> passphrase;
};
// An absent allow_duplicate counts as false in import_crate, so importing a duplicate has to be
// asked for by name.
struct ImportCrateArgs {
  std::string file_path;
  std::optional<bool> allow_duplicate;
  std::optional<std::string> passphrase;
};
struct ShareRequestArgs {
  std::string request_id;
};

// The path is the text the page sent, not the resolved one; the other two values come from the
// finished export.
struct ExportCrateAnswer {
  std::string path;
  std::string compatibility_hash;
  std::uint64_t track_count = 0;
};

} // namespace

// The records stand outside the unnamed namespace because a template can only be specialised in a
// namespace that encloses it. Each one also has to come before the handler that parses or writes
// its type. A required key must be in the call, while a member may be left out.
template <>
struct json::Record<ExportCrateArgs> {
  static constexpr std::string_view name = "ExportCrateArgs";
  static constexpr auto fields = std::tuple{json::required("crateId", &ExportCrateArgs::crate_id),
                                            json::required("destPath", &ExportCrateArgs::dest_path),
                                            json::member("includeListeningContext", &ExportCrateArgs::include_listening_context),
                                            json::member("passphrase", &ExportCrateArgs::passphrase)};
};
template <>
struct json::Record<PreviewCrateArgs> {
  static constexpr std::string_view name = "PreviewCrateArgs";
  static constexpr auto fields = std::tuple{json::required("filePath", &PreviewCrateArgs::file_path),
                                            json::member("passphrase", &PreviewCrateArgs::passphrase)};
};
template <>
struct json::Record<ImportCrateArgs> {
  static constexpr std::string_view name = "ImportCrateArgs";
  static constexpr auto fields = std::tuple{json::required("filePath", &ImportCrateArgs::file_path),
                                            json::member("allowDuplicate", &ImportCrateArgs::allow_duplicate),
                                            json::member("passphrase", &ImportCrateArgs::passphrase)};
};
template <>
struct json::Record<ShareRequestArgs> {
  static constexpr std::string_view name = "ShareRequestArgs";
  static constexpr auto fields = std::tuple{json::required("requestId", &ShareRequestArgs::request_id)};
};
template <>
struct json::Record<ExportCrateAnswer> {
  static constexpr std::string_view name = "ExportCrateAnswer";
  static constexpr auto fields = std::tuple{json::member("path", &ExportCrateAnswer::path),
                                            json::member("compatibilityHash", &ExportCrateAnswer::compatibility_hash),
                                            json::member("trackCount", &ExportCrateAnswer::track_count)};
};

namespace {

// Null when no application has been set; approve_share_request then falls back to NullSink.
EventSink* event_sink() {
  auto app = command_application();
  return app ? &app->events() : nullptr;
}

// Emission is best effort; without an application the events have nowhere to go.
class NullSink final : public EventSink {
public:
  // Answers success, so that code which checks the delivery goes on as if the event had gone out.
  Status deliver(std::string_view, std::string_view) override { return {}; }
};

} // namespace

namespace cmd {

// The body is a lambda called on the spot: each TRY leaves it with the error, and answer() turns
// the Result, good or bad, into the one reply. The destination is resolved first, so a refused
// path ends the call before the vault or the library is asked for anything.
void export_crate(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<ExportCrateArgs>();
  if (!args) return;
  answer(in, [&]() -> Result<ExportCrateAnswer> {
    const fs::path dest = TRY(resolve_user_file(*state, args->dest_path, /*for_save=*/true));
    const fs::path dir = active_data_dir(*state);
    // The file leaves the machine: nothing of a track the locked vault hides goes in it.
    const auto vault = TRY(current_vault_filter(*state));
    // The export only borrows the filter through vault.get(), so the vault variable must live
    // until the call returns. The vornix:: is needed to tell the function from this handler, which
    // has the same name.
    auto done = TRY(vornix::export_crate(library_turns(state->db), dir, args->crate_id, dest,
                                         args->include_listening_context.value_or(true), args->passphrase, vault.get()));
    return ExportCrateAnswer{.path = args->dest_path,
                             .compatibility_hash = done.compatibility_hash,
                             .track_count = done.track_count};
  }());
}

void preview_import_crate(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<PreviewCrateArgs>();
  if (!args) return;
  answer(in, [&]() -> Result<CrateImportPreview> {
    // Resolved as a file to read (for_save is false), as import_crate does, so the preview and the
    // import put the same path through the same check.
    const fs::path file = TRY(resolve_user_file(*state, args->file_path, /*for_save=*/false));
    const fs::path dir = active_data_dir(*state);
    return preview_crate_import(library_turns(state->db), dir, file, args->passphrase);
  }());
}

void import_crate(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<ImportCrateArgs>();
  if (!args) return;
  answer(in, [&]() -> Result<CrateImportResult> {
    const fs::path file = TRY(resolve_user_file(*state, args->file_path, /*for_save=*/false));
    const fs::path dir = active_data_dir(*state);
    // The import takes its own path and passphrase and relies on nothing kept from an earlier
    // preview; the page has to send both again.
    return vornix::import_crate(library_turns(state->db), dir, file, args->allow_duplicate.value_or(false), args->passphrase);
  }());
}

void approve_share_request(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<ShareRequestArgs>();
  if (!args) return;
  // Declared here rather than inside the call, so that the sink outlives the reference given to
  // approve_share_request.
  NullSink none;
  EventSink* sink = event_sink();
  answer(in, vornix::approve_share_request(sink ? *sink : none, *state, args->request_id));
}

void decline_share_request(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<ShareRequestArgs>();
  if (!args) return;
  // Nothing is read back from the call, so the page gets null whatever became of the id.
  vornix::decline_share_request(*state, args->request_id);
  in.ok_null();
}

// The hooks receive the state at each call and capture nothing, so they can be installed before
// any state exists and always judge by the vault as it is when asked.
void install_share_workers() {
  // The vault answers both questions for the share requests; a state without a vault hides nothing.
  set_share_hooks({
      .track_file_locked = [](AppState& state, Database&, const Track& track) -> Result<bool> {
        if (!state.vault) return false;
        // True only for a track inside a vault that is locked now: inside and unlocked gives
        // false, and outside gives false whatever the lock.
        return is_path_in_vault(*state.vault, track.file_path) && !is_vault_unlocked(*state.vault);
      },
      .vault_refuses_track = [](AppState& state, Database& db, const Track& track) -> Result<bool> {
        if (!state.vault) return false;
        // The guard holds a value when the track may be used, hence the negation. An error of any
        // kind counts as a refusal, so a vault that cannot answer withholds the track.
        return !require_vault_unlocked_for_track(*state.vault, db, track.id, track.file_path).has_value();
      },
      .party_server_port = [](AppState& state) -> std::optional<std::uint16_t> {
        // No port when no party server is held, which is an ordinary answer and not an error.
        if (auto server = held_party_server(state)) return server->http_port;
        return std::nullopt;
      },
      .lan_base_url = [](std::uint16_t port) { return party_url(port); },
  });
}

} // namespace cmd
} // namespace vornix
