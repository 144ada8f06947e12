// The program's wiring of the repair's tools: the art extraction runs ffmpeg through the
// external-program runner; the cover lookup and the tag probe are the import's.

#include "vornix/library/audio_probe.hpp"
#include "vornix/library/health_repair.hpp"
#include "vornix/library/import.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {

std::vector<std::string> art_extraction_args(const std::filesystem::path& audio, const std::filesystem::path& output) {
  // Only local files, both ways: the input through the whitelist, the output by the file protocol's own prefix.
  return {"-y", "-nostdin", "-protocol_whitelist",    "file", "-i", audio.string(), "-map", "0:v:0?",
          "-c", "copy",     "file:" + output.string()};
}

RepairTools default_repair_tools() {
  RepairTools tools;
  tools.find_cover_beside = [](const std::filesystem::path& audio) { return find_cover_beside_file(audio); };
  tools.extract_art = [](const std::filesystem::path& audio, const std::filesystem::path& output) {
    const auto args = art_extraction_args(audio, output);
    (void)run_ffmpeg_short(SidecarLookup::for_this_process(), args);
  };
  tools.probe_tags = [](const std::filesystem::path& audio) {
    auto tags = probe_audio_decodes(audio);
    return RepairTags{.bpm = tags.bpm, .genre = std::move(tags.genre), .musical_key = std::move(tags.musical_key)};
  };
  return tools;
}

} // namespace vornix
