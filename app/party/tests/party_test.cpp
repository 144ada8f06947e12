// The party's records, credentials and servers: snapshot and message codecs with their fault texts, the
// sync hub, sealed frames and their replay guard, tokens, the PIN and the per-peer wait, the network
// information, and the real HTTP and WebSocket servers on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vornix/backup/share_requests.hpp"
#include "vornix/base/clock.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/config/config.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/emit/payloads.hpp"
#include "vornix/emit/recording_sink.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/oxe_engine/stream_lan.hpp"
#include "vornix/party/party.hpp"
#include "vornix/party/routes.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/events.hpp"
#include "vornix/shell/references.hpp"
#include "vornix/testing/app_state.hpp"
#include "vornix/testing/eventually.hpp"
#include "vornix/testing/loopback_port.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/testing/ws_frames.hpp"
#include "vornix/vault/encryption.hpp"
#include "vornix/vault/runtime.hpp"
#include "vornix/vault/vault.hpp"

namespace vornix {
namespace {

using namespace std::chrono_literals;

// A parse failure is recorded without ending the test, and an empty Value is returned in its
// place, so the caller can go on to its own checks.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value{};
}

// ---- snapshot ----

TEST(PartySnapshot, ReadingRules) {
  struct Case {
    std::string_view json;
    std::string_view error; // empty: accepted
  };
  // A field that may be left out still may not be null, as shuffle and queue show. Whole-number
  // fields refuse 2.0 and 5.0 as the wrong type, while a port of -1 or 70000 has the right type
  // and fails on its range. The second case lacks volume as well, but the fault names is_playing,
  // the first one missing. An array is read by position, so four elements fall short of the 24.
  const Case cases[] = {
      {R"({"is_playing":true,"position_secs":1,"duration_secs":2,"volume":0.5})", ""},
      {R"({"position_secs":1,"duration_secs":2})", "missing field `is_playing`"},
      {R"({"is_playing":true,"position_secs":"12","duration_secs":2,"volume":0.5})", "invalid type: string \"12\""},
      {R"({"is_playing":true,"position_secs":1,"duration_secs":2,"volume":0.5,"shuffle":null})", "invalid type: null"},
      {R"({"is_playing":true,"position_secs":1,"duration_secs":2,"volume":0.5,"queue":null})", "invalid type: null"},
      {R"({"is_playing":true,"position_secs":1,"duration_secs":2,"volume":0.5,"lyrics_line_index":2.0})", "invalid type"},
      {R"({"is_playing":true,"position_secs":1,"duration_secs":2,"volume":0.5,"lyrics_line_index":-1})", ""},
      {R"({"is_playing":true,"position_secs":1,"duration_secs":2,"volume":0.5,"stream_udp_port":5.0})", "invalid type"},
      {R"({"is_playing":true,"position_secs":1,"duration_secs":2,"volume":0.5,"stream_udp_port":-1})", "invalid value"},
      {R"({"is_playing":true,"position_secs":1,"duration_secs":2,"volume":0.5,"stream_udp_port":70000})", "invalid value"},
      {R"({"is_playing":true,"position_secs":1,"duration_secs":2,"volume":0.5,"queue":[{"track_id":"a","title":"t"}]})",
       "missing field `duration_secs`"},
      {R"({"is_playing":true,"position_secs":1,"duration_secs":2,"volume":0.5,"whatever":[1,{}]})", ""},
      {R"([null,null,null,null])", "struct PartySnapshot with 24 elements"},
      {R"("x")", "invalid type: string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = read_party_snapshot(parsed(c.json));
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().to_string();
    } else {
      ASSERT_FALSE(s);
      // Only a part of the fault text is compared, so the words around it may change without
      // breaking the table.
      EXPECT_NE(s.error().to_string().find(c.error), std::string::npos) << s.error().to_string();
    }
  }
}

TEST(PartySnapshot, RepeatedKeysKeepTheLastAndClientFormOmitsWhatIsAbsent) {
  auto s = read_party_snapshot(parsed(
      R"({"is_playing":false,"is_playing":true,"position_secs":3,"duration_secs":9,"volume":1,"track_title":"a","track_title":"b",)"
      R"("queue":[{"track_id":"1","title":"x","title":"y","duration_secs":4}]})"));
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_TRUE(s->is_playing);
  EXPECT_EQ(s->track_title, "b");
  ASSERT_EQ(s->queue.size(), 1u);
  EXPECT_EQ(s->queue[0].title, "y");
  EXPECT_FALSE(s->queue[0].is_current);
  const std::string text = write_party_snapshot(*s);
  // Two kinds of absence meet in the written form: the track fields are present with null, while
  // the fields listed further down are left out altogether. A page reading this text can rely on
  // the key being there only for the first kind.
  EXPECT_TRUE(
      text.starts_with(R"({"track_id":null,"track_title":"b","track_artist":null,"cover_path":null,"lyrics_synced":false,)"))
      << text;
  // The queue item's duration was read from the integer 4 and is written as 4.0, because it is
  // held as a floating-point number. The absent is_current is written out as false.
  EXPECT_NE(text.find(R"("queue":[{"track_id":"1","title":"y","artist":null,"duration_secs":4.0,"is_current":false}])"),
            std::string::npos)
      << text;
  for (std::string_view absent : {"cover_data_base64", "lyrics_line_index", "stream_codec", "track_fingerprint"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  EXPECT_EQ(write_party_queue({}), "[]");
}

// A snapshot of 100,000 keys with repeats at both levels the reader looks at (the snapshot, its queue
// items): the last of each wins everywhere; the unknown keys, repeated too, are passed over.
TEST(PartySnapshot, ALargeSnapshotKeepsTheLastOfEveryRepeatedKey) {
  // These early values must all lose. The queue here holds an item "q" that is missing from the
  // expected result, which shows that a repeated queue replaces the first one whole and is not
  // merged with it.
  std::string text = R"({"is_playing":false,"track_title":"primero",)"
                     R"("queue":[{"track_id":"q","title":"uno","title":"dos","duration_secs":1,"duration_secs":2}],)";
  // The index is taken modulo 50,000, so each of the 50,000 unknown names turns up twice, the
  // second time 50,000 keys later. Their values repeat keys too, at depths the reader has no need
  // to look into.
  for (int i = 0; i < 100'000; ++i) text += fmt::format(R"("extra{}":{{"n":{},"n":[{{"m":1,"m":2}}]}},)", i % 50'000, i);
  text += R"("is_playing":true,"position_secs":1,"duration_secs":2,"volume":0.5,"track_title":"último",)"
          R"("queue":[{"track_id":"a","title":"x","duration_secs":3,"title":"y","is_current":false,"is_current":true},)"
          R"({"track_id":"b","track_id":"c","title":"z","duration_secs":4}]})";
  auto s = read_party_snapshot(parsed(text));
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_TRUE(s->is_playing);
  EXPECT_EQ(s->track_title, "último");
  // In the first item the second title and the second is_current win, in the second item the later
  // track_id. The item without is_current reads as false, which is the default of the struct
  // compared here.
  const std::vector<PartyQueueItem> queue = {{.track_id = "a", .title = "y", .duration_secs = 3, .is_current = true},
                                             {.track_id = "c", .title = "z", .duration_secs = 4}};
  EXPECT_EQ(s->queue, queue);
}

// ---- sync hub ----

TEST(PartySyncHub, StoresOnlyAsHostAndNumbersFromOne) {
  PartySyncHub hub;
  // A hub that was given no mode stores nothing. The outer value of current_packet says that the
  // hub could be read, the inner one whether a packet is there, so the two are checked apart.
  hub.publish("t", "title", std::nullopt, 1, 2, true, std::nullopt);
  ASSERT_TRUE(hub.current_packet());
  EXPECT_FALSE(*hub.current_packet());

  hub.set_mode(parse_party_sync_mode("follower"));
  hub.publish("t", "title", std::nullopt, 1, 2, true, std::nullopt);
  EXPECT_FALSE(*hub.current_packet());

  // The mode names match exactly: another case or a leading space gives Off, and the hub then
  // publishes nothing instead of taking a near miss for host.
  for (std::string_view other : {"HOST", " host", ""}) EXPECT_EQ(parse_party_sync_mode(other), PartySyncMode::Off) << other;
  hub.set_mode(parse_party_sync_mode("host"));
  hub.publish(std::nullopt, std::nullopt, std::nullopt, 5, 0, false, std::nullopt);
  auto first = **hub.current_packet();
  // The two publishes made before host mode used up no number, so the first stored packet is 1 and
  // not 3.
  EXPECT_EQ(first.sequence, 1u);
  EXPECT_EQ(first.host_id, hub.host_id());
  const std::string text = write_party_sync_packet(first);
  EXPECT_TRUE(text.starts_with(R"({"hostId":")")) << text;
  EXPECT_NE(text.find(R"("trackId":null,"trackTitle":null,"trackFingerprint":null,"positionSecs":5.0,"durationSecs":0.0)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("clockOffsetMs":0})"), std::string::npos) << text;

  // The queue is given here but has no items. It is written as an empty list, so a follower can
  // tell an emptied queue from the nullopt of the publish before.
  hub.publish("t", "x", std::nullopt, 1, 1, true, std::vector<PartyQueueItem>{});
  auto second = **hub.current_packet();
  EXPECT_EQ(second.sequence, 2u);
  EXPECT_NE(write_party_sync_packet(second).find(R"("queue":[])"), std::string::npos);
  hub.set_mode(PartySyncMode::Off);
  EXPECT_EQ((**hub.current_packet()).sequence, 2u); // kept after host mode ends
}

// ---- readers and messages ----

TEST(PartyCodecs, FaultTexts) {
  struct Case {
    std::string_view what;
    std::string_view body;
    std::string_view error; // empty: reads
  };
  // Unlike a snapshot, a command refuses a repeated field. The end-of-text faults count columns,
  // so no characters give column 0 and three spaces give column 3. The action may also be an
  // object, provided its value is null. In the array form the first two places are required, so
  // ["seek"] fails and ["seek",0.5] reads, while the object form of "next" needs no value at all.
  const Case cases[] = {
      {"command", R"({"action":"next"})", ""},
      {"command", R"({"action":"Next"})",
       "unknown variant `Next`, expected one of `toggle_play`, `next`, `previous`, `seek`, `set_volume`, `toggle_favorite`, "
       "`play_queue_index`, `play_track_id`, `request_track_share`"},
      {"command", R"({"action":"seek","value":"0.5"})", "expected f64"},
      {"command", R"({"action":"play_track_id","track_id":42})", "expected a string"},
      {"command", R"({"action":{"next":null}})", ""},
      {"command", R"({"action":{"next":1}})", "expected value"},
      {"command", R"({"action":"next","action":"next"})", "duplicate field `action`"},
      {"command", "", "EOF while parsing a value at line 1 column 0"},
      {"command", "   ", "EOF while parsing a value at line 1 column 3"},
      {"command", R"({"action":"next"} {})", "trailing characters"},
      {"command", "[\"seek\"]", "invalid length 1, expected struct PartyCommand with 5 elements"},
      {"command", "[\"seek\",0.5]", ""},
      {"pair", R"({"pin":123456})", "invalid type: integer `123456`, expected a string"},
      {"pair", R"({"pin":"123456","extra":[1]})", ""},
      {"pair", "[]", "invalid length 0, expected struct PairBody with 1 element"},
      {"mobile", R"({"url":"https://x","action":"ingest_url"})", ""},
      {"mobile", R"({"action":"ingest","url":"x"})", "unknown variant `ingest`, expected `ingest_url`"},
      {"mobile", R"({"action":"ingest_url"})", "missing field `url`"},
      {"mobile", R"({"url":"x"})", "missing field `action`"},
      {"mobile", R"({"action":5,"url":"x"})", "expected variant identifier"},
      {"mobile", "7", "expected internally tagged enum MobileActionRequest"},
      {"mobile", R"(["ingest_url","https://x",null])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + std::string(c.body));
    // The three readers return different types. TRY hands a fault on as a Status and drops the
    // value, so one table can check all of them through the same two branches.
    const auto outcome = [](auto r) -> Status {
      TRY(std::move(r));
      return {};
    };
    Status status;
    // The row's first word picks the reader; whatever is neither "command" nor "pair" goes to the
    // mobile one, so a misspelt word in the table would be tested against the wrong reader.
    if (c.what == "command") status = outcome(parse_party_command_bytes(c.body));
    else if (c.what == "pair") status = outcome(parse_pair_body(c.body));
    else status = outcome(parse_mobile_action_request(c.body));
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().to_string();
    } else {
      ASSERT_FALSE(status);
      EXPECT_NE(status.error().to_string().find(c.error), std::string::npos) << status.error().to_string();
    }
  }
  auto command = parse_party_command_text(R"({"action":"set_volume","value":1,"password":"p"})");
  ASSERT_TRUE(command);
  // The integer 1 in the text is accepted for a floating-point field, whereas the quoted number in
  // the table above is refused.
  EXPECT_EQ(command->value, 1.0);
  EXPECT_EQ(party_action_audit_name("play_track_id"), "PlayTrackId");
  // The action comes last here and is still found, so the reader does not depend on the order of
  // the keys. The wire name profileId fills profile_id.
  auto mobile = parse_mobile_action_request(R"({"url":"u","profileId":"p","action":"ingest_url"})");
  ASSERT_TRUE(mobile);
  EXPECT_EQ(mobile->profile_id, "p");
}

TEST(PartyCodecs, ServerMessagesAreExact) {
  // The socket sends the constant as it stands and builds its other errors with
  // party_error_message. This keeps both forms byte for byte alike, so a client needs only one way
  // to read an error.
  EXPECT_EQ(party_error_message("No autorizado"), kPartyUnauthorized);
  EXPECT_EQ(party_auth_ok_message(), R"({"type":"auth_ok"})");
  // Here the absent job_id and label are left out of the message, while the server info below
  // writes its absent addresses as null. Clients read these texts, so the two habits must not be
  // mixed up.
  EXPECT_EQ(party_mobile_patch_message("library_refresh", 3, "t", std::nullopt, std::nullopt),
            R"({"type":"mobile_patch","kind":"library_refresh","revision":3,"at":"t"})");
  EXPECT_EQ(party_mobile_patch_message("ingest_complete", 4, "t", "j", "l"),
            R"({"type":"mobile_patch","kind":"ingest_complete","revision":4,"at":"t","job_id":"j","label":"l"})");
  EXPECT_EQ(party_pong_message(5, 9), R"({"type":"pong","client_ts":5,"server_ts":9})");
  EXPECT_EQ(party_auth_challenge_message("s", "n"),
            R"({"type":"auth_challenge","payload":{"session_id":"s","server_nonce":"n"}})");
  EXPECT_EQ(party_stream_ready_message("opus", 80, 5000),
            R"({"type":"stream_ready","codec":"opus","buffer_ms":80,"udp_port":5000})");
  EXPECT_EQ(write_party_server_info({.running = false, .port = 28765, .ws_port = 28767}),
            R"({"running":false,"port":28765,"url":null,"ws_port":28767,"ws_url":null})");
}

// ---- frames ----

TEST(PartyFrames, SealOpenAndEveryPassthrough) {
  const std::optional<std::string> password = "fiesta 1";
  const std::string message = R"({"type":"state","ñ":1})";
  const std::string a = seal_party_frame(password, message);
  const std::string b = seal_party_frame(password, message);
  // Sealing the same text twice gives different frames. The replay guard depends on it: it refuses
  // a frame it has seen, so two equal heartbeats or commands would otherwise be taken for one
  // frame sent twice.
  EXPECT_NE(a, b);
  EXPECT_EQ(open_party_frame(password, a), message);
  EXPECT_EQ(open_party_frame(password, "  " + b + "\n"), message);
  // A frame that does not open comes back unchanged, with no error. The session compares the
  // result with what it received to learn whether it was a frame, so this passthrough has to be
  // exact.
  EXPECT_EQ(open_party_frame(std::string("Fiesta 1"), a), a);
  EXPECT_EQ(seal_party_frame(std::string(""), message), message);
  EXPECT_EQ(seal_party_frame(std::nullopt, message), message);
  EXPECT_EQ(open_party_frame(password, "{not json"), "{not json");
  EXPECT_EQ(open_party_frame(password, ""), "");
  EXPECT_EQ(open_party_frame(std::string(""), a), a);
  // 39 decoded bytes are no frame; 40 hold an empty text.
  const std::string short_frame = base64_encode(std::string(39, 'x'));
  EXPECT_EQ(open_party_frame(password, short_frame), short_frame);
  EXPECT_EQ(open_party_frame(password, seal_party_frame(password, "")), "");
  // The key depends on nothing but the password, which lets both ends work it out on their own. A
  // change of case in one letter already gives another key.
  EXPECT_EQ(derive_frame_key("k"), derive_frame_key("k"));
  EXPECT_NE(derive_frame_key("k"), derive_frame_key("K"));

  FrameReplayGuard guard;
  EXPECT_TRUE(guard.admit(a));
  EXPECT_TRUE(guard.admit(b));
  EXPECT_FALSE(guard.admit(a));
  // Opening ignores blanks around a frame, so the guard has to ignore them as well. Otherwise the
  // same frame with one space added would be admitted a second time.
  EXPECT_FALSE(guard.admit(" " + a));
}

// ---- credentials ----

TEST(PartyTokens, IssueAndVerify) {
  const std::string secret = uuid_v4();
  // The time is handed in, so the token's whole life can be checked without waiting. Issuing has
  // no random part either: the same secret in the same second gives the same token, and one second
  // more gives another.
  const std::int64_t now = 1'800'000'000;
  auto t1 = issue_party_token(secret, now);
  auto t2 = issue_party_token(secret, now);
  ASSERT_TRUE(t1);
  EXPECT_EQ(*t1, *t2);
  EXPECT_NE(*t1, *issue_party_token(secret, now + 1));
  EXPECT_EQ(issue_party_token(secret, -1).error().to_string(), "second time provided was later than self");
  struct Case {
    std::string name;
    std::string token;
    std::int64_t at;
    bool ok;
  };
  std::string tampered = *t1;
  // The replacement is B where the character is already A, so the token changes whatever it holds
  // there. The place is in the middle because the last character of a base64 part may carry bits
  // that a decoder ignores.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  // A token lives 900 s and is accepted for 60 s more, so now + 960 is the last second that passes
  // and now + 961 the first that fails. The other rows break the signature or the shape: another
  // secret, a part missing, a padding sign added, and a token that asks for no signature.
  const Case cases[] = {
      {"fresh", *t1, now, true},
      {"60 s past exp", *t1, now + 900 + 60, true},
      {"61 s past exp", *t1, now + 900 + 61, false},
      {"other secret", *issue_party_token(uuid_v4(), now), now, false},
      {"altered", tampered, now, false},
      {"two parts", t1->substr(0, t1->rfind('.')), now, false},
      {"padded", *t1 + "=", now, false},
      {"alg none", "eyJhbGciOiJub25lIn0.eyJzdWIiOiJwYXJ0eSIsImV4cCI6OTk5OTk5OTk5OSwiaWF0IjoxfQ.", now, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_party_token(secret, c.token, c.at), c.ok);
  }
}

TEST(PartyPin, LifeCheckAndRenewal) {
  const auto t0 = SteadyClock::now();
  // Each call takes its own time point, so the PIN's fifteen minutes pass here without any
  // sleeping.
  PairingPin pin(t0);
  const std::string first = pin.current(t0);
  EXPECT_EQ(first.size(), 6u);
  EXPECT_EQ(pin.current(t0 + 899s), first);
  // Blanks and a line end around the typed digits are ignored.
  EXPECT_TRUE(pin.check(" " + first + "\n", t0 + 10s));
  EXPECT_FALSE(pin.check(first, t0 + 900s)); // expired: refused, not renewed
  EXPECT_EQ(pin.seconds_left(t0 + 300s), 600);
  // Only asking for the current PIN draws a new one; the check just before refused the expired PIN
  // and left it in place. The life of the new PIN starts at this call, hence the full 900 s that
  // are left.
  const std::string second = pin.current(t0 + 900s);
  EXPECT_TRUE(pin.check(second, t0 + 901s));
  EXPECT_EQ(pin.seconds_left(t0 + 900s), 900);
  // The twentieth failure in one PIN's life replaces it.
  for (int i = 0; i < 19; ++i) pin.count_failure(t0 + 901s);
  EXPECT_TRUE(pin.check(second, t0 + 902s));
  // The PIN already has 19 failures, so one more replaces it. A new draw can happen to equal the
  // old digits, and then the old text still passes the check. In that case 19 further failures are
  // counted and the next pass adds the twentieth, up to five times, so the test does not fail on a
  // rare repeat.
  for (int tries = 0; tries < 5 && pin.check(second, t0 + 902s); ++tries) {
    pin.count_failure(t0 + 902s);
    if (!pin.check(second, t0 + 902s)) break;
    for (int i = 0; i < 19; ++i) pin.count_failure(t0 + 902s); // a new draw may repeat the digits
  }
  // This tells a replacement from a mere refusal. The second PIN was drawn at 900 s and would have
  // 898 s left now; a full 900 s means that a new one was drawn at 902 s.
  EXPECT_EQ(pin.seconds_left(t0 + 902s), 900);
  for (int i = 0; i < 200; ++i) {
    const auto p = generate_pairing_pin();
    ASSERT_EQ(p.size(), 6u);
    // No PIN starts with a zero. Other tests use 000000 as a wrong PIN and need it to be one that
    // cannot be drawn.
    ASSERT_GE(std::stoi(p), 100000);
  }
}

TEST(PartyThrottle, FiveFailuresThenDoublingWaits) {
  PeerThrottle throttle;
  const auto t0 = SteadyClock::now();
  for (int i = 0; i < 4; ++i) throttle.failed("10.0.0.2", t0);
  EXPECT_EQ(throttle.wait_secs("10.0.0.2", t0), 0);
  throttle.failed("10.0.0.2", t0);
  // The first wait is 30 s and is told as 31, with one second on top, so that a guest who comes
  // back after the time it was told does not arrive a moment early.
  EXPECT_EQ(throttle.wait_secs("10.0.0.2", t0), 31);
  EXPECT_EQ(throttle.wait_secs("10.0.0.3", t0), 0); // per peer
  EXPECT_EQ(throttle.wait_secs("10.0.0.2", t0 + 31s), 0);
  for (int i = 0; i < 5; ++i) throttle.failed("10.0.0.2", t0 + 31s);
  // The history outlives the wait: the next five failures give 60 s, told as 61, and not 30 s
  // again.
  EXPECT_EQ(throttle.wait_secs("10.0.0.2", t0 + 31s), 61);
  for (int round = 0; round < 12; ++round)
    for (int i = 0; i < 5; ++i) throttle.failed("10.0.0.2", t0 + 31s);
  // Twelve more rounds would take a plain doubling far beyond an hour. The wait stops growing at
  // 3600 s, which is 3601 with the second on top.
  EXPECT_LE(throttle.wait_secs("10.0.0.2", t0 + 31s), 3601);
  EXPECT_EQ(too_many_attempts_text(30), "Demasiados intentos \u2014 espera 30 s");
}

// Every address counts toward the server's ceiling: 50 failures from 50 peers within ten minutes make
// every check wait, a fresh address's too; the next wait doubles, and an hour after the last one ended
// the waits start from 30 s again. Failures spread wider than the window never add up.
TEST(PartyThrottle, TheServerHasACeilingAcrossAddresses) {
  PeerThrottle throttle;
  const auto t0 = SteadyClock::now();
  const auto peer = [](int i) { return fmt::format("127.0.{}.{}", i / 250, 1 + i % 250); };
  for (int i = 0; i < kServerFailuresBeforeWait - 1; ++i) throttle.failed(peer(i), t0);
  EXPECT_EQ(throttle.wait_secs("10.9.9.9", t0), 0);
  throttle.failed(peer(kServerFailuresBeforeWait - 1), t0);
  EXPECT_EQ(throttle.wait_secs("10.9.9.9", t0), 31);
  EXPECT_EQ(throttle.wait_secs(peer(0), t0), 31); // one failure of its own: the server's wait
  EXPECT_EQ(throttle.wait_secs("10.9.9.9", t0 + 31s), 0);
  // These are indexes 100 to 149, and the later group is 200 to 249. No address fails twice, so
  // the doubled wait can come only from the server's own count.
  for (int i = 0; i < kServerFailuresBeforeWait; ++i) throttle.failed(peer(100 + i), t0 + 31s);
  EXPECT_EQ(throttle.wait_secs("10.9.9.9", t0 + 31s), 61);
  // The second wait began at t0 + 31 s and lasted 60 s. One hour is counted from its end and not
  // from its start, so the next wait is back at 30 s, told as 31.
  const auto later = t0 + 31s + 60s + 1h;
  for (int i = 0; i < kServerFailuresBeforeWait; ++i) throttle.failed(peer(200 + i), later);
  EXPECT_EQ(throttle.wait_secs("10.9.9.9", later), 31);

  // Five groups of 49 make 245 failures, far above the ceiling in total. Each group comes a full
  // window after the one before, when the older failures have already dropped out, so at no moment
  // do 50 of them count together.
  ServerFailures spread;
  for (int round = 0; round < 5; ++round)
    for (int i = 0; i < kServerFailuresBeforeWait - 1; ++i) spread.failed(t0 + round * kServerFailureWindow);
  EXPECT_EQ(spread.wait_secs(t0 + 4 * kServerFailureWindow), 0);
}

// A peer in its wait is never forgotten, however many others come; when every tracked peer waits a
// newcomer is not tracked. Once the waits are over, the longest quiet peers make room, and one that kept
// failing keeps its history (its next wait doubles).
TEST(PartyThrottle, AWaitingPeerIsNeverForgotten) {
  PeerFailures peers;
  const auto t0 = SteadyClock::now();
  const auto peer = [](std::size_t i) { return fmt::format("10.{}.{}.{}", i >> 16 & 255, i >> 8 & 255, i & 255); };
  for (std::size_t i = 0; i < kMaxTrackedPeers; ++i)
    for (int k = 0; k < kPeerFailuresBeforeWait; ++k) peers.failed(peer(i), t0);
  // The table is full of peers in their wait, and none of them may be pushed out. These hundred
  // newcomers therefore go unrecorded, and the count of tracked peers stays at its limit.
  for (std::size_t i = kMaxTrackedPeers; i < kMaxTrackedPeers + 100; ++i) peers.failed(peer(i), t0 + 1s);
  EXPECT_EQ(peers.tracked(), kMaxTrackedPeers);
  // The first, a middle and the last of the peers are looked up. One second of the 30 has passed,
  // so 29 are left and 30 are told.
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{2047}, kMaxTrackedPeers - 1})
    EXPECT_EQ(peers.wait_secs(peer(i), t0 + 1s), 30) << peer(i);
  EXPECT_EQ(peers.wait_secs(peer(kMaxTrackedPeers), t0 + 1s), 0);

  const std::string busy = peer(kMaxTrackedPeers - 1);
  // A failure during the wait makes this peer the one heard from last. At t0 + 31 s the waits are
  // over and ten newcomers need room, which is taken from peers that have been quiet longer.
  peers.failed(busy, t0 + 20s);
  const auto later = t0 + 31s;
  for (int k = 0; k < 10; ++k) peers.failed(fmt::format("192.168.0.{}", k), later);
  EXPECT_EQ(peers.tracked(), kMaxTrackedPeers);
  // The count starts at 1 because the failure at t0 + 20 s already stands. Four more make five,
  // and the second wait is 60 s, told as 61. Had the peer been forgotten, four failures would
  // start no wait at all.
  for (int k = 1; k < kPeerFailuresBeforeWait; ++k) peers.failed(busy, later);
  EXPECT_EQ(peers.wait_secs(busy, later), 61);
}

// The memo answers as the full check does, the second time from what it remembered: a token is taken
// again only under the secret it was signed with and within 60 s past its "exp", and tokens that share a
// place (16 places, 40 tokens) each keep their own answer.
TEST(PartyTokens, TheMemoAnswersAsTheFullCheck) {
  const std::string secret = uuid_v4();
  const std::string renewed = uuid_v4();
  const std::int64_t now = 1'800'000'000;
  const std::string token = *issue_party_token(secret, now);
  std::string tampered = token;
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name;
    std::string secret;
    std::string token;
    std::int64_t at;
  };
  // The table holds no expected answers. Each row is put to verify_party_token with the same
  // arguments, and the memo has to agree with it, both for tokens that pass and for those that do
  // not.
  const Case cases[] = {
      {"fresh", secret, token, now},
      {"60 s past exp", secret, token, now + 900 + 60},
      {"61 s past exp", secret, token, now + 900 + 61},
      {"before 1970", secret, token, -1},
      {"renewed secret", renewed, token, now},
      {"altered", secret, tampered, now},
      {"empty", secret, "", now},
  };
  PartyTokenMemo memo;
  // The first round fills the memo and the second is answered with the tokens already known to it.
  // A fault in what it remembers could pass the first round and show only in the second.
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (round == 0 ? " (first)" : " (remembered)"));
      EXPECT_EQ(memo.verify(c.secret, c.token, c.at), verify_party_token(c.secret, c.token, c.at));
    }
  EXPECT_TRUE(memo.verify(secret, token, now));
  EXPECT_FALSE(memo.verify(renewed, token, now)); // remembered under the old secret only
  // A remembered yes does not outlive the token: the time is looked at again, although the same
  // token was accepted two lines above.
  EXPECT_FALSE(memo.verify(secret, token, now + 900 + 61));

  std::vector<std::string> many;
  // Odd indexes are signed with one secret and even ones with the other, each a second apart, so
  // all 40 differ. With 16 places, some place has to serve at least three of them, and they push
  // each other out as the rounds go on.
  for (int i = 0; i < 40; ++i) many.push_back(*issue_party_token(i % 2 ? secret : renewed, now + i));
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 40; ++i) {
      EXPECT_TRUE(memo.verify(i % 2 ? secret : renewed, many[i], now + i)) << i;
      // Asked right after the right secret was accepted, when the token is fresh in the memo. The
      // refusal must not spoil the entry either, since the next round expects the right secret to
      // pass again.
      EXPECT_FALSE(memo.verify(i % 2 ? renewed : secret, many[i], now + i)) << i;
    }
}

// Clients seen at different times leave at their own 45 s, also when a later touch names an earlier time.
TEST(PartyRemoteClients, EachClientLeavesAtItsOwnTime) {
  RemoteClients clients;
  const auto t0 = SteadyClock::now();
  clients.touch("a", t0 + 10s);
  clients.touch("b", t0 + 20s);
  clients.touch("c", t0); // earlier than the others
  // The clients leave at 55 s for "a", 65 s for "b" and 45 s for "c". At 44 s all three are there,
  // at 45 s "c" is gone although it was touched last, and at 55 s only "b" is left.
  EXPECT_EQ(clients.count(t0 + 44s), 3u);
  EXPECT_EQ(clients.count(t0 + 45s), 2u);
  EXPECT_EQ(clients.count(t0 + 55s), 1u);
  clients.touch("d", t0 + 56s);
  // The touch at 56 s keeps "d" until 101 s. It must not prolong "b", which is still listed at 64
  // s and gone at 65 s.
  EXPECT_EQ(clients.keys(t0 + 64s), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(clients.keys(t0 + 65s), std::vector<std::string>{"d"});
  EXPECT_EQ(clients.count(t0 + 101s), 0u);
}

TEST(PartyRemoteClients, CountsAgentsAndForgetsAfter45Seconds) {
  RemoteClients clients;
  const auto t0 = SteadyClock::now();
  clients.touch("10.0.0.2|A", t0);
  clients.touch("10.0.0.2|B", t0);
  // A second touch of a known key renews its time and adds no client: "A" now stays until 46 s and
  // "B" leaves at 45 s. Two agents at one address count as two clients.
  clients.touch("10.0.0.2|A", t0 + 1s);
  EXPECT_EQ(clients.count_to_report(t0 + 1s), 2u);
  EXPECT_FALSE(clients.count_to_report(t0 + 2s)); // unchanged: no second report
  EXPECT_EQ(clients.count(t0 + 44s), 2u);
  EXPECT_EQ(clients.count(t0 + 45s), 1u);
  // The count of 1 at 45 s was read with count, which reports nothing. The last number reported
  // was therefore 2, and the change to 0 is news.
  EXPECT_EQ(clients.count_to_report(t0 + 46s), 0u);
}

TEST(PartyNetwork, ClassesAndHints) {
  struct Case {
    std::string_view ip;
    std::string_view kind;
  };
  const Case classes[] = {{"172.15.0.1", "public"},  {"172.32.0.1", "public"},  {"172.16.0.1", "lan"},
                          {"172.31.255.255", "lan"}, {"169.254.1.1", "public"}, {"100.64.0.1", "public"},
                          {"127.0.0.2", "loopback"}, {"::1", "loopback"},       {"fe80::1", "lan"},
                          {"fd00::5", "lan"},        {"2001:db8::1", "public"}, {"nonsense", "public"}};
  for (const auto& c : classes) EXPECT_EQ(classify_ip_address(c.ip), c.kind) << c.ip;

  auto lan = build_party_network_info("http://192.168.1.20:28765", {}, 28765, 28767);
  EXPECT_EQ(write_party_network_info(lan),
            "{\"host_ip\":\"192.168.1.20\",\"is_private_lan\":true,\"interface_kind\":\"lan\",\"network_hint\":\"Misma "
            "Wi\u2011Fi \u00b7 192.168.1.20\",\"ws_port\":28767,\"http_port\":28765,\"lan_reachable\":true}");
  // The address of the URL is loopback and the only other candidate is a public one, so neither
  // can serve a phone on the same network. The result stays loopback and the hint tells the user
  // to turn the Wi-Fi on.
  auto none = build_party_network_info("http://127.0.0.1:28765", {"127.0.0.1", "8.8.4.4"}, 1, 2);
  EXPECT_EQ(none.interface_kind, "loopback");
  EXPECT_FALSE(none.lan_reachable);
  EXPECT_EQ(none.network_hint, "Sin IP LAN \u2014 activa Wi\u2011Fi en el PC y regenera el QR");
  // The same loopback URL with a LAN candidate: the candidate takes the place of the URL's address
  // and makes the party reachable.
  auto v6 = build_party_network_info("http://127.0.0.1:28765", {"fe80::1"}, 1, 2);
  EXPECT_EQ(v6.host_ip, "fe80::1");
  EXPECT_TRUE(v6.lan_reachable);
  auto public_only = build_party_network_info("http://8.8.8.8:1", {}, 1, 2);
  EXPECT_EQ(public_only.network_hint, "Red no privada \u2014 el m\u00f3vil podr\u00eda no alcanzar este PC");
}

// ---- the real servers ----

int connect_to(std::uint16_t port, const char* from = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A server that does not answer would block the test for good. With this limit a read fails
  // after 15 s, and the readers below take that for the end of the connection.
  const timeval limit{.tv_sec = 15, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // The caller owns the descriptor and closes it.
  return fd;
}

// Reads until the other side closes, or until an error or the time limit, which it cannot tell
// apart. Requests read this way have to ask for Connection: close, or the call ends only when the
// limit runs out.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// A status of 0 means that no complete status line came back, as when the connection was closed
// without an answer.
struct HttpAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

HttpAnswer http_exchange(std::uint16_t port, const std::string& raw, const char* from = nullptr) {
  const int fd = connect_to(port, from);
  ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  const std::string all = read_all(fd);
  ::close(fd);
  HttpAnswer a;
  // Only the first blank line splits the text. When two answers arrive on one connection, the
  // whole second one, head included, ends up in the body; the test with two polls in a row makes
  // use of that.
  const auto split = all.find("\r\n\r\n");
  a.head = all.substr(0, split);
  a.body = split == std::string::npos ? "" : all.substr(split + 4);
  // In "HTTP/1.1 200 OK" the code starts at offset 9. The length is checked first, since substr
  // throws when the start lies past the end of a shorter answer.
  if (all.size() > 12) a.status = std::stoi(all.substr(9, 3));
  return a;
}

// The extra text is put between the fixed headers, so each header in it has to bring its own line
// end. The body's length is filled in here, also when there is no body.
HttpAnswer request(std::uint16_t port, std::string_view method, std::string_view target, std::string_view extra = "",
                   std::string_view body = "") {
  return http_exchange(port,
                       fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n{}Content-Length: {}\r\n\r\n{}",
                                   method, target, port, extra, body.size(), body));
}

// The same from a loopback address of the test's choosing (127.x.y.z).
HttpAnswer request_from(const std::string& from, std::uint16_t port, std::string_view method, std::string_view target,
                        std::string_view body = "") {
  return http_exchange(port,
                       fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
                                   method, target, port, body.size(), body),
                       from.c_str());
}

class PartyServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    ::setenv("VORNIX_PARTY_LOOPBACK", "1", 1);
    recorder = std::make_shared<RecordingEventSink>();
    auto hub = std::make_shared<EventHub>();
    hub->add_sink(recorder);
    app = std::make_shared<Application>(hub);
    // Both ports are passed as 0, so the tests read the real ones from the server afterwards. The
    // null state is what makes routes that need the library answer with an internal error in these
    // tests.
    auto started = start_party_server(0, 0, nullptr, app);
    ASSERT_TRUE(started) << started.error().to_string();
    server = std::move(*started);
  }
  void TearDown() override {
    // The mobile routes are set for the whole process and not for one server, so a test that
    // installs them would otherwise change the answers of the tests after it.
    party::set_mobile_routes({});
    server.reset();
  }
  // Signed with the secret held at the time of the call. A token taken before renew_access_secret
  // stops working after it, so tests that renew the secret must ask again.
  std::string token() { return *issue_party_token(**server->access_secret.lock()); }
  std::uint16_t http() const { return server->http_port; }

  std::shared_ptr<RecordingEventSink> recorder;
  std::shared_ptr<Application> app;
  std::shared_ptr<PartyServer> server;
};

TEST_F(PartyServerTest, RoutesGuardsAndCrossOriginRules) {
  const std::string bearer = "Authorization: Bearer " + token() + "\r\n";
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string extra;
    std::string body;
    int status;
    std::string body_part;
  };
  // With no password set, a missing credential is still refused, and so is a password in the
  // query. The word Bearer is matched with its capital. The share routes ask for no credential:
  // one fails on its missing id, the other because this fixture has no library state. The mobile
  // path is unknown until its routes are installed.
  const Case cases[] = {
      {"preflight", "OPTIONS", "/anything", "", "", 200, ""},
      {"no credential, no password", "GET", "/api/state", "", "", 401, "No autorizado"},
      {"token in header", "GET", "/api/state", bearer, "", 200, "\"is_playing\":false"},
      {"token in query", "GET", "/api/heartbeat?token=" + token(), "", "", 200, "\"ok\":true"},
      {"lower-case scheme ignored", "GET", "/api/state", "Authorization: bearer " + token() + "\r\n", "", 401, ""},
      {"password query without a password set", "GET", "/api/state?password=", "", "", 401, ""},
      {"pin needs a credential", "GET", "/api/pin", "", "", 401, ""},
      {"pin", "GET", "/api/pin", bearer, "", 200, "\"expires_in\":300"},
      {"token renews a token", "GET", "/api/token", bearer, "", 200, "\"token\":"},
      {"token without anything", "GET", "/api/token", "", "", 401, ""},
      {"auth is open", "GET", "/api/auth", "", "", 200, "\"required\":false,\"ws\":true"},
      {"ws info", "GET", "/api/ws-info", "", "", 200, "\"ws_url\":\"ws://127.0.0.1:"},
      {"network info in loopback mode", "GET", "/api/network-info", "", "", 200, "\"interface_kind\":\"loopback\""},
      {"capital path", "GET", "/Mobile", "", "", 404, "404"},
      {"share status needs its id", "GET", "/api/share/status", "", "", 400, "request_id requerido"},
      {"download without a state", "GET", "/api/share/abc", "", "", 500, "Error interno"},
      {"command not json", "POST", "/api/command", bearer, "nope", 400, "JSON inválido: "},
      {"command without credential", "POST", "/api/command", "", R"({"action":"next"})", 401, ""},
      {"command", "POST", "/api/command", bearer, R"({"action":"next"})", 200, R"({"ok":true})"},
      {"foreign origin", "GET", "/api/auth", "Origin: http://evil.example\r\n", "", 403, ""},
      {"own origin", "GET", "/api/auth", fmt::format("Origin: http://127.0.0.1:{}\r\n", http()), "", 200, ""},
      {"mobile without its module", "GET", "/api/mobile/bootstrap", "", "", 404, "404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = request(http(), c.method, c.target, c.extra, c.body);
    EXPECT_EQ(a.status, c.status) << a.head << "\n" << a.body;
    if (!c.body_part.empty()) {
      EXPECT_NE(a.body.find(c.body_part), std::string::npos) << a.body;
    }
    // The refusal of a foreign origin is the one answer in the table that is not checked for the
    // cross-origin headers; all the others carry them, errors such as 401 and 404 included.
    if (c.status != 403) {
      EXPECT_NE(a.head.find("Access-Control-Allow-Methods: GET, POST, OPTIONS"), std::string::npos);
    }
  }
  const auto events = recorder->take_lines();
  ASSERT_FALSE(events.empty());
  bool forwarded = false;
  // A command that was accepted has to reach the rest of the application as an event, and not just
  // be answered with ok.
  for (const auto& e : events) forwarded |= e.starts_with("party-command ") && e.find("\"next\"") != std::string::npos;
  EXPECT_TRUE(forwarded);

  // A Host that is no address, localhost or .local name is refused (DNS rebinding).
  const auto rebound = http_exchange(http(), "GET /api/auth HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(rebound.status, 403);
  const auto local = http_exchange(http(), "GET /api/auth HTTP/1.1\r\nHost: vornix.local:1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(local.status, 200);
}

TEST_F(PartyServerTest, PairingGuessesWaitAndTheStopGateAnswers503) {
  for (int i = 0; i < 5; ++i) {
    // PINs start at 100000, so 000000 is wrong whatever was drawn. Each of the five guesses still
    // gets the ordinary refusal; the wait begins after the fifth.
    const auto wrong = request(http(), "POST", "/api/pair", "", R"({"pin":"000000"})");
    EXPECT_EQ(wrong.status, 401) << i;
    EXPECT_EQ(wrong.body, "PIN inválido o expirado");
  }
  const std::string pin = server->pairing_pin.current();
  // The right PIN is refused as well, since the wait is looked at before the digits. The doubled
  // braces are how fmt writes a single one.
  const auto waiting = request(http(), "POST", "/api/pair", "", fmt::format(R"({{"pin":"{}"}})", pin));
  EXPECT_EQ(waiting.status, 429);
  EXPECT_TRUE(waiting.body.starts_with("Demasiados intentos \u2014 espera ")) << waiting.body;

  // A body that cannot be read is answered with 400 even while the peer waits, so the body is
  // parsed before the throttle is asked.
  const auto bad = request(http(), "POST", "/api/pair", "", "{");
  EXPECT_EQ(bad.status, 400);

  server->request_stop();
  const auto stopped = request(http(), "OPTIONS", "/");
  // The stop is decided ahead of everything else: even a preflight, which is answered to anyone
  // otherwise, gets 503, and without the cross-origin headers. The port stays open, which is why
  // the client gets an answer at all and resume needs no new server.
  EXPECT_EQ(stopped.status, 503);
  EXPECT_EQ(stopped.body, "Servidor detenido");
  EXPECT_EQ(stopped.head.find("Access-Control"), std::string::npos);
  server->resume();
  EXPECT_EQ(request(http(), "GET", "/api/auth").status, 200);
}

TEST_F(PartyServerTest, PairingGivesATokenAndPasswordsCount) {
  const std::string pin = server->pairing_pin.current();
  // The blanks around the PIN are part of the test: a copied or typed PIN with spaces still pairs.
  const auto paired = request(http(), "POST", "/api/pair", "", fmt::format(R"({{"pin":" {} "}})", pin));
  ASSERT_EQ(paired.status, 200) << paired.body;
  auto v = parsed(paired.body);
  const std::string token = v.find("token")->text;
  EXPECT_TRUE(verify_party_token(**server->access_secret.lock(), token));

  **server->password->lock() = std::string("Clave é&");
  EXPECT_NE(request(http(), "GET", "/api/auth").body.find("\"required\":true"), std::string::npos);
  // The address carries the password form-encoded, as a page's URLSearchParams writes it.
  struct Case {
    std::string query;
    int status;
  };
  // The plus sign and %20 both stand for a space, and hex digits may have either case. An escape
  // cut short does not match. Three of the rows fail and the peer starts to wait at five failures,
  // so two more failing rows here would turn the successful requests below into 429.
  for (const auto& c : std::vector<Case>{{"Clave+%C3%A9%26", 200},
                                         {"Clave%20%c3%a9%26", 200},
                                         {"Clave+%C3%A9&x=1", 401}, // a bare "&" ends the value
                                         {"Clave+%C3%A9%2", 401},
                                         {"clave+%C3%A9%26", 401}}) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(request(http(), "GET", "/api/state?password=" + c.query).status, c.status);
  }
  **server->password->lock() = std::string("Clave");
  EXPECT_EQ(request(http(), "GET", "/api/state?password=Clave").status, 200);
  EXPECT_EQ(request(http(), "POST", "/api/command", "", R"({"action":"next","password":"Clave"})").status, 200);

  // Renewing the secret cuts off pages that are already paired: the token from the start of this
  // test was valid until here.
  server->renew_access_secret();
  EXPECT_EQ(request(http(), "GET", "/api/state", "Authorization: Bearer " + token + "\r\n").status, 401);
}

TEST_F(PartyServerTest, HeadAndBodyBounds) {
  // The request carries no credential, yet the answer is 413 and not 401: the size is judged
  // before the route and its access check. The same holds for the head, which has a limit of its
  // own.
  const auto big_body = request(http(), "POST", "/api/command", "", std::string(70 * 1024, ' '));
  EXPECT_EQ(big_body.status, 413);
  const auto big_head = request(http(), "GET", "/api/auth", "X-Fill: " + std::string(9000, 'a') + "\r\n");
  EXPECT_EQ(big_head.status, 431);
}

TEST_F(PartyServerTest, MobilePathsReachTheirRouteWithTheAccessCheck) {
  // The installed route reports what it was handed: the application, the path and the outcome of
  // the access check. The server leaves the decision to the route, so a request without a
  // credential still arrives there, marked as not authorized.
  party::set_mobile_routes([](Application* owner, const party::PartyRequest& r) {
    party::PartyResponse out;
    out.body = fmt::format(R"({{"app":{},"path":"{}","authorized":{},"required":{}}})", owner != nullptr, r.path,
                           r.access->authorize(r).allowed, r.access->password_required());
    return out;
  });
  const auto open = request(http(), "GET", "/api/mobile/bootstrap");
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(open.body, R"({"app":true,"path":"/api/mobile/bootstrap","authorized":false,"required":false})");
  // Another method and another path below /api/mobile/ reach the same route, here with the token
  // in the query.
  const auto with_token = request(http(), "PUT", "/api/mobile/x?token=" + token());
  EXPECT_NE(with_token.body.find("\"authorized\":true"), std::string::npos) << with_token.body;
}

// A WebSocket client of the tests: masked frames, one message at a time.
class WsClient {
public:
  // Sends the upgrade request and reads the answer's head, nothing more. Extra headers must end in
  // a line end of their own, since the blank line that closes the request follows them directly. A
  // refused upgrade does not fail here; the caller looks at head().
  WsClient(std::uint16_t port, const std::string& extra = "") : fd_(connect_to(port)) {
    const std::string hello = fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n{}\r\n",
                                          port, extra);
    ::send(fd_, hello.data(), hello.size(), MSG_NOSIGNAL);
    while (head_.find("\r\n\r\n") == std::string::npos) {
      char c;
      // One byte at a time, so that reading stops right after the blank line. The server may send
      // its challenge at once, and a larger read would put the start of that frame into the head,
      // where next() could not find it.
      if (::recv(fd_, &c, 1, 0) != 1) break;
      head_ += c;
    }
  }
  ~WsClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& head() const { return head_; }
  // Leaves with a reset instead of a close.
  void reset() {
    // With a linger time of zero, closing drops the connection with a reset instead of the normal
    // end. The descriptor is then set to -1, which keeps the destructor from closing a number that
    // may belong to another socket by then.
    const linger abrupt{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
    ::close(std::exchange(fd_, -1));
  }

  void send_raw(std::uint8_t opcode, std::string_view payload, bool fin = true) {
    // A client's frames have to be masked, and a server must refuse those that are not. The opcode
    // is taken as given, even an invalid one, so that tests can break the protocol on purpose.
    const std::string f = testing::masked_ws_frame(opcode, payload, fin);
    ::send(fd_, f.data(), f.size(), MSG_NOSIGNAL);
  }
  void send_text(std::string_view t) { send_raw(0x1, t); }

  // The next message: {opcode, payload}; opcode 0 when the connection ended.
  std::pair<int, std::string> next() {
    for (;;) {
      // One read may bring several frames or a part of one, so the buffer is tried first and
      // filled only when no whole frame is in it. The payload is copied before its bytes are
      // erased from the buffer.
      if (const auto frame = testing::read_ws_frame(buf_)) {
        std::pair<int, std::string> out{frame->opcode, std::string(frame->payload)};
        buf_.erase(0, frame->size);
        return out;
      }
      char b[4096];
      const auto got = ::recv(fd_, b, sizeof b, 0);
      // An end, an error and the 15 s limit all come back as opcode 0, so a server that stays
      // silent shows up as a closed connection.
      if (got <= 0) return {0, {}};
      buf_.append(b, static_cast<std::size_t>(got));
    }
  }
  // The next text message whose "type" is the one given (others skipped), or "" when the connection ends.
  std::string next_of(std::string_view type, const std::optional<std::string>& password = std::nullopt) {
    // Messages passed over on the way are gone. Calls therefore have to follow the order in which
    // the server sends: asking for "state" before "auth_ok" would lose the second one.
    for (;;) {
      auto [op, payload] = next();
      if (op == 0 || op == 8) return {};
      if (op != 1) continue;
      // Text that does not open as a frame comes back unchanged, so the same call serves plain and
      // sealed sessions. Without the password of a sealed session no type would be found, and the
      // loop would read until the connection ends.
      const std::string text = open_party_frame(password, payload);
      if (text.find(fmt::format(R"("type":"{}")", type)) != std::string::npos) return text;
    }
  }

private:
  int fd_;
  std::string head_;
  std::string buf_;
};

TEST_F(PartyServerTest, WebSocketAuthenticationAndPushes) {
  {
    WsClient ws(server->ws_port);
    ASSERT_NE(ws.head().find("101 Switching Protocols"), std::string::npos) << ws.head();
    // This value follows from the fixed key that the client sends, so it can be written down here.
    // A client checks it to know that a WebSocket server answered.
    EXPECT_NE(ws.head().find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
    EXPECT_NE(ws.next_of("auth_challenge").find("server_nonce"), std::string::npos);
    // No password set never means open: an auth without credential is refused.
    ws.send_text(R"({"type":"auth"})");
    // The refusal comes as a message first and the close frame after it, so the guest learns the
    // reason before the connection ends.
    EXPECT_EQ(ws.next().second, kPartyUnauthorized);
    EXPECT_EQ(ws.next().first, 8);
  }
  {
    WsClient ws(server->ws_port);
    ws.next_of("auth_challenge");
    ws.send_text(fmt::format(R"({{"type":"auth","token":"{}"}})", token()));
    EXPECT_FALSE(ws.next_of("auth_ok").empty());
    EXPECT_NE(ws.next_of("state").find(R"("payload":{"track_id":null)"), std::string::npos);

    PartySnapshot s;
    s.track_id = "t1";
    s.track_title = "Canción";
    s.is_playing = true;
    **server->snapshot.lock() = s;
    // Each round looks at the epoch before it compares the state, so the session is closed as
    // going away and the new track is not pushed to it. The next session of this test is opened
    // under the new epoch and works.
    ++server->credentials_epoch; // a new credential ends the session…
    EXPECT_EQ(ws.next_of("state"), "");
  }
  {
    WsClient ws(server->ws_port);
    ws.next_of("auth_challenge");
    ws.send_text(fmt::format(R"({{"type":"auth","token":"{}"}})", token()));
    ws.next_of("auth_ok");
    // A new session has sent nothing yet, so its first round sends the whole state even though the
    // track changed before it connected.
    EXPECT_NE(ws.next_of("state").find("Canción"), std::string::npos);
    ws.send_text(R"({"type":"ping","client_ts":5})");
    EXPECT_NE(ws.next_of("pong").find(R"("client_ts":5,"server_ts":)"), std::string::npos);
    ws.send_text(R"({"action":"next"})");
    ws.send_text(R"({"type":"command","action":"play_track_id","track_id":"t9"})");
    // A heartbeat goes out only after 900 ms without a message, and each message starts that wait
    // anew. Once it arrives, both commands before it have been handled, and the recorded events
    // can be read without a sleep.
    ws.next_of("heartbeat");
    bool next = false, play = false;
    for (const auto& e : recorder->take_lines()) {
      next |= e.starts_with("party-command ") && e.find("\"next\"") != std::string::npos;
      play |= e.find("\"t9\"") != std::string::npos;
    }
    EXPECT_TRUE(next);
    EXPECT_TRUE(play);
    // An oversized message ends the session.
    ws.send_text(std::string(70 * 1024, 'x'));
    // The type asked for is not expected to come; the call simply reads until the connection ends.
    EXPECT_EQ(ws.next_of("never"), "");
  }
}

// After five wrong passwords the peer waits, and every route and the socket say how long, for the right
// password too (it is not even checked); a token still gets in.
TEST_F(PartyServerTest, AWaitingPeerIsToldHowLongEverywhere) {
  **server->password->lock() = std::string("Clave");
  for (int i = 0; i < kPeerFailuresBeforeWait; ++i)
    EXPECT_EQ(request(http(), "GET", "/api/state?password=mala").status, 401) << i;
  const std::string pin = fmt::format(R"({{"pin":"{}"}})", server->pairing_pin.current());
  struct Case {
    std::string name, method, target, body;
  };
  const Case cases[] = {
      {"state", "GET", "/api/state?password=Clave", ""},
      {"heartbeat", "GET", "/api/heartbeat?password=Clave", ""},
      {"pin", "GET", "/api/pin?password=Clave", ""},
      {"token", "GET", "/api/token?password=Clave", ""},
      {"command", "POST", "/api/command", R"({"action":"next","password":"Clave"})"},
      {"pairing with the right PIN", "POST", "/api/pair", pin},
  };
  // Returns the number of seconds in the text, or -1 when the text has another form, which then
  // fails the lower bound. The prefix is measured in bytes, dash included, and stoi stops at the
  // blank before the "s".
  const auto wait_of = [](const std::string& text) {
    const std::string_view prefix = "Demasiados intentos \u2014 espera ";
    if (!text.starts_with(prefix) || !text.ends_with(" s")) return -1;
    return std::stoi(text.substr(prefix.size()));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = request(http(), c.method, c.target, "", c.body);
    EXPECT_EQ(a.status, 429) << a.body;
    // The wait is told as 31 s at first and shrinks while the rows run, so a range is checked and
    // not one number.
    EXPECT_GE(wait_of(a.body), 1) << a.body;
    EXPECT_LE(wait_of(a.body), 31) << a.body;
  }
  WsClient ws(server->ws_port);
  ws.next_of("auth_challenge");
  // Sent unsealed: text that starts with a brace is read as plain JSON even while a password is
  // held, so this tests the password check itself and not the opening of a frame.
  ws.send_text(R"({"type":"auth","password":"Clave"})");
  const auto refused = parsed(ws.next().second);
  EXPECT_EQ(refused.find("type")->text, "error");
  EXPECT_GE(wait_of(refused.find("message")->text), 1) << refused.find("message")->text;
  EXPECT_EQ(ws.next().first, 8);

  // A token is verified without asking the throttle, so guests who are already paired do not
  // suffer from someone else's wrong passwords at the same address.
  EXPECT_EQ(request(http(), "GET", "/api/state", "Authorization: Bearer " + token() + "\r\n").status, 200);
  EXPECT_EQ(request(http(), "GET", "/api/auth").status, 200);
}

// PIN guesses from many addresses meet the server's ceiling: after 50 failures every address waits, the
// right PIN from a fresh one included, while a paired guest's token still works.
TEST_F(PartyServerTest, PinGuessesFromManyAddressesMeetTheServersCeiling) {
  // Each address fails once, far from the five that start a wait of its own. The refusal of the
  // fresh address below can therefore only come from the server's count over all peers.
  for (int i = 0; i < kServerFailuresBeforeWait; ++i) {
    const auto a = request_from(fmt::format("127.0.{}.{}", 10 + i / 200, 1 + i % 200), http(), "POST", "/api/pair",
                                R"({"pin":"000000"})");
    EXPECT_EQ(a.status, 401) << i << " " << a.body;
  }
  const auto fresh = request_from("127.0.99.1", http(), "POST", "/api/pair",
                                  fmt::format(R"({{"pin":"{}"}})", server->pairing_pin.current()));
  EXPECT_EQ(fresh.status, 429) << fresh.body;
  EXPECT_TRUE(fresh.body.starts_with("Demasiados intentos \u2014 espera ")) << fresh.body;
  EXPECT_EQ(request_from("127.0.99.2", http(), "GET", "/api/state?token=" + token()).status, 200);
}

// The pages that open the socket come from the HTTP port: that origin is the party's own here too.
TEST_F(PartyServerTest, WebSocketHandshakeTakesThePagesOrigin) {
  struct Case {
    std::string name;
    std::string origin;
    bool upgraded;
  };
  // The page is loaded from the HTTP port and opens a socket on another one, so its Origin names
  // the HTTP port. The socket's own port is refused although it looks like the nearer match.
  // Scheme, host and port must all fit; an app that sends no Origin passes.
  const Case cases[] = {
      {"no origin (a phone app)", "", true},
      {"the page's own origin", fmt::format("http://127.0.0.1:{}", http()), true},
      {"the socket's own port", fmt::format("http://127.0.0.1:{}", server->ws_port), false},
      {"another host on the page's port", fmt::format("http://evil.example:{}", http()), false},
      {"another scheme", fmt::format("https://127.0.0.1:{}", http()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient ws(server->ws_port, c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n");
    EXPECT_EQ(ws.head().find("101 Switching Protocols") != std::string::npos, c.upgraded) << ws.head();
  }
}

TEST_F(PartyServerTest, PasswordSessionsAreSealedAndReplaysRefused) {
  const std::optional<std::string> password = "fiesta";
  **server->password->lock() = *password;
  WsClient ws(server->ws_port);
  ws.next_of("auth_challenge");
  // The frame is sealed with the password and also carries it in the text. The first gets it
  // opened, the second proves the login; a session that comes in this way receives sealed frames
  // from then on.
  const std::string auth = seal_party_frame(password, R"({"type":"auth","password":"fiesta"})");
  ws.send_text(auth);
  auto [op, sealed] = ws.next();
  ASSERT_EQ(op, 1);
  // Plain messages start with a brace. Without this check an unsealed answer would pass the next
  // line too, because opening hands plain text back unchanged.
  EXPECT_NE(sealed.front(), '{');
  EXPECT_EQ(open_party_frame(password, sealed), R"({"type":"auth_ok"})");
  const std::string command = seal_party_frame(password, R"({"action":"previous"})");
  ws.send_text(command);
  ws.send_text(command); // the same frame again is dropped
  // Waits for a silence, and so until both copies of the command were read. The password is needed
  // here, since the heartbeat of this session is sealed too.
  ws.next_of("heartbeat", password);
  int previous = 0;
  for (const auto& e : recorder->take_lines()) previous += e.find("\"previous\"") != std::string::npos;
  // The second copy is treated as text that did not open. It is no command then and is passed
  // over, while the session goes on.
  EXPECT_EQ(previous, 1);

  WsClient wrong(server->ws_port);
  wrong.next_of("auth_challenge");
  // This text is neither JSON nor a frame that opens, which ends the login at once, without the
  // further turns that an unknown JSON message would get.
  wrong.send_text("hello");
  EXPECT_EQ(wrong.next().second, kPartyUnauthorized);
}

// While a password is held, a frame sealed with another one is a guess at it and counts like a wrong
// password: after five, even the right one waits.
TEST_F(PartyServerTest, FramesSealedWithOtherPasswordsCountAsGuesses) {
  const std::optional<std::string> password = "fiesta";
  **server->password->lock() = *password;
  for (int i = 0; i < kPeerFailuresBeforeWait; ++i) {
    // Each attempt needs a new connection, because the refusal closes the one it came on. The
    // count belongs to the address, so it goes on from one connection to the next.
    WsClient ws(server->ws_port);
    ws.next_of("auth_challenge");
    // The text inside holds the right password, but it is never read: the frame was sealed with
    // another one and does not open.
    ws.send_text(seal_party_frame(fmt::format("intento{}", i), R"({"type":"auth","password":"fiesta"})"));
    EXPECT_EQ(ws.next().second, kPartyUnauthorized) << i;
  }
  WsClient ws(server->ws_port);
  ws.next_of("auth_challenge");
  ws.send_text(seal_party_frame(password, R"({"type":"auth","password":"fiesta"})"));
  const auto refusal = ws.next().second;
  EXPECT_TRUE(refusal.starts_with("{\"type\":\"error\",\"message\":\"Demasiados intentos \u2014 espera ")) << refusal;
}

// A listener that subscribes gets the engine's sound as binary packets, counted as sent.
TEST_F(PartyServerTest, AStreamListenerGetsTheAudioPackets) {
  WsClient ws(server->ws_port);
  ws.next_of("auth_challenge");
  ws.send_text(fmt::format(R"({{"type":"auth","token":"{}"}})", token()));
  ws.next_of("auth_ok");
  // The counter belongs to the stream of the whole process and may already have risen in an
  // earlier test, so only its growth is compared.
  const auto sent_before = lan_stream_status().packets_sent;
  ws.send_text(R"({"type":"stream_subscribe","buffer_ms":30})");
  const auto ready = ws.next_of("stream_ready");
  // A buffer of 30 ms was asked for and 50 ms is answered: the stream raises values that are too
  // small, and the guest has to go by the answer.
  EXPECT_EQ(ready, fmt::format(R"({{"type":"stream_ready","codec":"pcm_s16","buffer_ms":50,"udp_port":{}}})", kLanStreamPort));

  // One 20 ms block of a quiet tone, 48 kHz stereo, makes one packet.
  std::vector<float> block(2 * 960, 0.25f);
  lan_stream_tap(block, 48000, 2);
  process_lan_stream().flush();
  std::pair<int, std::string> packet;
  // State messages and heartbeats may arrive between the packets, so text is skipped until
  // something else comes, which may also be the end of the connection.
  do packet = ws.next();
  while (packet.first == 1);
  EXPECT_EQ(packet.first, 2);
  ASSERT_EQ(packet.second.size(), kLanPacketBytes);
  EXPECT_EQ(packet.second.substr(0, 4), "OXST");
  // The server counts a packet when its write has completed, which can be after the client has
  // already read it. A direct comparison would sometimes fail.
  EXPECT_TRUE(testing::eventually([&] { return lan_stream_status().packets_sent > sent_before; }));
  (void)stop_oxe_stream_cmd();
}

// A polled state carries the cover whether it is answered at once or, when a file must be read, on
// the pool; every answer is the same whichever way it went.
TEST_F(PartyServerTest, PolledStateCarriesItsCover) {
  testing::TempDir dir;
  std::ofstream(dir / "cover.jpg", std::ios::binary) << "\xff\xd8\xff\xe0 jpeg";
  const std::string bearer = "Authorization: Bearer " + token() + "\r\n";
  struct Case {
    std::string name;
    std::optional<std::string> cover_path;
    std::optional<std::string> cover_data;
    std::string expected; // in the state's text
  };
  // A file has to be read and encoded and gets its media type there; a cover that is already a
  // data address is passed on untouched; with neither, the path is null. The polled answers must
  // hold the same state in each case.
  const Case cases[] = {
      {"a cover file to read", (dir / "cover.jpg").string(), std::nullopt,
       R"("cover_data_base64":"data:image/jpeg;base64,/9j/4CBqcGVn")"},
      {"the cover already built", std::nullopt, "data:image/png;base64,AAAA",
       R"("cover_data_base64":"data:image/png;base64,AAAA")"},
      {"no cover", std::nullopt, std::nullopt, R"("cover_path":null,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PartySnapshot s;
    s.track_id = "t1";
    s.track_title = "Canción";
    s.cover_path = c.cover_path;
    s.cover_data_base64 = c.cover_data;
    **server->snapshot.lock() = s;
    for (const char* path : {"/api/state", "/api/heartbeat"}) {
      const auto answer = request(http(), "GET", path, bearer);
      EXPECT_EQ(answer.status, 200) << path;
      EXPECT_NE(answer.body.find(c.expected), std::string::npos) << path << " " << answer.body;
      EXPECT_NE(answer.body.find(R"("track_title":"Canción")"), std::string::npos) << path;
    }
    EXPECT_EQ(request(http(), "GET", "/api/state").status, 401);
    // No password is set in this test, so a password in the query opens nothing, whatever it says.
    EXPECT_EQ(request(http(), "GET", "/api/state?password=x").status, 401);
  }
  // A phone's polls on one kept connection, the second sent before the first is answered.
  const auto both = http_exchange(
      http(), fmt::format("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\nGET /api/heartbeat HTTP/1.1\r\nHost: "
                          "127.0.0.1\r\nConnection: close\r\n{}\r\n",
                          bearer, bearer));
  EXPECT_TRUE(both.head.starts_with("HTTP/1.1 200 OK")) << both.head;
  EXPECT_NE(both.head.find("Connection: keep-alive"), std::string::npos);
  // The body begins after the first answer's head and so contains the whole second answer. The
  // search for the heartbeat's text starts at the second status line, so nothing in the first
  // answer can satisfy it.
  const auto second = both.body.find("HTTP/1.1 200 OK");
  ASSERT_NE(second, std::string::npos) << both.body;
  EXPECT_NE(both.body.find(R"("ok":true,"at":)", second), std::string::npos) << both.body;
}

// A session that ends with a fault of its own leaves one "party_ws_conn" line; guests that leave, reset
// or break the protocol leave none, and the guest is told nothing either way.
TEST_F(PartyServerTest, OnlyFaultyConnectionEndsAreLogged) {
  struct Code {
    int value;
    bool benign;
  };
  // The first four codes are ways in which a guest or its network goes away. The others are
  // troubles of this machine, such as no free descriptors. Both error categories are tried because
  // a code may arrive in either and must be judged the same.
  for (const auto& c : {Code{ECONNRESET, true}, Code{ETIMEDOUT, true}, Code{EPIPE, true}, Code{ECONNABORTED, true},
                        Code{EMFILE, false}, Code{ENETUNREACH, false}, Code{EIO, false}}) {
    SCOPED_TRACE(std::strerror(c.value));
    EXPECT_EQ(is_benign_socket_error(std::error_code(c.value, std::system_category())), c.benign);
    EXPECT_EQ(is_benign_socket_error(std::error_code(c.value, std::generic_category())), c.benign);
  }

  testing::TempDir dir;
  const auto log = dir / "crash_log.txt";
  set_log_file(log, std::nullopt);
  // The log drops a repeat of its previous line within a minute: an earlier test's oversized message
  // must not hide this one.
  log_error("party_test", "start");
  // Reads the file afresh on each call and keeps only the text after the tag, so that the time
  // stamps do not matter in the comparison.
  const auto logged = [&] {
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      if (line.find("ERROR (party_ws_conn): ") != std::string::npos) lines.push_back(line.substr(line.find("): ") + 3));
    return lines;
  };
  // Waits for auth_ok, so the end that follows is that of an established session. It is held by
  // pointer because the client owns its descriptor: a copy would close the same one twice.
  const auto session = [&] {
    auto ws = std::make_unique<WsClient>(server->ws_port);
    ws->next_of("auth_challenge");
    ws->send_text(fmt::format(R"({{"type":"auth","token":"{}"}})", token()));
    EXPECT_FALSE(ws->next_of("auth_ok").empty());
    return ws;
  };

  // The reset first: nothing can be seen of its end, the later guests' ends come after it.
  session()->reset();
  struct Case {
    std::string name;
    std::function<void(WsClient&)> leave;
    int close_code; // what the guest is answered, 0: the socket just ends
  };
  // Only the last two rows are expected to leave a log line. The log is compared in order, so
  // moving these rows or adding another fault means changing the list of faults below as well.
  const Case cases[] = {
      {"a close", [](WsClient& ws) { ws.send_raw(0x8, std::string("\x03\xe8", 2)); }, 1000},
      {"an unknown opcode", [](WsClient& ws) { ws.send_raw(0x3, "x"); }, 1002},
      {"a ping over 125 bytes", [](WsClient& ws) { ws.send_raw(0x9, std::string(200, 'p')); }, 1002},
      {"a message over 64 KiB", [](WsClient& ws) { ws.send_text(std::string(70 * 1024, 'x')); }, 1009},
      {"text that is not UTF-8", [](WsClient& ws) { ws.send_text("\xff\xfe fiesta"); }, 1007},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = session();
    c.leave(*ws);
    std::pair<int, std::string> last;
    // State messages may still be on their way when the guest misbehaves, so they are skipped
    // until the close frame or the end.
    do last = ws->next();
    while (last.first != 0 && last.first != 8);
    ASSERT_EQ(last.first, 8);
    ASSERT_GE(last.second.size(), 2u);
    // The close code is the first two bytes, high byte first: 3 and 241 give 3 * 256 + 241 = 1009.
    // The bytes are made unsigned beforehand, since a negative char would spoil the sum.
    EXPECT_EQ((static_cast<std::uint8_t>(last.second[0]) << 8) | static_cast<std::uint8_t>(last.second[1]), c.close_code);
    EXPECT_EQ(last.second.size(), 2u) << "the guest is told nothing of the fault";
  }
  // A guest that goes away in the middle of its upgrade request.
  const int half = connect_to(server->ws_port);
  const std::string_view part = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpg";
  ::send(half, part.data(), part.size(), MSG_NOSIGNAL);
  ::shutdown(half, SHUT_WR);
  // A request that breaks off is given no answer at all, and it must not add a line to the log
  // either.
  EXPECT_EQ(read_all(half), "");
  ::close(half);

  const std::vector<std::string> faults = {"The WebSocket message exceeded the locally configured limit",
                                           "The WebSocket frame payload was not valid utf8"};
  // The line may be written after the guest has seen its close frame, so the test waits for the
  // expected number of lines first. The exact comparison then shows that no other end was logged.
  EXPECT_TRUE(testing::eventually([&] { return logged().size() >= faults.size(); }));
  EXPECT_EQ(logged(), faults);
  // The log file is a setting of the whole process and lies in a folder that is removed with this
  // test, so it is taken back here.
  set_log_file({}, std::nullopt);
}

TEST_F(PartyServerTest, ConnectionBoundsPerPeer) {
  std::vector<int> held;
  for (int i = 0; i < 40; ++i) held.push_back(connect_to(http(), "127.0.0.7"));
  // All 40 connects succeed, because the system completes them before the server looks at them.
  // The server needs this moment to accept each one and to close those above the limit.
  std::this_thread::sleep_for(300ms);
  int closed = 0;
  for (int fd : held) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    char c;
    // A readable socket whose read returns 0 has been closed by the server. The open ones have
    // nothing to read, so the poll passes them by.
    if (::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0) ++closed;
  }
  EXPECT_EQ(closed, 8);                                       // 32 per peer stay
  EXPECT_EQ(request(http(), "GET", "/api/auth").status, 200); // another peer still gets in
  for (int fd : held) ::close(fd);
}

// 200 hostile sockets from 127.0.0.2–.14 hold half-sent heads: 128 of them may wait, the oldest others
// are let go, and a guest with a token still gets its state and its session.
TEST_F(PartyServerTest, HostileSlowHeadsLeaveRoomForGuests) {
  constexpr int kHostile = 200;
  std::vector<int> hostile;
  for (int i = 0; i < kHostile; ++i) {
    // Thirteen addresses share the 200 sockets, at most 16 each. That is under the limit of 32 per
    // peer, so the closings seen here come from the bound on waiting heads alone.
    const std::string from = fmt::format("127.0.0.{}", 2 + i % 13);
    const int fd = connect_to(http(), from.c_str());
    // The blank line that would end the head is missing, so the server has to keep waiting for the
    // rest.
    const std::string_view part = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    hostile.push_back(fd);
  }
  const auto closed = [&] {
    int n = 0;
    for (int fd : hostile) {
      char c;
      // Only a result of 0 means closed. An open socket without data gives -1 at once because of
      // MSG_DONTWAIT. Reading the end consumes nothing, so the count can be taken again and again.
      n += ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    }
    return n;
  };
  EXPECT_TRUE(testing::eventually([&] { return closed() >= kHostile - 128; }));
  // The wait above ends as soon as 72 are closed; this line checks that the server stopped there
  // and did not let go of more than it had to.
  EXPECT_EQ(closed(), kHostile - 128);

  const auto state = request(http(), "GET", "/api/state", "Authorization: Bearer " + token() + "\r\n");
  EXPECT_EQ(state.status, 200) << state.body;
  WsClient ws(server->ws_port);
  ws.next_of("auth_challenge");
  ws.send_text(fmt::format(R"({{"type":"auth","token":"{}"}})", token()));
  EXPECT_FALSE(ws.next_of("auth_ok").empty());
  EXPECT_FALSE(ws.next_of("state").empty());
  // Of the 200 sockets 73 are closed now, one more than before. The WebSocket session on the other
  // port cost none of them its place.
  EXPECT_EQ(closed(), kHostile - 127); // the guest's own request made room once
  for (int fd : hostile) ::close(fd);
}

// ---- the worker and the password on disk ----

namespace worker {

bool wait_for(const std::function<bool()>& done) {
  // Patience against a hung start, not a measurement.
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return done();
}

// Runs the party as the application does, through start and stop requests and with a library state
// on disk. Each test has its own folder and its own pair of ports, and reads the phases from the
// recorded events.
class PartyWorkerTest : public ::testing::Test {
protected:
  void SetUp() override {
    ::setenv("VORNIX_PARTY_LOOPBACK", "1", 1);
    // The random part keeps test processes that run at the same time out of each other's folders.
    dir = std::filesystem::temp_directory_path() / ("party-worker-" + uuid_v4());
    recorder = std::make_shared<RecordingEventSink>();
    auto hub = std::make_shared<EventHub>();
    hub->add_sink(recorder);
    app = std::make_shared<Application>(hub);
    state = testing::make_app_state(dir);
    app->manage(state);
    // The start tries the candidate pairs it is given, and here it gets a single one. The tests
    // know in advance where the server will be, and a taken port cannot be avoided by moving on to
    // another pair.
    http = testing::free_loopback_port();
    ws = testing::free_loopback_port();
    set_party_port_candidates({{http, ws}});
  }
  void TearDown() override {
    // The order matters: the party is stopped and shut down while the state is still there, the
    // candidates are set back for the rest of the process, and the folder goes last, after the
    // state that uses its files has been released.
    stop_party_runtime(app);
    shutdown_party(*state);
    set_party_port_candidates({{28765, 28767}, {28766, 28768}, {8765, 8767}});
    app.reset();
    state.reset();
    std::filesystem::remove_all(dir);
  }
  // Taking the lines empties the recorder, so each event is seen by one call only. Callers that
  // poll have to collect the results over several calls, or an early phase would be lost; events
  // of other kinds are dropped here.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& e : recorder->take_lines())
      if (e.starts_with("vornix-party-")) out.push_back(e);
    return out;
  }
  bool saw(const std::vector<std::string>& events, std::string_view part) {
    return std::any_of(events.begin(), events.end(), [&](const std::string& e) { return e.find(part) != std::string::npos; });
  }

  std::filesystem::path dir;
  std::shared_ptr<RecordingEventSink> recorder;
  std::shared_ptr<Application> app;
  std::shared_ptr<AppState> state;
  std::uint16_t http = 0, ws = 0;
};

TEST_F(PartyWorkerTest, StartStopAndResumeKeepPortsAndSecrets) {
  request_party_start(app);
  ASSERT_TRUE(wait_for([&] { return running_party_server(*state) != nullptr; }));
  std::vector<std::string> seen;
  // The server can be seen as running before its ready event is recorded, so the event is awaited
  // separately.
  ASSERT_TRUE(wait_for([&] {
    for (auto& e : statuses()) seen.push_back(e);
    return saw(seen, "vornix-party-ready");
  }));
  EXPECT_TRUE(seen.front().starts_with(R"(vornix-party-status {"phase":"starting","running":false,"url":null)")) << seen.front();
  EXPECT_TRUE(saw(seen, fmt::format(R"("phase":"ready","running":true,"url":"http://127.0.0.1:{}","wsUrl":"ws://127.0.0.1:{}")",
                                    http, ws)));
  auto server = held_party_server(*state);
  const std::string secret = **server->access_secret.lock();
  EXPECT_EQ(
      write_party_server_info(build_party_server_info(*state, true)),
      fmt::format(R"({{"running":true,"port":{0},"url":"http://127.0.0.1:{0}","ws_port":{1},"ws_url":"ws://127.0.0.1:{1}"}})",
                  http, ws));

  // The published state reaches guests, and the sync packet is kept in host mode.
  party_sync_hub(*state)->set_mode(PartySyncMode::Host);
  // Pushing goes the way the player's own updates go: the same call fills the snapshot that guests
  // poll and gives the hub, now in host mode, a packet with the same track.
  PartySnapshot s;
  s.track_id = "t1";
  s.track_title = "Uno";
  push_party_snapshot(*state, s);
  const auto answer = request(http, "GET", "/api/state?token=" + *issue_party_token(secret));
  EXPECT_NE(answer.body.find(R"("track_id":"t1")"), std::string::npos) << answer.body;
  EXPECT_EQ((**party_sync_hub(*state)->current_packet()).track_id, "t1");

  stop_party_runtime(app);
  EXPECT_TRUE(saw(statuses(), R"("phase":"idle")"));
  // After the stop the ports stay bound and answer that the party is stopped. Because they are
  // kept, the next start cannot lose them to another program.
  EXPECT_EQ(request(http, "GET", "/api/auth").status, 503);
  EXPECT_EQ(held_party_server(*state), server); // kept with its ports
  request_party_start(app);
  ASSERT_TRUE(wait_for([&] { return running_party_server(*state) != nullptr; }));
  // The second start takes up the held server instead of making a new one. The secret is therefore
  // the same, and a page paired before the stop does not have to pair again.
  EXPECT_EQ(held_party_server(*state), server);
  EXPECT_EQ(**server->access_secret.lock(), secret);
  EXPECT_EQ(request(http, "GET", "/api/auth").status, 200);
}

TEST_F(PartyWorkerTest, ShareLinksWorkOnce) {
  request_party_start(app);
  ASSERT_TRUE(wait_for([&] { return running_party_server(*state) != nullptr; }));
  auto& shares = share_state(*state);
  shares.store_ready_share_link("r1", "tok1");
  // The link is handed over by the first status request that asks for it. The second request for
  // the same id finds nothing ready, so a page has to keep the address it was given.
  const auto ready = request(http, "GET", "/api/share/status?request_id=r1");
  EXPECT_EQ(ready.body, fmt::format(R"({{"ready":true,"download_url":"http://127.0.0.1:{}/api/share/tok1"}})", http));
  EXPECT_EQ(request(http, "GET", "/api/share/status?request_id=r1").body, R"({"ready":false})");

  // A token whose track is gone: not found once, expired after.
  const std::string token = shares.issue_share_download_token("no-such-track", "Ana");
  // The token is used up by this request although no file was sent. That is why the repeat gives
  // 410 for a spent link and not 404 again.
  const auto first = request(http, "GET", "/api/share/" + token);
  EXPECT_EQ(first.status, 404);
  EXPECT_EQ(first.body, "Pista no disponible");
  const auto second = request(http, "GET", "/api/share/" + token);
  EXPECT_EQ(second.status, 410);
  EXPECT_EQ(second.body, "Enlace expirado");
}

// A download takes the library's audio rule: a sealed private file leaves opened (and stays sealed on
// disk), a private track waits for the PIN, a row pointing outside the music folder gives nothing.
TEST_F(PartyWorkerTest, ShareDownloadsTakeTheLibrarysAudioRule) {
  namespace fs = std::filesystem;
  ManualClock clock;
  state->vault = open_live_vault(dir, clock);
  set_vault_filter_source(live_vault_filter);
  // The filter source is set for the whole process. A failed ASSERT leaves the test early, and the
  // destructor takes the source back on that way out too.
  struct Restore {
    ~Restore() { set_vault_filter_source({}); }
  } restore;
  const fs::path music = dir / "music";
  const fs::path priv = music / "Privado";
  fs::create_directories(priv);
  const std::vector<std::pair<std::string, fs::path>> files{{"open", music / "a.flac"},
                                                            {"sealed", priv / "b.flac"},
                                                            {"private", priv / "c.flac"},
                                                            {"outside", dir / "d.flac"}};
  {
    // The block ends the hold on the database before the vault and the server, which use the same
    // state, come into play.
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    for (const auto& [id, path] : files) {
      testing::write_file(path, "audio of " + id);
      Track t;
      t.id = id;
      t.title = id;
      t.file_path = path.string();
      t.created_at = "2026-01-01T00:00:00Z";
      ASSERT_TRUE(upsert_track(**db, t));
    }
  }
  ASSERT_TRUE(set_secure_folders(*state->vault, {{priv.string(), ""}}));
  ASSERT_TRUE(set_vault_pin(*state->vault, "1234", std::nullopt));
  ASSERT_TRUE(set_vault_encryption(*state->vault, true, std::string_view("1234")));
  // Only b.flac is encrypted. c.flac lies in the same private folder as a plain file, so the table
  // can show that the folder alone is enough to ask for the PIN.
  ASSERT_TRUE(encrypt_private_library(*state->vault, {{"b", (priv / "b.flac").string()}}, 1));
  ASSERT_TRUE(*is_file_encrypted(priv / "b.flac"));

  request_party_start(app);
  ASSERT_TRUE(wait_for([&] { return running_party_server(*state) != nullptr; }));
  struct Case {
    std::string id;
    bool locked;
    int status;
    std::string body;
  };
  // The lock changes from row to row in both directions, so each answer has to depend on the vault
  // at that moment. While it is locked, both private tracks are refused and the open one still
  // comes. The last row has a file and a database entry, but it lies outside the music folder and
  // is reported as not available.
  const std::vector<Case> cases{
      {"open", false, 200, "audio of open"},          {"sealed", false, 200, "audio of sealed"},
      {"sealed", true, 403, "Vault bloqueado"},       {"private", true, 403, "Vault bloqueado"},
      {"private", false, 200, "audio of private"},    {"open", true, 200, "audio of open"},
      {"outside", false, 404, "Pista no disponible"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} locked={}", c.id, c.locked));
    if (c.locked) ASSERT_TRUE(seal_vault(*state->vault));
    else ASSERT_TRUE(*verify_vault_pin(*state->vault, "1234"));
    // A download link works once, so each row needs a token of its own.
    const std::string token = share_state(*state).issue_share_download_token(c.id, "Ana");
    const auto answer = request(http, "GET", "/api/share/" + token);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
  // The guest received the audio opened, and the file on disk is still encrypted: the download
  // does not put a plain copy in its place.
  EXPECT_TRUE(*is_file_encrypted(priv / "b.flac"));
}

TEST_F(PartyWorkerTest, AStartPastItsDeadlineStopsTheServerItMakesLate) {
  std::atomic<bool> released{false};
  std::atomic<bool> resumed{false};
  // The hook holds the start in its middle until the test releases it, which makes it run past its
  // deadline. The error phase has to be reported while the start is still stuck, within the ten
  // seconds that wait_for allows.
  set_party_start_pause([&] {
    while (!released) std::this_thread::sleep_for(10ms);
    resumed = true;
  });
  request_party_start(app);
  std::vector<std::string> seen;
  ASSERT_TRUE(wait_for([&] {
    for (auto& e : statuses()) seen.push_back(e);
    return saw(seen, R"("phase":"error")");
  }));
  EXPECT_TRUE(saw(seen, R"("message":"Network_Init_Timeout")"));
  released = true;
  // This only shows that the hook has returned. The rest of the start runs after it, hence the
  // short sleep before the result is checked.
  ASSERT_TRUE(wait_for([&] { return resumed.load(); }));
  std::this_thread::sleep_for(200ms); // the late start's last steps
  // The hook refers to variables of this test and must not stay installed once they are gone.
  set_party_start_pause({});
  // The late start belongs to a past generation: no server of it runs.
  EXPECT_EQ(running_party_server(*state), nullptr);
}

TEST_F(PartyWorkerTest, TakenPortsEndInTheErrorPhase) {
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Only the WebSocket port is taken; the HTTP port is free. The two are needed together, so the
  // start has to fail as a whole, and the message has to name the port that was the trouble.
  a.sin_port = htons(ws);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(blocker, 1);
  request_party_start(app);
  std::vector<std::string> seen;
  ASSERT_TRUE(wait_for([&] {
    for (auto& e : statuses()) seen.push_back(e);
    return saw(seen, R"("phase":"error")");
  }));
  EXPECT_TRUE(saw(seen, fmt::format("Vornix Link no pudo reservar puertos (HTTP+WS). Puerto WebSocket {} no disponible: ", ws)));
  // The HTTP half could have been opened, but no server may be left running with just one of its
  // ports.
  EXPECT_EQ(running_party_server(*state), nullptr);
  ::close(blocker);
}

TEST_F(PartyWorkerTest, StoredPasswordHashDecidesWithoutAPasswordInMemory) {
  ASSERT_TRUE(set_config_party_password(state->data_dir, std::string_view("Secreta 1")));
  // Holds no password in memory, as after a restart of the application, so the answers below come
  // from the hash in the configuration. The comparison keeps upper and lower case apart, and a
  // missing password does not pass.
  const auto none = std::make_shared<Guarded<std::optional<std::string>>>();
  EXPECT_TRUE(party_password_set(state.get(), none));
  EXPECT_TRUE(check_party_password(state.get(), none, std::string("Secreta 1")));
  EXPECT_FALSE(check_party_password(state.get(), none, std::string("secreta 1")));
  EXPECT_FALSE(check_party_password(state.get(), none, std::nullopt));
  // The password in memory wins over the stored hash.
  **none->lock() = std::string("otra");
  // The stored password still exists but no longer opens anything: while one is held in memory,
  // the hash is not a second way in.
  EXPECT_FALSE(check_party_password(state.get(), none, std::string("Secreta 1")));
  EXPECT_TRUE(check_party_password(state.get(), none, std::string("otra")));
  ASSERT_TRUE(set_config_party_password(state->data_dir, std::nullopt));
  **none->lock() = std::nullopt;
  EXPECT_FALSE(party_password_set(state.get(), none));
  EXPECT_FALSE(check_party_password(state.get(), none, std::string("anything"))); // no password never opens
}

} // namespace worker

} // namespace
} // namespace vornix
