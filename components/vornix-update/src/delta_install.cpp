#include "vornix/update/delta_install.hpp"

#include <algorithm>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/ids.hpp"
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
  // program; the flags and the notice whatever of that failed; the failure comes back as the error.
  // "failed" is written with the swaps still listed, so a run cut off while it undoes them is undone by
  // the next one; the list goes once every file is back.
  Status fail_and_roll_back(const std::string& message) {
    journal.error = message;
    (void)record(InstallPhase::Failed, "Error: " + message, 0);
    step_done("failed");
    Status files_back = restore_swapped(swapped);
    swapped.clear();
    // What a failed swap run undid itself, or left half undone, is checked against the records too.
    if (files_back) files_back = revert_recorded_swaps(journal.swaps);
    if (files_back) journal.swaps.clear();
    const auto restored = restore_exe_from_backup(data_dir, exe);
    std::string reported = message;
    if (!files_back) reported += "; " + files_back.error().to_string();
    if (!restored) reported += "; " + restored.error().to_string();
    if (restored && *restored && files_back) (void)record(InstallPhase::RolledBack, "Restaurado desde vornix.bak", 0);
    else (void)record(InstallPhase::Failed, "Error: " + reported, 0);
    const Status flags = write_install_failed_flags(data_dir, reported);
    (options.rollback_notice ? options.rollback_notice : show_rollback_notice)();
    if (!flags) reported += "; " + flags.error().to_string();
    return fail(reported);
  }

  // The test seam after each step; a test ends the process there, as a kill would.
  void step_done(std::string_view step) const {
    if (options.after_step) options.after_step(step);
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

  // One install at a time; what an earlier one left half done is undone first.
  auto lock = TRY(try_install_lock(data_dir));
  if (!lock) return fail("otra instalación está en curso");
  if (TRY(roll_back_interrupted_install(data_dir, *lock)))
    (void)append_log_line(data_dir, "updater.log", kInterruptedInstallMessage);

  Flow flow{data_dir, exe, options, new_update_journal(installed_version(m, data_dir), installer_dir.string()), {}};
  TRY(flow.record(InstallPhase::Started, options.started_message, 5));

  // Nothing unverified is installed: every file to be swapped must match its digest, before the
  // application is closed.
  std::vector<std::string> names;
  if (folder_mode) {
    names = TRY(staged_file_names(source));
  } else {
    for (const auto& f : m.files) names.push_back(f.name);
  }
  // A folder missing a listed file would install half a version.
  for (const auto& f : m.files)
    if (std::find(names.begin(), names.end(), f.name) == names.end()) {
      flow.journal.error = "archivo staged no verificado: " + f.name;
      (void)flow.record(InstallPhase::Failed, "Error: " + *flow.journal.error, 0);
      return fail(*flow.journal.error);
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
  flow.step_done("installing");
  std::vector<PlannedSwap> plan;
  if (folder_mode) {
    for (const auto& name : names) plan.push_back({source / name, fs::path(m.install_dir) / name});
  } else {
    for (const auto& f : m.files) plan.push_back({source / f.name, fs::path(m.install_dir) / f.name});
  }
  // Each swap is written down before it is made.
  auto record_swap = [&](const std::vector<SwapRecord>& records) -> Status {
    if (records.size() > 1) flow.step_done("swapped " + std::to_string(records.size() - 2));
    flow.journal.swaps = records;
    TRY(write_update_journal(data_dir, flow.journal));
    flow.step_done("recorded " + std::to_string(records.size() - 1));
    return {};
  };
  auto swapped = swap_files_recorded(plan, record_swap); // undoes its own swaps on failure
  if (!swapped) return flow.fail_and_roll_back(swapped.error().message());
  flow.swapped = std::move(*swapped);
  flow.step_done("swapped " + std::to_string(plan.size() - 1));

  TRY(closed_step(flow.record(InstallPhase::Verifying, "Verificacion post-instalacion", 88)));
  flow.step_done("verifying");
  // The program must start, and must still be the file swapped in (a verifier that put the backup
  // back has not verified the install).
  bool verified = smoke_check_passes(exe, options.smoke_limit);
  const auto exe_entry = std::find_if(m.files.begin(), m.files.end(),
                                      [&](const DeltaInstallFile& f) { return f.name == exe.filename().string(); });
  if (verified && exe_entry != m.files.end()) {
    const auto now = read_whole_file(exe.string());
    verified = now && sha256_hex(std::span<const std::uint8_t>(*now)) == exe_entry->sha256;
  }
  if (!verified) return flow.fail_and_roll_back("verificacion post-instalacion fallo");

  // Verified: from the journal's "relaunching" on, the new set stays, and a cut-off run is finished by
  // the next start (which confirms the pending version it runs).
  TRY(closed_step(flow.record(InstallPhase::Relaunching, "Relanzando Vornix", 92)));
  flow.step_done("relaunching");
  TRY(closed_step(write_install_success(data_dir, flow.journal.version, options.installer_kind)));
  TRY(closed_step(mark_update_installed(data_dir, flow.journal.version)));
  flow.step_done("installed");
  discard_stage_dir(data_dir, flow.journal.version);
  // The install succeeded: a relaunch that fails (or a log that does not write) is told, not a failure.
  Status relaunched = options.relaunch ? options.relaunch(exe) : Status{};
  if (!options.relaunch)
    if (auto pid = spawn_in_own_session({exe.string()}); !pid) relaunched = std::unexpected(std::move(pid.error()));
  std::string done(options.completed_message);
  if (!relaunched) done += " (no se pudo relanzar Vornix: " + relaunched.error().to_string() + ")";
  (void)flow.record(InstallPhase::Completed, done, 100);
  return {};
}

} // namespace vornix::update
