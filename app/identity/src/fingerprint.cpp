/*
 * Derives a short text key for a track from its tags and audio properties rather than from its
 * path or id. A Track passes through fingerprint_input_from_track, which looks up the file size,
 * to portable_track_fingerprint, which prefers the MusicBrainz id and otherwise hashes a
 * normalised text. The v1 form hashes fewer fields straight from the Track. Both hashed texts are
 * a format: a change of field order, separator or rounding changes the resulting fingerprints.
 */
#include "vornix/identity/fingerprint.hpp"

#include <sodium.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "vornix/base/text.hpp"
#include "vornix/db/track.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

std::string normal_tag(std::string_view tag) { return unicode_lower(trim_white_space(tag)); }

std::string number_or_zero(const std::optional<std::int64_t>& v) { return std::to_string(v.value_or(0)); }

std::string hash_text(std::string_view text) {
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return digest_hex_prefix(digest);
}

// Unset stays unset here and number_or_zero later makes it 0, so an unset value and a real 0 hash
// alike.
std::optional<std::int64_t> widen(const std::optional<std::int32_t>& v) {
  return v ? std::optional<std::int64_t>(*v) : std::nullopt;
}

} // namespace

std::string two_decimal_duration(double secs) {
  // printf rounds the exact binary value, ties to even, as the format asks.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", secs);
  return buf;
}

// Keeps the first 8 of the 32 bytes as 16 uppercase digits; a byte 0xAB gives A from its high
// half, then B.
std::string digest_hex_prefix(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

TrackFingerprintInput fingerprint_input_from_track(const Track& track) {
  TrackFingerprintInput in{.title = track.title,
                           .artist = track.artist.str(),
                           .album = track.album.str(),
                           .musicbrainz_id = track.musicbrainz_id,
                           .bitrate = track.bitrate,
                           .sample_rate = track.sample_rate,
                           .channels = track.channels,
                           .duration_secs = track.duration_secs};
  std::error_code ec;
  const auto st = fs::status(track.file_path, ec);
  // A missing, unreadable or non-regular file leaves file_size unset, which is hashed as 0.
  if (ec || !fs::is_regular_file(st)) return in;
  const auto size = fs::file_size(track.file_path, ec);
  if (!ec) in.file_size = size;
  return in;
}

std::string portable_track_fingerprint(const TrackFingerprintInput& in) {
  // A blank id falls through to the hash below.
  if (in.musicbrainz_id) {
    const auto trimmed = trim_white_space(*in.musicbrainz_id);
    if (!trimmed.empty()) return "MBID:" + unicode_upper(trimmed);
  }
  // Song, Band, LP at 201.5 seconds with bitrate 320, no file size, 44100 and 2 channels gives
  // v2|song|band|lp|201.50|320|0|44100|2.
  const std::string text = "v2|" + normal_tag(in.title) + "|" + normal_tag(in.artist) + "|" + normal_tag(in.album) + "|" +
                           two_decimal_duration(in.duration_secs) + "|" + number_or_zero(widen(in.bitrate)) + "|" +
                           std::to_string(in.file_size.value_or(0)) + "|" + number_or_zero(widen(in.sample_rate)) + "|" +
                           number_or_zero(widen(in.channels));
  return hash_text(text);
}

std::string portable_track_fingerprint_v1(const Track& track) {
  const std::string text = "v1|" + normal_tag(track.title) + "|" + normal_tag(track.artist.str()) + "|" +
                           normal_tag(track.album.str()) + "|" + two_decimal_duration(track.duration_secs) + "|" +
                           number_or_zero(widen(track.bitrate));
  return hash_text(text);
}

} // namespace vornix
