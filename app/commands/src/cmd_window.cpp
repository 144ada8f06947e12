// The page's window group's queries ("plugin:window|inner_size", …) and the opener group ("plugin:opener|open_url",
// "plugin:opener|reveal_item_in_dir"). Both are answered by the window through the host it registers; the opener
// only ever hands it an address of the opener's scope, or the folder of a file the page may view.

#include <mutex>

#include <fmt/format.h>

#include "handlers.hpp"
#include "vornix/base/json.hpp"
#include "vornix/commands/invocation.hpp"
#include "vornix/commands/page_access.hpp"
#include "vornix/commands/permissions.hpp"
#include "vornix/commands/window_host.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

struct OpenUrlArgs {
  std::string url;
  std::optional<std::string> with;
};
struct RevealArgs {
  std::optional<std::string> path;
  std::optional<std::vector<std::string>> paths;
};

// The page reveals one file at a time; a short list is what its library sends.
constexpr std::size_t kMaxRevealPaths = 16;

std::mutex& host_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<WindowHost>& host_slot() {
  static std::shared_ptr<WindowHost> host;
  return host;
}

} // namespace

template <>
struct json::Record<OpenUrlArgs> {
  static constexpr std::string_view name = "OpenUrlArgs";
  static constexpr auto fields = std::tuple{json::required("url", &OpenUrlArgs::url, json::text_at_most(kMaxUrlBytes)),
                                            json::member("with", &OpenUrlArgs::with, json::text_at_most(kMaxNameBytes))};
};
template <>
struct json::Record<RevealArgs> {
  static constexpr std::string_view name = "RevealArgs";
  static constexpr auto fields = std::tuple{json::member("path", &RevealArgs::path, json::text_at_most(kMaxPathBytes)),
                                            json::member("paths", &RevealArgs::paths,
                                                         json::at_most(kMaxRevealPaths).each_text(kMaxPathBytes))};
};

void register_window_host(std::shared_ptr<WindowHost> host) {
  std::lock_guard lock(host_mutex());
  host_slot() = std::move(host);
}

std::shared_ptr<WindowHost> window_host() {
  std::lock_guard lock(host_mutex());
  return host_slot();
}

std::string unavailable_text(std::string_view command) { return fmt::format("{} no disponible en esta plataforma", command); }

namespace {

// A local path as a file: address, every byte outside the unreserved set and '/' escaped.
std::string file_uri(const fs::path& path) {
  std::string uri = "file://";
  for (unsigned char c : path.string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                       c == '_' || c == '~' || c == '/';
    if (plain) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return uri;
}

} // namespace

namespace cmd {

void window_query(Invocation& in) {
  const std::string_view name = in.name();
  const std::string_view operation = name.substr(name.find('|') + 1);
  auto host = window_host();
  auto answer = host ? host->query(operation) : std::nullopt;
  if (!answer) return in.fail_text(unavailable_text(name));
  in.ok_json(std::move(*answer));
}

void opener_open_url(Invocation& in) {
  auto args = in.args<OpenUrlArgs>();
  if (!args) return;
  // Only the desktop's default handler opens an address; a named program would be a program runner.
  if (args->with || !opener_url_allowed(app_permission_lists(), args->url))
    return in.fail_text(fmt::format("dirección no permitida: {}", args->url));
  auto host = window_host();
  if (!host) return in.fail_text(unavailable_text(in.name()));
  if (!host->open_uri(args->url)) return in.fail_text("no se pudo abrir la dirección");
  in.ok_null();
}

void opener_reveal_item_in_dir(Invocation& in) {
  auto args = in.args<RevealArgs>();
  if (!args) return;
  AppState* state = in.state();
  if (!state) return;
  std::vector<std::string> asked = args->paths.value_or(std::vector<std::string>{});
  if (args->path) asked.push_back(*args->path);
  if (asked.empty()) return in.fail_text(missing_key_text(in.name(), "paths"));
  std::vector<fs::path> folders;
  for (const auto& text : asked) {
    const fs::path file(text);
    std::error_code ec;
    if (!file.is_absolute() || !fs::exists(fs::symlink_status(file, ec))) return in.fail_text(fmt::format("no existe: {}", text));
    if (auto may = page_may_view(*state, file); !may) return in.fail_text(may.error());
    folders.push_back(fs::weakly_canonical(file, ec).parent_path());
  }
  auto host = window_host();
  if (!host) return in.fail_text(unavailable_text(in.name()));
  for (const auto& folder : folders) {
    if (!host->open_uri(file_uri(folder))) return in.fail_text("no se pudo abrir la carpeta");
  }
  in.ok_null();
}

} // namespace cmd
} // namespace vornix
