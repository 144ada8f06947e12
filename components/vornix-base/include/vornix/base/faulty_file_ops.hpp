#pragma once

// A FileOps that passes every call to the real file system, except that the chosen kind of call
// fails a set number of times with a chosen errno first. Stands in for another process holding a
// file open (a sharing failure cannot be provoked under root) or for a second file system.

#include <array>
#include <atomic>
#include <cstddef>

#include "vornix/base/file_ops.hpp"

namespace vornix {

enum class FileOp : std::uint8_t { Write, Append, Rename, Copy, Remove, CreateDirs, Read, Metadata, CreateNew, SyncDir, WriteAt };
inline constexpr std::size_t kFileOpCount = 11;

class FaultyFileOps final : public FileOps {
public:
  // The next `times` calls of `op` fail with `errnum` without touching the disk; negative means always.
  void fail(FileOp op, int errnum, int times);
  // The same after the next `passing` calls of `op` went through.
  void fail_after(FileOp op, int passing, int errnum, int times);
  // What available_bytes answers from now on, whatever the disk holds (a small disk, under root).
  void limit_available_bytes(std::uint64_t bytes);
  // How many calls of `op` were made, failed ones included.
  [[nodiscard]] int calls(FileOp op) const;

  [[nodiscard]] Status write_file(const std::filesystem::path &path, std::span<const std::uint8_t> bytes,
                                  bool sync) const override;
  [[nodiscard]] Status append_file(const std::filesystem::path &path, std::span<const std::uint8_t> bytes) const override;
  [[nodiscard]] Status rename(const std::filesystem::path &from, const std::filesystem::path &to) const override;
  [[nodiscard]] Status copy_file(const std::filesystem::path &from, const std::filesystem::path &to) const override;
  [[nodiscard]] Status remove_file(const std::filesystem::path &path) const override;
  [[nodiscard]] Status create_directories(const std::filesystem::path &path) const override;
  [[nodiscard]] Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path &path) const override;
  [[nodiscard]] Result<FileMetadata> metadata(const std::filesystem::path &path) const override;
  [[nodiscard]] Status create_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                       std::uint32_t mode) const override;
  [[nodiscard]] Status sync_directory(const std::filesystem::path& path) const override;
  [[nodiscard]] Result<std::uint64_t> available_bytes(const std::filesystem::path& folder) const override;
  [[nodiscard]] Status write_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) const override;

private:
  struct Plan {
    std::atomic<int> errnum{0};
    std::atomic<int> passing{0};
    std::atomic<int> remaining{0};
    std::atomic<int> calls{0};
  };
  std::atomic<std::int64_t> available_{-1}; // -1: the real answer
  // The injected error for this call, or 0 to pass through.
  int next_fault(FileOp op) const;
  mutable std::array<Plan, kFileOpCount> plans_{};
};

} // namespace vornix
