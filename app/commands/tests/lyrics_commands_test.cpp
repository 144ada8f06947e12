/*
 * Sends the lyrics commands through the dispatcher for one stored track and compares each reply
 * with what is left in the database row and in the .lrc file beside the audio. Tests prepare a row
 * with store() or a file with picked(), send a command with run() or import(), then look at the
 * parsed reply, row() and sidecar(). The database and the path guard are shared with the commands
 * behind locks, which the helpers release before they return. The last test calls dispatch_command
 * itself, with callbacks, a started lyrics worker and a loopback socket in place of the lyrics
 * sources.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "vornix/db/lyrics_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/lyrics/kro.hpp"
#include "vornix/lyrics/subs.hpp"
#include "vornix/lyrics/worker.hpp"
#include "vornix/testing/audio_fixtures.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;

// The stamps lie within the 60 s of the fixture's track, so the text passes as timed. The first
// one, at 5 s, is also what an import turns into an offset of -5000 ms.
constexpr std::string_view kTimed = "[00:05.00]Primera línea\n[00:20.00]Segunda línea\n[00:40.00]Tercera línea\n";

// One 60 s track whose audio file lies below the music folder under a relative path.
class LyricsCommands : public testing::CommandFixture {
protected:
  // The base class goes first, since music_dir and state are used right after it. The audio file
  // holds only the word "audio", so the duration the commands work with is the 60 s of the row.
  void SetUp() override {
    CommandFixture::SetUp();
    fs::create_directories(music_dir / "Ana");
    testing::write_file(music_dir / "Ana" / "luz.flac", "audio");
    Track t;
    t.id = "t1";
    t.title = "Luz de luna";
    t.artist = "Ana Torres";
    t.duration_secs = 60;
    t.file_path = "Ana/luz.flac";
    t.created_at = "2026-01-01T00:00:00Z";
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_track(**db, t));
  }
  // An upsert: a second call for the same track replaces the row, which lets a loop start each
  // case afresh.
  void store(TrackLyrics r) {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_track_lyrics(**db, r));
  }
  // Reads the database anew on each call, so it shows the state after the last command. A missing
  // row and a failed read both give nullopt.
  std::optional<TrackLyrics> row() {
    auto db = lock_db(state->db);
    auto r = read_track_lyrics_row(**db, "t1");
    return r ? *r : std::nullopt;
  }
  // On text that isn't JSON it records a failure and hands back an empty value, so the test goes
  // on to its next check.
  static json::Value parsed(const testing::Reply& r) {
    auto v = json::parse(r.json);
    EXPECT_TRUE(v) << r.json;
    return v ? *v : json::Value();
  }
  // A missing or non-text member gives a marker such as "<source not a text>", so the comparison
  // fails with the key's name in the message instead of following a null pointer.
  static std::string text_of(const json::Value& v, std::string_view key) {
    const auto* f = v.find(key);
    return f && f->is_string() ? f->text : std::string("<" + std::string(key) + " not a text>");
  }
  // The pipeline figures' last calibration, its members as the page reads them.
  std::string last_calibration() {
    auto r = run("get_music_pipeline_metrics_cmd", "{}");
    // The 17 added below is the length of this search text, so the cut starts just after the
    // opening brace.
    const auto at = r.json.find(R"("lastCalibrate":{)");
    // Without a calibration the whole reply is returned, which fails the comparison and shows what
    // came instead.
    if (at == std::string::npos) return r.json;
    const auto from = at + 17;
    // Cuts before the first later member whose name starts with "at", so the expected strings
    // cover trackId, offsetMs and source alone.
    return r.json.substr(from, r.json.find(",\"at", from) - from);
  }
  fs::path sidecar() const { return music_dir / "Ana" / "luz.lrc"; }
  // A file outside the authorised folders, picked by the user in the open dialog.
  fs::path picked(std::string_view name, std::string_view content) {
    const fs::path p = home.home() / "Descargas" / std::string(name);
    fs::create_directories(p.parent_path());
    testing::write_file(p, content);
    auto guard = state->path_guard.lock();
    // This registration is what lets the import read a path outside the music folder;
    // ImportReadsOnlyThroughThePathGuard covers the same folder without it.
    EXPECT_TRUE(guard && (**guard).register_picked_path(p, PickKind::Open));
    return p;
  }
  // The path goes through json::quote, so characters that JSON escapes can't break the arguments.
  testing::Reply import(const fs::path& file) {
    return run("import_lrc_file", R"({"trackId":"t1","filePath":)" + json::quote(file.string()) + "}");
  }
};

TEST_F(LyricsCommands, GetAnswersNullWithoutARowTrimsTheIdAndChecksIt) {
  // A track without lyrics is a successful reply of null, not an error.
  auto none = run("get_track_lyrics", R"({"trackId":"t1"})");
  ASSERT_TRUE(none.ok) << none.json;
  EXPECT_EQ(none.json, "null");

  store({.track_id = "t1", .plain_lyrics = "Hola", .source = "manual", .engine_version = "2"});
  auto found = run("get_track_lyrics", R"({"trackId":"  t1 "})");
  ASSERT_TRUE(found.ok) << found.json;
  EXPECT_EQ(text_of(parsed(found), "source"), "manual");

  auto bad = run("get_track_lyrics", R"({"trackId":"a/b"})");
  EXPECT_FALSE(bad.ok);
  // rfind with position 0 matches only at the start, so this is a prefix check that leaves the
  // rest of the message open.
  EXPECT_EQ(bad.error().rfind("IPC: track_id", 0), 0u) << bad.error();
  // An id that is blank once trimmed has its own message, apart from the one for forbidden
  // characters.
  auto empty = run("get_track_lyrics", R"({"trackId":"  "})");
  EXPECT_EQ(empty.error(), "IPC: track_id vacío");
}

TEST_F(LyricsCommands, FetchReadsItsArgumentsAndAnswersStoredLyricsAlike) {
  store({.track_id = "t1",
         .synced_lyrics = std::string(kTimed),
         .source = "lrclib",
         .synced = true,
         .sync_quality = "synced",
         .confidence = 0.9,
         .engine_version = "2"});
  // A forceFetch that is absent, null or false means the same: the stored row is answered, with
  // its source and one cue for each of the three lines.
  for (const std::string args :
       {R"({"trackId":"t1"})", R"({"trackId":"t1","forceFetch":null})", R"({"trackId":"t1","forceFetch":false})"}) {
    SCOPED_TRACE(args);
    auto r = run("fetch_track_lyrics", args);
    ASSERT_TRUE(r.ok) << r.json;
    auto v = parsed(r);
    EXPECT_EQ(text_of(v, "source"), "lrclib");
    ASSERT_TRUE(v.find("cues"));
    EXPECT_EQ(v.find("cues")->items.size(), 3u);
  }
  // A wrong type is refused with the argument's name in the message, so the page can tell trackId
  // from forceFetch.
  auto numeric = run("fetch_track_lyrics", R"({"trackId":7})");
  EXPECT_FALSE(numeric.ok);
  EXPECT_NE(numeric.error().find("invalid args `trackId`"), std::string::npos) << numeric.error();
  auto flag = run("fetch_track_lyrics", R"({"trackId":"t1","forceFetch":"yes"})");
  EXPECT_NE(flag.error().find("invalid args `forceFetch`"), std::string::npos) << flag.error();
  EXPECT_EQ(run("fetch_track_lyrics", R"({"trackId":"nadie"})").error(), "pista no encontrada");
}

TEST_F(LyricsCommands, PrefetchAnswersNullAtOnce) {
  // Neither an empty list nor a repeated id is an error, and the reply carries no lyrics in any
  // case. A bare string in place of the list is refused.
  for (const std::string args : {R"({"trackIds":[]})", R"({"trackIds":["t1","t1"]})"}) {
    SCOPED_TRACE(args);
    auto r = run("prefetch_track_lyrics_cmd", args);
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json, "null");
  }
  EXPECT_FALSE(run("prefetch_track_lyrics_cmd", R"({"trackIds":"t1"})").ok);
}

TEST_F(LyricsCommands, SaveEstimatesPlainTextAndWritesOnlyTrulyTimedSidecars) {
  // Four lines without stamps get estimated times, so the reply says synced although no real
  // timing was given. The source "manual_estimated" is what sets such a row apart from a timed
  // one.
  auto plain = run("save_track_lyrics", R"({"trackId":"t1","plainLyrics":"Uno\nDos\nTres\nCuatro"})");
  ASSERT_TRUE(plain.ok) << plain.json;
  auto v = parsed(plain);
  EXPECT_EQ(text_of(v, "source"), "manual_estimated");
  EXPECT_TRUE(v.find("synced") && v.find("synced")->boolean);
  EXPECT_FALSE(fs::exists(sidecar())) << "estimated timing is never written beside the file";
  ASSERT_TRUE(row());
  EXPECT_EQ(row()->source, "manual_estimated");

  // With syncedLyrics given, the source becomes "manual" and the sidecar receives the timed text
  // byte for byte, last newline included.
  auto timed = run("save_track_lyrics",
                   R"({"trackId":"t1","plainLyrics":"Primera línea","syncedLyrics":)" + json::quote(kTimed) + "}");
  ASSERT_TRUE(timed.ok) << timed.json;
  EXPECT_EQ(text_of(parsed(timed), "source"), "manual");
  EXPECT_EQ(testing::read_file(sidecar()), kTimed);
  EXPECT_EQ(run("save_track_lyrics", R"({"trackId":"nadie","plainLyrics":"x"})").error(), "pista no encontrada");
}

TEST_F(LyricsCommands, OffsetByHandMakesARowAndIsRecordedAsACalibration) {
  // The track has no lyrics row yet, so the command has to create one; its source "none" says that
  // it carries an offset but no text.
  auto r = run("set_track_lyrics_offset_cmd", R"({"trackId":"t1","offsetMs":-1200})");
  ASSERT_TRUE(r.ok) << r.json;
  auto v = parsed(r);
  EXPECT_EQ(text_of(v, "source"), "none");
  EXPECT_EQ(v.find("offset_ms")->integer, -1200);
  EXPECT_EQ(last_calibration(), R"("trackId":"t1","offsetMs":-1200,"source":"manual")");

  // A fraction, a number above 2147483647 (the top of a signed 32-bit integer) and a number in
  // quotes. All are refused while the arguments are read, so the row keeps -1200.
  for (const std::string bad : {"2.5", "3000000000", "\"5\""}) {
    SCOPED_TRACE(bad);
    auto a = run("set_track_lyrics_offset_cmd", R"({"trackId":"t1","offsetMs":)" + bad + "}");
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.error().find("invalid args `offsetMs`"), std::string::npos) << a.error();
  }
  EXPECT_EQ(row()->offset_ms, -1200);
}

TEST_F(LyricsCommands, AutoCorrectSetsTheValidatorsOffset) {
  // The refusals are taken in order of what exists: no lyrics row, no track, then a row with plain
  // text but no stamps. The first needs to run before store() makes the row.
  EXPECT_EQ(run("auto_correct_lyrics_offset_cmd", R"({"trackId":"t1"})").error(), "letra no encontrada");
  EXPECT_EQ(run("auto_correct_lyrics_offset_cmd", R"({"trackId":"nadie"})").error(), "pista no encontrada");
  store({.track_id = "t1", .plain_lyrics = "Hola mundo entero", .source = "genius", .engine_version = "2"});
  EXPECT_EQ(run("auto_correct_lyrics_offset_cmd", R"({"trackId":"t1"})").error(), "no hay LRC para auto-corregir");

  struct Case {
    std::string first;
    // Empty means that the command must refuse to correct.
    std::optional<std::int32_t> offset;
  };
  // The offset is the first stamp negated, within limits: 3.00 s is too small to correct, 3.50 s
  // gives -3500 and 4.25 s gives -4250. 10.00 s is held at -8000, and 15.00 s is refused
  // altogether.
  for (const Case& c : {Case{"00:03.00", std::nullopt}, Case{"00:03.50", -3500}, Case{"00:04.25", -4250}, Case{"00:10.00", -8000},
                        Case{"00:15.00", std::nullopt}}) {
    SCOPED_TRACE(c.first);
    // Each case replaces the row and starts from an offset of 1, which no case expects, so a
    // result left over from the case before can't pass.
    store({.track_id = "t1",
           .synced_lyrics = "[" + c.first + "]Uno\n[00:30.00]Dos\n[00:50.00]Tres\n",
           .source = "lrclib",
           .synced = true,
           .offset_ms = 1,
           .sync_quality = "synced",
           .engine_version = "2"});
    auto r = run("auto_correct_lyrics_offset_cmd", R"({"trackId":"t1"})");
    if (!c.offset) {
      EXPECT_EQ(r.error(), "no se detectó desfase corregible");
      continue;
    }
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(parsed(r).find("offset_ms")->integer, *c.offset);
    // The correction is recorded like an offset set by hand, but under its own source.
    EXPECT_NE(last_calibration().find(R"("source":"auto_correct")"), std::string::npos);
  }
}

TEST_F(LyricsCommands, ImportValidatesTheWholeFileWithTheTracksDuration) {
  struct Case {
    std::string name;
    std::string text;
    bool synced;
    std::string quality;
    std::string plain;
  };
  const std::string late = "[00:05.00]Uno\n[00:30.00]Dos\n[01:20.00]Tres\n"; // 80 s: beyond 60 + 8
  // Without stamps the lines are trimmed and the blank one is dropped, giving "Uno\nDos".
  const std::string bare = "  Uno  \n\nDos\n";
  // Stamps with no words leave no line to show, so the plain text expected for this case is the
  // file's own text, stamps and last newline included.
  const std::string stamps = "[00:05.00]\n[00:30.00]\n";
  // Only the first file counts as timed. A single stamp too far past the end makes the whole of
  // "late" plain: its words stay, its stamps go, and synced_lyrics is null.
  for (const Case& c : {Case{"valid", std::string(kTimed), true, "synced", "Primera línea\nSegunda línea\nTercera línea"},
                        Case{"late", late, false, "plain", "Uno\nDos\nTres"}, Case{"bare", bare, false, "plain", "Uno\nDos"},
                        Case{"stamps", stamps, false, "plain", stamps}}) {
    SCOPED_TRACE(c.name);
    auto r = import(picked(c.name + ".lrc", c.text));
    ASSERT_TRUE(r.ok) << r.json;
    auto v = parsed(r);
    EXPECT_EQ(text_of(v, "source"), "import");
    EXPECT_EQ(v.find("synced")->boolean, c.synced);
    EXPECT_EQ(text_of(v, "sync_quality"), c.quality);
    EXPECT_EQ(text_of(v, "plain_lyrics"), c.plain);
    EXPECT_EQ(text_of(v, "engine_version"), "2");
    EXPECT_EQ(v.find("synced_lyrics")->is_null(), !c.synced);
    EXPECT_EQ(testing::read_file(sidecar()), c.text) << "the file is copied as it was read";
  }
}

// Hostile files (a line of 2,000 stamps on 100 KB of text; the same at the import's limit) import, and every load
// answers in size linear in the file: the plain and timed texts, each distinct line's text once, and a few bytes per
// cue. A byte more than the limit is refused and changes nothing.
TEST_F(LyricsCommands, HostileFilesAnswerLinearlyInTheirSize) {
  std::string line;
  // The stamps are 30 ms apart. The last, i = 1999, is 5997 hundredths, or 00:59.97, so all of
  // them are distinct and lie inside the 60 s track.
  for (int i = 0; i < 2000; ++i) line += fmt::format("[{:02}:{:02}.{:02}]", i * 3 / 6000, (i * 3 / 100) % 60, i * 3 % 100);
  // Repeating this text in each of 2,000 cues would take about 200 MB, which is the growth that
  // the bounds below rule out.
  line += std::string(100 * 1024, 'x') + "\n";
  std::string at_limit;
  while (at_limit.size() + line.size() <= kMaxLrcFileBytes) at_limit += line;
  // Makes sure that the second case really is a large file: whole lines are added while they fit,
  // so a limit too small for one line would leave it empty.
  ASSERT_GT(at_limit.size(), kMaxLrcFileBytes / 2);
  struct Case {
    std::string_view name;
    std::string text;
  };
  for (const Case& c : {Case{"one line of 2,000 stamps", line}, Case{"at the import's limit", at_limit}}) {
    SCOPED_TRACE(c.name);
    auto imported = import(picked("hostil.lrc", c.text));
    ASSERT_TRUE(imported.ok) << imported.json.substr(0, 300);
    auto loaded = run("get_track_lyrics", R"({"trackId":"t1"})");
    ASSERT_TRUE(loaded.ok);
    // The import's own reply and a later load are held to the same bounds.
    for (const auto* r : {&imported, &loaded}) {
      auto v = parsed(*r);
      const auto* cues = v.find("cues");
      const auto* lines = v.find("lines");
      ASSERT_TRUE(cues && cues->is_array() && lines && lines->is_array());
      EXPECT_LE(cues->items.size(), kMaxLyricCues);
      std::size_t carried = 0;
      for (const auto& text : lines->items) carried += text.text.size();
      EXPECT_LE(carried, c.text.size()) << "each line's text once";
      for (const auto& cue : cues->items) {
        EXPECT_FALSE(cue.find("text")) << "a cue names its line, it does not repeat it";
        const auto* at = cue.find("line");
        ASSERT_TRUE(at);
        // The parser may hold the number as unsigned or signed, so it is read by its kind. A
        // negative index would turn into a huge value here and fail the comparison below.
        const auto index = at->kind == json::Value::Kind::UInt ? at->uinteger : static_cast<std::uint64_t>(at->integer);
        EXPECT_LT(index, lines->items.size());
      }
      // Three times the file covers the plain text, the timed text and the distinct lines; 48
      // bytes go to each cue and 4096 to the rest. For the single line of 122,401 bytes with 2,000
      // cues that allows 467,299 bytes.
      EXPECT_LE(r->json.size(), 3 * c.text.size() + 48 * cues->items.size() + 4096);
    }
  }
  // Keeps the row of the last accepted import, so the refused one can be shown to change neither
  // the texts nor the sidecar, which still holds at_limit from the loop's last case.
  const auto stored = row();
  ASSERT_TRUE(stored);

  auto refused = import(picked("grande.lrc", std::string(kMaxLrcFileBytes + 1, 'a')));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(row()->plain_lyrics, stored->plain_lyrics);
  EXPECT_EQ(row()->synced_lyrics, stored->synced_lyrics);
  EXPECT_EQ(testing::read_file(sidecar()), at_limit);
}

TEST_F(LyricsCommands, ASecondImportReplacesButKeepsTheOffsetWhenNoneIsSuggested) {
  ASSERT_TRUE(import(picked("a.lrc", std::string(kTimed))).ok);
  EXPECT_EQ(row()->offset_ms, -5000);
  // The first stamp, at 1 s, is too early for an offset to be suggested, so the -5000 from the
  // first import stays while the text and the sidecar are replaced.
  const std::string second = "[00:01.00]Otra\n[00:30.00]Letra\n[00:50.00]Nueva\n";
  auto r = import(picked("b.lrc", second));
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(row()->synced_lyrics, second);
  EXPECT_EQ(row()->offset_ms, -5000);
  EXPECT_EQ(testing::read_file(sidecar()), second);
}

TEST_F(LyricsCommands, ImportReadsOnlyThroughThePathGuard) {
  const fs::path good = picked("ok.lrc", std::string(kTimed));
  std::string handle;
  {
    auto guard = state->path_guard.lock();
    // Registering a path also answers a handle, which the import takes in place of the path. The
    // block releases the guard before the command needs it.
    auto token = (**guard).register_picked_path(good, PickKind::Open);
    ASSERT_TRUE(token);
    handle = *token;
  }
  auto by_handle = run("import_lrc_file", R"({"trackId":"t1","filePath":)" + json::quote(handle) + "}");
  ASSERT_TRUE(by_handle.ok) << by_handle.json;

  // Same folder and same valid text as a picked file; the missing registration is the one
  // difference, so that alone must cause the refusal.
  const fs::path not_picked = home.home() / "Descargas" / "otro.lrc";
  testing::write_file(not_picked, std::string(kTimed));
  const fs::path folder = home.home() / "Descargas" / "carpeta.lrc";
  fs::create_directories(folder);
  {
    auto guard = state->path_guard.lock();
    // The folder is registered and has the right extension, so this case gets past the guard's
    // list and must fail because it isn't a file.
    ASSERT_TRUE((**guard).register_picked_path(folder, PickKind::Open));
  }
  struct Case {
    std::string name;
    std::string file_path;
  };
  // The last two files are registered, so their content decides: one is a byte over 1 MiB, and the
  // other has the byte F3, which opens a four-byte sequence in UTF-8 but is followed by a plain
  // "n".
  for (const Case& c :
       {Case{"not picked", not_picked.string()}, Case{"system file", "/etc/hostname"}, Case{"folder", folder.string()},
        Case{"unknown handle", "trk_0000"}, Case{"parent components", "../../etc/hostname"},
        Case{"too large", picked("big.lrc", std::string(1024 * 1024 + 1, 'a')).string()},
        Case{"not UTF-8", picked("latin1.lrc", "[00:05.00]Canci\xf3n\n").string()}}) {
    SCOPED_TRACE(c.name);
    // The import by handle has already written a sidecar. Removing it in each round makes the
    // check at the end speak for that round alone.
    fs::remove(sidecar());
    auto r = run("import_lrc_file", R"({"trackId":"t1","filePath":)" + json::quote(c.file_path) + "}");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error().rfind("no se pudo leer el archivo: ", 0), 0u) << r.error();
    EXPECT_FALSE(fs::exists(sidecar()));
  }
}

TEST_F(LyricsCommands, ABlankFileOrAnUnknownTrackWritesNoSidecar) {
  // The file is read without trouble and refused for having only white space, hence a message
  // other than the one for unreadable files.
  EXPECT_EQ(import(picked("blank.lrc", " \n\t\n")).error(), "el archivo LRC está vacío");
  EXPECT_FALSE(fs::exists(sidecar()));
  // The file is picked and valid, so the unknown track is the only reason left to refuse, and it
  // must do so before anything is written.
  auto r = run("import_lrc_file",
               R"({"trackId":"nadie","filePath":)" + json::quote(picked("x.lrc", std::string(kTimed)).string()) + "}");
  EXPECT_EQ(r.error(), "pista no encontrada");
  EXPECT_FALSE(fs::exists(sidecar()));
  EXPECT_FALSE(row());
  EXPECT_FALSE(run("import_lrc_file", R"({"trackId":"t1"})").ok);
}

// Lyrics sources that take the connection and never answer: a socket that listens and never accepts.
class SilentSources {
public:
  // The port stays 0 in the zeroed address, so the system picks a free one and getsockname reads
  // it back for the URL. The kernel completes connections into the listen queue without an accept,
  // so a client connects and then waits for a reply. The variables hold for the whole process
  // until the destructor removes them.
  SilentSources() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 256), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    for (const char* name : kNames) ::setenv(name, base.c_str(), 1);
  }
  // The waiting connections are reset: what still waits on them fails at once.
  void close() {
    // Setting fd_ to -1 makes a second call do nothing, so the destructor may follow an explicit
    // close().
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  ~SilentSources() {
    close();
    for (const char* name : kNames) ::unsetenv(name);
  }

private:
  static constexpr const char* kNames[] = {"VORNIX_LRCLIB_BASE", "VORNIX_GENIUS_BASE", "VORNIX_LYRICS_OVH_BASE",
                                           "VORNIX_MUSIXMATCH_BASE"};
  int fd_ = -1;
};

// With the lyrics sources silent, the prefetch and the page's fetches wait on the lyrics worker; an unrelated
// command on the commands' runtime answers while every one of them still waits.
TEST_F(LyricsCommands, SilentLyricsSourcesHoldNoCommandBack) {
  constexpr int kFetches = 16;
  // These tracks have no lyrics row, so nothing stored can answer their fetches and they have to
  // turn to the silent sources.
  for (int i = 0; i < kFetches; ++i) {
    Track t;
    t.id = "n" + std::to_string(i);
    t.title = "Nueva " + std::to_string(i);
    t.artist = "Ana";
    t.duration_secs = 60;
    t.file_path = "Ana/n" + std::to_string(i) + ".flac";
    t.created_at = "2026-01-01T00:00:00Z";
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_track(**db, t));
  }
  // The import gets real audio in a folder of its own, apart from the tracks whose lyrics are
  // being fetched.
  testing::make_audio(music_dir / "Entrada" / "uno.flac", "sine=frequency=440:sample_rate=44100:duration=1");
  SilentSources sources;
  auto app = std::make_shared<Application>();
  app->manage(state);
  set_command_application(app);
  ASSERT_TRUE(start_lyrics_worker(*app));

  // The callbacks capture this by reference and may run on other threads, so each access takes the
  // mutex, and stop_threads() comes before the end of its scope.
  struct Replies {
    std::mutex mutex;
    std::condition_variable changed;
    int lyrics = 0;
    int busy = 0;
    bool imported = false;
    int lyrics_before_import = -1;
  } replies;
  // The prefetch of every track queues behind nothing the commands need either.
  std::vector<std::string> ids;
  for (int i = 0; i < kFetches; ++i) ids.push_back("n" + std::to_string(i));
  ASSERT_EQ(run("prefetch_track_lyrics_cmd", json::to_text(json::Value::object({{"trackIds", json::to_value(ids)}}))).json,
            "null");
  for (int i = 0; i < kFetches; ++i) {
    ASSERT_TRUE(
        dispatch_command(state,
                         CommandCall{.name = "fetch_track_lyrics", .args_json = R"({"trackId":"n)" + std::to_string(i) + R"("})"},
                         [&](bool ok, std::string json) {
                           std::lock_guard lock(replies.mutex);
                           ++replies.lyrics;
                           // The error arrives as JSON text, so the busy message is quoted before
                           // it is compared.
                           if (!ok && json == json::quote(kLyricsBusyText)) ++replies.busy;
                           replies.changed.notify_all();
                         }));
  }
  // Sent after the prefetch and all 16 fetches: if those held the commands' runtime, this one
  // would have to wait behind them.
  ASSERT_TRUE(dispatch_command(state,
                               CommandCall{.name = "import_folder_cmd",
                                           .args_json = json::to_text(
                                               json::Value::object({{"folderPath", (music_dir / "Entrada").string()}}))},
                               [&](bool ok, std::string json) {
                                 EXPECT_TRUE(ok) << json;
                                 std::lock_guard lock(replies.mutex);
                                 replies.imported = true;
                                 // Copied under the same lock that guards the counter, so it is
                                 // the exact number of fetches answered when the import's reply
                                 // came.
                                 replies.lyrics_before_import = replies.lyrics;
                                 replies.changed.notify_all();
                               }));
  {
    std::unique_lock lock(replies.mutex);
    // The predicate also covers a reply that came before the wait began. Two minutes is only the
    // upper limit; the wait ends as soon as the import has answered.
    ASSERT_TRUE(replies.changed.wait_for(lock, std::chrono::minutes(2), [&] { return replies.imported; }));
    EXPECT_EQ(replies.lyrics_before_import, 0) << "the import waited behind the lyrics sources";
  }
  // The sources hang up and the application ends: the fetch under way finishes, the ones still queued are
  // answered that the lyrics are busy, and none is left without an answer.
  sources.close();
  // Comes after the hang-up, so that stopping the threads doesn't have to wait on a source that
  // never replies.
  app->stop_threads();
  {
    std::lock_guard lock(replies.mutex);
    EXPECT_EQ(replies.lyrics, kFetches);
    // How many fetches were still queued depends on timing, so only one busy reply is required,
    // while the total must be exactly 16.
    EXPECT_GE(replies.busy, 1);
  }
  // The application was set for the whole process; clearing it keeps later tests from running
  // against one that has stopped.
  set_command_application(nullptr);
}

} // namespace
} // namespace vornix
