/*
 * Opens one library database per test and lets the test shape it with raw SQL. SetUp must succeed
 * before db() may be used; after that the insert, statement and query helpers share the same
 * writer. Rows added here skip the store functions' own logic, so a test can plant an old session
 * or a missing file and then watch how the store under test treats it.
 */
#pragma once

// A real library file in a temporary folder, opened the way the application opens it, plus
// direct inserts that give tests control over times and flags.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/time.hpp"
#include "vornix/db/database.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix::stores_test {

struct TrackRow {
  std::string id;
  std::string title = "Tema";
  std::string artist = "Artista";
  std::string album = "Album";
  std::string created_at = "2024-01-01T00:00:00+00:00";
  std::optional<std::string> file_path; // a unique fake path by default
  std::optional<std::string> genre;
  std::optional<std::string> format;
  std::optional<std::string> cover_path;
  std::optional<double> bpm;
  std::optional<std::string> musical_key;
  std::optional<double> replaygain_lufs;
  std::optional<double> replaygain_track_peak;
  // Bound as an integer: 0 for a file that is present, 1 for one marked missing.
  std::int64_t file_missing = 0;
};

class StoreTest : public ::testing::Test {
protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test reaches an empty db_.
  void SetUp() override {
    auto opened = open_database(dir_ / "vornix.db");
    ASSERT_TRUE(opened) << opened.error().to_string();
    db_.emplace(std::move(*opened));
  }

  Database& db() { return *db_; }
  const std::filesystem::path& folder() const { return dir_.path(); }

  // The assertion returns from this helper alone: a failed statement marks the test as failed, but
  // the test body goes on.
  void exec(std::string_view sql) {
    auto r = db().writer.execute_batch(sql);
    ASSERT_TRUE(r) << r.error().to_string() << " in " << sql;
  }

  void add_track(const TrackRow& t) {
    auto r = db().writer.execute(
        "INSERT INTO tracks (id, title, artist, album, duration_secs, file_path, created_at, genre, format, cover_path, "
        "bpm, musical_key, replaygain_lufs, replaygain_track_peak, file_missing) "
        "VALUES (?1, ?2, ?3, ?4, 200, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
        t.id, t.title, t.artist, t.album, t.file_path.value_or("/music/" + t.id + ".flac"), t.created_at, t.genre,
        t.format, t.cover_path, t.bpm, t.musical_key, t.replaygain_lufs, t.replaygain_track_peak, t.file_missing);
    ASSERT_TRUE(r) << r.error().to_string();
  }

  // A listen session with an explicit start (RFC 3339 text) and duration.
  void add_session(std::string_view track_id, std::string_view started_at, double secs, int completed = 0) {
    auto r = db().writer.execute(
        "INSERT INTO listen_sessions (track_id, started_at, duration_secs, completed) VALUES (?1, ?2, ?3, ?4)", track_id,
        started_at, secs, completed);
    ASSERT_TRUE(r) << r.error().to_string();
  }

  void add_play(std::string_view track_id, std::string_view played_at) {
    auto r = db().writer.execute("INSERT INTO play_history (track_id, played_at) VALUES (?1, ?2)", track_id, played_at);
    ASSERT_TRUE(r) << r.error().to_string();
  }

  // A failed query records a failure and yields -1, a value no row count equals, so the comparison
  // in the caller fails as well.
  std::int64_t count(std::string_view sql) {
    auto n = db().writer.query_int64(sql);
    EXPECT_TRUE(n) << n.error().to_string();
    return n.value_or(-1);
  }

  std::string text(std::string_view sql) {
    auto t = db().writer.query_text(sql);
    EXPECT_TRUE(t) << t.error().to_string();
    return t.value_or("<error>");
  }

  // Declared before db_ so that it is destroyed after it: the database closes while its folder
  // still exists.
  testing::TempDir dir_;
  std::optional<Database> db_;
};

// The current UTC time shifted by `secs`, in the stored RFC 3339 form.
inline std::string utc_offset_text(std::int64_t secs) {
  return rfc3339(std::chrono::system_clock::now() + std::chrono::seconds(secs));
}

} // namespace vornix::stores_test
