// The insights database and the monthly recompute, on real SQLite files, with the local zone fixed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "vornix/base/json.hpp"
#include "vornix/curator/insights.hpp"
#include "vornix/db/database.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;

// Points the process's local zone at `tz` for a scope.
class LocalZone {
public:
  // The old value is copied because the pointer from getenv may stop being valid once setenv
  // changes the variable. tzset then makes the C library read the new zone.
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // An unset TZ is not the same as an empty one, so the variable is removed again if it was absent
  // before. Without the second tzset, later tests could still run in this zone.
  ~LocalZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

private:
  std::optional<std::string> old_;
};

// Gives each test its own folder with an empty library database. The helpers write tracks and
// sessions into it, and recompute and insights work on the same folder, so the tests go through
// the real files.
class Insights : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = open_database(dir_ / "vornix.db");
    ASSERT_TRUE(opened) << opened.error().to_string();
    library_.emplace(std::move(*opened));
  }

  // ASSERT_TRUE leaves only this helper, not the test that called it; the failure is still
  // recorded against the test.
  void exec(std::string_view sql) {
    auto r = library_->writer.execute_batch(sql);
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // The file path is built from the id, so tracks with different ids also get different paths. An
  // absent genre or tempo is bound as NULL.
  void add_track(std::string_view id, std::string_view artist, std::optional<std::string> genre,
                 std::optional<double> bpm = std::nullopt) {
    auto r = library_->writer.execute(
        "INSERT INTO tracks (id, title, artist, album, duration_secs, file_path, created_at, genre, bpm) "
        "VALUES (?1, 'Tema', ?2, 'Album', 200, ?3, '2024-01-01T00:00:00+00:00', ?4, ?5)",
        id, artist, "/music/" + std::string(id) + ".flac", genre, bpm);
    ASSERT_TRUE(r) << r.error().to_string();
  }
  void add_session(std::string_view track, std::string_view started_at, double secs) {
    auto r = library_->writer.execute(
        "INSERT INTO listen_sessions (track_id, started_at, duration_secs, completed) VALUES (?1, ?2, ?3, 1)", track, started_at,
        secs);
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // ASSERT macros need a void function, so a failure is recorded with EXPECT and an empty
  // biography is returned, which lets the calling test go on.
  MusicBiography recompute() {
    auto bio = recompute_monthly_insights(dir_.path());
    EXPECT_TRUE(bio) << bio.error().to_string();
    return bio.value_or(MusicBiography{});
  }
  InsightsDb insights() {
    auto db = open_insights_db(dir_.path());
    EXPECT_TRUE(db) << db.error().to_string();
    return std::move(*db);
  }

  // Declared before `library_` so that it is destroyed after it: the database is closed before its
  // folder goes away.
  testing::TempDir dir_;
  std::optional<Database> library_;
};

// Returns the first match as a pointer into `bio`, so it may be used only while that biography
// lives and its moments stay unchanged. Null means no such moment.
const AnchorMoment* find_moment(const MusicBiography& bio, std::string_view type, std::string_view target) {
  for (const auto& m : bio.anchor_moments)
    if (m.event_type == type && m.target_id == target) return &m;
  return nullptr;
}

TEST(InsightsDb, OpenCreatesTheFolderAndReopeningKeepsRows) {
  testing::TempDir dir;
  const fs::path folder = dir / "profiles" / "a";
  {
    // The inner scope closes this connection, so the checks below read what reached the file and
    // not what one open connection still holds.
    auto db = open_insights_db(folder);
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_TRUE(set_insight_meta(*db, "k", "1"));
    // Writing the same key again must replace its value: below, the key reads "2" and the table
    // holds one row.
    ASSERT_TRUE(set_insight_meta(*db, "k", "2"));
    ASSERT_TRUE(insert_anchor_moment(*db, {.event_type = "rhythm_shift", .target_id = "global", .moment_at = "x"}, "now"));
  }
  auto db = open_insights_db(folder);
  ASSERT_TRUE(db);
  EXPECT_EQ(get_insight_meta(*db, "k").value(), std::optional<std::string>("2"));
  EXPECT_EQ(db->conn.query_int64("SELECT COUNT(*) FROM insight_meta").value(), 1);
  EXPECT_EQ(get_insight_meta(*db, "never").value(), std::nullopt);
  // Absent labels are stored as NULL.
  EXPECT_EQ(db->conn
                .query_int64("SELECT COUNT(*) FROM anchor_moments WHERE target_label IS NULL AND "
                             "secondary_label IS NULL")
                .value(),
            1);
  EXPECT_EQ(db->conn.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_anchor_moments_at'").value(), 1);
  // Clearing removes the moments but must leave the meta values, as the last check shows.
  ASSERT_TRUE(clear_insights(*db));
  EXPECT_EQ(db->conn.query_int64("SELECT COUNT(*) FROM anchor_moments").value(), 0);
  EXPECT_EQ(get_insight_meta(*db, "k").value(), std::optional<std::string>("2"));
}

TEST(InsightsDb, DamagedFileIsMovedAsideAndLogged) {
  testing::TempDir dir;
  const fs::path file = dir / "vornix-insights.db";
  {
    std::ofstream out(file, std::ios::binary);
    // These bytes lack the header every SQLite database starts with, so the file cannot be read as
    // one. The stream's scope ends before the open, which makes sure they are on disk.
    out << std::string(8192, 'x');
  }
  ::testing::internal::CaptureStderr();
  auto db = open_insights_db(dir.path());
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_NE(log.find("DB cuarentena: "), std::string::npos) << log;
  // Exactly one backup is expected, named with the corrupt prefix and the .db.bak ending; whatever
  // stands between the two is left unchecked.
  int backups = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("vornix-insights_corrupt_") && name.ends_with(".db.bak")) ++backups;
  }
  EXPECT_EQ(backups, 1);
  // Reading from the replacement shows that it has its tables and starts out empty.
  auto bio = read_music_biography(*db);
  ASSERT_TRUE(bio);
  EXPECT_TRUE(bio->monthly_trends.empty());
}

// Only a damaged file is set aside. A directory under that name makes the open fail and must still
// be there afterwards.
TEST(InsightsDb, DirectoryInThePlaceOfTheFileIsNotMovedAndFails) {
  testing::TempDir dir;
  fs::create_directories(dir / "vornix-insights.db");
  EXPECT_FALSE(open_insights_db(dir.path()));
  EXPECT_TRUE(fs::is_directory(dir / "vornix-insights.db"));
}

TEST(InsightsDb, BiographyReadKeepsTheNewest24MonthsAnd40Moments) {
  testing::TempDir dir;
  auto db = open_insights_db(dir.path());
  ASSERT_TRUE(db);
  // Thirty months, from January 2020 (i = 0) to June 2022 (i = 29: 2020 + 2, month 5 + 1). The
  // newest 24 therefore start with June 2022, and 45000 seconds are 12.5 hours.
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(db->conn.execute("INSERT INTO monthly_summary (year, month, total_seconds, computed_at) VALUES (?1, ?2, "
                                 "45000, 'now')",
                                 2020 + i / 12, i % 12 + 1));
  // The leading zero makes text order equal number order: "09" sorts before "10", while a bare "9"
  // would sort after "49". The newest of the 50 moments is thus "49".
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(insert_anchor_moment(
        *db, {.event_type = "month_story", .target_id = "m", .moment_at = (i < 10 ? "0" : "") + std::to_string(i)}, "now"));
  // The stored value is not a number; the read must then report no shift instead of failing.
  ASSERT_TRUE(set_insight_meta(*db, "rhythm_shift_pct", "fast"));
  auto bio = read_music_biography(*db);
  ASSERT_TRUE(bio) << bio.error().to_string();
  ASSERT_EQ(bio->monthly_trends.size(), 24u);
  EXPECT_EQ(bio->monthly_trends.front().year, 2022);
  EXPECT_EQ(bio->monthly_trends.front().month, 6u);
  EXPECT_DOUBLE_EQ(bio->monthly_trends.front().total_hours, 12.5);
  ASSERT_EQ(bio->anchor_moments.size(), 40u);
  EXPECT_EQ(bio->anchor_moments.front().moment_at, "49");
  EXPECT_EQ(bio->rhythm_shift_pct, std::nullopt);
  const std::string text = json::to_text(*bio);
  EXPECT_NE(text.find(R"("total_seconds":45000.0,"total_hours":12.5)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("last_computed_at":null,"rhythm_shift_pct":null)"), std::string::npos) << text;
}

TEST_F(Insights, NoLibraryGivesTheEmptyBiographyAndCreatesNothing) {
  // The library has to be closed before its files are removed, or the open connection would still
  // hold them. The -wal and -shm files are SQLite's companions to the database and may already be
  // gone; fs::remove accepts that.
  library_.reset();
  fs::remove(dir_ / "vornix.db");
  fs::remove(dir_ / "vornix.db-wal");
  fs::remove(dir_ / "vornix.db-shm");
  auto bio = recompute();
  EXPECT_TRUE(bio.monthly_trends.empty());
  EXPECT_FALSE(bio.last_computed_at);
  EXPECT_FALSE(fs::exists(dir_ / kInsightsDbFileName));
}

// A negative offset without summer time, and a zone with summer time: the month boundary follows
// the local clock, not UTC.
TEST_F(Insights, MonthsFollowTheLocalZone) {
  struct Case {
    const char* tz;
    std::string started_at;
    int year;
    unsigned month;
  };
  // In the first case, 02:30 UTC on 1 March is 23:30 on 28 February at -03:00, so the listen
  // belongs to February; an hour later it is March. For Madrid in summer, 22:30 UTC on 30 June is
  // already 00:30 on 1 July.
  const Case cases[] = {
      {"America/Argentina/Buenos_Aires", "2025-03-01T02:30:00+00:00", 2025, 2},
      {"America/Argentina/Buenos_Aires", "2025-03-01T03:30:00+00:00", 2025, 3},
      {"Europe/Madrid", "2025-06-30T22:30:00+00:00", 2025, 7}, // summer time: +02:00
      {"Europe/Madrid", "2025-01-31T22:30:00+00:00", 2025, 1}, // winter time: +01:00
      {"UTC", "2025-06-30T22:30:00+00:00", 2025, 6},
  };
  add_track("t1", "A", "Rock", 120);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.started_at);
    // Set before the recompute and undone at the end of each round, so every case starts from the
    // zone the process had.
    LocalZone zone(c.tz);
    // Leaves one session per case, so exactly one month can appear.
    exec("DELETE FROM listen_sessions");
    add_session("t1", c.started_at, 60 + ++n); // a new id: a new fingerprint
    auto bio = recompute();
    ASSERT_EQ(bio.monthly_trends.size(), 1u);
    EXPECT_EQ(bio.monthly_trends[0].year, c.year);
    EXPECT_EQ(bio.monthly_trends[0].month, c.month);
    // The recompute's own times carry the local offset.
    ASSERT_TRUE(bio.last_computed_at);
    // This zone is the one whose offset can be checked at any time of year here: the time is that
    // of the test run, and in Madrid the offset would depend on the season.
    if (std::string_view(c.tz) == "America/Argentina/Buenos_Aires") {
      EXPECT_TRUE(bio.last_computed_at->ends_with("-03:00"));
    }
  }
}

TEST_F(Insights, MonthStoriesDiscoveriesAndRhythmShift) {
  LocalZone zone("UTC");
  add_track("a1", "A", "Rock", 100);
  add_track("a0", "A", "Rock", 100);
  add_track("b1", "B", std::nullopt, 110);
  add_track("c1", "  ", "Jazz", 110);
  // 45000 seconds are the 12.5 hours that both January texts must show.
  add_session("a1", "2025-01-05T10:00:00+00:00", 45000);
  add_session("a0", "2025-02-05T10:00:00+00:00", 100);
  add_session("b1", "2025-03-05T10:00:00+00:00", 200);
  add_session("b1", "2025-04-05T10:00:00+00:00", 200);
  add_session("c1", "2025-05-05T10:00:00+00:00", 200);
  add_session("a1", "2025-05-05T11:00:00+00:00", 29); // too short: counts nowhere but in the fingerprint
  auto bio = recompute();
  ASSERT_EQ(bio.monthly_trends.size(), 5u);
  const auto* jan = find_moment(bio, "month_story", "2025-01");
  ASSERT_NE(jan, nullptr);
  EXPECT_EQ(jan->narrative_es, "Enero 2025: escuchaste más a A. Género dominante: Rock (12.5 h).");
  EXPECT_EQ(jan->narrative_en, "January 2025: you listened most to A. Top genre: Rock (12.5 h).");
  EXPECT_EQ(jan->moment_at, "2025-01-01T00:00:00Z");
  const auto* mar = find_moment(bio, "month_story", "2025-03");
  ASSERT_NE(mar, nullptr);
  // Track b1 has no genre, and the story fills that label with a fixed word instead of leaving it
  // out.
  EXPECT_EQ(mar->secondary_label, "Unknown");
  // May: blank artists only.
  EXPECT_EQ(find_moment(bio, "month_story", "2025-05"), nullptr);
  // The front is May, as the newest month comes first. Its only countable session has a blank
  // artist; if the 29 seconds of artist A counted, A would be the top artist here.
  EXPECT_FALSE(bio.monthly_trends.front().top_artist);
  // The moment is filed under a0, although the January session that gives its date played a1.
  const auto* disc = find_moment(bio, "artist_discovery", "a0");
  ASSERT_NE(disc, nullptr);
  EXPECT_EQ(disc->narrative_es, "Descubriste a A \u2014 tu primera escucha fue el 5 Enero. Hoy es uno de tus favoritos.");
  // BPMs 100, 100, 110, 110, 110: older half 100, 100; newer 110 ×3 → +10 %.
  ASSERT_TRUE(bio.rhythm_shift_pct);
  EXPECT_NEAR(*bio.rhythm_shift_pct, 10.0f, 1e-4);
  const auto* shift = find_moment(bio, "rhythm_shift", "global");
  ASSERT_NE(shift, nullptr);
  EXPECT_EQ(shift->narrative_es, "Tu patrón rítmico ha cambiado un 10% hacia sonidos más rápidos.");
  EXPECT_EQ(shift->narrative_en, "Your rhythmic pattern shifted 10% toward faster sounds.");
}

TEST(InsightsRhythm, ShiftNeedsFourMonthsAndUsesTheHalves) {
  // Builds months that differ in tempo only; the other fields keep their defaults. The list runs
  // from oldest to newest.
  auto months = [](std::initializer_list<double> bpms) {
    std::vector<MonthAggregate> out;
    for (double b : bpms) out.push_back({.avg_bpm = b});
    return out;
  };
  // Three months are too few for a result, even with a clear rise in tempo.
  EXPECT_FALSE(compute_rhythm_shift(months({100, 110, 120})));
  // The change is measured against the older half: (100 - 110) / 110 is -9.09 %, while the reverse
  // order below gives (110 - 100) / 100, or +10 %.
  EXPECT_NEAR(compute_rhythm_shift(months({110, 110, 100, 100})).value(), -9.090909f, 1e-4);
  EXPECT_NEAR(compute_rhythm_shift(months({100, 100, 110, 110})).value(), 10.0f, 1e-4);
  // An older half of 0 offers no base for a percentage, so there is no result instead of a
  // division by zero.
  EXPECT_FALSE(compute_rhythm_shift(months({0, 0, 110, 110})));
}

TEST(InsightsLabels, DayMonthInTheTextsOwnOffset) {
  // Tokyo is chosen to be far from the texts' offset: 23:30 on 5 January at -03:00 is 11:30 on 6
  // January there. A label that used the local zone would say 6.
  LocalZone zone("Asia/Tokyo");
  EXPECT_EQ(day_month_label("2025-01-05T23:30:00-03:00", "es"), "5 Enero");
  EXPECT_EQ(day_month_label("2025-01-05T23:30:00-03:00", "en"), "January 5");
  EXPECT_EQ(day_month_label("2025-12-25 08:00:00+00:00", "es"), "25 Diciembre");
  // Text that is not a time comes back cut to its first ten characters, here including the
  // trailing space.
  EXPECT_EQ(day_month_label("yesterday at noon", "en"), "yesterday ");
}

TEST_F(Insights, UnchangedListeningWritesNothing) {
  LocalZone zone("UTC");
  add_track("a1", "A", "Rock", 100);
  add_session("a1", "2025-01-05T10:00:00+00:00", 300);
  auto first = recompute();
  ASSERT_TRUE(first.last_computed_at);
  // No session was added in between, so this run must hand back the stored biography along with
  // the time of the first computation.
  auto second = recompute();
  EXPECT_EQ(second.last_computed_at, first.last_computed_at);
  EXPECT_EQ(json::to_text(second), json::to_text(first));
}

// A rebuild that fails half-way leaves the previous biography as it was, never a partial one.
TEST_F(Insights, FailedRebuildKeepsThePreviousBiography) {
  LocalZone zone("UTC");
  add_track("a1", "A", "Rock", 100);
  add_session("a1", "2025-01-05T10:00:00+00:00", 300);
  const auto before = recompute();
  ASSERT_EQ(before.monthly_trends.size(), 1u);
  {
    auto db = insights();
    // The trigger refuses only discovery moments, so other rows can be written before it fires.
    // ABORT undoes just the failing statement in SQLite; earlier changes of the rebuild disappear
    // only if the recompute rolls them back itself.
    ASSERT_TRUE(db.conn.execute_batch("CREATE TRIGGER boom BEFORE INSERT ON anchor_moments "
                                      "WHEN NEW.event_type = 'artist_discovery' BEGIN SELECT RAISE(ABORT, 'boom'); END;"));
  }
  // Without a new session the fingerprint would be unchanged and the recompute would return early,
  // never reaching the trigger.
  add_session("a1", "2025-02-05T10:00:00+00:00", 300);
  EXPECT_FALSE(recompute_monthly_insights(dir_.path()));
  auto db = insights();
  auto after = read_music_biography(db);
  ASSERT_TRUE(after);
  EXPECT_EQ(json::to_text(*after), json::to_text(before));
  // The fingerprint must still be that of the first run. Had the failed run stored its own, the
  // next one would take the old biography for current and skip the rebuild.
  EXPECT_EQ(get_insight_meta(db, "source_fingerprint").value(), std::optional<std::string>("1:1"));
}

} // namespace
} // namespace vornix
