#include "vornix/config/profile_party.hpp"

#include "config_text.hpp"
#include "vornix/config/argon2.hpp"

namespace vornix {
namespace {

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
  auto hash = argon2id_phc_hash(password);
  if (!hash) return fail("argon2: " + hash.error().message());
  return hash;
}

bool verify_party_password(std::string_view phc, std::string_view password) {
  // Only Argon2id texts are ever stored for the party; anything else verifies nothing.
  return phc.starts_with("$argon2id$") && argon2_phc_verify(phc, password, "hash de contraseña no válido").value_or(false);
}

bool party_password_configured(const VornixPartyConfig &party) {
  return party.password_hash && !config_detail::is_blank(*party.password_hash);
}

} // namespace vornix
