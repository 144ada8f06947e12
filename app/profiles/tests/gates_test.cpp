/*
 * Checks the PIN lock-out and the EULA acceptance of profiles against real folders in a temporary
 * directory. A PIN hash in vault.json is what guesses are compared with, while failed guesses are
 * counted in pin-gate.json beside it. Time comes from a ManualClock, so lock-outs are crossed by
 * advancing it, and a second clock or manager-free call on the same folder stands in for a
 * restart. Disk trouble is produced with a file size limit or with FaultyFileOps, to show when a
 * failed record refuses the check. The EULA test edits profile.json in several workspaces and then
 * runs the back-fill over them.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <filesystem>

#include "vornix/base/clock.hpp"
#include "vornix/base/faulty_file_ops.hpp"
#include "vornix/profiles/creation_pin_hash.hpp"
#include "vornix/profiles/gates.hpp"
#include "vornix/profiles/registry.hpp"
#include "vornix/profiles/workspace.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/vault/vault.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using namespace std::chrono_literals;

// As in the application, profiles read a folder's PIN through the vault (every test of this program).
[[maybe_unused]] const bool kProfilesReadPinsThroughTheVault = (install_profile_vault_access(), true);

// Stores the hash, not the PIN, as the later checks expect to find it in vault.json. The folder
// need not exist beforehand, since the tests call this on a bare temporary directory.
void write_pin(const fs::path& folder, std::string_view pin) {
  write_file(folder / "vault.json", "{\"pin_hash\": \"" + hash_profile_pin(pin).value() + "\"}");
}

// The lock-out lives in pin-gate.json, so a new clock and fresh calls on the same folder still
// meet it.
TEST(PinGate, LockOutAfterFiveWrongPinsSurvivesARestart) {
  TempDir dir;
  const fs::path folder = dir / "profiles" / "p";
  write_pin(folder, "1234");
  ManualClock clock;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // A wrong PIN is a normal answer holding false. The error side is reserved for checks that
    // were refused, which is why the result is tested before it is dereferenced.
    auto r = verify_other_profile_pin(folder, "9999", clock);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  // The right PIN is not even looked at during the lock-out.
  auto locked = verify_other_profile_pin(folder, "1234", clock);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "Demasiados intentos — espera 30 s");

  // A new ManualClock begins at the same instant as the first one. After 29.5 s the 30 s lock-out
  // has 0.5 s left, shown rounded up as 1 s; another 0.6 s makes 30.1 s and the PIN is looked at
  // again.
  ManualClock after_restart;
  after_restart.advance(29'500ms);
  EXPECT_EQ(require_profile_pin(folder, "1234", after_restart).error().message(), "Demasiados intentos — espera 1 s");
  after_restart.advance(600ms);
  EXPECT_TRUE(require_profile_pin(folder, "1234", after_restart));
  // A correct PIN removes the record, so earlier failures do not carry over.
  EXPECT_FALSE(fs::exists(folder / "pin-gate.json"));
}

// Input that could not be a PIN is turned away before the comparison, so a typing slip costs no
// attempt.
TEST(PinGate, RuleBreakingPinsAreNotCounted) {
  TempDir dir;
  const fs::path folder = dir / "profiles" / "p";
  write_pin(folder, "1234");
  ManualClock clock;
  // Six rounds are one more than the five failures that start a lock-out; if these were counted,
  // the sixth would get the waiting text instead.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(require_profile_pin(folder, "12a4", clock).error().message(), "El PIN solo puede contener números");
  EXPECT_EQ(require_profile_pin(folder, "123", clock).error().message(), "El PIN debe tener entre 4 y 8 dígitos");
  EXPECT_EQ(require_profile_pin(folder, std::nullopt, clock).error().message(), "PROFILE_PIN_REQUIRED: Se requiere el PIN del perfil");
  EXPECT_EQ(require_profile_pin(folder, "0000", clock).error().message(), "PROFILE_PIN_INVALID: PIN incorrecto");
  // Of the nine refused calls above, just "0000" was well formed and wrong, hence a count of 1.
  EXPECT_EQ(json::from_text<PinGateRecord>(read_file(folder / "pin-gate.json")).value().failed_attempts, 1u);
}

// The refusal's text, or "accepted"; never reads the error of a success.
template <class R>
std::string refusal(const R& r) {
  return r ? std::string("accepted") : r.error().message();
}

// Runs one full round of failures and leaves the folder locked. It must start outside a lock-out,
// because a refused check fails the ASSERT. That ASSERT leaves this helper only, not the calling
// test.
void five_wrong(const fs::path& folder, const Clock& clock) {
  for (int i = 0; i < 5; ++i) {
    auto r = verify_other_profile_pin(folder, "9999", clock);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(*r);
  }
}

TEST(PinGate, EveryFurtherFiveFailuresDoubleTheLockOutUpToADay) {
  TempDir dir;
  const fs::path folder = dir / "profiles" / "p";
  write_pin(folder, "1234");
  ManualClock clock;
  // Seconds per round: 30 doubled eleven times is 61440, and the next doubling, 122880, is cut to
  // the day's 86400. The repeated last value shows that the cap holds in a further round.
  const std::int64_t expected[] = {30, 60, 120, 240, 480, 960, 1920, 3840, 7680, 15360, 30720, 61440, 86400, 86400};
  for (std::size_t round = 0; round < std::size(expected); ++round) {
    SCOPED_TRACE(round);
    five_wrong(folder, clock);
    // The clock has not moved since the fifth failure, so the full length is still reported. This
    // call asks about the lock-out without offering a PIN.
    EXPECT_EQ(refusal(check_pin_lockout(folder, clock)),
              "Demasiados intentos — espera " + std::to_string(expected[round]) + " s");
    // A restart reads the same lock-out back.
    ManualClock restarted;
    // The second clock must show the same time, or the remaining seconds would differ from the
    // first answer.
    restarted.set(clock.now());
    EXPECT_EQ(refusal(verify_other_profile_pin(folder, "1234", restarted)),
              "Demasiados intentos — espera " + std::to_string(expected[round]) + " s");
    // Advances by exactly the lock-out's length, so the next round also proves that guesses are
    // taken again at the very second it ends.
    clock.advance(std::chrono::seconds(expected[round]));
  }
  // The level reached is kept in the record along with the failures; it is what makes the next
  // lock-out longer, and it ends at the top level.
  EXPECT_EQ(json::from_text<PinGateRecord>(read_file(folder / "pin-gate.json")).value().lockouts, kPinTopLockoutLevel);

  // The right PIN clears the record: the next five failures start again at 30 s.
  ASSERT_TRUE(require_profile_pin(folder, "1234", clock));
  EXPECT_FALSE(fs::exists(folder / "pin-gate.json"));
  five_wrong(folder, clock);
  EXPECT_EQ(refusal(check_pin_lockout(folder, clock)), "Demasiados intentos — espera 30 s");
}

// Writes beyond a few bytes fail (EFBIG) while it lives; root is bound by it too.
class FileSizeLimit {
public:
  // Exceeding the limit raises SIGXFSZ, which by default ends the process, so the signal is
  // ignored before the limit drops. Just the soft limit is lowered: the hard one stays, which lets
  // an unprivileged process raise the soft limit again.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved_;
    small.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &small);
  }
  // Undoes the steps in reverse, so the signal stays ignored until the old limit is back.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }
  // A copy would restore the process-wide settings a second time, possibly in the middle of
  // another limit's life.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
  // Settings found at construction, handed back by the destructor.
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(PinGate, ARecordThatCannotBeKeptRefusesTheCheck) {
  TempDir dir;
  const fs::path folder = dir / "profiles" / "p";
  write_pin(folder, "1234");
  ManualClock clock;
  {
    // Set after write_pin, whose file would not fit in four bytes either. The enclosing block
    // lifts the limit before the next part creates a folder.
    FileSizeLimit limit(4);
    // Eight tries go past the five that would lock, and the text stays the same: the refusal comes
    // from the failed write, not from a lock-out.
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(refusal(verify_other_profile_pin(folder, "9999", clock)), "no se pudo registrar el intento de PIN");
    }
    // The right PIN is not answered either, so no guess goes uncounted.
    EXPECT_EQ(refusal(verify_other_profile_pin(folder, "1234", clock)), "no se pudo registrar el intento de PIN");
  }

  // A record that is there but cannot be read refuses as well.
  fs::create_directories(folder / "pin-gate.json");
  // A directory under the record's name exists but cannot be read as a file, which must not be
  // taken for "no failures yet".
  EXPECT_EQ(refusal(require_profile_pin(folder, "1234", clock)), "no se pudo leer el registro de intentos de PIN");
  EXPECT_EQ(refusal(check_pin_lockout(folder, clock)), "no se pudo leer el registro de intentos de PIN");
}

// A full data disk keeps no one out and lets no one guess: the right PIN still opens, a wrong one is refused and says
// the disk is full, and every attempt counts toward the lock-out for the rest of the run. Any other failure to record
// the attempt still refuses the check.
TEST(PinGate, AFullDataDiskStillTakesTheRightPinAndCountsTheWrongOnes) {
  // A used-up quota (EDQUOT) is treated like a full disk (ENOSPC).
  for (const int full : {ENOSPC, EDQUOT}) {
    SCOPED_TRACE(full);
    TempDir dir;
    const fs::path folder = dir / "profiles" / "p";
    write_pin(folder, "1234");
    ManualClock clock;
    FaultyFileOps disk;
    // The fault stays in force for the repeated calls below, so no attempt in this part reaches
    // the disk.
    disk.fail(FileOp::CreateNew, full, -1);
    const FileEnv env{.ops = &disk};
    EXPECT_EQ(refusal(verify_other_profile_pin(folder, "9999", clock, nullptr, env)), kPinWrongDiskFullText);
    auto right = verify_other_profile_pin(folder, "1234", clock, nullptr, env);
    ASSERT_TRUE(right) << right.error().to_string();
    EXPECT_TRUE(*right);
    // The match cleared the count kept in memory: five wrong ones from here start the lock-out.
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      // Had the first wrong PIN still counted, the fourth one here would be the fifth failure and
      // this loop's last round would get the waiting text.
      EXPECT_EQ(refusal(verify_other_profile_pin(folder, "9999", clock, nullptr, env)), kPinWrongDiskFullText);
    }
    EXPECT_EQ(refusal(verify_other_profile_pin(folder, "1234", clock, nullptr, env)), "Demasiados intentos — espera 30 s");
    // Checking against a hash passed in shares the count kept for the folder, so switching to the
    // other function does not get round the lock-out.
    const std::string hash = *load_profile_vault_config(folder)->pin_hash;
    EXPECT_EQ(refusal(verify_pin_hash_gated(folder, hash, "1234", clock, env)), "Demasiados intentos — espera 30 s");
    EXPECT_FALSE(fs::exists(folder / "pin-gate.json"));
    // One second beyond the 30 s lock-out, measured on the same clock that started it.
    clock.advance(31s);
    auto after = verify_pin_hash_gated(folder, hash, "1234", clock, env);
    ASSERT_TRUE(after) << after.error().to_string();
    EXPECT_TRUE(*after);

    // Room again: the count is on the record as always.
    auto wrong = verify_other_profile_pin(folder, "9999", clock);
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(*wrong);
    // The match just before cleared the count in memory, so the first recorded failure is number
    // 1.
    EXPECT_EQ(json::from_text<PinGateRecord>(read_file(folder / "pin-gate.json"))->failed_attempts, 1u);

    // A read-only file system is not a full disk: even the right PIN is refused when the attempt
    // cannot be recorded for this reason.
    FaultyFileOps read_only;
    read_only.fail(FileOp::CreateNew, EROFS, -1);
    EXPECT_EQ(refusal(verify_other_profile_pin(folder, "1234", clock, nullptr, {.ops = &read_only})),
              "no se pudo registrar el intento de PIN");
  }
}

// A record that cannot be understood might have held a lock-out, so it counts as the worst case
// rather than as no record.
TEST(PinGate, ADamagedRecordIsKeptAsideAndLocksForTheLongestLockOut) {
  struct Case {
    std::string_view name;
    std::string text;
  };
  const Case cases[] = {{"cut", R"({"failed_attempts": 4, "locked_)"},
                        {"emptied", "{}x"},
                        {"not utf-8", "{\"failed_attempts\": \xff}"},
                        {"wrong type", R"({"failed_attempts": "none"})"},
                        {"unreadable stamp", R"({"failed_attempts": 0, "locked_until": "soon", "lockouts": 3})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = dir / "profiles" / "p";
    write_pin(folder, "1234");
    write_file(folder / "pin-gate.json", c.text);
    ManualClock clock;
    // The PIN offered is the right one; the lock-out is applied before it is compared.
    EXPECT_EQ(refusal(require_profile_pin(folder, "1234", clock)), "Demasiados intentos — espera 86400 s");
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().starts_with("pin-gate.json.corrupt-")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    // The damaged bytes are kept unchanged under a new name, while a valid record at the top level
    // takes the old place.
    EXPECT_EQ(read_file(kept[0]), c.text);
    const auto rec = json::from_text<PinGateRecord>(read_file(folder / "pin-gate.json")).value();
    EXPECT_EQ(rec.lockouts, kPinTopLockoutLevel);
    // 24 hours are exactly the 86400 s announced above.
    clock.advance(std::chrono::hours(24));
    EXPECT_TRUE(require_profile_pin(folder, "1234", clock));
  }
}

TEST(PinGate, ProfilesWithoutPinOpenWithAnything) {
  TempDir dir;
  ManualClock clock;
  fs::create_directories(dir / "a");
  EXPECT_TRUE(require_profile_pin(dir / "a", std::nullopt, clock));
  write_file(dir / "b" / "vault.json", R"({"pin_hash": ""})");
  // One digit would break the length rule of four to eight, so that rule is not applied to a
  // profile without a PIN.
  EXPECT_TRUE(require_profile_pin(dir / "b", "9", clock));
}

// Acceptance is stored per workspace in profile.json. The four ids stand for the current version
// accepted, an older one accepted, nothing accepted, and a registry entry without a workspace.
TEST(EulaGate, AcceptAndBackfill) {
  TempDir dir;
  ManualClock clock;
  ProfilesRegistry reg;
  for (const char* id : {"done", "old", "none", "broken"})
    reg.profiles.push_back(ProfileEntry{.id = id, .slug = id, .display_name = id, .created_at = "t"});
  ASSERT_TRUE(save_profiles_registry(dir.path(), reg));
  for (const char* id : {"done", "old", "none"}) {
    ASSERT_TRUE(create_profile_workspace(dir.path(), *find_profile_entry(reg, id)));
  }
  // Accepted directly, before the back-fill, so that the later comparison has a file the back-fill
  // should leave alone.
  ASSERT_TRUE(accept_profile_eula(dir.path(), "done", "2.1", false, clock));
  // Accepting 2.0 is refused, as shown below, so the older version is written straight into the
  // config.
  auto old = load_workspace_config(profile_paths(dir.path(), "old").profile_json).value();
  old.eula_accepted_version = "2.0";
  ASSERT_TRUE(save_workspace_config(profile_paths(dir.path(), "old").profile_json, old));

  // The version must match exactly: "2.1 " with its trailing space is not trimmed.
  for (std::string_view v : {"2.0", "2.1 ", ""}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(accept_profile_eula(dir.path(), "none", v, false, clock).error().message(), "EULA_VERSION_MISMATCH: versión no reconocida");
  }
  EXPECT_FALSE(profile_eula_accepted(profile_paths(dir.path(), "none").profile_json));
  EXPECT_EQ(accept_profile_eula(dir.path(), "broken", "2.1", false, clock).error().message(), "leer perfil broken");
  // An id that is no plain folder name ends in the same error as a workspace that cannot be read.
  EXPECT_EQ(accept_profile_eula(dir.path(), "..", "2.1", false, clock).error().message(), "leer perfil ..");

  const auto done_before = read_file(profile_paths(dir.path(), "done").profile_json);
  // Succeeds although "broken" has no workspace, so one unreadable profile does not stop the
  // others.
  ASSERT_TRUE(backfill_profile_eulas(dir.path(), clock));
  // Byte equality, including updated_at, shows that a profile already on 2.1 is not rewritten.
  EXPECT_EQ(read_file(profile_paths(dir.path(), "done").profile_json), done_before);
  for (const char* id : {"old", "none"}) {
    SCOPED_TRACE(id);
    auto cfg = load_workspace_config(profile_paths(dir.path(), id).profile_json).value();
    EXPECT_EQ(cfg.eula_accepted_version, "2.1");
    // Marks an acceptance carried over from the global one, as opposed to one given in the profile
    // itself.
    EXPECT_TRUE(cfg.eula_implied_by_global);
    EXPECT_EQ(cfg.updated_at, "2023-11-14T22:13:20+00:00");
  }
}

} // namespace
} // namespace vornix
