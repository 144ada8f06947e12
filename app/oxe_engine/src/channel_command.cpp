/*
 * Translates preset names to byte codes and back, and names queued commands, purely by position in
 * fixed tables.
 */
#include "vornix/oxe_engine/channel_command.hpp"

#include <array>

namespace vornix {

namespace {
constexpr std::array<std::string_view, 4> kPresetNames = {"transparent", "vinyl_warmth", "concert_hall", "studio_dry"};
}

std::uint8_t oxe_preset_code(std::string_view name) {
  // Starts at 1 because entry 0 is also the fallback: "vinyl_warmth" gives 1, an unknown name
  // gives kPresetTransparent.
  for (std::size_t i = 1; i < kPresetNames.size(); ++i) {
    if (kPresetNames[i] == name) return static_cast<std::uint8_t>(i);
  }
  return kPresetTransparent;
}

std::string_view oxe_preset_name(std::uint8_t code) {
  return code < kPresetNames.size() ? kPresetNames[code] : kPresetNames[0];
}

std::string_view oxe_command_name(const OxeCommand& c) {
  // Must keep the order of the alternatives in kind, since the variant index picks the entry.
  static constexpr std::array<std::string_view, 9> names = {"Play",      "Seek",         "Stop",      "FadeOutStop",    "SetGain",
                                                            "Crossfade", "SwitchDevice", "QueueNext", "SetSoundProfile"};
  return names[c.kind.index()];
}

} // namespace vornix
