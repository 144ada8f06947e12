/*
 * Translates brain events between JSON and the BrainEvent variant, and builds the key that albums
 * are filed under. Reading picks the variant from `kind`, checks the types of that variant's
 * fields, and only then reports a required field that is absent. Writing produces the same flat
 * object. The size limits in `over_cap` are a separate check that `read` does not make itself.
 */
#include "vornix/brain/event.hpp"

#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"

namespace vornix {
namespace {

using json::Fail;
using json::Value;

// The order is part of the input format: read_kind casts the numbers 0, 1 and 2 straight to these
// values. A new kind also needs the range check there to change.
enum class Kind { Play, Skip, Seek };

bool read_kind(const Value& v, Kind& out, Fail& f) {
  constexpr std::string_view kExpected = "one of `play`, `skip`, `seek`";
  if (v.kind == Value::Kind::String) {
    if (v.text == "play") out = Kind::Play;
    else if (v.text == "skip") out = Kind::Skip;
    else if (v.text == "seek") out = Kind::Seek;
    else {
      f = json::custom_fail("unknown variant `" + v.text + "`, expected " + std::string(kExpected), v.end);
      return false;
    }
    return true;
  }
  std::optional<std::uint64_t> index;
  if (v.kind == Value::Kind::UInt) index = v.uinteger;
  else if (v.kind == Value::Kind::Int && v.integer >= 0) index = static_cast<std::uint64_t>(v.integer);
  // A negative number leaves `index` empty, so -1 is reported as a wrong type, while 3 is reported
  // as an index out of range.
  if (!index) {
    f = json::invalid_type(v, "variant identifier");
    return false;
  }
  if (*index > 2) {
    f = json::invalid_value(v, "variant index 0 <= i < 3");
    return false;
  }
  out = static_cast<Kind>(*index);
  return true;
}

// Reads `key` into `out` when present; `nullable` lets JSON null mean "none".
template <class T>
bool field(const Value& obj, std::string_view key, T& out, Fail& f, bool& present) {
  // An absent key is not a failure here: `out` keeps its value and the caller decides from
  // `present`. A key that holds null does count as present and goes to the codec.
  const Value* v = obj.find(key);
  present = v != nullptr;
  if (!v) return true;
  return json::Codec<T>::read(*v, out, f);
}

// Returns false only for a wrong type. An absent field is passed back through `missing`, so that
// the caller can check its own fields first: with no artist and a genre of the wrong type, the
// genre error is the one reported.
bool text_fields(const Value& obj, std::string& track_id, std::string& artist, std::string& album, Fail& f,
                 std::string_view& missing) {
  bool has_id = false, has_artist = false, has_album = false;
  if (!field(obj, "track_id", track_id, f, has_id) || !field(obj, "artist", artist, f, has_artist) ||
      !field(obj, "album", album, f, has_album))
    return false;
  // Only the first absent name is kept, so a lack of both artist and album reports "artist". The
  // view points at a literal and stays valid after the return.
  if (!has_id) missing = "track_id";
  else if (!has_artist) missing = "artist";
  else if (!has_album) missing = "album";
  return true;
}

} // namespace

Result<BrainEvent> read_brain_event(const json::Value& v) {
  BrainEvent e;
  Fail f;
  if (!json::Codec<BrainEvent>::read(v, e, f)) return std::unexpected(json::to_error(f));
  return e;
}

// Outer white space is trimmed from each part, so " A " and "B" give "A::B". Plays and skips must
// build their keys here, or the same album would be filed twice.
std::string brain_album_key(std::string_view artist, std::string_view album) {
  return std::string(trim_white_space(artist)) + "::" + std::string(trim_white_space(album));
}

} // namespace vornix

namespace vornix::json {

// Sizes are in bytes, not characters: a track_id of 256 bytes passes and one of 257 is refused.
// Values that are not objects or strings pass, since judging types is left to `read`.
std::optional<CapFault> Codec<BrainEvent>::over_cap(const Value& v) {
  // Free texts are stored as sent (listening patterns, affinities), so each is bounded at the door.
  struct Limit {
    std::string_view key;
    std::size_t bytes;
  };
  static constexpr Limit kLimits[] = {{"track_id", 256}, {"artist", 1024}, {"album", 1024}, {"genre", 1024}, {"at", 64}};
  if (!v.is_object()) return std::nullopt;
  for (const auto& [key, bytes] : kLimits) {
    const Value* text = v.find(key);
    if (text != nullptr && text->kind == Value::Kind::String && text->text.size() > bytes)
      return CapFault{.key = key, .limit = bytes, .text = {}, .too_long = true};
  }
  return std::nullopt;
}

// `out` is assigned only once a case has passed every check, so a failed read leaves it as it was.
bool Codec<BrainEvent>::read(const Value& v, BrainEvent& out, Fail& f) {
  if (!v.is_object()) {
    f = invalid_type(v, "struct BrainEvent");
    return false;
  }
  const Value* kind_value = v.find("kind");
  if (kind_value == nullptr) {
    f = missing_field("kind", v.end);
    return false;
  }
  Kind kind{};
  if (!read_kind(*kind_value, kind, f)) return false;

  std::string track_id, artist, album;
  std::string_view missing;
  // Field types are checked before presence, in the order the fields are declared.
  auto fail_missing = [&](std::string_view key) {
    f = missing_field(key, v.end);
    return false;
  };
  bool present = false;
  switch (kind) {
  case Kind::Play: {
    BrainPlay p;
    if (!text_fields(v, p.track_id, p.artist, p.album, f, missing)) return false;
    if (!field(v, "genre", p.genre, f, present)) return false;
    bool has_at = false;
    if (!field(v, "at", p.at, f, has_at)) return false;
    if (!missing.empty()) return fail_missing(missing);
    // A play without a time counts as happening when it is read. A time that was sent is kept as
    // text and not parsed here.
    if (!has_at) p.at = rfc3339(std::chrono::system_clock::now());
    out.kind = std::move(p);
    return true;
  }
  case Kind::Skip: {
    BrainSkip s;
    if (!text_fields(v, s.track_id, s.artist, s.album, f, missing)) return false;
    bool has_position = false;
    if (!field(v, "position_secs", s.position_secs, f, has_position)) return false;
    // `present` is not looked at afterwards, because a skip may come without a duration.
    if (!field(v, "duration_secs", s.duration_secs, f, present)) return false;
    if (!missing.empty()) return fail_missing(missing);
    if (!has_position) return fail_missing("position_secs");
    out.kind = std::move(s);
    return true;
  }
  case Kind::Seek: {
    BrainSeek s;
    if (!text_fields(v, s.track_id, s.artist, s.album, f, missing)) return false;
    bool has_from = false, has_to = false;
    if (!field(v, "from_secs", s.from_secs, f, has_from) || !field(v, "to_secs", s.to_secs, f, has_to)) return false;
    // The shared text fields are reported before the variant's own numbers, so a seek lacking both
    // album and from_secs names "album".
    if (!missing.empty()) return fail_missing(missing);
    if (!has_from) return fail_missing("from_secs");
    if (!has_to) return fail_missing("to_secs");
    out.kind = std::move(s);
    return true;
  }
  }
  return false;
}

void Codec<BrainEvent>::write(Writer& w, const BrainEvent& e) {
  w.begin_object();
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        w.key("kind");
        // The last branch takes whatever is neither a play nor a skip, so a new variant member
        // would be written as "seek" until it gets a branch of its own.
        if constexpr (std::is_same_v<K, BrainPlay>) w.string("play");
        else if constexpr (std::is_same_v<K, BrainSkip>) w.string("skip");
        else w.string("seek");
        w.key("track_id");
        w.string(k.track_id);
        w.key("artist");
        w.string(k.artist);
        w.key("album");
        w.string(k.album);
        if constexpr (std::is_same_v<K, BrainPlay>) {
          w.key("genre");
          // The key is written even when there is no genre.
          Codec<std::optional<std::string>>::write(w, k.genre);
          w.key("at");
          w.string(k.at);
        } else if constexpr (std::is_same_v<K, BrainSkip>) {
          w.key("position_secs");
          w.f64(k.position_secs);
          w.key("duration_secs");
          Codec<std::optional<double>>::write(w, k.duration_secs);
        } else {
          w.key("from_secs");
          w.f64(k.from_secs);
          w.key("to_secs");
          w.f64(k.to_secs);
        }
      },
      e.kind);
  w.end_object();
}

} // namespace vornix::json
