#include "vornix/command_server/command_server.hpp"

#include "vornix/base/json.hpp"
#include "vornix/curator/curation.hpp"
#include "vornix/db/database.hpp"
#include "vornix/http_server/answers.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/references.hpp"

namespace vornix {
namespace {

// The route's own default: fewer picks than the page's command asks for.
constexpr std::uint32_t kRouteDefaultLimit = 12;

struct CliCurateRequest {
  std::string prompt;
  std::optional<std::uint32_t> limit;
  std::optional<double> target_duration_secs;
};

} // namespace
} // namespace vornix

template <>
struct vornix::json::Record<vornix::CliCurateRequest> {
  static constexpr std::string_view name = "CliCurateRequest";
  static constexpr auto fields = std::tuple{json::required("prompt", &CliCurateRequest::prompt),
                                            json::member("limit", &CliCurateRequest::limit),
                                            json::member("targetDurationSecs", &CliCurateRequest::target_duration_secs)};
};

namespace vornix {

CliHttpReply handle_cli_curate(Application& app, std::string_view body) {
  constexpr std::string_view kText = http_server::kPlainText;
  auto request = json::from_text<CliCurateRequest>(body);
  if (!request) return {400, std::string(kText), "JSON inválido: " + request.error().to_string()};
  auto state = app.try_state();
  if (!state) return {500, std::string(kText), "Error interno"};
  const auto dir = active_data_dir(*state);
  auto db = lock_db(state->db);
  if (!db) return {500, std::string(kText), "poisoned lock: another task failed inside"};
  auto hidden = vault_filter_for(*state, **db);
  if (!hidden) return {500, std::string(kText), hidden.error().to_string()};
  auto playlist = curate_from_prompt(**db, dir, request->prompt, request->limit.value_or(kRouteDefaultLimit),
                                     request->target_duration_secs, hidden->get());
  if (!playlist) return {500, std::string(kText), playlist.error().to_string()};
  return {200, "application/json; charset=utf-8", json::to_text(*playlist)};
}

} // namespace vornix
