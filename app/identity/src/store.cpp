/*
 * Keeps the identity document on disk with its private key sealed under a device key that lives in
 * a separate file in the same directory. Loads, saves and updates take the turn for the identity
 * file, then work through load_in_turn and save_in_turn, which expect it to be held already.
 * Loading opens the sealed key, so callers see plain text; saving seals a copy. The mark functions
 * are read-change-write cycles through update_identity; without an identity they succeed and write
 * nothing.
 */
#include "vornix/identity/store.hpp"

#include <sodium.h>

#include <array>
#include <chrono>
#include <limits>
#include <mutex>
#include <system_error>
#include <vector>

#include "store_detail.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/private_folders.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

// The enum value is the index, so the order must follow the enum. These texts are written to the
// identity as the change reason.
constexpr std::array<std::string_view, 6> kReasons = {"playlist_modified", "settings_changed", "theme_changed",
                                                      "scene_changed",     "track_imported",   "identity_updated"};

// The sealed form starts with a mark holding ':', which no base64 text contains.
constexpr std::string_view kSealedMark = "vxk1:";
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kDeviceKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;

const FileEnv kOneAttempt{.attempts = 1};

// Wipes its bytes on destruction. Moving the array copies it, so a moved-from object still holds
// the key until its own destructor runs.
struct DeviceKey {
  std::array<std::uint8_t, kDeviceKeyBytes> bytes{};
  ~DeviceKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

// An absent file gives an empty optional; other read failures and a wrong length are errors. The
// difference matters to device_key_for_writing, which makes a key only when none exists, since a
// fresh key could not open what the old one sealed.
Result<std::optional<DeviceKey>> read_device_key(const fs::path& data_dir) {
  const fs::path path = data_dir / kIdentityDeviceKeyName;
  (void)make_file_private(path);
  auto raw = read_file_with_retry(path, kOneAttempt);
  if (!raw) {
    if (raw.error().not_found()) return std::optional<DeviceKey>{};
    return fail(raw.error());
  }
  if (raw->size() != kDeviceKeyBytes) {
    sodium_memzero(raw->data(), raw->size());
    return fail("clave del dispositivo dañada");
  }
  std::optional<DeviceKey> key{std::in_place};
  std::copy(raw->begin(), raw->end(), key->bytes.begin());
  sodium_memzero(raw->data(), raw->size());
  return key;
}

Result<DeviceKey> device_key_for_writing(const fs::path& data_dir) {
  auto existing = TRY(read_device_key(data_dir));
  if (existing) return std::move(*existing);
  DeviceKey key;
  random_bytes(key.bytes);
  auto made = real_file_ops().create_new_file(data_dir / kIdentityDeviceKeyName, key.bytes, kPrivateFileMode);
  if (!made) {
    // Another writer made it first: use theirs, never two keys.
    if (!made.error().is(std::errc::file_exists)) return fail(made.error());
    auto theirs = TRY(read_device_key(data_dir));
    if (!theirs) return fail("clave del dispositivo ausente");
    return std::move(*theirs);
  }
  return key;
}

// The result is the mark, then base64 of a 24-byte nonce, the ciphertext and a 16-byte tag. A
// 44-character key gives 24 + 44 + 16 = 84 bytes, or 112 base64 characters.
Result<std::string> seal_private_key(const fs::path& data_dir, std::string_view plain) {
  auto key = TRY(device_key_for_writing(data_dir));
  std::vector<std::uint8_t> out(kNonceBytes + plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  // Each save needs a fresh nonce, because reusing one under the same key would break the cipher's
  // secrecy.
  randombytes_buf(out.data(), kNonceBytes);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonceBytes, &written,
                                             reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nullptr, 0,
                                             nullptr, out.data(), key.bytes.data());
  return std::string(kSealedMark) + base64_encode(std::span<const std::uint8_t>(out));
}

// The caller must have checked the mark, which is cut off here by length alone.
Result<std::string> open_private_key(const fs::path& data_dir, std::string_view sealed) {
  auto key = TRY(read_device_key(data_dir));
  if (!key) return fail("clave del dispositivo ausente");
  auto raw = base64_decode(sealed.substr(kSealedMark.size()));
  // Without the minimum length the subtraction below would wrap to a huge size.
  if (!raw || raw->size() < kNonceBytes + crypto_aead_xchacha20poly1305_ietf_ABYTES) return fail("clave privada sellada dañada");
  std::string plain(raw->size() - kNonceBytes - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &len, nullptr,
                                                 raw->data() + kNonceBytes, raw->size() - kNonceBytes, nullptr, 0, raw->data(),
                                                 key->bytes.data()) != 0)
    return fail("clave privada sellada no abre con la clave de este dispositivo");
  plain.resize(len);
  return plain;
}

} // namespace

fs::path identity_file_path(const fs::path& data_dir) { return data_dir / kIdentityFileName; }

std::string_view change_reason_text(IdentityChangeReason reason) { return kReasons[static_cast<std::size_t>(reason)]; }

std::optional<IdentityChangeReason> change_reason_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kReasons.size(); ++i)
    if (kReasons[i] == text) return static_cast<IdentityChangeReason>(i);
  return std::nullopt;
}

std::string identity_timestamp() { return rfc3339(std::chrono::system_clock::now()); }

namespace identity_detail {

// The lock lasts as long as the returned object, so callers must keep it in a named variable until
// their last file access.
std::unique_lock<std::mutex> take_identity_turn(const fs::path& data_dir) { return take_file_turn(identity_file_path(data_dir)); }

Result<std::optional<VornixIdentityDocument>> load_in_turn(const fs::path& data_dir) {
  const fs::path path = identity_file_path(data_dir);
  std::error_code ec;
  const auto st = fs::status(path, ec);
  // A missing or non-regular file means no identity, not an error.
  if (ec || !fs::is_regular_file(st)) return std::optional<VornixIdentityDocument>{};
  (void)make_file_private(path);
  auto text = read_to_string_with_retry(path, kOneAttempt);
  if (!text) return fail(std::move(text.error()).context("leer " + path_to_text(path)));
  auto doc = parse_identity_document(*text);
  if (!doc) return fail(std::move(doc.error()).context("parse identity"));
  // A key without the mark is taken as plain text, and the next save seals it.
  if (doc->private_key.starts_with(kSealedMark)) {
    auto plain = open_private_key(data_dir, doc->private_key);
    if (!plain) return fail(std::move(plain.error()).context("parse identity"));
    doc->private_key = std::move(*plain);
  }
  // Raised in memory only, until the next save; a higher number is kept.
  if (doc->schema_version < kIdentitySchemaVersion) doc->schema_version = kIdentitySchemaVersion;
  return std::optional<VornixIdentityDocument>(std::move(*doc));
}

Status save_in_turn(const fs::path& data_dir, const VornixIdentityDocument& doc) {
  std::error_code ec;
  make_private_directories(data_dir, ec);
  if (ec) return fail(Error::from_code(ec));
  const fs::path path = identity_file_path(data_dir);
  std::string text;
  // An empty key is stored as it is, so no device key file is made for it.
  if (doc.private_key.empty()) {
    text = serialize_identity_document(doc);
  } else {
    VornixIdentityDocument stored = doc;
    auto sealed = seal_private_key(data_dir, stored.private_key);
    // Wiped before the result is checked, so the failure path does not leave the plain key in
    // stored either.
    sodium_memzero(stored.private_key.data(), stored.private_key.size());
    if (!sealed) return fail(std::move(sealed.error()).context("escribir " + path_to_text(path)));
    stored.private_key = std::move(*sealed);
    text = serialize_identity_document(stored);
  }
  TRY_CTX("escribir " + path_to_text(path), write_json_atomic(path, text, kOneAttempt));
  // The atomic write keeps a replaced file's mode; the identity file is private whatever it was.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
  return {};
}

} // namespace identity_detail

using namespace identity_detail;

Result<std::optional<VornixIdentityDocument>> load_identity(const fs::path& data_dir) {
  auto turn = take_identity_turn(data_dir);
  return load_in_turn(data_dir);
}

Status save_identity(const fs::path& data_dir, const VornixIdentityDocument& doc) {
  auto turn = take_identity_turn(data_dir);
  return save_in_turn(data_dir, doc);
}

// Returns false, without calling change, when there is no identity; a failing change saves
// nothing. change runs with the turn held, so it must not call functions that take the turn for
// the same directory, or it would block on itself.
Result<bool> update_identity(const fs::path& data_dir, const std::function<Status(VornixIdentityDocument&)>& change) {
  auto turn = take_identity_turn(data_dir);
  auto doc = TRY(load_in_turn(data_dir));
  if (!doc) return false;
  TRY(change(*doc));
  TRY(save_in_turn(data_dir, *doc));
  return true;
}

// change gets an empty optional when there is no identity. If it returns an empty one, nothing is
// written, even if it altered the loaded document.
Result<std::optional<VornixIdentityDocument>> update_or_create_identity(
    const fs::path& data_dir,
    const std::function<Result<std::optional<VornixIdentityDocument>>(std::optional<VornixIdentityDocument>&)>& change) {
  auto turn = take_identity_turn(data_dir);
  auto doc = TRY(load_in_turn(data_dir));
  auto next = TRY(change(doc));
  if (next) TRY(save_in_turn(data_dir, *next));
  return next;
}

namespace {
void record_change(VornixIdentityDocument& doc, std::string reason) {
  // Stays at the maximum, as wrapping to 0 would look like the state after an export.
  if (doc.change_counter != std::numeric_limits<std::uint64_t>::max()) ++doc.change_counter;
  doc.last_change_reason = std::move(reason);
}
} // namespace

Status mark_identity_changed(const fs::path& data_dir, IdentityChangeReason reason) {
  return mark_identity_changed_text(data_dir, change_reason_text(reason));
}

Status mark_identity_changed_text(const fs::path& data_dir, std::string_view reason) {
  TRY(update_identity(data_dir, [&](VornixIdentityDocument& doc) -> Status {
    record_change(doc, std::string(reason));
    return {};
  }));
  return {};
}

Status mark_identity_exported(const fs::path& data_dir) {
  TRY(update_identity(data_dir, [&](VornixIdentityDocument& doc) -> Status {
    const std::string now = identity_timestamp();
    doc.last_exported_at = now;
    doc.last_synced_at = now;
    doc.change_counter = 0;
    doc.last_change_reason.reset();
    return {};
  }));
  return {};
}

Status mark_identity_imported(const fs::path& data_dir, std::optional<std::string_view> peer_name) {
  TRY(update_identity(data_dir, [&](VornixIdentityDocument& doc) -> Status {
    const std::string now = identity_timestamp();
    doc.last_import_at = now;
    doc.last_synced_at = now;
    doc.change_counter = 0;
    doc.last_change_reason.reset();
    // An absent or empty name keeps the last known peer.
    if (peer_name && !peer_name->empty()) doc.last_peer_name = std::string(*peer_name);
    return {};
  }));
  return {};
}

// A non-blank reason counts as one change and delta is ignored. Otherwise delta defaults to 1 and
// is capped at 100: 250 gives 100, and 0 does nothing. Each step is a full load and save, and an
// error midway leaves the earlier steps saved.
Status bump_identity_change_counter(const fs::path& data_dir, std::optional<std::uint64_t> delta,
                                    const std::optional<std::string>& reason) {
  if (reason && !trim_white_space(*reason).empty()) {
    if (auto known = change_reason_from_text(*reason)) return mark_identity_changed(data_dir, *known);
    return mark_identity_changed_text(data_dir, *reason);
  }
  const std::uint64_t n = std::min<std::uint64_t>(delta.value_or(1), 100);
  for (std::uint64_t i = 0; i < n; ++i) TRY(mark_identity_changed(data_dir, IdentityChangeReason::SettingsChanged));
  return {};
}

} // namespace vornix
