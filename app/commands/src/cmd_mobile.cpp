// Commands of the party's guest side: the audit log, mesh sessions, the parties on the LAN and this
// machine's place on it, the remote-client count and the track a party reference points to.

#include <algorithm>

#include "handlers.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_visibility.hpp"
#include "vornix/mobile/audit.hpp"
#include "vornix/mobile/mesh.hpp"
#include "vornix/mobile/mobile.hpp"
#include "vornix/mobile/pages.hpp"
#include "vornix/party/mdns.hpp"
#include "vornix/party/party.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/references.hpp"

namespace vornix {
namespace {

// Answers the commands of the guest side and installs what serves the guests' pages. A handler
// first takes the app state and then its arguments, read through the json::Record of its argument
// type, and returns at once when either is missing. Library functions do the work; the handler
// turns their result into an answer, an error text or null. The audit log and the track lookup
// also pass through the vault filter, under the database lock, before names or tracks go out.
struct AuditLogArgs {
  std::optional<std::uint32_t> limit;
};
struct JoinMeshArgs {
  std::string join_code;
};
struct DiscoverPartyArgs {
  std::optional<std::uint64_t> timeout_ms;
};
struct ResolveTrackArgs {
  std::optional<std::string> track_id;
  std::optional<std::string> track_fingerprint;
};
struct RemoteClientsAnswer {
  bool running = false;
  std::uint32_t connected_count = 0;
};

} // namespace

template <>
struct json::Record<AuditLogArgs> {
  static constexpr std::string_view name = "AuditLogArgs";
  static constexpr auto fields = std::tuple{json::member("limit", &AuditLogArgs::limit)};
};
template <>
struct json::Record<JoinMeshArgs> {
  static constexpr std::string_view name = "JoinMeshArgs";
  static constexpr auto fields = std::tuple{json::required("joinCode", &JoinMeshArgs::join_code)};
};
template <>
struct json::Record<DiscoverPartyArgs> {
  static constexpr std::string_view name = "DiscoverPartyArgs";
  static constexpr auto fields = std::tuple{json::member("timeoutMs", &DiscoverPartyArgs::timeout_ms)};
};
template <>
struct json::Record<ResolveTrackArgs> {
  static constexpr std::string_view name = "ResolveTrackArgs";
  static constexpr auto fields = std::tuple{json::member("trackId", &ResolveTrackArgs::track_id),
                                            json::member("trackFingerprint", &ResolveTrackArgs::track_fingerprint)};
};
template <>
struct json::Record<RemoteClientsAnswer> {
  static constexpr std::string_view name = "RemoteClientsAnswer";
  // These keys are what the caller reads: connected_count goes out in snake case, while the
  // argument keys above are in camel case.
  static constexpr auto fields = std::tuple{json::member("running", &RemoteClientsAnswer::running),
                                            json::member("connected_count", &RemoteClientsAnswer::connected_count)};
};

namespace cmd {
namespace {

// The guests' log as the host may read it while the vault is locked: a line keeps its action but not the title and
// artist of a track the vault hides, nor an artist known only from hidden tracks.
Status drop_hidden_names(AppState& state, std::vector<PartyAuditEntry>& entries) {
  // named holds the pairs to look up and at holds, slot for slot, the entry each pair came from.
  // With titles on entries 1 and 3 alone, at is {1, 3}, so a hidden place 1 clears entry 3.
  std::vector<TitleArtist> named;
  std::vector<std::size_t> at;
  std::vector<std::string> artists;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // Taken before the title test, so that an entry with an artist but no title still has its
    // artist checked.
    if (e.track_artist) artists.push_back(*e.track_artist);
    if (!e.track_title) continue;
    named.push_back({*e.track_title, e.track_artist.value_or("")});
    at.push_back(i);
  }
  // Without names there is nothing to hide, and the database is not locked.
  if (named.empty() && artists.empty()) return {};
  auto db = TRY(lock_db(state.db));
  const auto vault = TRY(vault_filter_for(state, *db));
  // No filter means that nothing is hidden at present, so the entries stay as read.
  if (!vault) return {};
  for (const auto place : TRY(list_hidden_title_artist_among(*db, *vault, named))) {
    entries[at[place]].track_title.reset();
    entries[at[place]].track_artist.reset();
  }
  // An entry whose pair was not hidden can still lose its artist here and keep its title.
  const auto hidden = TRY(list_hidden_artists_among(*db, *vault, artists));
  for (auto& e : entries)
    if (e.track_artist && hidden.contains(*e.track_artist)) e.track_artist.reset();
  return {};
}

} // namespace

void get_party_audit_log(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<AuditLogArgs>();
  if (!args) return;
  auto entries = read_party_audit_log(state->data_dir, party_audit_limit(args->limit));
  // If the filter fails, the whole call fails, so the log is not answered with names that were not
  // checked.
  if (auto kept = drop_hidden_names(*state, entries); !kept) return in.fail_text(kept.error().to_string());
  in.ok(entries);
}

void create_mesh_session(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  in.ok(vornix::create_mesh_session(*state));
}

void join_mesh_session(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<JoinMeshArgs>();
  if (!args) return;
  auto session = vornix::join_mesh_session(*state, args->join_code);
  if (!session) return in.fail_text(session.error().message());
  in.ok(*session);
}

void get_mesh_session(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto session = current_mesh_session(*state);
  // Having no session is an ordinary answer, null, and not an error.
  if (!session) return in.ok_null();
  in.ok(*session);
}

void end_mesh_session(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  vornix::end_mesh_session(*state);
  in.ok_null();
}

void discover_party_hosts(Invocation& in) {
  if (!in.state()) return;
  auto args = in.args<DiscoverPartyArgs>();
  if (!args) return;
  // Absent gives 1200, 5000 is cut to 3000, and 500 or 0 goes through unchanged. The template
  // argument is spelled out because 3000 is an int and std::min deduces one type for both sides.
  const std::uint64_t timeout = args->timeout_ms ? std::min<std::uint64_t>(*args->timeout_ms, 3000) : 1200;
  // The qualifier is needed: the argument is a plain integer, so the bare name would find just
  // this handler, which takes an Invocation.
  auto hosts = vornix::discover_party_hosts(timeout);
  if (!hosts) return in.fail_text(hosts.error().message());
  in.ok(*hosts);
}

void get_party_network_info(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  PartyPorts ports = party_ports(*state);
  // A held server's own ports replace those of party_ports, which serve when no party is held.
  if (auto held = held_party_server(*state)) ports = PartyPorts{.http = held->http_port, .ws = held->ws_port};
  in.ok_json(write_party_network_info(party_network_info(ports.http, ports.ws)));
}

void get_party_remote_clients(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto slot = state->party_server.lock();
  if (!slot) return in.fail_text(kPoisonedLock);
  RemoteClientsAnswer answer;
  // server is a reference into the guarded slot, so the lock must outlive its use. No server, or
  // one that is not running, leaves the defaults: not running, 0 clients.
  if (const auto& server = **slot; server && server->running()) {
    answer.running = true;
    answer.connected_count = static_cast<std::uint32_t>(server->remote_clients.count());
  }
  in.ok(answer);
}

// Tries the id first and the fingerprint second. An id that is unknown, hidden or unreadable moves
// on to the fingerprint, but a failure there is reported. When neither gives a visible track the
// answer is null, so a hidden track looks the same as an unknown one.
void resolve_party_track(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<ResolveTrackArgs>();
  if (!args) return;
  auto db = lock_db(state->db);
  if (!db) return in.fail_text(kPoisonedLock);
  auto vault = vault_filter_for(*state, **db);
  if (!vault) return in.fail_text(vault.error().to_string());
  // A track the locked vault hides is no answer, by id or by fingerprint.
  const auto visible = [&](const std::optional<Track>& found) -> Result<bool> {
    // Tested before the filter, since the lookup below takes the address of the found track's id.
    if (!found) return false;
    if (!*vault) return true;
    return TRY(list_hidden_among(**db, **vault, std::span(&found->id, 1))).empty();
  };
  if (args->track_id && !args->track_id->empty()) {
    // A failed read by id falls through to the fingerprint.
    if (auto found = get_track_by_id(**db, *args->track_id); found && visible(*found).value_or(false))
      return in.ok_json(serialize_track(**found));
  }
  if (args->track_fingerprint && !args->track_fingerprint->empty()) {
    auto found = get_track_by_fingerprint(**db, *args->track_fingerprint);
    if (!found) return in.fail_text(found.error().to_string());
    auto shown = visible(*found);
    if (!shown) return in.fail_text(shown.error().to_string());
    if (*shown) return in.ok_json(serialize_track(**found));
  }
  in.ok_null();
}

void install_mobile_workers() {
  install_mobile_routes();
  install_party_audit_sink();
  // The pages' policy names the WebSocket port of the party that serves them.
  party::set_party_pages([](const party::PartyRequest& request) -> std::optional<party::PartyResponse> {
    // Worked out anew for each request, so a page follows a party that has changed its port. The
    // held server's port comes first, then the one from party_ports, and the default stays when
    // there is no application or state yet.
    std::uint16_t ws_port = kDefaultPartyWsPort;
    if (auto app = command_application()) {
      if (auto state = app->try_state()) {
        auto held = held_party_server(*state);
        ws_port = held ? held->ws_port : party_ports(*state).ws;
      }
    }
    return phone_page(request, ws_port);
  });
}

} // namespace cmd
} // namespace vornix
