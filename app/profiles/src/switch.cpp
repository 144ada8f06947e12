#include "vornix/profiles/switch.hpp"

#include <atomic>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "vornix/profiles/creation.hpp"
#include "vornix/profiles/creation_pin_hash.hpp"
#include "vornix/profiles/gates.hpp"
#include "vornix/profiles/journal.hpp"
#include "vornix/profiles/locks.hpp"
#include "vornix/profiles/session.hpp"

namespace vornix {

namespace fs = std::filesystem;

namespace {

Error text_error(std::string text) { return Error(std::move(text)); }

// The target's lock from before the switch records anything until the mount takes it over; given
// up when the switch stops before that.
class PendingLock {
public:
  explicit PendingLock(std::optional<ProfileLockGuard> guard) : guard_(std::move(guard)) {}
  ~PendingLock() {
    if (guard_) release_profile_lock(*guard_);
  }
  PendingLock(const PendingLock&) = delete;
  PendingLock& operator=(const PendingLock&) = delete;
  std::optional<ProfileLockGuard> take() { return std::exchange(guard_, std::nullopt); }

private:
  std::optional<ProfileLockGuard> guard_;
};

} // namespace

Status attach_profile_with_pin(const ProfileNeighbours& n, const fs::path& folder, std::optional<std::string_view> pin,
                               std::optional<std::string_view> checked_hash) {
  if (n.attach_profile_database) {
    if (auto st = n.attach_profile_database(folder); !st) return fail(text_error(st.error().message()));
  }
  if (n.vault.switch_profile) {
    if (auto st = n.vault.switch_profile(folder); !st) return fail(text_error(st.error().message()));
  }
  auto settings = load_profile_vault_config(folder);
  if (!settings) return fail(text_error(settings.error().message()));
  if (!settings->has_pin()) return {};
  if (!pin) return fail(std::string(kPinRequiredText));
  auto match = checked_hash && n.vault.unlock_checked ? n.vault.unlock_checked(*checked_hash, *pin)
               : n.vault.verify_pin                   ? n.vault.verify_pin(*pin)
                                                      : verify_profile_pin(folder, *pin);
  if (!match) return fail(text_error(match.error().message()));
  if (*match) return {};
  // Never leave the vault open after a wrong PIN.
  if (n.vault.seal) {
    if (auto st = n.vault.seal(); !st) return fail(text_error(st.error().message()));
  }
  return fail(std::string(kPinInvalidText));
}

SealAndHandoff seal_vault_during_handoff(const ProfileNeighbours& n, const Clock& clock) {
  SealAndHandoff out;
  Status seal_status;
  std::atomic<bool> aborted{false};
  auto seal = [&] {
    try {
      seal_status = n.vault.seal ? n.vault.seal() : Status{};
    } catch (...) {
      aborted = true;
    }
  };
  std::thread sealer;
  try {
    sealer = std::thread(seal);
  } catch (const std::system_error&) {
    // No thread to be had: the seal runs here once the audio is down.
  }
  out.audio = audio_handoff_for_switch(n.audio, clock);
  if (sealer.joinable()) sealer.join();
  else seal();
  if (aborted) out.seal = fail(std::string(kVaultThreadAbortedText));
  else if (!seal_status) out.seal = fail(text_error(seal_status.error().message()));
  return out;
}

void abort_profile_switch(ProfileManager& manager, const ProfileNeighbours& n, std::string_view message) {
  if (n.attach_root_database) (void)n.attach_root_database();
  (void)leave_active_profile(manager);
  (void)clear_switch_journal(manager.data_dir());
  emit_profile_switch_phase(n.events, "error", message);
}

Result<ProfileSummary> run_profile_switch(ProfileManager& manager, const ProfileNeighbours& n, std::string_view profile_id,
                                          std::optional<std::string_view> pin) {
  const Clock& clock = manager.clock();
  const auto started = clock.steady();
  if (!is_plain_profile_id(profile_id)) return fail(fmt::format("perfil no encontrado: {}", profile_id));

  // The PIN gate comes before anything is written for the target, its EULA acceptance included. The
  // hash it matched goes on to the vault's unlock, so one switch runs Argon2id once.
  std::optional<std::string> gate_hash;
  const PinCheck gate_check = [&](const ProfileEntry&, const ProfilePaths& target, std::string_view given) -> Result<bool> {
    std::string matched;
    const bool match = TRY(verify_other_profile_pin(target.root, given, clock, &matched));
    if (match && !matched.empty()) gate_hash = std::move(matched);
    return match;
  };
  if (auto gate = verify_profile_gate(manager, profile_id, pin, gate_check); !gate) return fail(gate.error().text());
  // A process that loses the race for the target's lock stops here, before it writes anything: the
  // journal and the registry's last active profile are the winner's. Switching to the profile this
  // process already holds keeps the old order (the mount gives the lock up and takes it again).
  std::optional<ProfileLockGuard> early;
  if (auto active = current_profile_session(manager); !active || active->entry.id != profile_id) {
    auto guard = acquire_profile_lock(manager.data_dir(), profile_id);
    if (!guard) return fail(ProfileError::lock(std::move(guard.error())).text());
    early = std::move(*guard);
  }
  PendingLock target_lock(std::move(early));

  const ProfilePaths paths = profile_paths(manager.data_dir(), profile_id);
  if (!profile_eula_accepted(paths.profile_json)) {
    if (auto st = accept_profile_eula(manager.data_dir(), profile_id, kEulaVersion, true, clock); !st)
      return fail(st.error().message());
  }
  if (auto st = journal_switch_start(manager, profile_id); !st) return fail(st.error().text());

  emit_profile_switch_phase(n.events, "fading_audio");
  auto sealed = seal_vault_during_handoff(n, clock);
  if (!sealed.seal) {
    const std::string text = sealed.seal.error().message();
    emit_profile_switch_phase(n.events, "error", text);
    (void)clear_switch_journal(manager.data_dir());
    return fail(text);
  }

  emit_profile_switch_phase(n.events, "sealing_vault");
  for (const auto& phase : {TransitionPhase{TransitionPhase::AudioCleaned{}}, TransitionPhase{TransitionPhase::VaultWiped{}}}) {
    if (auto st = append_switch_journal(manager.data_dir(), phase, clock); !st) return fail(st.error().message());
  }

  emit_profile_switch_phase(n.events, "loading_profile");
  auto held = target_lock.take();
  auto mounted = held ? mount_profile(manager, profile_id, static_cast<std::uint8_t>(sealed.audio), std::move(*held))
                      : mount_profile(manager, profile_id, static_cast<std::uint8_t>(sealed.audio));
  if (!mounted) {
    std::string text = mounted.error().text();
    abort_profile_switch(manager, n, text);
    return fail(std::move(text));
  }

  emit_profile_switch_phase(n.events, "unlocking_vault");
  if (auto st = attach_profile_with_pin(n, paths.root, pin, gate_hash); !st) {
    std::string text = st.error().message();
    abort_profile_switch(manager, n, text);
    return fail(std::move(text));
  }

  if (auto st = finish_profile_switch(manager, profile_id); !st) return fail(st.error().text());

  (void)sync_pin_required(manager, profile_id);
  if (n.clear_discord_presence) n.clear_discord_presence();
  if (n.ingest_dispatch) n.ingest_dispatch();
  emit_profile_switch_phase(n.events, "complete");

  if (n.restart_party_server) n.restart_party_server();
  if (n.record_profile_switch_telemetry) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady() - started);
    n.record_profile_switch_telemetry(static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)));
  }
  if (n.record_dual_profile_count_telemetry) {
    auto registry = read_root_manifest(manager);
    n.record_dual_profile_count_telemetry(registry ? count_standard_profiles(*registry) : 1);
  }
  return profile_summary(mounted->session.entry);
}

Status run_return_to_identity_gate(ProfileManager& manager, const ProfileNeighbours& n) {
  emit_profile_switch_phase(n.events, "fading_audio");
  auto sealed = seal_vault_during_handoff(n, manager.clock());
  if (!sealed.seal) {
    const std::string text = sealed.seal.error().message();
    emit_profile_switch_phase(n.events, "error", text);
    return fail(text);
  }
  emit_profile_switch_phase(n.events, "sealing_vault");
  if (n.stop_party_runtime) n.stop_party_runtime();
  if (n.clear_discord_presence) n.clear_discord_presence();
  if (auto st = leave_active_profile(manager); !st) return fail(st.error().text());
  if (n.attach_root_database) {
    if (auto st = n.attach_root_database(); !st) return fail(st.error().message());
  }
  emit_profile_switch_phase(n.events, "complete");
  return {};
}

} // namespace vornix
