#pragma once

// The release tools' command lines, as functions over their arguments and streams; the programs in
// app/bin only hand them the process's own.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/update/bsdiff.hpp"

namespace vornix::update {

// vornix-delta-tool: "bsdiff", "bspatch-verify", "sha256", "help"; returns the exit code.
// args[0] is the program's path.
[[nodiscard]] int delta_tool_main(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                                  const MakeOptions& options = {});

// vornix-manifest-tool: "keygen PATH", "pubkey", "sign PATH", "verify PATH"; `verify` checks against
// `verification_key_hex` (the built-in release key in the program).
[[nodiscard]] int manifest_tool_main(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                                     std::string_view verification_key_hex);

// vornix-release-status: runs the build step, then the smoke program, each as a child with the
// inherited streams; prints the verdict and returns the exit code.
struct ReleaseGate {
  std::string version;                    // the banner's version
  std::vector<std::string> build_command; // builds vornix-smoke
  std::vector<std::string> smoke_command; // runs it
};
[[nodiscard]] int release_gate_main(const ReleaseGate& gate);

// The gate over one CMake build folder: that build's own cmake (CMAKE_COMMAND in its CMakeCache.txt, else
// cmake on PATH) builds the target vornix-smoke, then its app/bin/vornix-smoke runs. Fails when the folder
// holds no CMakeCache.txt.
[[nodiscard]] Result<ReleaseGate> release_gate_for_build(const std::filesystem::path& build_dir, std::string_view version);
// The build folder holding `program`: the nearest folder above it with a CMakeCache.txt.
[[nodiscard]] std::optional<std::filesystem::path> build_folder_of(const std::filesystem::path& program);

// The whole program: "vornix-release-status [BUILD]" gates the build it is pointed at, or without an
// argument the build that holds `program` (the running executable); --help and --version answer.
[[nodiscard]] int release_status_main(std::span<const std::string> args, const std::filesystem::path& program);

} // namespace vornix::update
