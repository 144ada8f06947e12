// Title and artist cleaning of the whole library.

#include "handlers.hpp"
#include "vornix/commands/invocation.hpp"
#include "vornix/metadata_clean/metadata_clean.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace {

struct CleanMetadataArgs {
  std::optional<bool> title_case; // absent or null: on
};

} // namespace

template <>
struct json::Record<CleanMetadataArgs> {
  static constexpr std::string_view name = "CleanMetadataArgs";
  static constexpr auto fields = std::tuple{json::member("titleCase", &CleanMetadataArgs::title_case)};
};

namespace cmd {

void batch_clean_metadata(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<CleanMetadataArgs>();
  if (!args) return;
  answer(in, batch_clean_metadata(*state->db, args->title_case.value_or(true)));
}

} // namespace cmd
} // namespace vornix
