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

TrackSourcePlatform detect_track_platform(const Track& track) {
  if (is_tiktok_source(track)) return TrackSourcePlatform::TikTok;
  const auto has = [](std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; };
  if (track.source_url) {
    const auto url = ascii_lower(*track.source_url);
    for (std::string_view host : {"youtube.com", "youtu.be", "music.youtube", "youtube-nocookie"}) {
      if (has(url, host)) return TrackSourcePlatform::YouTube;
    }
  }
  if (ascii_lower(track.album.str()) == "youtube") return TrackSourcePlatform::YouTube;
  const auto path = ascii_lower(track.file_path);
  for (std::string_view folder : {"\\youtube\\", "/youtube/", "\\yt\\", "/yt/"}) {
    if (has(path, folder)) return TrackSourcePlatform::YouTube;
  }
  return TrackSourcePlatform::Other;
}

void remove_lyrics_sidecar_files(const std::filesystem::path& audio_file) {
  const auto stem = audio_file.stem().native();
  if (stem.empty()) return;
  std::error_code ec;
  for (std::string_view ext : {".lrc", ".LRC"}) std::filesystem::remove(audio_file.parent_path() / (stem + std::string(ext)), ec);
}

} // namespace vornix
