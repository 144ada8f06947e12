#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornix {

// Estimated timing for plain lyrics: the non-blank lines spread over the duration (less an end reserve
// and part of the lead trim), each getting a share that grows with the square root of its length, as an
// LRC text ("[mm:ss.cc]line"). Nothing when the text has no non-blank line.
[[nodiscard]] std::optional<std::string> auto_sync_plain_lyrics(std::string_view text, double duration_secs,
                                                                double lead_trim_secs);

} // namespace vornix
