#include "vornix/updates/handover.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/private_folders.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"
#include "vornix/shell/safe_mode.hpp"
#include "vornix/update/process_control.hpp"
#include "vornix/update/update_state.hpp"
#include "vornix/updates/boot_guard.hpp"

namespace vornix::updates {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeltaManifestName = "delta-install.json";

// A regular file itself, not through a link.
bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

bool writable_by_default(const fs::path& folder) { return ::access(folder.c_str(), W_OK) == 0; }

// The extension in ASCII lower case; none for "..", a name without a dot or with only a leading one.
std::string lower_extension(const fs::path& path) {
  const auto name = path.filename().string();
  const auto dot = name.rfind('.');
  if (name == ".." || dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

Result<pid_t> spawn_default(const std::vector<std::string>& argv) { return update::spawn_in_own_session(argv); }

} // namespace

void append_updater_log(const fs::path& data_dir, std::string_view tag, std::string_view message) {
  (void)update::append_log_line(data_dir, kUpdaterLogName,
                                fmt::format("{} [{}] {}", rfc3339(system_clock().now()), tag, message));
}

Result<fs::path> copy_updater_helper(const fs::path& data_dir, const fs::path& updater) {
  const auto folder = data_dir / kUpdatesFolderName / kHelperFolderName;
  const auto helper = folder / kUpdaterProgramName;
  std::error_code ec;
  make_private_directories(folder, ec);
  if (ec) return fail(Error::from_code(ec).context("copiar vornix-updater auxiliar"));
  if (is_plain_file(updater)) {
    // A link left in the helper's place must not redirect the copy.
    fs::remove(helper, ec);
    fs::copy_file(updater, helper, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(Error::from_code(ec).context("copiar vornix-updater auxiliar"));
    fs::permissions(helper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, ec);
  }
  return helper;
}

Status launch_updater_detached(const fs::path& data_dir, const fs::path& installer, const fs::path& exe, const HandoverEnv& env) {
  const auto updater = exe.has_parent_path() ? exe.parent_path() / kUpdaterProgramName : fs::path(kUpdaterProgramName);
  if (!is_plain_file(updater)) return fail(fmt::format("vornix-updater no encontrado junto a {}", path_to_text(exe)));
  const auto helper = TRY(copy_updater_helper(data_dir, updater));
  if (!is_plain_file(helper)) return fail("no se pudo copiar el auxiliar vornix-updater");
  const pid_t pid = env.pid != 0 ? env.pid : ::getpid();
  const std::vector<std::string> argv{helper.string(),     "--install",   "--no-ui",          "--wait-pid",
                                      std::to_string(pid), "--installer", installer.string(), "--vornix-exe",
                                      exe.string(),        "--data-dir",  data_dir.string()};
  const auto& spawn = env.spawn ? env.spawn : std::function<Result<pid_t>(const std::vector<std::string>&)>(spawn_default);
  TRY_CTX("lanzar vornix-updater desacoplado", spawn(argv));
  const auto line = fmt::format("Vornix Updater auxiliar: {}", path_to_text(helper));
  if (update::append_log_line(data_dir, kUpdateInstallLogName, line))
    (void)update::append_log_line(data_dir, kUpdaterLogName, line);
  return {};
}

Result<Handover> prepare_pending_install(const fs::path& data_dir, const HandoverEnv& env) {
  auto state = TRY(update::load_update_state(data_dir));
  if (!state.pending_installer_path) return Handover::Nothing;
  state.pending_install_boot_skips = 0;
  (void)update::update_update_state(data_dir, [](update::VornixUpdateState& s) { s.pending_install_boot_skips = 0; });

  const fs::path pending(*state.pending_installer_path);
  const bool delta = is_plain_file(pending / kDeltaManifestName);
  if (!is_plain_file(pending) && !delta && !state.pending_native_install) return Handover::Nothing;
  const auto ext = lower_extension(pending);
  if (!state.pending_native_install && !delta && ext != "zip") return Handover::Nothing;

  fs::path exe = env.exe;
  if (exe.empty()) exe = TRY(current_executable());
  if (env.check_pending_install_ready) {
    if (auto ready = env.check_pending_install_ready(data_dir); !ready)
      return fail(fmt::format("smoke test falló: {}", ready.error().message()));
  }
  const auto install_dir = exe.parent_path();
  const auto& writable = env.folder_writable ? env.folder_writable : std::function<bool(const fs::path&)>(writable_by_default);
  if (!writable(install_dir))
    return fail(fmt::format("la carpeta de instalación no admite escritura: {}", path_to_text(install_dir)));

  if (auto copy = backup_current_exe(data_dir, exe); !copy)
    std::fputs(fmt::format("Vornix Update: backup .bak omitido ({})\n", copy.error().to_string()).c_str(), stderr);

  if (state.pending_native_install) return Handover::Relaunch;
  TRY(launch_updater_detached(data_dir, pending, exe, env));
  return Handover::Updater;
}

std::string user_facing_install_error(const Error& error) {
  struct Row {
    std::array<std::string_view, 3> keys;
    std::string_view message;
  };
  static constexpr Row kRows[] = {
      {{"instalador pendiente no encontrado", "os error 2", "no such file"},
       "No se encontró el instalador descargado. Vuelve a Ajustes → Vornix Update y pulsa «Descargar actualización»."},
      {{"sha256", "integridad", "hash"},
       "El instalador descargado no supera la verificación de integridad (SHA-256). Descárgalo otra vez."},
      {{"smoke test falló", {}, {}}, "La actualización no está lista para instalarse. Descárgala de nuevo antes de reiniciar."},
      {{"demasiado pequeño", "inválido", "corrupto"}, "El paquete descargado está corrupto. Descarga la actualización otra vez."},
      {{"no admite escritura", {}, {}},
       "Vornix no puede escribir en su carpeta de instalación. Instala la actualización a mano o con permisos de escritura en esa carpeta."},
  };
  const auto& top = error.message();
  const auto lower = unicode_lower(top);
  for (const auto& row : kRows) {
    for (auto key : row.keys)
      if (!key.empty() && lower.find(key) != std::string::npos) return std::string(row.message);
  }
  return top;
}

} // namespace vornix::updates
