#pragma once

// Per-link ingest rules: the "ingest_rules" list of vornix_config.json (camelCase keys).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

// Rules the user writes one by one in the settings.
inline constexpr std::size_t kMaxIngestRules = 200;

struct IngestRule {
  std::string id;
  std::string name;
  // Matched case-insensitively inside the link; a blank text never matches.
  std::string url_contains;
  std::optional<std::string> ingest_quality;
  std::optional<bool> normalize_on_ingest;
  std::optional<bool> analyze_on_ingest;
  std::optional<std::string> eq_preset;

  friend bool operator==(const IngestRule&, const IngestRule&) = default;
};

// The first rule, in list order, whose non-blank urlContains (lower-cased) occurs in the trimmed,
// lower-cased link; nullptr when none does.
[[nodiscard]] const IngestRule* match_ingest_rule(const std::vector<IngestRule>& rules, std::string_view url);

// What an ingest request asks for, before and after its rule is applied.
struct IngestChoices {
  std::optional<std::string> quality; // empty: "premium"
  bool normalize = false;
  bool analyze = false;
};

struct IngestRuleOutcome {
  std::string quality; // never empty
  bool normalize = false;
  bool analyze = false;
  // Set when the matching rule names an equaliser preset for the front-end ("ingest-rule-eq").
  std::optional<std::string> eq_preset;

  friend bool operator==(const IngestRuleOutcome&, const IngestRuleOutcome&) = default;
};

// Applies `rule` (may be nullptr) to a request: each member the rule sets replaces the request's.
[[nodiscard]] IngestRuleOutcome apply_ingest_rule(const IngestRule* rule, const IngestChoices& request);

// The rules whose urlContains is not blank after trimming, in their order.
[[nodiscard]] std::vector<IngestRule> drop_blank_ingest_rules(std::vector<IngestRule> rules);

// Commands. Each loads vornix_config.json of `data_dir` afresh; the setter saves it whole.
[[nodiscard]] std::vector<IngestRule> get_ingest_rules_cmd(const std::filesystem::path& data_dir);
// Stores `rules` less the blank ones; fails with the save error.
[[nodiscard]] Status set_ingest_rules_cmd(const std::filesystem::path& data_dir, std::vector<IngestRule> rules);

} // namespace vornix

namespace vornix::json {

// Objects follow the general record rules. In the array form "urlContains" is the only member
// that may be left out, so any array shorter than seven values is refused.
template <>
struct Codec<IngestRule> {
  static std::string_view expecting() { return "struct IngestRule"; }
  static constexpr bool lists_capped = true; // texts and flags only
  static bool read(const Value& v, IngestRule& out, Fail& f);
  static void write(Writer& w, const IngestRule& rule);
};

} // namespace vornix::json
