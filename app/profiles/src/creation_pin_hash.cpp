#include "vornix/profiles/creation_pin_hash.hpp"

#include <argon2.h>

#include <array>
#include <cstdint>
#include <system_error>

#include "vornix/base/ids.hpp"
#include "vornix/base/json.hpp"
#include "vornix/fs_util/fs_util.hpp"

namespace vornix {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kPinMemoryKib = 19456;
constexpr std::uint32_t kPinPasses = 2;
constexpr std::uint32_t kPinLanes = 1;
constexpr std::size_t kPinSaltLen = 16;
constexpr std::size_t kPinHashLen = 32;
constexpr std::string_view kBadPinHash = "hash de PIN no válido";

} // namespace

Status check_pin_rules(std::string_view pin) {
  if (pin.size() < 4 || pin.size() > 8) return fail(std::string(kPinLengthRule));
  for (char c : pin)
    if (c < '0' || c > '9') return fail(std::string(kPinDigitsRule));
  return {};
}

Result<std::string> hash_profile_pin(std::string_view pin) {
  std::array<std::uint8_t, kPinSaltLen> salt{};
  random_bytes(salt);
  const std::size_t len =
      argon2_encodedlen(kPinPasses, kPinMemoryKib, kPinLanes, kPinSaltLen, kPinHashLen, Argon2_id);
  std::string encoded(len, '\0');
  const int rc = argon2id_hash_encoded(kPinPasses, kPinMemoryKib, kPinLanes, pin.data(), pin.size(), salt.data(),
                                       salt.size(), kPinHashLen, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return fail(argon2_error_message(rc));
  encoded.resize(encoded.find('\0') == std::string::npos ? encoded.size() : encoded.find('\0'));
  return encoded;
}

Result<bool> verify_profile_pin_hash(std::string_view phc, std::string_view pin) {
  argon2_type type;
  if (phc.starts_with("$argon2id$")) type = Argon2_id;
  else if (phc.starts_with("$argon2i$")) type = Argon2_i;
  else if (phc.starts_with("$argon2d$")) type = Argon2_d;
  else return fail(std::string(kBadPinHash));
  const std::string encoded(phc); // argon2_verify wants a NUL-terminated text
  const int rc = argon2_verify(encoded.c_str(), pin.data(), pin.size(), type);
  if (rc == ARGON2_OK) return true;
  if (rc == ARGON2_VERIFY_MISMATCH) return false;
  if (rc == ARGON2_MEMORY_ALLOCATION_ERROR) return fail(argon2_error_message(rc));
  return fail(Error(argon2_error_message(rc)).context(std::string(kBadPinHash)));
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
