#pragma once

// A job's cover when yt-dlp left no usable image: the metadata's thumbnail, then for YouTube the
// video's standard images from the largest down, each fetched until one arrives whole. Blocking (the
// job's worker thread).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/pipeline/link_platform.hpp"

namespace vornix {

struct CoverFetchSettings {
  std::string youtube_image_host = "i.ytimg.com";
  // The sites whose image servers want a Referer from their own pages.
  std::string youtube_web_host = "www.youtube.com";
  std::string tiktok_web_host = "www.tiktok.com";
  std::string instagram_web_host = "www.instagram.com";
  std::string ca_file; // a PEM bundle instead of the system store
  std::chrono::milliseconds timeout{20'000};
  std::size_t max_bytes = 16u << 20; // an image past this is refused, never half kept
  std::stop_token stop;
};

inline constexpr std::size_t kMinCoverBytes = 2048;

// The thumbnail (tidied by normalize_thumbnail_url), then for a YouTube video id its maxresdefault,
// sddefault, hqdefault and mqdefault images; each address once, first occurrence kept.
[[nodiscard]] std::vector<std::string> cover_image_candidates(std::string_view link, std::optional<std::string_view> thumbnail,
                                                              std::string_view youtube_image_host = "i.ytimg.com");

// The first candidate that answers 2xx with more than 2047 bytes, written as "source.jpg" in the work
// folder (whatever its format). Nothing when none does; failures are never reported.
[[nodiscard]] std::optional<std::filesystem::path> fetch_ingest_cover(const CoverFetchSettings& settings, std::string_view link,
                                                                      std::optional<std::string_view> thumbnail,
                                                                      IngestPlatform platform,
                                                                      const std::filesystem::path& work_folder);

// The loop of fetch_ingest_cover over given addresses.
[[nodiscard]] std::optional<std::filesystem::path> fetch_first_cover(const CoverFetchSettings& settings,
                                                                     const std::vector<std::string>& candidates,
                                                                     IngestPlatform platform,
                                                                     const std::filesystem::path& work_folder);

} // namespace vornix
