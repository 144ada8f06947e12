/*
 * Turns the command line into an install, verify or watch run and the outcome into an exit code.
 * updater_main parses once to answer --version or an unknown argument, then run_updater parses
 * again and does the work: it settles the data folder, undoes an interrupted install, resolves the
 * program path and then enters the chosen mode. An install either calls run_install directly or
 * hands it to the progress window as a callback. Errors travel up as Status or Result, and
 * updater_main prints them and returns 1.
 */
#include "vornix/updater/updater.hpp"
#include "vornix/updater/updater_ui.hpp"

#include <charconv>
#include <thread>

#include "vornix/base/command_line.hpp"
#include "vornix/base/process.hpp"
#include "vornix/base/time.hpp"
#include "vornix/platform/folders.hpp"
#include "vornix/update/journal.hpp"
#include "vornix/update/process_control.hpp"
#include "vornix/update/version.hpp"

namespace vornix::updater {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBanner = "=== Vornix Updater: inicio instalación ===";

// Decimal with an optional leading "+"; anything else is no number.
template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
  // At most one sign is dropped: "+42" gives 42, while "++42" fails the digit test below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow shows in ec and trailing text in end: for 32 bits "4294967296" fails the first test
  // and "42x" the second.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The callers discard the result, so a log that cannot be written does not stop the update.
Status append_updater_log(const fs::path& folder, std::string_view level, std::string_view message) {
  return update::append_log_line(folder, "updater.log",
                                 rfc3339(std::chrono::system_clock::now()) + " [" + std::string(level) + "] " +
                                     std::string(message));
}

// Succeeds when the program passes as it stands, or when the restored backup passes. Standard
// output gets "ok" only in the first case. The second check is needed because a backup can fail as
// well; the restored file then stays in place.
Status run_verify(const fs::path& data_dir, const fs::path& exe, std::ostream& out, std::ostream& err) {
  if (update::smoke_check_passes(exe)) {
    out << "ok\n";
    return {};
  }
  // A failed restore is passed on as its own error; a plain false, as when there is no backup, is
  // reported as the failed check.
  if (!TRY(update::restore_exe_from_backup(data_dir, exe))) return fail("smoke check falló");
  err << "restaurado desde .bak\n";
  if (!update::smoke_check_passes(exe)) return fail("smoke check falló");
  return {};
}

} // namespace

// Reads from left to right and stops at the first --help, --version or unknown argument; what
// follows is not looked at. A repeated option overwrites the earlier one, and an unreadable
// --wait-pid clears an earlier number. Only a missing value is an error; an unknown argument comes
// back in the options, so that updater_main can answer it with the usage.
Result<UpdaterOptions> parse_updater_options(const std::vector<std::string>& args) {
  UpdaterOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option with a value takes the next argument, whatever it is.
    auto value = [&](std::string_view missing) -> Result<std::string> {
      if (i + 1 >= args.size()) return fail(std::string(missing));
      // Advancing i keeps the loop from reading the value as an option too: after "--installer
      // --no-ui" the path is "--no-ui" and no_ui stays false.
      return args[++i];
    };
    if (a == "--install" || a == "--install-msi") o.install = true;
    else if (a == "--watch") o.watch = true;
    else if (a == "--verify") o.verify = true;
    else if (a == "--no-ui") o.no_ui = true;
    else if (a == "--help" || a == "-h") {
      o.help = true;
      return o;
    } else if (a == "--version") {
      o.version = true;
      return o;
    } else if (a == "--installer") o.installer = fs::path(TRY(value("arg --installer")));
    else if (a == "--vornix-exe") o.vornix_exe = fs::path(TRY(value("arg --vornix-exe")));
    else if (a == "--data-dir") o.data_dir = fs::path(TRY(value("arg --data-dir")));
    else if (a == "--wait-pid") o.wait_pid = parse_unsigned<std::uint32_t>(TRY(value("arg --wait-pid")));
    else if (a == "--timeout" || a == "--watch-secs") {
      // Set before the value is read, so an unreadable one means 45 even after a good one:
      // "--timeout 30 --watch-secs x" gives 45.
      o.timeout_secs = 45;
      if (auto secs = parse_unsigned<std::uint64_t>(TRY(value("arg timeout")))) o.timeout_secs = *secs;
    } else {
      // An option or a word of no meaning here is a wrong command line, refused before anything runs.
      o.unknown_option = a;
      return o;
    }
  }
  return o;
}

// Waits for the given process if there is one, then lets the installer path decide the flow.
// Reaching the wait limit is no error: the install goes ahead, with the pid passed on in the
// options.
Status run_install(const fs::path& data_dir, const fs::path& exe, const fs::path& installer,
                   std::optional<std::uint32_t> wait_pid, const update::DeltaInstallOptions& flow_options,
                   const InstallTiming& timing) {
  update::DeltaInstallOptions options = flow_options;
  // A relaunch given by the caller wins. The default one holds data_dir by reference, so it must
  // not be kept beyond this call.
  if (!options.relaunch) options.relaunch = [&data_dir](const fs::path& program) { return spawn_watchdog(program, data_dir); };
  if (wait_pid) {
    const auto pid = static_cast<pid_t>(*wait_pid);
    options.wait_pid = pid;
    (void)append_updater_log(data_dir, "detach", "updater espera PID " + std::to_string(*wait_pid));
    // A process that outlives the wait is closed by the flow itself.
    const auto deadline = std::chrono::steady_clock::now() + timing.wait_limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!process_is_running(pid)) {
        // This extra pause is taken only when the process was seen to be gone; running into the
        // deadline goes straight on.
        std::this_thread::sleep_for(timing.after_exit);
        break;
      }
      std::this_thread::sleep_for(timing.probe_every);
    }
  }
  std::error_code ec;
  // A folder with this manifest is already unpacked. Anything else, a missing path included, goes
  // to the package flow, which reports what is wrong with it.
  if (fs::is_regular_file(installer / "delta-install.json", ec))
    return update::run_delta_install(data_dir, installer, exe, options);
  return install_package_update(data_dir, installer, exe, options);
}

Status run_updater(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const UpdaterOptions o = TRY(parse_updater_options(args));
  if (o.help) {
    out << kUsage;
    return {};
  }
  // The option wins over the platform's folder, and the current folder is the last resort.
  fs::path data_dir = ".";
  if (o.data_dir) data_dir = *o.data_dir;
  else if (auto d = platform::data_dir()) data_dir = *d;

  // An install cut off midway (a kill, a power cut) is undone before anything looks at the program,
  // which it may have left under another name.
  if (o.install && !o.installer) return fail("falta --installer");
  // Runs ahead of --verify and --watch as well, since both work on the program that recovery may
  // have to put back.
  if (TRY(update::recover_interrupted_install(data_dir)))
    (void)append_updater_log(data_dir, "recover", update::kInterruptedInstallMessage);
  // The order of the tests settles mixed modes: --install wins over --verify, and --verify over
  // --watch.
  if (o.install) {
    const fs::path exe = TRY(update::resolve_vornix_exe(o.vornix_exe));
    TRY(update::append_log_line(data_dir, "update-install.log", kBanner));
    TRY(update::append_log_line(data_dir, "updater.log", kBanner));
    if (o.no_ui) return run_install(data_dir, exe, *o.installer, o.wait_pid);
    // With the window shown the install never waits for the application's process; a failed install
    // still ends with exit code 1 once the user has closed the window.
    const fs::path installer = *o.installer;
    // The paths are captured by copy because the window runs this on another thread.
    return run_update_window(data_dir, [=] { return run_install(data_dir, exe, installer, std::nullopt); });
  }
  const fs::path exe = TRY(update::resolve_vornix_exe(o.vornix_exe));
  if (o.verify) return run_verify(data_dir, exe, out, err);
  if (o.watch) {
    // A rollback leaves the failure flags in the data folder yet exits with 0, as a working
    // program was put back; with no backup the flags are written and the run fails too.
    switch (TRY(run_watch(exe, data_dir, o.timeout_secs))) {
    case WatchOutcome::Healthy: return {};
    case WatchOutcome::RolledBack:
      TRY(update::write_install_failed_flags(data_dir, "Watchdog: arranque fallido, rollback .bak"));
      err << "Vornix Update: rollback .bak aplicado por watchdog\n";
      return {};
    case WatchOutcome::NoBackup:
      TRY(update::write_install_failed_flags(data_dir, "Watchdog: arranque fallido sin backup"));
      return fail("arranque fallido sin backup");
    }
  }
  return fail("usa --install, --watch o --verify");
}

// A parse error is not answered here: it falls through to run_updater, which meets it again and
// returns it for printing. --help takes the same path and ends with 0.
int updater_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // The version line, and an unknown option refused, before the run resolves or touches anything.
  if (const auto o = parse_updater_options(args); o && (o->version || o->unknown_option)) {
    const ProgramText program{.name = "vornix-updater", .version = update::CURRENT_VERSION, .usage = kUsage};
    const auto answer = o->version ? answer_standard_option(StandardOption::Version, program)
                                   : refuse_command_line(program, "vornix-updater: argumento desconocido: " + *o->unknown_option);
    return write_program_answer(answer, out, err);
  }
  if (auto s = run_updater(args, out, err); !s) {
    err << "vornix-updater: " << s.error().to_string() << "\n";
    return 1;
  }
  return 0;
}

} // namespace vornix::updater
