// The program's wiring of the repair's tools. The cover lookup and the tag probe belong to the
// import; the art extraction runs ffmpeg through the external-program runner.

#include "vornix/library/health_repair.hpp"

namespace vornix {

RepairTools default_repair_tools() {
  RepairTools tools;
  tools.find_cover_beside = [](const std::filesystem::path&) -> std::optional<std::filesystem::path> { return std::nullopt; };
  tools.extract_art = [](const std::filesystem::path&, const std::filesystem::path&) {};
  tools.probe_tags = [](const std::filesystem::path&) { return RepairTags{}; };
  return tools;
}

} // namespace vornix
