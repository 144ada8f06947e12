/*
 * Wraps libargon2 for three uses: hashing a secret into a PHC string, checking a secret against
 * such a string, and deriving raw bytes from a secret and a salt the caller supplies. Hashing and
 * derivation share the same fixed costs, while checking takes its parameters from the string. No
 * state is kept between calls.
 */
#include "vornix/config/argon2.hpp"

#include <argon2.h>

#include <array>

#include "vornix/base/ids.hpp"

namespace vornix {
namespace {

// Raising a cost leaves existing PHC strings verifiable, since each carries its own parameters,
// but changes what argon2id_raw returns for the same secret and salt.
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kMemoryKib = 19456;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltBytes = 16;

} // namespace

Result<std::string> argon2id_phc_hash(std::string_view secret) {
  std::array<std::uint8_t, kSaltBytes> salt{};
  random_bytes(salt);
  // The length includes the terminating NUL, which the resize below cuts off again.
  const std::size_t len = argon2_encodedlen(kPasses, kMemoryKib, kLanes, kSaltBytes, kArgon2OutputBytes, Argon2_id);
  std::string encoded(len, '\0');
  const int rc = argon2id_hash_encoded(kPasses, kMemoryKib, kLanes, secret.data(), secret.size(), salt.data(), salt.size(),
                                       kArgon2OutputBytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return fail(argon2_error_message(rc));
  encoded.resize(encoded.find('\0') == std::string::npos ? encoded.size() : encoded.find('\0'));
  return encoded;
}

Result<bool> argon2_phc_verify(std::string_view phc, std::string_view secret, std::string_view malformed_text) {
  argon2_type type;
  if (phc.starts_with("$argon2id$")) type = Argon2_id;
  else if (phc.starts_with("$argon2i$")) type = Argon2_i;
  else if (phc.starts_with("$argon2d$")) type = Argon2_d;
  else return fail(std::string(malformed_text));
  const std::string encoded(phc); // libargon2 wants a NUL-terminated text
  const int rc = argon2_verify(encoded.c_str(), secret.data(), secret.size(), type);
  if (rc == ARGON2_OK) return true;
  if (rc == ARGON2_VERIFY_MISMATCH) return false;
  // Running out of memory says nothing about the string, so malformed_text is not attached.
  if (rc == ARGON2_MEMORY_ALLOCATION_ERROR) return fail(argon2_error_message(rc));
  return fail(Error(argon2_error_message(rc)).context(std::string(malformed_text)));
}

Status argon2id_raw(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
                    std::span<std::uint8_t, kArgon2OutputBytes> out) {
  const int rc = argon2id_hash_raw(kPasses, kMemoryKib, kLanes, secret.data(), secret.size(), salt.data(), salt.size(),
                                   out.data(), out.size());
  if (rc != ARGON2_OK) return fail(argon2_error_message(rc));
  return {};
}

} // namespace vornix
