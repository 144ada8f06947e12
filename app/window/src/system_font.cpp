/*
 * Asks fontconfig for the family behind system-ui and wraps a family name in a CSS rule. The
 * lookup goes from parsing through substitution to matching, and a step that fails ends it without
 * a value.
 */
#include "system_font.hpp"

#include <fontconfig/fontconfig.h>
#include <glib.h>

#include <cstdio>
#include <memory>

namespace vornix::window {

std::optional<std::string> system_ui_family() {
  std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> pattern(FcNameParse(reinterpret_cast<const FcChar8*>("system-ui")),
                                                                  &FcPatternDestroy);
  if (!pattern) return std::nullopt;
  if (!FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern)) return std::nullopt;
  // FcFontMatch expects both the configuration and the default substitutions to have been applied
  // to the pattern.
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> match(FcFontMatch(nullptr, pattern.get(), &result), &FcPatternDestroy);
  FcChar8* family = nullptr;
  if (!match || FcPatternGetString(match.get(), FC_FAMILY, 0, &family) != FcResultMatch || !family) return std::nullopt;
  // Copied because family points into match, which is freed on return.
  return std::string(reinterpret_cast<const char*>(family));
}

std::optional<std::string> system_font_style_sheet(std::string_view family) {
  if (family.empty() || !g_utf8_validate(family.data(), static_cast<gssize>(family.size()), nullptr)) return std::nullopt;
  std::string quoted;
  for (const char ch : family) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte == '"' || byte == '\\' || byte < 0x20 || byte == 0x7f) {
      // A double quote, byte 0x22, becomes \22 and a space. The longest escape takes four
      // characters and the terminator, which fits in 8.
      char escape[8];
      // The space ends the escape, so a hex digit after it stays a letter of the name.
      std::snprintf(escape, sizeof escape, "\\%x ", byte);
      quoted += escape;
    } else {
      quoted += ch;
    }
  }
  return ":root{--vornix-system-ui:\"" + quoted + "\"}";
}

} // namespace vornix::window
