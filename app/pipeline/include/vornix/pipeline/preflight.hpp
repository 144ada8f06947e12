#pragma once

// The link check before ingest: a yt-dlp listing that downloads nothing (with its own recovery
// ladder), the refusals (live streams, playlists over the limits, totals out of proportion), the
// warnings, the thumbnail inlined as a data URL, and the 7-day ingest cache of successful results.
// Blocking (a worker thread); the preflight holds no lock, the cache calls run under the caller's
// database lock.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/pipeline/link_platform.hpp"
#include "vornix/pipeline/ytdlp_recovery.hpp"

namespace vornix {

struct Database;

struct LinkPreflightResult {
  std::string url;
  bool ok = false;
  std::optional<std::string> platform;
  std::optional<std::string> normalized_url;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> thumbnail_url;
  std::optional<double> duration_secs;
  bool is_playlist = false;
  std::uint32_t entry_count = 0;
  std::optional<double> estimated_hours;
  std::vector<std::string> warnings;
  std::optional<std::string> error;
  bool from_cache = false;
};

// Compact JSON, the 14 keys always present in order, absent values as null.
[[nodiscard]] Result<std::string> serialize_link_preflight_result(const LinkPreflightResult& result);
[[nodiscard]] Result<LinkPreflightResult> parse_link_preflight_result(std::string_view json_text);

// yt-dlp's document for a link as the preflight reads it.
struct YtDlpPreflightEntry {
  std::optional<std::string> id;
  std::optional<std::string> title;
  std::optional<double> duration;
  std::optional<std::string> thumbnail;
};
struct YtDlpPreflightRaw {
  std::optional<std::string> type; // "_type"
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> creator;
  std::optional<std::string> uploader;
  std::optional<double> duration;
  std::optional<std::string> thumbnail;
  std::optional<std::string> live_status;
  std::optional<std::uint32_t> playlist_count;
  std::optional<std::vector<YtDlpPreflightEntry>> entries;
};
// Errors: "Metadatos inválidos: <the reader's description>".
[[nodiscard]] Result<YtDlpPreflightRaw> parse_ytdlp_preflight(std::string_view stdout_bytes);

// The options between "--dump-single-json" and the link.
[[nodiscard]] std::vector<std::string> build_ytdlp_listing_args(IngestPlatform platform, std::string_view link);
[[nodiscard]] Result<YtDlpPreflightRaw> fetch_ytdlp_preflight(const YtdlpEnv& env, const LinkPlatform& platform);

// What the native TikTok extractor tells the preflight.
struct TikTokPreflightInfo {
  std::string title;
  std::string author_name;
  std::optional<std::string> cover_url;
  double duration_secs = 0;
};

// Host names and seams of the preflight; the defaults are the real services'.
struct PreflightSettings {
  YtdlpEnv ytdlp;
  std::string ca_file; // thumbnail requests: a PEM bundle instead of the system store
  std::string youtube_image_host = "i.ytimg.com";
  std::string tiktok_web_host = "www.tiktok.com";
  std::string instagram_web_host = "www.instagram.com";
  std::string e2e_origin = "https://ingest.vornix.test"; // the end-to-end test origin
  bool e2e_mode = false;                                 // VORNIX_E2E is "1"; see preflight_settings_for
  std::function<Result<TikTokPreflightInfo>(std::string_view normalized_link)> tiktok_extract; // empty: none
};
// The settings of this process: yt-dlp of the data folder, e2e mode from VORNIX_E2E.
[[nodiscard]] PreflightSettings preflight_settings_for(const std::filesystem::path& data_dir);

// Whether the link, trimmed and ASCII lower-cased, begins with the e2e origin and "/".
[[nodiscard]] bool is_e2e_test_url(std::string_view link, std::string_view e2e_origin);

inline constexpr std::uint32_t kAbsoluteMaxPlaylistEntries = 500;

// Never fails: refusals and failures are the result's `error`.
[[nodiscard]] LinkPreflightResult link_preflight(const PreflightSettings& settings, std::string_view link,
                                                 std::uint32_t max_playlist_entries, double max_duration_secs,
                                                 bool auto_adapt_playlist);

// Trimmed; "//" gets "https:", an "http://" start turns every "http://" into "https://"; blank: none.
[[nodiscard]] std::optional<std::string> normalize_thumbnail_url(std::optional<std::string_view> url);
// Replaces the thumbnail address by a data URL of the image (12 s, 128 bytes at least, 16 MiB at
// most, http/https only). Every failure leaves the result as it was.
void inline_preflight_thumbnail(LinkPreflightResult& result, const PreflightSettings& settings);

// The ingest cache under the caller's lock. A look-up purges expired rows; every problem is a miss.
[[nodiscard]] std::optional<LinkPreflightResult> load_cached_link_preflight(Database& db, std::string_view link,
                                                                            const Clock* clock = nullptr);
// Stores a successful result for 7 days under its normalised link; anything else is not stored.
[[nodiscard]] Status store_link_preflight_cache(Database& db, const LinkPreflightResult& result, const Clock* clock = nullptr);

// The link check as the front-end asks for it: the cache under the database lock, else a preflight
// without the lock. A successful preflight resets the downloader's failure counters; a refusal that
// names an extractor failure is counted in <health_dir>/ytdlp-health.json, and from the third one on
// yt-dlp is updated (`refresh`) and, when a new program is in place, the preflight runs once more and
// its result is kept. The result is stored (a store error fails the check with its text).
// Errors: "URL inválida", "poisoned lock: another task failed inside", the store's error.
struct LinkCheck {
  std::string url;
  std::uint32_t max_playlist_entries = 100; // 0 reads as 1, above 500 as 500
  double max_duration_secs = 7200;
  bool auto_adapt_playlist = true;
};
[[nodiscard]] Result<LinkPreflightResult> check_link_with_cache(Guarded<Database>& db, const PreflightSettings& settings,
                                                                const std::filesystem::path& health_dir, const LinkCheck& check,
                                                                const std::function<Result<bool>()>& refresh);

} // namespace vornix
