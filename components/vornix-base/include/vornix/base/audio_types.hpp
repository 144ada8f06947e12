#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace vornix {

// Every file type the engine's decoder plays, by its lower-case extension: MPEG audio, WAV, AIFF, FLAC, AAC and
// the MP4 family, Ogg (Vorbis, Opus), WebM and Matroska, WMA, WavPack, Monkey's Audio and TTA. The import takes
// exactly these, so that nothing enters the library that cannot play, and nothing that plays is left out.
inline constexpr std::array<std::string_view, 24> kPlayableAudioExtensions = {"mp3",  "mpeg", "mpga", "wav", "wave", "aif",
                                                                              "aiff", "aifc", "flac", "aac", "m4a",  "m4b",
                                                                              "mp4",  "alac", "ogg",  "oga", "opus", "webm",
                                                                              "mka",  "mkv",  "wma",  "wv",  "ape",  "tta"};

[[nodiscard]] constexpr bool is_playable_audio_extension(std::string_view lower_extension) noexcept {
  return std::ranges::find(kPlayableAudioExtensions, lower_extension) != kPlayableAudioExtensions.end();
}

} // namespace vornix
