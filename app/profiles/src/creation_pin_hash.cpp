#include "vornix/profiles/creation_pin_hash.hpp"

#include <system_error>

#include "vornix/base/json.hpp"
#include "vornix/config/argon2.hpp"
#include "vornix/fs_util/fs_util.hpp"

namespace vornix {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBadPinHash = "hash de PIN no válido";

} // namespace

Status check_pin_rules(std::string_view pin) {
  if (pin.size() < 4 || pin.size() > 8) return fail(std::string(kPinLengthRule));
  for (char c : pin)
    if (c < '0' || c > '9') return fail(std::string(kPinDigitsRule));
  return {};
}

Result<std::string> hash_profile_pin(std::string_view pin) { return argon2id_phc_hash(pin); }

Result<bool> verify_profile_pin_hash(std::string_view phc, std::string_view pin) {
  return argon2_phc_verify(phc, pin, kBadPinHash);
}

Result<ProfileVaultSettings> load_profile_vault_config(const fs::path& profile_folder) {
  const fs::path path = profile_folder / "vault.json";
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec || st.type() != fs::file_type::regular) return ProfileVaultSettings{};
  auto text = read_to_string_with_retry(path);
  if (!text) return fail(Error(text.error().code().message(), text.error().code()));
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return ProfileVaultSettings{};
  ProfileVaultSettings out;
  int seen = 0;
  for (const auto& m : value->members) {
    if (m.key != "pin_hash") continue;
    if (++seen > 1) return ProfileVaultSettings{}; // a repeated key fails the whole parse
    if (m.value.is_null()) out.pin_hash.reset();
    else if (m.value.is_string()) out.pin_hash = m.value.text;
    else return ProfileVaultSettings{};
  }
  return out;
}

Result<bool> verify_profile_pin(const fs::path& profile_folder, std::string_view pin) {
  TRY(check_pin_rules(pin));
  auto settings = TRY(load_profile_vault_config(profile_folder));
  if (!settings.has_pin()) return true;
  return verify_profile_pin_hash(*settings.pin_hash, pin);
}

} // namespace vornix
