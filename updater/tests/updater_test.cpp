/*
 * Exercises the updater on throwaway install folders, both as the built program named by
 * VORNIX_UPDATER and by direct calls where a test needs short time limits or its own relaunch. The
 * Install fixture gives a test its own old program, library, package and data folder; the test
 * then compares files, flags, journal and exit codes. The installed "applications" are small shell
 * scripts, so a test decides itself how a version behaves when it is checked. The window tests run
 * the program once without a display and once on a virtual one.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "update_test_util.hpp"
#include "virtual_display.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/process.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/update/journal.hpp"
#include "vornix/update/process_control.hpp"
#include "vornix/update/update_state.hpp"
#include "vornix/updater/updater.hpp"

using namespace vornix;
using namespace vornix::updater;
using namespace std::chrono_literals;
using vornix::testing::read_file;
using vornix::testing::TempDir;
using vornix::testing::write_file;
using vornix::update::testing::random_bytes_seeded;
using vornix::update::testing::run;
namespace fs = std::filesystem;

namespace {

// The old and new programs both exit with 0 whatever their arguments are, and differ in their
// text, so comparing the file's content tells which one is installed.
const std::string kOldProgram = "#!/bin/sh\necho 0.1.86\n";
const std::string kNewProgram = "#!/bin/sh\necho 0.1.87\n";
const std::string kFailingProgram = "#!/bin/sh\nexit 1\n";
// $$ is the shell's own process id: the script dies by a signal instead of returning an exit code.
const std::string kEarlyExitProgram = "#!/bin/sh\nkill -9 $$\n";

struct Entry {
  std::string name;
  std::string content;
  // A full Unix mode with its type bits: 0100755 is an executable regular file. The tests use
  // 0120777 for a symbolic link and 040755 for a folder.
  std::uint32_t unix_mode = 0100755;
};

// A ZIP written by libzip, entries as given (names unchecked, so hostile ones can be made too).
std::string make_zip(const fs::path& path, const std::vector<Entry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& e : entries) {
    // The final 0 leaves the buffer with the caller, and libzip reads it only in zip_close, so the
    // entries must stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
    const zip_int64_t i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(i, 0) << e.name;
    // The shift puts the mode where unpack_package looks for it, in the upper 16 bits.
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, e.unix_mode << 16);
  }
  EXPECT_EQ(zip_close(z), 0);
  // Read back after zip_close, because that is when the archive is written out.
  return read_file(path);
}

// An install folder with an old program and library, and a data folder.
struct Install {
  // Must stay the first member: the paths below are built from it in the order of declaration.
  TempDir dir;
  fs::path data = dir / "data";
  fs::path bin = dir / "install";
  fs::path exe = bin / "vornix";
  fs::path package = dir / "download" / "vornix-0.1.87.zip";
  // 600 KiB of random bytes hardly compress, so a package holding them stays above the 512 KiB
  // minimum. The fixed seed makes them the same on each run.
  std::string big_lib = update::testing::as_text(random_bytes_seeded(600 * 1024, 7));

  Install() {
    write_program(exe, kOldProgram);
    write_file(bin / "libvornix.so.1", "old lib");
    fs::create_directories(package.parent_path());
  }
  static void write_program(const fs::path& p, const std::string& text) {
    write_file(p, text);
    fs::permissions(p, fs::perms::owner_all);
  }
  // The package and the update state that names it, as the application leaves them.
  void prepare(const std::vector<Entry>& entries, bool record_digest = true) {
    const std::string bytes = make_zip(package, entries);
    ASSERT_TRUE(update::update_update_state(data, [&](update::VornixUpdateState& st) {
      st.pending_version = "0.1.87";
      // Hashes the package as it is now; a test that rewrites the file later gets a mismatch on
      // purpose. Without record_digest the state names a version but no digest.
      if (record_digest) st.pending_sha256 = sha256_hex(bytes);
    }));
  }
  // Covers both kinds of change: the program and libvornix.so.1 replace files that the fixture
  // installed, while libvornix.so.2 is new to the folder.
  std::vector<Entry> release(const std::string& program = kNewProgram) const {
    return {{"vornix", program}, {"libvornix.so.1", big_lib, 0100644}, {"libvornix.so.2", "brand new", 0100644}};
  }
  update::testing::RunResult updater(std::vector<std::string> args) const {
    args.insert(args.begin(), VORNIX_UPDATER);
    return run(args, dir.path());
  }
  update::UpdateJournal journal() const {
    return *json::from_text<update::UpdateJournal>(read_file(data / "vornix-updates" / "update-journal.json"));
  }
  void expect_untouched() const {
    EXPECT_EQ(read_file(exe), kOldProgram);
    EXPECT_EQ(read_file(bin / "libvornix.so.1"), "old lib");
    // This library exists only in the release, so its absence shows that nothing from the package
    // stayed behind.
    EXPECT_FALSE(fs::exists(bin / "libvornix.so.2"));
  }
};

} // namespace

// A table of command lines. The number rows probe the 32-bit edge of --wait-pid: 4294967295 is
// kept, while 4294967296, one more, leaves the option empty, as "-1" and "abc" do. Unreadable
// watch times fall back to 45 instead.
TEST(UpdaterCommandLine, ParsesOptionsAsTheProgramReadsThem) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const UpdaterOptions&)> check;
    std::string error;
  };
  const Case cases[] = {
      {{"--install", "--installer", "--no-ui"},
       [](const UpdaterOptions& o) {
         EXPECT_EQ(o.installer, fs::path("--no-ui"));
         EXPECT_FALSE(o.no_ui);
       }},
      {{"--installer", ""}, [](const UpdaterOptions& o) { EXPECT_EQ(o.installer, fs::path("")); }},
      {{"--wait-pid", "+42"}, [](const UpdaterOptions& o) { EXPECT_EQ(o.wait_pid, 42u); }},
      {{"--wait-pid", "42", "--wait-pid", "abc"}, [](const UpdaterOptions& o) { EXPECT_FALSE(o.wait_pid); }},
      {{"--wait-pid", "-1"}, [](const UpdaterOptions& o) { EXPECT_FALSE(o.wait_pid); }},
      {{"--wait-pid", "4294967296"}, [](const UpdaterOptions& o) { EXPECT_FALSE(o.wait_pid); }},
      {{"--wait-pid", "4294967295"}, [](const UpdaterOptions& o) { EXPECT_EQ(o.wait_pid, 4294967295u); }},
      {{"--timeout", "+30"}, [](const UpdaterOptions& o) { EXPECT_EQ(o.timeout_secs, 30u); }},
      {{"--timeout", "30", "--watch-secs", "x"}, [](const UpdaterOptions& o) { EXPECT_EQ(o.timeout_secs, 45u); }},
      {{"--watch-secs", ""}, [](const UpdaterOptions& o) { EXPECT_EQ(o.timeout_secs, 45u); }},
      {{"--verify", "--verify", "--data-dir", "a", "--data-dir", "b"},
       [](const UpdaterOptions& o) {
         EXPECT_TRUE(o.verify);
         EXPECT_EQ(o.data_dir, fs::path("b"));
       }},
      {{"--vornix-exe", "x", "-h", "bogus"}, [](const UpdaterOptions& o) { EXPECT_TRUE(o.help); }},
      {{"--verify", "--version", "bogus"}, [](const UpdaterOptions& o) { EXPECT_TRUE(o.version); }},
      // An option nobody knows stops the reading: the program refuses it with the usage.
      {{"--verify", "--bogus", "--help"},
       [](const UpdaterOptions& o) {
         EXPECT_EQ(o.unknown_option, "--bogus");
         // The reading stopped at --bogus, so the --help behind it was not seen.
         EXPECT_FALSE(o.help);
       }},
      {{"--installer", "--bogus"}, [](const UpdaterOptions& o) { EXPECT_FALSE(o.unknown_option); }},
      {{"--install", "--data-dir"}, nullptr, "arg --data-dir"},
      {{"--installer"}, nullptr, "arg --installer"},
      {{"--vornix-exe"}, nullptr, "arg --vornix-exe"},
      {{"--wait-pid"}, nullptr, "arg --wait-pid"},
      {{"--watch-secs"}, nullptr, "arg timeout"},
      // So does a word: "install" for "--install" must not run as something else.
      {{"install"}, [](const UpdaterOptions& o) { EXPECT_EQ(o.unknown_option, "install"); }},
      {{"bogus", "--help"}, [](const UpdaterOptions& o) { EXPECT_EQ(o.unknown_option, "bogus"); }},
  };
  for (const auto& c : cases) {
    // Names a row by its first argument and the number of arguments, as in "--timeout …2".
    SCOPED_TRACE(c.args.empty() ? "" : c.args.front() + " …" + std::to_string(c.args.size()));
    const auto o = parse_updater_options(c.args);
    // An empty error marks a row that must parse. The error rows have no check function, so check
    // may be called only in the other branch.
    if (!c.error.empty()) {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(o) << o.error().to_string();
      c.check(*o);
    }
  }
}

TEST(UpdaterCommandLine, ProgramExitCodesAndTexts) {
  Install s;
  const auto help = s.updater({"--install", "--help", "bogus"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, std::string(kUsage));
  EXPECT_EQ(help.err, "");
  // With the unknown word in front the reading stops before --help, so the answer is a refusal
  // with code 2 instead of the usage with 0.
  const auto word = s.updater({"bogus", "--help"});
  EXPECT_EQ(word.code, 2);
  EXPECT_EQ(word.err, "vornix-updater: argumento desconocido: bogus\n" + std::string(kUsage));

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // These end in code 1, not the 2 of an unknown argument. The first row names an existing program
  // because the path is resolved before the missing mode is noticed; the second fails before any
  // path is resolved.
  const Case cases[] = {
      {{"--vornix-exe", s.exe.string()}, "vornix-updater: usa --install, --watch o --verify\n"},
      {{"--install", "--vornix-exe", s.exe.string()}, "vornix-updater: falta --installer\n"},
      {{"--verify", "--vornix-exe", (s.dir / "missing").string()},
       "vornix-updater: vornix no encontrado: " + (s.dir / "missing").string() + "\n"},
      {{"--install", "--installer", "x", "--data-dir"}, "vornix-updater: arg --data-dir\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const auto r = s.updater(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// Takes run_verify through three outcomes: the program passes, the backup replaces it and passes,
// and there is no backup to turn to.
TEST(UpdaterVerify, ChecksAndRestoresTheCheckedBackup) {
  Install s;
  const auto ok = s.updater({"--verify", "--vornix-exe", s.exe.string(), "--data-dir", s.data.string()});
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.out, "ok\n");

  // A broken program with a good backup: put back, checked again, exit 0.
  ASSERT_TRUE(update::write_executable_backup(s.data, s.exe, "0.1.86"));
  // The backup was taken just above, while the good program was still in place; only now is that
  // program broken.
  Install::write_program(s.exe, kFailingProgram);
  const auto restored = s.updater({"--verify", "--vornix-exe", s.exe.string(), "--data-dir", s.data.string()});
  EXPECT_EQ(restored.code, 0);
  // "ok" belongs to a program that passed without help; a restore is told on standard error only.
  EXPECT_EQ(restored.out, "");
  EXPECT_EQ(restored.err, "restaurado desde .bak\n");
  EXPECT_EQ(read_file(s.exe), kOldProgram);

  // No backup at all: the check's failure is the error.
  Install bare;
  // A fresh fixture is used because the first one now has a backup.
  Install::write_program(bare.exe, kEarlyExitProgram);
  const auto failed = bare.updater({"--verify", "--vornix-exe", bare.exe.string(), "--data-dir", bare.data.string()});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "vornix-updater: smoke check falló\n");
}

// The whole package path through the real program: replaced and new files, the journal, the
// success record, the update state and both logs.
TEST(UpdaterPackage, InstallsThroughTheProgramAndRecordsIt) {
  Install s;
  s.prepare(s.release());
  // "abc" is no number, so the option counts as not given and the install starts without waiting.
  const auto r = s.updater({"--install", "--no-ui", "--installer", s.package.string(), "--vornix-exe", s.exe.string(),
                            "--data-dir", s.data.string(), "--wait-pid", "abc"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(s.exe), kNewProgram);
  // The execute bit has come a long way: from the entry's mode through the unpacked file to the
  // installed one.
  EXPECT_TRUE(fs::status(s.exe).permissions() != fs::perms::none &&
              (fs::status(s.exe).permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(read_file(s.bin / "libvornix.so.1"), s.big_lib);
  // The replaced library stays beside the new one under a .prev name.
  EXPECT_EQ(read_file(s.bin / "libvornix.so.1.prev"), "old lib");
  EXPECT_EQ(read_file(s.bin / "libvornix.so.2"), "brand new");
  EXPECT_EQ(s.journal().phase, "completed");
  const auto success = json::from_text<update::InstallSuccess>(read_file(s.data / "vornix-updates" / "install-success.json"));
  ASSERT_TRUE(success);
  EXPECT_EQ(success->installer_kind, "package");
  EXPECT_EQ(success->version, "0.1.87");
  // A completed install also removes its stage folder, and with it the staged package.
  EXPECT_FALSE(fs::exists(s.data / "vornix-updates" / "stage" / "v0.1.87"));
  const auto st = *update::load_update_state(s.data);
  // Success clears the pending version and records the same version for the changelog.
  EXPECT_FALSE(st.pending_version);
  EXPECT_EQ(st.changelog_pending_version, "0.1.87");
  const std::string banner = "=== Vornix Updater: inicio instalación ===\n";
  // The data folder starts out empty and no recovery was due, so the banner is the first thing in
  // both logs.
  EXPECT_TRUE(read_file(s.data / "update-install.log").starts_with(banner));
  EXPECT_TRUE(read_file(s.data / "updater.log").starts_with(banner));
}

// An install cut off between the two renames of an older swap left the program under its previous
// name only: the next install puts it back before it looks for the program, then runs.
TEST(UpdaterPackage, AnInstallFindsTheProgramAnInterruptedOneLeftAside) {
  Install s;
  s.prepare(s.release());
  // Now the program exists only under its .prev name, so looking for it before recovery would find
  // nothing at the given path.
  fs::rename(s.exe, update::prev_path(s.exe));
  auto journal = update::new_update_journal("0.1.87", std::nullopt);
  ASSERT_TRUE(update::record_install_phase(s.data, journal, update::InstallPhase::Installing, "Swap atomico", 50));
  // This record is what ties the .prev file to the program's real path. It is added after the
  // phase was recorded, so the journal has to be written once more.
  journal.swaps = {{s.exe.string(), update::prev_path(s.exe).string(), true, sha256_hex(kNewProgram), ""}};
  ASSERT_TRUE(update::write_update_journal(s.data, journal));

  const auto r = s.updater(
      {"--install", "--no-ui", "--installer", s.package.string(), "--vornix-exe", s.exe.string(), "--data-dir", s.data.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(s.exe), kNewProgram);
  // The second install swapped in its turn, which puts the old program under .prev again. That
  // shows it had first been restored under its own name.
  EXPECT_EQ(read_file(update::prev_path(s.exe)), kOldProgram);
  EXPECT_EQ(s.journal().phase, "completed");
  EXPECT_NE(read_file(s.data / "updater.log").find(std::string(update::kInterruptedInstallMessage)), std::string::npos);
}

// Both releases fail the start check, one by exit code 1 and one by dying from a signal, and must
// leave the same traces: old files back, flags set, the error in the journal.
TEST(UpdaterPackage, AFailingReleaseRollsBackWholeAndExitsOne) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"fails its check", kFailingProgram, {"--no-ui"}},
      {"exits early by a signal", kEarlyExitProgram, {"--no-ui"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install s;
    s.prepare(s.release(c.program));
    std::vector<std::string> args{"--install",    "--installer", s.package.string(), "--vornix-exe",
                                  s.exe.string(), "--data-dir",  s.data.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = s.updater(args);
    EXPECT_EQ(r.code, 1);
    // Only the end is compared, so earlier lines on standard error do not matter.
    EXPECT_TRUE(r.err.ends_with("vornix-updater: verificacion post-instalacion fallo\n")) << r.err;
    s.expect_untouched();
    EXPECT_EQ(read_file(s.data / "vornix-updates" / "install-failed.flag"), "verificacion post-instalacion fallo");
    EXPECT_TRUE(fs::exists(s.data / "safe-mode.flag"));
    EXPECT_EQ(s.journal().error, "verificacion post-instalacion fallo");
    // Unlike after a success, the version stays pending after a rollback.
    EXPECT_EQ(update::load_update_state(s.data)->pending_version, "0.1.87");
  }
}

TEST(UpdaterPackage, AHangingReleaseIsKilledAndRolledBack) {
  Install s;
  // exec turns the shell into sleep itself, so killing that one process leaves no sleeping child
  // behind.
  s.prepare(s.release("#!/bin/sh\nexec sleep 600\n"));
  update::DeltaInstallOptions o;
  o.close_grace = 200ms;
  // One second instead of the script's 600 keeps the test short. Such limits cannot be given on
  // the command line, hence the direct call.
  o.smoke_limit = 1s;
  int notices = 0;
  o.rollback_notice = [&] { ++notices; };
  // Does nothing, so the restored program is not started and left running after the test.
  o.relaunch = [](const fs::path&) -> Status { return {}; };
  const auto r = install_package_update(s.data, s.package, s.exe, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "verificacion post-instalacion fallo");
  s.expect_untouched();
  EXPECT_EQ(notices, 1);
}

// Each case spoils one thing about a package and expects its own message. The checks run on the
// staged file, so the install folder has to stay as it was in all of them.
TEST(UpdaterPackage, UnverifiedOrHostilePackagesChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(Install&)> prepare;
    std::string error;
  };
  const Case cases[] = {
      {"digest differs from the pending one",
       [](Install& s) {
         s.prepare(s.release());
         // Rewritten after prepare recorded the digest. One extra byte keeps the file a valid ZIP
         // above the minimum size, so only the digest can refuse it.
         make_zip(s.package, {{"vornix", kNewProgram}, {"libvornix.so.1", s.big_lib + "x", 0100644}});
       },
       "paquete invalido: sha256 del paquete no coincide"},
      {"no pending digest", [](Install& s) { s.prepare(s.release(), false); },
       "paquete invalido: sin pending_sha256 en el estado de actualización"},
      {"smaller than 512 KiB",
       [](Install& s) {
         // Recorded with a matching digest, but without the big library the package is far too
         // small.
         s.prepare({{"vornix", kNewProgram}});
       },
       "paquete invalido: paquete ZIP inválido o corrupto ("},
      {"not a ZIP",
       [](Install& s) {
         s.prepare(s.release());
         // 614,402 bytes, so above the minimum size, and the digest recorded below matches; only
         // the leading bytes are wrong.
         const std::string junk = "MZ" + s.big_lib;
         write_file(s.package, junk);
         ASSERT_TRUE(
             update::update_update_state(s.data, [&](update::VornixUpdateState& st) { st.pending_sha256 = sha256_hex(junk); }));
       },
       "paquete invalido: paquete ZIP inválido o corrupto ("},
      {"entry in a sub-folder",
       [](Install& s) {
         auto e = s.release();
         // Added after the good entries, so the unpacking is already under way when this name is
         // met. What was written by then lies in the stage, not in the install folder.
         e.push_back({"plugins/evil", "x", 0100755});
         s.prepare(e);
       },
       "paquete invalido: entrada no válida en el paquete: plugins/evil"},
      {"entry leaving the folder",
       [](Install& s) {
         auto e = s.release();
         e.push_back({"../evil", "x", 0100755});
         s.prepare(e);
       },
       "paquete invalido: entrada no válida en el paquete: ../evil"},
      {"symbolic link entry",
       [](Install& s) {
         auto e = s.release();
         // The name is plain, so it passes the name test; the type bits in 0120777 are what give
         // the link away.
         e.push_back({"libvornix.so", "/etc/passwd", 0120777});
         s.prepare(e);
       },
       "paquete invalido: entrada no es un archivo regular: libvornix.so"},
      {"folder entry",
       [](Install& s) {
         auto e = s.release();
         // The trailing slash already fails the name test, before the folder mode is looked at.
         e.push_back({"lib/", "", 040755});
         s.prepare(e);
       },
       "paquete invalido: entrada no válida en el paquete: lib/"},
      {"missing package",
       [](Install& s) {
         s.prepare(s.release());
         // With the file gone the failure comes from the staging step, ahead of check_package,
         // which is why the message has another prefix.
         fs::remove(s.package);
       },
       "staging paquete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install s;
    c.prepare(s);
    update::DeltaInstallOptions o;
    o.relaunch = [](const fs::path&) -> Status { return {}; };
    const auto r = install_package_update(s.data, s.package, s.exe, o);
    ASSERT_FALSE(r);
    // Only the start is compared, because digests and byte counts may follow it.
    EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
    s.expect_untouched();
    // Refusal comes before run_delta_install, so there is neither a failed-install flag nor a
    // backup, unlike after a rollback.
    EXPECT_FALSE(fs::exists(s.data / "vornix-updates" / "install-failed.flag"));
    EXPECT_FALSE(fs::exists(s.data / "vornix-updates" / "vornix.bak"));
  }
}

// Checks first how process_is_running judges special pids, then runs run_install on a folder while
// a real process is ending.
TEST(UpdaterDriver, WaitsForTheProcessAndChoosesTheFlow) {
  EXPECT_TRUE(process_is_running(::getpid()));
  EXPECT_FALSE(process_is_running(0));
  // A child that has ended but is not reaped is a zombie: not the application any more.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // Gives the child up to 200 × 10 ms, two seconds, to end. It has not been reaped, so its pid
  // cannot be given to another process meanwhile.
  for (int i = 0; i < 200 && process_is_running(child); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(process_is_running(child));
  ::waitpid(child, nullptr, 0);

  // A folder with delta-install.json takes the differential flow; the waited process ends during the wait.
  Install s;
  const fs::path stage = s.data / "vornix-updates" / "stage" / "v0.1.87";
  write_file(stage / "bin" / "vornix", kNewProgram);
  fs::permissions(stage / "bin" / "vornix", fs::perms::owner_all);
  // A manifest written by hand in the stage folder. No package, pending version or digest is
  // prepared, since this flow works from the folder alone.
  write_file(stage / "delta-install.json", R"({"version":"0.1.87","install_dir":")" + s.bin.string() +
                                               R"(","files":[{"name":"vornix","sha256":")" + sha256_hex(kNewProgram) +
                                               R"("}],"swap_mode":"bin_directory"})");
  const pid_t waited = ::fork();
  if (waited == 0) {
    ::usleep(300'000);
    ::_exit(0);
  }
  // Reaps the child on a separate thread, because run_install keeps this one busy while it waits.
  std::thread reaper([&] { ::waitpid(waited, nullptr, 0); });
  update::DeltaInstallOptions o;
  o.relaunch = [](const fs::path&) -> Status { return {}; };
  // The child lives about 300 ms and is probed every 50 ms, so the wait should end after some six
  // or seven probes, far below the 20 s limit.
  const auto r = run_install(s.data, s.exe, stage, static_cast<std::uint32_t>(waited), o,
                             InstallTiming{.wait_limit = 20s, .probe_every = 50ms, .after_exit = 10ms});
  reaper.join();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(process_is_running(waited));
  EXPECT_EQ(read_file(s.exe), kNewProgram);
  // Tells which flow ran: the package flow would have recorded "package" here.
  EXPECT_EQ(
      json::from_text<update::InstallSuccess>(read_file(s.data / "vornix-updates" / "install-success.json"))->installer_kind,
      "delta");
  EXPECT_NE(read_file(s.data / "updater.log").find(" [detach] updater espera PID " + std::to_string(waited) + "\n"),
            std::string::npos);
}

namespace {

// A program that passes its start check and, started plainly, notes that it ran and stays a moment.
std::string app_program(const fs::path& marker, const std::string& check = "exit 0") {
  // Called with --vornix-smoke-check the script only runs check, which exits. Any other start adds
  // a line to the marker, so the marker proves a real launch and not just a check.
  return "#!/bin/sh\nif [ \"$1\" = --vornix-smoke-check ]; then " + check + "; fi\necho start >> '" + marker.string() +
         "'\nsleep 2\n";
}

bool wait_for_file(const fs::path& p) {
  // Polls for up to 200 × 50 ms, ten seconds, because the program is started in the background and
  // may write its marker after the updater has returned.
  for (int i = 0; i < 200 && !fs::exists(p); ++i) std::this_thread::sleep_for(50ms);
  return fs::exists(p);
}

} // namespace

// Runs --watch through its outcomes. A failing script sleeps two seconds and ends, so the watch
// stops on the ended child, well before its 5 seconds are up. With a time of 0 even a healthy
// program counts as failed, as no check is made.
TEST(UpdaterWatch, HealthyRolledBackAndNoBackup) {
  struct Case {
    const char* name;
    std::string program;
    bool backup;
    std::string timeout;
    int code;
    std::string err;
    std::string flag;
  };
  const Case cases[] = {
      {"healthy", "ok", false, "5", 0, "", ""},
      {"fails its check, backup restored", "fail", true, "5", 0, "Vornix Update: rollback .bak aplicado por watchdog\n",
       "Watchdog: arranque fallido, rollback .bak"},
      {"fails its check, no backup", "fail", false, "5", 1, "vornix-updater: arranque fallido sin backup\n",
       "Watchdog: arranque fallido sin backup"},
      {"no watch time: no check at all", "ok", false, "0", 1, "vornix-updater: arranque fallido sin backup\n",
       "Watchdog: arranque fallido sin backup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install s;
    const fs::path marker = s.dir / "started";
    // The backup is taken from a passing version of the script, before the version under test
    // overwrites it.
    if (c.backup) {
      Install::write_program(s.exe, app_program(marker));
      ASSERT_TRUE(update::write_executable_backup(s.data, s.exe, "0.1.86"));
    }
    // The table holds only a word for the program, because the script needs the marker's path,
    // which exists only once the fixture does.
    Install::write_program(s.exe, c.program == "ok" ? app_program(marker) : app_program(marker, "exit 1"));
    const auto r = s.updater({"--watch", "--vornix-exe", s.exe.string(), "--data-dir", s.data.string(), "--timeout", c.timeout});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // An empty flag text stands for the healthy case, where no failure flag may appear.
    if (c.flag.empty()) {
      EXPECT_FALSE(fs::exists(s.data / "safe-mode.flag"));
    } else {
      EXPECT_EQ(read_file(s.data / "vornix-updates" / "install-failed.flag"), c.flag);
    }
    if (c.backup) {
      EXPECT_EQ(read_file(s.exe), app_program(marker)); // the checked backup is back
    }
    // Killed at once with no watch time, and nothing restored to start again.
    if (c.timeout != "0") {
      EXPECT_TRUE(wait_for_file(marker)); // the application was started
    }
  }
}

TEST(UpdaterWatch, TheInstallRelaunchesThroughTheWatchdogBesideTheProgram) {
  Install s;
  const fs::path marker = s.dir / "started";
  // spawn_watchdog looks for the updater in the program's own folder. Without this copy the
  // program would be started plainly and the test would pass without a watchdog.
  fs::copy_file(VORNIX_UPDATER, s.bin / "vornix-updater");
  s.prepare(s.release(app_program(marker)));
  const auto r = s.updater(
      {"--install", "--no-ui", "--installer", s.package.string(), "--vornix-exe", s.exe.string(), "--data-dir", s.data.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(wait_for_file(marker)); // the watchdog started the new version
  EXPECT_FALSE(fs::exists(s.data / "safe-mode.flag"));
}

// Both display variables are emptied and --no-ui is left out, so the window cannot open. The
// install thread starts only after the window is up, hence no file changes and no failure flag.
TEST(UpdaterProgramWindow, WithoutADisplayNothingIsInstalled) {
  Install s;
  s.prepare(s.release());
  const auto r = run({VORNIX_UPDATER, "--install", "--installer", s.package.string(), "--vornix-exe", s.exe.string(),
                      "--data-dir", s.data.string()},
                     s.dir.path(), "DISPLAY= WAYLAND_DISPLAY= ");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("vornix-updater: ventana updater: ")) << r.err;
  s.expect_untouched();
  EXPECT_FALSE(fs::exists(s.data / "vornix-updates" / "install-failed.flag"));
  // The update is still pending, so a failed window does not use it up.
  EXPECT_EQ(update::load_update_state(s.data)->pending_version, "0.1.87");
}

TEST(UpdaterProgramWindow, OnAVirtualDisplayTheInstallRunsAndTheWindowClosesItself) {
  // Held to the end of the test, as the updater's window needs the display for its whole run.
  auto display = updater::testing::VirtualDisplay::start();
  ASSERT_TRUE(display) << "Xvfb did not start: scripts/setup.sh installs xvfb";
  Install s;
  s.prepare(s.release());
  // The wait for the process is not done with the window shown: a pid that runs for the whole test.
  const auto r = run({VORNIX_UPDATER, "--install", "--installer", s.package.string(), "--vornix-exe", s.exe.string(),
                      "--data-dir", s.data.string(), "--wait-pid", std::to_string(::getpid())},
                     s.dir.path(), "DISPLAY=" + display->name() + " WAYLAND_DISPLAY= ");
  // Nobody closes this window: the run ends because the model asks for the close two seconds after
  // it first saw the success.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(s.exe), kNewProgram);
  EXPECT_EQ(s.journal().phase, "completed");
  // run_install logs this line whenever it gets a pid, so its absence shows that --wait-pid was
  // dropped.
  EXPECT_EQ(read_file(s.data / "updater.log").find("updater espera PID"), std::string::npos);
}
