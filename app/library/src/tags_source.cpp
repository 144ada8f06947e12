/*
 * Tells which platform a track came from by its album, source address and path, and moves the
 * lyrics files beside an audio file out of the way. TikTok is tested before YouTube, so a track
 * with signs of both counts as TikTok.
 */
#include "vornix/library/track_source.hpp"

#include <string>
#include <system_error>

#include "vornix/base/file_kind.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/text.hpp"

namespace vornix {
bool is_tiktok_source(const Track& track) {
  // Exact case here, unlike the YouTube album test below, which takes any case.
  if (track.album.str() == "TikTok") return true;
  if (track.source_url) {
    const auto url = ascii_lower(*track.source_url);
    for (std::string_view host : {"tiktok.com", "vm.tiktok", "vt.tiktok"}) {
      if (url.find(host) != std::string::npos) return true;
    }
  }
  const auto path = ascii_lower(track.file_path);
  // The separators on both sides make it a whole folder name: "/music/TikTok/a.mp3" matches,
  // "/music/tiktok.mp3" does not.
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
  if (ascii_iequal(track.album.str(), "youtube")) return TrackSourcePlatform::YouTube;
  const auto path = ascii_lower(track.file_path);
  for (std::string_view folder : {"\\youtube\\", "/youtube/", "\\yt\\", "/yt/"}) {
    if (has(path, folder)) return TrackSourcePlatform::YouTube;
  }
  return TrackSourcePlatform::Other;
}

void set_lyrics_sidecars_aside(const std::filesystem::path& audio_file) {
  const auto stem = audio_file.stem().native();
  if (stem.empty()) return;
  // Where the file system ignores case, both names mean one file, and after a removal the second
  // round finds nothing.
  for (std::string_view ext : {".lrc", ".LRC"}) {
    const std::filesystem::path sidecar = audio_file.parent_path() / (stem + std::string(ext));
    if (!is_regular_file_no_follow(sidecar)) continue;
    // Only once a copy is kept does the file leave its place: the user's lyrics are never lost.
    if (keep_file_copy_aside(sidecar, "aparte")) {
      std::error_code ec;
      std::filesystem::remove(sidecar, ec);
    }
  }
}

} // namespace vornix
