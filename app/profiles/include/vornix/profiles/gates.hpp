#pragma once

// The two gates in front of a profile's data: its PIN (when its vault has one) and the EULA version
// recorded for it.
//
// Checking another profile's PIN (the identity gate of a switch, deleting a profile, bridging into it)
// is rate-limited per profile: after five wrong PINs in a row the gate refuses with "Demasiados
// intentos — espera {} s", without looking at the PIN, for 30 seconds; every further five wrong PINs
// double the lock-out, up to a day, until a right PIN clears the record. The count, the number of
// lock-outs so far and the current lock-out live in {profile folder}/pin-gate.json, so a restart does
// not reset them. An attempt is recorded before the PIN is compared: when the record cannot be read
// or written the check is refused. A record that does not parse is copied aside and replaced by the
// longest lock-out, never by "no failures".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/json.hpp"
#include "vornix/profiles/session.hpp"

namespace vornix {

inline constexpr std::string_view kEulaVersion = "2.1";
inline constexpr std::string_view kEulaMismatchText = "EULA_VERSION_MISMATCH: versión no reconocida";
inline constexpr std::string_view kPinRequiredText = "PROFILE_PIN_REQUIRED: Se requiere el PIN del perfil";
inline constexpr std::string_view kPinInvalidText = "PROFILE_PIN_INVALID: PIN incorrecto";
inline constexpr std::string_view kPinGateFileName = "pin-gate.json";
inline constexpr std::uint32_t kPinAttemptsBeforeLockout = 5;
inline constexpr std::chrono::seconds kPinLockout{30};        // the first lock-out
inline constexpr std::chrono::seconds kPinLockoutMax{86'400}; // the longest
inline constexpr std::uint32_t kPinTopLockoutLevel = 13;      // 30 s × 2^12 already passes a day
inline constexpr std::string_view kPinGateUnreadableText = "no se pudo leer el registro de intentos de PIN";
inline constexpr std::string_view kPinGateUnwritableText = "no se pudo registrar el intento de PIN";
// A wrong PIN while the data disk is full: counted for the run only, and the user told why.
inline constexpr std::string_view kPinWrongDiskFullText =
    "PIN incorrecto — el disco de datos está lleno y el intento no se pudo guardar";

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
  std::uint32_t failed_attempts = 0;       // since the last lock-out
  std::optional<std::string> locked_until; // RFC 3339
  std::uint32_t lockouts = 0;              // lock-outs so far; the next one lasts twice the last

  friend bool operator==(const PinGateRecord&, const PinGateRecord&) = default;
};

// "Demasiados intentos — espera {n} s" while a lock-out runs (n at least 1), else success.
[[nodiscard]] Status check_pin_lockout(const std::filesystem::path& profile_folder, const Clock& clock);

// The PIN rules, the lock-out, then the profile's vault.json: true when it holds no PIN, else whether
// the PIN matches. Every attempt is counted before the comparison; the fifth in a row starts a
// lock-out. A match clears the record. Errors: rule texts, the lock-out text, the vault file's read
// error, an unparsable hash, "no se pudo leer / registrar …" around the record's I/O error.
// A full data disk (the record's write fails with ENOSPC or EDQUOT) refuses no one: the attempt is
// counted in memory for the rest of the run, a match answers as always and a wrong PIN fails with
// kPinWrongDiskFullText. `env` is the record's file operations.
// On a match, `matched_hash` (when given) receives the stored hash the PIN matched.
[[nodiscard]] Result<bool> verify_other_profile_pin(const std::filesystem::path& profile_folder, std::string_view pin,
                                                    const Clock& clock, std::string* matched_hash = nullptr,
                                                    const FileEnv& env = {});

// The same counted comparison against a hash the caller holds (the live vault's PIN): the lock-out
// text while one runs, else the attempt is recorded in {gate_folder}/pin-gate.json, then compared; a
// match clears the record. A full disk as above. No rule check.
[[nodiscard]] Result<bool> verify_pin_hash_gated(const std::filesystem::path& gate_folder, std::string_view phc,
                                                 std::string_view pin, const Clock& clock, const FileEnv& env = {});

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
                                            member("locked_until", &PinGateRecord::locked_until),
                                            member("lockouts", &PinGateRecord::lockouts)};
};

} // namespace vornix::json
