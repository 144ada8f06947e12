#pragma once

// The page's "system" font named outright. WebKit looks up the generic system-ui anew, at a cost of
// several milliseconds of font matching, for every size and weight a page uses; a named family costs
// a fraction of that. The window therefore asks fontconfig once which family system-ui stands for on
// this machine and hands it to the page as a CSS variable that its font stacks put before system-ui.

#include <optional>
#include <string>
#include <string_view>

namespace vornix::window {

// The family fontconfig matches for "system-ui" (the same lookup WebKit makes for it), or nothing
// when fontconfig finds none.
[[nodiscard]] std::optional<std::string> system_ui_family();

// The user style sheet that sets --vornix-system-ui to the family as one quoted CSS string: quotes,
// backslashes and control characters escaped. Nothing for an empty name or one that is not UTF-8.
[[nodiscard]] std::optional<std::string> system_font_style_sheet(std::string_view family);

} // namespace vornix::window
