/*
 * Checks the journal that records how far a profile switch has come, one JSON line per phase in
 * core/active_profile.log. Phases are appended as the switch advances and the file is removed at
 * its end, so a journal left behind points to a switch that was cut. The tests pin the exact bytes
 * written, what the line reader accepts, and how the last line, together with an earlier start
 * line, becomes a GhostRecovery.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "vornix/base/clock.hpp"
#include "vornix/profiles/journal.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using P = TransitionPhase;

// Pins the bytes because journals outlive the run that wrote them. A phase without data is a bare
// string, one with data an object with a single key, and a missing source profile is written as
// null rather than left out.
TEST(SwitchJournal, AppendWritesOneCompactLinePerPhase) {
  TempDir dir;
  ManualClock clock;
  ASSERT_TRUE(append_switch_journal(dir.path(), P{P::Start{.from_profile_id = std::nullopt, .to_profile_id = "b"}}, clock));
  ASSERT_TRUE(append_switch_journal(dir.path(), P{P::AudioCleaned{}}, clock));
  ASSERT_TRUE(append_switch_journal(dir.path(), P{P::DbMounted{.profile_id = "b"}}, clock));
  EXPECT_EQ(read_file(dir / "core" / "active_profile.log"),
            R"({"at":"2023-11-14T22:13:20+00:00","phase":{"start":{"from_profile_id":null,"to_profile_id":"b"}}})"
            "\n"
            R"({"at":"2023-11-14T22:13:20+00:00","phase":"audio_cleaned"})"
            "\n"
            R"({"at":"2023-11-14T22:13:20+00:00","phase":{"db_mounted":{"profile_id":"b"}}})"
            "\n");
  ASSERT_TRUE(clear_switch_journal(dir.path()));
  EXPECT_FALSE(fs::exists(dir / "core" / "active_profile.log"));
  // Clearing twice succeeds: a journal that is already gone is the wanted state.
  EXPECT_TRUE(clear_switch_journal(dir.path()));
}

// The reader takes keys in any order, ignores unknown ones and also accepts the two-element array
// form, but it insists on both fields and on nothing following the value. A start line may lack
// from_profile_id, yet a bare "start" is refused because that phase carries data.
TEST(SwitchJournal, LineReader) {
  struct Case {
    std::string_view name;
    std::string_view line;
    bool ok;
    // Compared as a prefix, so the tail of a message, such as a position, may vary.
    std::string_view error_start;
  };
  const Case cases[] = {
      {"order free, extra key", R"({"phase":"vault_wiped","x":1,"at":"t"})", true, ""},
      {"array form", R"(["t","audio_cleaned"])", true, ""},
      {"complete", R"({"at":"t","phase":{"complete":{"profile_id":"p"}}})", true, ""},
      {"start without from", R"({"at":"t","phase":{"start":{"to_profile_id":"p"}}})", true, ""},
      {"only at", R"({"at":"t"})", false, "missing field `phase`"},
      {"one element", R"(["t"])", false, "invalid length 1, expected struct ProfileJournalEntry with 2 elements"},
      {"three elements", R"(["t","vault_wiped",1])", false, ""},
      {"bare start", R"({"at":"t","phase":"start"})", false, "invalid type: string \"start\", expected struct variant TransitionPhase::Start"},
      {"unknown kind", R"({"at":"t","phase":"paused"})", false, "unknown variant `paused`"},
      {"db_mounted without id", R"({"at":"t","phase":{"db_mounted":{}}})", false, "missing field `profile_id`"},
      {"trailing text", R"({"at":"t","phase":"vault_wiped"} x)", false, ""},
      {"empty", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = parse_journal_line(c.line);
    EXPECT_EQ(entry.has_value(), c.ok);
    if (!entry) {
      EXPECT_TRUE(entry.error().message().starts_with(c.error_start)) << entry.error().message();
    }
  }
}

// The last non-blank line decides. "complete" means nothing was cut; other phases give a ghost if
// a target is known. For vault_wiped the target "b" comes from the earlier start line, and without
// such a line audio_cleaned yields none. The source profile is reported just when start itself is
// last.
TEST(SwitchJournal, GhostRecoveryRule) {
  const std::string start = R"({"at":"t","phase":{"start":{"from_profile_id":"a","to_profile_id":"b"}}})";
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<GhostRecovery> ghost;
  };
  const Case cases[] = {
      {"start last", start + "\n", GhostRecovery{"b", "start", "a"}},
      {"vault_wiped after start", start + "\n" + R"({"at":"t","phase":"audio_cleaned"})" + "\n" + R"({"at":"t","phase":"vault_wiped"})" + "\n",
       GhostRecovery{"b", "vault_wiped", std::nullopt}},
      {"db_mounted", start + "\n" + R"({"at":"t","phase":{"db_mounted":{"profile_id":"b"}}})" + "\n", GhostRecovery{"b", "db_mounted", std::nullopt}},
      {"complete", start + "\n" + R"({"at":"t","phase":{"complete":{"profile_id":"b"}}})" + "\n", std::nullopt},
      {"blank lines and crlf", start + "\r\n\n  \r\n", GhostRecovery{"b", "start", "a"}},
      {"audio_cleaned without start", R"({"at":"t","phase":"audio_cleaned"})" "\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "core" / "active_profile.log", c.text);
    auto ghost = detect_ghost_recovery(dir.path());
    ASSERT_TRUE(ghost) << ghost.error().to_string();
    EXPECT_EQ(*ghost, c.ghost);
  }
  TempDir none;
  // No journal file is the ordinary case after a finished switch, so it is an empty answer and not
  // an error.
  EXPECT_EQ(detect_ghost_recovery(none.path()).value(), std::nullopt);

  TempDir cut;
  // A cut last line is reported as an error here. The start-up code handles it further: the
  // lifecycle tests expect a ghost with phase "unknown" there.
  write_file(cut / "core" / "active_profile.log", start + "\n" + R"({"at":"t","pha)");
  auto broken = detect_ghost_recovery(cut.path());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "parsear última línea del journal de perfil");
  // The breadcrumb names the target and the phase; the source "a" does not appear in it.
  EXPECT_EQ(ghost_recovery_breadcrumb(GhostRecovery{"b", "start", "a"}), "transición incompleta detectada hacia b (fase: start)");
}

} // namespace
} // namespace vornix
