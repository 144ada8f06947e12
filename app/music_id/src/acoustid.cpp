/*
 * Turns a fingerprint and a length into identity candidates by asking the AcoustID service over
 * HTTP. lookup_acoustid builds the form body, posts it at most twice and hands a good reply to
 * parse_acoustid_response, which decodes it into the Reply structs and flattens them into one list
 * ordered by score. The Reply structs mirror the JSON and live only during parsing. Parse errors,
 * HTTP error replies and transport errors that end an attempt pass through without_key, because
 * the client key travels in the request.
 */
#include "vornix/music_id/acoustid.hpp"

#include <algorithm>
#include <thread>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/net/http_client.hpp"

namespace vornix {
namespace {

// The Reply structs keep nearly every field optional, so that a result lacking a title, artist or
// album still yields a candidate with what it does have.
struct ReplyArtist {
  std::optional<std::string> name;
};
struct ReplyReleaseGroup {
  std::optional<std::string> title;
};
struct ReplyRecording {
  std::optional<std::string> id;
  std::optional<std::string> title;
  std::optional<double> duration;
  std::optional<std::vector<ReplyArtist>> artists;
  std::optional<std::vector<ReplyReleaseGroup>> releasegroups;
};
struct ReplyResult {
  std::optional<double> score;
  std::optional<std::vector<ReplyRecording>> recordings;
};
struct ReplyError {
  std::optional<std::string> message;
};
// An "ok" reply carries results, another status may carry an error with a message; both are
// optional, so the status decides which one is read.
struct Reply {
  std::string status;
  std::optional<std::vector<ReplyResult>> results;
  std::optional<ReplyError> error;
};

} // namespace

// The Record specializations stand outside the unnamed namespace because a specialization must be
// declared in a namespace that encloses its template, and they must come before from_text<Reply>
// is used below.
template <>
struct json::Record<ReplyArtist> {
  static constexpr std::string_view name = "AcoustIdArtist";
  static constexpr auto fields = std::tuple{json::member("name", &ReplyArtist::name)};
};
template <>
struct json::Record<ReplyReleaseGroup> {
  static constexpr std::string_view name = "AcoustIdReleaseGroup";
  static constexpr auto fields = std::tuple{json::member("title", &ReplyReleaseGroup::title)};
};
template <>
struct json::Record<ReplyRecording> {
  static constexpr std::string_view name = "AcoustIdRecording";
  static constexpr auto fields = std::tuple{json::member("id", &ReplyRecording::id),
                                            json::member("title", &ReplyRecording::title),
                                            json::member("duration", &ReplyRecording::duration),
                                            json::member("artists", &ReplyRecording::artists),
                                            json::member("releasegroups", &ReplyRecording::releasegroups)};
};
template <>
struct json::Record<ReplyResult> {
  static constexpr std::string_view name = "AcoustIdResult";
  static constexpr auto fields = std::tuple{json::member("score", &ReplyResult::score),
                                            json::member("recordings", &ReplyResult::recordings)};
};
template <>
struct json::Record<ReplyError> {
  static constexpr std::string_view name = "AcoustIdError";
  static constexpr auto fields = std::tuple{json::member("message", &ReplyError::message)};
};
template <>
struct json::Record<Reply> {
  static constexpr std::string_view name = "AcoustIdResponse";
  // Only the status is required: without it the reply could not be told apart from a failure.
  static constexpr auto fields = std::tuple{json::required("status", &Reply::status), json::member("results", &Reply::results),
                                            json::member("error", &Reply::error)};
};

namespace {

// At most `n` characters (code points) of the text, ill-formed bytes read as U+FFFD.
std::string first_characters(std::string_view bytes, std::size_t n) {
  // The bytes are made well-formed first, so the cut falls between code points and never inside
  // one.
  return std::string(first_code_points(utf8_lossy(bytes), n));
}

// The standard phrase of a status code, such as "Not Found" for 404; a code Beast does not know
// gets the fixed text instead of an empty one.
std::string reason_phrase(long code) {
  const auto status = boost::beast::http::int_to_status(static_cast<unsigned>(code));
  if (status == boost::beast::http::status::unknown) return "<unknown status code>";
  const auto reason = boost::beast::http::obsolete_reason(status);
  return std::string(reason.data(), reason.size());
}

// A reply could quote what it was sent; the key must not reach a log through it.
Error without_key(Error e, std::string_view key) {
  // An empty key would be found at every position and the loop would not end, and a very short one
  // would match ordinary letters of the message. Such keys leave the error as it is.
  if (key.size() < 4) return e;
  std::string text = e.to_string();
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) text.replace(at, key.size(), "[clave]");
  // The error is rebuilt from its text alone, so anything that depends on its kind, such as the
  // check for cancellation, has to be done before this call.
  return Error(std::move(text));
}

} // namespace

std::string acoustid_user_agent(std::string_view contact_address) {
  return fmt::format("VornixMusic/0.1 (music-id; +{})", contact_address);
}

// The values are given raw, since form_encode builds the encoded text; the result matches the
// Content-Type that lookup_acoustid sends.
std::string acoustid_lookup_body(std::string_view client_key, std::uint32_t duration_secs, std::string_view fingerprint) {
  return net::form_encode({{"client", std::string(client_key)},
                           {"meta", std::string(kAcoustIdMeta)},
                           {"duration", std::to_string(duration_secs)},
                           {"fingerprint", std::string(fingerprint)}});
}

Result<std::vector<AcoustIdCandidate>> parse_acoustid_response(std::string_view body) {
  auto reply = json::from_text<Reply>(body);
  if (!reply) return fail("AcoustID JSON: " + reply.error().to_string());
  if (reply->status != "ok") {
    // The service's own message is preferred; the bare status is the fallback when the error or
    // its message is missing.
    if (reply->error && reply->error->message) return fail("AcoustID: " + *reply->error->message);
    return fail("AcoustID: " + reply->status);
  }
  std::vector<AcoustIdCandidate> out;
  for (const ReplyResult& result : reply->results.value_or(std::vector<ReplyResult>{})) {
    const double score = result.score.value_or(0);
    // A fingerprint the service knows but has no recording for still counts as a candidate, with a
    // score and no id, title or artist.
    if (!result.recordings || result.recordings->empty()) {
      out.push_back(AcoustIdCandidate{.score = score});
      continue;
    }
    for (const ReplyRecording& rec : *result.recordings) {
      AcoustIdCandidate c{.duration = rec.duration, .id = rec.id, .title = rec.title, .score = score};
      // Only the first artist and the first release group are kept; an empty list leaves the field
      // unset, as calling front on it would be undefined.
      if (rec.artists && !rec.artists->empty()) c.artist = rec.artists->front().name;
      if (rec.releasegroups && !rec.releasegroups->empty()) c.album = rec.releasegroups->front().title;
      out.push_back(std::move(c));
    }
  }
  // Stable, so that equal scores, which all recordings of one result share, keep the order of the
  // reply.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  return out;
}

Result<std::vector<AcoustIdCandidate>> lookup_acoustid(const MusicIdSettings& settings, std::string_view fingerprint,
                                                       std::uint32_t duration_secs, const AcoustIdLookupOptions& options) {
  // Nothing to ask about: an empty list rather than an error, and no key is needed.
  if (duration_secs == 0 || fingerprint.empty()) return std::vector<AcoustIdCandidate>{};
  Error last;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // Read again for each attempt, so the key is not held in the settings; a missing key ends the
    // lookup before any request.
    const std::string key = acoustid_client_key(settings.env);
    if (key.empty()) return fail("AcoustID: sin clave de cliente");
    net::HttpRequest request;
    request.method = "POST";
    request.url = settings.acoustid_base + std::string(kAcoustIdLookupPath);
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = acoustid_lookup_body(key, duration_secs, fingerprint);
    request.user_agent = acoustid_user_agent(settings.contact_address);
    request.connect_timeout = options.connect_timeout;
    request.timeout = options.timeout;
    request.ca_file = options.ca_file;
    request.stop = options.stop;
    // The body holds the client key, so it is sent to the configured base address only and not on
    // to where a redirect points.
    request.follow_redirects = false;
    auto response = net::http_request(request);
    if (response && response->ok()) {
      auto parsed = parse_acoustid_response(response->body);
      // A reply that arrived but cannot be used is final; only HTTP error statuses and transport
      // failures get the second attempt.
      if (!parsed) return std::unexpected(without_key(std::move(parsed.error()), key));
      return parsed;
    }
    if (response) {
      // The body is quoted up to 120 characters, enough to recognise an error page without filling
      // the log.
      last = Error(fmt::format("AcoustID HTTP {} {}: {}", response->status, reason_phrase(response->status),
                               first_characters(response->body, 120)));
    } else {
      // A cancelled lookup is not tried again.
      if (net::failure_of(response.error()) == net::HttpFailure::cancelled) return std::unexpected(response.error());
      last = response.error();
    }
    last = without_key(std::move(last), key);
    // The pause comes only between the two attempts; after the second, the last error is returned
    // at once.
    if (attempt == 1) std::this_thread::sleep_for(options.retry_pause);
  }
  return std::unexpected(std::move(last));
}

} // namespace vornix
