#pragma once

// The root-manifest lock around profiles.json and the per-profile identity manifest (manifest.vornix).
//
// spot_lock is one process-wide reader/writer lock that is only ever tried: a conflicting holder gives
// Busy at once, and a write section left by an exception poisons it for the rest of the process.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <atomic>
#include <expected>
#include <shared_mutex>
#include <utility>
#include <string>
#include <string_view>
#include <tuple>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/profiles/registry.hpp"

namespace vornix {

inline constexpr std::string_view kSpotBusyText = "PROFILE_BUSY: manifest raíz ocupado — reintenta en un momento";
inline constexpr std::string_view kSpotPoisonedText = "PROFILE_SPOT_POISONED: lock del manifest inválido";
inline constexpr std::string_view kSpotReadContext = "leer manifest SPOT";
inline constexpr std::string_view kSpotWriteContext = "escribir manifest SPOT";

class SpotError {
public:
  enum class Kind : std::uint8_t { Busy, Poisoned, Io };

  static SpotError busy() { return SpotError(Kind::Busy, {}); }
  static SpotError poisoned() { return SpotError(Kind::Poisoned, {}); }
  // `cause` gets `context` ("leer manifest SPOT" / "escribir manifest SPOT") in front.
  static SpotError io(Error cause, std::string_view context) {
    return SpotError(Kind::Io, std::move(cause).context(std::string(context)));
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The front-end's text: the fixed texts, or the context phrase alone for Io.
  [[nodiscard]] std::string text() const;
  // The error with its causes, for logs (Io keeps its cause chain).
  [[nodiscard]] Error to_error() const;

private:
  SpotError(Kind kind, Error error) : kind_(kind), error_(std::move(error)) {}
  Kind kind_;
  Error error_;
};

template <class T>
using SpotResult = std::expected<T, SpotError>;

// ---- spot_lock ------------------------------------------------------------------------------

class SpotLock {
public:
  class ReadGuard {
  public:
    ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard();

  private:
    friend class SpotLock;
    explicit ReadGuard(SpotLock* l) : lock_(l) {}
    SpotLock* lock_;
  };

  // Poisons the lock when released while an exception leaves the section that took it.
  class WriteGuard {
  public:
    WriteGuard(WriteGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), exceptions_(o.exceptions_) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard();

  private:
    friend class SpotLock;
    WriteGuard(SpotLock* l, int exceptions) : lock_(l), exceptions_(exceptions) {}
    SpotLock* lock_;
    int exceptions_;
  };

  // Any thread; never waits. Poisoned, else Busy when a conflicting holder is present.
  [[nodiscard]] SpotResult<ReadGuard> try_read();
  [[nodiscard]] SpotResult<WriteGuard> try_write();
  [[nodiscard]] bool poisoned() const;

private:
  std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// The single lock of the process.
[[nodiscard]] SpotLock& spot_lock();

// Tries spot_lock for writing and saves; Io carries "escribir manifest SPOT". Touches no registry cache.
[[nodiscard]] SpotResult<void> save_root_manifest(const std::filesystem::path& data_dir, const ProfilesRegistry& registry,
                                                  const FileEnv& files = {});

// ---- identity manifest ----------------------------------------------------------------------

inline constexpr std::string_view kIdentityManifestFileName = "manifest.vornix";

struct IdentityManifest {
  std::uint32_t schema_version = 1;
  std::string profile_id;
  std::string slug;
  std::string display_name;
  std::string public_fingerprint;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const IdentityManifest&, const IdentityManifest&) = default;
};

// SipHash-1-3 (keys 0, 0) over id, 0xFF, slug, 0xFF, as 16 lower-case hex digits.
[[nodiscard]] std::string identity_fingerprint(std::string_view profile_id, std::string_view slug);

[[nodiscard]] IdentityManifest new_identity_manifest(std::string_view profile_id, std::string_view slug,
                                                     std::string_view display_name);
// Returns the stored manifest when the file exists ("leer <path>" / "parsear <path>" when it does not
// read), else writes a new one through manifest.vornix.tmp and returns it.
[[nodiscard]] Result<IdentityManifest> ensure_identity_manifest(const std::filesystem::path& manifest_path,
                                                                std::string_view profile_id, std::string_view slug,
                                                                std::string_view display_name);

} // namespace vornix

namespace vornix::json {

template <>
struct Record<IdentityManifest> {
  static constexpr std::string_view name = "IdentityManifest";
  static constexpr auto fields = std::tuple{required("schema_version", &IdentityManifest::schema_version),
                                            required("profile_id", &IdentityManifest::profile_id),
                                            required("slug", &IdentityManifest::slug),
                                            required("display_name", &IdentityManifest::display_name),
                                            required("public_fingerprint", &IdentityManifest::public_fingerprint),
                                            required("created_at", &IdentityManifest::created_at),
                                            required("updated_at", &IdentityManifest::updated_at)};
};

} // namespace vornix::json
