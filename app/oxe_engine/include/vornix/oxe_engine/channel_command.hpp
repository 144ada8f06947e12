#pragma once

// The audio thread's message. Any thread builds one and hands it to send_oxe_command; the thread
// "vornix-oxe-audio" becomes its owner and carries it out (engine_thread.hpp).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vornix/oxe_engine/sound_profile.hpp"

namespace vornix {

// DSP preset codes as messages, status and device profiles carry them.
inline constexpr std::uint8_t kPresetTransparent = 0;
inline constexpr std::uint8_t kPresetVinylWarmth = 1;
inline constexpr std::uint8_t kPresetConcertHall = 2;
inline constexpr std::uint8_t kPresetStudioDry = 3;

// "vinyl_warmth" 1, "concert_hall" 2, "studio_dry" 3, any other name 0 ("transparent").
[[nodiscard]] std::uint8_t oxe_preset_code(std::string_view name);
// 1 "vinyl_warmth", 2 "concert_hall", 3 "studio_dry", any other code "transparent".
[[nodiscard]] std::string_view oxe_preset_name(std::uint8_t code);

struct OxeCommand {
  // Plays `path` from `start_secs`, replacing whatever plays. `requested_at` starts the
  // time-to-audio measurement; `requested_at_unix_ns` is the same instant on the wall clock (0 when
  // not given), reported with the instant the output takes the track's first samples.
  // `tag` names the track in the status while it plays (the player's track id).
  struct Play {
    std::string path;
    std::chrono::steady_clock::time_point requested_at{};
    std::uint64_t requested_at_unix_ns = 0;
    double start_secs = 0.0;
    float gain_linear = 1.0f;
    std::uint8_t preset = kPresetTransparent;
    std::string tag;
    std::optional<SoundProfile> sound_profile; // none: no processing
  };
  // Moves the current track; `requested_at_unix_ns` (wall clock, 0 before the epoch) measures the
  // seek latency until audio of the new position is produced.
  struct Seek {
    double secs = 0.0;
    std::uint64_t requested_at_unix_ns = 0;
  };
  // Stops playback and clears the status.
  struct Stop {};
  // Lowers the volume to silence in eleven steps over fade_ms (bounded to 50..2000), then stops. The
  // output plays the fade; a message that arrives meanwhile ends it at once and finds playback stopped.
  struct FadeOutStop {
    std::uint32_t fade_ms = 500;
  };
  // Output gain of the current track; bounded to 0..4 by the thread, non-finite reads as 1.0.
  struct SetGain {
    float gain_linear = 1.0f;
  };
  // Fades from the current track to `path` over fade_ms (bounded to 100..10000), from now on.
  struct Crossfade {
    std::string path;
    double start_secs = 0.0;
    std::uint32_t fade_ms = 280;
    float gain_linear = 1.0f;
    std::uint8_t preset = kPresetTransparent;
    std::string tag;
    std::optional<SoundProfile> sound_profile;
  };
  // Hands the track that follows the current one to the engine ahead of time. The engine starts it
  // at the current track's last sample (fade_ms 0), or fades into it over fade_ms (bounded to
  // 100..10000) so that the current track reaches its end, or `end_secs` when given, as the fade does.
  // It replaces what was handed before; an empty path takes it back. A hand-ahead meant to follow
  // another track than the current one (`after_tag`, when not empty) is dropped.
  struct QueueNext {
    std::string path;
    double start_secs = 0.0;
    std::optional<double> end_secs;
    std::uint32_t fade_ms = 0;
    float gain_linear = 1.0f;
    std::uint8_t preset = kPresetTransparent;
    std::string tag;
    std::string after_tag;
    std::optional<SoundProfile> sound_profile; // the track keeps it when it starts
  };
  // Moves the output to another device; an id that is blank after trimming means the default.
  struct SwitchDevice {
    std::string device_id;
  };

  // The sound profile of the track playing now (none: no processing), glided to without a click. A
  // track handed ahead keeps its own.
  struct SetSoundProfile {
    std::optional<SoundProfile> sound_profile;
  };

  using Kind = std::variant<Play, Seek, Stop, FadeOutStop, SetGain, Crossfade, SwitchDevice, QueueNext, SetSoundProfile>;
  Kind kind;
};

// "Play", "Seek", ... for logs.
[[nodiscard]] std::string_view oxe_command_name(const OxeCommand& c);

} // namespace vornix
