#pragma once

// The two gates in front of a profile's data: its PIN (when its vault has one) and the EULA version
// recorded for it.
//
// Checking another profile's PIN (the identity gate of a switch, deleting a profile, bridging into it)
// is rate-limited per profile: after five wrong PINs in a row the gate refuses for 30 seconds with
// "Demasiados intentos — espera {} s", without looking at the PIN. The count and the lock-out live in
// {profile folder}/pin-gate.json, so a restart does not reset them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/profiles/session.hpp"

namespace vornix {

inline constexpr std::string_view kEulaVersion = "2.1";
inline constexpr std::string_view kEulaMismatchText = "EULA_VERSION_MISMATCH: versión no reconocida";
inline constexpr std::string_view kPinRequiredText = "PROFILE_PIN_REQUIRED: Se requiere el PIN del perfil";
inline constexpr std::string_view kPinInvalidText = "PROFILE_PIN_INVALID: PIN incorrecto";
inline constexpr std::string_view kPinGateFileName = "pin-gate.json";
inline constexpr std::uint32_t kPinAttemptsBeforeLockout = 5;
inline constexpr std::chrono::seconds kPinLockout{30};

// ---- EULA ---------------------------------------------------------------------------------------

// True only when the workspace file reads and records exactly "2.1".
[[nodiscard]] bool profile_eula_accepted(const std::filesystem::path& profile_json);
// Refuses any version but "2.1" first; then records it with the flag and updated_at = now. Read
// failure (or an id that is not a plain folder name): "leer perfil {id}" around the cause.
[[nodiscard]] Status accept_profile_eula(const std::filesystem::path& data_dir, std::string_view profile_id,
                                         std::string_view version, bool implied_by_global,
                                         const Clock& clock = system_clock());
// Every registry entry without "2.1" gets it, implied by the global acceptance. A per-profile failure
// is one line on standard error, "backfill EULA perfil {id}: {error}". Fails only when profiles.json
// cannot be read.
[[nodiscard]] Status backfill_profile_eulas(const std::filesystem::path& data_dir, const Clock& clock = system_clock());

// ---- the rate-limited PIN check ---------------------------------------------------------------

struct PinGateRecord {
  std::uint32_t failed_attempts = 0;
  std::optional<std::string> locked_until; // RFC 3339

  friend bool operator==(const PinGateRecord&, const PinGateRecord&) = default;
};

// "Demasiados intentos — espera {n} s" while a lock-out runs (n at least 1), else success.
[[nodiscard]] Status check_pin_lockout(const std::filesystem::path& profile_folder, const Clock& clock);

// The PIN rules, the lock-out, then the profile's vault.json: true when it holds no PIN, else whether
// the PIN matches. A mismatch is counted; the fifth in a row starts the lock-out. A match clears the
// count. Errors: rule texts, the lock-out text, the vault file's read error, an unparsable hash.
[[nodiscard]] Result<bool> verify_other_profile_pin(const std::filesystem::path& profile_folder, std::string_view pin,
                                                    const Clock& clock);

// The check above in the shape the switch's identity gate takes (verify_profile_gate).
[[nodiscard]] PinCheck rate_limited_pin_check(const Clock& clock);

// For deleting or bridging into a profile: success when its vault holds no PIN; otherwise
// "PROFILE_PIN_REQUIRED: …" without a PIN, the rule or lock-out text, or "PROFILE_PIN_INVALID: PIN
// incorrecto" for a wrong one (counted).
[[nodiscard]] Status require_profile_pin(const std::filesystem::path& profile_folder, std::optional<std::string_view> pin,
                                         const Clock& clock);

} // namespace vornix

namespace vornix::json {

template <>
struct Record<PinGateRecord> {
  static constexpr std::string_view name = "PinGateRecord";
  static constexpr auto fields = std::tuple{member("failed_attempts", &PinGateRecord::failed_attempts),
                                            member("locked_until", &PinGateRecord::locked_until)};
};

} // namespace vornix::json
