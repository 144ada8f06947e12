/*
 * Maps a command line to an exit code and the text for standard output and standard error. `run`
 * checks the word and its arguments before anything else happens, then either sends a playback
 * command to the running application or works on the library database itself. The database
 * commands share one path: resolve the data folder, locate the library in it, open it, report.
 * Results travel back as an `Outcome`, and `cli_main` alone writes to the streams.
 */
#include "vornix/cli/cli.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "vornix/base/command_line.hpp"
#include "vornix/base/text.hpp"
#include "vornix/cli/library.hpp"
#include "vornix/cli/remote.hpp"
#include "vornix/db/check_repair.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/library_health.hpp"
#include "vornix/update/version.hpp"

namespace vornix::cli {
namespace {

// Limits the groups printed, not the ones counted: with 23 groups the heading says 23, 20 are
// listed and the last line tells of 3 more.
constexpr std::size_t kGroupsShown = 20;
// Every word the tool answers, matched whole and case-sensitively.
constexpr std::array<std::string_view, 19> kWords = {"help",
                                                     "shell",
                                                     "-h",
                                                     "--help",
                                                     "status",
                                                     "play",
                                                     "toggle",
                                                     "pause",
                                                     "next",
                                                     "prev",
                                                     "previous",
                                                     "ingest",
                                                     "repair-db",
                                                     "repair_db",
                                                     "cleanup-duplicates",
                                                     "cleanup_duplicates",
                                                     "library-health",
                                                     "library_health",
                                                     "stats"};

// Adds the final line feed, so callers pass their text without one.
Outcome success(std::string text) { return Outcome{.exit_code = 0, .out = std::move(text) + "\n", .err = {}}; }
Outcome failure(std::string text) { return Outcome{.exit_code = 1, .out = {}, .err = std::move(text) + "\n"}; }
// A wrong command line: standard error, exit code 2; a text that ends with the usage has its line feed.
Outcome misuse(std::string text) {
  if (!text.ends_with('\n')) text += '\n';
  return Outcome{.exit_code = kCommandLineMisuseExitCode, .out = {}, .err = std::move(text)};
}
// The answer brings its own exit code and finished texts, so nothing is appended here, unlike in
// `success` and `failure`.
Outcome answered(ProgramAnswer answer) {
  return Outcome{.exit_code = answer.exit_code, .out = std::move(answer.out), .err = std::move(answer.err)};
}
ProgramText program_text() { return ProgramText{.name = "vornix-cli", .version = update::CURRENT_VERSION, .usage = kUsage}; }

// A refused or unanswered command ends with exit code 1 and its text on standard error, so a
// script can tell it from an accepted one without reading the sentence.
Outcome from_reply(const Result<std::string>& reply) { return reply ? success(*reply) : failure(reply.error().message()); }

// The heading counts the whole report, even the groups cut off below. The text has no final line
// feed because `success` adds it.
std::string listing(const DuplicateFileReport& report) {
  std::string text = fmt::format("Duplicados: {}, {}", count_words(report.groups.size(), "grupo", "grupos"),
                                 count_words(report.redundant_tracks, "pista redundante", "pistas redundantes"));
  for (std::size_t i = 0; i < report.groups.size() && i < kGroupsShown; ++i) {
    const auto& g = report.groups[i];
    text += fmt::format("\n\n[{}]", g.key);
    for (const auto& m : g.members) text += fmt::format("\n  - {} — {} ({})", m.artist, m.title, m.file_path);
  }
  // The comparison also guards the unsigned subtraction, which would wrap to a huge number for a
  // shorter list.
  if (report.groups.size() > kGroupsShown) text += fmt::format("\n\n… y {} grupos más", report.groups.size() - kGroupsShown);
  return text;
}

// `args` is the whole command line, program name included; `run` has already refused any extra
// argument other than the two switches. Exit code 0 says that the check ran, while its verdict is
// the `ok=` in the text.
Outcome repair(std::span<const std::string> args) {
  const bool check = std::ranges::any_of(args, [](const std::string& a) { return a == "--check" || a == "-n"; });
  const auto data_dir = resolve_cli_data_dir();
  if (!data_dir) return failure(fmt::format("Reparación fallida: {}", data_dir.error().message()));
  auto library = locate_cli_library(*data_dir);
  if (!library) return failure(fmt::format("Reparación fallida: {}", library.error().message()));
  // The data folder goes along with the library because the test for a running application needs
  // both.
  auto report = repair_cli_library(*library, *data_dir, check ? RepairMode::Diagnosis : RepairMode::Repair);
  if (!report) return failure(fmt::format("Reparación fallida: {}", report.error().message()));
  return success(fmt::format("Reparación {} — ok={} fts={} cola={} pins={}", check ? "diagnóstico" : "aplicada",
                             report->ok ? "true" : "false", report->fts_rebuilt, report->playback_queue_pruned,
                             report->pinned_pruned));
}

// Returns the library beside the database because callers still need its folder, for the vault
// settings or the music root.
Result<std::pair<CliLibrary, Database>> open_located() {
  const auto data_dir = resolve_cli_data_dir();
  if (!data_dir) return fail(fmt::format("No se pudo abrir la BD: {}", data_dir.error().message()));
  auto library = locate_cli_library(*data_dir);
  if (!library) return fail(fmt::format("No se pudo abrir la BD: {}", library.error().message()));
  // The error passes unchanged: `open_cli_library` has already put "No se pudo abrir la BD" in
  // front, and a second prefix here would repeat it.
  auto db = TRY(open_cli_library(*library));
  return std::pair{std::move(*library), std::move(db)};
}

// The hidden tracks are fetched before the scan, and a failure to get them ends the command, so
// tracks of a locked vault are not listed by mistake.
Outcome duplicates(const Context& context) {
  auto opened = open_located();
  if (!opened) return failure(opened.error().message());
  auto& [library, db] = *opened;
  // A hook in the context replaces the vault lookup. It gives a plain set, wrapped here so that
  // both branches have the same type.
  auto hidden = context.hidden_tracks ? Result<std::unordered_set<std::string>>(context.hidden_tracks(library.dir))
                                      : locked_vault_track_ids(db, library.dir);
  if (!hidden) return failure(fmt::format("Escaneo fallido: {}", hidden.error().message()));
  auto report = scan_duplicate_files(db, *hidden);
  if (!report) return failure(fmt::format("Escaneo fallido: {}", report.error().message()));
  if (report->groups.empty()) return success("Sin duplicados detectados.");
  return success(listing(*report));
}

Outcome health() {
  auto opened = open_located();
  if (!opened) return failure(opened.error().message());
  auto& [library, db] = *opened;
  // The music root depends on the library's own configuration, so it is resolved from the folder
  // that was opened, not from the data folder.
  auto report = compute_library_health(db, resolve_cli_music_root(library.dir));
  if (!report) return failure(report.error().message());
  return success(fmt::format("Biblioteca: {}, {}, {} sin portada, {} sin género, {} sin BPM",
                             count_words(report->total_tracks, "pista", "pistas"),
                             count_words(report->missing_tracks, "ausente", "ausentes"), report->missing_covers,
                             report->missing_genre, report->missing_bpm));
}

} // namespace

// `args[0]` is the program name and `args[1]` the word; with no word the usage is shown. The
// checks come in a fixed order: version, unknown word, surplus argument, then the command itself,
// so a wrong command line has no side effects.
Outcome run(std::span<const std::string> args, const Context& context) {
  const std::string word = args.size() > 1 ? args[1] : std::string("help");
  // The size test is needed because `subspan(2)` on a single-element span is undefined.
  const auto rest = args.size() > 2 ? args.subspan(2) : std::span<const std::string>{};
  // Has to come before the word check, because `kWords` has no version option and would refuse it.
  if (standard_option(word) == StandardOption::Version)
    return answered(answer_standard_option(StandardOption::Version, program_text()));
  if (std::ranges::find(kWords, word) == kWords.end())
    return misuse(fmt::format("Comando desconocido: {}\nEjecuta: vornix-cli shell\n{}", word, kUsage));
  // The arguments a word takes: a URL for "ingest", the diagnosis switches for "repair-db", none elsewhere.
  const bool repair_word = word == "repair-db" || word == "repair_db";
  // Finds the first argument the word does not take. "ingest" skips one, so "ingest a b" complains
  // of "b"; "repair-db --check now" complains of "now". The minimum keeps the start inside the
  // range when "ingest" comes without a URL.
  const auto extra = std::ranges::find_if(rest.begin() + std::min<std::size_t>(word == "ingest" ? 1 : 0, rest.size()), rest.end(),
                                          [&](const std::string& a) { return !repair_word || (a != "--check" && a != "-n"); });
  if (extra != rest.end()) return misuse(fmt::format("Argumento de más: {}\n{}", *extra, kUsage));
  if (word == "help" || word == "shell" || standard_option(word) == StandardOption::Help) return success(std::string(kUsage));
  if (word == "status") return from_reply(query_cli_status(context));
  if (word == "play") return from_reply(send_cli_command(context, "play", std::nullopt));
  // The server's action names are not always the words typed here: "toggle" is sent as
  // "toggle_play", and "prev" as "previous".
  if (word == "toggle") return from_reply(send_cli_command(context, "toggle_play", std::nullopt));
  if (word == "pause") return from_reply(send_cli_command(context, "pause", std::nullopt));
  if (word == "next") return from_reply(send_cli_command(context, "next", std::nullopt));
  if (word == "prev" || word == "previous") return from_reply(send_cli_command(context, "previous", std::nullopt));
  if (word == "ingest") {
    // The check above finds surplus arguments but not a missing one, and `rest[0]` below needs an
    // element.
    if (rest.empty()) return misuse("Uso: vornix-cli ingest <URL>");
    return from_reply(send_cli_command(context, "ingest", std::string_view(rest[0])));
  }
  if (repair_word) return repair(args);
  if (word == "cleanup-duplicates" || word == "cleanup_duplicates") return duplicates(context);
  // Reached by elimination: a word added to `kWords` without a branch above would end up here and
  // print the health report.
  return health(); // "library-health", "library_health", "stats"
}

// Copies the arguments into strings, runs them with the default context and writes the texts by
// length, so an embedded zero byte would not cut them short.
int cli_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const Outcome outcome = run(args);
  std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  std::fflush(stdout);
  return outcome.exit_code;
}

} // namespace vornix::cli
