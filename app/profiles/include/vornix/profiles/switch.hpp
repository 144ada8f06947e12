#pragma once

// The profile switch and the return to the identity gate, in their fixed order of steps, journal lines
// and "profile-switch-phase" events; and the neighbours they reach. Every neighbour is a seam: the
// application binds the real audio engine, vault, party server, Discord presence, ingest dispatcher,
// telemetry and the attach of a folder's data; an empty one is a step with nothing to do.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/profiles/manager.hpp"
#include "vornix/profiles/profile_transfer.hpp"
#include "vornix/profiles/records.hpp"

namespace vornix {

class EventSink;

inline constexpr std::string_view kVaultThreadAbortedText = "hilo de vault interrumpido";

// The vault as the switch reaches it.
struct VaultPort {
  // Forgets the key and marks the vault locked; "VAULT_BUSY: …" when its state is in use.
  std::function<Status()> seal;
  // Points the vault at {folder}/vault.json and loads it.
  std::function<Status(const std::filesystem::path& folder)> switch_profile;
  // The vault's own check (rules, its lock-out, a match unlocks it): true / false / error text.
  std::function<Result<bool>(std::string_view pin)> verify_pin;
  // Unlocks with a PIN the switch's gate already matched, and counted, against `hash`: while the
  // vault's stored hash is still that text no second Argon2id runs; otherwise verify_pin's check.
  std::function<Result<bool>(std::string_view hash, std::string_view pin)> unlock_checked;
};

struct ProfileNeighbours {
  EventSink* events = nullptr;
  AudioHandoffPorts audio;
  VaultPort vault;
  // Attaching a folder's database, music root and data folder to the running application; the root
  // one attaches the data directory itself and points the vault at its vault.json.
  std::function<Status(const std::filesystem::path& folder)> attach_profile_database;
  std::function<Status()> attach_root_database;
  std::function<void()> clear_discord_presence;
  std::function<void()> ingest_dispatch;
  std::function<void()> restart_party_server;
  std::function<void()> stop_party_runtime;
  std::function<void(std::uint64_t millis)> record_profile_switch_telemetry;
  std::function<void(std::uint32_t standard_profiles)> record_dual_profile_count_telemetry;
};

// The PIN gate at the moment the target's data is attached: attach, point the vault at the folder,
// and when its vault.json holds a PIN, check it with the vault; a wrong PIN seals the vault again
// before "PROFILE_PIN_INVALID: PIN incorrecto". Errors are front-end texts. `checked_hash`: the stored
// hash the switch's gate matched this PIN against (the vault then unlocks through unlock_checked).
[[nodiscard]] Status attach_profile_with_pin(const ProfileNeighbours& n, const std::filesystem::path& folder,
                                             std::optional<std::string_view> pin,
                                             std::optional<std::string_view> checked_hash = std::nullopt);

// Back to the identity gate after a failed switch: attach the root data, leave the active profile,
// clear the journal (each best effort), then the event "error" with the message. Cannot fail.
void abort_profile_switch(ProfileManager& manager, const ProfileNeighbours& n, std::string_view message);

// The whole switch to `profile_id`; the target's summary, or the text of the step that failed.
[[nodiscard]] Result<ProfileSummary> run_profile_switch(ProfileManager& manager, const ProfileNeighbours& n,
                                                        std::string_view profile_id, std::optional<std::string_view> pin);

// Leaves the active profile for the identity gate (no journal lines).
[[nodiscard]] Status run_return_to_identity_gate(ProfileManager& manager, const ProfileNeighbours& n);

// Seals the vault on a thread of its own while this thread runs the audio hand-off; the seal's text,
// or "hilo de vault interrumpido" when the sealing thread ended abnormally.
struct SealAndHandoff {
  AudioHandoffOutcome audio = AudioHandoffOutcome::EngineNotStarted;
  Status seal;
};
[[nodiscard]] SealAndHandoff seal_vault_during_handoff(const ProfileNeighbours& n, const Clock& clock);

} // namespace vornix
