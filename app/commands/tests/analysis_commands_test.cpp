// The analysis commands through the dispatcher, on a real application state: a real SQLite library,
// audio files made by ffmpeg under a temporary home, and the real ffmpeg for every measurement.

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "command_fixture.hpp"
#include "vornix/base/faulty_file_ops.hpp"
#include "vornix/db/quality_store.hpp"
#include "vornix/db/track_data.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/tags/tag_rewrite.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/programs.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using testing::CommandFixture;
using testing::make_audio;

// A reply that does not parse is recorded as a failure and gives an empty value, so that the
// caller does not dereference a missing result.
json::Value parse_ok(const testing::Reply& r) {
  EXPECT_TRUE(r.ok) << r.json;
  auto v = json::parse(r.json);
  EXPECT_TRUE(v) << r.json;
  return v ? *v : json::Value{};
}

// The keys come out in the order of the reply, so comparing them pins the order of the fields as
// well as their names.
std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.members) out.push_back(m.key);
  return out;
}

// Keeps the order of the list, so comparisons check sorting too. Each item has to carry an id,
// because the result of find is used directly.
std::vector<std::string> ids(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& t : list.items) out.push_back(t.find("id")->text);
  return out;
}

// The parser keeps unsigned and signed numbers in separate fields, so the kind decides which one
// is read. A missing key gives 0 but also records a failure, so a test that expects 0 cannot pass
// by accident.
std::uint64_t num(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  EXPECT_TRUE(m != nullptr) << key;
  if (m == nullptr) return 0;
  return m->kind == json::Value::Kind::UInt ? m->uinteger : static_cast<std::uint64_t>(m->integer);
}

// Tests that compare tracks with each other use this one tone, because files with the same sound
// should measure the same loudness.
constexpr std::string_view kTone = "sine=frequency=440:sample_rate=44100:duration=2";

// Each helper takes the database lock in its own scope and lets go of it on return, so commands
// can run between helper calls. Tests that lock the database themselves do so after their last
// command.
class AnalysisCommands : public CommandFixture {
protected:
  // The default artist and album put tracks into one album, which matters wherever album gain is
  // measured. The creation time decides the order in which the loudness scan takes tracks, so
  // tests about order pass it explicitly.
  Track add(std::string id, const fs::path& file, std::string artist = "Artista", std::string album = "Disco",
            std::string created_at = "2024-01-01T00:00:00Z") {
    Track t;
    t.id = std::move(id);
    t.title = "Canción " + t.id;
    t.artist = std::move(artist);
    t.album = std::move(album);
    t.file_path = file.string();
    t.created_at = std::move(created_at);
    return store(std::move(t));
  }
  // Storing a track under an id that already exists updates its row; the suspicious scan test
  // relies on this to add a bitrate after add.
  Track store(Track t) {
    auto db = lock_db(state->db);
    EXPECT_TRUE(db);
    EXPECT_TRUE(upsert_track(**db, t));
    return t;
  }
  // Plants column values directly, for states such as an outdated engine version that a command
  // would not leave behind on request.
  void sql(std::string_view statement) {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->writer.execute(statement)) << statement;
  }
  // Throws where an ASSERT cannot be used, since the function returns a value; GoogleTest reports
  // the exception as a failure of the running test.
  Track read(std::string_view id) {
    auto db = lock_db(state->db);
    auto t = get_track_by_id(**db, id);
    if (!t || !*t) throw std::runtime_error("no track");
    return **t;
  }
  // A failed query and an absent row both give nullopt, so a test that needs the row asserts it
  // before reading its fields.
  std::optional<TrackAudioQuality> quality_row(std::string_view id) {
    auto db = lock_db(state->db);
    auto q = get_track_audio_quality(**db, id);
    return q ? *q : std::nullopt;
  }
};

// ---- audio quality ----------------------------------------------------------------------------------------

TEST_F(AnalysisCommands, EnsureQualityComputesOnceUnlessForcedOrOutdated) {
  const auto file = make_audio(music_dir / "a.flac", std::string(kTone));
  add("q1", file);
  sql("UPDATE tracks SET format = 'flac', replaygain_lufs = -14.0, replaygain_track_peak = 0.5 WHERE id = 'q1'");

  // The spaces around the id are deliberate: the reply has to name the track as q1, which shows
  // that the argument is trimmed.
  auto first = parse_ok(run("ensure_track_audio_quality_cmd", R"({"trackId":" q1 "})"));
  EXPECT_EQ(keys(first),
            (std::vector<std::string>{"trackId", "sourceQuality", "dspProfile", "codecKind", "isLossless", "engineVersion",
                                      "lufs", "truePeakDb", "dynamicRangeEst", "notes", "persisted"}));
  EXPECT_EQ(first.find("trackId")->text, "q1");
  EXPECT_EQ(first.find("sourceQuality")->text, "excellent");
  EXPECT_EQ(first.find("dspProfile")->text, "clean");
  EXPECT_EQ(first.find("notes")->items.size(), 1u);
  EXPECT_TRUE(first.find("persisted")->boolean);
  const auto row = quality_row("q1");
  ASSERT_TRUE(row);
  // The size and modification time of the rated file are stored with the rating; the next test
  // shows that they stay unset when there is no file.
  EXPECT_EQ(row->file_size, static_cast<std::int64_t>(fs::file_size(file)));
  EXPECT_TRUE(row->file_mtime);

  // A stored record of the current rating answers as it is; force rates again; version 1 is outdated.
  sql("UPDATE track_audio_quality SET source_quality = 'low' WHERE track_id = 'q1'");
  // The planted 'low' works as a marker. A reply that repeats it came from the stored row, while
  // 'excellent' can only come from a new rating.
  EXPECT_EQ(parse_ok(run("ensure_track_audio_quality_cmd", R"({"trackId":"q1"})")).find("sourceQuality")->text, "low");
  EXPECT_EQ(parse_ok(run("ensure_track_audio_quality_cmd", R"({"trackId":"q1","force":true})")).find("sourceQuality")->text,
            "excellent");
  sql("UPDATE track_audio_quality SET source_quality = 'low', engine_version = 1 WHERE track_id = 'q1'");
  const auto renewed = parse_ok(run("ensure_track_audio_quality_cmd", R"({"trackId":"q1"})"));
  EXPECT_EQ(renewed.find("sourceQuality")->text, "excellent");
  // The outdated row is replaced, version included, so the renewed record counts as current.
  EXPECT_EQ(num(renewed, "engineVersion"), 2u);

  // get reads what is stored, whatever its version, and never computes.
  sql("UPDATE track_audio_quality SET engine_version = 1 WHERE track_id = 'q1'");
  EXPECT_EQ(num(parse_ok(run("get_track_audio_quality_cmd", R"({"trackId":"q1"})")), "engineVersion"), 1u);
}

// An unknown id is an error for the command that computes and a plain null for the one that reads.
// A blank id is refused.
TEST_F(AnalysisCommands, QualityForMissingTracksAndFiles) {
  auto none = run("ensure_track_audio_quality_cmd", R"({"trackId":"nope"})");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.error(), "Pista no encontrada");
  EXPECT_EQ(run("get_track_audio_quality_cmd", R"({"trackId":"nope"})").json, "null");
  EXPECT_FALSE(run("ensure_track_audio_quality_cmd", R"({"trackId":"  "})").ok);

  // The row exists but its file was never made. The track is still rated, with an unknown codec
  // and no loudness, and the result is stored without size or time.
  add("gone", music_dir / "gone.mp3");
  auto v = parse_ok(run("ensure_track_audio_quality_cmd", R"({"trackId":"gone"})"));
  EXPECT_EQ(v.find("codecKind")->text, "unknown");
  EXPECT_TRUE(v.find("lufs")->is_null());
  const auto row = quality_row("gone");
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->file_size);
  EXPECT_FALSE(row->file_mtime);
}

TEST_F(AnalysisCommands, SuspiciousAndCorruptListsHonourTheLimit) {
  // The track named plain gets neither flag, so it would show up in a list that ignored its
  // filter.
  for (std::string id : {"s1", "s2", "s3", "c1", "plain"}) add(id, music_dir / (id + ".flac"), "Artista " + id);
  sql("UPDATE tracks SET audio_suspicious = 1 WHERE id IN ('s1', 's2', 's3')");
  sql("UPDATE tracks SET audio_corrupt = 1 WHERE id = 'c1'");
  struct Case {
    std::string_view command;
    std::string_view args;
    std::vector<std::string> ids;
  };
  // A limit of 0 means an empty list, not an unlimited one, and a missing limit returns every
  // flagged track here.
  const Case cases[] = {
      {"get_suspicious_tracks_cmd", "{}", {"s1", "s2", "s3"}}, {"get_suspicious_tracks_cmd", R"({"limit":2})", {"s1", "s2"}},
      {"get_suspicious_tracks_cmd", R"({"limit":0})", {}},     {"get_corrupt_tracks_cmd", "{}", {"c1"}},
      {"get_corrupt_tracks_cmd", R"({"limit":0})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::string(c.args));
    EXPECT_EQ(ids(parse_ok(run(std::string(c.command), std::string(c.args)))), c.ids);
  }
  // A negative limit is turned down while the arguments are read; it is neither raised to 0 nor
  // treated as unlimited.
  auto negative = run("get_suspicious_tracks_cmd", R"({"limit":-1})");
  EXPECT_FALSE(negative.ok);
  EXPECT_TRUE(negative.error().starts_with("invalid args")) << negative.error();
}

// ---- loudness scan ----------------------------------------------------------------------------------------

TEST_F(AnalysisCommands, LoudnessScanTakesCandidatesInLibraryOrderAndTagsAlbums) {
  // The creation times make the scan order new, mid, old, broken, newest first. The TikTok track
  // and the one whose file is missing are not candidates, which leaves 4 of the 6 rows.
  add("old", make_audio(music_dir / "old.flac", std::string(kTone)), "Artista", "Disco", "2024-01-01T00:00:00Z");
  add("mid", make_audio(music_dir / "mid.flac", std::string(kTone)), "Artista", "Disco", "2024-01-02T00:00:00Z");
  add("new", make_audio(music_dir / "new.mp3", std::string(kTone)), "Otra", "Single", "2024-01-03T00:00:00Z");
  add("tiktok", make_audio(music_dir / "tt.mp3", std::string(kTone)), "Alguien", "TikTok", "2024-01-04T00:00:00Z");
  add("missing", music_dir / "missing.flac", "Artista", "Perdido", "2024-01-05T00:00:00Z");
  testing::write_file(music_dir / "broken.flac", "not audio at all");
  add("broken", music_dir / "broken.flac", "Artista", "Roto", "2023-12-31T00:00:00Z");

  // A limit of 0 measures nothing but still counts the candidates, so it serves as a query for how
  // much work is left.
  auto none = parse_ok(run("scan_library_loudness_cmd", R"({"limit":0})"));
  EXPECT_EQ(keys(none), (std::vector<std::string>{"scanned", "analyzed", "skipped", "remaining", "onlyInLibrary"}));
  EXPECT_TRUE(none.find("onlyInLibrary")->items.empty());
  EXPECT_EQ(num(none, "scanned"), 0u);
  EXPECT_EQ(num(none, "remaining"), 4u); // new, mid, old, broken

  auto first = parse_ok(run("scan_library_loudness_cmd", R"({"limit":2})"));
  EXPECT_EQ(num(first, "scanned"), 2u);
  EXPECT_EQ(num(first, "analyzed"), 2u);
  // The figure is the 4 candidates less the 2 scanned. Although old is measured along with mid's
  // album, it still counts here; the next call no longer finds it as a candidate.
  EXPECT_EQ(num(first, "remaining"), 2u);
  EXPECT_TRUE(read("new").replaygain_lufs);
  EXPECT_TRUE(read("mid").replaygain_lufs);
  // The album is measured whole: its other track with it.
  EXPECT_TRUE(read("old").replaygain_lufs);
  EXPECT_TRUE(read("mid").replaygain_album_gain_db);

  // Only broken is left. It is scanned and skipped because it cannot be decoded, and remaining
  // reaches 0 although the track still has no loudness.
  auto rest = parse_ok(run("scan_library_loudness_cmd"));
  EXPECT_EQ(num(rest, "scanned"), 1u);
  EXPECT_EQ(num(rest, "analyzed"), 0u);
  EXPECT_EQ(num(rest, "skipped"), 1u);
  EXPECT_EQ(num(rest, "remaining"), 0u);

  const auto old = read("old"), mid = read("mid");
  ASSERT_TRUE(old.replaygain_lufs && mid.replaygain_lufs);
  // Gain is the distance to a reference of -18 LUFS: a track measured at -20 would get +2 dB.
  EXPECT_NEAR(*old.replaygain_track_gain_db, -18.0 - *old.replaygain_lufs, 1e-9);
  EXPECT_NEAR(*old.replaygain_album_lufs, *mid.replaygain_lufs, 0.003); // one tone twice pools to its own loudness
  EXPECT_EQ(mid.replaygain_album_gain_db, old.replaygain_album_gain_db);
  EXPECT_FALSE(read("tiktok").replaygain_lufs);
  EXPECT_FALSE(read("broken").replaygain_lufs);
  // new.mp3 is the sole track of its album and still gets an album gain, equal treatment with the
  // two tracks of the other album.
  for (const char* f : {"old.flac", "mid.flac", "new.mp3"}) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(testing::probe_file_tags(music_dir / f).contains("replaygain_album_gain"));
  }
  // The TikTok file must stay without tags, not just its row without figures.
  EXPECT_FALSE(testing::probe_file_tags(music_dir / "tt.mp3").contains("replaygain_track_gain"));
  // The precompute row and the quality row come with the stored measurement.
  auto db = lock_db(state->db);
  // Scanning fills more than the track row: the stored peak and the quality rating are checked for
  // old, which was measured only as part of mid's album.
  auto pre = read_track_precompute_row(**db, "old");
  ASSERT_TRUE(pre && *pre);
  EXPECT_TRUE((*pre)->audio_peak_db);
  auto q = get_track_audio_quality(**db, "old");
  ASSERT_TRUE(q && *q);
  EXPECT_EQ((*q)->engine_version, 2);
}

TEST_F(AnalysisCommands, LoudnessScanCapsItsLimit) {
  // An ffmpeg that measures nothing, found first on the PATH: its files stay candidates, so each call
  // takes the same first ones again.
  const auto bin = home.home() / "bin";
  testing::write_file(bin / "ffmpeg", "#!/bin/sh\nexit 1\n");
  // Without the execute permission the search along the PATH would pass over this script and could
  // reach the real ffmpeg.
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  testing::ScopedEnv env;
  // The previous PATH stays behind the new folder, so other programs can still be found.
  env.set("PATH", bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""));
  // 203 files are three more than the cap of 200, so that a capped call leaves a remainder that
  // can be told from a complete one.
  for (int i = 0; i < 203; ++i) {
    const auto file = music_dir / ("empty" + std::to_string(i) + ".flac");
    testing::write_file(file, "");
    add("t" + std::to_string(i), file);
  }
  struct Case {
    std::string_view args;
    std::uint64_t scanned;
    std::uint64_t remaining;
  };
  // Asking for 500 scans 200 and leaves 3; without a limit the default of 40 applies and leaves
  // 163. The second call starts from 203 again because the failed files were not marked as done.
  const Case cases[] = {{R"({"limit":500})", 200, 3}, {"{}", 40, 163}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto v = parse_ok(run("scan_library_loudness_cmd", std::string(c.args)));
    EXPECT_EQ(num(v, "scanned"), c.scanned);
    EXPECT_EQ(num(v, "skipped"), c.scanned);
    EXPECT_EQ(num(v, "analyzed"), 0u);
    EXPECT_EQ(num(v, "remaining"), c.remaining);
  }
  // A limit that is too large is lowered to the cap, but a negative one is refused.
  EXPECT_FALSE(run("scan_library_loudness_cmd", R"({"limit":-3})").ok);
}

// ---- suspicious scan ----------------------------------------------------------------------------------------

TEST_F(AnalysisCommands, SuspiciousScanFlagsUpscaledLosslessFiles) {
  // A quiet low tone leaves nothing above 17 kHz, as a lossy source would; noise fills the band.
  const auto fake = make_audio(music_dir / "fake.flac", "sine=frequency=440:sample_rate=44100:duration=70",
                               {"-af", "volume=0.16"});
  // White noise has energy across the whole band, so this file shows the content above 17 kHz that
  // the quiet tone lacks.
  const auto genuine = make_audio(music_dir / "genuine.flac", "anoisesrc=d=70:c=white:a=0.3:r=44100");
  auto t = add("fake", fake, "A", "B", "2024-01-03T00:00:00Z");
  // add takes no bitrate, so the track is stored a second time with one. All three tracks get the
  // same value, which leaves the sound as the difference between fake and genuine.
  t.bitrate = 320;
  store(t);
  t = add("genuine", genuine, "A", "B", "2024-01-02T00:00:00Z");
  t.bitrate = 320;
  store(t);
  // The newest track has no file behind it and an upper-case extension; it must neither stop the
  // scan nor appear in the result.
  t = add("gone", music_dir / "gone.WAV", "A", "B", "2024-01-04T00:00:00Z");
  t.bitrate = 320;
  store(t);

  EXPECT_EQ(parse_ok(run("scan_suspicious_audio_cmd", R"({"limit":0})")).items.size(), 0u);
  auto v = parse_ok(run("scan_suspicious_audio_cmd"));
  ASSERT_EQ(v.items.size(), 1u);
  const auto& entry = v.items[0];
  EXPECT_EQ(keys(entry), (std::vector<std::string>{"id", "title", "artist", "filePath", "format", "reason"}));
  EXPECT_EQ(entry.find("id")->text, "fake");
  EXPECT_EQ(entry.find("filePath")->text, fake.string());
  // add leaves the format unset, and the scan reports it as null without filling it in from the
  // path.
  EXPECT_TRUE(entry.find("format")->is_null());
  EXPECT_EQ(entry.find("reason")->text, "Espectrograma / bitrate sugiere transcodificación lossy");
  // The finding is also kept in the row, where the list of suspicious tracks reads it. The column
  // may be unset for genuine, so a missing value counts as false.
  EXPECT_TRUE(read("fake").audio_suspicious.value_or(false));
  EXPECT_FALSE(read("genuine").audio_suspicious.value_or(false));
}

// ---- one track ----------------------------------------------------------------------------------------------

TEST_F(AnalysisCommands, AnalyzeTrackRefusalsAndTheAnalysedShortcut) {
  auto none = run("analyze_track_cmd", R"({"trackId":"nope"})");
  EXPECT_EQ(none.error(), "Pista no encontrada");
  // No file is made for this track: the refusal depends on the TikTok album and is given without
  // measuring anything.
  add("tt", music_dir / "tt.mp3", "Alguien", "TikTok");
  EXPECT_EQ(run("analyze_track_cmd", R"({"trackId":"tt"})").error(),
            "Las pistas de TikTok no se re-analizan: evita remux y etiquetas ReplayGain en el archivo.");

  // Its file is gone: only the shortcut can answer with the stored figures.
  add("done", music_dir / "gone.flac");
  // The shortcut needs both the loudness and the peak; the next test shows that a loudness without
  // a peak is measured again.
  sql("UPDATE tracks SET replaygain_lufs = -12.5, replaygain_track_peak = 0.5 WHERE id = 'done'");
  auto v = parse_ok(run("analyze_track_cmd", R"({"trackId":"done"})"));
  EXPECT_EQ(v.find("id")->text, "done");
  EXPECT_EQ(v.find("replaygain_lufs")->number, -12.5);
  auto db = lock_db(state->db);
  auto pre = read_track_precompute_row(**db, "done");
  ASSERT_TRUE(pre && *pre);
  // The shortcut still fills in the precompute row, converting the stored linear peak to decibels:
  // 0.5 becomes about -6.02 dB.
  EXPECT_NEAR(*(*pre)->audio_peak_db, 20 * std::log10(0.5), 1e-4);
}

TEST_F(AnalysisCommands, AnalyzeTrackMeasuresAndRefreshesItsAlbum) {
  add("sibling", make_audio(music_dir / "s.flac", std::string(kTone)));
  // The planted figures are far below what the tone measures, so a value that survives the
  // analysis is easy to tell from a new one.
  sql("UPDATE tracks SET replaygain_lufs = -30.0, replaygain_track_peak = 0.1 WHERE id = 'sibling'");
  add("target", make_audio(music_dir / "t.flac", std::string(kTone)));
  // A loudness without a peak is measured again.
  sql("UPDATE tracks SET replaygain_lufs = -40.0 WHERE id = 'target'");

  auto v = parse_ok(run("analyze_track_cmd", R"({"trackId":"target"})"));
  EXPECT_EQ(v.find("id")->text, "target");
  const auto target = read("target"), sibling = read("sibling");
  ASSERT_TRUE(target.replaygain_lufs);
  // Both planted values, -40 for target and -30 for sibling, fail this bound, so passing it takes
  // a real measurement.
  EXPECT_GT(*target.replaygain_lufs, -30.0);
  EXPECT_EQ(v.find("replaygain_lufs")->number, *target.replaygain_lufs);
  // The sibling's loudness stored before blocks were kept is measured again with the album: the same tone.
  EXPECT_NEAR(*sibling.replaygain_lufs, *target.replaygain_lufs, 1e-9);
  EXPECT_NEAR(*sibling.replaygain_album_lufs, *target.replaygain_lufs, 0.003);
  // The album gain follows the pooled album loudness with the same -18 LUFS reference as a track
  // gain.
  EXPECT_NEAR(*sibling.replaygain_album_gain_db, -18.0 - *sibling.replaygain_album_lufs, 1e-9);
  // One call for target writes both files: sibling's tags have to change too, or the album would
  // carry two different gains.
  EXPECT_TRUE(testing::probe_file_tags(music_dir / "s.flac").contains("replaygain_album_gain"));
  EXPECT_TRUE(testing::probe_file_tags(music_dir / "t.flac").contains("replaygain_track_gain"));
}

// ---- album gain and what the files hold ---------------------------------------------------------------------

// Three tracks of very different loudness, as an album is: a tone, pink noise well below it, a quiet tone.
struct AlbumFiles {
  // The paths stand in the order of the sources in make_album, and the tests name the track of
  // file i "t" plus i.
  std::vector<fs::path> files;
};
// The extra arguments go to ffmpeg for each file, which is how a test gives the album tags from
// another tagger. The lengths of 4, 5 and 6 seconds also differ, so the tracks do not weigh
// equally in the pooled loudness.
AlbumFiles make_album(const fs::path& dir, const std::vector<std::string>& extra = {}) {
  AlbumFiles out;
  const std::pair<std::string, std::string> sources[] = {
      {"a.flac", "sine=frequency=440:sample_rate=44100:duration=4,volume=-3dB"},
      {"b.flac", "anoisesrc=d=5:c=pink:r=44100:seed=2,volume=-20dB"},
      {"c.flac", "sine=frequency=1000:sample_rate=44100:duration=6,volume=-25dB"},
  };
  for (const auto& [name, source] : sources) out.files.push_back(make_audio(dir / name, source, extra));
  return out;
}

// loudgain's album figures ("Album" row of -O: loudness, true peak, gain) over copies of the files, and the album
// gain it wrote into the first copy's tags.
struct LoudgainAlbum {
  // The peak is linear, so a test converts it to decibels before comparing. The tagged gain is
  // kept as the text found in the file, unit included.
  double gain_db = 0;
  double true_peak = 0;
  std::string tagged_gain;
};
// Works on copies because loudgain writes tags into the files it measures, and the originals have
// to reach the analysis untouched. The copies share one folder, so the file names must differ from
// each other.
LoudgainAlbum loudgain_album(const std::vector<fs::path>& files, const fs::path& scratch) {
  fs::create_directories(scratch);
  std::vector<std::string> argv{"loudgain", "-a", "-s", "e", "-O", "-q"};
  for (const auto& f : files) {
    fs::copy_file(f, scratch / f.filename(), fs::copy_options::overwrite_existing);
    argv.push_back((scratch / f.filename()).string());
  }
  const auto out = testing::program_output(argv);
  if (!out) throw std::runtime_error("loudgain failed");
  std::istringstream lines(*out);
  for (std::string row; std::getline(lines, row);) {
    // Rows for single tracks come in the same output; only the one for the album is used.
    if (!row.starts_with("Album\t")) continue;
    std::vector<std::string> cells;
    std::istringstream split(row);
    for (std::string cell; std::getline(split, cell, '\t');) cells.push_back(cell);
    // Cells are counted from 0 after splitting at tabs, with the true peak in cell 3 and the gain
    // in cell 8. A row with fewer cells makes at throw, so a changed output format ends the test.
    return LoudgainAlbum{.gain_db = std::stod(cells.at(8)),
                         .true_peak = std::stod(cells.at(3)),
                         .tagged_gain = testing::probe_file_tags(scratch / files.front().filename()).at("replaygain_album_gain")};
  }
  throw std::runtime_error("loudgain printed no album: " + *out);
}

// stod reads the leading number and stops at the space, so "-9.34 dB" gives -9.34.
double gain_of_tag(const std::string& text) { return std::stod(text); } // "-9.34 dB"

// The album gain players read is the album's pooled loudness, as loudgain gives it, not the loudest track's.
TEST_F(AnalysisCommands, AnAlbumsGainIsTheOneLoudgainGivesTheWholeAlbum) {
  ASSERT_TRUE(testing::installed("loudgain"));
  const auto album = make_album(music_dir / "Disco");
  // The default artist and album of add join the three files into one album, whatever their
  // folder.
  for (std::size_t i = 0; i < album.files.size(); ++i) add("t" + std::to_string(i), album.files[i]);
  // The reference is taken before the analysis, while the files still hold no tags of their own.
  const LoudgainAlbum reference = loudgain_album(album.files, home.home() / "loudgain");

  // Analysing one track measures the album's others, once, and gives all of them the album's figures.
  parse_ok(run("analyze_track_cmd", R"({"trackId":"t0"})"));
  for (std::size_t i = 0; i < album.files.size(); ++i) {
    SCOPED_TRACE(album.files[i].string());
    const auto row = read("t" + std::to_string(i));
    ASSERT_TRUE(row.replaygain_album_gain_db && row.replaygain_album_peak);
    EXPECT_NEAR(*row.replaygain_album_gain_db, reference.gain_db, 0.01);
    EXPECT_NEAR(*row.replaygain_album_gain_db, gain_of_tag(reference.tagged_gain), 0.01);
    // Peaks are compared in decibels with a margin of 0.1, wider than the one for gain. On the
    // linear scale the same distance would mean less for a loud album than for a quiet one.
    EXPECT_NEAR(20 * std::log10(*row.replaygain_album_peak), 20 * std::log10(reference.true_peak), 0.1);
    // No note means that the file took the gain; the tags read next confirm it.
    EXPECT_FALSE(row.replaygain_file_note);
    const auto tags = testing::probe_file_tags(album.files[i]);
    EXPECT_NEAR(gain_of_tag(tags.at("replaygain_album_gain")), reference.gain_db, 0.01);
  }
}

// An album one of whose tracks cannot be measured (its file is gone) is not measured at all: the album gain another
// tagger gave the whole album stays in the rows and the files; the tracks' own gains are written.
TEST_F(AnalysisCommands, APartOfAnAlbumNeverReplacesTheGainOfTheWholeAlbum) {
  const auto album = make_album(music_dir / "Disco",
                                {"-metadata", "REPLAYGAIN_ALBUM_GAIN=-6.50 dB", "-metadata", "REPLAYGAIN_ALBUM_PEAK=0.980000"});
  for (std::size_t i = 0; i < album.files.size(); ++i) add("t" + std::to_string(i), album.files[i]);
  // This track belongs to the same album through the default artist and album, but its file is
  // never made.
  add("gone", music_dir / "Disco" / "gone.flac");
  // There is no WHERE clause, so every row starts with the album figures that the files carry in
  // their tags.
  sql("UPDATE tracks SET replaygain_album_gain_db = -6.5, replaygain_album_peak = 0.98");

  parse_ok(run("analyze_track_cmd", R"({"trackId":"t0"})"));
  for (std::size_t i = 0; i < album.files.size(); ++i) {
    SCOPED_TRACE(album.files[i].string());
    const auto row = read("t" + std::to_string(i));
    // The other tracks get their own gain as well, though the call names only t0.
    EXPECT_TRUE(row.replaygain_track_gain_db);
    EXPECT_EQ(row.replaygain_album_gain_db, -6.5);
    EXPECT_EQ(row.replaygain_album_peak, 0.98);
    const auto tags = testing::probe_file_tags(album.files[i]);
    // The tag is compared as text, so even rewriting the same gain in another format would fail.
    EXPECT_EQ(tags.at("replaygain_album_gain"), "-6.50 dB");
    EXPECT_EQ(tags.at("replaygain_album_peak"), "0.980000");
    EXPECT_TRUE(tags.contains("replaygain_track_gain"));
  }
}

// A gain the file cannot take is the library's alone, and every answer says so in words; the file keeps the gain
// it had, the row keeps the measured one with the note, and a later write that succeeds takes the note away.
TEST_F(AnalysisCommands, AGainTheFileCannotTakeIsOnlyInTheLibraryAndTheAnswerSaysWhy) {
  // arrange causes the failure, either through the permissions of the file or through the replaced
  // file operations, and why is the reason expected at the end of the note.
  struct Case {
    std::string_view name;
    std::function<void(FaultyFileOps&, const fs::path&)> arrange;
    std::string why;
  };
  const Case cases[] = {
      {"a read-only file", [](FaultyFileOps&, const fs::path& f) { fs::permissions(f, fs::perms::owner_read); },
       std::string(kTagFileReadOnly)},
      {"a full disk", [](FaultyFileOps& ops, const fs::path&) { ops.fail(FileOp::WriteAt, ENOSPC, -1); },
       std::string(kTagDiskFull)},
      {"a read-only folder", [](FaultyFileOps& ops, const fs::path&) { ops.fail(FileOp::CreateDirs, EROFS, -1); },
       "la carpeta es de solo lectura"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both commands must report the failure, the scan in a list for the library and the analysis
    // in the track's own answer.
    for (std::string_view command : {"scan_library_loudness_cmd", "analyze_track_cmd"}) {
      SCOPED_TRACE(command);
      // Each of the six runs gets a new id and an album of its own, so no earlier track is
      // measured again as part of the album.
      const std::string id = "t" + std::to_string(++n);
      // Another tagger's gain, far from what the measurement gives.
      const auto file = make_audio(music_dir / (id + ".flac"), std::string(kTone),
                                   {"-metadata", "REPLAYGAIN_TRACK_GAIN=-6.50 dB"});
      add(id, file, "Artista", "Disco " + id);
      // The bytes are taken before the failing call so that the file can be compared as a whole,
      // beyond the one tag.
      const auto bytes = testing::read_file(file);
      FaultyFileOps ops;
      c.arrange(ops, file);
      // The state holds a plain pointer to an object that lives for this pass of the loop, so it
      // is set back to null before the pass ends. The reset also gives the later call working file
      // operations.
      state->audio_file_ops = &ops;
      const std::string note = "solo en la biblioteca: " + c.why;
      if (command == "analyze_track_cmd") {
        const auto answer = parse_ok(run(std::string(command), R"({"trackId":")" + id + R"("})"));
        ASSERT_NE(answer.find("replaygain_file_note"), nullptr);
        EXPECT_EQ(answer.find("replaygain_file_note")->text, note);
      } else {
        const auto answer = parse_ok(run(std::string(command)));
        ASSERT_NE(answer.find("onlyInLibrary"), nullptr);
        // One entry is enough to expect although earlier tracks are in the library: they were
        // measured and written at the end of their own runs.
        ASSERT_EQ(answer.find("onlyInLibrary")->items.size(), 1u);
        // The scan puts the title before the note, since one list can cover several tracks; the
        // analysis answer gives the note alone.
        EXPECT_EQ(answer.find("onlyInLibrary")->items[0].text, "Canción " + id + ": " + note);
      }
      state->audio_file_ops = nullptr;
      // Gives back the write permission that the first case took away; the last call below has to
      // be able to write.
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
      const auto row = read(id);
      ASSERT_TRUE(row.replaygain_track_gain_db);
      // The old tag of -6.50 dB would fail this bound, so the row must hold the newly measured
      // gain while the file keeps the old one.
      EXPECT_GT(*row.replaygain_track_gain_db, -6.0);
      EXPECT_EQ(row.replaygain_file_note, note);
      // A write that fails partway must leave no trace, so the whole content has to match, not
      // just the tags.
      EXPECT_EQ(testing::read_file(file), bytes);
      EXPECT_EQ(testing::probe_file_tags(file).at("replaygain_track_gain"), "-6.50 dB");

      // Written at last: the file holds the row's gain, and nothing says otherwise.
      const auto again = parse_ok(run("analyze_track_cmd", R"({"trackId":")" + id + R"("})"));
      // On success the field is left out of the answer, not set to null, so find returns a null
      // pointer.
      EXPECT_EQ(again.find("replaygain_file_note"), nullptr);
      EXPECT_FALSE(read(id).replaygain_file_note);
      // The tag has two decimals, so rounding can move it by up to 0.005: a gain of 3.456 is
      // written as 3.46. The margin of 0.006 allows for that and little more.
      EXPECT_NEAR(gain_of_tag(testing::probe_file_tags(file).at("replaygain_track_gain")), *read(id).replaygain_track_gain_db,
                  0.006);
    }
  }
}

} // namespace
} // namespace vornix
