#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include "update_fixtures.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/time.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/update/bsdiff.hpp"
#include "vornix/update/delta_install.hpp"
#include "vornix/update/update_state.hpp"
#include "vornix/updates/delta.hpp"
#include "vornix/updates/download.hpp"
#include "vornix/updates/installer.hpp"
#include "vornix/updates/pending.hpp"

namespace vornix::updates {
namespace {

namespace fs = std::filesystem;
using update::UpdatePhase;
using vornix::testing::read_file;
using vornix::testing::TempDir;
using vornix::testing::write_file;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An installed program folder, a release's new files and the patches between them.
struct DeltaWorld {
  TempDir install;
  TempDir data;
  TempDir downloads;
  fs::path program = install / "vornix";
  std::map<std::string, std::string> old_files{{"vornix", std::string(20000, 'a') + "old main"},
                                               {"vornix-updater", std::string(9000, 'u') + "old updater"}};
  std::map<std::string, std::string> new_files{{"vornix", std::string(20000, 'a') + "NEW main, longer"},
                                               {"vornix-updater", std::string(9000, 'u') + "NEW updater"}};
  DeltaWorld() {
    for (const auto& [name, text] : old_files) write_file(install / name, text);
    ::chmod(program.c_str(), 0755);
  }
  DownloadedDeltaPatch patch(const std::string& target, const std::string& base_name) {
    const auto bytes = *update::make_patch(bytes_of(old_files.at(base_name)), bytes_of(new_files.at(base_name)));
    const fs::path file = downloads / (target + ".patch");
    write_file(file, std::string(bytes.begin(), bytes.end()));
    update::UpdatePatchArtifact a{.from_version = "0.1.86",
                                  .url = "https://u/p",
                                  .size_mb = 0.01,
                                  .sha256 = sha256_hex(std::span<const std::uint8_t>(bytes)),
                                  .output_sha256 = sha256_hex(bytes_of(new_files.at(base_name))),
                                  .target = target,
                                  .format = "bsdiff"};
    return {a, target, file, false};
  }
};

TEST(DeltaPlan, WhichPatchesApply) {
  auto m = testing::base_manifest("0.1.87");
  const auto entry = [](std::string from, std::optional<std::string> target) {
    return update::UpdatePatchArtifact{.from_version = std::move(from),
                                       .url = "u",
                                       .size_mb = 1,
                                       .sha256 = std::nullopt,
                                       .output_sha256 = std::nullopt,
                                       .target = std::move(target),
                                       .format = std::nullopt};
  };
  m.patches = std::vector{entry("0.1.85", "x"), entry(" v0.1.86", std::nullopt), entry("0.1.86", "vornix-updater"),
                          entry("0.1.86-beta", "y"), entry("0.1.86", "  ")};
  auto plan = plan_delta_patches(m, "0.1.86");
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].target, "vornix");
  EXPECT_EQ(plan[1].target, "vornix-updater");
  EXPECT_EQ(plan[2].target, "vornix");
  EXPECT_EQ(first_delta_patch(m, "0.1.86")->artifact.from_version, " v0.1.86");

  m.version = "v0.1.86";
  EXPECT_TRUE(plan_delta_patches(m, "0.1.86").empty());
  EXPECT_FALSE(first_delta_patch(m, "0.1.86"));

  auto d = testing::base_manifest("0.1.87");
  d.base_version = "0.1.86";
  d.differential_url = "https://u/d";
  auto synth = plan_delta_patches(d, "0.1.86");
  ASSERT_EQ(synth.size(), 1u);
  EXPECT_TRUE(synth[0].synthesised);
  EXPECT_DOUBLE_EQ(synth[0].artifact.size_mb, 3.0);
  EXPECT_EQ(synth[0].target, "vornix");
  d.differential_url = " ";
  EXPECT_TRUE(plan_delta_patches(d, "0.1.86").empty());
  d.differential_url = "https://u/d";
  d.base_version = "0.1.80";
  EXPECT_TRUE(plan_delta_patches(d, "0.1.86").empty());
}

TEST(DeltaStage, AppliesCheckedPatchesAndDescribesThem) {
  DeltaWorld w;
  auto m = testing::base_manifest("v0.1.87");
  write_file(w.data / "vornix-updates/stage/v0.1.87/stale.txt", "left from before");
  write_file(w.data / "vornix-updates/stage/v0.1.80/other.txt", "another release");

  auto stage = apply_delta_patches(w.data.path(), m,
                                   {w.patch("VORNIX.EXE", "vornix"), w.patch("vornix-updater", "vornix-updater")}, w.program);
  ASSERT_TRUE(stage) << stage.error().to_string();
  EXPECT_EQ(*stage, w.data / "vornix-updates/stage/v0.1.87");
  EXPECT_FALSE(fs::exists(*stage / "stale.txt"));
  EXPECT_TRUE(fs::exists(w.data / "vornix-updates/stage/v0.1.80/other.txt"));
  EXPECT_EQ(read_file(*stage / "bin/VORNIX.EXE"), w.new_files["vornix"]);
  EXPECT_EQ(read_file(*stage / "bin/vornix-updater"), w.new_files["vornix-updater"]);
  struct stat st {};
  ASSERT_EQ(::stat((*stage / "bin/VORNIX.EXE").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u); // the program stays executable

  // The record is the one vornix-updater reads.
  auto record = update::read_delta_install_manifest(*stage);
  ASSERT_TRUE(record) << record.error().to_string();
  EXPECT_EQ(record->version, "v0.1.87");
  EXPECT_EQ(record->install_dir, w.install.path().string());
  ASSERT_EQ(record->files.size(), 2u);
  EXPECT_EQ(record->files[0].name, "VORNIX.EXE");
  EXPECT_EQ(record->files[0].sha256, sha256_hex(bytes_of(w.new_files["vornix"])));
  EXPECT_EQ(record->swap_mode, "bin_directory");
  EXPECT_TRUE(read_file(*stage / "delta-install.json").starts_with("{\n  \"version\": \"v0.1.87\",\n"));
}

TEST(DeltaStage, RefusalsBeforeAnythingUnverifiedIsUsed) {
  struct Case {
    const char* name;
    std::function<void(std::vector<DownloadedDeltaPatch>&)> spoil;
    std::string error;
    bool record_written = false;
  };
  const std::vector<Case> cases = {
      {"empty list", [](auto& ps) { ps.clear(); }, "sin parches delta"},
      {"synthesised entry", [](auto& ps) { ps[0].synthesised = true; }, "parche delta sin digest firmado: vornix"},
      {"no output digest", [](auto& ps) { ps[0].artifact.output_sha256.reset(); }, "parche delta sin digest firmado: vornix"},
      {"target with a folder", [](auto& ps) { ps[0].target = "../vornix"; }, "archivo base para parche no encontrado: ../vornix"},
      {"dot-dot target", [](auto& ps) { ps[0].target = ".."; }, "archivo base para parche no encontrado: .."},
      {"missing base", [](auto& ps) { ps[0].target = "libnone.so"; }, "archivo base para parche no encontrado: libnone.so"},
      {"patch digest", [](auto& ps) { ps[1].artifact.sha256 = std::string(64, 'e'); }, "SHA256 del parche no coincide"},
      {"result digest, upper case expected", [](auto& ps) { ps[1].artifact.output_sha256 = " " + std::string(64, 'E') + " "; },
       "SHA256 del binario parcheado no coincide (esperado " + std::string(64, 'e') + ", obtenido "},
      {"not a patch", [](auto& ps) { write_file(ps[1].patch_file, "garbage"); }, "leer parche"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaWorld w;
    std::vector<DownloadedDeltaPatch> ps{w.patch("vornix", "vornix"), w.patch("vornix-updater", "vornix-updater")};
    if (std::string(c.name) == "not a patch") {
      ps[1].artifact.sha256 = sha256_hex(std::string_view("garbage"));
    }
    c.spoil(ps);
    auto r = apply_delta_patches(w.data.path(), testing::base_manifest("0.1.87"), ps, w.program);
    ASSERT_FALSE(r);
    if (std::string(c.name) == "not a patch") {
      EXPECT_EQ(r.error().message(), "parsear parche bsdiff");
    } else {
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    }
    EXPECT_FALSE(fs::exists(w.data / "vornix-updates/stage/v0.1.87/delta-install.json"));
    // The installed files are never touched.
    EXPECT_EQ(read_file(w.program), w.old_files["vornix"]);
  }
  TempDir data;
  EXPECT_FALSE(delta_stage_dir(data.path(), "../../x"));
  EXPECT_EQ(*delta_stage_dir(data.path(), " v0.1.87"), data / "vornix-updates/stage/v0.1.87");
}

// ---- pending installation -----------------------------------------------------------------------

void change_state(const fs::path& data, const std::function<void(update::VornixUpdateState&)>& fn) {
  ASSERT_TRUE(update::update_update_state(data, fn));
}
update::VornixUpdateState state_of(const fs::path& data) { return *update::load_update_state(data); }

void write_package(const fs::path& p, std::size_t size = kMinPackageBytes) {
  write_file(p, std::string("PK\x03\x04", 4) + std::string(size - 4, 'z'));
}

TEST(PendingInstall, FindReadyAndPreInstallCheck) {
  TempDir data;
  const fs::path pkg = pending_dir(data.path()) / "vornix-0.1.90.zip";
  write_package(pkg);
  const std::string digest = *sha256_file_hex(pkg);
  change_state(data.path(), [&](auto& s) {
    s.pending_version = "0.1.90";
    s.pending_installer_path = pkg.string();
    s.pending_sha256 = digest;
  });
  EXPECT_EQ(find_ready_pending_install(data.path(), "0.1.90"), pkg.string());
  EXPECT_FALSE(find_ready_pending_install(data.path(), "v0.1.90"));
  EXPECT_TRUE(check_pending_install_ready(data.path()));

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no digest", [&] { change_state(data.path(), [](auto& s) { s.pending_sha256.reset(); }); },
       "falta checksum SHA-256; vuelve a descargar la actualización"},
      {"digest mismatch", [&] { change_state(data.path(), [](auto& s) { s.pending_sha256 = std::string(64, '0'); }); },
       "pre-flight integridad SHA-256"},
      {"tiny file", [&] { write_file(pkg, "PK"); }, "instalador demasiado pequeño — posible corrupción"},
      {"missing", [&] { fs::remove(pkg); }, "instalador pendiente no encontrado"},
      {"nothing pending", [&] { change_state(data.path(), [](auto& s) { s.pending_installer_path.reset(); }); },
       "sin instalador pendiente"},
      {"library that cannot be opened", [&] { fs::create_directories(data / "vornix.db"); }, "abrir DB read-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_package(pkg);
    std::error_code ec;
    fs::remove_all(data / "vornix.db", ec);
    change_state(data.path(), [&](auto& s) {
      s.pending_installer_path = pkg.string();
      s.pending_sha256 = digest;
    });
    c.arrange();
    auto r = check_pending_install_ready(data.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }

  // A stage folder counts through its record; a native install through its flag.
  const fs::path stage = data / "vornix-updates/stage/v0.1.90";
  fs::create_directories(stage);
  change_state(data.path(), [&](auto& s) { s.pending_installer_path = stage.string(); });
  EXPECT_FALSE(find_ready_pending_install(data.path(), "0.1.90"));
  change_state(data.path(), [&](auto& s) { s.pending_native_install = true; });
  EXPECT_EQ(find_ready_pending_install(data.path(), "0.1.90"), stage.string());
  change_state(data.path(), [&](auto& s) { s.pending_native_install = false; });
  write_file(stage / "delta-install.json", "{}");
  EXPECT_EQ(find_ready_pending_install(data.path(), "0.1.90"), stage.string());
  EXPECT_TRUE(check_pending_install_ready(data.path()));
}

TEST(PendingInstall, StartUpRepair) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    std::function<void(const fs::path&, const update::VornixUpdateState&)> check;
  };
  const auto pkg_of = [](const fs::path& d) { return pending_dir(d) / "vornix-0.1.90.zip"; };
  const std::vector<Case> cases = {
      {"interrupted download", [](const fs::path& d) { change_state(d, [](auto& s) { s.phase = UpdatePhase::Downloading; }); },
       [](const fs::path&, const auto& s) { EXPECT_EQ(s.phase, UpdatePhase::Idle); }},
      {"pause over",
       [](const fs::path& d) {
         change_state(d, [](auto& s) {
           s.phase = UpdatePhase::Paused;
           s.consecutive_download_failures = 3;
           s.last_download_error = "x";
           s.update_paused_until = rfc3339(std::chrono::system_clock::now() - std::chrono::minutes(1));
         });
       },
       [](const fs::path&, const auto& s) {
         EXPECT_EQ(s.phase, UpdatePhase::Idle);
         EXPECT_EQ(s.consecutive_download_failures, 0u);
         EXPECT_FALSE(s.last_download_error);
         EXPECT_FALSE(s.update_paused_until);
       }},
      {"broken package of a newer version",
       [&](const fs::path& d) {
         write_file(pkg_of(d), "not a package");
         change_state(d, [&](auto& s) {
           s.pending_version = "0.1.90";
           s.pending_installer_path = pkg_of(d).string();
           s.phase = UpdatePhase::Ready;
         });
       },
       [&](const fs::path& d, const auto& s) {
         EXPECT_FALSE(fs::exists(pkg_of(d)));
         EXPECT_FALSE(s.pending_version);
         EXPECT_FALSE(s.pending_installer_path);
         EXPECT_EQ(s.phase, UpdatePhase::Idle);
         EXPECT_EQ(s.last_download_error, std::string(kBrokenInstallerMessage));
       }},
      {"broken package of an older version keeps the record",
       [&](const fs::path& d) {
         write_file(pkg_of(d), "not a package");
         change_state(d, [&](auto& s) {
           s.pending_version = "0.1.80";
           s.pending_installer_path = pkg_of(d).string();
         });
       },
       [&](const fs::path& d, const auto& s) {
         EXPECT_FALSE(fs::exists(pkg_of(d)));
         EXPECT_EQ(s.pending_version, "0.1.80");
       }},
      {"stray damaged package goes, a sound one stays",
       [&](const fs::path& d) {
         write_file(pending_dir(d) / "vornix-0.1.70.zip", "bad");
         write_package(pending_dir(d) / "vornix-0.1.71.zip");
       },
       [&](const fs::path& d, const auto&) {
         EXPECT_FALSE(fs::exists(pending_dir(d) / "vornix-0.1.70.zip"));
         EXPECT_TRUE(fs::exists(pending_dir(d) / "vornix-0.1.71.zip"));
       }},
      {"forgotten ready update",
       [&](const fs::path& d) {
         fs::create_directories(pending_dir(d));
         change_state(d, [&](auto& s) {
           s.pending_version = "0.1.90";
           s.pending_installer_path = (pending_dir(d) / "gone").string();
           s.pending_native_install = true;
           s.phase = UpdatePhase::Ready;
         });
         const auto old = std::chrono::system_clock::now() - std::chrono::seconds(STALE_READY_AGE_SECONDS + 1);
         struct utimbuf times {
           unix_seconds(old), unix_seconds(old)
         };
         ::utime(pending_dir(d).c_str(), &times);
       },
       [](const fs::path&, const auto& s) {
         EXPECT_FALSE(s.pending_version);
         EXPECT_EQ(s.phase, UpdatePhase::Idle);
       }},
      {"ready update a day short of forgotten",
       [&](const fs::path& d) {
         fs::create_directories(pending_dir(d));
         change_state(d, [&](auto& s) {
           s.pending_version = "0.1.90";
           s.pending_installer_path = (pending_dir(d) / "gone").string();
           s.pending_native_install = true;
           s.phase = UpdatePhase::Ready;
         });
         const auto old = std::chrono::system_clock::now() - std::chrono::seconds(STALE_READY_AGE_SECONDS - 3600);
         struct utimbuf times {
           unix_seconds(old), unix_seconds(old)
         };
         ::utime(pending_dir(d).c_str(), &times);
       },
       [](const fs::path&, const auto& s) { EXPECT_EQ(s.pending_version, "0.1.90"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    c.arrange(data.path());
    ASSERT_TRUE(sanitize_pending_update_state(data.path()));
    c.check(data.path(), state_of(data.path()));
  }
  TempDir quiet;
  ASSERT_TRUE(sanitize_pending_update_state(quiet.path()));
  EXPECT_FALSE(fs::exists(quiet / "vornix-update-state.json")); // nothing to repair, nothing written
}

} // namespace
} // namespace vornix::updates
