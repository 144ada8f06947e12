// The party's commands: start, stop and info; the published playback state and the sync hub; sealed
// frames; access tokens, the pairing PIN and the party password. Secrets never reach an error text.

#include "handlers.hpp"
#include "vornix/backup/share_requests.hpp"
#include "vornix/base/text.hpp"
#include "vornix/commands/invocation.hpp"
#include "vornix/commands/page_access.hpp"
#include "vornix/config/config.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/oxe_engine/stream_lan.hpp"
#include "vornix/party/party.hpp"
#include "vornix/sentinel/sentinel.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/workers/workers.hpp"
#include "vornix/zuraziv/supervisor.hpp"

namespace vornix {
namespace {

// Holds the snapshot as raw JSON. The command itself turns it into a PartySnapshot, so a reading
// failure at that stage is answered with a text that names the argument and the command.
struct PublishStateArgs {
  json::Value snapshot;
};
struct SyncPublishArgs {
  std::optional<std::string> track_id;
  std::optional<std::string> track_title;
  double position_secs = 0;
  bool is_playing = false;
};
struct SyncModeArgs {
  std::string mode;
};
struct EncryptFrameArgs {
  std::optional<std::string> password;
  std::string json;
};
struct DecryptFrameArgs {
  std::optional<std::string> password;
  std::string frame;
};
struct PasswordArgs {
  std::optional<std::string> password;
};
// A reply, not an argument record: get_party_pin_status fills it and the page reads it back. Its
// second key is written as expires_in, in snake case, unlike the camelCase keys of the argument
// records here.
struct PinStatus {
  std::string pin;
  std::int64_t expires_in = 0;
};

} // namespace

template <>
struct json::Record<PublishStateArgs> {
  static constexpr std::string_view name = "PublishStateArgs";
  static constexpr auto fields = std::tuple{
      json::required("snapshot", &PublishStateArgs::snapshot, json::read_as<PartySnapshot>())};
};
template <>
struct json::Record<SyncPublishArgs> {
  static constexpr std::string_view name = "SyncPublishArgs";
  // A call without a track is accepted, but position and playing flag must be sent: the defaults 0
  // and false in the struct do not stand in for them.
  static constexpr auto fields = std::tuple{json::member("trackId", &SyncPublishArgs::track_id),
                                            json::member("trackTitle", &SyncPublishArgs::track_title),
                                            json::required("positionSecs", &SyncPublishArgs::position_secs),
                                            json::required("isPlaying", &SyncPublishArgs::is_playing)};
};
template <>
struct json::Record<SyncModeArgs> {
  static constexpr std::string_view name = "SyncModeArgs";
  static constexpr auto fields = std::tuple{json::required("mode", &SyncModeArgs::mode)};
};
template <>
struct json::Record<EncryptFrameArgs> {
  static constexpr std::string_view name = "EncryptFrameArgs";
  static constexpr auto fields = std::tuple{json::member("password", &EncryptFrameArgs::password),
                                            json::required("json", &EncryptFrameArgs::json)};
};
template <>
struct json::Record<DecryptFrameArgs> {
  static constexpr std::string_view name = "DecryptFrameArgs";
  static constexpr auto fields = std::tuple{json::member("password", &DecryptFrameArgs::password),
                                            json::required("frame", &DecryptFrameArgs::frame)};
};
template <>
struct json::Record<PasswordArgs> {
  static constexpr std::string_view name = "PasswordArgs";
  static constexpr auto fields = std::tuple{json::member("password", &PasswordArgs::password)};
};
template <>
struct json::Record<PinStatus> {
  static constexpr std::string_view name = "PinStatus";
  static constexpr auto fields = std::tuple{json::member("pin", &PinStatus::pin),
                                            json::member("expires_in", &PinStatus::expires_in)};
};

namespace cmd {
namespace {

// The running server for the token and PIN commands, or the answer already given.
std::shared_ptr<PartyServer> running_server(Invocation& in) {
  AppState* state = in.state();
  if (!state) return nullptr;
  auto slot = state->party_server.lock();
  if (!slot) {
    in.fail_text(kPoisonedLock);
    return nullptr;
  }
  // Copies the shared pointer while the slot's guard is held. The guard goes at return, and the
  // copy keeps the server alive for the caller even if the slot is emptied or refilled meanwhile.
  auto server = **slot;
  // A stopped server can still sit in the slot, so a filled slot is not enough. Both cases get the
  // same text, and callers that receive null must not answer again.
  if (!server || !server->running()) {
    in.fail_text("Party no iniciado");
    return nullptr;
  }
  return server;
}

// Issues a token from the server's access secret and answers with it. The secret's guard is held
// until the reply is made, so a caller that renews the secret does so before coming here.
void answer_token(Invocation& in, PartyServer& server) {
  auto secret = server.access_secret.lock();
  if (!secret) return in.fail_text(kPoisonedLock);
  auto token = issue_party_token(**secret);
  if (!token) return in.fail_text(token.error().to_string());
  in.ok(*token);
}

} // namespace

void party_publish_state(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<PublishStateArgs>();
  if (!args) return;
  // Everything below works on this parsed copy, not on args. A refused snapshot ends the call
  // before an event is emitted or the party's state changes.
  auto snapshot = read_party_snapshot(args->snapshot);
  if (!snapshot) return in.fail_text(invalid_args_text("snapshot", in.name(), snapshot.error().to_string()));
  // The cover is read and sent to the guests: a file the page may view, or none.
  if (snapshot->cover_path) {
    // A cover the page may not view rejects the whole publish; the snapshot is not sent on with
    // the cover taken out.
    if (auto viewed = page_view_value(*state, *snapshot->cover_path); !viewed) return in.fail_text(viewed.error());
  }
  // The stream members are the engine's, whatever the page sent.
  const auto stream = lan_stream_status();
  snapshot->stream_active = stream.active;
  snapshot->stream_udp_port = stream.udp_port;
  // The engine reports a 32-bit buffer length and the snapshot keeps 16 bits. Clamping first makes
  // 70000 arrive as 65535; a bare cast would wrap it to 4464.
  snapshot->stream_buffer_ms = static_cast<std::uint16_t>(std::min<std::uint32_t>(stream.buffer_ms, 65535));
  snapshot->stream_codec = stream.codec;
  // The event is emitted before the push because the push moves the snapshot away. Without an
  // application the event is skipped, and a failed delivery is ignored: in both cases the snapshot
  // still reaches the party.
  if (auto app = command_application()) {
    (void)emit_playback_state_updated(app->events(), {.track_id = snapshot->track_id,
                                                      .title = snapshot->track_title.value_or(""),
                                                      .artist = snapshot->track_artist.value_or(""),
                                                      .album = std::nullopt,
                                                      .cover_path = snapshot->cover_path,
                                                      .position_secs = snapshot->position_secs,
                                                      .duration_secs = snapshot->duration_secs,
                                                      .is_playing = snapshot->is_playing});
  }
  // Last use of the snapshot: its strings and queue are moved from here on, so code that reads
  // them belongs above.
  push_party_snapshot(*state, std::move(*snapshot));
  in.ok_null();
}

void start_party_server(Invocation& in) {
  if (!in.no_args()) return;
  AppState* state = in.state();
  if (!state) return;
  // Only the pointer is taken under the slot's lock. Resuming and building the info happen after
  // the inner block has released it.
  std::shared_ptr<PartyServer> held;
  {
    auto slot = state->party_server.lock();
    if (!slot) return in.fail_text(kPoisonedLock);
    held = **slot;
  }
  // Tests http_running rather than running(): a server whose HTTP side is still up only needs
  // resume(), and the reply can say it runs. Otherwise a new start has to be requested.
  if (held && held->http_running) {
    held->resume();
    return in.ok_json(write_party_server_info(build_party_server_info(*state, true)));
  }
  // The start is a request, not a completed step, so the reply below reports false. The page
  // learns of the running server from a later get_party_info.
  if (auto app = command_application()) request_party_start(app);
  in.ok_json(write_party_server_info(build_party_server_info(*state, false)));
}

void stop_party_server(Invocation& in) {
  // Answers null with or without an application, so stopping a party that cannot be running is not
  // an error for the page.
  if (auto app = command_application()) stop_party_runtime(app);
  in.ok_null();
}

void get_party_info(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  bool running = false;
  {
    auto slot = state->party_server.lock();
    if (!slot) return in.fail_text(kPoisonedLock);
    // An empty slot counts as not running and the pointer is not followed. The flag is worked out
    // under the lock, the info built after it.
    running = **slot && (**slot)->running();
  }
  in.ok_json(write_party_server_info(build_party_server_info(*state, running)));
}

void publish_party_sync(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<SyncPublishArgs>();
  if (!args) return;
  // The strings are moved into the hub, so args is spent after this call. What the page does not
  // send goes in as nullopt or 0.0.
  party_sync_hub(*state)->publish(std::move(args->track_id), std::move(args->track_title), std::nullopt, args->position_secs, 0.0,
                                  args->is_playing, std::nullopt);
  in.ok_null();
}

void set_party_sync_mode(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<SyncModeArgs>();
  if (!args) return;
  // There is no error branch here: whatever mode the parser yields for the text is the one set.
  party_sync_hub(*state)->set_mode(parse_party_sync_mode(args->mode));
  in.ok_null();
}

void get_party_sync_packet(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto packet = party_sync_hub(*state)->current_packet();
  // Three outcomes: a failure gives its text, a hub with no packet to offer gives null, and a
  // packet is written as JSON. The page must take null as a normal answer.
  if (!packet) return in.fail_text(packet.error().to_string());
  if (!*packet) return in.ok_null();
  in.ok_json(write_party_sync_packet(**packet));
}

void party_encrypt_frame(Invocation& in) {
  auto args = in.args<EncryptFrameArgs>();
  if (!args) return;
  in.ok(seal_party_frame(args->password, args->json));
}

void party_decrypt_frame(Invocation& in) {
  auto args = in.args<DecryptFrameArgs>();
  if (!args) return;
  in.ok(open_party_frame(args->password, args->frame));
}

void get_party_token(Invocation& in) {
  // No else branch is needed: when running_server returns null it has already answered the call.
  if (auto server = running_server(in)) answer_token(in, *server);
}

void regenerate_party_token(Invocation& in) {
  auto server = running_server(in);
  if (!server) return;
  // A new secret ends every guest's token and open session, and renews the PIN.
  server->renew_access_secret();
  // Issued after the renewal, so the token in the reply belongs to the new secret. Issued before
  // it, the token would be dead on arrival.
  answer_token(in, *server);
}

void get_party_pairing_pin(Invocation& in) {
  if (auto server = running_server(in)) in.ok(server->pairing_pin.current());
}

void regenerate_party_pairing_pin(Invocation& in) {
  if (auto server = running_server(in)) in.ok(server->pairing_pin.regenerate());
}

void get_party_pin_status(Invocation& in) {
  auto server = running_server(in);
  if (!server) return;
  PinStatus status{.pin = server->pairing_pin.current()};
  status.expires_in = server->pairing_pin.seconds_left();
  in.ok(status);
}

void get_party_password(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  // The hash lives in the base folder's configuration.
  const bool configured = party_password_configured(load_config(state->data_dir).party);
  in.ok_json(configured ? R"({"configured":true})" : R"({"configured":false})");
}

void set_party_password(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<PasswordArgs>();
  if (!args) return;
  std::optional<std::string> password = std::move(args->password);
  // Null, empty and blank text all mean no password: three spaces remove it. The trimmed text
  // serves this test alone, so a password such as " abc " keeps its spaces.
  if (password && trim_white_space(*password).empty()) password.reset();
  // The password held in memory changes before the sessions are closed, so code that reads it
  // after the close finds the new value.
  if (auto held = state->party_password->lock()) **held = password;
  close_party_sessions(*state);
  // Saving comes last and uses the same value, with nullopt clearing the stored entry. On failure
  // the page gets the error text; the steps above are not rolled back.
  auto saved = set_config_party_password(state->data_dir, password ? std::optional<std::string_view>(*password) : std::nullopt);
  if (!saved) return in.fail_text(saved.error().to_string());
  in.ok_null();
}

// Registers the party's hooks with the sentinel, the idle supervisor, set-up and shutdown. The
// lambdas run later, when those parts call them; no server is started here.
void install_party_workers() {
  // A track the sentinel saw vanish leaves the party's snapshot too, running or stopped in its slot.
  set_sentinel_party_hooks({
      .drop_track =
          [](AppState& state, std::string_view track_id) {
            auto server = held_party_server(state);
            if (!server) return;
            // Carries the finding out of the block below, so the hub is told only once the
            // snapshot's guard has been released.
            bool was_current = false;
            if (auto snap = server->snapshot.lock()) {
              PartySnapshot& s = **snap;
              // Removes each queue entry with this id, duplicates included, whether or not the
              // track is the current one.
              std::erase_if(s.queue, [&](const PartyQueueItem& q) { return q.track_id == track_id; });
              if (s.track_id && *s.track_id == track_id) {
                // The current track's description, cover and times go together; leaving one behind
                // would show guests details of a track that is no longer there.
                s.track_id.reset();
                s.track_title.reset();
                s.track_artist.reset();
                s.cover_path.reset();
                s.cover_data_base64.reset();
                s.is_playing = false;
                s.position_secs = 0;
                s.duration_secs = 0;
                was_current = true;
              }
            }
            // A track that was merely queued changes nothing for the sync hub. Only losing the
            // current one publishes an empty, paused state at position 0.
            if (was_current) party_sync_hub(state)->publish(std::nullopt, std::nullopt, std::nullopt, 0, 0, false, std::nullopt);
          },
      .host_mode = [](AppState& state) { return party_sync_hub(state)->mode() == PartySyncMode::Host; },
  });
  // The idle supervisor stops a server left serving nobody while the party itself is off.
  set_zuraziv_party_stop([](const std::shared_ptr<PartyServer>& server) {
    // The result tells the supervisor whether a stop was requested. An enabled party or a single
    // connected client keeps the server up.
    if (party_enabled() || server->remote_clients.count() != 0) return false;
    // A server already asked to stop, or one whose HTTP side is down, is left alone, so the
    // request is not repeated.
    if (server->stop_flag.load() || !server->http_running.load()) return false;
    server->request_stop();
    return true;
  });
  // Set-up starts the watchdog only; the party itself waits for the page's start.
  set_setup_worker("party_autostart", [](const std::shared_ptr<Application>& app) {
    if (auto state = app->try_state()) (void)party_sync_hub(*state);
    // The thread gets a weak pointer because the application keeps the thread: a shared one would
    // make each hold the other, and the application would not be destroyed while the thread's
    // function lived.
    auto watchdog = spawn_worker_thread("vornix-party-watch",
                                        [weak = std::weak_ptr(app)](std::stop_token stop) { party_watchdog_loop(weak, stop); });
    if (watchdog) app->keep_thread(std::move(*watchdog));
  });
  set_shutdown_step("party_server_stop", [](AppState& state, const std::filesystem::path&) { shutdown_party(state); });
  set_shutdown_step("party_global_state", [](AppState& state, const std::filesystem::path&) {
    if (auto hub = party_sync_hub(state)) hub->set_mode(PartySyncMode::Off);
  });
}

} // namespace cmd
} // namespace vornix
