/*
 * Builds vornix-smoke in a CMake build folder, runs it and turns the two exit codes into one
 * verdict. release_status_main settles on the folder, either given or found by walking up from the
 * program; release_gate_for_build reads that folder's cache to make the two command lines;
 * release_gate_main runs them in order and stops at the first that fails. Both run as children
 * that share the standard streams, so their output shows up directly.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "vornix/base/command_line.hpp"
#include "vornix/base/read_file.hpp"
#include "vornix/update/tools.hpp"
#include "vornix/update/version.hpp"

extern char** environ;

namespace vornix::update {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kCacheFile = "CMakeCache.txt";
constexpr std::string_view kUsage =
    "uso: vornix-release-status [CARPETA_DE_COMPILACIÓN]\n"
    "Compila vornix-smoke en esa compilación de CMake (sin carpeta: la que contiene este programa), lo ejecuta\n"
    "y da el veredicto: sale con 0 cuando pasan todas las comprobaciones de humo y con 1 cuando no.\n";

// The value of one entry of a CMakeCache.txt ("NAME:TYPE=value"); none when it is not there.
std::optional<std::string> cache_entry(std::string_view cache, std::string_view name) {
  while (!cache.empty()) {
    const auto eol = cache.find('\n');
    std::string_view line = cache.substr(0, eol);
    cache = eol == std::string_view::npos ? std::string_view{} : cache.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The colon must follow the name at once, so that asking for CMAKE_COMMAND passes over an
    // entry whose name merely begins that way. From CMAKE_COMMAND:INTERNAL=/usr/bin/cmake the
    // result is /usr/bin/cmake; a later = stays in the value.
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
    const auto equals = line.find('=');
    if (equals != std::string_view::npos) return std::string(line.substr(equals + 1));
  }
  return std::nullopt;
}

struct Outcome {
  // Also false when the child started but waiting for it failed; spawn_error then holds the errno
  // of waitpid, and code means nothing.
  bool spawned = false;
  int spawn_error = 0;
  int code = 0; // exit code, or 128 + signal for a death by signal
};

// A child with the gate's streams, directory and environment, waited for.
Outcome run_child(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The standard streams go along; nothing else this process holds does.
  posix_spawn_file_actions_t actions;
  if (const int made = posix_spawn_file_actions_init(&actions); made != 0) return {false, made, 0};
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {false, rc, 0};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return {false, errno, 0};
  if (WIFEXITED(status)) return {true, 0, static_cast<std::int32_t>(WEXITSTATUS(status))};
  // SIGKILL, signal 9, gives 137, so a death by signal is never taken for a pass.
  return {true, 0, 128 + WTERMSIG(status)};
}

} // namespace

int release_gate_main(const ReleaseGate& gate) {
  // The banner has no line end: it reaches the console with the verdict, after the children's output.
  std::printf("Vornix v%s: ", gate.version.c_str());
  // The order matters: the smoke program runs only after a build command that exited with 0.
  for (const auto* command : {&gate.build_command, &gate.smoke_command}) {
    const Outcome o = run_child(*command);
    if (!o.spawned) {
      std::fprintf(stderr, "smoke spawn error: %s\n", std::strerror(o.spawn_error));
      return 1;
    }
    if (o.code != 0) {
      std::fprintf(stderr, "smoke FAILED (exit %d)\n", o.code);
      return 1;
    }
  }
  std::printf("100%% smoke passed, manifest ready\n");
  return 0;
}

Result<ReleaseGate> release_gate_for_build(const fs::path& build_dir, std::string_view version) {
  // The cache shows that the folder is a CMake build and names the cmake to build with; without
  // that entry, plain cmake is looked up in PATH.
  const auto cache = vornix::read_whole_file(build_dir / kCacheFile);
  if (!cache) return fail(build_dir.string() + " no es una compilación de CMake (falta CMakeCache.txt)");
  const std::string cmake = cache_entry(*cache, "CMAKE_COMMAND").value_or("cmake");
  return ReleaseGate{.version = std::string(version),
                     .build_command = {cmake, "--build", build_dir.string(), "--target", "vornix-smoke"},
                     .smoke_command = {(build_dir / "app" / "bin" / "vornix-smoke").string()}};
}

std::optional<fs::path> build_folder_of(const fs::path& program) {
  std::error_code ec;
  for (fs::path dir = program.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::is_regular_file(dir / kCacheFile, ec)) return dir;
    // The parent of / is / again, so without this the walk would never end. For /b/app/bin/tool it
    // looks in /b/app/bin, /b/app, /b and /; a relative path ends when its parent is empty.
    if (dir == dir.root_path()) break;
  }
  return std::nullopt;
}

int release_status_main(std::span<const std::string> args, const fs::path& program) {
  const ProgramText text{.name = "vornix-release-status", .version = CURRENT_VERSION, .usage = kUsage};
  const auto misuse = [&](const std::string& line) { return print_program_answer(refuse_command_line(text, line)); };
  // args[0] stands for the program itself, so a third entry is one argument too many.
  if (args.size() > 2) return misuse(unknown_argument_line(text, args[2]));
  std::optional<fs::path> build;
  if (args.size() == 2) {
    // Standard options are answered before the general option test, so that none of them is
    // refused as unknown.
    if (const auto option = standard_option(args[1]); option != StandardOption::None)
      return print_program_answer(answer_standard_option(option, text));
    if (is_option_text(args[1])) return misuse(unknown_argument_line(text, args[1]));
    build = fs::path(args[1]);
  } else {
    build = build_folder_of(program);
    if (!build) return misuse("vornix-release-status: este programa no está en una compilación; indica su carpeta");
  }
  auto gate = release_gate_for_build(*build, CURRENT_VERSION);
  if (!gate) return misuse("vornix-release-status: " + gate.error().to_string());
  return release_gate_main(*gate);
}

} // namespace vornix::update
