/*
 * Compiles the expressions for markup, title noise and time stamps into one immutable set, which
 * callers reach through a single accessor.
 */
#pragma once

// The patterns that several lyrics operations share, built once on first use and read by every thread.

#include "vornix/base/regex.hpp"

namespace vornix {

struct LyricsPatterns {
  Regex html_tag{R"(<[^>]+>)"};
  Regex line_break_tag{R"((?i)<br\s*/?>)"};
  Regex lyrics_container{R"((?s)<div[^>]*data-lyrics-container="true"[^>]*>(.*?)</div>)"};
  // Keeps the fraction inside the seconds group, so [01:23.45] gives 01 and 23.45, where
  // line_stamp gives 01, 23 and 45.
  Regex validator_stamp{R"(\[(\d{1,3}):(\d{2}(?:\.\d{1,3})?)\])"};
  Regex trailing_noise{
      R"((?i)\s*[-–|:]\s*(official\s*(video|audio)?|lyrics?(\s*video)?|music\s*video|hd|4k|remaster(ed)?|live)\s*$)"};
  Regex title_noise{
      R"((?i)\s*[\(\[\{][^\)\]\}]*(official\s*(video|audio)?|lyrics?(\s*video)?|music\s*video|visualizer|hd|4k|remaster(ed)?|live|mv)[^\)\]\}]*[\)\]\}])"};
  Regex word_stamp{R"(<(\d{1,2}):(\d{2})(?:[.:](\d{1,3}))?>([^<]*))"};
  Regex offset_tag{R"((?i)\[offset:\s*([+-]?\d+)\])"};
  Regex line_stamp{R"(\[(\d{1,2}):(\d{2})(?:[.:](\d{1,3}))?\])"};
  Regex metadata_line{R"((?i)^\[(ti|ar|al|by|offset):[^\]]*\]$)"};
  Regex processor_stamp{R"(\[(\d+):(\d+(?:\.\d+)?)\])"};
};

inline const LyricsPatterns& lyrics_patterns() {
  // C++ lets one thread initialise a local static while others wait, so concurrent first callers
  // get the same finished object.
  static const LyricsPatterns patterns;
  return patterns;
}

} // namespace vornix
