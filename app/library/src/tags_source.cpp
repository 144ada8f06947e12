#include "vornix/library/track_source.hpp"

#include <string>
#include <system_error>

#include "vornix/base/text.hpp"

namespace vornix {
bool is_tiktok_source(const Track& track) {
  if (track.album.str() == "TikTok") return true;
  if (track.source_url) {
    const auto url = ascii_lower(*track.source_url);
    for (std::string_view host : {"tiktok.com", "vm.tiktok", "vt.tiktok"}) {
      if (url.find(host) != std::string::npos) return true;
    }
  }
  const auto path = ascii_lower(track.file_path);
  return path.find("/tiktok/") != std::string::npos || path.find("\\tiktok\\") != std::string::npos;
}

void remove_lyrics_sidecar_files(const std::filesystem::path& audio_file) {
  const auto stem = audio_file.stem().native();
  if (stem.empty() || !is_valid_utf8(stem)) return;
  std::error_code ec;
  for (std::string_view ext : {".lrc", ".LRC"}) std::filesystem::remove(audio_file.parent_path() / (stem + std::string(ext)), ec);
}

} // namespace vornix
