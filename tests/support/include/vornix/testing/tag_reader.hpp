#pragma once

// Files tagged the way other taggers tag them, and what an independent reader (mutagen, Debian's
// python3-mutagen, through tests/support/tag_fixtures.py) finds in a file: every frame, comment, atom
// and picture, each as a value that changes when a byte of it changes.

#include <filesystem>
#include <string>
#include <string_view>

#include "vornix/base/json.hpp"

namespace vornix::testing {

// Adds a dialect's tags to an audio file ffmpeg made: "mp3-v23" (ID3v2.3 with USLT, SYLT, COMM, POPM,
// UFID, TCMP, TXXX, front and back APIC), "flac" (front and back PICTURE, COMMENT, totals), "opus"
// (R128 gains, two METADATA_BLOCK_PICTURE), "vorbis" (ReplayGain, UNSYNCEDLYRICS), "m4a" (iTunes atoms,
// MusicBrainz, iTunNORM, ReplayGain, rtng, soar, tmpo, two covr). Throws when mutagen fails.
void tag_like_other_taggers(const std::filesystem::path& file, std::string_view dialect);

// Sets one tag the way another tagger does (mutagen's easy names: "title", "comment"...), in place.
// Throws when mutagen fails.
void set_tag_with_mutagen(const std::filesystem::path& file, std::string_view key, std::string_view text);

// mutagen's reading: {"format", "tags": {key: value}, "pictures": [...], "id3_version"?, "blocks"?,
// "opus_output_gain"?}. Throws when mutagen cannot be run.
[[nodiscard]] json::Value mutagen_dump(const std::filesystem::path& file);

// The members of `after` that differ from `before` (added, removed or changed), by name, sorted.
[[nodiscard]] std::vector<std::string> changed_members(const json::Value& before, const json::Value& after);

// The MD5 of the decoded audio (ffmpeg -map 0:a -f md5): equal when the sound is untouched.
[[nodiscard]] std::string decoded_audio_md5(const std::filesystem::path& file);

} // namespace vornix::testing
