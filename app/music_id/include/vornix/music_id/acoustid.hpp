#pragma once

// The AcoustID lookup: one form POST to "<base>/v2/lookup" with the compressed fingerprint and the
// length, at most two attempts 400 ms apart, and the reply read into candidates, best score first.
// Blocks its thread (an async command's worker). Without a client key no request is made. The key
// never appears in an error text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/music_id/settings.hpp"

namespace vornix {

struct AcoustIdCandidate {
  std::optional<double> duration;
  std::optional<std::string> id; // the recording's MusicBrainz id
  std::optional<std::string> title;
  std::optional<std::string> artist; // the first credited artist's name
  std::optional<std::string> album;  // the first release group's title
  double score = 0;

  friend bool operator==(const AcoustIdCandidate&, const AcoustIdCandidate&) = default;
};

// "recordings recordingids releasegroups compress": form encoding writes the blanks as "+", which
// the service splits into its flags ("%2B" would name no flag and every lookup would find nothing).
inline constexpr std::string_view kAcoustIdMeta = "recordings recordingids releasegroups compress";
inline constexpr std::string_view kAcoustIdLookupPath = "/v2/lookup";

// "VornixMusic/0.1 (music-id; +<contact>)"
[[nodiscard]] std::string acoustid_user_agent(std::string_view contact_address);

// The form body in the order client, meta, duration, fingerprint.
[[nodiscard]] std::string acoustid_lookup_body(std::string_view client_key, std::uint32_t duration_secs,
                                               std::string_view fingerprint);

// The reply read: "AcoustID JSON: <reader's message>" when it is not one AcoustID reply object;
// "AcoustID: <error.message or status>" when its status is not exactly "ok"; else the candidates,
// one per recording (one bare candidate for a result without recordings), stably sorted by score.
[[nodiscard]] Result<std::vector<AcoustIdCandidate>> parse_acoustid_response(std::string_view body);

struct AcoustIdLookupOptions {
  std::chrono::milliseconds connect_timeout{4'000};
  std::chrono::milliseconds timeout{8'000};
  std::chrono::milliseconds retry_pause{400};
  std::string ca_file;
  std::stop_token stop;
};

// Duration 0 or an empty fingerprint: an empty list at once. Errors: the HTTP client's text for a
// request without a response; "AcoustID HTTP <code> <reason>: <first 120 characters of the body>"
// for a status outside 200..299 (both retried once); the reader's errors above (never retried);
// "AcoustID: sin clave de cliente" when no key is set.
[[nodiscard]] Result<std::vector<AcoustIdCandidate>> lookup_acoustid(const MusicIdSettings& settings,
                                                                     std::string_view fingerprint, std::uint32_t duration_secs,
                                                                     const AcoustIdLookupOptions& options = {});

// The lookup the identification engine calls; tests and benchmarks may put their own in its place.
using AcoustIdLookup =
    std::function<Result<std::vector<AcoustIdCandidate>>(const MusicIdSettings&, std::string_view, std::uint32_t)>;

} // namespace vornix
