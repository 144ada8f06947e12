// The program's wiring of the repair's tools. The art extraction runs ffmpeg through the
// external-program runner; the cover lookup and the tag probe are the import's and are joined here
// when the import is built (until then they find nothing).

#include "vornix/library/health_repair.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {

std::vector<std::string> art_extraction_args(const std::filesystem::path& audio, const std::filesystem::path& output) {
  // Only local files, both ways: the input through the whitelist, the output by the file protocol's own prefix.
  return {"-y", "-nostdin", "-protocol_whitelist",    "file", "-i", audio.string(), "-map", "0:v:0?",
          "-c", "copy",     "file:" + output.string()};
}

RepairTools default_repair_tools() {
  RepairTools tools;
  tools.find_cover_beside = [](const std::filesystem::path&) -> std::optional<std::filesystem::path> { return std::nullopt; };
  tools.extract_art = [](const std::filesystem::path& audio, const std::filesystem::path& output) {
    const auto args = art_extraction_args(audio, output);
    (void)run_ffmpeg_short(SidecarLookup::for_this_process(), args);
  };
  tools.probe_tags = [](const std::filesystem::path&) { return RepairTags{}; };
  return tools;
}

} // namespace vornix
