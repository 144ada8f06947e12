/*
 * Runs the smoke checks in list order, then the hot-swap check, and stops at the first failure
 * with exit code 1. Passing lines go to one stream and the failure line to the other. The quoting
 * helpers feed the hot-swap line, which shows the device as an optional debug value.
 */
#include <fmt/format.h>

#include "vornix/perf_audit/smoke.hpp"

namespace vornix {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // Reading the bytes as unsigned keeps values from 0x80 up out of the control-character branch,
  // so UTF-8 text passes through unchanged.
  for (const unsigned char c : text) {
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
      else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({})", debug_quoted(*text)) : std::string("None");
}

std::string hot_swap_line(const HotSwapReport& report) {
  return fmt::format("vornix-smoke hot-swap OK: cycles={} rollback={} phase={} device={}", report.cycles, report.rollback,
                     to_string(report.phase), debug_optional(report.device));
}

std::vector<SmokeCheck> default_smoke_checks() {
  return {{"ytdlp-health", check_ytdlp_health},       {"oxe-format-gate", check_oxe_format_gate},
          {"cold-start-scan", check_cold_start_scan}, {"aux-db-integrity", check_aux_db_integrity},
          {"link-classifier", check_link_classifier}, {"core", check_core}};
}

int run_smoke(const std::vector<SmokeCheck>& checks, const std::function<std::expected<HotSwapReport, std::string>()>& hot_swap,
              std::ostream& out, std::ostream& err) {
  auto failed = [&](std::string_view name, const std::string& text) {
    // Flushing first puts the lines of earlier checks before the failure when both streams share a
    // terminal.
    out.flush();
    err << fmt::format("vornix-smoke FAILED ({}): {}\n", name, text);
    err.flush();
    return 1;
  };
  for (const auto& check : checks) {
    auto outcome = check.run();
    if (!outcome) return failed(check.name, outcome.error());
    // The core check passes silently.
    if (check.name != "core") out << fmt::format("vornix-smoke {} OK\n", check.name) << std::flush;
  }
  // Reached once the whole list has passed; an empty list comes straight here.
  auto report = hot_swap();
  if (!report) return failed("hot-swap", report.error());
  out << hot_swap_line(*report) << '\n';
  out << fmt::format("vornix-smoke OK ({})\n", kQaVersion) << std::flush;
  return 0;
}

} // namespace vornix
