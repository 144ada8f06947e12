#pragma once

// Profile locks: {data folder}/.locks/{profile id}.lock, one per profile in use by a process.
//
// The file records its owner (pid, host, time) for people and messages; the owner's liveness is the
// advisory flock the owner holds on the file for as long as its session lasts. A process that dies
// drops its flock with it, so its file is stale at once, even when the recorded pid has since been
// given to another process.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

inline constexpr std::string_view kLocksFolderName = ".locks";

struct LockDocument {
  std::uint32_t pid = 0;
  std::string profile_id;
  std::string hostname;
  std::string acquired_at; // RFC 3339, UTC

  friend bool operator==(const LockDocument&, const LockDocument&) = default;
};

class LockError {
public:
  enum class Kind : std::uint8_t { Locked, Io, Corrupt };

  static LockError locked(std::string hostname, std::uint32_t pid);
  static LockError io(Error cause);
  static LockError corrupt(std::string message);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::uint32_t pid() const { return pid_; }
  [[nodiscard]] const std::string& hostname() const { return hostname_; }
  // "perfil bloqueado por otro proceso Vornix (pid {pid} en {hostname})", "error de E/S: …",
  // "lock corrupto: …".
  [[nodiscard]] std::string text() const;
  [[nodiscard]] Error to_error() const { return Error(text()); }

private:
  LockError(Kind kind, std::string hostname, std::uint32_t pid, std::string detail)
      : kind_(kind), hostname_(std::move(hostname)), pid_(pid), detail_(std::move(detail)) {}
  Kind kind_;
  std::string hostname_;
  std::uint32_t pid_ = 0;
  std::string detail_;
};

template <class T>
using LockResult = std::expected<T, LockError>;

// The open, flocked descriptor behind a lock; closing it gives the lock up.
class HeldProfileLock;

// What a successful acquisition returns. Copies share the one held descriptor; the flock is given up
// when the last copy goes. Dropping it never deletes the file: release_profile_lock does.
struct ProfileLockGuard {
  std::filesystem::path lock_path;
  std::string profile_id;
  std::shared_ptr<HeldProfileLock> held;
};

// {data folder}/.locks/{id}.lock
[[nodiscard]] std::filesystem::path profile_lock_path(const std::filesystem::path& data_dir, std::string_view profile_id);

// The machine name recorded in new locks (the host name; "linux" when it cannot be read).
[[nodiscard]] std::string lock_hostname();

// Missing file: none. Other read failure: Io. Text that is not a LockDocument: Corrupt.
[[nodiscard]] LockResult<std::optional<LockDocument>> read_lock_document(const std::filesystem::path& path);

// Pretty JSON (two spaces), keys pid, profile_id, hostname, acquired_at, no final newline.
[[nodiscard]] std::string lock_document_text(const LockDocument& doc);

// Takes the profile's lock for this process. Fails with Locked (the recorded owner) while another
// process, or another acquisition in this process that still holds it, keeps its flock; takes over a
// file whose flock nobody holds, whatever it records. The id must be a plain folder name.
// Any thread.
[[nodiscard]] LockResult<ProfileLockGuard> acquire_profile_lock(const std::filesystem::path& data_dir,
                                                                std::string_view profile_id);

// Deletes the lock file (a failure is ignored) and then gives up the flock of this guard.
void release_profile_lock(ProfileLockGuard& guard);

// True while some process (this one included) holds the flock of this lock file.
[[nodiscard]] bool is_profile_lock_held(const std::filesystem::path& lock_path);

// Start-up sweep of {data folder}/.locks and of .locks in every folder of {data folder}/profiles:
// deletes each "*.lock" file that no process holds (flock), except one that records this process's
// pid. Never fails. Then runs `instance_check` on the data folder and returns its answer (true
// without one).
bool clear_stale_profile_locks(const std::filesystem::path& data_dir,
                               const std::function<bool(const std::filesystem::path&)>& instance_check = {});
// The sweep of one .locks folder.
void clear_stale_locks_in_folder(const std::filesystem::path& locks_dir);

} // namespace vornix

namespace vornix::json {

template <>
struct Record<LockDocument> {
  static constexpr std::string_view name = "LockDocument";
  static constexpr auto fields = std::tuple{required("pid", &LockDocument::pid),
                                            required("profile_id", &LockDocument::profile_id),
                                            required("hostname", &LockDocument::hostname),
                                            required("acquired_at", &LockDocument::acquired_at)};
};

} // namespace vornix::json
