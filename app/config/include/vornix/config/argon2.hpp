#pragma once

// The program's one Argon2: Argon2id v0x13, 19456 KiB, 2 passes, 1 lane, 32-byte output. PHC texts for the stored
// secrets (profile and vault PINs, the party password) and raw keys for the vault's key derivation. Any thread; each
// run costs about 19 MiB and a few tens of milliseconds.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"

namespace vornix {

inline constexpr std::size_t kArgon2OutputBytes = 32;

// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>" with a fresh 16-byte salt from the system's random source. The
// secret's bytes as given. Errors: libargon2's text.
[[nodiscard]] Result<std::string> argon2id_phc_hash(std::string_view secret);

// Checks with the algorithm (argon2id, argon2i, argon2d), version and parameters the PHC text names, so hashes
// stored with other parameters still verify. true / false for a match / mismatch. Errors: `malformed_text` when the
// text is no Argon2 PHC string (libargon2's cause below it when it decodes badly); libargon2's text when memory ran out.
[[nodiscard]] Result<bool> argon2_phc_verify(std::string_view phc, std::string_view secret, std::string_view malformed_text);

// The raw output for a salt of 8 bytes or more. Errors: libargon2's text (a short salt among them).
[[nodiscard]] Status argon2id_raw(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
                                  std::span<std::uint8_t, kArgon2OutputBytes> out);

} // namespace vornix
