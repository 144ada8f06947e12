#include "vornix/profiles/gates.hpp"

#include <cstdio>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "vornix/base/time.hpp"
#include "vornix/fs_util/fs_util.hpp"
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
  auto config = load_workspace_config(paths.profile_json);
  if (!config) return fail(config.error().context(context));
  config->eula_accepted_version = std::string(version);
  config->eula_implied_by_global = implied_by_global;
  config->updated_at = rfc3339(clock.now());
  return save_workspace_config(paths.profile_json, *config);
}

Status backfill_profile_eulas(const fs::path& data_dir, const Clock& clock) {
  auto registry = load_profiles_registry(data_dir);
  if (!registry) return fail(registry.error());
  for (const auto& entry : registry->profiles) {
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

// A missing or damaged record counts as no failures so far.
PinGateRecord load_gate(const fs::path& profile_folder) {
  auto text = read_to_string_with_retry(gate_file(profile_folder));
  if (!text) return {};
  auto rec = json::from_text<PinGateRecord>(*text);
  return rec ? *rec : PinGateRecord{};
}

void save_gate(const fs::path& profile_folder, const PinGateRecord& rec) {
  if (rec == PinGateRecord{}) {
    std::error_code ec;
    fs::remove(gate_file(profile_folder), ec);
    return;
  }
  (void)write_json_atomic(gate_file(profile_folder), json::to_text(rec, json::Style::Pretty));
}

// Seconds of lock-out left (0: none). A stamp further ahead than one lock-out (the clock went back)
// counts as one whole lock-out from now.
std::int64_t lockout_left(const PinGateRecord& rec, const Clock& clock) {
  if (!rec.locked_until) return 0;
  auto until = parse_rfc3339(*rec.locked_until);
  if (!until) return 0;
  const auto now = clock.now();
  if (now >= *until) return 0;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - now);
  if (left > kPinLockout) left = kPinLockout;
  const std::int64_t secs = (left.count() + 999) / 1000;
  return secs < 1 ? 1 : secs;
}

Error lockout_error(std::int64_t secs) { return Error(fmt::format("Demasiados intentos — espera {} s", secs)); }

Status check_lockout_locked(const fs::path& profile_folder, const Clock& clock) {
  if (const auto left = lockout_left(load_gate(profile_folder), clock); left > 0) return fail(lockout_error(left));
  return {};
}

} // namespace

Status check_pin_lockout(const fs::path& profile_folder, const Clock& clock) {
  std::lock_guard g(gate_mutex(profile_folder));
  return check_lockout_locked(profile_folder, clock);
}

Result<bool> verify_other_profile_pin(const fs::path& profile_folder, std::string_view pin, const Clock& clock) {
  if (auto st = check_pin_rules(pin); !st) return fail(st.error());
  std::lock_guard g(gate_mutex(profile_folder));
  PinGateRecord rec = load_gate(profile_folder);
  if (const auto left = lockout_left(rec, clock); left > 0) return fail(lockout_error(left));
  auto settings = load_profile_vault_config(profile_folder);
  if (!settings) return fail(settings.error());
  if (!settings->has_pin()) return true;
  auto match = verify_profile_pin_hash(*settings->pin_hash, pin);
  if (!match) return fail(match.error());
  if (*match) {
    save_gate(profile_folder, PinGateRecord{});
    return true;
  }
  rec.locked_until.reset();
  if (rec.failed_attempts < UINT32_MAX) ++rec.failed_attempts;
  if (rec.failed_attempts >= kPinAttemptsBeforeLockout) {
    rec.failed_attempts = 0;
    rec.locked_until = rfc3339(clock.now() + kPinLockout);
  }
  save_gate(profile_folder, rec);
  return false;
}

PinCheck rate_limited_pin_check(const Clock& clock) {
  return [&clock](const ProfileEntry&, const ProfilePaths& paths, std::string_view pin) {
    return verify_other_profile_pin(paths.root, pin, clock);
  };
}

Status require_profile_pin(const fs::path& profile_folder, std::optional<std::string_view> pin, const Clock& clock) {
  auto settings = load_profile_vault_config(profile_folder);
  if (!settings) return fail(settings.error());
  if (!settings->has_pin()) return {};
  if (!pin) return fail(std::string(kPinRequiredText));
  auto match = verify_other_profile_pin(profile_folder, *pin, clock);
  if (!match) return fail(match.error());
  if (!*match) return fail(std::string(kPinInvalidText));
  return {};
}

} // namespace vornix
