// The desktop media buttons from the page: install them on the main window, tell them the player's state.

#include "handlers.hpp"
#include "vornix/commands/invocation.hpp"
#include "vornix/commands/page_access.hpp"
#include "vornix/media_controls/mpris.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace {

struct UpdateThumbbarArgs {
  bool is_playing = false;
  bool shuffle = false;
  std::optional<std::string> repeat;
};

} // namespace

template <>
struct json::Record<UpdateThumbbarArgs> {
  static constexpr std::string_view name = "UpdateThumbbarArgs";
  static constexpr auto fields = std::tuple{json::required("isPlaying", &UpdateThumbbarArgs::is_playing),
                                            json::required("shuffle", &UpdateThumbbarArgs::shuffle),
                                            json::member("repeat", &UpdateThumbbarArgs::repeat)};
};

// Covers reach other programs only when the page itself may show them (the state as it is when asked).
bool page_may_show_cover(const std::filesystem::path& path) {
  auto app = command_application();
  auto state = app ? app->try_state() : nullptr;
  return state && page_file_rules(*state).admit(path, assets::PageUse::View).has_value();
}

namespace cmd {

void init_thumbbar(Invocation& in) {
  auto app = command_application();
  std::shared_ptr<EventSink> events = app ? std::static_pointer_cast<EventSink>(app->shared_events()) : nullptr;
  answer(in, init_desktop_media_controls(std::move(events), page_may_show_cover));
}

void update_thumbbar(Invocation& in) {
  auto args = in.args<UpdateThumbbarArgs>();
  if (!args) return;
  answer(in, process_media_controls().update(args->is_playing, args->shuffle, std::move(args->repeat)));
}

} // namespace cmd
} // namespace vornix
