// The update guard at start-up and the restart into a new version.
//
//   boot_guard_ms             the beacon, the safe-mode decision, the start-up finalize and the end of a
//                             healthy start on a data folder with an update state (p50 of 200 starts)
//   restart_to_new_version_s  the hand-over of a staged 0.1.87 program to the real vornix-updater in a
//                             temporary install folder until the installed program answers its check as 0.1.87
//
// Every line ends with `RESULT name=value unit`.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bench_util.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/shell/safe_mode.hpp"
#include "vornix/update/delta_install.hpp"
#include "vornix/update/process_control.hpp"
#include "vornix/update/update_state.hpp"
#include "vornix/updates/boot_guard.hpp"
#include "vornix/updates/finalize.hpp"
#include "vornix/updates/handover.hpp"

namespace fs = std::filesystem;
using namespace vornix;

namespace {

[[noreturn]] void fail_step(std::string_view what) {
  std::fprintf(stderr, "%s: %.*s\n", bench::program.data(), static_cast<int>(what.size()), what.data());
  std::exit(2);
}

fs::path fresh_folder(std::string_view name) {
  auto dir = fs::temp_directory_path() / fmt::format("vornix-{}-{}", name, uuid_v4());
  fs::create_directories(dir);
  return dir;
}

double boot_guard_ms() {
  const auto dir = fresh_folder("boot-guard");
  auto state = update::default_update_state();
  state.pending_version = "0.2.0";
  state.phase = update::UpdatePhase::Downloading;
  bench::must(update::save_update_state(dir, state), "update state");
  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    const auto t = std::chrono::steady_clock::now();
    (void)updates::run_boot_beacon(dir);
    if (is_update_safe_mode(dir)) fail_step("safe mode on a healthy folder");
    (void)updates::reconcile_update_state_at_boot(dir, {});
    updates::end_session_heartbeat(dir);
    ms.push_back(bench::ms_since(t));
  }
  fs::remove_all(dir);
  const auto f = bench::figures(ms);
  std::printf("boot guard: p50 %.3f ms, p95 %.3f ms, max %.3f ms\n", f.p50, f.p95, f.max);
  return f.p50;
}

std::string smoke_line(const fs::path& exe) {
  const auto command = fmt::format("'{}' --vornix-smoke-check 2>/dev/null", exe.string());
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {};
  char buf[128] = {};
  std::string out = std::fgets(buf, sizeof buf, p) != nullptr ? std::string(buf) : std::string();
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

double restart_to_new_version_s() {
  const auto root = fresh_folder("restart");
  const auto install = root / "install";
  const auto data = root / "data";
  fs::create_directories(install);
  fs::copy_file(VORNIX_PROGRAM_OLD, install / "vornix");
  fs::copy_file(VORNIX_UPDATER, install / "vornix-updater");
  // The relaunched program must not reach the user's folders or a display.
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "xdg-data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "xdg-config").c_str(), 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");

  const auto stage = data / "vornix-updates" / "stage" / "0.1.87";
  fs::create_directories(stage / "bin");
  fs::copy_file(VORNIX_PROGRAM_NEW, stage / "bin" / "vornix");
  auto bytes = read_file_with_retry(stage / "bin" / "vornix");
  if (!bytes) fail_step("read the new program");
  const auto manifest = fmt::format(R"({{"version":"0.1.87","install_dir":"{}","files":[{{"name":"vornix","sha256":"{}"}}]}})",
                                    install.string(), sha256_hex(std::span<const std::uint8_t>(*bytes)));
  if (!write_file_with_retry(stage / "delta-install.json", manifest)) fail_step("delta-install.json");
  auto state = update::default_update_state();
  state.pending_version = "0.1.87";
  state.pending_installer_path = stage.string();
  state.phase = update::UpdatePhase::Ready;
  if (!update::save_update_state(data, state)) fail_step("update state");

  // The process the updater waits for stands in for the application, which ends at once.
  const pid_t app = ::fork();
  if (app == 0) {
    ::usleep(50'000);
    ::_exit(0);
  }
  updates::HandoverEnv env;
  env.exe = install / "vornix";
  env.pid = app;
  const auto t = std::chrono::steady_clock::now();
  auto handed = bench::must(updates::prepare_pending_install(data, env), "hand-over");
  if (handed != updates::Handover::Updater) fail_step("nothing was handed over");
  ::waitpid(app, nullptr, 0);
  double seconds = -1;
  while (std::chrono::steady_clock::now() - t < std::chrono::seconds(120)) {
    if (smoke_line(install / "vornix") == "0.1.87") {
      seconds = bench::ms_since(t) / 1000.0;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The relaunched 0.1.87 and its watchdog end with the run.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (const auto& program :
       {install / "vornix", install / "vornix-updater", data / "vornix-updates" / "helper" / "vornix-updater"})
    for (pid_t pid : update::find_program_processes(program)) ::kill(pid, SIGKILL);
  if (seconds < 0) fail_step("the installed program never answered as 0.1.87");
  fs::remove_all(root);
  std::printf("restart to 0.1.87: %.3f s\n", seconds);
  return seconds;
}

} // namespace

int main() {
  bench::program = "update_boot_bench";
  const double guard = boot_guard_ms();
  const double restart = restart_to_new_version_s();
  std::printf("RESULT boot_guard_ms=%.3f ms\n", guard);
  std::printf("RESULT restart_to_new_version_s=%.3f s\n", restart);
  return 0;
}
