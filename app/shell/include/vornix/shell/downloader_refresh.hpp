#pragma once

// The downloader's repair: the verified update of our own yt-dlp, run on a worker of its own when the downloader's
// health file asks for it, at the start and when a download's extractor failure makes it ask.

#include <filesystem>
#include <functional>
#include <string_view>

#include "vornix/base/error.hpp"

namespace vornix {

class Application;

inline constexpr std::string_view kDownloaderRefreshThreadName = "vornix-ytdlp-refresh";

// One at a time, on "vornix-ytdlp-refresh" (kept by the application until it ends): run_downloader_refresh with
// `update` (empty: the verified update from the releases). False when one is already running or no thread could be
// started; the health file still asks, so the next start tries again.
bool start_downloader_refresh(Application& app, const std::filesystem::path& data_dir, std::function<Result<bool>()> update = {});

} // namespace vornix
