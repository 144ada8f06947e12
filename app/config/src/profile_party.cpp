#include "vornix/config/profile_party.hpp"

#include <argon2.h>

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "config_text.hpp"
#include "vornix/base/ids.hpp"

namespace vornix {
namespace {

constexpr std::uint32_t kArgonPasses = 2;
constexpr std::uint32_t kArgonMemoryKib = 19456;
constexpr std::uint32_t kArgonLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kTagBytes = 32;

// The same members as VornixPartyConfig, so that the reader keeps the strict record rules while
// the section's own codec decides how "password" is written.
struct PartyFields {
  std::optional<std::string> password;
  std::optional<std::string> password_hash;
  bool lan_enabled = true;
};

} // namespace
} // namespace vornix

namespace vornix::json {

template <> struct Record<PartyFields> {
  static constexpr std::string_view name = "VornixPartyConfig";
  static constexpr auto fields =
      std::tuple{member("password", &PartyFields::password), member("password_hash", &PartyFields::password_hash),
                 member("lan_enabled", &PartyFields::lan_enabled)};
};

bool Codec<VornixPartyConfig>::read(const Value &v, VornixPartyConfig &out, Fail &f) {
  PartyFields fields;
  if (!Codec<PartyFields>::read(v, fields, f)) return false;
  out = {std::move(fields.password), std::move(fields.password_hash), fields.lan_enabled};
  return true;
}

void Codec<VornixPartyConfig>::write(Writer &w, const VornixPartyConfig &party) {
  Codec<PartyFields>::write(w, PartyFields{std::nullopt, party.password_hash, party.lan_enabled});
}

} // namespace vornix::json

namespace vornix {

Result<std::string> hash_party_password(std::string_view password) {
  std::array<std::uint8_t, kSaltBytes> salt{};
  random_bytes(salt);
  const std::size_t encoded_len = argon2_encodedlen(kArgonPasses, kArgonMemoryKib, kArgonLanes, kSaltBytes, kTagBytes, Argon2_id);
  std::string encoded(encoded_len, '\0');
  const int rc = argon2id_hash_encoded(kArgonPasses, kArgonMemoryKib, kArgonLanes, password.data(), password.size(), salt.data(),
                                       salt.size(), kTagBytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return fail(fmt::format("argon2: {}", argon2_error_message(rc)));
  encoded.resize(encoded.find('\0') == std::string::npos ? encoded.size() : encoded.find('\0'));
  return encoded;
}

bool verify_party_password(std::string_view phc, std::string_view password) {
  const std::string encoded(phc); // argon2_verify needs a terminated string
  return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
}

bool party_password_configured(const VornixPartyConfig &party) {
  return party.password_hash && !config_detail::is_blank(*party.password_hash);
}

} // namespace vornix
