/*
 * Seals an account bundle into an encrypted container and opens one with a password or a recovery
 * key. Sealing resolves an export key, encrypts the bundle and writes a header with the salt and,
 * where they exist, the wrapped copies of that key. Opening parses the header, gathers the
 * possible ways to the key from this device's identity and from the file, and tries them in order
 * until one decrypts the payload. Writer and parser share a fixed byte layout, so a change to one
 * needs the same change in the other.
 */
#include "vornix/identity/container.hpp"

#include <cstring>

#include "format_detail.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/text.hpp"
#include "vornix/identity/recovery.hpp"
#include "vornix/identity/store.hpp"
#include "vornix/vault/crypto.hpp"

namespace vornix {
namespace {

using identity_detail::get_u32;
using identity_detail::put_u32;

// Sealing writes the salt at whatever length it was generated, while parsing cuts exactly this
// many characters, so the two must agree.
constexpr std::size_t kSaltChars = 24;
// A container's wraps are two small JSON records; anything larger is damage.
constexpr std::uint32_t kMaxWrapsBytes = 64 * 1024;

// The payload is a view into the caller's file buffer, which must outlive this object; the salt
// and wraps are copies.
struct Layout {
  std::string salt;
  std::optional<IdentityRecoveryState> wraps;
  std::span<const std::uint8_t> payload;
};

// Version 1 is magic 4, version 4, salt 24, so the payload starts at 32. Version 2 adds a 4-byte
// length at 32 and the wraps' JSON at 36. Anything else is read as the layout without a version
// field: salt at 4, payload at 28.
Result<Layout> read_layout(std::span<const std::uint8_t> file) {
  if (file.size() < 32) return fail(std::string(kCorruptAccountFile));
  Layout out;
  std::span<const std::uint8_t> salt;
  // In the layout without a version these bytes are the first four salt characters. Printable text
  // gives a large number, "AAAA" being 0x41414141, so it does not collide with 1 or 2.
  const std::uint32_t version = get_u32(file, 4);
  if (version == 1) {
    salt = file.subspan(8, kSaltChars);
    out.payload = file.subspan(32);
  } else if (version == 2) {
    if (file.size() < 36) return fail(std::string(kCorruptAccountFile));
    salt = file.subspan(8, kSaltChars);
    const std::uint64_t n = get_u32(file, 32);
    // The size test above keeps the subtraction from wrapping. A 100-byte file has 64 bytes after
    // the header, so a claimed length of 65 is refused before the slice is taken.
    if (n > kMaxWrapsBytes || file.size() - 36 < n) return fail(std::string(kCorruptAccountFile));
    const auto json = file.subspan(36, n);
    auto wraps = json::from_text<IdentityRecoveryState>(
        std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
    if (!wraps) return fail(Error(std::string(kCorruptAccountFile)));
    out.wraps = std::move(*wraps);
    out.payload = file.subspan(36 + n);
  } else {
    salt = file.subspan(4, kSaltChars);
    out.payload = file.subspan(28);
  }
  const std::string_view salt_text(reinterpret_cast<const char*>(salt.data()), salt.size());
  if (!is_valid_utf8(salt_text)) return fail("salt inválido");
  out.salt = std::string(salt_text);
  // Plain bytes inside a container would pass the cipher unchanged: refuse them.
  if (!looks_sealed(out.payload)) return fail(std::string(kCorruptAccountFile));
  return out;
}

// One way to the payload's key; tried in order until one opens the payload.
struct Candidate {
  const ExportKeyWrap* wrap = nullptr; // unwrap with `secret`
  std::string secret;
  bool derive = false; // decode_kdf_salt(secret, container salt)
};

} // namespace

Result<std::vector<std::uint8_t>> seal_account_container(const IdentityRecoveryState& recovery, std::string_view password,
                                                         std::span<const std::uint8_t> signed_bundle) {
  // The same salt goes into key resolution and into the header, since opening with a derived key
  // needs it again.
  const std::string salt = fill_random_bytes();
  auto key = TRY(resolve_export_key(recovery, password, salt));
  auto payload = TRY(encrypt_bytes(std::move(key), signed_bundle));
  std::vector<std::uint8_t> out;
  out.insert(out.end(), kContainerMagic.begin(), kContainerMagic.end());
  // The password wrap alone selects version 2. With just a recovery wrap the file is written as
  // version 1 and carries no wraps.
  if (recovery.export_key_wrap_password) {
    // A fresh state holding the two wraps, so no other recovery field reaches the unencrypted
    // header.
    IdentityRecoveryState wraps{.export_key_wrap_password = recovery.export_key_wrap_password,
                                .export_key_wrap_recovery = recovery.export_key_wrap_recovery};
    const std::string json = json::to_text(wraps);
    put_u32(out, 2);
    out.insert(out.end(), salt.begin(), salt.end());
    put_u32(out, static_cast<std::uint32_t>(json.size()));
    out.insert(out.end(), json.begin(), json.end());
  } else {
    put_u32(out, 1);
    out.insert(out.end(), salt.begin(), salt.end());
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<std::vector<std::uint8_t>> open_account_container_bytes(const std::filesystem::path& data_dir,
                                                               std::vector<std::uint8_t> file,
                                                               const std::optional<std::string>& password,
                                                               const std::optional<std::string>& recovery_key) {
  // A file without the magic, or shorter than it, is handed back unchanged as success, so the
  // result may be bytes that were never sealed.
  if (file.size() < 4 || std::memcmp(file.data(), kContainerMagic.data(), 4) != 0) return file;
  const Layout layout = TRY(read_layout(file));
  // An identity that does not load counts as none here.
  std::optional<VornixIdentityDocument> identity;
  if (auto loaded = load_identity(data_dir); loaded) identity = std::move(*loaded);

  // Empty strings count as not given.
  const bool has_password = password && !password->empty();
  const bool has_recovery = recovery_key && !recovery_key->empty();
  std::vector<Candidate> candidates;
  if (has_password) {
    if (identity && identity->recovery.export_key_wrap_password)
      candidates.push_back({.wrap = &*identity->recovery.export_key_wrap_password, .secret = *password});
    // Skips the file's wrap when it equals the local one, which would repeat the same unwrap
    // attempt with the same secret.
    if (layout.wraps && layout.wraps->export_key_wrap_password &&
        !(identity && identity->recovery.export_key_wrap_password == layout.wraps->export_key_wrap_password))
      candidates.push_back({.wrap = &*layout.wraps->export_key_wrap_password, .secret = *password});
    // Added for any password, so a file without wraps can still be opened from its salt. A
    // recovery key has no such derivation and depends on a wrap.
    candidates.push_back({.secret = *password, .derive = true});
  }
  if (has_recovery) {
    // Normalised once, so both recovery wraps are tried with the same text.
    const std::string normal = normalize_recovery_key(*recovery_key);
    if (identity && identity->recovery.export_key_wrap_recovery)
      candidates.push_back({.wrap = &*identity->recovery.export_key_wrap_recovery, .secret = normal});
    if (layout.wraps && layout.wraps->export_key_wrap_recovery &&
        !(identity && identity->recovery.export_key_wrap_recovery == layout.wraps->export_key_wrap_recovery))
      candidates.push_back({.wrap = &*layout.wraps->export_key_wrap_recovery, .secret = normal});
  }
  // Reached with no password, and with either no recovery key or no recovery wrap to use it on.
  // The first message needs a loaded identity; otherwise the general one is given.
  if (candidates.empty()) {
    if (has_recovery && identity) return fail("clave de recuperación no configurada");
    return fail("este archivo requiere contraseña o clave de recuperación");
  }
  std::optional<Error> first_failure;
  for (const auto& c : candidates) {
    auto key = c.derive ? decode_kdf_salt(c.secret, layout.salt) : unwrap_export_key(*c.wrap, c.secret);
    if (!key) {
      // Kept only if nothing failed before, so it cannot replace a decryption error.
      if (!first_failure) first_failure = key.error();
      continue;
    }
    auto plain = decrypt_bytes(std::move(*key), layout.payload);
    if (plain) return plain;
    // A decryption failure says more than a wrap that did not open: it wins.
    if (!first_failure || !first_failure->message().starts_with("descifrado")) first_failure = plain.error();
  }
  // Set by now: the list was not empty, and each failed attempt leaves an error behind.
  return fail(*first_failure);
}

// Reads the file in a single attempt; a read failure is returned before any key is tried.
Result<std::vector<std::uint8_t>> open_account_container(const std::filesystem::path& data_dir, const std::filesystem::path& path,
                                                         const std::optional<std::string>& password,
                                                         const std::optional<std::string>& recovery_key) {
  auto file = TRY(read_file_with_retry(path, FileEnv{.attempts = 1}));
  return open_account_container_bytes(data_dir, std::move(file), password, recovery_key);
}

} // namespace vornix
