// The shell groups' page commands. The dialog group's "plugin:dialog|message", "plugin:dialog|open" (files, or
// folders with "directory") and "plugin:dialog|save" wait for the user, so they run on the async runtime.

#include <array>

#include "handlers.hpp"
#include "vornix/base/json.hpp"
#include "vornix/commands/command_table.hpp"
#include "vornix/commands/invocation.hpp"
#include "vornix/dialogs/dialogs.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

// Turns the page's dialog requests into native dialog calls and publishes the table that maps
// plugin command names to handlers. The json::Record specialisations decode the arguments into
// these structs. For open and save, pick_request reduces them to a dialogs::PickRequest, and
// answer_pick shows the chooser and shapes the reply. Messages take a shorter path of their own
// through dialog_message. No state is kept here; the choosers only borrow the path guard of the
// AppState.
struct FilterArgs {
  std::string name;
  std::vector<std::string> extensions;
};
// Optional members keep "not sent" apart from a given value until pick_request settles the
// defaults: false for the flags, an empty title, no filters and no starting path.
struct ChooserOptions {
  std::optional<std::string> title;
  std::optional<std::vector<FilterArgs>> filters;
  std::optional<bool> multiple;
  std::optional<bool> directory;
  std::optional<std::string> default_path;
};
// The page may leave out the whole options object; pick_request then returns a request with
// nothing but its kind set.
struct ChooserArgs {
  std::optional<ChooserOptions> options;
};
// kind and buttons stay free text at this stage, so an unknown word is not a decoding error;
// dialog_message decides what it means.
struct MessageArgs {
  std::string message;
  std::optional<std::string> title;
  std::optional<std::string> kind;
  std::optional<std::string> buttons;
};

// A dialog's file-type menu: a few kinds, each a few extensions.
constexpr std::size_t kMaxDialogFilters = 32;
// Counted per filter, so together with the filter cap one request carries at most 32 * 64 = 2048
// extensions.
constexpr std::size_t kMaxFilterExtensions = 64;

} // namespace

template <>
struct json::Record<FilterArgs> {
  static constexpr std::string_view name = "DialogFilter";
  // The limits belong to decoding: the length of the name, the number of extensions and the length
  // of each extension text are bounded before pick_request copies them.
  static constexpr auto fields = std::tuple{json::required("name", &FilterArgs::name, json::text_at_most(kMaxNameBytes)),
                                            json::member("extensions", &FilterArgs::extensions,
                                                         json::at_most(kMaxFilterExtensions).each_text(kMaxIdBytes))};
};
template <>
struct json::Record<ChooserOptions> {
  static constexpr std::string_view name = "DialogOptions";
  static constexpr auto fields = std::tuple{json::member("title", &ChooserOptions::title),
                                            json::member("filters", &ChooserOptions::filters, json::at_most(kMaxDialogFilters)),
                                            json::member("multiple", &ChooserOptions::multiple),
                                            json::member("directory", &ChooserOptions::directory),
                                            json::member("defaultPath", &ChooserOptions::default_path)};
};
template <>
struct json::Record<ChooserArgs> {
  static constexpr std::string_view name = "DialogArgs";
  static constexpr auto fields = std::tuple{json::member("options", &ChooserArgs::options)};
};
template <>
struct json::Record<MessageArgs> {
  static constexpr std::string_view name = "MessageArgs";
  static constexpr auto fields = std::tuple{json::required("message", &MessageArgs::message),
                                            json::member("title", &MessageArgs::title), json::member("kind", &MessageArgs::kind),
                                            json::member("buttons", &MessageArgs::buttons)};
};

namespace {

// Folder arises only here, from an Open request with directory set; the commands themselves pass
// Open or Save. For example, Open with directory and multiple both true gives Folder with multiple
// true, while Save with the same options stays Save with multiple false.
dialogs::PickRequest pick_request(dialogs::PickKind kind, const ChooserArgs& args) {
  dialogs::PickRequest request{.kind = kind};
  if (!args.options) return request;
  const ChooserOptions& o = *args.options;
  if (o.directory.value_or(false) && kind == dialogs::PickKind::Open) request.kind = dialogs::PickKind::Folder;
  request.title = o.title.value_or("");
  // Tests the caller's kind, not request.kind, which may have just become Folder. Comparing
  // request.kind would switch off multiple selection for folders.
  request.multiple = o.multiple.value_or(false) && kind == dialogs::PickKind::Open;
  if (o.default_path) request.default_path = fs::path(*o.default_path);
  if (o.filters)
    for (const auto& f : *o.filters) request.filters.push_back({.name = f.name, .extensions = f.extensions});
  return request;
}

// As the page's dialog library answers: one path, a list when "multiple" was asked, null when cancelled.
void answer_pick(Invocation& in, dialogs::PickKind kind) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<ChooserArgs>();
  if (!args) return;
  const auto request = pick_request(kind, *args);
  auto picks = dialogs::pick_paths(state->path_guard, request);
  // A failed dialog is not a cancelled one: failure ends the command with an error text, while a
  // cancelled dialog arrives as an empty list and becomes null below.
  if (!picks) return in.fail_text(picks.error().to_string());
  std::vector<std::string> paths;
  for (const auto& p : *picks) paths.push_back(p.path.string());
  // The reply's shape follows the request, not the number of picks: with multiple on, a single
  // chosen file still comes back as a list of one. It reads request.multiple, which pick_request
  // has already cleared for Save.
  if (request.multiple) return paths.empty() ? in.ok_null() : in.ok(paths);
  if (paths.empty()) return in.ok_null();
  // The empty case has returned above, so front() has an element to refer to.
  in.ok(paths.front());
}

void dialog_open(Invocation& in) { answer_pick(in, dialogs::PickKind::Open); }
void dialog_save(Invocation& in) { answer_pick(in, dialogs::PickKind::Save); }

// Unlike the choosers, this needs no AppState. The texts are matched exactly, including case:
// "warning" selects the Warning kind, but "Warning" matches nothing and leaves the request's
// default in place.
void dialog_message(Invocation& in) {
  auto args = in.args<MessageArgs>();
  if (!args) return;
  dialogs::MessageRequest request{.title = args->title.value_or("Vornix"), .message = args->message};
  const std::string kind = args->kind.value_or("info");
  if (kind == "warning") request.kind = dialogs::MessageKind::Warning;
  if (kind == "error") request.kind = dialogs::MessageKind::Error;
  // "Ok" matches neither comparison below, just as "info" matches none above, so an absent value
  // and an unknown one both end in the default of MessageRequest.
  const std::string buttons = args->buttons.value_or("Ok");
  if (buttons == "OkCancel") request.buttons = dialogs::MessageButtons::OkCancel;
  if (buttons == "YesNo") request.buttons = dialogs::MessageButtons::YesNo;
  auto answer = dialogs::show_message(request);
  if (!answer) return in.fail_text(answer.error().to_string());
  in.ok(*answer);
}

using enum CommandKind;

// The window entries differ in name alone because one handler serves them all. The array's length
// is deduced, so adding a command takes one more row and no count to update.
constexpr std::array kPluginCommands = std::to_array<CommandEntry>({
    {"plugin:dialog|message", Async, dialog_message},
    {"plugin:dialog|open", Async, dialog_open},
    {"plugin:dialog|save", Async, dialog_save},
    // The opener and the window's queries wait for the window's own thread.
    {"plugin:opener|open_url", Async, cmd::opener_open_url},
    {"plugin:opener|reveal_item_in_dir", Async, cmd::opener_reveal_item_in_dir},
    {"plugin:window|inner_size", Async, cmd::window_query},
    {"plugin:window|outer_size", Async, cmd::window_query},
    {"plugin:window|inner_position", Async, cmd::window_query},
    {"plugin:window|outer_position", Async, cmd::window_query},
    {"plugin:window|scale_factor", Async, cmd::window_query},
    {"plugin:window|is_maximized", Async, cmd::window_query},
    {"plugin:window|is_minimized", Async, cmd::window_query},
    {"plugin:window|is_fullscreen", Async, cmd::window_query},
    {"plugin:window|is_focused", Async, cmd::window_query},
    {"plugin:window|is_visible", Async, cmd::window_query},
    {"plugin:window|is_decorated", Async, cmd::window_query},
    {"plugin:window|is_resizable", Async, cmd::window_query},
    {"plugin:window|is_enabled", Async, cmd::window_query},
    {"plugin:window|is_closable", Async, cmd::window_query},
    {"plugin:window|is_maximizable", Async, cmd::window_query},
    {"plugin:window|is_minimizable", Async, cmd::window_query},
    {"plugin:window|is_always_on_top", Async, cmd::window_query},
    {"plugin:window|title", Async, cmd::window_query},
    {"plugin:window|theme", Async, cmd::window_query},
});

} // namespace

// The span refers to kPluginCommands, which has static storage, so it stays valid for the whole
// run and callers need no copy.
std::span<const CommandEntry> plugin_command_table() { return kPluginCommands; }

} // namespace vornix
