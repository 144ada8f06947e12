/*
 * Measures how loud the first and last five seconds of a track are with ffmpeg, and turns a pair
 * of such levels into a fade length. A step takes one track id that still lacks a measurement,
 * resolves its file under the library lock, then runs one ffmpeg pass per window and stores both
 * levels together. Ids that could not be measured go into CrossfadeRest, and the ids still resting
 * are passed to the next lookup.
 */
#include "vornix/brain/crossfade.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "vornix/analysis/analysis_runs.hpp"
#include "vornix/base/regex.hpp"
#include "vornix/base/text.hpp"
#include "vornix/brain/brain_db.hpp"
#include "vornix/brain/store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

// Statistics over the whole window: restarted every frame, the summary would be its last frame's.
constexpr std::string_view kAstats = "astats";
constexpr double kDefaultLevel = 0.3;

const Regex& level_pattern() {
  static const Regex r(R"(RMS level dB:\s*(-?\d+\.?\d*))");
  return r;
}

std::optional<double> run_window(const SidecarLookup& lookup, const std::vector<std::string>& args, std::stop_token stop) {
  auto out = run_ffmpeg(lookup, args, stop);
  if (!out) return std::nullopt;
  return parse_rms_level(utf8_lossy(out->stderr_bytes));
}

} // namespace

// Converts decibels to linear amplitude: -20 dB gives 10^(-20/20) = 0.1, and a level above 0 dB is
// clamped to 1. A report without a numeric level, such as `-inf`, gives no value.
std::optional<double> parse_rms_level(std::string_view report) {
  auto m = level_pattern().find(report);
  if (!m) return std::nullopt;
  auto g = m->group(1);
  if (!g) return std::nullopt;
  double db = 0;
  auto [end, ec] = std::from_chars(g->data(), g->data() + g->size(), db);
  if (ec != std::errc{}) return std::nullopt;
  return std::clamp(std::pow(10.0, db / 20.0), 0.0, 1.0);
}

// Options placed before `-i` apply to the input, so ffmpeg reads only this window. The `file:`
// prefix keeps a path that contains a colon or starts with a dash from being taken for a protocol
// or an option.
std::vector<std::string> crossfade_attack_args(std::string_view path_text) {
  return {"-hide_banner",
          "-ss",
          "0.000",
          "-t",
          "5.000",
          "-protocol_whitelist",
          "file",
          "-i",
          "file:" + std::string(path_text),
          "-af",
          std::string(kAstats),
          "-f",
          "null",
          "-"};
}

// `-sseof` counts from the end of the input, so the track's length need not be known.
std::vector<std::string> crossfade_tail_args(std::string_view path_text) {
  return {"-hide_banner", "-sseof", "-5",  "-protocol_whitelist", "file", "-i",   "file:" + std::string(path_text),
          "-t",           "5",      "-af", std::string(kAstats),  "-f",   "null", "-"};
}

std::optional<CrossfadeLevels> analyze_track_crossfade(const SidecarLookup& lookup, const fs::path& file, std::stop_token stop) {
  const std::string text = file.string();
  if (!is_valid_utf8(text)) return std::nullopt;
  const auto attack = run_window(lookup, crossfade_attack_args(text), stop);
  if (!attack) return std::nullopt;
  const auto tail = run_window(lookup, crossfade_tail_args(text), stop);
  if (!tail) return std::nullopt;
  return CrossfadeLevels{.tail_rms = *tail, .attack_rms = *attack};
}

std::uint32_t crossfade_duration_ms(std::optional<float> tail, std::optional<float> attack, std::uint32_t fallback_ms) {
  const double t = tail ? static_cast<double>(*tail) : kDefaultLevel;
  const double a = attack ? static_cast<double>(*attack) : kDefaultLevel;
  if (attack && t < 0.15 && a > 0.35) return 800;
  if (t > 0.25 && a < 0.35) return 6000;
  if (t > 0.2 && a > 0.2) return 3500;
  return std::clamp(fallback_ms, kCrossfadeMinMs, kCrossfadeMaxMs);
}

// Also prunes: an entry whose time has come, equality included, is erased while the list is built.
std::vector<std::string> CrossfadeRest::resting(SysTime now) {
  std::vector<std::string> out;
  for (auto it = until_.begin(); it != until_.end();) {
    if (it->second <= now) {
      it = until_.erase(it);
      continue;
    }
    out.push_back(it->first);
    ++it;
  }
  return out;
}

bool run_crossfade_step(BrainDb& brain, AppState& state, const SidecarLookup& lookup, CrossfadeRest& rest, SysTime now,
                        std::stop_token stop) {
  auto next = next_prefetch_without_crossfade(brain, rest.resting(now));
  if (!next || !*next) return false;
  const std::string id = **next;
  fs::path file;
  {
    auto db = lock_db(state.db);
    if (!db) return false;
    auto track = get_track_by_id(**db, id);
    if (!track) return false;
    // The queue can name a track the library no longer has. Without a rest the same id could be
    // picked at every call.
    if (!*track) {
      rest.rest(id, now);
      return false;
    }
    auto root = music_root(state);
    file = resolve_track_file(root ? *root : fs::path(), (*track)->file_path);
  }
  // ffmpeg runs with the library free.
  std::error_code ec;
  const auto levels = fs::is_regular_file(file, ec) ? analyze_track_crossfade(lookup, file, stop) : std::nullopt;
  if (!levels) {
    // A stop request can also leave the levels empty, which says nothing about the file, so the
    // track is not rested then.
    if (!stop.stop_requested()) rest.rest(id, now);
    return false;
  }
  return static_cast<bool>(upsert_crossfade_analysis(brain, id, levels->tail_rms, levels->attack_rms, rfc3339(now)));
}

} // namespace vornix
