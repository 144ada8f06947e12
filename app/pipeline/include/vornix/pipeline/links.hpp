#pragma once

// Link texts as every way into the ingest pipeline takes them: the syntax check, the one stored form
// of a link, the video ids of the two video sites, and the equivalent forms used to find an earlier
// import or a queued job of the same media. Pure functions; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix {

inline constexpr std::string_view kInvalidUrl = "URL inválida";
// Far above any real link; a longer one could never be handed to the download program.
inline constexpr std::size_t kMaxLinkBytes = 8192;

// Trimmed, the link must match ^https?://[^\s]+$ (lower-case scheme), name a host and hold at most kMaxLinkBytes;
// otherwise "URL inválida".
[[nodiscard]] Status validate_http_url(std::string_view link);
[[nodiscard]] bool is_http_url(std::string_view link);

// The form in which ingest jobs store a link: YouTube links become the watch form of their id,
// TikTok links lose query and fragment, others lose the fragment and the tracking parameters.
// A text that is not an absolute URL comes back trimmed.
[[nodiscard]] std::string normalize_ingest_url(std::string_view link);
// The 8–16 byte id of a YouTube watch link (after normalising), else nothing.
[[nodiscard]] std::optional<std::string> extract_youtube_video_id(std::string_view link);
// The 10–25 digits after a "/video/" or "/photo/" segment, else nothing. The link is read as given.
[[nodiscard]] std::optional<std::string> extract_tiktok_video_id(std::string_view link);
// The link's equivalent forms, sorted byte-wise, without duplicates; empty for a blank link.
[[nodiscard]] std::vector<std::string> ingest_url_variants(std::string_view link);
// A playlist or album page: "/playlist", a "list=" without "v=", a SoundCloud set or album, a
// Bandcamp album (tested on the lower-cased normalised link).
[[nodiscard]] bool is_playlist_link(std::string_view link);

} // namespace vornix
