// Every command of the table, sent the arguments it declares spoiled one way at a time: wrong types, very long texts,
// texts of many words, huge numbers, lists one past their cap, lists at their cap of long texts, large values where
// any JSON is taken, ids that name nothing. Each call must be answered, and a call that runs on the command thread
// must give it back within a bound. After each command the library must be whole as the user sees it: with the
// vault locked, its pages and its search show every open track and nothing private, counted as shown; every track's
// row names a file in the music folder with the bytes it had; nothing the command kept holds one of the sweep's long
// texts or a NUL; no answer is far longer than what was asked. The cases
// come from the commands' own declarations (describe_command_args), so a new command is swept the day it joins the
// table; a case the sweep cannot make is listed below with its reason, and one that is not listed fails the sweep.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "vornix/base/clock.hpp"
#include "vornix/commands/command_table.hpp"
#include "vornix/db/sql.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/shell/references.hpp"
#include "vornix/vault/runtime.hpp"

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

// The checks made after each call or command, by the names the lists below use.
constexpr std::string_view kCommandThread = "command thread"; // a call held the command thread past kCommandThreadBound
constexpr std::string_view kLockedPage = "locked page";       // a page through the locked vault counts what it hides
constexpr std::string_view kFiles = "files";                  // a track's row lost its file, or the file its bytes
constexpr std::string_view kStoredText = "stored text";       // a long text of the sweep's was kept
constexpr std::string_view kStoredNul = "stored NUL";         // a text with a NUL inside was kept
constexpr std::string_view kAnswerSize = "answer size";       // an answer far longer than what was asked

// Faults the sweep finds that are not mended yet. Each is still run and printed, but does not fail the sweep while its line is
// here; a line whose fault no longer shows fails it, so that at the merge of a mend its lines are removed and the check holds
// from then on (except the command thread's, whose times move with the machine's load). "*" stands for every command. A command
// that answers or slows because of what an earlier command kept names that command in its mend.
struct Awaited {
  std::string_view command;
  std::string_view check;
  std::string_view mend;
};
constexpr std::string_view kNoMendYet = "no mend under way yet";
constexpr Awaited kAwaitingMends[] = {
    // Long texts kept.
    {"create_dual_profile_cmd", kStoredText, kNoMendYet},
    {"create_playlist", kStoredText, kNoMendYet},
    {"dismiss_changelog_cmd", kStoredText, kNoMendYet},
    {"set_track_lyrics_offset_cmd", kStoredText, kNoMendYet},
    {"upsert_smart_crate_cmd", kStoredText, kNoMendYet},
    // What those long texts do to later answers and calls.
    {"get_dual_state", kAnswerSize, "create_dual_profile_cmd's texts (no mend under way yet)"},
    {"get_profiles_health_cmd", kAnswerSize, "create_dual_profile_cmd's texts (no mend under way yet)"},
    {"get_playlists", kAnswerSize, "create_playlist's texts (no mend under way yet)"},
    // A NUL kept inside a text; in the organiser's template it becomes a file name cut at the NUL while the row keeps
    // the whole text.
    {"apply_organize_cmd", kFiles, kNoMendYet},
    {"apply_organize_cmd", kStoredNul, kNoMendYet},
    {"create_playlist", kStoredNul, kNoMendYet},
    {"save_playback_state", kStoredNul, kNoMendYet},
    {"set_track_lyrics_offset_cmd", kStoredNul, kNoMendYet},
    {"toggle_pin_album", kStoredNul, kNoMendYet},
    {"update_profile", kStoredNul, kNoMendYet},
    {"upsert_smart_crate_cmd", kStoredNul, kNoMendYet},
    // The organiser's preview answers every track's new path with the template in it: 13 MB for a 1 MB template.
    {"preview_organize_cmd", kAnswerSize, kNoMendYet},
};

// Cases the sweep does not make or does not check, each with its reason: a skip that is not here fails the sweep,
// and so does a line here that no case needs any more.
struct Skipped {
  std::string_view command;
  std::string_view label; // the case's label
  std::string_view why;
};
constexpr std::string_view kByteList =
    "a byte list of 8 Mi entries: one past its cap is about 16 MB of JSON, which the transports' message cap refuses first";
constexpr std::string_view kOwnCodec = "a codec of its own, whose shape says nothing of what it reads; its own tests spoil it";
constexpr Skipped kSkipped[] = {
    {"save_playlist_cover", "imageBytes: one past its cap", kByteList},
    {"save_profile_avatar_cmd", "imageBytes: one past its cap", kByteList},
    {"save_profile_banner_cmd", "imageBytes: one past its cap", kByteList},
    {"save_track_cover", "imageBytes: one past its cap", kByteList},
    {"save_wallpaper_cmd", "imageBytes: one past its cap", kByteList},
    {"save_app_preferences_cmd", "input.home_layout[0]", kOwnCodec},
    {"set_ingest_rules_cmd", "rules[0]", kOwnCodec},
    {"query_smart_crate_filter_cmd", "filter", kOwnCodec},
    {"upsert_smart_crate_cmd", "crateDef.filter", kOwnCodec},
    // Its events also go to the brain's processor thread, which the sweep does not run: nothing would be kept.
    {"emit_brain_event_cmd", "event", kOwnCodec},
};

// Cases per command at most, in the order they are made: a new command costs the sweep a bounded time. A command
// with more is named among the skips.
constexpr std::size_t kMaxCasesPerCommand = 200;
// Levels of lists and records inside an argument that get cases of their own.
constexpr int kMaxDepth = 4;
// Lists longer than this are not built: byte lists, whose cap the transports' message cap reaches first.
constexpr std::size_t kMaxListBuilt = 200'000;
// For the whole sweep, generous: a hung command fails the test instead of hanging it.
constexpr auto kSweepDeadline = std::chrono::minutes(10);
// What one call may hold the command thread for, generous for a loaded 2-core machine: every window command waits
// behind it.
constexpr auto kCommandThreadBound = std::chrono::seconds(3);
constexpr std::size_t kLongText = 1 << 20;
// A list at its cap filled with long texts stays within this, below the transports' 16 MiB message cap.
constexpr std::size_t kListTextBudget = 8 << 20;
// Entries of a large value where any JSON is taken.
constexpr std::size_t kLargeValueEntries = 100'000;
// An answer may be this much longer than its arguments: what a command answers grows with what it is given.
constexpr std::size_t kAnswerSlack = 1 << 20;
// A stored text this long can only be one of the sweep's.
constexpr std::int64_t kStoredTextBound = 64 * 1024;
// The library: half of it in the private folder, interleaved with the open half in the library's order.
constexpr int kLibraryTracks = 24;
// Rows beside them, older, without files: a library of some size for what grows with it (a search's words).
constexpr std::uint64_t kSyntheticTracks = 2000;
constexpr std::string_view kPin = "4321";
constexpr std::string_view kTitleWord = "Centinela";

bool key_has(std::string_view key, std::initializer_list<std::string_view> parts) {
  for (auto part : parts)
    if (key.find(part) != std::string_view::npos) return true;
  return false;
}

bool awaited(std::string_view command, std::string_view check) {
  return std::ranges::any_of(kAwaitingMends,
                             [&](const Awaited& a) { return a.check == check && (a.command == "*" || a.command == command); });
}

struct Case {
  std::string label;
  std::string args;
  std::optional<std::string> refusal; // the exact answer a list past its cap gets
};

struct Skip {
  std::string command;
  std::string label;
  std::string what; // what the sweep saw
};

struct LibraryFile {
  std::string id;
  fs::path path;
  std::string bytes;
  bool hidden = false;
};

class CommandSweep : public CommandFixture {
protected:
  void SetUp() override {
    CommandFixture::SetUp();
    not_picked = home.home() / "not-picked" / "x";
    // exit_app_cmd asks the event loop to end; here nothing ends.
    set_exit_requester([](int) { return true; });
    state->vault = open_live_vault(data_dir, clock);
    set_vault_filter_source(live_vault_filter);
    const fs::path open_folder = music_dir / "Abierto";
    const fs::path private_folder = music_dir / "Privado";
    fs::create_directories(open_folder);
    fs::create_directories(private_folder);
    for (int i = 0; i < kLibraryTracks; ++i) {
      LibraryFile f;
      f.hidden = i % 2 == 1;
      f.id = fmt::format("sweep-{:02}", i);
      f.path = (f.hidden ? private_folder : open_folder) / fmt::format("{:02}.flac", i);
      f.bytes = fmt::format("fLaC sweep file {:02} ", i) + std::string(4096 + static_cast<std::size_t>(i), 'x');
      std::ofstream(f.path, std::ios::binary) << f.bytes;
      Track t;
      t.id = f.id;
      t.title = fmt::format("{} {:02}", kTitleWord, i);
      t.artist = "Vigía";
      t.album = "Ronda";
      t.file_path = f.path.string();
      t.duration_secs = 10;
      t.created_at = fmt::format("2026-01-01T00:00:{:02}Z", i);
      auto db = lock_db(state->db);
      ASSERT_TRUE(db);
      ASSERT_TRUE(upsert_track(**db, t));
      files.push_back(std::move(f));
    }
    {
      auto db = lock_db(state->db);
      ASSERT_TRUE(db);
      ASSERT_TRUE(seed_synthetic_tracks(**db, "sweep", kSyntheticTracks));
      ASSERT_TRUE((*db)->writer.execute("UPDATE tracks SET created_at = '2025-01-01T00:00:00Z' WHERE id LIKE 'sweep-syn-%'"));
      // Played today, so that the tracks with files are the ones never played (what cold storage takes).
      ASSERT_TRUE(
          (*db)->writer.execute("INSERT INTO play_history (track_id, played_at) SELECT id, strftime('%Y-%m-%dT%H:%M:%SZ', 'now') "
                                "FROM tracks WHERE id LIKE 'sweep-syn-%'"));
    }
    const auto folders = json::Value::object(
        {{"folders", json::Value::array({json::Value::object({{"path", private_folder.string()}, {"label", "Privado"}})})}});
    for (const auto& [name, args] : {std::pair<std::string, std::string>{"set_secure_folders_cmd", json::to_text(folders)},
                                     {"setup_vault_pin_cmd", fmt::format(R"({{"pin":"{}"}})", kPin)},
                                     {"lock_vault_cmd", "{}"}}) {
      auto r = run(name, args);
      ASSERT_TRUE(r.ok) << name << ": " << r.json;
    }
  }
  void TearDown() override {
    set_vault_filter_source({});
    CommandFixture::TearDown();
  }

  // A value of the shape that reads well: required members only, texts that name nothing this library holds. With
  // `text`, every member, every text that text, and one entry in each list and map.
  json::Value plain(const json::Shape& s, std::string_view key, const std::string* text = nullptr) const {
    switch (s.kind) {
    case Kind::Bool: return false;
    case Kind::Integer: return s.min <= 1 && s.max >= 1 ? json::Value(std::int64_t{1}) : json::Value(std::int64_t{0});
    case Kind::Float: return 1.0;
    case Kind::Text:
      if (text) return *text;
      // Addresses reach nothing (nobody listens on the discard port); paths were never picked by the user.
      if (key_has(key, {"url", "Url", "link", "Link"})) return "http://127.0.0.1:9/sweep";
      if (key_has(key, {"path", "Path", "folder", "Folder", "root", "Root", "dir", "Dir", "file", "File"}))
        return not_picked.string();
      return "sweep-unknown-id";
    case Kind::List:
      if (text && !s.entry.empty()) return json::Value::array({plain(s.entry.front(), key, text)});
      return json::Value::array();
    case Kind::Map:
      if (text && !s.entry.empty()) return json::Value::object({{*text, plain(s.entry.front(), key, text)}});
      return json::Value::object();
    case Kind::Any: return json::Value::object();
    case Kind::Record: {
      json::Value v = json::Value::object();
      for (const auto& f : s.fields)
        if (f.required || text) v.set(f.key, plain(f.shape, f.key, text));
      return v;
    }
    case Kind::Other: return json::Value::object();
    }
    return {};
  }

  // How many texts plain(s, key, text) holds.
  static std::size_t texts_in(const json::Shape& s) {
    switch (s.kind) {
    case Kind::Text: return 1;
    case Kind::List: return s.entry.empty() ? 0 : texts_in(s.entry.front());
    case Kind::Map: return s.entry.empty() ? 0 : 1 + texts_in(s.entry.front());
    case Kind::Record: {
      std::size_t n = 0;
      for (const auto& f : s.fields) n += texts_in(f.shape);
      return n;
    }
    default: return 0;
    }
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

  using Emit = std::function<void(std::string, std::optional<std::string>)>;
  using SkipCase = std::function<void(std::string, std::string)>;

  // The spoiled variants of the value at `slot` (whose shape is `s`), each handed to `emit` while in place.
  void spoil(const json::Shape& s, std::string_view key, std::string path, json::Value& slot, int depth, const Emit& emit,
             const SkipCase& skip) const {
    const json::Value kept = slot;
    const auto with = [&](json::Value v, std::string what, std::optional<std::string> refusal = std::nullopt) {
      slot = std::move(v);
      emit(path + ": " + what, std::move(refusal));
    };
    with(wrong_type(s), "wrong type");
    switch (s.kind) {
    case Kind::Text: {
      with(std::string(kLongText, 'a'), "1 MB text");
      with(std::string(kLongText / 4, '/') + "x", "1/4 MB of slashes");
      std::string words;
      for (int i = 0; i < 2000; ++i) words += fmt::format("w{} ", i);
      with(std::move(words), "2,000 words");
      // As many words as a short text holds (a search takes 500 bytes).
      std::string short_words;
      for (int i = 0; i < 160; ++i) short_words += fmt::format("{}{} ", static_cast<char>('a' + i % 26), i / 26);
      with(std::move(short_words), "160 words in 480 bytes");
      with(std::string("sweep\0nul", 9), "a NUL inside");
      if (key_has(key, {"id", "Id"})) with("00000000-0000-4000-8000-0000000000ff", "unknown id");
      break;
    }
    case Kind::Integer:
      with(json::Value(s.max), "the largest value");
      with(json::Value(s.min), "the smallest value");
      with(1e308, "1e308");
      break;
    case Kind::Float:
      with(1e308, "1e308");
      with(-1e308, "-1e308");
      break;
    case Kind::Any: {
      // What a page may put where any JSON is taken: wide objects (keys repeated, as a record reader takes the
      // last), a long list.
      json::Value wide = json::Value::object();
      json::Value twice = json::Value::object();
      json::Value list = json::Value::array();
      for (std::size_t i = 0; i < kLargeValueEntries; ++i) {
        wide.members.push_back({"k" + std::to_string(i), json::Value(static_cast<std::int64_t>(i)), {}});
        twice.members.push_back(
            {"k" + std::to_string(i % (kLargeValueEntries / 2)), json::Value(static_cast<std::int64_t>(i)), {}});
        list.items.push_back(json::Value(static_cast<std::int64_t>(i)));
      }
      const auto refusal = [&]() -> std::optional<std::string> {
        if (s.cap == 0 || s.cap >= kLargeValueEntries) return std::nullopt;
        return json::too_many_text({.key = key, .limit = s.cap, .text = s.cap_text});
      };
      with(std::move(wide), "an object of " + std::to_string(kLargeValueEntries) + " keys", refusal());
      with(std::move(twice), "an object of " + std::to_string(kLargeValueEntries) + " keys, each twice", refusal());
      with(std::move(list), "a list of " + std::to_string(kLargeValueEntries) + " entries", refusal());
      with(json::Value::object({{std::string(kLongText, 'k'), std::string(kLongText, 'v')}}), "a 1 MB key of a 1 MB text");
      if (s.cap > 0 && s.cap <= kMaxListBuilt) {
        json::Value many = json::Value::array();
        for (std::size_t i = 0; i <= s.cap; ++i) many.items.push_back(json::Value(std::int64_t{1}));
        with(std::move(many), "one past its cap of " + std::to_string(s.cap),
             json::too_many_text({.key = key, .limit = s.cap, .text = s.cap_text}));
      }
      break;
    }
    case Kind::List:
    case Kind::Map: {
      if (s.cap == 0) {
        skip(path + ": one past its cap", "no cap declared");
        break;
      }
      if (s.cap > kMaxListBuilt) {
        skip(path + ": one past its cap", fmt::format("a cap of {} (past what the sweep builds)", s.cap));
        break;
      }
      const json::Shape entry = s.entry.empty() ? json::Shape{.kind = Kind::Integer, .max = 1} : s.entry.front();
      const json::Value one = plain(entry, key);
      const auto filled = [&](std::size_t count, const auto& make) {
        json::Value many = s.kind == Kind::Map ? json::Value::object() : json::Value::array();
        for (std::size_t i = 0; i < count; ++i) {
          auto [k, v] = make(i);
          if (s.kind == Kind::Map) many.members.push_back({std::move(k), std::move(v), {}});
          else many.items.push_back(std::move(v));
        }
        return many;
      };
      with(filled(s.cap + 1,
                  [&](std::size_t i) {
                    return std::pair{"k" + std::to_string(i), one};
                  }),
           "one past its cap of " + std::to_string(s.cap), json::too_many_text({.key = key, .limit = s.cap, .text = s.cap_text}));
      // At its cap, or as far as the budget lets, every text inside each entry long: the caps bound how many,
      // this how long.
      if (const std::size_t texts = texts_in(entry) + (s.kind == Kind::Map ? 1 : 0); texts > 0) {
        const std::size_t count = std::min<std::size_t>(s.cap, 64);
        const std::size_t length = std::min(kLongText, kListTextBudget / count / texts);
        const std::string text(length, 'a');
        const json::Value long_one = plain(entry, key, &text);
        with(filled(count,
                    [&](std::size_t i) {
                      return std::pair{fmt::format("{:08}", i) + text.substr(0, length > 8 ? length - 8 : 0), long_one};
                    }),
             fmt::format("{} entries of texts of {} bytes", count, length));
      }
      // One plain entry, spoiled in its turn.
      if (s.kind == Kind::List && !s.entry.empty()) {
        if (depth >= kMaxDepth) {
          skip(path + "[0]", "deeper than the sweep goes");
          break;
        }
        slot = json::Value::array({one});
        spoil(entry, key, path + "[0]", slot.items[0], depth + 1, emit, skip);
      }
      break;
    }
    case Kind::Record:
      if (depth >= kMaxDepth) {
        skip(path, "deeper than the sweep goes");
        break;
      }
      for (const auto& f : s.fields) {
        slot = kept.is_object() ? kept : plain(s, key);
        if (!slot.find(f.key)) slot.set(f.key, plain(f.shape, f.key));
        spoil(f.shape, f.key, path + "." + std::string(f.key), *slot.find(f.key), depth + 1, emit, skip);
      }
      break;
    case Kind::Other: skip(path, "a codec of its own: the shape does not say what it reads"); break;
    case Kind::Bool: break;
    }
    slot = kept;
  }

  std::vector<Case> cases_for(std::string_view command, const std::optional<json::Shape>& shape) {
    std::vector<Case> out;
    const SkipCase skip = [&](std::string label, std::string what) {
      skips.push_back({std::string(command), std::move(label), std::move(what)});
    };
    out.push_back({"no arguments", "{}", std::nullopt});
    out.push_back({"not an object", "[1,2,3]", std::nullopt});
    if (!shape) return out;
    json::Value doc = plain(*shape, {});
    out.push_back({"plain", json::to_text(doc), std::nullopt});
    for (const auto& f : shape->fields) {
      if (!doc.find(f.key)) doc.set(f.key, plain(f.shape, f.key));
      spoil(
          f.shape, f.key, std::string(f.key), *doc.find(f.key), 1,
          [&](std::string label, std::optional<std::string> refusal) {
            out.push_back({std::move(label), json::to_text(doc), std::move(refusal)});
          },
          skip);
      doc = plain(*shape, {});
    }
    if (out.size() > kMaxCasesPerCommand) {
      for (std::size_t i = kMaxCasesPerCommand; i < out.size(); ++i) skip(out[i].label, "past the cases a command gets");
      out.resize(kMaxCasesPerCommand);
    }
    return out;
  }

  // The answer, or nothing when none came before the sweep's deadline; `held` is how long the call kept the thread
  // that sent it (the whole of a Sync command, the posting of an Async one).
  std::optional<testing::Reply> send(const CommandEntry& entry, const std::string& args, std::chrono::nanoseconds& held) {
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto answer = promise->get_future();
    testing::Reply r;
    const auto start = std::chrono::steady_clock::now();
    r.handled = dispatch_command(state, CommandCall{.name = std::string(entry.name), .args_json = args},
                                 [promise](bool ok, std::string json) {
                                   promise->set_value({ok, std::move(json)});
                                 });
    held = std::chrono::steady_clock::now() - start;
    if (!r.handled) return r;
    if (answer.wait_until(deadline) != std::future_status::ready) return std::nullopt;
    auto [ok, json] = answer.get();
    r.answered = true;
    r.ok = ok;
    r.json = std::move(json);
    return r;
  }

  // A fault a check found: a failure, or a line of the awaited list seen again.
  void fault(std::string_view command, std::string_view check, const std::string& what) {
    if (awaited(command, check)) {
      seen_awaited.insert(std::string("*\n") + std::string(check));
      // Printed once for each command and check.
      if (!seen_awaited.insert(std::string(command) + "\n" + std::string(check)).second) return;
      std::fprintf(stderr, "sweep: awaited fault (%.*s) after %.*s: %s\n", static_cast<int>(check.size()), check.data(),
                   static_cast<int>(command.size()), command.data(), what.c_str());
      return;
    }
    ADD_FAILURE() << "[" << check << "] " << command << ": " << what;
  }

  static constexpr std::string_view kNulMark = " (NUL)";

  // In every table of a SQLite file, by "table.column": the longest text of a column where it is as long as the
  // sweep's, and by "table.column (NUL)" how many texts of a column hold a NUL.
  static std::map<std::string, std::int64_t> stored_texts(sql::Connection& c) {
    std::map<std::string, std::int64_t> out;
    const auto split = [](std::string_view text) {
      std::vector<std::string> parts;
      while (!text.empty()) {
        const auto cut = text.find('\x1f');
        parts.emplace_back(text.substr(0, cut));
        text = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
      }
      return parts;
    };
    auto tables = c.query_text("SELECT coalesce(group_concat(name, char(31)), '') FROM sqlite_master WHERE type = 'table'");
    if (!tables) return out;
    for (const auto& table : split(*tables)) {
      auto columns = c.query_text("SELECT coalesce(group_concat(name, char(31)), '') FROM pragma_table_info(?1)", table);
      if (!columns) continue;
      for (const auto& column : split(*columns)) {
        auto n = c.query_int64(fmt::format(R"(SELECT coalesce(max(length("{}")), 0) FROM "{}")", column, table));
        if (n && *n >= kStoredTextBound) out[table + "." + column] = *n;
        // SQLite's length() stops at a NUL; instr finds one.
        auto nul = c.query_int64(
            fmt::format(R"(SELECT count(*) FROM "{0}" WHERE typeof("{1}") = 'text' AND instr("{1}", char(0)) > 0)", table,
                        column));
        if (nul && *nul > 0) out[table + "." + column + std::string(kNulMark)] = *nul;
      }
    }
    return out;
  }

  // What the home keeps (the data, state and music folders): no text of its SQLite files as long as the sweep's long
  // texts or holding a NUL, and none of its other files holding a run of those texts' bytes. What is new since the
  // last look is a fault of `command`.
  void expect_nothing_long_kept(std::string_view command) {
    static const std::string kRuns[] = {std::string(4096, 'a'), std::string(4096, '/'), std::string(4096, 'k')};
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home.home(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const auto& p = it->path();
      const auto name = fs::relative(p, home.home()).string();
      if (name.ends_with("-wal") || name.ends_with("-shm") || name.ends_with("-journal")) continue;
      // Only what changed since the last look: a SQLite file changes in its log first.
      const auto stamp = [&](const fs::path& f) {
        std::error_code e;
        const auto size = fs::file_size(f, e);
        const auto time = fs::last_write_time(f, e);
        return std::pair{e ? 0 : size, e ? fs::file_time_type{} : time};
      };
      fs::path wal = p;
      wal += "-wal";
      const auto now = std::pair{stamp(p), stamp(wal)};
      auto& last = looked_at[name];
      auto& last_wal = looked_at[name + "-wal"];
      if (last == now.first && last_wal == now.second) continue;
      last = now.first;
      last_wal = now.second;
      std::ifstream in(p, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      if (bytes.starts_with(std::string_view("SQLite format 3\0", 16))) {
        auto c = sql::Connection::open(p, sql::OpenMode::ReadOnly);
        if (!c) continue;
        for (const auto& [where, found] : stored_texts(*c)) {
          auto& before = kept_before[name + " " + where];
          if (found > before && !baseline) {
            if (where.ends_with(kNulMark))
              fault(command, kStoredNul,
                    fmt::format("{} keeps {} texts with a NUL in {}", name, found, where.substr(0, where.find(' '))));
            else fault(command, kStoredText, fmt::format("{} keeps a text of {} characters in {}", name, found, where));
          }
          before = std::max(before, found);
        }
        continue;
      }
      const bool long_run = std::ranges::any_of(kRuns,
                                                [&](const std::string& run) { return bytes.find(run) != std::string::npos; });
      auto& before = kept_before[name];
      if (long_run && before == 0 && !baseline)
        fault(command, kStoredText, fmt::format("{} ({} bytes) holds one of the sweep's long texts", name, bytes.size()));
      if (long_run) before = 1;
    }
  }

  // Whole as the user sees it: see the file's opening lines.
  void expect_library_whole(std::string_view command) {
    SCOPED_TRACE(std::string("after ") + std::string(command));
    ASSERT_FALSE(state->db->poisoned()) << "a holder of the library died inside";
    std::string stored_fault;
    {
      auto db = lock_db(state->db);
      ASSERT_TRUE(db) << db.error().to_string();
      EXPECT_EQ(*(*db)->writer.query_text("PRAGMA integrity_check"), "ok");
      // Each row names a file that holds its bytes: where it was, or where a command that moves files put it inside the
      // music folder.
      for (auto& f : files) {
        auto path = (*db)->writer.query_text("SELECT file_path FROM tracks WHERE id = ?1", f.id);
        if (!path) {
          if (files_reported.insert(f.id).second) fault(command, kFiles, f.id + " lost its row");
          continue;
        }
        std::ifstream in(*path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        if (files_reported.contains(f.id)) continue;
        const bool in_music = std::string_view(*path).starts_with(music_dir.string() + "/");
        if (path->find('\0') != std::string::npos || !in_music || !in.is_open() || bytes != f.bytes) {
          files_reported.insert(f.id);
          fault(command, kFiles,
                fmt::format("{} names {}, which {}", f.id, json::quote(*path),
                            !in_music      ? "is outside the music folder"
                            : in.is_open() ? "does not hold the track's bytes"
                                           : "is not there"));
        } else {
          f.path = *path;
        }
      }
    }
    expect_locked_library(command);
    expect_nothing_long_kept(command);
  }

  // With the vault locked: the count, the pages and the search show the open tracks (the open files first in the
  // library's order, then the older rows without files), never a private one, and each total counts what is shown.
  void expect_locked_library(std::string_view command) {
    std::set<std::string> open;
    std::set<std::string> hidden;
    for (const auto& f : files) (f.hidden ? hidden : open).insert(f.id);
    const std::uint64_t in_sight = open.size() + kSyntheticTracks;
    const auto count = run("get_track_count");
    EXPECT_TRUE(count.ok && count.json == std::to_string(in_sight)) << "get_track_count: " << count.json;
    // The ids of the files' tracks on the page.
    const auto read_page = [&](std::string name, std::string args, std::uint64_t offset, std::uint64_t limit,
                               std::uint64_t matching) {
      const auto r = run(name, args);
      const std::string call = name + " " + args;
      auto page = json::parse(r.json);
      if (!r.ok || !page || !page->find("tracks") || !page->find("total")) {
        ADD_FAILURE() << call << " answered " << r.json.substr(0, 300);
        return std::vector<std::string>{};
      }
      std::vector<std::string> ids;
      std::size_t rows = 0;
      for (const auto& t : page->find("tracks")->items) {
        ++rows;
        const auto* id = t.find("id");
        if (id && hidden.contains(id->text)) ADD_FAILURE() << call << " shows the private track " << id->text;
        if (id && open.contains(id->text)) ids.push_back(id->text);
      }
      const auto* total = page->find("total");
      const auto counted = total->kind == json::Value::Kind::UInt ? total->uinteger : static_cast<std::uint64_t>(total->integer);
      const std::uint64_t expected = offset >= matching ? 0 : std::min<std::uint64_t>(limit, matching - offset);
      if (counted != matching || rows != expected)
        fault(command, kLockedPage,
              fmt::format("{} gives {} rows and a total of {}; {} tracks are in sight", call, rows, counted, matching));
      return ids;
    };
    std::set<std::string> listed;
    std::set<std::string> found;
    for (const auto& [offset, limit] : {std::pair<std::uint64_t, std::uint64_t>{0, 5}, {5, 5}, {10, 5}, {0, 50}}) {
      for (auto& id :
           read_page("get_tracks_page", fmt::format(R"({{"offset":{},"limit":{}}})", offset, limit), offset, limit, in_sight))
        listed.insert(std::move(id));
      for (auto& id :
           read_page("search_tracks_page", fmt::format(R"({{"query":"{}","offset":{},"limit":{}}})", kTitleWord, offset, limit),
                     offset, limit, open.size()))
        found.insert(std::move(id));
    }
    if (listed != open || found != open)
      fault(command, kLockedPage,
            fmt::format("the pages list {} and the search finds {} of the {} open files", listed.size(), found.size(),
                        open.size()));
  }

  fs::path not_picked;
  ManualClock clock;
  std::vector<LibraryFile> files;
  std::vector<Skip> skips;
  std::set<std::string> seen_awaited;
  std::map<std::string, std::int64_t> kept_before;                                // what expect_nothing_long_kept saw last
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> looked_at; // each file's size and time then
  std::set<std::string> files_reported;
  bool baseline = true; // the set-up's own files are what the sweep starts from
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kSweepDeadline;
};

TEST_F(CommandSweep, EveryCommandAnswersSpoiledArgumentsAndTheLibraryStaysWhole) {
  std::size_t swept = 0, described = 0, calls = 0;
  std::chrono::nanoseconds longest_hold{};
  std::string longest_hold_by;
  expect_library_whole("the set-up");
  ASSERT_FALSE(HasFatalFailure());
  baseline = false;
  for (const auto& entry : command_table()) {
    const auto out = std::ranges::find_if(kLeftOut, [&](const LeftOut& l) { return l.name == entry.name; });
    if (out != std::end(kLeftOut)) {
      std::fprintf(stderr, "sweep: left out %.*s: %.*s\n", static_cast<int>(entry.name.size()), entry.name.data(),
                   static_cast<int>(out->why.size()), out->why.data());
      continue;
    }
    SCOPED_TRACE(std::string(entry.name));
    // Named before its calls, so that a crash says where.
    std::fprintf(stderr, "sweep: %.*s\n", static_cast<int>(entry.name.size()), entry.name.data());
    const auto shape = describe_command_args(entry, state);
    if (shape) ++described;
    // When even the plain arguments do not read (a member whose codec wants more than the shape tells), a later
    // member's list may be refused for that first: its refusal text is not compared, and that is a skip.
    bool plain_read = true;
    for (const auto& c : cases_for(entry.name, shape)) {
      SCOPED_TRACE(c.label);
      std::chrono::nanoseconds held{};
      auto r = send(entry, c.args, held);
      ASSERT_TRUE(r) << "no answer before the sweep's deadline";
      ASSERT_TRUE(r->handled);
      ASSERT_TRUE(r->answered);
      ++calls;
      if (held > longest_hold) {
        longest_hold = held;
        longest_hold_by = std::string(entry.name) + " \"" + c.label + "\"";
      }
      // Printed from a quarter of the bound on, so that a loaded machine's run shows what came near it.
      if (held > std::chrono::milliseconds(kCommandThreadBound) / 4)
        std::fprintf(stderr, "sweep: %.*s \"%s\" held the command thread %lld ms\n", static_cast<int>(entry.name.size()),
                     entry.name.data(), c.label.c_str(),
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(held).count()));
      if (held > kCommandThreadBound)
        fault(entry.name, kCommandThread,
              fmt::format("\"{}\" held the command thread {} ms", c.label,
                          std::chrono::duration_cast<std::chrono::milliseconds>(held).count()));
      if (r->json.size() > c.args.size() + kAnswerSlack)
        fault(entry.name, kAnswerSize,
              fmt::format("\"{}\" ({} bytes) answered {} bytes", c.label, c.args.size(), r->json.size()));
      if (c.label == "plain" && !r->ok && r->error().starts_with("invalid args `")) plain_read = false;
      if (c.refusal) {
        EXPECT_FALSE(r->ok) << "a list past its cap was taken";
        if (!r->ok && plain_read) {
          EXPECT_EQ(r->error(), *c.refusal);
        } else if (!r->ok) {
          skips.push_back({std::string(entry.name), c.label, "refusal not compared: the plain arguments do not read"});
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
  std::fprintf(
      stderr,
      "sweep: %zu commands (%zu declare arguments), %zu calls, %zu left out, %zu cases skipped; longest hold of the command thread %lld ms (%s)\n",
      swept, described, calls, std::size(kLeftOut), skips.size(),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest_hold).count()),
      longest_hold_by.c_str());
  // The table is swept, not a handful of it: every command but those left out.
  EXPECT_EQ(swept + std::size(kLeftOut), command_table().size());
  // Every case the sweep did not make or check is listed with its reason, and every line of that list still serves.
  std::set<std::pair<std::string, std::string>> used;
  for (const auto& s : skips) {
    const auto listed = std::ranges::find_if(kSkipped,
                                             [&](const Skipped& k) { return k.command == s.command && k.label == s.label; });
    std::fprintf(stderr, "sweep: skipped %s \"%s\": %s\n", s.command.c_str(), s.label.c_str(), s.what.c_str());
    if (listed == std::end(kSkipped))
      ADD_FAILURE() << "a case skipped and not listed in kSkipped: " << s.command << " \"" << s.label << "\" (" << s.what << ")";
    else used.insert({s.command, s.label});
  }
  for (const auto& k : kSkipped)
    if (!k.command.empty() && !used.contains({std::string(k.command), std::string(k.label)}))
      ADD_FAILURE() << "kSkipped lists a case the sweep no longer skips: " << k.command << " \"" << k.label << "\"";
  // An awaited fault that no longer shows: its mend is in, and its line comes out of kAwaitingMends.
  for (const auto& a : kAwaitingMends)
    if (a.check != kCommandThread && !seen_awaited.contains(std::string(a.command) + "\n" + std::string(a.check)))
      ADD_FAILURE() << "no longer seen, remove it from kAwaitingMends: " << a.command << " [" << a.check << "] (" << a.mend
                    << ")";
  auto count = run("get_track_count");
  ASSERT_TRUE(count.ok) << count.json;
  EXPECT_EQ(count.json, std::to_string(kLibraryTracks / 2 + kSyntheticTracks));
}

// Each command the lists name is still in the table, so that a list cannot keep a name that no longer needs it.
TEST(CommandSweepList, EveryCommandLeftOutIsInTheTable) {
  for (const auto& l : kLeftOut) {
    SCOPED_TRACE(std::string(l.name));
    EXPECT_NE(find_command(command_table(), l.name), nullptr);
    EXPECT_FALSE(l.why.empty());
  }
  for (const auto& a : kAwaitingMends) {
    EXPECT_TRUE(a.command == "*" || find_command(command_table(), a.command) != nullptr) << a.command;
    EXPECT_FALSE(a.mend.empty());
  }
  for (const auto& k : kSkipped) {
    EXPECT_NE(find_command(command_table(), k.command), nullptr) << k.command;
    EXPECT_FALSE(k.why.empty());
  }
}

} // namespace
} // namespace vornix
