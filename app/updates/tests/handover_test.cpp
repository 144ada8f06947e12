#include <gtest/gtest.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/update/update_state.hpp"
#include "vornix/updates/handover.hpp"

namespace vornix::updates {
namespace {
namespace fs = std::filesystem;

using vornix::testing::write_file;

using vornix::testing::read_file;

struct Install {
  vornix::testing::TempDir dir;
  fs::path data = dir / "data";
  fs::path exe = dir / "install" / "vornix";
  std::vector<std::vector<std::string>> spawned;
  bool writable = true;
  std::optional<std::string> not_ready;

  Install() {
    write_file(exe, "program");
    write_file(dir / "install" / "vornix-updater", "updater");
  }
  HandoverEnv env() {
    HandoverEnv e;
    e.exe = exe;
    e.pid = 777;
    e.spawn = [this](const std::vector<std::string>& argv) -> Result<pid_t> {
      spawned.push_back(argv);
      return 1;
    };
    e.folder_writable = [this](const fs::path&) { return writable; };
    e.check_pending_install_ready = [this](const fs::path&) -> Status {
      if (not_ready) return fail(*not_ready);
      return {};
    };
    return e;
  }
  void pending(std::optional<fs::path> path, bool native = false) {
    auto state = update::default_update_state();
    if (path) state.pending_installer_path = path->string();
    state.pending_version = "0.1.87";
    state.pending_native_install = native;
    state.pending_install_boot_skips = 2;
    ASSERT_TRUE(update::save_update_state(data, state));
  }
};

TEST(Handover, TheRouteFollowsWhatWasStaged) {
  struct Case {
    std::string_view name;
    std::string_view staged; // "" none, "missing", "delta", "zip", "ZIP", "exe", "native"
    Handover expected;
  };
  const Case cases[] = {
      {"nothing pending", "", Handover::Nothing},         {"pending path gone", "missing", Handover::Nothing},
      {"stage folder", "delta", Handover::Updater},       {"zip package", "zip", Handover::Updater},
      {"upper-case extension", "ZIP", Handover::Updater}, {"other file", "exe", Handover::Nothing},
      {"native install", "native", Handover::Relaunch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install in;
    fs::path staged;
    if (c.staged == "missing") staged = in.data / "vornix-updates" / "pending" / "gone.zip";
    if (c.staged == "delta") {
      staged = in.data / "vornix-updates" / "stage" / "0.1.87";
      write_file(staged / "delta-install.json", "{}");
    }
    if (c.staged == "zip" || c.staged == "ZIP" || c.staged == "exe") {
      staged = in.data / "vornix-updates" / "pending" / ("pkg." + std::string(c.staged));
      write_file(staged, "PK");
    }
    if (c.staged == "native") staged = in.data / "vornix-updates" / "pending" / "native.marker";
    if (c.staged.empty()) in.pending(std::nullopt);
    else in.pending(staged, c.staged == "native");
    const auto before = read_file(in.data / "vornix-update-state.json");

    auto handed = prepare_pending_install(in.data, in.env());
    ASSERT_TRUE(handed) << handed.error().to_string();
    EXPECT_EQ(*handed, c.expected);
    const auto state = update::load_update_state(in.data);
    ASSERT_TRUE(state);
    if (c.staged.empty()) {
      EXPECT_EQ(read_file(in.data / "vornix-update-state.json"), before); // not written
    } else EXPECT_EQ(state->pending_install_boot_skips, 0u);
    const bool copied = c.expected != Handover::Nothing;
    EXPECT_EQ(fs::exists(in.data / "vornix-updates" / "vornix.bak"), copied);
    if (c.expected == Handover::Updater) {
      const auto helper = in.data / "vornix-updates" / "helper" / "vornix-updater";
      ASSERT_EQ(in.spawned.size(), 1u);
      EXPECT_EQ(in.spawned[0],
                (std::vector<std::string>{helper.string(), "--install", "--no-ui", "--wait-pid", "777", "--installer",
                                          staged.string(), "--vornix-exe", in.exe.string(), "--data-dir", in.data.string()}));
      EXPECT_EQ(read_file(helper), "updater");
      EXPECT_EQ(read_file(in.data / "update-install.log"), "Vornix Updater auxiliar: " + helper.string() + "\n");
      EXPECT_EQ(read_file(in.data / "updater.log"), "Vornix Updater auxiliar: " + helper.string() + "\n");
    } else {
      EXPECT_TRUE(in.spawned.empty());
    }
  }
}

TEST(Handover, RefusalsStartNothingAndReadAsUserTexts) {
  struct Case {
    std::string_view name;
    std::function<void(Install&)> arrange;
    std::string_view top;
    std::string_view user;
  };
  const Case cases[] = {
      {"pre-install check: missing installer", [](Install& in) { in.not_ready = "instalador pendiente no encontrado: x"; },
       "smoke test falló: instalador pendiente no encontrado: x",
       "No se encontró el instalador descargado. Vuelve a Ajustes → Vornix Update y pulsa «Descargar actualización»."},
      {"pre-install check: digest", [](Install& in) { in.not_ready = "pre-flight integridad SHA-256"; },
       "smoke test falló: pre-flight integridad SHA-256",
       "El instalador descargado no supera la verificación de integridad (SHA-256). Descárgalo otra vez."},
      {"pre-install check: other", [](Install& in) { in.not_ready = "biblioteca ilegible"; },
       "smoke test falló: biblioteca ilegible",
       "La actualización no está lista para instalarse. Descárgala de nuevo antes de reiniciar."},
      {"updater missing", [](Install& in) { fs::remove(in.dir / "install" / "vornix-updater"); }, "", ""},
      {"install folder not writable", [](Install& in) { in.writable = false; }, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install in;
    const auto staged = in.data / "vornix-updates" / "stage" / "0.1.87";
    write_file(staged / "delta-install.json", "{}");
    in.pending(staged);
    c.arrange(in);
    auto handed = prepare_pending_install(in.data, in.env());
    ASSERT_FALSE(handed);
    EXPECT_TRUE(in.spawned.empty());
    if (!c.top.empty()) {
      EXPECT_EQ(handed.error().message(), c.top);
      EXPECT_EQ(user_facing_install_error(handed.error()), c.user);
    }
    if (c.name == "updater missing") {
      EXPECT_EQ(handed.error().message(), "vornix-updater no encontrado junto a " + in.exe.string());
      EXPECT_EQ(user_facing_install_error(handed.error()), handed.error().message()); // unchanged
    }
    if (c.name == "install folder not writable") {
      EXPECT_TRUE(handed.error().message().starts_with("la carpeta de instalación no admite escritura: "));
      EXPECT_FALSE(fs::exists(in.data / "vornix-updates" / "vornix.bak"));
    }
  }
}

} // namespace
} // namespace vornix::updates
