// The analysis commands through the dispatcher, on a real application state: a real SQLite library,
// audio files made by ffmpeg under a temporary home, and the real ffmpeg for every measurement.

#include <gtest/gtest.h>

#include <cmath>

#include "command_fixture.hpp"
#include "vornix/db/quality_store.hpp"
#include "vornix/db/track_data.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/testing/audio_fixtures.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using testing::CommandFixture;
using testing::make_audio;

json::Value parse_ok(const testing::Reply& r) {
  EXPECT_TRUE(r.ok) << r.json;
  auto v = json::parse(r.json);
  EXPECT_TRUE(v) << r.json;
  return v ? *v : json::Value{};
}

std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.members) out.push_back(m.key);
  return out;
}

std::vector<std::string> ids(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& t : list.items) out.push_back(t.find("id")->text);
  return out;
}

std::uint64_t num(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  EXPECT_TRUE(m != nullptr) << key;
  if (m == nullptr) return 0;
  return m->kind == json::Value::Kind::UInt ? m->uinteger : static_cast<std::uint64_t>(m->integer);
}

constexpr std::string_view kTone = "sine=frequency=440:sample_rate=44100:duration=2";

class AnalysisCommands : public CommandFixture {
protected:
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
  Track store(Track t) {
    auto db = lock_db(state->db);
    EXPECT_TRUE(db);
    EXPECT_TRUE(upsert_track(**db, t));
    return t;
  }
  void sql(std::string_view statement) {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->writer.execute(statement)) << statement;
  }
  Track read(std::string_view id) {
    auto db = lock_db(state->db);
    auto t = get_track_by_id(**db, id);
    if (!t || !*t) throw std::runtime_error("no track");
    return **t;
  }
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
  EXPECT_EQ(row->file_size, static_cast<std::int64_t>(fs::file_size(file)));
  EXPECT_TRUE(row->file_mtime);

  // A stored record of the current rating answers as it is; force rates again; version 1 is outdated.
  sql("UPDATE track_audio_quality SET source_quality = 'low' WHERE track_id = 'q1'");
  EXPECT_EQ(parse_ok(run("ensure_track_audio_quality_cmd", R"({"trackId":"q1"})")).find("sourceQuality")->text, "low");
  EXPECT_EQ(parse_ok(run("ensure_track_audio_quality_cmd", R"({"trackId":"q1","force":true})")).find("sourceQuality")->text,
            "excellent");
  sql("UPDATE track_audio_quality SET source_quality = 'low', engine_version = 1 WHERE track_id = 'q1'");
  const auto renewed = parse_ok(run("ensure_track_audio_quality_cmd", R"({"trackId":"q1"})"));
  EXPECT_EQ(renewed.find("sourceQuality")->text, "excellent");
  EXPECT_EQ(num(renewed, "engineVersion"), 2u);

  // get reads what is stored, whatever its version, and never computes.
  sql("UPDATE track_audio_quality SET engine_version = 1 WHERE track_id = 'q1'");
  EXPECT_EQ(num(parse_ok(run("get_track_audio_quality_cmd", R"({"trackId":"q1"})")), "engineVersion"), 1u);
}

TEST_F(AnalysisCommands, QualityForMissingTracksAndFiles) {
  auto none = run("ensure_track_audio_quality_cmd", R"({"trackId":"nope"})");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.error(), "Pista no encontrada");
  EXPECT_EQ(run("get_track_audio_quality_cmd", R"({"trackId":"nope"})").json, "null");
  EXPECT_FALSE(run("ensure_track_audio_quality_cmd", R"({"trackId":"  "})").ok);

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
  for (std::string id : {"s1", "s2", "s3", "c1", "plain"}) add(id, music_dir / (id + ".flac"), "Artista " + id);
  sql("UPDATE tracks SET audio_suspicious = 1 WHERE id IN ('s1', 's2', 's3')");
  sql("UPDATE tracks SET audio_corrupt = 1 WHERE id = 'c1'");
  struct Case {
    std::string_view command;
    std::string_view args;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"get_suspicious_tracks_cmd", "{}", {"s1", "s2", "s3"}}, {"get_suspicious_tracks_cmd", R"({"limit":2})", {"s1", "s2"}},
      {"get_suspicious_tracks_cmd", R"({"limit":0})", {}},     {"get_corrupt_tracks_cmd", "{}", {"c1"}},
      {"get_corrupt_tracks_cmd", R"({"limit":0})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::string(c.args));
    EXPECT_EQ(ids(parse_ok(run(std::string(c.command), std::string(c.args)))), c.ids);
  }
  auto negative = run("get_suspicious_tracks_cmd", R"({"limit":-1})");
  EXPECT_FALSE(negative.ok);
  EXPECT_TRUE(negative.error().starts_with("invalid args")) << negative.error();
}

// ---- loudness scan ----------------------------------------------------------------------------------------

TEST_F(AnalysisCommands, LoudnessScanTakesCandidatesInLibraryOrderAndTagsAlbums) {
  add("old", make_audio(music_dir / "old.flac", std::string(kTone)), "Artista", "Disco", "2024-01-01T00:00:00Z");
  add("mid", make_audio(music_dir / "mid.flac", std::string(kTone)), "Artista", "Disco", "2024-01-02T00:00:00Z");
  add("new", make_audio(music_dir / "new.mp3", std::string(kTone)), "Otra", "Single", "2024-01-03T00:00:00Z");
  add("tiktok", make_audio(music_dir / "tt.mp3", std::string(kTone)), "Alguien", "TikTok", "2024-01-04T00:00:00Z");
  add("missing", music_dir / "missing.flac", "Artista", "Disco", "2024-01-05T00:00:00Z");
  testing::write_file(music_dir / "broken.flac", "not audio at all");
  add("broken", music_dir / "broken.flac", "Artista", "Roto", "2023-12-31T00:00:00Z");

  auto none = parse_ok(run("scan_library_loudness_cmd", R"({"limit":0})"));
  EXPECT_EQ(keys(none), (std::vector<std::string>{"scanned", "analyzed", "skipped", "remaining"}));
  EXPECT_EQ(num(none, "scanned"), 0u);
  EXPECT_EQ(num(none, "remaining"), 4u); // new, mid, old, broken

  auto first = parse_ok(run("scan_library_loudness_cmd", R"({"limit":2})"));
  EXPECT_EQ(num(first, "scanned"), 2u);
  EXPECT_EQ(num(first, "analyzed"), 2u);
  EXPECT_EQ(num(first, "remaining"), 2u);
  EXPECT_TRUE(read("new").replaygain_lufs);
  EXPECT_TRUE(read("mid").replaygain_lufs);
  EXPECT_FALSE(read("old").replaygain_lufs);
  EXPECT_TRUE(read("mid").replaygain_album_gain_db);

  auto rest = parse_ok(run("scan_library_loudness_cmd"));
  EXPECT_EQ(num(rest, "scanned"), 2u);
  EXPECT_EQ(num(rest, "analyzed"), 1u);
  EXPECT_EQ(num(rest, "skipped"), 1u);
  EXPECT_EQ(num(rest, "remaining"), 0u);

  const auto old = read("old"), mid = read("mid");
  ASSERT_TRUE(old.replaygain_lufs && mid.replaygain_lufs);
  EXPECT_NEAR(*old.replaygain_track_gain_db, -18.0 - *old.replaygain_lufs, 1e-9);
  EXPECT_EQ(old.replaygain_album_lufs, std::max(*old.replaygain_lufs, *mid.replaygain_lufs));
  EXPECT_EQ(mid.replaygain_album_gain_db, old.replaygain_album_gain_db);
  EXPECT_FALSE(read("tiktok").replaygain_lufs);
  EXPECT_FALSE(read("broken").replaygain_lufs);
  for (const char* f : {"old.flac", "mid.flac", "new.mp3"}) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(testing::probe_file_tags(music_dir / f).contains("replaygain_album_gain"));
  }
  EXPECT_FALSE(testing::probe_file_tags(music_dir / "tt.mp3").contains("replaygain_track_gain"));
  // The precompute row and the quality row come with the stored measurement.
  auto db = lock_db(state->db);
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
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  testing::ScopedEnv env;
  env.set("PATH", bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""));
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
  const Case cases[] = {{R"({"limit":500})", 200, 3}, {"{}", 40, 163}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto v = parse_ok(run("scan_library_loudness_cmd", std::string(c.args)));
    EXPECT_EQ(num(v, "scanned"), c.scanned);
    EXPECT_EQ(num(v, "skipped"), c.scanned);
    EXPECT_EQ(num(v, "analyzed"), 0u);
    EXPECT_EQ(num(v, "remaining"), c.remaining);
  }
  EXPECT_FALSE(run("scan_library_loudness_cmd", R"({"limit":-3})").ok);
}

// ---- suspicious scan ----------------------------------------------------------------------------------------

TEST_F(AnalysisCommands, SuspiciousScanFlagsUpscaledLosslessFiles) {
  // A quiet low tone leaves nothing above 17 kHz, as a lossy source would; noise fills the band.
  const auto fake = make_audio(music_dir / "fake.flac", "sine=frequency=440:sample_rate=44100:duration=70",
                               {"-af", "volume=0.16"});
  const auto genuine = make_audio(music_dir / "genuine.flac", "anoisesrc=d=70:c=white:a=0.3:r=44100");
  auto t = add("fake", fake, "A", "B", "2024-01-03T00:00:00Z");
  t.bitrate = 320;
  store(t);
  t = add("genuine", genuine, "A", "B", "2024-01-02T00:00:00Z");
  t.bitrate = 320;
  store(t);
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
  EXPECT_TRUE(entry.find("format")->is_null());
  EXPECT_EQ(entry.find("reason")->text, "Espectrograma / bitrate sugiere transcodificación lossy");
  EXPECT_TRUE(read("fake").audio_suspicious.value_or(false));
  EXPECT_FALSE(read("genuine").audio_suspicious.value_or(false));
}

// ---- one track ----------------------------------------------------------------------------------------------

TEST_F(AnalysisCommands, AnalyzeTrackRefusalsAndTheAnalysedShortcut) {
  auto none = run("analyze_track_cmd", R"({"trackId":"nope"})");
  EXPECT_EQ(none.error(), "Pista no encontrada");
  add("tt", music_dir / "tt.mp3", "Alguien", "TikTok");
  EXPECT_EQ(run("analyze_track_cmd", R"({"trackId":"tt"})").error(),
            "Las pistas de TikTok no se re-analizan: evita remux y etiquetas ReplayGain en el archivo.");

  // Its file is gone: only the shortcut can answer with the stored figures.
  add("done", music_dir / "gone.flac");
  sql("UPDATE tracks SET replaygain_lufs = -12.5, replaygain_track_peak = 0.5 WHERE id = 'done'");
  auto v = parse_ok(run("analyze_track_cmd", R"({"trackId":"done"})"));
  EXPECT_EQ(v.find("id")->text, "done");
  EXPECT_EQ(v.find("replaygain_lufs")->number, -12.5);
  auto db = lock_db(state->db);
  auto pre = read_track_precompute_row(**db, "done");
  ASSERT_TRUE(pre && *pre);
  EXPECT_NEAR(*(*pre)->audio_peak_db, 20 * std::log10(0.5), 1e-4);
}

TEST_F(AnalysisCommands, AnalyzeTrackMeasuresAndRefreshesItsAlbum) {
  add("sibling", make_audio(music_dir / "s.flac", std::string(kTone)));
  sql("UPDATE tracks SET replaygain_lufs = -30.0, replaygain_track_peak = 0.1 WHERE id = 'sibling'");
  add("target", make_audio(music_dir / "t.flac", std::string(kTone)));
  // A loudness without a peak is measured again.
  sql("UPDATE tracks SET replaygain_lufs = -40.0 WHERE id = 'target'");

  auto v = parse_ok(run("analyze_track_cmd", R"({"trackId":"target"})"));
  EXPECT_EQ(v.find("id")->text, "target");
  const auto target = read("target"), sibling = read("sibling");
  ASSERT_TRUE(target.replaygain_lufs);
  EXPECT_GT(*target.replaygain_lufs, -30.0);
  EXPECT_EQ(v.find("replaygain_lufs")->number, *target.replaygain_lufs);
  EXPECT_EQ(sibling.replaygain_album_lufs, target.replaygain_lufs);
  EXPECT_NEAR(*sibling.replaygain_album_gain_db, -18.0 - *target.replaygain_lufs, 1e-9);
  EXPECT_TRUE(testing::probe_file_tags(music_dir / "s.flac").contains("replaygain_album_gain"));
  EXPECT_TRUE(testing::probe_file_tags(music_dir / "t.flac").contains("replaygain_track_gain"));
}

} // namespace
} // namespace vornix
