/*
 * Writes a search response in two forms, as JSON text and as a little-endian byte stream, and can
 * spell out such bytes as a JSON array of numbers. The byte stream carries no field names, so the
 * order of the write calls is the format itself and a reader has to follow it exactly. Both forms
 * walk the hits in the order of the response and put the elapsed time last.
 */
#include "vornix/search/response.hpp"

#include <bit>
#include <cstring>

#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"

namespace vornix {
namespace {

std::string_view kind_name(SearchHitKind kind) {
  switch (kind) {
  case SearchHitKind::Setting: return "setting";
  case SearchHitKind::Command: return "command";
  case SearchHitKind::Track: return "track";
  }
  // Reached only by a value outside the three kinds.
  return "track";
}

// An absent text is written as null, so its key is still present.
void write_optional(json::Writer& w, const std::optional<std::string>& text) {
  if (text) w.string(*text);
  else w.null();
}

// The little-endian binary stream.
class Bytes {
public:
  // The lowest byte goes first, at the full width of the type: a score of 900 (0x0384) becomes
  // 132, 3 and six zeros. Signed values go through their unsigned type, so a negative one keeps
  // its two's complement bits.
  template <class T>
  void integer(T v) {
    using U = std::make_unsigned_t<T>;
    auto u = static_cast<U>(v);
    for (std::size_t i = 0; i < sizeof(U); ++i) {
      out_.push_back(static_cast<std::uint8_t>(u & 0xFF));
      if constexpr (sizeof(U) > 1) u >>= 8;
    }
  }
  // The bits of the double are written unchanged, with no rounding through text.
  void number(double v) { integer(std::bit_cast<std::uint64_t>(v)); }
  void flag(bool v) { out_.push_back(v ? 1 : 0); }
  void text(std::string_view s) {
    // Text as the page reads it, UTF-8 like the JSON form: a path kept byte-exact is shown replaced.
    if (!is_valid_utf8(s)) return text(utf8_lossy(s));
    // The length counts bytes, not characters, and is taken after any replacement, so it fits the
    // bytes that follow: "é" is written with length 2.
    integer(static_cast<std::uint64_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
  }
  // A tagged value: 0 when absent, else 1 and the value.
  template <class T, class F>
  void tagged(const std::optional<T>& v, F&& write) {
    flag(v.has_value());
    if (v) write(*v);
  }
  // A value left out entirely when absent, else 1 and the value.
  template <class T, class F>
  void omitted(const std::optional<T>& v, F&& write) {
    if (!v) return;
    flag(true);
    write(*v);
  }
  // Moves the buffer out, so it is the last call on the object.
  std::vector<std::uint8_t> take() { return std::move(out_); }

private:
  std::vector<std::uint8_t> out_;
};

// The sequence of these calls must stay as it is. Tagged fields put a 0 in the stream when they
// have no value; omitted ones add no byte at all.
void write_track_bytes(Bytes& b, const Track& t) {
  // These small writers give tagged and omitted one callable per value type, since both pass on
  // the bare value.
  auto text = [&](const auto& s) { b.text(std::string_view(s)); };
  auto i32 = [&](std::int32_t v) { b.integer(v); };
  auto num = [&](double v) { b.number(v); };
  auto flag = [&](bool v) { b.flag(v); };
  b.text(t.id);
  b.text(t.title);
  b.text(t.artist.str());
  b.text(t.album.str());
  b.tagged(t.year, i32);
  b.tagged(t.genre, text);
  b.number(t.duration_secs);
  b.text(t.file_path);
  b.tagged(t.cover_path, text);
  b.tagged(t.bitrate, i32);
  b.tagged(t.format, text);
  b.text(t.created_at);
  b.omitted(t.replaygain_lufs, num);
  b.omitted(t.replaygain_track_peak, num);
  b.omitted(t.replaygain_track_gain_db, num);
  b.omitted(t.replaygain_album_lufs, num);
  b.omitted(t.replaygain_album_peak, num);
  b.omitted(t.replaygain_album_gain_db, num);
  b.omitted(t.bpm, num);
  b.omitted(t.musical_key, text);
  b.omitted(t.source_url, text);
  b.omitted(t.lead_trim_secs, num);
  b.omitted(t.tail_trim_secs, num);
  b.omitted(t.audio_suspicious, flag);
  b.omitted(t.sample_rate, i32);
  b.omitted(t.channels, i32);
  b.omitted(t.musicbrainz_id, text);
  // Whether there is a fingerprint, where its text was; the text itself stays in the library.
  b.omitted(has_fingerprint(t) ? std::optional<bool>(true) : std::nullopt, flag);
  b.omitted(t.file_missing, flag);
  b.omitted(t.audio_corrupt, flag);
  b.omitted(t.semantic_tags, [&](const std::vector<std::string>& tags) {
    // The number of tags comes first, so an empty list still differs from an absent one.
    b.integer(static_cast<std::uint64_t>(tags.size()));
    for (const auto& tag : tags) b.text(tag);
  });
}

} // namespace

// Subtitle and section are always written, as null when absent, whereas "track" appears only for
// hits that carry a track.
std::string global_search_json(const GlobalSearchResponse& response) {
  json::Writer w;
  w.begin_object();
  w.key("results");
  w.begin_array();
  for (const auto& hit : response.results) {
    w.begin_object();
    w.key("kind");
    w.string(kind_name(hit.kind));
    w.key("id");
    w.string(hit.id);
    w.key("title");
    w.string(hit.title);
    w.key("subtitle");
    write_optional(w, hit.subtitle);
    w.key("section");
    write_optional(w, hit.section);
    w.key("score");
    w.integer(hit.score);
    if (hit.track) {
      w.key("track");
      write_track(w, *hit.track);
    }
    w.end_object();
  }
  w.end_array();
  w.key("elapsedMs");
  w.uinteger(response.elapsed_ms);
  w.end_object();
  return w.take();
}

// Starts with the number of hits as eight bytes.
std::vector<std::uint8_t> global_search_binary(const GlobalSearchResponse& response) {
  Bytes b;
  b.integer(static_cast<std::uint64_t>(response.results.size()));
  for (const auto& hit : response.results) {
    // The kind goes out as the enum's numeric value in four bytes, so reordering the enumerators
    // would change the format.
    b.integer(static_cast<std::uint32_t>(hit.kind));
    b.text(hit.id);
    b.text(hit.title);
    b.tagged(hit.subtitle, [&](const std::string& s) { b.text(s); });
    b.tagged(hit.section, [&](const std::string& s) { b.text(s); });
    b.integer(hit.score);
    b.omitted(hit.track, [&](const Track& t) { write_track_bytes(b, t); });
  }
  b.integer(response.elapsed_ms);
  return b.take();
}

// Bytes are written as decimal numbers, so {1, 255} gives "[1,255]" and an empty list gives "[]".
std::string byte_array_json(const std::vector<std::uint8_t>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

} // namespace vornix
