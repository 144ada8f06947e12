/*
 * Decides whether a text is an acceptable web link, brings links to one common form and extracts
 * video ids from them. normalize_ingest_url is the centre: the YouTube id, the variants and the
 * playlist test all start from its result, so a change there shifts what they recognise. The
 * functions work on text and fetch nothing.
 */
#include "vornix/pipeline/links.hpp"

#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "service_hosts.hpp"
#include "vornix/base/text.hpp"
#include "vornix/core/ipc_checks.hpp"

namespace vornix {
namespace {

using namespace hosts;

// Compared exactly, case included, with the decoded names of query pairs.
constexpr std::array<std::string_view, 13> kTrackingParams = {"utm_source",     "utm_medium",    "utm_campaign",
                                                              "utm_term",       "utm_content",   "si",
                                                              "feature",        "fbclid",        "igsh",
                                                              "is_from_webapp", "sender_device", "share_id",
                                                              "share_item_id"};

std::string watch_form(std::string_view id) { return "https://" + std::string(kYoutubeMainHost) + "/watch?v=" + std::string(id); }

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The first (leftmost, then in alternative order) "shorts/", "v/", "embed/" or "live/" followed by six
// or more id characters; the id is the whole run.
std::optional<std::string> youtube_path_id(std::string_view text) {
  // For ".../shorts/abcDEF12345?x=1" the run stops at "?" and gives "abcDEF12345". A run of five
  // characters or fewer is passed over and the scan goes on.
  constexpr std::array<std::string_view, 4> kPrefixes = {"shorts/", "v/", "embed/", "live/"};
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (auto prefix : kPrefixes) {
      if (text.substr(at, prefix.size()) != prefix) continue;
      std::size_t end = at + prefix.size();
      while (end < text.size() && is_id_char(text[end])) ++end;
      if (end - (at + prefix.size()) >= 6) return std::string(text.substr(at + prefix.size(), end - at - prefix.size()));
    }
  }
  return std::nullopt;
}

// The URL's text; an http(s) URL with an empty path gets "/" (set_path would write "/./").
std::string serialize(const boost::urls::url& u) {
  if (!u.has_authority() || !u.encoded_path().empty() || (u.scheme() != "http" && u.scheme() != "https"))
    return std::string(u.buffer());
  std::string out = std::string(u.scheme()) + "://" + std::string(u.encoded_authority()) + "/";
  if (u.has_query()) out += "?" + std::string(u.encoded_query());
  if (u.has_fragment()) out += "#" + std::string(u.encoded_fragment());
  return out;
}

} // namespace

// The scheme must be in lower case. Length is measured after trimming, so white space around a
// link is tolerated, while white space inside it is refused.
bool is_http_url(std::string_view link) {
  const auto t = trim_white_space(link);
  if (t.size() > kMaxLinkBytes) return false;
  std::string_view rest;
  if (t.starts_with("https://")) rest = t.substr(8);
  else if (t.starts_with("http://")) rest = t.substr(7);
  else return false;
  // A link names a host: without one it is a path in disguise.
  if (rest.empty() || !http_url_names_host(t)) return false;
  while (!rest.empty()) {
    const auto c = utf8_decode(rest);
    if (c.size == 0) {
      // The decoder reports size 0 here; without this step of one byte the loop would not end.
      rest.remove_prefix(1); // an ill-formed byte is not white space
      continue;
    }
    // White space or a control character (a NUL would end the link a download program is given).
    if (is_white_space(c.code_point) || c.code_point < 0x20 || c.code_point == 0x7F) return false;
    rest.remove_prefix(c.size);
  }
  return true;
}

Status validate_http_url(std::string_view link) {
  if (!is_http_url(link)) return fail(std::string(kInvalidUrl));
  return {};
}

// A text that does not parse comes back trimmed but otherwise unchanged, so callers get a string
// in every case.
std::string normalize_ingest_url(std::string_view link) {
  const std::string_view t = trim_white_space(link);
  auto parsed = boost::urls::parse_uri(t);
  if (!parsed) return std::string(t);
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  if (u.has_authority()) {
    u.set_host(ascii_lower(u.encoded_host()));
    const bool default_port = (u.scheme() == "http" && u.port() == "80") || (u.scheme() == "https" && u.port() == "443");
    if (default_port || (u.has_port() && u.port().empty())) u.remove_port();
  }
  std::string h = ascii_lower(u.encoded_host());
  while (h.starts_with("www.")) h.erase(0, 4);

  // Query pairs are told apart by their decoded names, but what is kept is written back as it came:
  // decoded, a value holding "&", "=" or "#" would become other pairs, and a second pass another link.
  if (h.find(kYoutubeShortHost) != std::string::npos || h.ends_with(kYoutubeDomain)) {
    if (auto id = youtube_path_id(t)) return watch_form(*id);
    const auto raw_params = u.encoded_params();
    // params() and encoded_params() list the same pairs in the same order, so the raw iterator
    // must advance on every turn, before any continue.
    auto encoded = raw_params.begin();
    for (const auto& param : u.params()) {
      const auto raw = *encoded++;
      if (param.key != "v") continue;
      if (!param.value.empty()) return watch_form(std::string_view(raw.value.data(), raw.value.size()));
      // The first "v" decides: when it is empty, a later one is not considered.
      break;
    }
  }
  if (h.find(kTiktokDomain) != std::string::npos) {
    u.remove_fragment();
    u.remove_query();
    return serialize(u);
  }
  u.remove_fragment();
  if (u.has_query()) {
    // raw_params are views into u, so the kept pairs are copied out before remove_query changes
    // it. "?a&si=x&b=1" becomes "a=&b=1": a name without "=" gains one, and a second pass changes
    // nothing more.
    std::string kept;
    bool any = false;
    const auto raw_params = u.encoded_params();
    auto encoded = raw_params.begin();
    for (const auto& param : u.params()) {
      const auto raw = *encoded++;
      if (std::find(kTrackingParams.begin(), kTrackingParams.end(), param.key) != kTrackingParams.end()) continue;
      if (any) kept += '&';
      kept.append(raw.key.data(), raw.key.size());
      kept += '=';
      kept.append(raw.value.data(), raw.value.size());
      any = true;
    }
    u.remove_query();
    if (any) u.set_encoded_query(kept);
  }
  return serialize(u);
}

// Relies on normalisation having produced the watch form; a link in another form has no id here.
// The 8 to 16 limit is stricter than normalisation: "watch?v=abc" is a valid normal form, yet
// gives no id.
std::optional<std::string> extract_youtube_video_id(std::string_view link) {
  const std::string n = normalize_ingest_url(link);
  const std::string prefix = watch_form("");
  if (!n.starts_with(prefix)) return std::nullopt;
  std::string_view rest = std::string_view(n).substr(prefix.size());
  rest = rest.substr(0, rest.find_first_of("&?#"));
  rest = trim_white_space(rest);
  if (rest.size() < 8 || rest.size() > 16) return std::nullopt;
  return std::string(rest);
}

// Looks at the text alone and not at the host, so the bare "/video/<digits>" form works too. The
// 10 to 25 digits must be followed by the end, "/", "?" or "#": "/video/1234567890abc" is refused
// whole, not cut to its digits. After a refusal the search goes on at the next slash.
std::optional<std::string> extract_tiktok_video_id(std::string_view link) {
  for (std::size_t at = link.find('/'); at != std::string_view::npos; at = link.find('/', at + 1)) {
    std::size_t start = 0;
    if (link.substr(at, 7) == "/video/") start = at + 7;
    else if (link.substr(at, 7) == "/photo/") start = at + 7;
    else continue;
    std::size_t end = start;
    while (end < link.size() && is_ascii_digit(link[end])) ++end;
    const std::size_t digits = end - start;
    if (digits < 10 || digits > 25) continue;
    if (end == link.size() || link[end] == '/' || link[end] == '?' || link[end] == '#')
      return std::string(link.substr(start, digits));
  }
  return std::nullopt;
}

// Lists the spellings under which the same video may be known. The result is sorted and without
// repeats, so its order says nothing about which entry was the given link. Blank input gives an
// empty list.
std::vector<std::string> ingest_url_variants(std::string_view link) {
  const std::string_view t = trim_white_space(link);
  if (t.empty()) return {};
  std::vector<std::string> out{std::string(t), normalize_ingest_url(t)};
  const std::string n = out[1]; // a copy: the list grows below
  if (auto y = extract_youtube_video_id(n)) {
    out.push_back(watch_form(*y));
    out.push_back("https://" + std::string(kYoutubeShortHost) + "/" + *y);
    out.push_back("https://" + std::string(kYoutubeMusicHost) + "/watch?v=" + *y);
    out.push_back("https://" + std::string(kYoutubeMainHost) + "/shorts/" + *y);
  }
  auto k = extract_tiktok_video_id(n);
  // Normalising drops a TikTok link's query and fragment; an id that sits there can still be found
  // in the text as given.
  if (!k) k = extract_tiktok_video_id(t);
  if (k) {
    out.push_back("https://" + std::string(kTiktokMainHost) + "/video/" + *k);
    out.push_back("https://" + std::string(kTiktokMainHost) + "/@/video/" + *k);
    out.push_back("/video/" + *k);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Normalising first matters: a YouTube "watch?v=abcDEF12345&list=PL1" loses its list and counts as
// a single video. On hosts where the query survives, the "v=" test does the same. The lower-cased
// text is used for these tests and not handed on.
bool is_playlist_link(std::string_view link) {
  const std::string l = unicode_lower(normalize_ingest_url(link));
  const auto has = [&l](std::string_view part) { return l.find(part) != std::string::npos; };
  if (has("/playlist")) return true;
  if (has("list=") && !has("v=")) return true;
  if (has(kSoundcloudDomain) && (has("/sets/") || has("/albums/"))) return true;
  return has(std::string(kBandcampDomain) + "/album");
}

} // namespace vornix
