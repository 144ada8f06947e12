#include "vornix/update/delta_install.hpp"

#include <algorithm>

#include "vornix/base/ids.hpp"
#include "vornix/fs_util/fs_util.hpp"
#include "vornix/update/files.hpp"
#include "vornix/update/journal.hpp"
#include "vornix/update/process_control.hpp"
#include "vornix/update/stage.hpp"
#include "vornix/update/update_state.hpp"
#include "vornix/update/version.hpp"

namespace vornix::update {
namespace fs = std::filesystem;

namespace {

bool plain_name(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos && n.find('\0') == std::string::npos;
}

struct Flow {
  const fs::path& data_dir;
  const fs::path& exe;
  const DeltaInstallOptions& options;
  UpdateJournal journal;
  std::vector<SwappedFile> swapped;

  Status record(InstallPhase phase, std::string_view message, unsigned percent) {
    return record_install_phase(data_dir, journal, phase, message, percent);
  }

  // Whole rollback: every swapped file back (new-only files removed), then the checked backup of the
  // program; flags and the notice; the failure comes back as the error.
  Status fail_and_roll_back(const std::string& message) {
    journal.error = message;
    (void)record(InstallPhase::Failed, "Error: " + message, 0);
    const Status files_back = restore_swapped(swapped);
    swapped.clear();
    const auto restored = restore_exe_from_backup(data_dir, exe);
    if (!restored) return std::unexpected(restored.error());
    if (!files_back) return files_back;
    if (*restored) (void)record(InstallPhase::RolledBack, "Restaurado desde vornix.bak", 0);
    TRY(write_install_failed_flags(data_dir, message));
    (options.rollback_notice ? options.rollback_notice : show_rollback_notice)();
    return fail(message);
  }
};

std::string installed_version(const DeltaInstallManifest& m, const fs::path& data_dir) {
  if (!m.version.empty()) return m.version;
  auto state = load_update_state(data_dir);
  if (state && state->pending_version) return *state->pending_version;
  return "unknown";
}

} // namespace

Result<DeltaInstallManifest> read_delta_install_manifest(const fs::path& installer_dir) {
  const std::string text = TRY_CTX("leer delta-install.json",
                                   read_to_string_with_retry(installer_dir / "delta-install.json", FileEnv{.attempts = 1}));
  auto m = TRY_CTX("parsear delta-install.json", json::from_text<DeltaInstallManifest>(text));
  for (const auto& f : m.files)
    if (!plain_name(f.name)) return fail(Error("nombre de archivo no válido: " + f.name).context("parsear delta-install.json"));
  return m;
}

Status run_delta_install(const fs::path& data_dir, const fs::path& installer_dir, const fs::path& exe,
                         const DeltaInstallOptions& options) {
  const DeltaInstallManifest m = TRY(read_delta_install_manifest(installer_dir));
  // The files go into the program's own folder and nowhere else.
  std::error_code ec;
  const fs::path program_dir = fs::weakly_canonical(exe, ec).parent_path();
  if (fs::weakly_canonical(m.install_dir, ec) != program_dir)
    return fail("delta-install.json: install_dir no es la carpeta del programa: " + m.install_dir);
  const bool folder_mode = m.swap_mode == "bin_directory";
  const fs::path source = fs::is_directory(installer_dir / "bin", ec) ? installer_dir / "bin" : installer_dir;

  Flow flow{data_dir, exe, options, new_update_journal(installed_version(m, data_dir), installer_dir.string()), {}};
  TRY(flow.record(InstallPhase::Started, options.started_message, 5));

  // Nothing unverified is installed: every file to be swapped must match its digest, before the
  // application is closed.
  std::vector<std::string> names;
  if (folder_mode) {
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec))
      if (it->symlink_status(ec).type() == fs::file_type::regular) names.push_back(it->path().filename().string());
  } else {
    for (const auto& f : m.files) names.push_back(f.name);
  }
  for (const auto& name : names) {
    const auto entry = std::find_if(m.files.begin(), m.files.end(), [&](const DeltaInstallFile& f) { return f.name == name; });
    const auto bytes = read_whole_file((source / name).string());
    if (entry == m.files.end() || !bytes || sha256_hex(std::span<const std::uint8_t>(*bytes)) != entry->sha256) {
      flow.journal.error = "archivo staged no verificado: " + name;
      (void)flow.record(InstallPhase::Failed, "Error: " + *flow.journal.error, 0);
      return fail(*flow.journal.error);
    }
  }

  // No install without a rollback copy of the version it replaces.
  TRY(flow.record(InstallPhase::Backup, "Copia de seguridad", 15));
  TRY_CTX("copia de seguridad", write_executable_backup(data_dir, exe, CURRENT_VERSION));
  flow.journal.backup_exe = (data_dir / "vornix-updates" / "vornix.bak").string();

  TRY(flow.record(InstallPhase::StoppingApp, "Cerrando Vornix", 25));
  close_vornix(exe, options.wait_pid, options.close_grace);

  // From here the application is closed: every failure takes the failure path.
  auto closed_step = [&](Status s) -> Status {
    if (s) return s;
    return flow.fail_and_roll_back(s.error().message());
  };
  TRY(closed_step(flow.record(InstallPhase::Installing, "Swap atomico", 50)));
  if (folder_mode) {
    auto swapped = swap_dir_files(source, m.install_dir); // undoes its own swaps on failure
    if (!swapped) return flow.fail_and_roll_back(swapped.error().message());
    flow.swapped = std::move(*swapped);
  } else {
    for (const auto& f : m.files) {
      auto one = swap_file_with_prev(source / f.name, fs::path(m.install_dir) / f.name);
      if (!one) return flow.fail_and_roll_back(one.error().message());
      flow.swapped.push_back(std::move(*one));
    }
  }

  TRY(closed_step(flow.record(InstallPhase::Verifying, "Verificacion post-instalacion", 88)));
  // The program must start, and must still be the file swapped in (a verifier that put the backup
  // back has not verified the install).
  bool verified = smoke_check_passes(exe, options.smoke_limit);
  const auto exe_entry = std::find_if(m.files.begin(), m.files.end(),
                                      [&](const DeltaInstallFile& f) { return f.name == exe.filename().string(); });
  if (verified && exe_entry != m.files.end()) {
    const auto now = read_whole_file(exe.string());
    verified = now && sha256_hex(std::span<const std::uint8_t>(*now)) == exe_entry->sha256;
  }
  if (!verified) {
    (void)restore_swapped(flow.swapped);
    flow.swapped.clear();
    (void)flow.record(InstallPhase::RolledBack, "Rollback automatico tras verificacion fallida", 0);
    return flow.fail_and_roll_back("verificacion post-instalacion fallo");
  }

  TRY(closed_step(write_install_success(data_dir, flow.journal.version, options.installer_kind)));
  TRY(closed_step(mark_update_installed(data_dir, flow.journal.version)));
  discard_stage_dir(data_dir, flow.journal.version);
  TRY(flow.record(InstallPhase::Relaunching, "Relanzando Vornix", 92));
  if (options.relaunch) TRY(options.relaunch(exe));
  else (void)spawn_in_own_session({exe.string()});
  return flow.record(InstallPhase::Completed, options.completed_message, 100);
}

} // namespace vornix::update
