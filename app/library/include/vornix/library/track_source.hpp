#pragma once

// Where a library track came from, and the lyrics files kept beside its audio file.

#include <filesystem>

#include "vornix/db/track.hpp"

namespace vornix {

// A track downloaded from TikTok: album exactly "TikTok", a source link on a TikTok host, or a file
// inside a folder named tiktok (any letter case). Such files are never rewritten.
[[nodiscard]] bool is_tiktok_source(const Track& track);

enum class TrackSourcePlatform { TikTok, YouTube, Other };
// TikTok as above; YouTube by a source link on a YouTube host, the album "youtube" (any letter case)
// or a file inside a folder named youtube or yt; else Other.
[[nodiscard]] TrackSourcePlatform detect_track_platform(const Track& track);

// Deletes "<stem>.lrc" and "<stem>.LRC" beside the audio file; failures are ignored, and nothing
// happens when the file name has no stem that is valid UTF-8.
void remove_lyrics_sidecar_files(const std::filesystem::path& audio_file);

} // namespace vornix
