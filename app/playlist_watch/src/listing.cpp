// Listing a remote playlist through yt-dlp.

#include <string>

#include "vornix/base/text.hpp"
#include "vornix/pipeline/links.hpp"
#include "vornix/playlist_watch/playlist_watch.hpp"

namespace vornix {

std::vector<std::string> playlist_listing_args(std::string_view link, std::optional<std::uint32_t> entry_limit) {
  std::vector<std::string> args{"--flat-playlist", "--ignore-errors", "--no-warnings", "--print", "url"};
  if (entry_limit && *entry_limit != 0) {
    args.emplace_back("--playlist-end");
    args.push_back(std::to_string(*entry_limit));
  }
  // A stored link is outside input: after "--" it can never be read as an option.
  args.emplace_back("--");
  args.emplace_back(link);
  return args;
}

std::vector<std::string> playlist_entries_from_output(std::string_view stdout_bytes) {
  // The views below point into this string, so it has to live until the loop ends. Ill-formed
  // bytes are replaced before splitting, so they end up inside a link and never stop the parse.
  const std::string text = utf8_lossy(stdout_bytes);
  std::vector<std::string> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // For the last line without "\n", substr(0, npos) takes all that is left, and rest must be
    // emptied here: npos + 1 would wrap to 0 and the loop would never end.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.starts_with("http")) out.emplace_back(line);
  }
  return out;
}

Result<std::vector<std::string>> fetch_playlist_entries(const SidecarLookup& lookup, std::string_view link,
                                                        std::optional<std::uint32_t> entry_limit,
                                                        std::chrono::milliseconds time_limit, std::stop_token stop) {
  // A bad link is refused before any process starts. A good one goes on as given, untrimmed.
  TRY(validate_http_url(link));
  const auto args = playlist_listing_args(link, entry_limit);
  auto run = TRY(run_sidecar_blocking(lookup, "yt-dlp", args, time_limit, std::move(stop)));
  if (!run.success && run.stdout_bytes.empty()) return fail(std::string(trim_white_space(utf8_lossy(run.stderr_bytes))));
  return playlist_entries_from_output(run.stdout_bytes);
}

} // namespace vornix
