#pragma once

// The tags and pictures of the user's audio files, read and written through TagLib in this process:
// ID3v2 (MP3, WAV, AIFF), FLAC and Ogg comments (Vorbis, Opus, FLAC, Speex), MP4 atoms, APE, WavPack
// and ASF. A read opens the file once, never waits on anything but a regular file and has no time
// limit (its cost is bounded by the file). A write changes only what it is asked to change: every
// other frame, atom, comment and picture is left as the file had it, the ID3v2 version stays, and the
// audio is never touched (see tag_rewrite.hpp for how the change reaches the disk). The tag systems the
// file has are the ones edited: an MP3 with APE and ID3v1 only gets no ID3v2 tag, a WAV's tag chunks
// keep their names and places, an ID3v2.4 tag with a footer (in front or appended) stays so.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix {

// ReplayGain as players read it: gains in dB against the library's reference (-18 LUFS, the
// REPLAYGAIN_* tags' own), peaks linear (1.0 is full scale). Opus's R128 gains (Q7.8 dB against
// -23 LUFS) are turned into this reference when read and from it when written.
struct GainTags {
  std::optional<double> track_gain_db;
  std::optional<double> track_peak;
  std::optional<double> album_gain_db;
  std::optional<double> album_peak;

  [[nodiscard]] bool empty() const { return !track_gain_db && !track_peak && !album_gain_db && !album_peak; }
  friend bool operator==(const GainTags&, const GainTags&) = default;
};

// The ID3 picture types (APIC, FLAC PICTURE, METADATA_BLOCK_PICTURE); an MP4 cover counts as front.
inline constexpr int kPictureOther = 0;
inline constexpr int kPictureFrontCover = 3;
inline constexpr int kPictureBackCover = 4;

struct TagPicture {
  int type = kPictureOther;
  std::string mime; // "image/jpeg", "image/png", … (empty when the container does not say)
  std::string description;
  std::uint64_t size = 0;

  friend bool operator==(const TagPicture&, const TagPicture&) = default;
};

// The container TagLib read the file as.
enum class TagContainer : std::uint8_t {
  None,
  Mpeg,
  Flac,
  OggVorbis,
  OggOpus,
  OggFlac,
  OggSpeex,
  Mp4,
  Wav,
  Aiff,
  Ape,
  WavPack,
  Asf,
  Other
};

// What a file's tags say; every field absent when the file does not carry it. Texts are trimmed of
// surrounding white space and a tag of white space only counts as absent.
struct FileTags {
  TagContainer container = TagContainer::None;
  std::optional<std::string> title;
  std::optional<std::string> artist; // the artist as credited (several ARTIST values joined by "; ")
  // Every artist named: the ARTISTS tag where the file has one, else every ARTIST value.
  std::vector<std::string> artists;
  std::optional<std::string> album;
  std::optional<std::string> album_artist;
  std::optional<std::string> genre;
  std::optional<std::int32_t> year;          // from DATE / TDRC / TYER / ©day
  std::optional<std::int32_t> original_year; // ORIGINALDATE / ORIGINALYEAR / TDOR / TORY
  std::optional<std::int32_t> track_number;
  std::optional<std::int32_t> track_total;
  std::optional<std::int32_t> disc_number;
  std::optional<std::int32_t> disc_total;
  std::optional<bool> compilation; // TCMP, COMPILATION, cpil
  std::optional<double> bpm;
  std::optional<std::string> musical_key;
  std::optional<std::string> lyrics;        // unsynchronised text (USLT, LYRICS, ©lyr)
  std::optional<std::string> synced_lyrics; // SYLT as LRC text ("[mm:ss.xx]line")
  std::optional<std::string> title_sort;
  std::optional<std::string> artist_sort;
  std::optional<std::string> album_sort;
  std::optional<std::string> album_artist_sort;
  std::optional<std::string> musicbrainz_track_id;
  GainTags replaygain;
  std::vector<TagPicture> pictures;
  // The stream as TagLib measured it from the headers.
  std::optional<double> duration_secs;
  std::optional<std::int32_t> sample_rate;
  std::optional<std::int32_t> channels;
  std::optional<std::int32_t> bitrate_kbps;

  friend bool operator==(const FileTags&, const FileTags&) = default;
};

enum class TagReadStatus : std::uint8_t {
  Read,        // a file of a container TagLib knows, its tags read (maybe none)
  Unsupported, // a regular file TagLib cannot read as audio (another format, or damaged)
  NotAFile,    // gone, or not a regular file (links followed): never opened
  Unreadable,  // there, but could not be opened or read
};

struct TagReading {
  FileTags tags;
  TagReadStatus status = TagReadStatus::NotAFile;
};

// Any thread. Opens only a regular file (a FIFO put in its place is refused, never waited on); the
// path's bytes are used as they are.
[[nodiscard]] TagReading read_file_tags(const std::filesystem::path& path);

// A picture's bytes.
struct PictureData {
  std::string mime;
  std::vector<std::uint8_t> bytes;

  friend bool operator==(const PictureData&, const PictureData&) = default;
};
// The same read, with the bytes of the front cover (the first picture when none says front) taken in
// the same open of the file.
[[nodiscard]] TagReading read_file_tags(const std::filesystem::path& path, std::optional<PictureData>* front_cover);

// Any thread. The front cover the file carries (the first picture when none says front), or nothing.
[[nodiscard]] std::optional<PictureData> read_front_cover(const std::filesystem::path& path);

// What a write changes; anything absent stays as the file has it.
struct TagFieldEdit {
  std::optional<std::string> title;
  // Names parted by "; " (as the reading joins several ARTIST values) go in as several values, in the
  // form the container keeps them: repeated comments, one ID3v2 frame's strings, several MP4 or APE
  // values; ID3v1 and RIFF INFO take the text as it is.
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> genre; // an empty text removes the genre
  std::optional<std::int32_t> year;

  [[nodiscard]] bool empty() const { return !title && !artist && !album && !genre && !year; }
};

struct TagChanges {
  TagFieldEdit fields;
  // Replaces the front cover (ID3 APIC type 3, FLAC PICTURE type 3, Ogg METADATA_BLOCK_PICTURE type 3,
  // MP4 covr); every other picture stays.
  std::optional<PictureData> front_cover;
  // Each gain given replaces the file's own in every form the container uses (an old one is replaced,
  // never doubled); one not given is left as it is, unless `remove_absent_gains` says the file has none.
  GainTags gains;
  bool remove_absent_gains = false;

  [[nodiscard]] bool empty() const { return fields.empty() && !front_cover && gains.empty() && !remove_absent_gains; }
};

// The picture's format from its first bytes: "image/jpeg", "image/png", "image/gif", "image/webp",
// "image/bmp", or empty.
[[nodiscard]] std::string picture_mime(std::span<const std::uint8_t> bytes);

// "+2.00 dB" (never "-0.00 dB") and "0.987654": the text of the ReplayGain tags.
[[nodiscard]] std::string format_gain_tag(double gain_db);
[[nodiscard]] std::string format_peak_tag(double peak);

// R128_TRACK_GAIN / R128_ALBUM_GAIN (Q7.8 dB against -23 LUFS) for a gain against -18 LUFS:
// round((gain - 5) × 256), within 16 bits; and back.
[[nodiscard]] std::int32_t r128_from_replaygain(double gain_db);
[[nodiscard]] double replaygain_from_r128(std::int32_t q78);

} // namespace vornix
