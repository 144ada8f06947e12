/*
 * Turns the command line into options and carries out one of five actions: print the usage, answer
 * a version request or a wrong argument, run the long flame loop, run all scenarios against the
 * budgets, or run a single scenario. Errors that stop the work give exit code 2, while a finished
 * report gives 0 or 1 by its gates. Reports without a file go to the output stream; messages about
 * the run go to the error stream.
 */
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "vornix/base/command_line.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/perf_audit/perf.hpp"
#include "vornix/update/version.hpp"

namespace vornix {

namespace fs = std::filesystem;

namespace {

std::string usage_text() {
  std::string u = fmt::format("vornix-perf-audit {}\n\nUso:\n", update::CURRENT_VERSION);
  const std::pair<std::string_view, std::string_view> options[] = {
      {"--scenario all|startup|profile-switch", "(default: all)"},
      {"--iterations N", "(default: 25)"},
      {"--tracks N", "biblioteca sintética (default: 10000)"},
      {"--flame [startup|profile-switch]", "  bucle largo para samply record"},
      {"--json PATH", "escribe informe JSON"},
  };
  // The option column is padded to 40 characters. The longest entry, the one for --scenario, has
  // 37, so its text still starts three spaces later.
  for (const auto& [option, text] : options) u += fmt::format("{:<40}{}\n", option, text);
  u += "\nFlamegraph (Linux):\nperf record -g -- vornix-perf-audit --flame startup\n\n";
  return u;
}

// An optional "+", then digits only, within the type; none otherwise.
template <class T>
std::optional<T> parse_count(std::string_view text) {
  // Only one plus sign is dropped: "+25" gives 25, while "++25", "-1", "+" and an empty text give
  // none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits that exceed the type end here: 4294967296 is out of range for a 32-bit count and gives
  // none rather than a wrapped value.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Status write_report_file(const std::string& path, std::string_view text) {
  const fs::path target(path);
  std::error_code ec;
  // The folder is never created for the report.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // A bare file name has no parent and is checked against the current folder. An empty path, or a
  // folder whose state cannot be read, is refused like a missing one.
  if (path.empty() || !fs::is_directory(folder, ec))
    return fail(Error::from_code(std::make_error_code(std::errc::no_such_file_or_directory), path));
  return write_json_atomic(target, text);
}

} // namespace

const std::string_view kPerfAuditUsage = [] {
  // The static string owns the text for the rest of the program; a view of a plain local would
  // dangle once the lambda returns.
  static const std::string text = usage_text();
  return std::string_view(text);
}();

// None means that the usage is wanted. The help options are searched for first and win wherever
// they stand, even in the place of another option's value.
std::optional<PerfAuditOptions> parse_perf_audit_args(std::span<const std::string> args) {
  for (const auto& a : args)
    if (a == "-h" || a == "--help") return std::nullopt;
  PerfAuditOptions o;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& name = args[i];
    const bool has_value = i + 1 < args.size();
    // The next argument is taken as the value whatever it looks like. A count that cannot be
    // parsed falls back to its default, so "--iterations abc" gives 25. A final --flame takes the
    // scenario read so far, so "--scenario startup --flame" loops startup.
    const std::string* value = has_value ? &args[i + 1] : nullptr;
    if (name == "--scenario") o.scenario = value ? *value : "all";
    else if (name == "--iterations") o.iterations = value ? parse_count<std::uint32_t>(*value).value_or(25) : 25;
    else if (name == "--tracks") o.tracks = value ? parse_count<std::uint64_t>(*value).value_or(10000) : 10000;
    else if (name == "--flame") o.flame = value ? *value : o.scenario;
    else if (name == "--json") o.json = value ? std::optional<std::string>(*value) : std::nullopt;
    else {
      // A word or an option of no meaning here (also one joined to its value by "=") is a wrong command line.
      if (standard_option(name) == StandardOption::Version) o.version = true;
      else if (!o.unknown_option) o.unknown_option = name;
      // Skips the extra step below, because an argument without meaning here uses up no value.
      continue;
    }
    if (has_value) ++i;
  }
  return o;
}

// Returns 0 when all gates passed, 1 when one was missed and 2 when the report could not be made
// or written. A report with missed gates is still written in full before the code is chosen.
int write_perf_report(const PerfReport& report, const std::optional<std::string>& json, std::ostream& out, std::ostream& err) {
  auto text = write_report_json(report);
  if (!text) {
    err << fmt::format("vornix-perf-audit ERROR: {}\n", text.error().to_string());
    return 2;
  }
  if (!json) {
    out << *text << '\n' << std::flush;
  } else {
    if (auto st = write_report_file(*json, *text); !st) {
      err << fmt::format("write json: {}\n", st.error().to_string());
      return 2;
    }
    err << fmt::format("Informe escrito en {}\n", *json);
  }
  if (report.all_gates_passed) return 0;
  err << "vornix-perf-audit: algunos umbrales no se cumplieron\n";
  return 1;
}

int perf_audit_main(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  const auto options = parse_perf_audit_args(args);
  if (!options) {
    out << kPerfAuditUsage;
    return 0;
  }
  if (options->version || options->unknown_option) {
    const ProgramText program{.name = "vornix-perf-audit", .version = update::CURRENT_VERSION, .usage = kPerfAuditUsage};
    // A version request wins over an unknown argument when both were given.
    const auto answer = options->version ? answer_standard_option(StandardOption::Version, program)
                                         : refuse_command_line(program, "vornix-perf-audit ERROR: argumento desconocido: " +
                                                                            *options->unknown_option);
    return write_program_answer(answer, out, err);
  }
  auto report_error = [&](const Error& e) {
    // Flushes what was already printed, so it comes before the error when both streams go to the
    // same terminal.
    out.flush();
    err << fmt::format("vornix-perf-audit ERROR: {}\n", e.to_string());
    return 2;
  };
  if (options->flame) {
    // The loop gets at least 40 iterations: the default 25 becomes 40, while 100 stays 100.
    if (auto st = run_flame(*options->flame, std::max<std::uint32_t>(options->iterations, 40), options->tracks, err); !st)
      return report_error(st.error());
    return 0;
  }
  if (options->scenario == "all") {
    auto report = run_perf_scenarios(std::nullopt, options->tracks, options->iterations, PerfBudgets{});
    if (!report) return report_error(report.error());
    return write_perf_report(*report, options->json, out, err);
  }
  auto code = run_scenario(options->scenario, options->iterations, options->tracks, out);
  if (!code) return report_error(code.error());
  return *code;
}

} // namespace vornix
