/*
 * Runs staged updates of an install folder from start to end, using shell scripts as the program
 * so that their exit status drives the start check. Each test builds a fresh InstallFixture,
 * stages files with their digests, lets run_delta_install swap them, and then reads the disk:
 * program, libraries, flags and journal. The tests of interrupted installs stop the run in a child
 * process after a named step and pass the data folder it leaves to recover_interrupted_install.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "vornix/base/ids.hpp"
#include "vornix/base/json.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/update/delta_install.hpp"
#include "vornix/update/journal.hpp"
#include "vornix/update/process_control.hpp"
#include "vornix/update/update_state.hpp"

using namespace vornix;
using namespace vornix::update;
using namespace std::chrono_literals;
using vornix::testing::read_file;
using vornix::testing::TempDir;
using vornix::testing::write_file;
namespace fs = std::filesystem;

namespace {

// An install folder with an old program, and the stage of 0.1.87 as the application prepares it.
struct InstallFixture {
  // Must stay first: members are initialised in order, and each path below is built from one above
  // it.
  TempDir dir;
  fs::path data = dir / "data";
  fs::path install = dir / "install";
  fs::path exe = install / "vornix";
  fs::path stage = data / "vornix-updates" / "stage" / "v0.1.87";
  // Both are counted by the callbacks of install_now only; a test that fills its own options
  // leaves them at 0.
  int relaunched = 0;
  int notices = 0;

  InstallFixture() {
    write_program(exe, "echo 0.1.86");
    write_file(install / "libvornix.so.1", "old lib");
  }
  static void write_program(const fs::path& p, const std::string& body) {
    write_file(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
  }
  // Stages files (name → content) and writes delta-install.json with their digests.
  void stage_files(const std::vector<std::pair<std::string, std::string>>& files, const std::string& mode = "bin_directory",
                   const std::string& install_dir = "") {
    json::Writer w(true);
    w.begin_object();
    w.key("version");
    w.string("0.1.87");
    w.key("install_dir");
    w.string(install_dir.empty() ? install.string() : install_dir);
    w.key("files");
    w.begin_array();
    for (const auto& [name, content] : files) {
      // A name with a slash goes into the manifest but no file is written for it, so "../evil"
      // cannot land outside the stage.
      if (name.find('/') == std::string::npos) {
        write_file(stage / "bin" / name, content);
        if (name == "vornix") fs::permissions(stage / "bin" / name, fs::perms::owner_all);
      }
      w.begin_object();
      w.key("name");
      w.string(name);
      w.key("sha256");
      // The digest comes from the content passed in, not from the staged file, so a test can
      // overwrite the file afterwards to get a mismatch.
      w.string(sha256_hex(content));
      w.end_object();
    }
    w.end_array();
    w.key("swap_mode");
    w.string(mode);
    w.end_object();
    write_file(stage / "delta-install.json", w.take());
  }
  // Runs the install with a short closing wait and with callbacks that only count, so no program
  // is relaunched. The callbacks hold a pointer to this fixture, which outlives the call.
  Status install_now() {
    DeltaInstallOptions o;
    o.close_grace = 200ms;
    o.smoke_limit = 5s;
    o.relaunch = [this](const fs::path&) -> Status {
      ++relaunched;
      return {};
    };
    o.rollback_notice = [this] { ++notices; };
    return run_delta_install(data, stage, exe, o);
  }
  // Reads the file again on each call, so it shows what a later run would find on disk. Call it
  // only once an install has written a valid journal.
  UpdateJournal journal() { return *json::from_text<UpdateJournal>(read_file(data / "vornix-updates" / "update-journal.json")); }
};

const std::string kNewProgram = "#!/bin/sh\necho 0.1.87\n";

} // namespace

TEST(DeltaInstall, SwapsVerifiesAndRecordsTheInstall) {
  InstallFixture s;
  // Set beforehand so that the install has a pending version to clear; at the end it has moved to
  // changelog_pending_version.
  ASSERT_TRUE(update_update_state(s.data, [](VornixUpdateState& st) { st.pending_version = "0.1.87"; }));
  s.stage_files({{"vornix", kNewProgram}, {"libvornix.so.1", "new lib"}, {"libvornix.so.2", "brand new"}});
  const auto r = s.install_now();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(read_file(s.exe), kNewProgram);
  EXPECT_EQ(read_file(s.install / "libvornix.so.1"), "new lib");
  EXPECT_EQ(read_file(s.install / "libvornix.so.1.prev"), "old lib");
  EXPECT_EQ(read_file(s.install / "vornix.prev"), "#!/bin/sh\necho 0.1.86\n");
  EXPECT_EQ(s.journal().phase, "completed");
  EXPECT_EQ(s.relaunched, 1);
  EXPECT_EQ(s.notices, 0);
  EXPECT_FALSE(fs::exists(s.stage));
  EXPECT_TRUE(fs::exists(s.data / "vornix-updates" / "install-success.json"));
  const auto st = *load_update_state(s.data);
  EXPECT_FALSE(st.pending_version);
  EXPECT_EQ(st.changelog_pending_version, "0.1.87");
}

TEST(DeltaInstall, AFailedVerificationRollsBackWhole) {
  InstallFixture s;
  // The start check fails after all three files were swapped. libvornix.so.2 has no old copy to
  // restore, so undoing its swap means removing it.
  s.stage_files({{"vornix", "#!/bin/sh\nexit 1\n"}, {"libvornix.so.1", "new lib"}, {"libvornix.so.2", "brand new"}});
  const auto r = s.install_now();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "verificacion post-instalacion fallo");
  EXPECT_EQ(read_file(s.exe), "#!/bin/sh\necho 0.1.86\n");
  EXPECT_EQ(read_file(s.install / "libvornix.so.1"), "old lib");
  EXPECT_FALSE(fs::exists(s.install / "libvornix.so.2"));
  EXPECT_EQ(read_file(s.data / "vornix-updates" / "install-failed.flag"), "verificacion post-instalacion fallo");
  EXPECT_TRUE(fs::exists(s.data / "safe-mode.flag"));
  EXPECT_EQ(s.journal().phase, "rolled_back");
  EXPECT_EQ(s.journal().error, "verificacion post-instalacion fallo");
  EXPECT_EQ(s.relaunched, 0);
  EXPECT_EQ(s.notices, 1);
  EXPECT_TRUE(fs::exists(s.stage)); // kept for inspection
}

// Each refusal has to come before the program is backed up: the old files are intact, and neither
// the safe-mode flag nor vornix.bak exists. A wrong digest and an unlisted file give the same
// message, ending in the file's name.
TEST(DeltaInstall, RefusalsBeforeAnythingChanges) {
  struct Case {
    const char* name;
    std::function<void(InstallFixture&)> prepare;
    std::string error_starts;
  };
  const Case cases[] = {
      {"digest mismatch",
       [](InstallFixture& s) {
         s.stage_files({{"vornix", kNewProgram}});
         write_file(s.stage / "bin" / "vornix", "tampered");
       },
       "archivo staged no verificado: vornix"},
      {"file without an entry",
       [](InstallFixture& s) {
         s.stage_files({{"vornix", kNewProgram}});
         write_file(s.stage / "bin" / "extra.so", "unlisted");
       },
       "archivo staged no verificado: extra.so"},
      {"name leaving the folder",
       [](InstallFixture& s) {
         s.stage_files({{"../evil", "x"}}, "list");
       },
       "parsear delta-install.json: nombre de archivo no válido: ../evil"},
      {"install dir elsewhere",
       [](InstallFixture& s) {
         s.stage_files({{"vornix", kNewProgram}}, "bin_directory", "/tmp");
       },
       "delta-install.json: install_dir no es la carpeta del programa: /tmp"},
      {"no manifest", [](InstallFixture&) {}, "leer delta-install.json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallFixture s;
    c.prepare(s);
    const auto r = s.install_now();
    ASSERT_FALSE(r);
    // Only the start is compared, because the text after "leer delta-install.json: " is the cause
    // of the read error.
    EXPECT_TRUE(r.error().to_string().starts_with(c.error_starts)) << r.error().to_string();
    EXPECT_EQ(read_file(s.exe), "#!/bin/sh\necho 0.1.86\n");
    EXPECT_EQ(read_file(s.install / "libvornix.so.1"), "old lib");
    EXPECT_FALSE(fs::exists(s.data / "safe-mode.flag"));
    EXPECT_FALSE(fs::exists(s.data / "vornix-updates" / "vornix.bak"));
  }
}

TEST(DeltaInstall, ListModeMissingFileIsRefusedBeforeClosing) {
  InstallFixture s;
  s.stage_files({{"libvornix.so.1", "new lib"}, {"vornix", kNewProgram}}, "list");
  fs::remove(s.stage / "bin" / "vornix"); // listed, checked... then gone: refused before closing
  auto r = s.install_now();
  ASSERT_FALSE(r);
  // The missing file is the second entry. If each file were checked only at its own swap, this
  // first one would already be new.
  EXPECT_EQ(read_file(s.install / "libvornix.so.1"), "old lib");
}

// A start check that passes only after putting the old program back has not verified the install.
TEST(DeltaInstall, AProgramReplacedDuringTheCheckIsNotVerified) {
  InstallFixture s;
  // The script copies vornix.prev over itself and exits 0, so its exit status alone would pass.
  // The install must also notice that the file under the program's name is no longer the new one.
  s.stage_files({{"vornix", "#!/bin/sh\ncp \"$0.prev\" \"$0\"\nexit 0\n"}});
  const auto r = s.install_now();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "verificacion post-instalacion fallo");
  EXPECT_EQ(read_file(s.exe), "#!/bin/sh\necho 0.1.86\n");
  EXPECT_EQ(s.relaunched, 0);
}

namespace {

// Programs that start only beside the libraries of their own version.
const std::string kOldChecked = "#!/bin/sh\ngrep -qx 'old lib' \"$(dirname \"$0\")/libvornix.so.1\" || exit 1\n"
                                "[ ! -e \"$(dirname \"$0\")/libvornix.so.2\" ] || exit 1\necho 0.1.86\n";
// grep -x matches a whole line, and -q leaves only the exit status. Each script refuses the other
// version's libraries, so a start check also detects a mixed folder: the old program will not
// start while libvornix.so.2 is left behind.
const std::string kNewChecked = "#!/bin/sh\ngrep -qx 'new lib' \"$(dirname \"$0\")/libvornix.so.1\" || exit 1\n"
                                "grep -qx 'brand new' \"$(dirname \"$0\")/libvornix.so.2\" || exit 1\necho 0.1.87\n";

enum class Set { Old, New, Mixed };

// Compares exact contents, line ends included, so it suits tests that wrote kOldChecked and "old
// lib\n", not the fixture's defaults. A missing program or libvornix.so.1 reads as empty, which
// makes the set Mixed.
Set installed_set(const InstallFixture& s) {
  const std::string exe = fs::exists(s.exe) ? read_file(s.exe) : "";
  const std::string lib1 = fs::exists(s.install / "libvornix.so.1") ? read_file(s.install / "libvornix.so.1") : "";
  const bool lib2 = fs::exists(s.install / "libvornix.so.2");
  if (exe == kOldChecked && lib1 == "old lib\n" && !lib2) return Set::Old;
  if (exe == kNewChecked && lib1 == "new lib\n" && lib2 && read_file(s.install / "libvornix.so.2") == "brand new\n")
    return Set::New;
  return Set::Mixed;
}

// Runs the install in a child that ends itself (no clean-up, as a kill) right after `step`; `meddle`
// runs at every step before that.
int install_cut_after(InstallFixture& s, const std::string& step, const std::function<void(std::string_view)>& meddle = {}) {
  // The child works in the same folders, so the parent sees its effects on disk, while its changes
  // to objects in memory are lost.
  const pid_t pid = ::fork();
  if (pid == 0) {
    DeltaInstallOptions o;
    o.close_grace = 200ms;
    o.smoke_limit = 5s;
    o.relaunch = [](const fs::path&) -> Status { return {}; };
    o.rollback_notice = [] {};
    o.after_step = [&](std::string_view done) {
      if (meddle) meddle(done);
      // _exit runs no destructors, so the child neither tidies up the install nor deletes the
      // temporary folder that the parent still needs. `meddle` has already run for this step.
      if (done == step) ::_exit(42);
    };
    (void)run_delta_install(s.data, s.stage, s.exe, o);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 42 means that the step was reached. 0 means that the install returned without reaching it,
  // whether it succeeded or failed, and -1 that the child did not exit normally.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// A run cut off after any step leaves a program under its name, and the next updater run leaves the
// whole old set or the whole new set, which starts.
TEST(DeltaInstall, AnInstallCutOffAfterAnyStepLeavesOneWholeSet) {
  struct Case {
    std::string step;
    Set after_recovery;
  };
  // Three staged files give the step numbers 0 to 2. Up to "verifying" the new program has not
  // passed its start check, so recovery returns to the old set. From "relaunching" on it has
  // passed, and the new set stays.
  const Case cases[] = {
      {"installing", Set::Old},  {"recorded 0", Set::Old}, {"swapped 0", Set::Old}, {"recorded 1", Set::Old},
      {"swapped 1", Set::Old},   {"recorded 2", Set::Old}, {"swapped 2", Set::Old}, {"verifying", Set::Old},
      {"relaunching", Set::New}, {"installed", Set::New},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    InstallFixture s;
    write_file(s.exe, kOldChecked);
    write_file(s.install / "libvornix.so.1", "old lib\n");
    ASSERT_TRUE(update_update_state(s.data, [](VornixUpdateState& st) { st.pending_version = "0.1.87"; }));
    s.stage_files({{"libvornix.so.1", "new lib\n"}, {"libvornix.so.2", "brand new\n"}, {"vornix", kNewChecked}});
    // Shows that the old program starts in the prepared folder, so a failure after recovery cannot
    // come from the setup.
    ASSERT_TRUE(smoke_check_passes(s.exe, 5s));
    ASSERT_EQ(install_cut_after(s, c.step), 42);
    ASSERT_TRUE(fs::is_regular_file(s.exe)); // never a moment without the program

    const auto recovered = recover_interrupted_install(s.data);
    ASSERT_TRUE(recovered) << recovered.error().to_string();
    // Recovery returns true when it undid something and false when it left the folder as it was,
    // as it does once the new set is verified.
    EXPECT_EQ(*recovered, c.after_recovery == Set::Old);
    EXPECT_EQ(installed_set(s), c.after_recovery);
    EXPECT_TRUE(smoke_check_passes(s.exe, 5s));
    if (c.after_recovery == Set::Old) {
      EXPECT_EQ(s.journal().phase, "rolled_back");
      EXPECT_EQ(s.journal().error, std::string(kInterruptedInstallMessage));
      // The stage is whole again: the same install runs to the end.
      const auto again = s.install_now();
      ASSERT_TRUE(again) << again.error().to_string();
      EXPECT_EQ(installed_set(s), Set::New);
    }
  }
}

// A failed install cut off while it puts the old set back (its journal already says "failed") is
// undone by the next run, whatever step failed.
TEST(DeltaInstall, AnInstallCutOffWhileItRollsBackIsUndoneByTheNextRun) {
  struct Case {
    std::string name;
    std::string program;                                    // the new program
    std::function<void(const InstallFixture&)> at_relaunch; // breaks a step after the check
  };
  const Case cases[] = {
      {"the new program does not start", "#!/bin/sh\nexit 1\n", {}},
      {"the success record cannot be written", kNewChecked,
       [](const InstallFixture& s) { fs::create_directories(s.data / "vornix-updates" / "install-success.json" / "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallFixture s;
    write_file(s.exe, kOldChecked);
    write_file(s.install / "libvornix.so.1", "old lib\n");
    // Old and new content are equal, so comparing contents cannot show whether this file was
    // swapped. The rollback must still leave it in place.
    write_file(s.install / "libvornix.so.3", "same in both\n");
    s.stage_files({{"libvornix.so.1", "new lib\n"},
                   {"libvornix.so.2", "brand new\n"},
                   {"libvornix.so.3", "same in both\n"},
                   {"vornix", c.program}});
    ASSERT_EQ(install_cut_after(s, "failed",
                                [&](std::string_view step) {
                                  // Calling an empty std::function throws, so the first case needs
                                  // the second condition. The other case puts a non-empty folder
                                  // where install-success.json belongs, which makes the install
                                  // fail after its start check has passed.
                                  if (step == "relaunching" && c.at_relaunch) c.at_relaunch(s);
                                }),
              42);
    EXPECT_EQ(s.journal().phase, "failed");

    const auto recovered = recover_interrupted_install(s.data);
    ASSERT_TRUE(recovered) << recovered.error().to_string();
    EXPECT_TRUE(*recovered);
    EXPECT_EQ(installed_set(s), Set::Old);
    EXPECT_EQ(read_file(s.install / "libvornix.so.3"), "same in both\n");
    EXPECT_TRUE(smoke_check_passes(s.exe, 5s));
    EXPECT_EQ(s.journal().phase, "rolled_back");
    EXPECT_TRUE(s.journal().swaps.empty());
    // Undone once: a later run finds nothing to do.
    EXPECT_FALSE(*recover_interrupted_install(s.data));
  }
}

// A failed install that runs to its end leaves the old set (a file the new version did not change
// included) and no swap left to undo.
TEST(DeltaInstall, AFailedInstallLeavesNoSwapToUndo) {
  InstallFixture s;
  write_file(s.exe, kOldChecked);
  write_file(s.install / "libvornix.so.1", "old lib\n");
  write_file(s.install / "libvornix.so.3", "same in both\n");
  s.stage_files({{"libvornix.so.1", "new lib\n"},
                 {"libvornix.so.2", "brand new\n"},
                 {"libvornix.so.3", "same in both\n"},
                 {"vornix", "#!/bin/sh\nexit 1\n"}});
  const auto r = s.install_now();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "verificacion post-instalacion fallo");
  // The same end state as after a recovery by a later run, reached here within the one call.
  EXPECT_EQ(installed_set(s), Set::Old);
  EXPECT_EQ(read_file(s.install / "libvornix.so.3"), "same in both\n");
  EXPECT_EQ(s.journal().phase, "rolled_back");
  EXPECT_TRUE(s.journal().swaps.empty());
  EXPECT_FALSE(*recover_interrupted_install(s.data));
}

// While an install holds its lock, a start or another updater run leaves its half-done swaps alone.
TEST(DeltaInstall, ARunningInstallIsNotRolledBackUnderIt) {
  InstallFixture s;
  s.stage_files({{"libvornix.so.1", "new lib"}, {"vornix", kNewProgram}});
  // Keeps three outcomes apart: no value if the callback never got to the call, an error if
  // recovery failed, and false if it left the swaps alone.
  std::optional<Result<bool>> seen;
  DeltaInstallOptions o;
  o.close_grace = 200ms;
  o.relaunch = [](const fs::path&) -> Status { return {}; };
  o.after_step = [&](std::string_view step) {
    // Called from inside the running install, so the lock has to hold back a caller in the same
    // process as well.
    if (step == "swapped 0") seen = recover_interrupted_install(s.data);
  };
  ASSERT_TRUE(run_delta_install(s.data, s.stage, s.exe, o));
  ASSERT_TRUE(seen && *seen);
  EXPECT_FALSE(**seen);
  EXPECT_EQ(read_file(s.exe), kNewProgram);
  EXPECT_EQ(s.journal().phase, "completed");
}

// A rollback whose program backup does not restore still leaves the flags and the notice.
TEST(DeltaInstall, AFailedRestoreStillWritesTheFlagsAndTheNotice) {
  InstallFixture s;
  s.stage_files({{"vornix", "#!/bin/sh\nexit 1\n"}});
  DeltaInstallOptions o;
  o.close_grace = 200ms;
  o.smoke_limit = 5s;
  int notices = 0;
  o.rollback_notice = [&] { ++notices; };
  // The backup's record no longer matches it once written: its restore fails.
  o.after_step = [&](std::string_view step) {
    // At this step the backup has been recorded and the failing start check has not yet led to the
    // rollback, which will then find a backup that does not match.
    if (step == "verifying") write_file(s.data / "vornix-updates" / "vornix.bak", "damaged");
  };
  const auto r = run_delta_install(s.data, s.stage, s.exe, o);
  ASSERT_FALSE(r);
  // The original cause stays in front, and the restore error is added behind it.
  EXPECT_TRUE(r.error().to_string().starts_with("verificacion post-instalacion fallo")) << r.error().to_string();
  EXPECT_NE(r.error().to_string().find("vornix.bak no coincide con su registro"), std::string::npos);
  EXPECT_TRUE(fs::exists(s.data / "vornix-updates" / "install-failed.flag"));
  EXPECT_TRUE(fs::exists(s.data / "safe-mode.flag"));
  EXPECT_EQ(notices, 1);
}

// A relaunch that fails after the install was recorded is no failed install.
TEST(DeltaInstall, ARelaunchErrorAfterTheInstallIsASuccess) {
  InstallFixture s;
  ASSERT_TRUE(update_update_state(s.data, [](VornixUpdateState& st) { st.pending_version = "0.1.87"; }));
  s.stage_files({{"vornix", kNewProgram}});
  DeltaInstallOptions o;
  o.close_grace = 200ms;
  o.relaunch = [](const fs::path&) -> Status { return fail("lanzar vornix: sin escritorio"); };
  const auto r = run_delta_install(s.data, s.stage, s.exe, o);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(s.journal().phase, "completed");
  // The relaunch error is kept in the journal's message, while the phase stays "completed" and no
  // failure flag is written.
  EXPECT_NE(s.journal().message.find("no se pudo relanzar Vornix"), std::string::npos);
  EXPECT_FALSE(fs::exists(s.data / "vornix-updates" / "install-failed.flag"));
  EXPECT_EQ(read_file(s.exe), kNewProgram);
}
