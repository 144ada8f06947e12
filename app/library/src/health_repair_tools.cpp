// The program's wiring of the repair's tools: the art comes out of the file through TagLib; the cover
// lookup and the tag probe are the import's.

#include "vornix/base/file_ops.hpp"
#include "vornix/library/audio_probe.hpp"
#include "vornix/library/health_repair.hpp"
#include "vornix/library/import.hpp"
#include "vornix/tags/file_tags.hpp"

namespace vornix {

void extract_front_cover(const std::filesystem::path& audio, const std::filesystem::path& output) {
  // The output is named .jpg: only a JPEG may be it.
  const auto front = read_front_cover(audio);
  if (!front || picture_mime(front->bytes) != "image/jpeg") return;
  (void)write_json_atomic(output, front->bytes);
}

RepairTools default_repair_tools() {
  RepairTools tools;
  tools.find_cover_beside = [](const std::filesystem::path& audio) { return find_cover_beside_file(audio); };
  tools.extract_art = extract_front_cover;
  tools.probe_tags = [](const std::filesystem::path& audio) {
    auto tags = probe_audio_decodes(audio);
    return RepairTags{.bpm = tags.bpm, .genre = std::move(tags.genre), .musical_key = std::move(tags.musical_key)};
  };
  return tools;
}

} // namespace vornix
