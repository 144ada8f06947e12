#include "vornix/profiles/gates.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "paths_files.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/time.hpp"
#include "vornix/profiles/creation_pin_hash.hpp"
#include "vornix/profiles/paths.hpp"
#include "vornix/profiles/registry.hpp"
#include "vornix/profiles/workspace.hpp"

namespace vornix {

namespace fs = std::filesystem;

// ---- EULA ---------------------------------------------------------------------------------------

bool profile_eula_accepted(const fs::path& profile_json) {
  auto config = load_workspace_config(profile_json);
  return config && config->eula_accepted_version == kEulaVersion;
}

Status accept_profile_eula(const fs::path& data_dir, std::string_view profile_id, std::string_view version,
                           bool implied_by_global, const Clock& clock) {
  if (version != kEulaVersion) return fail(std::string(kEulaMismatchText));
  const std::string context = fmt::format("leer perfil {}", profile_id);
  if (!is_plain_profile_id(profile_id)) return fail(Error("id de perfil no válido").context(context));
  const ProfilePaths paths = profile_paths(data_dir, profile_id);
  auto config = TRY_CTX(context, load_workspace_config(paths.profile_json));
  config.eula_accepted_version = std::string(version);
  config.eula_implied_by_global = implied_by_global;
  config.updated_at = rfc3339(clock.now());
  return save_workspace_config(paths.profile_json, config);
}

Status backfill_profile_eulas(const fs::path& data_dir, const Clock& clock) {
  auto registry = TRY(load_profiles_registry(data_dir));
  for (const auto& entry : registry.profiles) {
    if (is_plain_profile_id(entry.id) && profile_eula_accepted(profile_paths(data_dir, entry.id).profile_json)) continue;
    if (auto st = accept_profile_eula(data_dir, entry.id, kEulaVersion, true, clock); !st)
      std::fprintf(stderr, "backfill EULA perfil %s: %s\n", entry.id.c_str(), st.error().message().c_str());
  }
  return {};
}

// ---- PIN gate -----------------------------------------------------------------------------------

namespace {

fs::path gate_file(const fs::path& profile_folder) { return profile_folder / kPinGateFileName; }

// Checks of one profile happen one at a time, so concurrent wrong PINs are all counted.
std::mutex& gate_mutex(const fs::path& profile_folder) {
  static std::mutex table_mutex;
  static std::map<fs::path, std::unique_ptr<std::mutex>> table;
  std::lock_guard g(table_mutex);
  auto& m = table[profile_folder.lexically_normal()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// Lock-out n (1, 2, ...) lasts 30 s doubled n - 1 times, at most a day.
std::chrono::seconds lockout_length(std::uint32_t level) {
  std::chrono::seconds len = kPinLockout;
  for (std::uint32_t i = 1; i < level && len < kPinLockoutMax; ++i) len *= 2;
  return std::min(len, kPinLockoutMax);
}

// The attempts a full data disk kept off the record, for the rest of the run: the lock-out counts them all the same.
// Guarded by the folder's gate mutex (each folder has its own entry) and the table's own.
std::mutex& unsaved_mutex() {
  static std::mutex m;
  return m;
}
std::map<fs::path, PinGateRecord>& unsaved_gates() {
  static std::map<fs::path, PinGateRecord> table;
  return table;
}
std::optional<PinGateRecord> unsaved_gate(const fs::path& profile_folder) {
  std::lock_guard g(unsaved_mutex());
  auto it = unsaved_gates().find(profile_folder.lexically_normal());
  if (it == unsaved_gates().end()) return std::nullopt;
  return it->second;
}
void set_unsaved_gate(const fs::path& profile_folder, std::optional<PinGateRecord> rec) {
  std::lock_guard g(unsaved_mutex());
  const fs::path key = profile_folder.lexically_normal();
  if (rec) unsaved_gates().insert_or_assign(key, std::move(*rec));
  else unsaved_gates().erase(key);
}

Status write_gate(const fs::path& profile_folder, const PinGateRecord& rec, const FileEnv& env = {}) {
  TRY_CTX(std::string(kPinGateUnwritableText),
          write_json_atomic(gate_file(profile_folder), json::to_text(rec, json::Style::Pretty), env));
  set_unsaved_gate(profile_folder, std::nullopt);
  return {};
}

// A record that does not parse cannot say how many guesses were spent: it is kept aside and the
// profile is locked for the longest lock-out, as if every guess had been used.
Result<PinGateRecord> replace_damaged_gate(const fs::path& profile_folder, const Clock& clock) {
  const fs::path path = gate_file(profile_folder);
  auto kept = TRY_CTX(std::string(kPinGateUnreadableText), keep_damaged_file_aside(path, {.clock = &clock}));
  std::fprintf(stderr, "registro de intentos de PIN dañado; copia en %s\n", path_to_text(kept).c_str());
  PinGateRecord strict{.failed_attempts = 0,
                       .locked_until = rfc3339(clock.now() + kPinLockoutMax),
                       .lockouts = kPinTopLockoutLevel};
  TRY(write_gate(profile_folder, strict));
  return strict;
}

// No file: no failures so far. A file that cannot be read refuses every check. Attempts a full disk kept off the
// file are newer than it.
Result<PinGateRecord> load_gate(const fs::path& profile_folder, const Clock& clock) {
  if (auto unsaved = unsaved_gate(profile_folder)) return *unsaved;
  const fs::path path = gate_file(profile_folder);
  if (!path_exists_nofollow(path)) return PinGateRecord{};
  (void)make_file_private(path);
  auto text = read_to_string_with_retry(path);
  if (!text && text.error().code() != std::errc::illegal_byte_sequence)
    return fail(std::move(text.error()).context(std::string(kPinGateUnreadableText)));
  if (text) {
    auto rec = json::from_text<PinGateRecord>(*text);
    // A stamp that does not read would silently end the lock-out: that is damage too.
    if (rec && (!rec->locked_until || parse_rfc3339(*rec->locked_until))) return *rec;
  }
  return replace_damaged_gate(profile_folder, clock);
}

// A match clears the record; failing to remove it only leaves a count behind.
void clear_gate(const fs::path& profile_folder) {
  set_unsaved_gate(profile_folder, std::nullopt);
  std::error_code ec;
  fs::remove(gate_file(profile_folder), ec);
}

// Seconds of lock-out left (0: none). A stamp further ahead than the record's lock-out (the clock
// went back) counts as that whole lock-out from now.
std::int64_t lockout_left(const PinGateRecord& rec, const Clock& clock) {
  if (!rec.locked_until) return 0;
  auto until = parse_rfc3339(*rec.locked_until);
  if (!until) return 0;
  const auto now = clock.now();
  if (now >= *until) return 0;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - now);
  const std::chrono::milliseconds longest = lockout_length(std::max<std::uint32_t>(rec.lockouts, 1));
  if (left > longest) left = longest;
  const std::int64_t secs = (left.count() + 999) / 1000;
  return secs < 1 ? 1 : secs;
}

Error lockout_error(std::int64_t secs) { return Error(fmt::format("Demasiados intentos — espera {} s", secs)); }

} // namespace

Status check_pin_lockout(const fs::path& profile_folder, const Clock& clock) {
  std::lock_guard g(gate_mutex(profile_folder));
  auto rec = TRY(load_gate(profile_folder, clock));
  if (const auto left = lockout_left(rec, clock); left > 0) return fail(lockout_error(left));
  return {};
}

namespace {

// With the folder's gate mutex held and its lock-out checked: counts the attempt, then compares.
Result<bool> counted_pin_match(const fs::path& gate_folder, const PinGateRecord& rec, std::string_view phc, std::string_view pin,
                               const Clock& clock, const FileEnv& env) {
  // The attempt is on record before the PIN is looked at: a guess that cannot be counted is not answered.
  PinGateRecord counted = rec;
  counted.locked_until.reset();
  if (counted.failed_attempts < UINT32_MAX) ++counted.failed_attempts;
  if (counted.failed_attempts >= kPinAttemptsBeforeLockout) {
    counted.failed_attempts = 0;
    if (counted.lockouts < kPinTopLockoutLevel) ++counted.lockouts;
    counted.locked_until = rfc3339(clock.now() + lockout_length(counted.lockouts));
  }
  bool disk_full = false;
  if (auto written = write_gate(gate_folder, counted, env); !written) {
    // A full data disk keeps no one out: the attempt is counted for this run, the right PIN still opens, and a
    // wrong one is told why nothing was saved. Any other failure to record refuses the check.
    if (!is_disk_full(written.error())) return fail(std::move(written.error()));
    set_unsaved_gate(gate_folder, counted);
    disk_full = true;
  }
  auto match = TRY(verify_profile_pin_hash(phc, pin));
  if (match) clear_gate(gate_folder);
  else if (disk_full) return fail(std::string(kPinWrongDiskFullText));
  return match;
}

} // namespace

Result<bool> verify_pin_hash_gated(const fs::path& gate_folder, std::string_view phc, std::string_view pin, const Clock& clock,
                                   const FileEnv& env) {
  std::lock_guard g(gate_mutex(gate_folder));
  auto rec = TRY(load_gate(gate_folder, clock));
  if (const auto left = lockout_left(rec, clock); left > 0) return fail(lockout_error(left));
  return counted_pin_match(gate_folder, rec, phc, pin, clock, env);
}

Result<bool> verify_other_profile_pin(const fs::path& profile_folder, std::string_view pin, const Clock& clock,
                                      std::string* matched_hash, const FileEnv& env) {
  TRY(check_pin_rules(pin));
  std::lock_guard g(gate_mutex(profile_folder));
  auto rec = TRY(load_gate(profile_folder, clock));
  if (const auto left = lockout_left(rec, clock); left > 0) return fail(lockout_error(left));
  auto settings = TRY(load_profile_vault_config(profile_folder));
  if (!settings.has_pin()) return true;
  const bool match = TRY(counted_pin_match(profile_folder, rec, *settings.pin_hash, pin, clock, env));
  if (match && matched_hash) *matched_hash = std::move(*settings.pin_hash);
  return match;
}

PinCheck rate_limited_pin_check(const Clock& clock) {
  return [&clock](const ProfileEntry&, const ProfilePaths& paths, std::string_view pin) {
    return verify_other_profile_pin(paths.root, pin, clock);
  };
}

Status require_profile_pin(const fs::path& profile_folder, std::optional<std::string_view> pin, const Clock& clock) {
  auto settings = TRY(load_profile_vault_config(profile_folder));
  if (!settings.has_pin()) return {};
  if (!pin) return fail(std::string(kPinRequiredText));
  auto match = TRY(verify_other_profile_pin(profile_folder, *pin, clock));
  if (!match) return fail(std::string(kPinInvalidText));
  return {};
}

} // namespace vornix
