#pragma once

// Synchronous file operations for the program's own files: atomic writes through a temporary file
// beside the target, renames with a copy fallback across file systems, and reads that ride out
// short-lived sharing and lock failures.
//
// Retry rule shared by every operation: six attempts; after each failed attempt whose error is
// retryable (is_retryable_error) the thread waits retry_delay(n) (40, 80, 160, 320, 640, 1200 ms),
// the sixth included, and the sixth attempt's error is returned unchanged. Any other error is
// returned at once with no wait. Errors carry the operating system's error_code and no phrase of
// their own; callers add the context.
//
// Any thread. Every atomic write has a temporary file of its own, so two writers of one target
// never tear it: the later rename wins. A load-change-save cycle is not atomic; callers that run such
// cycles on one file from several threads take the file's turn (take_file_turn) around them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/base/text.hpp" // is_valid_utf8, utf8_lossy

namespace vornix {

inline constexpr int kFileRetryAttempts = 6;
// Used only when the attempts ran out without an error to return.
inline constexpr std::string_view kFileRetryExhausted = "reintento de archivo agotado";

// The wait after failed attempt n (0 for the first): min(40 ms × 2^n, 1200 ms).
[[nodiscard]] std::chrono::milliseconds retry_delay(int attempt);
// Sharing, lock and access failures: EACCES, EPERM, EAGAIN/EWOULDBLOCK, ETIMEDOUT, EBUSY, ETXTBSY.
[[nodiscard]] bool is_retryable_error(std::error_code code);
// Source and target on different file systems (EXDEV).
[[nodiscard]] bool is_cross_device_error(std::error_code code);

// What a metadata query gives (symbolic links followed).
struct FileMetadata {
  std::uint64_t size = 0;
  bool is_file = false;
  bool is_directory = false;
  std::uint32_t mode = 0; // permission bits and file type, as stat gives them
  std::chrono::system_clock::time_point modified{};
  std::chrono::system_clock::time_point accessed{};
  std::chrono::system_clock::time_point changed{}; // status change
};

// The single-attempt operations under the retry loop. The real implementation calls the system;
// tests substitute one that fails on cue (FaultyFileOps).
class FileOps {
public:
  virtual ~FileOps() = default;
  // Creates or truncates the file and writes all bytes. `sync` flushes the data to the device.
  [[nodiscard]] virtual Status write_file(const std::filesystem::path &path, std::span<const std::uint8_t> bytes,
                                          bool sync) const = 0;
  // Opens for appending (creating the file) and writes all bytes.
  [[nodiscard]] virtual Status append_file(const std::filesystem::path &path, std::span<const std::uint8_t> bytes) const = 0;
  // Replaces an existing target.
  [[nodiscard]] virtual Status rename(const std::filesystem::path &from, const std::filesystem::path &to) const = 0;
  // Copies the content over the target, creating or truncating it.
  [[nodiscard]] virtual Status copy_file(const std::filesystem::path &from, const std::filesystem::path &to) const = 0;
  [[nodiscard]] virtual Status remove_file(const std::filesystem::path &path) const = 0;
  [[nodiscard]] virtual Status create_directories(const std::filesystem::path &path) const = 0;
  [[nodiscard]] virtual Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path &path) const = 0;
  [[nodiscard]] virtual Result<FileMetadata> metadata(const std::filesystem::path &path) const = 0;
  // Creates a new file with exactly `mode` (the umask does not apply), writes all bytes and flushes
  // them to the device. Fails with EEXIST when anything, a symbolic link included, has that name.
  [[nodiscard]] virtual Status create_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                               std::uint32_t mode) const = 0;
  // Flushes a folder's entries (a rename in it) to the device.
  [[nodiscard]] virtual Status sync_directory(const std::filesystem::path& path) const = 0;
  // The bytes an unprivileged writer may still put on the folder's file system (statvfs's f_bavail).
  [[nodiscard]] virtual Result<std::uint64_t> available_bytes(const std::filesystem::path& folder) const;
  // Writes all bytes at `offset` of an open file (a rewrite's copy, a span written in place).
  [[nodiscard]] virtual Status write_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) const;
};

[[nodiscard]] const FileOps &real_file_ops();

// The seams of the operations below; nullptr means the real one.
struct FileEnv {
  const FileOps *ops = nullptr;
  const Clock *clock = nullptr;
  // Attempts per step under the retry rule; 1 for callers that never retry.
  int attempts = kFileRetryAttempts;
};

[[nodiscard]] inline const FileOps& ops_of(const FileEnv& env) { return env.ops != nullptr ? *env.ops : real_file_ops(); }

// The mode of files and folders that only the user may read: state, settings, secrets.
inline constexpr std::uint32_t kPrivateFileMode = 0600;
inline constexpr std::uint32_t kPrivateDirMode = 0700;

// What the narrowing of a private file reads of it (lstat: a link is not followed).
struct PrivateFileStatus {
  bool is_file = false; // a regular file itself, not a link to one
  std::uint32_t owner = 0;
  std::uint32_t mode = 0; // permission bits
};
// Nothing when there is no entry. The real one reads the entry itself; tests give another.
using PrivateFileStatusFn = std::function<std::optional<PrivateFileStatus>(const std::filesystem::path&)>;

// A state file of ours that an older version made open to others (0644) loses the group's and others'
// bits; a link, anything that is not a regular file and another user's file are left as they are.
// Through an O_PATH descriptor: no ordinary descriptor of the file is closed here (closing one would
// drop the fcntl locks this process holds on it). True when the file is private now; false when it
// is missing, left alone, or cannot be narrowed.
bool make_file_private(const std::filesystem::path& path, const PrivateFileStatusFn& status = {});

// Creates the folder and its missing ancestors, each new one with kPrivateDirMode; folders that
// already exist keep their mode.
[[nodiscard]] Status create_private_directories(const std::filesystem::path& path);

// The stem of an atomic write's temporary files: the target with its extension replaced by "json.tmp"
// (vornix_config.json → vornix_config.json.tmp, state → state.json.tmp, state.txt → state.json.tmp).
// Each write adds "-" and 16 random hex digits of its own.
[[nodiscard]] std::filesystem::path atomic_temp_path(const std::filesystem::path &target);

// Creates the target's folder (private, see create_private_directories), creates a temporary file
// of its own beside the target (never following a link planted there), flushes it, renames it over
// the target and flushes the folder. The new file keeps the mode of the file it replaces, or is
// kPrivateFileMode when there was none. On failure the target keeps its old content and the
// temporary file is removed.
[[nodiscard]] Status write_json_atomic(const std::filesystem::path &target, std::string_view bytes, const FileEnv &env = {});
[[nodiscard]] Status write_json_atomic(const std::filesystem::path &target, std::span<const std::uint8_t> bytes,
                                       const FileEnv &env = {});

// Creates or truncates the file and writes all bytes, under the retry rule. Not atomic.
[[nodiscard]] Status write_file_with_retry(const std::filesystem::path &path, std::string_view bytes, const FileEnv &env = {});
[[nodiscard]] Status write_file_with_retry(const std::filesystem::path &path, std::span<const std::uint8_t> bytes,
                                           const FileEnv &env = {});

// Creates the target's folder and renames source over target under the retry rule. When the
// rename's final error is a cross-device one, copies instead (same rule) and then deletes the source,
// ignoring a failed delete; a failed copy returns the copy's error and leaves the source in place.
[[nodiscard]] Status rename_with_retry(const std::filesystem::path &source, const std::filesystem::path &target,
                                       const FileEnv &env = {});

// The whole file as UTF-8 text; text that is not valid UTF-8 is an EILSEQ error, never retried.
[[nodiscard]] Result<std::string> read_to_string_with_retry(const std::filesystem::path &path, const FileEnv &env = {});
[[nodiscard]] Result<std::vector<std::uint8_t>> read_file_with_retry(const std::filesystem::path &path, const FileEnv &env = {});
[[nodiscard]] Result<FileMetadata> file_metadata_with_retry(const std::filesystem::path &path, const FileEnv &env = {});

// The UTF-8 text of a regular file of at most `max_bytes`, for files a page or a folder may have put in our way.
// What is not a regular file once opened (a FIFO, a device, a socket, a folder) is refused without waiting on it
// ("no es un archivo normal"); a larger file with "el archivo supera …" without reading it all. Links are followed:
// whether one may be is the caller's to decide. Not retried.
[[nodiscard]] Result<std::string> read_small_text_file(const std::filesystem::path& path, std::uintmax_t max_bytes);

// The path with its folder resolved (links followed), so that a folder reached through a link names the
// same place; the path's own folder when that does not resolve. What the turn of a work place is taken on.
[[nodiscard]] std::filesystem::path in_resolved_folder(const std::filesystem::path& path);

// A process-wide turn on one file, for load-change-save cycles that must not interleave. Paths are
// compared as absolute, lexically normal text. Not reentrant: never take the same file's turn twice
// on one thread.
[[nodiscard]] std::unique_lock<std::mutex> take_file_turn(const std::filesystem::path& path);
// The same turn when it is free now; a lock that owns nothing when another holder has it.
[[nodiscard]] std::unique_lock<std::mutex> try_take_file_turn(const std::filesystem::path& path);

// A file's turn across processes: this process's turn on `path` (take_file_turn) and an exclusive flock
// on "<path>.lock" (0600, created when missing; a file of its own, so that renames of `path` never
// drop it). Every reader-writer of a shared state file takes it around a load-change-save cycle;
// given up when the object goes.
class FileHold {
public:
  FileHold(FileHold&&) noexcept;
  FileHold& operator=(FileHold&&) noexcept;
  FileHold(const FileHold&) = delete;
  FileHold& operator=(const FileHold&) = delete;
  ~FileHold();

private:
  friend Result<FileHold> hold_file(const std::filesystem::path& path);
  friend Result<std::optional<FileHold>> try_hold_file(const std::filesystem::path& path);
  FileHold(std::unique_lock<std::mutex> turn, int fd) : turn_(std::move(turn)), fd_(fd) {}
  std::unique_lock<std::mutex> turn_;
  int fd_ = -1;
};
// Waits for the hold. Fails when the lock file cannot be opened.
[[nodiscard]] Result<FileHold> hold_file(const std::filesystem::path& path);
// Nothing when another process (or another holder in this one) has it now; never waits. Takes the
// flock only, not the turn, so it may be tried where this thread already holds the file.
[[nodiscard]] Result<std::optional<FileHold>> try_hold_file(const std::filesystem::path& path);

// How many stamped copies of one damaged file are kept; older ones are removed.
inline constexpr std::size_t kDamagedCopiesKept = 5;

// Keeps a file that does not read (or does not parse) aside before its reader goes on without it:
// copies its bytes, mode kPrivateFileMode, to "<name>.corrupt-<YYYYMMDD_HHMMSS>.bak" beside it
// (UTC, from env.clock; "_2", "_3"... added when that name is taken), then removes the oldest copies
// past kDamagedCopiesKept. When the newest copy already holds the same bytes nothing is copied and
// that copy is returned. The file itself is left where it is: whether defaults replace it is the
// caller's choice. Fails, keeping nothing, when the file cannot be read or the copy not written.
[[nodiscard]] Result<std::filesystem::path> keep_damaged_file_aside(const std::filesystem::path& path, const FileEnv& env = {});
// The same for a file that reads but is about to be replaced or cut down (a restore, a list over its cap):
// "<name>.<why>-<YYYYMMDD_HHMMSS>.bak", the newest kDamagedCopiesKept of each `why` kept.
[[nodiscard]] Result<std::filesystem::path> keep_file_copy_aside(const std::filesystem::path& path, std::string_view why,
                                                                 const FileEnv& env = {});
// The kept copies of `path`, oldest first.
[[nodiscard]] std::vector<std::filesystem::path> damaged_file_copies(const std::filesystem::path& path);

// Opens for appending (creating the file), writes the whole text and closes. One attempt.
[[nodiscard]] Status append_to_file(const std::filesystem::path &path, std::string_view bytes, const FileEnv &env = {});

// The text up to and including its last "}", trimmed of Unicode white space; nothing when there is
// no "}" or the result is empty. Salvages a JSON object followed by stray bytes.
[[nodiscard]] std::optional<std::string> cut_json_after_last_brace(std::string_view text);

// A path as text for files and the front-end (bytes that are not UTF-8 replaced by U+FFFD).
[[nodiscard]] std::string path_to_text(const std::filesystem::path &path);

} // namespace vornix
