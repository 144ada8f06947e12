// The kro engine on any text: no crash; the cues stay within their count and text caps, in time order, each with
// a text to show, and a record's cues are rebuilt from its texts alone (the same texts give the same cues).

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz_driver.hpp"
#include "vornix/db/lyrics_store.hpp"
#include "vornix/lyrics/kro.hpp"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void check_cues(const std::vector<vornix::LyricCue>& cues, bool timed) {
  using namespace vornix;
  if (cues.size() > kMaxLyricCues) broken("more cues than the cap");
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    if (cues[i].text.str().empty()) broken("a cue with nothing to show");
    bytes += cues[i].text.str().size();
    for (const auto& w : cues[i].words) bytes += w.text.size();
    if (!timed) continue;
    if (!std::isfinite(cues[i].time)) broken("a cue at no time");
    if (i > 0 && cues[i].time < cues[i - 1].time) broken("cues out of time order");
  }
  if (bytes > kMaxLyricCueTextBytes) broken("more cue text than the cap");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vornix;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_cues(parse_kro_lyrics(text), true);

  // The first byte picks which of the record's texts the rest is, and whether the track is long enough to time
  // plain lines.
  if (text.empty()) return 0;
  const auto pick = static_cast<unsigned char>(text.front());
  const std::string rest(text.substr(1));
  TrackLyrics record;
  if (pick & 1) record.synced_lyrics = rest;
  if (pick & 2) record.plain_lyrics = rest;
  const double duration = (pick & 4) ? 215.5 : 5;
  build_lyric_cues(record, duration, (pick & 8) ? 1.5 : 0);
  check_cues(record.cues, !record.cues.empty() && record.cues.front().time >= 0);
  TrackLyrics again;
  again.synced_lyrics = record.synced_lyrics;
  again.plain_lyrics = record.plain_lyrics;
  build_lyric_cues(again, duration, (pick & 8) ? 1.5 : 0);
  if (again.cues.size() != record.cues.size() || again.enhanced != record.enhanced) broken("the same texts gave other cues");
  return 0;
}
