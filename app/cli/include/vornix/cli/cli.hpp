#pragma once

// vornix-cli: one command word per run. The playback words talk to the running application's command
// server on 127.0.0.1 (the port it recorded) and print the sentence it answers; the library words work
// offline on the library the application's start opens. Every outcome is printed in one place: a success
// on standard output (exit 0), a failure on standard error (exit 1), a wrong command line (an unknown
// word or option, an argument the word does not take) with the usage on standard error (exit 2).
// "--version" and "--help" come first.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace vornix::cli {

inline constexpr std::string_view kUsage = "Vornix Terminal CLI\n"
                                           "\n"
                                           "Reproducción (requiere app abierta):\n"
                                           "status | play | pause | toggle | next | prev | ingest <url>\n"
                                           "\n"
                                           "Biblioteca (offline):\n"
                                           "repair-db [--check]     Reparar índices SQLite\n"
                                           "cleanup-duplicates      Detectar archivos duplicados\n"
                                           "library-health          Resumen de salud de biblioteca\n";

// How long the command server may take. Its port is the one its program recorded beside the token.
struct RemoteOptions {
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds exchange_timeout{10000};
};

// The tracks the vault hides in the library at `library_dir` (ids); the library's own locked vault
// (its vault.json) when unset.
using HiddenTracks = std::function<std::unordered_set<std::string>(const std::filesystem::path& library_dir)>;

struct Context {
  RemoteOptions remote;
  HiddenTracks hidden_tracks;
};

struct Outcome {
  int exit_code = 0;
  std::string out; // standard output, line feed included
  std::string err; // standard error, line feed included
};

// The whole run for one argument list (program path first); prints nothing itself.
[[nodiscard]] Outcome run(std::span<const std::string> args, const Context& context = {});

// The process entry point: runs, prints, returns the exit code.
int cli_main(int argc, char** argv);

} // namespace vornix::cli
