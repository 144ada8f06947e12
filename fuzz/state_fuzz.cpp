// The readers of the configuration and state files that every start goes through: no crash on any
// bytes, and whatever they accept must be written back as a file they accept again.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_driver.hpp"
#include "vornix/base/json.hpp"
#include "vornix/config/config.hpp"
#include "vornix/config/global_config.hpp"
#include "vornix/runtime/health_metrics.hpp"
#include "vornix/runtime/runtime_state.hpp"

namespace {

[[noreturn]] void broken(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(std::min<std::size_t>(text.size(), 400)), text.data());
  std::abort();
}

// Reads, writes back pretty as the files are kept, and reads the written text once more: the same
// record must come back (a value the writer cannot express would come back as null, or not at all).
template <class T>
void round_trip(std::string_view text, const char* what) {
  auto first = vornix::json::from_text<T>(text);
  if (!first) return;
  const std::string written = vornix::json::to_text(*first, vornix::json::Style::Pretty);
  auto again = vornix::json::from_text<T>(written);
  if (!again || !(*again == *first)) broken(what, written);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vornix;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto config = parse_config_text(text)) {
    const std::string written = config_to_text(*config);
    auto again = parse_config_text(written);
    if (!again) broken("vornix_config.json written back does not read", written);
    const bool same = again->music_root == config->music_root && again->organize_template == config->organize_template &&
                      again->theme == config->theme && again->ui == config->ui && again->ingest_rules == config->ingest_rules &&
                      again->watched_playlists == config->watched_playlists &&
                      again->playlist_watch_scheduler == config->playlist_watch_scheduler &&
                      again->telemetry_enabled == config->telemetry_enabled && config_to_text(*again) == written;
    if (!same) broken("vornix_config.json reads differently once written", written);
  }
  round_trip<GlobalConfig>(text, "global.json written back does not read");
  round_trip<VornixRuntimeState>(text, "vornix-runtime.json written back does not read");
  round_trip<VornixHealthMetrics>(text, "vornix-health.json written back does not read");
  // The salvage of the state loaders reads the text cut after its last brace.
  if (auto cut = cut_json_after_last_brace(text)) round_trip<VornixRuntimeState>(*cut, "salvaged runtime state");
  return 0;
}
