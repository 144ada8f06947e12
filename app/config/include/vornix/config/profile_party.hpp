#pragma once

// The "profile" and "party" sections of vornix_config.json.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

struct VornixProfileConfig {
  std::optional<std::string> name;
  std::optional<std::string> avatar_path; // full path of the avatar picture file
  std::optional<std::string> status;
};

struct VornixPartyConfig {
  // A plain password as older files kept it. Read, never written: the configuration load turns it
  // into password_hash and the writer always writes null.
  std::optional<std::string> password;
  // Argon2id PHC string; empty or blank means no party password is set.
  std::optional<std::string> password_hash;
  bool lan_enabled = true;
};

// Argon2id, version 19, 19456 KiB, 2 passes, 1 lane, 16-byte random salt, 32-byte tag, PHC string.
// The password is hashed exactly as given. Fails only when the hashing library does.
[[nodiscard]] Result<std::string> hash_party_password(std::string_view password);

// Checks a password against a stored Argon2id PHC string, taking the parameters from the string
// (any memory, passes, lanes, salt of 8 bytes or more). A malformed string is a refusal.
[[nodiscard]] bool verify_party_password(std::string_view phc, std::string_view password);

// True when the section holds a non-blank password_hash.
[[nodiscard]] bool party_password_configured(const VornixPartyConfig &party);

} // namespace vornix

namespace vornix::json {

template <> struct Record<VornixProfileConfig> {
  static constexpr std::string_view name = "VornixProfileConfig";
  static constexpr auto fields =
      std::tuple{member("name", &VornixProfileConfig::name), member("avatar_path", &VornixProfileConfig::avatar_path),
                 member("status", &VornixProfileConfig::status)};
};

// Reads like a record; writes "password" as null whatever the record holds.
template <> struct Codec<VornixPartyConfig> {
  static std::string expecting() { return "struct VornixPartyConfig"; }
  static bool read(const Value &v, VornixPartyConfig &out, Fail &f);
  static void write(Writer &w, const VornixPartyConfig &party);
};

} // namespace vornix::json
