/*
 * Checks a link before its download: lists it with yt-dlp, judges its size and length, and returns
 * one result with title, artist, thumbnail and either an approval or an error text.
 * check_link_with_cache is the outer path: it looks in the cache, otherwise runs link_preflight,
 * may refresh the extractor and try once more, then stores the answer. link_preflight falls back
 * to a separate extractor when the listing of a TikTok link fails. The database lock is held for
 * the cache lookup and the store but not during the listing.
 */
#include "vornix/pipeline/preflight.hpp"

#include "vornix/pipeline/tiktok_extract.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "vornix/base/ids.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/ingest_cache.hpp"
#include "vornix/net/http_client.hpp"
#include "vornix/pipeline/links.hpp"
#include "vornix/pipeline/ytdlp_health.hpp"

namespace vornix {

// These keys are also the format of the cached rows: the same record writes them and reads them
// back, so a changed key affects rows already stored.
template <>
struct json::Record<LinkPreflightResult> {
  static constexpr std::string_view name = "LinkPreflightResult";
  static constexpr auto fields = std::tuple{json::required("url", &LinkPreflightResult::url),
                                            json::required("ok", &LinkPreflightResult::ok),
                                            json::member("platform", &LinkPreflightResult::platform),
                                            json::member("normalized_url", &LinkPreflightResult::normalized_url),
                                            json::member("title", &LinkPreflightResult::title),
                                            json::member("artist", &LinkPreflightResult::artist),
                                            json::member("thumbnail_url", &LinkPreflightResult::thumbnail_url),
                                            json::member("duration_secs", &LinkPreflightResult::duration_secs),
                                            json::required("is_playlist", &LinkPreflightResult::is_playlist),
                                            json::required("entry_count", &LinkPreflightResult::entry_count),
                                            json::member("estimated_hours", &LinkPreflightResult::estimated_hours),
                                            json::required("warnings", &LinkPreflightResult::warnings),
                                            json::member("error", &LinkPreflightResult::error),
                                            json::member("from_cache", &LinkPreflightResult::from_cache)};
};

// One item of a playlist. Its duration feeds the total, and its id or thumbnail can supply a
// picture when the listing has none.
template <>
struct json::Record<YtDlpPreflightEntry> {
  static constexpr std::string_view name = "YtDlpPreflightEntry";
  static constexpr auto fields = std::tuple{json::member("id", &YtDlpPreflightEntry::id),
                                            json::member("title", &YtDlpPreflightEntry::title),
                                            json::member("duration", &YtDlpPreflightEntry::duration),
                                            json::member("thumbnail", &YtDlpPreflightEntry::thumbnail)};
};

template <>
struct json::Record<YtDlpPreflightRaw> {
  static constexpr std::string_view name = "YtDlpPreflightRaw";
  static constexpr auto fields = std::tuple{json::member("_type", &YtDlpPreflightRaw::type),
                                            json::member("title", &YtDlpPreflightRaw::title),
                                            json::member("artist", &YtDlpPreflightRaw::artist),
                                            json::member("creator", &YtDlpPreflightRaw::creator),
                                            json::member("uploader", &YtDlpPreflightRaw::uploader),
                                            json::member("duration", &YtDlpPreflightRaw::duration),
                                            json::member("thumbnail", &YtDlpPreflightRaw::thumbnail),
                                            json::member("live_status", &YtDlpPreflightRaw::live_status),
                                            json::member("playlist_count", &YtDlpPreflightRaw::playlist_count),
                                            json::member("entries", &YtDlpPreflightRaw::entries)};
};

namespace {

// Used both for connecting and for the whole request, so a slow picture host holds up the
// preflight for a bounded time.
constexpr std::chrono::milliseconds kThumbnailLimit{12'000};
// A shorter body is taken as no picture, and the remote address is kept.
constexpr std::size_t kThumbnailMinBytes = 128;
// 16u << 20 is 16 MiB. The picture is inlined as base64, which makes it about a third larger.
constexpr std::size_t kThumbnailMaxBytes = 16u << 20;
constexpr std::int64_t kCacheDays = 7;

std::string one_decimal(double v) { return fmt::format("{:.1f}", v); }

// Bytes from 0x80 up fail whether char is signed or not: they are either negative or above 0x7e.
// An empty string passes.
bool visible_ascii_or_tab(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// Steps 5-11 of the preflight after a failed listing of a TikTok link.
LinkPreflightResult tiktok_fallback(const PreflightSettings& settings, LinkPreflightResult result,
                                    const std::string& listing_error, double max_duration_secs) {
  // Starts as a failure, so a missing extractor and a failing one take the same way out.
  // normalized_url is read without a check; the caller has to set it first.
  Result<TikTokPreflightInfo> info = fail("extractor no disponible");
  if (settings.tiktok_extract) info = settings.tiktok_extract(*result.normalized_url);
  if (!info) {
    // Keeps both reasons, the listing's and the extractor's, in one text.
    result.error = fmt::format("TikTok: yt-dlp ({}); extractor alternativo ({})", listing_error, info.error().to_string());
    return result;
  }
  result.title = info->title;
  result.artist = info->author_name;
  result.thumbnail_url = info->cover_url;
  const double d = info->duration_secs;
  if (d > 0) result.duration_secs = d;
  result.is_playlist = false;
  result.entry_count = 1;
  // An unknown duration counts as one second, so the estimate is never zero: 0 s gives 1/3600 h,
  // 180 s gives 0.05 h.
  result.estimated_hours = std::max(d, 1.0) / 3600.0;
  // Length never refuses a link on this path, it only adds a warning. With a limit of 3600 s, a
  // track of 5400 s is reported as 90.0 min.
  if (d <= 0) result.warnings.emplace_back("Duración estimada vía extractor alternativo.");
  else if (d > max_duration_secs) result.warnings.push_back(fmt::format("Duración estimada: {} min.", one_decimal(d / 60.0)));
  inline_preflight_thumbnail(result, settings);
  result.ok = true;
  return result;
}

} // namespace

Result<std::string> serialize_link_preflight_result(const LinkPreflightResult& result) { return json::to_text(result); }

Result<LinkPreflightResult> parse_link_preflight_result(std::string_view json_text) {
  return json::from_text<LinkPreflightResult>(json_text);
}

Result<YtDlpPreflightRaw> parse_ytdlp_preflight(std::string_view stdout_bytes) {
  auto raw = json::from_text<YtDlpPreflightRaw>(stdout_bytes);
  if (!raw) return fail("Metadatos inválidos: " + raw.error().to_string());
  return std::move(*raw);
}

// Leaves out the address, which fetch_ytdlp_preflight appends last. The timeout of 5 seconds and
// the single retry keep the check short, as someone may be waiting for the answer.
std::vector<std::string> build_ytdlp_listing_args(IngestPlatform platform, std::string_view link) {
  std::vector<std::string> out{"--socket-timeout",     "5", "--retries", "1", "--no-warnings", "--no-download",
                               "--no-playlist-reverse"};
  // Goes by the text of the link alone, so a link to one video that also carries "list=" is listed
  // as a playlist. --flat-playlist lists the entries without opening each one, which keeps long
  // playlists quick but can leave entry details out.
  const bool listing = link.find("list=") != std::string_view::npos || link.find("/playlist") != std::string_view::npos ||
                       link.find("album?") != std::string_view::npos;
  out.emplace_back(listing ? "--flat-playlist" : "--no-playlist");
  if (platform == IngestPlatform::YouTube) {
    out.emplace_back("--extractor-args");
    out.emplace_back("youtube:player_client=android");
  } else if (platform == IngestPlatform::TikTok) {
    out.emplace_back("--extractor-retries");
    out.emplace_back("2");
  }
  return out;
}

Result<YtDlpPreflightRaw> fetch_ytdlp_preflight(const YtdlpEnv& env, const LinkPlatform& platform) {
  std::vector<std::string> args{"--dump-single-json"};
  for (auto& a : build_ytdlp_listing_args(platform.platform, platform.normalized_url)) args.push_back(std::move(a));
  args.push_back(platform.normalized_url);
  auto run = TRY(run_ytdlp_listing_with_recovery(env, args, platform));
  return parse_ytdlp_preflight(run.stdout_bytes);
}

PreflightSettings preflight_settings_for(const std::filesystem::path& data_dir) {
  PreflightSettings s;
  s.ytdlp = ytdlp_env_for(data_dir);
  s.tiktok_extract = [](std::string_view link) { return fetch_tiktok_oembed(TikTokExtractSettings{}, link); };
  // Test mode needs exactly "1"; other values leave it off. The null test comes first because a
  // string_view must not be built from a null pointer.
  const char* e2e = std::getenv("VORNIX_E2E");
  s.e2e_mode = e2e != nullptr && std::string_view(e2e) == "1";
  return s;
}

// The slash added to the origin ends the port: without it, an origin on port 80 would also match a
// link on port 8080. Letter case and outer spaces are ignored.
bool is_e2e_test_url(std::string_view link, std::string_view e2e_origin) {
  const std::string l = ascii_lower(trim_white_space(link));
  const std::string origin = ascii_lower(e2e_origin) + "/";
  return l.starts_with(origin);
}

namespace {

// The answer the end-to-end runs get for their own links, without a listing.
LinkPreflightResult e2e_preflight(std::string_view link) {
  LinkPreflightResult r;
  r.url = std::string(link);
  r.ok = true;
  r.platform = "e2e";
  r.normalized_url = std::string(trim_white_space(link));
  r.title = "E2E Smoke Track";
  r.artist = "Vornix QA";
  r.duration_secs = 0.2;
  r.entry_count = 1;
  return r;
}

// What a listing holds: a playlist (by its type, or two entries or more), its entry count, its total duration.
struct ListingTotals {
  // The defaults describe a single item of unknown length.
  bool is_playlist = false;
  std::uint32_t count = 1;
  double total = 0;
};
// Three entries of 200 s, no duration and 100 s give a count of 3 and a total of 300 s: a missing
// duration adds nothing, so the total can be too low but still serves as an estimate.
ListingTotals listing_totals(const YtDlpPreflightRaw& raw) {
  ListingTotals out;
  const bool has_entries = raw.entries.has_value();
  out.is_playlist = raw.type == "playlist" || (has_entries && raw.entries->size() >= 2);
  // The size is capped before the cast, since a larger one would wrap to a small count and slip
  // under the limit. The entries actually listed win over playlist_count.
  if (has_entries) out.count = static_cast<std::uint32_t>(std::min<std::size_t>(raw.entries->size(), UINT32_MAX));
  else if (raw.playlist_count) out.count = *raw.playlist_count;
  // An empty entry list falls to the listing's own duration and leaves the count at 0, which
  // link_preflight reports as 1.
  if (has_entries && !raw.entries->empty()) {
    for (const auto& e : *raw.entries) out.total += e.duration.value_or(0);
  } else {
    out.total = raw.duration.value_or(0);
  }
  return out;
}

// The listing's artist, else its creator, else its uploader.
std::optional<std::string> listing_artist(const YtDlpPreflightRaw& raw) {
  if (raw.artist) return raw.artist;
  if (raw.creator) return raw.creator;
  return raw.uploader;
}

// The listing's thumbnail, else the first entry's (its own picture, or the YouTube image of its id).
std::optional<std::string> listing_thumbnail(const YtDlpPreflightRaw& raw, std::string_view youtube_image_host) {
  auto thumb = normalize_thumbnail_url(raw.thumbnail ? std::optional<std::string_view>(*raw.thumbnail) : std::nullopt);
  if (thumb || !raw.entries) return thumb;
  // An entry with neither a picture nor an id is passed over; the first one with either ends the
  // search.
  for (const auto& e : *raw.entries) {
    if (auto t = normalize_thumbnail_url(e.thumbnail ? std::optional<std::string_view>(*e.thumbnail) : std::nullopt)) return t;
    if (e.id && !e.id->empty()) return fmt::format("https://{}/vi/{}/hqdefault.jpg", youtube_image_host, *e.id);
  }
  return std::nullopt;
}

// max_duration_secs is meant per track: a single item is compared with it directly, a playlist
// with that figure times its count.
struct PreflightLimits {
  std::uint32_t max_playlist_entries = 0;
  double max_duration_secs = 0;
  bool auto_adapt_playlist = false;
};

// Whether the listing's size is taken: a playlist over its limit (adapted up to the absolute limit when asked) or
// too long in total is refused; a single item of no or an unusual duration is taken with a warning.
struct SizeVerdict {
  // Unset means the size is accepted. Warnings can accompany either outcome.
  std::optional<std::string> error;
  std::vector<std::string> warnings;
};
SizeVerdict judge_listing_size(const ListingTotals& t, std::optional<double> duration, const PreflightLimits& limits) {
  SizeVerdict v;
  const std::uint32_t m = limits.max_playlist_entries;
  // Writes the error into v and returns a copy of it, so a caller can refuse and leave in one
  // statement.
  const auto refused_playlist = [&](std::uint32_t limit) {
    v.error = fmt::format("Playlist detectada con {} pistas. Límite actual: {} (máx. absoluto {}).", t.count, limit,
                          kAbsoluteMaxPlaylistEntries);
    return v;
  };
  // A single item leaves here, so no length can refuse it.
  if (!t.is_playlist) {
    if (!duration || *duration <= 0)
      v.warnings.emplace_back("No se pudo determinar la duración. Comprueba que sea audio antes de continuar.");
    else if (*duration > limits.max_duration_secs)
      v.warnings.push_back(
          fmt::format("Duración estimada: {} h. Es inusualmente largo para una sola pista.", one_decimal(*duration / 3600.0)));
    return v;
  }
  if (limits.auto_adapt_playlist) {
    // With a limit of 50 and 80 entries, the adapted limit is 80, as long as the absolute maximum
    // is not lower. Past the next test the limit is used only in the warning text.
    const std::uint32_t limit = std::min(std::max(t.count, m), kAbsoluteMaxPlaylistEntries);
    if (t.count > kAbsoluteMaxPlaylistEntries) return refused_playlist(kAbsoluteMaxPlaylistEntries);
    if (t.count > m)
      v.warnings.push_back(fmt::format("Playlist grande ({} pistas). Límite adaptado a {} para esta descarga.", t.count, limit));
  } else if (t.count > m) {
    return refused_playlist(m);
  }
  // Ten tracks at 3600 s each allow 36000 s in total; 40000 s is refused as 11.1 h. A total of 0
  // means no durations were known and passes.
  if (t.total > 0 && t.total > static_cast<double>(t.count) * limits.max_duration_secs)
    v.error = fmt::format("Contenido total estimado: {} h. Demasiado grande para ingesta segura.", one_decimal(t.total / 3600.0));
  return v;
}

} // namespace

// Failures are reported in the result, with ok left false and error set, so callers must look at
// ok. The test links are answered first, before the address is validated or yt-dlp is started.
LinkPreflightResult link_preflight(const PreflightSettings& settings, std::string_view link, std::uint32_t max_playlist_entries,
                                   double max_duration_secs, bool auto_adapt_playlist) {
  if (settings.e2e_mode && is_e2e_test_url(link, settings.e2e_origin)) return e2e_preflight(link);
  LinkPreflightResult r;
  r.url = std::string(link);
  if (!validate_http_url(link)) {
    r.error = std::string(kInvalidUrl);
    return r;
  }
  auto platform = detect_link_platform(link);
  if (!platform) {
    r.error = platform.error().to_string();
    return r;
  }
  // Platform and normalized address are set before the listing, so failed results carry them too.
  // tiktok_fallback reads the address, and the thumbnail request picks its Referer by the
  // platform.
  r.platform = std::string(ingest_platform_id(platform->platform));
  r.normalized_url = platform->normalized_url;
  const bool tiktok = platform->platform == IngestPlatform::TikTok;

  auto listing = fetch_ytdlp_preflight(settings.ytdlp, *platform);
  if (!listing) {
    // Only TikTok has a second source; for other platforms a failed listing is the final answer.
    if (!tiktok) {
      r.error = listing.error().to_string();
      return r;
    }
    return tiktok_fallback(settings, std::move(r), listing.error().to_string(), max_duration_secs);
  }
  const auto& raw = *listing;
  const ListingTotals totals = listing_totals(raw);
  r.is_playlist = totals.is_playlist;
  r.title = raw.title;
  r.artist = listing_artist(raw);
  r.thumbnail_url = listing_thumbnail(raw, settings.youtube_image_host);
  // The listing worked but had no picture, so the extractor is asked for its cover alone. A
  // failure here is ignored, because a missing picture doesn't block the link.
  if (!r.thumbnail_url && tiktok && settings.tiktok_extract) {
    if (auto info = settings.tiktok_extract(platform->normalized_url); info && info->cover_url) r.thumbnail_url = info->cover_url;
  }
  // For a single item the listing's own duration wins; a lone entry of 180 s supplies it when the
  // listing has none.
  r.duration_secs = totals.is_playlist ? totals.total : raw.duration.value_or(totals.total);
  r.entry_count = totals.count == 0 ? 1 : totals.count;
  r.estimated_hours = totals.total / 3600.0;

  // Checked after the fields are filled, so the refusal still carries title, artist and picture
  // for display.
  if (raw.live_status == "is_live") {
    r.error = "El enlace parece ser una transmisión en vivo, no un archivo de audio.";
    return r;
  }
  auto verdict = judge_listing_size(totals, raw.duration,
                                    {.max_playlist_entries = max_playlist_entries,
                                     .max_duration_secs = max_duration_secs,
                                     .auto_adapt_playlist = auto_adapt_playlist});
  // Moved over before the error is examined, so a refused playlist keeps its warnings as well.
  for (auto& w : verdict.warnings) r.warnings.push_back(std::move(w));
  if (verdict.error) {
    r.error = std::move(verdict.error);
    return r;
  }
  r.ok = true;
  // Runs only for accepted links, which spares the picture download for refused ones. ok is
  // already set and doesn't depend on it.
  inline_preflight_thumbnail(r, settings);
  return r;
}

// Missing and blank addresses both become nullopt, so callers need only one test. "//host/a.jpg"
// gains "https:", and other forms come back trimmed but otherwise unchanged.
std::optional<std::string> normalize_thumbnail_url(std::optional<std::string_view> url) {
  if (!url) return std::nullopt;
  const std::string_view t = trim_white_space(*url);
  if (t.empty()) return std::nullopt;
  if (t.starts_with("//")) return "https:" + std::string(t);
  if (t.starts_with("http://")) {
    std::string out;
    std::string_view rest = t;
    for (auto at = rest.find("http://"); at != std::string_view::npos; at = rest.find("http://")) {
      out += rest.substr(0, at);
      out += "https://";
      rest.remove_prefix(at + 7);
    }
    out += rest;
    return out;
  }
  return std::string(t);
}

// Best effort: on success the address gives way to a data URI holding the picture, and on a
// failure the result stays as it was.
void inline_preflight_thumbnail(LinkPreflightResult& result, const PreflightSettings& settings) {
  // A picture already inlined is left alone, so a second call does nothing.
  if (!result.thumbnail_url || result.thumbnail_url->starts_with("data:")) return;
  const auto address = normalize_thumbnail_url(*result.thumbnail_url);
  if (!address) return;
  net::HttpRequest req;
  req.url = *address;
  req.user_agent = std::string(kDesktopUserAgent);
  req.timeout = kThumbnailLimit;
  req.connect_timeout = kThumbnailLimit;
  req.max_body = kThumbnailMaxBytes;
  req.ca_file = settings.ca_file;
  // The platform names here must match what ingest_platform_id wrote into the result; otherwise no
  // Referer is sent.
  if (result.platform == "tiktok") req.headers.emplace_back("Referer", fmt::format("https://{}/", settings.tiktok_web_host));
  else if (result.platform == "instagram")
    req.headers.emplace_back("Referer", fmt::format("https://{}/", settings.instagram_web_host));
  auto res = net::http_request(req);
  if (!res || !res->ok() || res->body.size() < kThumbnailMinBytes) return;
  // Used when the server sends no type, one with unusual characters, or one that isn't an image.
  // "image/webp; q=1" is cut at the semicolon and gives "image/webp".
  std::string mime = "image/jpeg";
  if (auto ct = res->header("content-type"); ct && visible_ascii_or_tab(*ct)) {
    const auto type = trim_white_space(ct->substr(0, ct->find(';')));
    if (type.starts_with("image/")) mime = std::string(type);
  }
  result.thumbnail_url = fmt::format("data:{};base64,{}", mime, base64_encode(res->body));
}

// Any trouble counts as a miss: an unknown platform, a database error or a row that no longer
// parses gives nullopt, and the caller runs a new listing.
std::optional<LinkPreflightResult> load_cached_link_preflight(Database& db, std::string_view link, const Clock* clock) {
  (void)purge_ingest_cache(db, clock);
  auto platform = detect_link_platform(link);
  if (!platform) return std::nullopt;
  // Keyed by the normalized address, so links that normalize alike share one row.
  auto row = get_ingest_cache(db, ingest_cache_key(platform->normalized_url), clock);
  if (!row || !*row) return std::nullopt;
  auto result = parse_link_preflight_result((*row)->metadata_json);
  if (!result) return std::nullopt;
  result->from_cache = true;
  // The row may have been stored for another spelling of the link, so the address asked for now
  // replaces the stored one.
  result->url = std::string(link);
  return std::move(*result);
}

// A refused or failed result returns success without being written, so a passing failure is not
// remembered and the next check tries again.
Status store_link_preflight_cache(Database& db, const LinkPreflightResult& result, const Clock* clock) {
  if (!result.ok || !result.normalized_url) return {};
  const auto text = TRY(serialize_link_preflight_result(result));
  return put_ingest_cache(db, ingest_cache_key(*result.normalized_url), *result.normalized_url, text, kCacheDays, clock);
}

Result<LinkPreflightResult> check_link_with_cache(Guarded<Database>& db, const PreflightSettings& settings,
                                                  const std::filesystem::path& health_dir, const LinkCheck& check,
                                                  const std::function<Result<bool>()>& refresh) {
  // Here a malformed address returns an error, whereas link_preflight would put it into the
  // result.
  TRY(validate_http_url(check.url));
  {
    // The block ends the lock before the listing starts; holding it through a slow yt-dlp run
    // would block other users of the database.
    auto locked = TRY(db.lock());
    if (auto hit = load_cached_link_preflight(*locked, check.url)) return std::move(*hit);
  }
  // Keeps the limit between 1 and the absolute maximum: a request for 0 becomes 1.
  const std::uint32_t entries = std::clamp<std::uint32_t>(check.max_playlist_entries, 1, kAbsoluteMaxPlaylistEntries);
  const auto run = [&] {
    return link_preflight(settings, check.url, entries, check.max_duration_secs, check.auto_adapt_playlist);
  };
  auto result = run();
  // A success clears the failure count, so the refresh below depends on failures since the last
  // good run.
  if (result.ok) {
    (void)reset_ytdlp_failure_counters(health_dir);
  } else if (result.error && is_extractor_error(*result.error)) {
    // Only errors that point to the extractor are counted, so an invalid link or an oversized
    // playlist doesn't lead to a refresh.
    auto threshold = record_extractor_failure(health_dir);
    // The refresh needs three things: the count was recorded, it reached the threshold, and a
    // callback was given.
    if (threshold && *threshold && refresh) {
      if (auto fresh = refresh(); fresh && *fresh) {
        // Runs again at most once, and only if the refresh returned true. The second result
        // replaces the first even when it fails too.
        result = run();
        if (result.ok) record_ytdlp_outcome("preflight_recovery", true);
      }
    }
  }
  // Locks again for the store. A failure to lock or write returns that error in place of the
  // finished result.
  auto locked = TRY(db.lock());
  TRY(store_link_preflight_cache(*locked, result));
  return result;
}

} // namespace vornix
