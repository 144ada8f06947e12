/*
 * Builds ffmpeg command lines, runs them under a chosen limit and returns what the program wrote
 * to stderr; also turns a track's stored path into one that can be opened.
 */
#include "vornix/analysis/analysis_runs.hpp"

#include "vornix/base/text.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {

std::string analysis_path_text(const std::filesystem::path& path) { return path.native(); }

std::vector<std::string> analysis_args(std::string_view path_text, std::initializer_list<std::string_view> rest) {
  // The caller's arguments follow the input, so ffmpeg reads options among them as output options.
  std::vector<std::string> args = {"-hide_banner", "-protocol_whitelist", "file", "-i", "file:" + std::string(path_text)};
  args.reserve(args.size() + rest.size());
  for (auto a : rest) args.emplace_back(a);
  return args;
}

std::optional<std::string> ffmpeg_report(const SidecarLookup& lookup, std::span<const std::string> args, AnalysisLimit limit) {
  auto run = [&] {
    switch (limit) {
    case AnalysisLimit::Short: return run_ffmpeg_short(lookup, args);
    case AnalysisLimit::Long: return run_ffmpeg_long(lookup, args);
    case AnalysisLimit::Normal: break;
    }
    return run_ffmpeg(lookup, args);
  }();
  // Only a run that gave no result is refused; the exit status is not looked at here.
  if (!run) return std::nullopt;
  return utf8_lossy(run->stderr_bytes);
}

std::filesystem::path resolve_track_file(const std::filesystem::path& music_root, std::string_view file_path) {
  std::filesystem::path p{std::string(file_path)};
  // With an empty root a relative path stays relative to the working directory.
  if (p.is_relative() && !music_root.empty()) return music_root / p;
  return p;
}

} // namespace vornix
