/*
 * Turns a downloaded file into the planned output by running ffmpeg, then levels its loudness and
 * puts the cover in. convert_output_audio picks a route from plan.mode; the routes build argument
 * lists, try them from the preferred to the more forgiving, and pass the result to
 * validate_output_audio. A run has two kinds of failure: an error of the runner itself leaves
 * through TRY at once, while a bad exit status leads to the next attempt or to a message made from
 * stderr. normalize_output_loudness and embed_cover_art then work on the finished output in place.
 */
#include "vornix/pipeline/convert.hpp"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "scan.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/text.hpp"
#include "vornix/fs_util/track_turn.hpp"
#include "vornix/oxe/decoder.hpp"
#include "vornix/pipeline/output_install.hpp"
#include "vornix/pipeline/work_folder.hpp"
#include "vornix/tags/tag_rewrite.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

using pipeline_detail::remove_quietly;
constexpr auto is_digit = pipeline_detail::is_ascii_digit;
using Args = std::vector<std::string>;

// The input options of one local file: every ffmpeg input goes through here.
void add_input(Args& args, const std::string& path) { args.insert(args.end(), {"-protocol_whitelist", "file", "-i", path}); }

std::string stderr_text(const SidecarOutput& out) { return utf8_lossy(out.stderr_bytes); }

bool big_file(const fs::path& p, std::uint64_t more_than) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  const auto size = fs::file_size(p, ec);
  // On an error file_size returns the largest integer, which would pass the size test, so ec is
  // looked at first.
  return !ec && size > more_than;
}

// Two ASCII digits at `at`.
std::optional<int> two_digits(std::string_view s, std::size_t at) {
  // The length is tested before the indexing. parse_ffmpeg_duration leans on this: once digits are
  // found at i + 9, the separators at i + 2, i + 5 and i + 8 are in range too.
  if (at + 2 > s.size() || !is_digit(s[at]) || !is_digit(s[at + 1])) return std::nullopt;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

// Runs the encode attempts in order; the first success is validated against `format`. A failed
// attempt's output is removed before the next.
struct Attempts {
  // lookup and output are held by reference and must outlive the struct; the encode functions use
  // it as a local, within the life of their own parameters.
  const SidecarLookup& lookup;
  std::stop_token stop;
  const fs::path& output;
  std::string last_error;

  // true: succeeded; false: failed status (last_error set); error: the runner's error.
  Result<bool> run(const Args& args) {
    auto out = TRY(run_ffmpeg_long(lookup, args, stop));
    if (out.success) return true;
    last_error = stderr_text(out);
    remove_quietly(output);
    return false;
  }
};

// "-fflags +genpts" stands before the input because it is an input option: ffmpeg then fills in
// missing timestamps. With map_first the first audio stream is taken, and the "?" lets the map
// match nothing without an error; without map_first ffmpeg chooses the stream by its own rules.
Args flac_args(const std::string& in, const std::string& out, std::string_view level, bool map_first) {
  Args a{"-y", "-fflags", "+genpts"};
  add_input(a, in);
  if (map_first) a.insert(a.end(), {"-map", "0:a:0?"});
  a.insert(a.end(), {"-vn", "-sn", "-dn", "-c:a", "flac", "-compression_level", std::string(level), out});
  return a;
}

// Built like flac_args, but this map has no "?", so with map_first an input without an audio
// stream fails at the mapping.
Args opus_args(const std::string& in, const std::string& out, std::string_view rate, bool map_first) {
  Args a{"-y", "-fflags", "+genpts"};
  add_input(a, in);
  if (map_first) a.insert(a.end(), {"-map", "0:a:0"});
  a.insert(a.end(), {"-vn", "-sn", "-dn", "-c:a", "libopus", "-b:a", std::string(rate), "-vbr", "on", "-compression_level", "10",
                     "-application", "audio", out});
  return a;
}

Args remux_args(const std::string& in, const std::string& out) {
  Args a{"-y"};
  add_input(a, in);
  a.insert(a.end(), {"-c:a", "copy", "-vn", out});
  return a;
}

Status keep_native(const AudioOutputPlan& plan, const fs::path& input, const fs::path& output) {
  // Copying a file onto itself is an error, so equal paths go straight to validation. The
  // comparison is on the text of the paths: "a/./b" equals "a/b", but links are not resolved.
  if (input.lexically_normal() != output.lexically_normal()) {
    std::error_code ec;
    fs::copy_file(input, output, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(Error::from_code(ec, path_to_text(output)));
  }
  return validate_output_audio(output, plan.format);
}

Status opus_from_webm(const SidecarLookup& lookup, const std::string& in, const std::string& out, const fs::path& output,
                      std::stop_token stop) {
  auto copy = TRY(run_ffmpeg_long(lookup, remux_args(in, out), stop));
  if (!copy.success) {
    // The copy failed, for instance because the stream does not fit the output's container: encode
    // instead. "-y" overwrites whatever the copy left behind.
    Args a{"-y"};
    add_input(a, in);
    a.insert(a.end(),
             {"-c:a", "libopus", "-b:a", "256k", "-vbr", "on", "-compression_level", "10", "-application", "audio", "-vn", out});
    auto encode = TRY(run_ffmpeg_long(lookup, a, stop));
    if (!encode.success) {
      remove_quietly(output);
      return fail(fmt::format("ffmpeg opus remux: {}", stderr_text(encode)));
    }
  }
  return validate_output_audio(output, "opus");
}

Status flac_encode(const SidecarLookup& lookup, const AudioOutputPlan& plan, const std::string& in, const std::string& out,
                   const fs::path& output, std::stop_token stop) {
  const auto level = std::to_string(plan.flac_level);
  Attempts attempts{lookup, stop, output, {}};
  // The first run that exits well decides the result, even when validation then refuses its
  // output; the second form is for a failed exit.
  for (bool map_first : {true, false})
    if (TRY(attempts.run(flac_args(in, out, level, map_first)))) return validate_output_audio(output, "flac");
  return fail(fmt::format("ffmpeg flac: {}", attempts.last_error));
}

Status opus_encode(const SidecarLookup& lookup, const AudioOutputPlan& plan, const fs::path& input, const std::string& in,
                   const std::string& out, const fs::path& output, std::stop_token stop) {
  const auto rate = fmt::format("{}k", plan.opus_kbps);
  Attempts attempts{lookup, stop, output, {}};
  for (bool map_first : {true, false})
    if (TRY(attempts.run(opus_args(in, out, rate, map_first)))) return validate_output_audio(output, "opus");
  // Last resort: these containers can hold an Opus stream already, which a plain copy saves
  // without the encoder. extension() includes the dot, so ".WEBM" becomes "webm" here. last_error
  // gathers the encode's and the remux's messages.
  const auto ext = input.extension().native();
  const auto lower = ext.empty() ? std::string() : ascii_lower(std::string_view(ext).substr(1));
  if (lower == "ogg" || lower == "mkv" || lower == "webm" || lower == "opus") {
    auto remux = TRY(run_ffmpeg_long(lookup, remux_args(in, out), stop));
    if (remux.success) return validate_output_audio(output, "opus");
    attempts.last_error = fmt::format("{}\nremux: {}", attempts.last_error, stderr_text(remux));
    remove_quietly(output);
  }
  return fail(fmt::format("no se pudo generar Opus reproducible (libopus/remux fallaron). Prueba calidad Premium (conserva M4A "
                          "nativo). Detalle: {}",
                          attempts.last_error));
}

// The text is trimmed first, so a closing newline does not yield an empty line: "a\nb\n" gives
// "b".
std::string last_line(std::string_view text) {
  auto t = trim_white_space(text);
  const auto nl = t.rfind('\n');
  return std::string(trim_white_space(nl == std::string_view::npos ? t : t.substr(nl + 1)));
}

} // namespace

// Reads HH:MM:SS.cc after "Duration:", so "Duration: 00:03:25.48" gives 3 * 60 + 25 + 48 / 100 =
// 205.48. A match without such a time, as in "Duration: N/A", is passed over and the search goes
// on, since the word can also occur elsewhere in the output.
std::optional<double> parse_ffmpeg_duration(std::string_view s) {
  constexpr std::string_view kKey = "Duration:";
  for (auto at = s.find(kKey); at != std::string_view::npos; at = s.find(kKey, at + 1)) {
    const std::size_t i = pipeline_detail::skip_white_space(s, at + kKey.size());
    auto h = two_digits(s, i), m = two_digits(s, i + 3), sec = two_digits(s, i + 6), cs = two_digits(s, i + 9);
    if (!h || !m || !sec || !cs || s[i + 2] != ':' || s[i + 5] != ':' || s[i + 8] != '.') continue;
    return *h * 3600.0 + *m * 60.0 + *sec + *cs / 100.0;
  }
  return std::nullopt;
}

std::optional<double> probe_duration_secs(const SidecarLookup& lookup, const fs::path& file, std::stop_token stop,
                                          std::chrono::milliseconds limit) {
  // A path that is not UTF-8 simply has no known duration here, whereas the converting functions
  // return an error for it.
  if (!is_valid_utf8(file.native())) return std::nullopt;
  Args a;
  add_input(a, file.native());
  // The line comes from the header: no audio is decoded for it.
  a.insert(a.end(), {"-t", "0", "-f", "null", "-"});
  // The exit status is not looked at: ffmpeg prints the duration as soon as it has opened the
  // input, so a run that fails later can still give it.
  auto out = run_sidecar_blocking(lookup, "ffmpeg", a, limit, std::move(stop));
  if (!out) return std::nullopt;
  return parse_ffmpeg_duration(stderr_text(*out));
}

// Tries a plain copy, then a copy of the first audio stream with rebuilt timestamps, then an AAC
// encode at 256k, so quality is given up last. A good exit is not enough: the output must also be
// larger than kMinOutputBytes, because ffmpeg can succeed and write next to nothing. "-y" lets
// each attempt overwrite the one before.
Status extract_audio_stream(const SidecarLookup& lookup, const fs::path& input, const fs::path& output, std::stop_token stop) {
  const auto in = TRY(path_to_utf8_string(input));
  const auto out = TRY(path_to_utf8_string(output));
  Args attempts[3];
  attempts[0] = {"-y"};
  add_input(attempts[0], in);
  attempts[0].insert(attempts[0].end(), {"-vn", "-sn", "-dn", "-c:a", "copy", out});
  attempts[1] = {"-y", "-fflags", "+genpts"};
  add_input(attempts[1], in);
  attempts[1].insert(attempts[1].end(), {"-map", "0:a:0", "-vn", "-sn", "-dn", "-c:a", "copy", out});
  attempts[2] = {"-y", "-fflags", "+genpts"};
  add_input(attempts[2], in);
  attempts[2].insert(attempts[2].end(), {"-vn", "-sn", "-dn", "-c:a", "aac", "-b:a", "256k", out});
  std::string last;
  for (const auto& args : attempts) {
    auto run = TRY(run_ffmpeg_long(lookup, args, stop));
    if (run.success && big_file(output, kMinOutputBytes)) return {};
    last = stderr_text(run);
  }
  return fail(fmt::format("ffmpeg extract audio: {}", last));
}

Status convert_output_audio(const SidecarLookup& lookup, const AudioOutputPlan& plan, const fs::path& input,
                            const fs::path& output, std::stop_token stop) {
  // Handled before the paths are made UTF-8: this route runs no ffmpeg, so it needs no text form
  // of them.
  if (plan.mode == AudioExtractMode::keep_native) return keep_native(plan, input, output);
  if (plan.mode == AudioExtractMode::aac_copy) {
    TRY(extract_audio_stream(lookup, input, output, stop));
    return validate_output_audio(output, plan.format);
  }
  const auto in = TRY(path_to_utf8_string(input));
  const auto out = TRY(path_to_utf8_string(output));
  switch (plan.mode) {
  case AudioExtractMode::opus_from_webm: return opus_from_webm(lookup, in, out, output, stop);
  case AudioExtractMode::flac_encode: return flac_encode(lookup, plan, in, out, output, stop);
  default: return opus_encode(lookup, plan, input, in, out, output, stop);
  }
}

std::string loudness_pass_message(const LoudnessPass& pass) {
  switch (pass.outcome) {
  case LoudnessOutcome::normalized: return "Volumen normalizado";
  case LoudnessOutcome::kept_for_replaygain: return "Audio original conservado: el volumen lo ajusta ReplayGain";
  case LoudnessOutcome::failed:
    return pass.detail.empty() ? std::string("Normalización de volumen fallida")
                               : fmt::format("Normalización de volumen fallida: {}", pass.detail);
  }
  // Reached just for a value outside the enumerators.
  return {};
}

// Filters into a second file and renames it over the output, since ffmpeg cannot write the file it
// is reading; until the rename the output is untouched. A failed ffmpeg run is a normal result
// with the outcome "failed" and the last stderr line as detail. A runner error, a path that is not
// UTF-8 or a failed rename is returned as an error.
Result<LoudnessPass> normalize_output_loudness(const SidecarLookup& lookup, const AudioOutputPlan& plan, const fs::path& output,
                                               const fs::path& work_folder, std::stop_token stop) {
  const auto in = TRY(path_to_utf8_string(output));
  // ffmpeg chooses the container by the file's extension, so the temporary file carries the
  // planned one.
  const auto norm_path = work_folder / fmt::format("normalized.{}", plan.extension);
  const auto norm = TRY(path_to_utf8_string(norm_path));
  // A kept stream would need a re-encode to change its loudness, and ffmpeg refuses a filter on a
  // stream copy: the stream stays bit for bit and ReplayGain levels it at playback.
  if (plan.mode != AudioExtractMode::flac_encode && plan.mode != AudioExtractMode::opus_encode)
    return LoudnessPass{LoudnessOutcome::kept_for_replaygain, {}};
  Args a{"-y"};
  add_input(a, in);
  a.insert(a.end(), {"-af", "loudnorm=I=-14:TP=-1.5:LRA=11"});
  // loudnorm works, and hands on, at 192 kHz: the file keeps the rate it has (a 44.1 kHz FLAC would become four times
  // larger and take many times longer to encode).
  if (auto decoder = open_audio_decoder(output)) a.insert(a.end(), {"-ar", std::to_string(decoder->sample_rate())});
  a.emplace_back("-c:a");
  if (plan.mode == AudioExtractMode::opus_encode) a.insert(a.end(), {"libopus", "-b:a", plan.opus_kbps == 256 ? "256k" : "192k"});
  else a.emplace_back("flac");
  a.push_back(norm);
  auto run = TRY(run_ffmpeg_long(lookup, a, stop));
  if (!run.success) return LoudnessPass{LoudnessOutcome::failed, last_line(stderr_text(run))};
  TRY(rename_with_retry(norm_path, output));
  return LoudnessPass{LoudnessOutcome::normalized, {}};
}

// A missing cover does not spoil a finished track: an unreadable picture, an unsuitable type or an
// output without a rewrite target all return success with nothing written. Errors come from a path
// that is not UTF-8 and from the tag write itself. The type is taken from the picture's bytes and
// not from the file name.
Status embed_cover_art(const SidecarLookup& /*lookup*/, const fs::path& output, const fs::path& cover,
                       std::string_view /*extension*/, const fs::path& /*work_folder*/, std::stop_token /*stop*/) {
  (void)TRY(path_to_utf8_string(output));
  (void)TRY(path_to_utf8_string(cover));
  auto bytes = read_file_with_retry(cover, {.attempts = 1});
  if (!bytes) return {};
  std::string mime = picture_mime(*bytes);
  // A picture players cannot show is no cover: the output stays as it is.
  if (mime != "image/jpeg" && mime != "image/png") return {};
  if (const auto target = rewrite_target(output))
    TRY_CTX("portada",
            write_file_tags(*target, {.front_cover = PictureData{.mime = std::move(mime), .bytes = std::move(*bytes)}}));
  return {};
}

} // namespace vornix
