/*
 * Turns a playback failure into one JSON line of the log file, and such lines back into entries.
 * The two recording functions stamp the time, build an entry and pass it to
 * write_blackbox_log_line, which picks the peripheral log or the file. They share one guarded
 * folder slot: until set_blackbox_dir has filled it, both return without recording. Reading works
 * on text the caller supplies and does not touch the slot.
 */
#include "vornix/blackbox/blackbox.hpp"

#include <mutex>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/telemetry/crash.hpp"
#include "vornix/telemetry/telemetry.hpp"

namespace vornix {
namespace fs = std::filesystem;

// Drives both autopsy_line and parse_autopsy_line, so a field added here changes what is written
// and what is read; the array size checked in the parser must follow.
template <>
struct json::Record<PlaybackAutopsyEntry> {
  using E = PlaybackAutopsyEntry;
  static constexpr std::string_view name = "PlaybackAutopsyEntry";
  static constexpr auto fields = std::tuple{json::required("at", &E::at),
                                            json::required("engine", &E::engine),
                                            json::required("message", &E::message),
                                            json::member("last_buffer_state", &E::last_buffer_state),
                                            json::member("last_codec_error", &E::last_codec_error),
                                            json::member("device_status", &E::device_status),
                                            json::member("track_hint", &E::track_hint),
                                            json::member("media_error_code", &E::media_error_code)};
};

namespace {

// A function-local static is built on first use, so callers do not depend on the order in which
// statics are initialised.
Guarded<std::optional<fs::path>>& dir_slot() {
  static Guarded<std::optional<fs::path>> slot;
  return slot;
}

void opt(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) w.string(*v);
  else w.null();
}

} // namespace

std::string autopsy_line(const PlaybackAutopsyEntry& e) { return json::to_text(e); }

// The order is kept by hand: a new field must be written at its alphabetical place, as
// media_error_code sits between last_codec_error and message.
std::string autopsy_sorted_json(const PlaybackAutopsyEntry& e) {
  json::Writer w;
  w.begin_object();
  w.key("at");
  w.string(e.at);
  opt(w, "device_status", e.device_status);
  w.key("engine");
  w.string(e.engine);
  opt(w, "last_buffer_state", e.last_buffer_state);
  opt(w, "last_codec_error", e.last_codec_error);
  w.key("media_error_code");
  if (e.media_error_code) w.uinteger(*e.media_error_code);
  else w.null();
  w.key("message");
  w.string(e.message);
  opt(w, "track_hint", e.track_hint);
  w.end_object();
  return w.take();
}

std::optional<PlaybackAutopsyEntry> parse_autopsy_line(std::string_view line) {
  auto v = json::parse(line);
  // An array of seven items is refused here, before any field is read; an object passes whatever
  // its key count.
  if (!v || !(v->is_object() || (v->is_array() && v->items.size() == 8))) return std::nullopt;
  auto e = json::read<PlaybackAutopsyEntry>(*v);
  if (!e) return std::nullopt;
  return *e;
}

std::vector<PlaybackAutopsyEntry> read_playback_autopsies(std::string_view text, std::size_t max_lines) {
  const auto lines = split_text_lines(text);
  std::vector<PlaybackAutopsyEntry> out;
  std::size_t taken = 0;
  // The count advances for unreadable lines too: with max_lines 3 and one broken line among the
  // last three, two entries come back.
  for (auto it = lines.rbegin(); it != lines.rend() && taken < max_lines; ++it, ++taken)
    if (auto e = parse_autopsy_line(*it)) out.push_back(std::move(*e));
  return out;
}

void write_blackbox_log_line(const fs::path& folder, const PlaybackAutopsyEntry& e) {
  if (is_peripheral_log(e.engine, e.message)) {
    log_peripheral(e.engine, e.message);
    return;
  }
  append_blackbox_file_line(folder, autopsy_line(e));
  record_diagnostic("playback", e.engine + ": " + e.message);
  // Only this breadcrumb is shortened; the file line and the diagnostic above carry the whole
  // message.
  std::string short_message(first_code_points(e.message, 120));
  log_error("playback", "autopsy/" + e.engine + "/" + short_message);
}

void set_blackbox_dir(const fs::path& data_dir) {
  if (auto l = dir_slot().lock()) **l = data_dir;
}

std::optional<fs::path> blackbox_dir() {
  auto l = dir_slot().lock();
  if (!l) return std::nullopt;
  // Returns a copy, so the caller's path stays valid after the lock is released.
  return **l;
}

void append_blackbox_entry(std::string_view message, std::optional<std::string> codec, std::optional<std::string> buffer,
                           std::optional<std::string> device, std::optional<fs::path> track_path) {
  auto dir = blackbox_dir();
  if (!dir) return;
  PlaybackAutopsyEntry e{.at = rfc3339(std::chrono::system_clock::now()),
                         .engine = "oxe",
                         .message = std::string(message),
                         .last_buffer_state = std::move(buffer),
                         .last_codec_error = std::move(codec),
                         .device_status = std::move(device)};
  // A path ending in a slash has no file name and leaves the hint empty; "/music/a.flac" gives
  // "a.flac", without its folders.
  if (track_path && track_path->has_filename()) e.track_hint = path_to_text(track_path->filename());
  write_blackbox_log_line(*dir, e);
}

void record_playback_autopsy(std::string_view engine, std::string_view message, std::optional<std::string> buffer,
                             std::optional<std::string> codec, std::optional<std::string> device, std::optional<std::string> hint,
                             std::optional<std::uint16_t> code) {
  if (engine != "html") {
    // Codec and buffer swap places between the two signatures and share a type, so the compiler
    // would not notice a mix-up. The hint and media code are dropped on this path.
    append_blackbox_entry(message, std::move(codec), std::move(buffer), std::move(device), std::nullopt);
    return;
  }
  auto dir = blackbox_dir();
  if (!dir) return;
  write_blackbox_log_line(*dir, PlaybackAutopsyEntry{.at = rfc3339(std::chrono::system_clock::now()),
                                                     .engine = "html",
                                                     .message = std::string(message),
                                                     .last_buffer_state = std::move(buffer),
                                                     .device_status = std::move(device),
                                                     .track_hint = std::move(hint),
                                                     .media_error_code = code});
}

} // namespace vornix
