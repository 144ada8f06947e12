#pragma once

// One listening event the front-end reports (`event` of emit_brain_event_cmd): a flat object whose
// `kind` ("play", "skip", "seek", or 0..2) picks the fields read beside it. Keys of other kinds are
// ignored; numbers are held as 64-bit floats and not range-checked.

#include <optional>
#include <string>
#include <variant>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

struct BrainPlay {
  std::string track_id;
  std::string artist;
  std::string album;
  std::optional<std::string> genre;
  std::string at; // RFC 3339 as sent; the current UTC time when absent
};

struct BrainSkip {
  std::string track_id;
  std::string artist;
  std::string album;
  double position_secs = 0;
  std::optional<double> duration_secs;
};

struct BrainSeek {
  std::string track_id;
  std::string artist;
  std::string album;
  double from_secs = 0;
  double to_secs = 0;
};

struct BrainEvent {
  std::variant<BrainPlay, BrainSkip, BrainSeek> kind;
};

// The reader's texts: "missing field `kind`", "unknown variant `Play`, expected one of `play`,
// `skip`, `seek`", "invalid value: integer `3`, expected variant index 0 <= i < 3", "invalid type:
// string \"x\", expected f64", "invalid type: sequence, expected struct BrainEvent".
[[nodiscard]] Result<BrainEvent> read_brain_event(const json::Value& v);

// "Artist::Album", each side trimmed of Unicode white space; no case folding.
[[nodiscard]] std::string brain_album_key(std::string_view artist, std::string_view album);

} // namespace vornix

template <>
struct vornix::json::Codec<vornix::BrainEvent> {
  static std::string_view expecting() { return "struct BrainEvent"; }
  static constexpr bool lists_capped = true; // texts and numbers only
  // A text longer than it may be: `track_id` 256 bytes, `artist`, `album` and `genre` 1024, `at` 64.
  static std::optional<CapFault> over_cap(const Value& v);
  static bool read(const Value& v, vornix::BrainEvent& out, Fail& f);
  static void write(Writer& w, const vornix::BrainEvent& e);
};
