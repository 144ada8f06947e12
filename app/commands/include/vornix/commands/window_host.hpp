#pragma once
// What the page's window and opener groups ask of the window itself. The commands cannot reach the window's
// toolkit, so the window registers a host here once it exists and takes it away before it goes; until then (a
// test, a program without a window) the group's answers say the platform has none.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vornix {

class WindowHost {
public:
  virtual ~WindowHost() = default;
  // One of the window group's queries ("inner_size", "title", ...) answered as JSON text, as the page's window
  // library reads it; nothing for a query this window cannot answer. Called from a command thread.
  [[nodiscard]] virtual std::optional<std::string> query(std::string_view operation) = 0;
  // Hands an address already judged safe to the desktop's default handler; false when none took it.
  [[nodiscard]] virtual bool open_uri(std::string_view uri) = 0;
};

void register_window_host(std::shared_ptr<WindowHost> host);
[[nodiscard]] std::shared_ptr<WindowHost> window_host();

// "{command} no disponible en esta plataforma": a granted operation that nothing here carries out.
[[nodiscard]] std::string unavailable_text(std::string_view command);

} // namespace vornix
