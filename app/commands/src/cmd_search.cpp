// The global search commands: the same search answered as a JSON object or as its binary form (a JSON
// array of bytes). Both hold the library database for the whole search and never write.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "handlers.hpp"
#include "vornix/core/ipc_checks.hpp"
#include "vornix/db/database.hpp"
#include "vornix/search/engine.hpp"
#include "vornix/search/response.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/references.hpp"

namespace vornix {
namespace {

struct GlobalSearchArgs {
  std::string query;
  std::optional<std::string> lang;
  std::optional<std::uint64_t> limit_settings;
  std::optional<std::uint64_t> limit_commands;
  std::optional<std::uint64_t> limit_tracks;
};

} // namespace

template <>
struct json::Record<GlobalSearchArgs> {
  static constexpr std::string_view name = "GlobalSearchArgs";
  static constexpr auto fields = std::tuple{json::required("query", &GlobalSearchArgs::query, json::handler_refuses_nul()),
                                            json::member("lang", &GlobalSearchArgs::lang),
                                            json::member("limitSettings", &GlobalSearchArgs::limit_settings),
                                            json::member("limitCommands", &GlobalSearchArgs::limit_commands),
                                            json::member("limitTracks", &GlobalSearchArgs::limit_tracks)};
};

namespace cmd {
namespace {

constexpr std::string_view kSearchZeroLimit = "IPC: limit debe ser ≥ 1";
constexpr std::uint64_t kMaxIndexHits = 20;
constexpr std::uint64_t kMaxTrackHits = 40;

Result<GlobalSearchResponse> run_global_search(AppState& state, const GlobalSearchArgs& args, std::string_view query) {
  auto db = TRY(state.db->lock());
  const std::uint64_t limit_settings = args.limit_settings.value_or(4);
  const std::uint64_t limit_commands = args.limit_commands.value_or(4);
  const std::uint64_t limit_tracks = args.limit_tracks.value_or(6);
  if (limit_settings == 0 || limit_commands == 0 || limit_tracks == 0) return fail(std::string(kSearchZeroLimit));
  // Tracks the vault hides are no match (the hits are the first of the others); when the vault cannot say, no track
  // is searched.
  const auto filter = vault_filter_for(state, *db);
  return vornix::global_search(*db, query, args.lang.value_or("es"), std::min(limit_settings, kMaxIndexHits),
                               std::min(limit_commands, kMaxIndexHits), filter ? std::min(limit_tracks, kMaxTrackHits) : 0,
                               filter ? filter->get() : nullptr);
}

// Both commands up to the written answer; nothing when the call has been answered with an error.
std::optional<GlobalSearchResponse> searched(Invocation& in) {
  AppState* state = in.state();
  if (!state) return std::nullopt;
  auto args = in.args<GlobalSearchArgs>();
  if (!args) return std::nullopt;
  auto query = validate_ipc_query(args->query);
  if (!query) {
    in.fail_text(query.error().message());
    return std::nullopt;
  }
  auto response = run_global_search(*state, *args, *query);
  if (!response) {
    in.fail_text(response.error().to_string());
    return std::nullopt;
  }
  return std::move(*response);
}

} // namespace

void global_search(Invocation& in) {
  if (auto response = searched(in)) in.ok_json(global_search_json(*response));
}

void global_search_bin(Invocation& in) {
  if (auto response = searched(in)) in.ok_json(byte_array_json(global_search_binary(*response)));
}

} // namespace cmd
} // namespace vornix
