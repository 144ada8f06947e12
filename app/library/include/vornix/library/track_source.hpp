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

// Sets "<stem>.lrc" and "<stem>.LRC" beside the audio file aside, where the user finds them
// ("<name>.aparte-<YYYYMMDD_HHMMSS>.bak" beside it, the newest few kept), so that a fetch starts anew
// without them; a lyrics file is the user's and is never deleted. A file that cannot be copied stays
// where it is; nothing happens when the file name has no stem.
void set_lyrics_sidecars_aside(const std::filesystem::path& audio_file);

} // namespace vornix
