#include <gtest/gtest.h>

#include <filesystem>

#include "vornix/base/ids.hpp"
#include "vornix/base/json.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/update/delta_install.hpp"
#include "vornix/update/journal.hpp"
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
  TempDir dir;
  fs::path data = dir / "data";
  fs::path install = dir / "install";
  fs::path exe = install / "vornix";
  fs::path stage = data / "vornix-updates" / "stage" / "v0.1.87";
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
      if (name.find('/') == std::string::npos) {
        write_file(stage / "bin" / name, content);
        if (name == "vornix") fs::permissions(stage / "bin" / name, fs::perms::owner_all);
      }
      w.begin_object();
      w.key("name");
      w.string(name);
      w.key("sha256");
      w.string(sha256_hex(content));
      w.end_object();
    }
    w.end_array();
    w.key("swap_mode");
    w.string(mode);
    w.end_object();
    write_file(stage / "delta-install.json", w.take());
  }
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
  UpdateJournal journal() { return *json::from_text<UpdateJournal>(read_file(data / "vornix-updates" / "update-journal.json")); }
};

const std::string kNewProgram = "#!/bin/sh\necho 0.1.87\n";

} // namespace

TEST(DeltaInstall, SwapsVerifiesAndRecordsTheInstall) {
  InstallFixture s;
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
  EXPECT_EQ(read_file(s.install / "libvornix.so.1"), "old lib");
}

// A start check that passes only after putting the old program back has not verified the install.
TEST(DeltaInstall, AProgramReplacedDuringTheCheckIsNotVerified) {
  InstallFixture s;
  s.stage_files({{"vornix", "#!/bin/sh\ncp \"$0.prev\" \"$0\"\nexit 0\n"}});
  const auto r = s.install_now();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "verificacion post-instalacion fallo");
  EXPECT_EQ(read_file(s.exe), "#!/bin/sh\necho 0.1.86\n");
  EXPECT_EQ(s.relaunched, 0);
}
