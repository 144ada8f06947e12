#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vornix/oxe/output_host.hpp"

namespace vornix {

// PortAudio on its default host API (ALSA). Initialised on first use; an initialisation failure
// is the text of every later operation.
std::shared_ptr<AudioHost> make_portaudio_host();

// The device an exclusive open goes to: the chosen one when it is an ALSA hw: device, else a hw:
// device of the chosen device's own card (named by its hw: numbers or its card label); none when
// the card cannot be told or has no hw: device listed. Pure.
std::optional<std::size_t> exclusive_device_for(const std::vector<std::string>& names, std::size_t chosen);

} // namespace vornix
