#include "vornix/config/ingest_rules.hpp"

#include <utility>

#include "config_text.hpp"
#include "vornix/config/config.hpp"

namespace vornix {

const IngestRule* match_ingest_rule(const std::vector<IngestRule>& rules, std::string_view url) {
  const std::string link = unicode_lower(trim_white_space(url));
  for (const auto& rule : rules) {
    if (config_detail::is_blank(rule.url_contains)) continue;
    if (link.find(unicode_lower(rule.url_contains)) != std::string::npos) return &rule;
  }
  return nullptr;
}

IngestRuleOutcome apply_ingest_rule(const IngestRule* rule, const IngestChoices& request) {
  IngestRuleOutcome out{
      .quality = request.quality.value_or("premium"),
      .normalize = request.normalize,
      .analyze = request.analyze,
  };
  if (rule == nullptr) return out;
  if (rule->ingest_quality) out.quality = *rule->ingest_quality;
  if (rule->normalize_on_ingest) out.normalize = *rule->normalize_on_ingest;
  if (rule->analyze_on_ingest) out.analyze = *rule->analyze_on_ingest;
  out.eq_preset = rule->eq_preset;
  return out;
}

std::vector<IngestRule> drop_blank_ingest_rules(std::vector<IngestRule> rules) {
  std::erase_if(rules, [](const IngestRule& r) { return config_detail::is_blank(r.url_contains); });
  return rules;
}

} // namespace vornix

namespace vornix {
namespace {
// The general record reader on the same members; Codec<IngestRule> adds the array rule on top.
struct IngestRuleFields : IngestRule {};
} // namespace
} // namespace vornix

namespace vornix::json {

template <>
struct Record<IngestRuleFields> {
  static constexpr std::string_view name = "IngestRule";
  static constexpr auto fields = std::tuple{
      required("id", &IngestRule::id),
      required("name", &IngestRule::name),
      member("urlContains", &IngestRule::url_contains),
      member("ingestQuality", &IngestRule::ingest_quality),
      member("normalizeOnIngest", &IngestRule::normalize_on_ingest),
      member("analyzeOnIngest", &IngestRule::analyze_on_ingest),
      member("eqPreset", &IngestRule::eq_preset)};
};

namespace {

constexpr std::size_t kRuleMembers = 7;

// A short array: its values are read for their types, then the length is refused.
bool refuse_short_array(const Value& v, Fail& f) {
  IngestRule scratch;
  const auto n = v.items.size();
  if (n > 0 && !Codec<std::string>::read(v.items[0], scratch.id, f)) return false;
  if (n > 1 && !Codec<std::string>::read(v.items[1], scratch.name, f)) return false;
  if (n > 2 && !Codec<std::string>::read(v.items[2], scratch.url_contains, f)) return false;
  if (n > 3 && !Codec<std::optional<std::string>>::read(v.items[3], scratch.ingest_quality, f)) return false;
  if (n > 4 && !Codec<std::optional<bool>>::read(v.items[4], scratch.normalize_on_ingest, f)) return false;
  if (n > 5 && !Codec<std::optional<bool>>::read(v.items[5], scratch.analyze_on_ingest, f)) return false;
  f = invalid_length(n, "struct IngestRule with 7 elements", v.end);
  return false;
}

} // namespace

bool Codec<IngestRule>::read(const Value& v, IngestRule& out, Fail& f) {
  if (v.is_array() && v.items.size() < kRuleMembers) return refuse_short_array(v, f);
  IngestRuleFields rule;
  if (!Codec<IngestRuleFields>::read(v, rule, f)) return false;
  out = std::move(static_cast<IngestRule&>(rule));
  return true;
}

void Codec<IngestRule>::write(Writer& w, const IngestRule& rule) {
  IngestRuleFields fields;
  static_cast<IngestRule&>(fields) = rule;
  Codec<IngestRuleFields>::write(w, fields);
}

} // namespace vornix::json

namespace vornix {

std::vector<IngestRule> get_ingest_rules_cmd(const std::filesystem::path& data_dir) { return load_config(data_dir).ingest_rules; }

Status set_ingest_rules_cmd(const std::filesystem::path& data_dir, std::vector<IngestRule> rules) {
  const auto turn = take_config_turn(data_dir);
  auto config = load_config(data_dir);
  config.ingest_rules = drop_blank_ingest_rules(std::move(rules));
  return save_config(data_dir, config);
}

} // namespace vornix
