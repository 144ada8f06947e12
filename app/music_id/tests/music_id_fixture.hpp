#pragma once

// A real library in a temporary home, tracks stored through the library's own writes, and fake
// fpcalc programs written at test time.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "vornix/db/database.hpp"
#include "vornix/db/track.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/music_id/settings.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/sidecar/sidecar.hpp"
#include "vornix/testing/app_state.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix::music_id_test {

struct TrackSeed {
  std::string id;
  std::string title = "Song";
  std::string artist = "Artist";
  std::string album = "Album";
  std::string file_path; // empty: "<id>.flac" below the music root
  double duration_secs = 200;
  std::optional<std::string> fingerprint;
  std::optional<std::string> musicbrainz_id;
  std::optional<std::string> source_url;
  std::optional<std::string> genre;
  std::optional<std::int32_t> year;
  int order = 0; // later created_at for larger values
};

inline Track track_of(const TrackSeed& s) {
  Track t;
  t.id = s.id;
  t.title = s.title;
  t.artist = s.artist;
  t.album = s.album;
  t.file_path = s.file_path.empty() ? s.id + ".flac" : s.file_path;
  t.duration_secs = s.duration_secs;
  t.source_url = s.source_url;
  t.musicbrainz_id = s.musicbrainz_id;
  t.acoustic_fingerprint = s.fingerprint;
  if (s.genre) t.genre = SharedText(*s.genre);
  t.year = s.year;
  t.created_at = fmt::format("2024-01-01T00:{:02}:00Z", s.order % 60);
  t.format = "flac";
  return t;
}

inline void store_track(Database& db, const TrackSeed& s) {
  const Track t = track_of(s);
  ASSERT_TRUE(upsert_track(db, t));
  if (s.fingerprint) {
    ASSERT_TRUE(set_track_acoustic_fingerprint(db, s.id, *s.fingerprint));
  }
  if (s.musicbrainz_id) {
    ASSERT_TRUE(update_track_audio_facts(db, s.id, TrackAudioFacts{.musicbrainz_id = s.musicbrainz_id}));
  }
  if (s.genre || s.year) {
    // The tag writer checks the year; stored as given so that tests can hold an old one.
    ASSERT_TRUE(db.writer.execute("UPDATE tracks SET genre = ?1, year = ?2 WHERE id = ?3", s.genre, s.year, s.id));
  }
}

class LibraryTest : public ::testing::Test {
protected:
  void SetUp() override {
    state = testing::make_app_state(home.home() / "data");
    music = home.home() / "data" / "music";
    std::filesystem::create_directories(music);
  }
  DbGuard guard() {
    auto g = state->db->lock();
    EXPECT_TRUE(g);
    return std::move(*g);
  }
  void add(const TrackSeed& s) {
    auto g = guard();
    store_track(*g, s);
  }
  std::optional<Track> read(const std::string& id) {
    auto g = guard();
    auto t = get_track_by_id(*g, id);
    EXPECT_TRUE(t);
    return t ? *t : std::nullopt;
  }

  testing::TempHome home;
  std::shared_ptr<AppState> state;
  std::filesystem::path music;
};

// Settings for tests: no environment but the given client key.
inline MusicIdSettings test_settings(std::string base = "http://127.0.0.1:9", std::optional<std::string> key = "testkey123") {
  MusicIdSettings s;
  s.acoustid_base = std::move(base);
  s.contact_address = "tests@vornix.invalid";
  s.env = [key](std::string_view name) -> std::optional<std::string> {
    if (name == kAcoustIdClientEnv) return key;
    return std::nullopt;
  };
  return s;
}

// A program lookup whose binaries folder is `dir` and whose PATH is empty.
inline SidecarLookup programs_in(const std::filesystem::path& dir) {
  return SidecarLookup{.binaries_dir = dir, .search_path = ""};
}

// A shell script named fpcalc in `dir` that appends its arguments to "calls.log" and then runs `body`.
inline void write_fake_fpcalc(const std::filesystem::path& dir, const std::string& body) {
  std::filesystem::create_directories(dir);
  const auto p = dir / "fpcalc";
  testing::write_file(p, "#!/bin/sh\necho \"$@\" >> \"" + (dir / "calls.log").string() + "\"\n" + body + "\n");
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

inline std::string fake_calls(const std::filesystem::path& dir) {
  return std::filesystem::exists(dir / "calls.log") ? testing::read_file(dir / "calls.log") : std::string();
}

// A "cp:" text of `n` words all equal to `word`.
inline std::string cp_text(std::uint32_t word, int n = 8) {
  std::string s = "cp:";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(word);
  return s;
}

} // namespace vornix::music_id_test
