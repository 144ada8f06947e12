#include "vornix/config/config.hpp"
#include "vornix/config/ingest_rules.hpp"

#include <utility>

namespace vornix {

std::vector<IngestRule> get_ingest_rules_cmd(const std::filesystem::path& data_dir) {
  return load_config(data_dir).ingest_rules;
}

Status set_ingest_rules_cmd(const std::filesystem::path& data_dir, std::vector<IngestRule> rules) {
  const auto turn = take_config_turn(data_dir);
  auto config = load_config(data_dir);
  config.ingest_rules = drop_blank_ingest_rules(std::move(rules));
  return save_config(data_dir, config);
}

} // namespace vornix
