/*
 * Guards saves of the profiles registry with a lock that never waits, and creates or reads back a
 * profile's identity manifest. A save takes the process-wide lock for writing, and contention,
 * poisoning and write failures all come back as one error type that converts to the general one.
 * An exception that unwinds through a write guard poisons the lock, and later attempts to take it
 * are then refused. The identity manifest does not use that lock: it is read from disk when
 * present, otherwise built and written.
 */
#include "vornix/profiles/manifest.hpp"

#include <fmt/format.h>

#include <exception>

#include "paths_files.hpp"
#include "vornix/base/clock.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/siphash.hpp"
#include "vornix/base/time.hpp"

namespace vornix {

namespace fs = std::filesystem;

std::string SpotError::text() const {
  switch (kind_) {
  case Kind::Busy: return std::string(kSpotBusyText);
  case Kind::Poisoned: return std::string(kSpotPoisonedText);
  case Kind::Io: return error_.message();
  }
  return error_.message();
}

Error SpotError::to_error() const {
  if (kind_ == Kind::Io) return error_;
  return Error(text());
}

// ---- spot_lock ------------------------------------------------------------------------------

SpotLock::ReadGuard::~ReadGuard() {
  if (lock_ != nullptr) lock_->mutex_.unlock_shared();
}

SpotLock::WriteGuard::~WriteGuard() {
  if (lock_ == nullptr) return;
  // The count saved at acquisition tells unwinding from a normal exit: taken at 1 inside a cleanup
  // and released at 1, the lock stays usable; taken at 0 and released at 1, it is poisoned. The
  // flag is set before the unlock so the next holder sees it.
  if (std::uncaught_exceptions() > exceptions_) lock_->poisoned_.store(true);
  lock_->mutex_.unlock();
}

SpotResult<SpotLock::ReadGuard> SpotLock::try_read() {
  if (poisoned_.load()) return std::unexpected(SpotError::poisoned());
  if (!mutex_.try_lock_shared()) return std::unexpected(SpotError::busy());
  // A writer may have poisoned the lock between the first check and the acquisition, so the flag
  // is read again while holding it.
  if (poisoned_.load()) {
    mutex_.unlock_shared();
    return std::unexpected(SpotError::poisoned());
  }
  return ReadGuard(this);
}

SpotResult<SpotLock::WriteGuard> SpotLock::try_write() {
  if (poisoned_.load()) return std::unexpected(SpotError::poisoned());
  if (!mutex_.try_lock()) return std::unexpected(SpotError::busy());
  if (poisoned_.load()) {
    mutex_.unlock();
    return std::unexpected(SpotError::poisoned());
  }
  return WriteGuard(this, std::uncaught_exceptions());
}

bool SpotLock::poisoned() const { return poisoned_.load(); }

SpotLock& spot_lock() {
  static SpotLock lock;
  return lock;
}

SpotResult<void> save_root_manifest(const fs::path& data_dir, const ProfilesRegistry& registry, const FileEnv& files) {
  auto guard = spot_lock().try_write();
  if (!guard) return std::unexpected(guard.error());
  // A write that fails by returning an error does not poison the lock; only an exception does.
  if (auto st = save_profiles_registry(data_dir, registry, files); !st)
    return std::unexpected(SpotError::io(std::move(st.error()), kSpotWriteContext));
  return {};
}

std::string identity_fingerprint(std::string_view profile_id, std::string_view slug) {
  std::string bytes;
  bytes.reserve(profile_id.size() + slug.size() + 2);
  bytes.append(profile_id);
  // The separator keeps the field boundary in the hash: without it, "ab" + "c" and "a" + "bc"
  // would give the same bytes.
  bytes.push_back('\xff');
  bytes.append(slug);
  bytes.push_back('\xff');
  return fmt::format("{:016x}", siphash13(0, 0, bytes));
}

// ---- identity manifest ----------------------------------------------------------------------

IdentityManifest new_identity_manifest(std::string_view profile_id, std::string_view slug,
                                       std::string_view display_name) {
  // Read once, so both timestamps of a new manifest are equal.
  const std::string now = rfc3339(system_clock().now());
  return IdentityManifest{.schema_version = 1,
                          .profile_id = std::string(profile_id),
                          .slug = std::string(slug),
                          .display_name = std::string(display_name),
                          .public_fingerprint = identity_fingerprint(profile_id, slug),
                          .created_at = now,
                          .updated_at = now};
}

Result<IdentityManifest> ensure_identity_manifest(const fs::path& manifest_path, std::string_view profile_id,
                                                  std::string_view slug, std::string_view display_name) {
  std::error_code ec;
  (void)fs::status(manifest_path, ec);
  if (!ec && fs::exists(manifest_path, ec)) {
    auto bytes = TRY_CTX(fmt::format("leer {}", path_to_text(manifest_path)), real_file_ops().read_file(manifest_path));
    // A file that does not parse is returned as an error, not replaced by a new manifest.
    auto parsed = TRY_CTX(fmt::format("parsear {}", path_to_text(manifest_path)),
                          parse_strict_json<IdentityManifest>(
                              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    return parsed;
  }
  IdentityManifest manifest = new_identity_manifest(profile_id, slug, display_name);
  TRY(write_profile_file_atomic(manifest_path, json::to_text(manifest, json::Style::Pretty)));
  return manifest;
}

} // namespace vornix
