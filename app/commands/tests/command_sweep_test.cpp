// Every command of the table, sent the arguments it declares spoiled one way at a time: wrong types, very long texts,
// huge numbers, lists one past their cap, ids that name nothing. Each call must be answered, the process must live
// on, and the library must stay whole (its integrity check and its track count). The cases come from the commands'
// own declarations (describe_command_args), so a new command is swept the day it joins the table.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "vornix/commands/command_table.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/db/track_store.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::CommandFixture;
using Kind = json::Shape::Kind;

// Commands the sweep leaves out, each for what it would do outside this test's temporary home.
struct LeftOut {
  std::string_view name;
  std::string_view why;
};
constexpr LeftOut kLeftOut[] = {
    {"restart_app_cmd", "replaces the running process with a new copy of the program"},
    {"check_updates_cmd", "asks the release feed on the internet"},
    {"submit_crash_report_cmd", "uploads a report to the project's server"},
    {"submit_support_report_cmd", "uploads a report to the project's server"},
    {"start_party_server", "listens on the party's fixed ports on the local network"},
    {"start_identity_sync_server_cmd", "listens on the identity sync's fixed port on the local network"},
    {"generate_identity_pairing_cmd", "starts the identity sync server and announces it on the local network"},
    {"discover_identity_peers_cmd", "listens for peers on the local network for as long as it is asked"},
    {"discover_party_hosts_cmd", "listens for party hosts on the local network for as long as it is asked"},
    {"start_oxe_stream_cmd", "sends the audio stream to the local network"},
    {"poll_all_watched_playlists_cmd", "runs yt-dlp on remote playlists"},
    {"poll_watched_playlist_cmd", "runs yt-dlp on a remote playlist"},
    {"start_ingest", "runs yt-dlp and ffmpeg on a link"},
    {"check_link_metadata_cmd", "runs yt-dlp on a link"},
    {"remove_background_cmd", "runs the background-removal program"},
    {"seed_synthetic_library_cmd", "adds tracks by design; its clamp and its turns have tests of their own"},
};

// Cases per command at most, taken in the order they are made: a new command costs the sweep a bounded time.
constexpr std::size_t kMaxCasesPerCommand = 40;
// Lists longer than this are not built: byte lists, whose cap the transports' message cap reaches first.
constexpr std::size_t kMaxListBuilt = 200'000;
// For the whole sweep, generous: a hung command fails the test instead of hanging it.
constexpr auto kSweepDeadline = std::chrono::minutes(10);
constexpr std::size_t kLongText = 1 << 20;
constexpr std::int64_t kLibraryTracks = 12;

bool key_has(std::string_view key, std::initializer_list<std::string_view> parts) {
  for (auto part : parts)
    if (key.find(part) != std::string_view::npos) return true;
  return false;
}

struct Case {
  std::string label;
  std::string args;
  std::optional<std::string> refusal; // the exact answer a list past its cap gets
};

class CommandSweep : public CommandFixture {
protected:
  void SetUp() override {
    CommandFixture::SetUp();
    not_picked = home.home() / "not-picked" / "x";
    // exit_app_cmd asks the event loop to end; here nothing ends.
    set_exit_requester([](int) { return true; });
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE(seed_synthetic_tracks(**db, "sweep", kLibraryTracks));
  }

  // A value of the shape that reads well: required members only, texts that name nothing this library holds.
  json::Value plain(const json::Shape& s, std::string_view key) const {
    switch (s.kind) {
    case Kind::Bool: return false;
    case Kind::Integer: return s.min <= 1 && s.max >= 1 ? json::Value(std::int64_t{1}) : json::Value(std::int64_t{0});
    case Kind::Float: return 1.0;
    case Kind::Text:
      // Addresses reach nothing (nobody listens on the discard port); paths were never picked by the user.
      if (key_has(key, {"url", "Url", "link", "Link"})) return "http://127.0.0.1:9/sweep";
      if (key_has(key, {"path", "Path", "folder", "Folder", "root", "Root", "dir", "Dir", "file", "File"}))
        return not_picked.string();
      return "sweep-unknown-id";
    case Kind::List: return json::Value::array();
    case Kind::Map:
    case Kind::Any: return json::Value::object();
    case Kind::Record: {
      json::Value v = json::Value::object();
      for (const auto& f : s.fields)
        if (f.required) v.set(f.key, plain(f.shape, f.key));
      return v;
    }
    case Kind::Other: return json::Value::object();
    }
    return {};
  }

  // A value of another JSON type than the shape takes.
  static json::Value wrong_type(const json::Shape& s) {
    switch (s.kind) {
    case Kind::Text: return std::int64_t{12345};
    case Kind::Bool:
    case Kind::Integer:
    case Kind::Float: return "12";
    case Kind::List: return json::Value::object({{"a", std::int64_t{1}}});
    case Kind::Map:
    case Kind::Record: return "x";
    case Kind::Any:
    case Kind::Other: return json::Value::array({json::Value(true)});
    }
    return {};
  }

  // The spoiled variants of the value at `slot` (whose shape is `s`), each handed to `emit` while in place.
  void spoil(const json::Shape& s, std::string_view key, std::string path, json::Value& slot, int depth,
             const std::function<void(std::string, std::optional<std::string>)>& emit) const {
    const json::Value kept = slot;
    const auto with = [&](json::Value v, std::string what, std::optional<std::string> refusal = std::nullopt) {
      slot = std::move(v);
      emit(path + ": " + what, std::move(refusal));
    };
    with(wrong_type(s), "wrong type");
    switch (s.kind) {
    case Kind::Text:
      with(std::string(kLongText, 'a'), "1 MB text");
      with(std::string(kLongText / 4, '/') + "x", "1/4 MB of slashes");
      if (key_has(key, {"id", "Id"})) with("00000000-0000-4000-8000-0000000000ff", "unknown id");
      break;
    case Kind::Integer:
      with(json::Value(s.max), "the largest value");
      with(json::Value(s.min), "the smallest value");
      with(1e308, "1e308");
      break;
    case Kind::Float:
      with(1e308, "1e308");
      with(-1e308, "-1e308");
      break;
    case Kind::List:
    case Kind::Map:
    case Kind::Any: {
      if (s.cap == 0 || s.cap > kMaxListBuilt) break;
      const json::Shape entry = s.entry.empty() ? json::Shape{.kind = Kind::Integer, .max = 1} : s.entry.front();
      const json::Value one = plain(entry, key);
      json::Value many = s.kind == Kind::Map ? json::Value::object() : json::Value::array();
      for (std::size_t i = 0; i <= s.cap; ++i) {
        if (s.kind == Kind::Map) many.members.push_back({"k" + std::to_string(i), one, {}});
        else many.items.push_back(one);
      }
      with(std::move(many), "one past its cap of " + std::to_string(s.cap),
           json::too_many_text({.key = key, .limit = s.cap, .text = s.cap_text}));
      // One plain entry, spoiled in its turn.
      if (depth < 3 && s.kind == Kind::List && !s.entry.empty()) {
        slot = json::Value::array({one});
        spoil(entry, key, path + "[0]", slot.items[0], depth + 1, emit);
      }
      break;
    }
    case Kind::Record:
      if (depth >= 3) break;
      for (const auto& f : s.fields) {
        slot = kept.is_object() ? kept : plain(s, key);
        if (!slot.find(f.key)) slot.set(f.key, plain(f.shape, f.key));
        spoil(f.shape, f.key, path + "." + std::string(f.key), *slot.find(f.key), depth + 1, emit);
      }
      break;
    case Kind::Bool:
    case Kind::Other: break;
    }
    slot = kept;
  }

  std::vector<Case> cases_for(const std::optional<json::Shape>& shape) const {
    std::vector<Case> out;
    out.push_back({"no arguments", "{}", std::nullopt});
    out.push_back({"not an object", "[1,2,3]", std::nullopt});
    if (!shape) return out;
    json::Value doc = plain(*shape, {});
    out.push_back({"plain", json::to_text(doc), std::nullopt});
    for (const auto& f : shape->fields) {
      if (!doc.find(f.key)) doc.set(f.key, plain(f.shape, f.key));
      spoil(f.shape, f.key, std::string(f.key), *doc.find(f.key), 1, [&](std::string label, std::optional<std::string> refusal) {
        out.push_back({std::move(label), json::to_text(doc), std::move(refusal)});
      });
      doc = plain(*shape, {});
    }
    if (out.size() > kMaxCasesPerCommand) out.resize(kMaxCasesPerCommand);
    return out;
  }

  // The answer, or nothing when none came before the sweep's deadline.
  std::optional<testing::Reply> send(const CommandEntry& entry, const std::string& args) {
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto answer = promise->get_future();
    testing::Reply r;
    r.handled = dispatch_command(state, CommandCall{.name = std::string(entry.name), .args_json = args},
                                 [promise](bool ok, std::string json) {
                                   promise->set_value({ok, std::move(json)});
                                 });
    if (!r.handled) return r;
    if (answer.wait_until(deadline) != std::future_status::ready) return std::nullopt;
    auto [ok, json] = answer.get();
    r.answered = true;
    r.ok = ok;
    r.json = std::move(json);
    return r;
  }

  // The library's integrity check and its track count.
  void expect_library_whole(std::string_view after) {
    SCOPED_TRACE(std::string("after ") + std::string(after));
    ASSERT_FALSE(state->db->poisoned()) << "a holder of the library died inside";
    auto db = lock_db(state->db);
    ASSERT_TRUE(db) << db.error().to_string();
    EXPECT_EQ(*(*db)->writer.query_text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(*count_tracks(**db), static_cast<std::uint64_t>(kLibraryTracks));
  }

  fs::path not_picked;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kSweepDeadline;
};

TEST_F(CommandSweep, EveryCommandAnswersSpoiledArgumentsAndTheLibraryStaysWhole) {
  std::size_t swept = 0, described = 0, calls = 0;
  for (const auto& entry : command_table()) {
    const bool left_out = std::ranges::any_of(kLeftOut, [&](const LeftOut& l) { return l.name == entry.name; });
    if (left_out) continue;
    SCOPED_TRACE(std::string(entry.name));
    // Named before its calls, so that a crash says where.
    std::fprintf(stderr, "sweep: %.*s\n", static_cast<int>(entry.name.size()), entry.name.data());
    const auto shape = describe_command_args(entry, state);
    if (shape) ++described;
    // When even the plain arguments do not read (a member whose codec wants more than the shape tells), a later
    // member's list may be refused for that first.
    bool plain_read = true;
    for (const auto& c : cases_for(shape)) {
      SCOPED_TRACE(c.label);
      auto r = send(entry, c.args);
      ASSERT_TRUE(r) << "no answer before the sweep's deadline";
      ASSERT_TRUE(r->handled);
      ASSERT_TRUE(r->answered);
      ++calls;
      if (c.label == "plain" && !r->ok && r->error().starts_with("invalid args `")) plain_read = false;
      if (c.refusal) {
        EXPECT_FALSE(r->ok) << "a list past its cap was taken";
        if (!r->ok && plain_read) {
          EXPECT_EQ(r->error(), *c.refusal);
        }
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ASSERT_TRUE(wait_for_async_commands(std::max(left, std::chrono::milliseconds{0})))
        << "work the command started was still running at the sweep's deadline";
    expect_library_whole(entry.name);
    if (HasFatalFailure()) return;
    ++swept;
  }
  std::fprintf(stderr, "sweep: %zu commands (%zu declare arguments), %zu calls, %zu left out\n", swept, described, calls,
               std::size(kLeftOut));
  // The table is swept, not a handful of it: every command but those left out.
  EXPECT_EQ(swept + std::size(kLeftOut), command_table().size());
  auto count = run("get_track_count");
  ASSERT_TRUE(count.ok) << count.json;
  EXPECT_EQ(count.json, std::to_string(kLibraryTracks));
}

// Each command left out is still in the table, so that the list cannot keep a name that no longer needs it.
TEST(CommandSweepList, EveryCommandLeftOutIsInTheTable) {
  for (const auto& l : kLeftOut) {
    SCOPED_TRACE(std::string(l.name));
    EXPECT_NE(find_command(command_table(), l.name), nullptr);
    EXPECT_FALSE(l.why.empty());
  }
}

} // namespace
} // namespace vornix
