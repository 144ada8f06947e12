#pragma once

// What the tags' texts mean, whatever the container: TagLib's unified keys (upper case) and the
// dialects other taggers write beside them; and the text forms of ReplayGain values.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/tags/file_tags.hpp"

namespace vornix::tags_detail {

using Texts = std::map<std::string, std::vector<std::string>>;

[[nodiscard]] FileTags interpret_texts(const Texts& texts, TagContainer container);

// "+2.00 dB", "-4.3dB", "-4.30 db", " 1.5": the number, sign included.
[[nodiscard]] std::optional<double> parse_gain_db(std::string_view text);
// "0.987654": a peak of at most 100 (linear).
[[nodiscard]] std::optional<double> parse_peak(std::string_view text);
// "-1280": a Q7.8 gain of 16 bits.
[[nodiscard]] std::optional<std::int32_t> parse_q78(std::string_view text);

// The leading number of "3", "03" or "3/12" (1 to 9999) and the one after the slash.
struct Position {
  std::optional<std::int32_t> number;
  std::optional<std::int32_t> total;
};
[[nodiscard]] Position parse_position(std::string_view text);
// The first four ASCII digits of a date, 1900 to 2100.
[[nodiscard]] std::optional<std::int32_t> parse_year(std::string_view text);

} // namespace vornix::tags_detail
