/*
 * Passes file operations on to the real ones unless a planned fault is due, in which case the
 * planned error is returned and the disk is not touched. Each kind of operation has its own plan
 * and call counter, and next_fault consults them before the real call. The free-space answer
 * stands apart: it has a limit of its own and takes no part in plans or counts.
 */
#include "vornix/base/faulty_file_ops.hpp"

namespace vornix {

void FaultyFileOps::fail(FileOp op, int errnum, int times) { fail_after(op, 0, errnum, times); }

// fail_after(FileOp::Write, 2, ENOSPC, 1) lets two writes pass, fails the third and lets the
// fourth pass; a negative `times` fails without end. `errnum` must not be 0, which the callers
// read as no fault. A new plan replaces the old one but keeps the call count.
void FaultyFileOps::fail_after(FileOp op, int passing, int errnum, int times) {
  Plan &p = plans_[static_cast<std::size_t>(op)];
  p.errnum = errnum;
  p.passing = passing;
  p.remaining = times;
}

void FaultyFileOps::limit_available_bytes(std::uint64_t bytes) { available_ = static_cast<std::int64_t>(bytes); }

Result<std::uint64_t> FaultyFileOps::available_bytes(const std::filesystem::path& folder) const {
  // A negative value means no limit; 0 is a real limit and reports a full disk.
  if (const auto limit = available_.load(); limit >= 0) return static_cast<std::uint64_t>(limit);
  return real_file_ops().available_bytes(folder);
}

Status FaultyFileOps::write_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) const {
  if (int e = next_fault(FileOp::WriteAt)) return std::unexpected(Error::from_errno(e));
  return real_file_ops().write_at(fd, bytes, offset);
}

int FaultyFileOps::calls(FileOp op) const { return plans_[static_cast<std::size_t>(op)].calls.load(); }

// Returns the error for this call, or 0 to let it through; passes are used up before failures.
int FaultyFileOps::next_fault(FileOp op) const {
  Plan &p = plans_[static_cast<std::size_t>(op)];
  // Counted before the outcome is known, so failed calls are included.
  ++p.calls;
  // A failed exchange reloads `pass`, so threads calling at once never use the same pass twice.
  for (int pass = p.passing.load(); pass > 0;)
    if (p.passing.compare_exchange_weak(pass, pass - 1)) return 0;
  int left = p.remaining.load();
  while (left != 0) {
    // A negative count is never lowered, hence the endless fault.
    if (left < 0) return p.errnum;
    if (p.remaining.compare_exchange_weak(left, left - 1)) return p.errnum;
  }
  return 0;
}

Status FaultyFileOps::write_file(const std::filesystem::path &path, std::span<const std::uint8_t> bytes, bool sync) const {
  if (int e = next_fault(FileOp::Write)) return std::unexpected(Error::from_errno(e));
  return real_file_ops().write_file(path, bytes, sync);
}

Status FaultyFileOps::append_file(const std::filesystem::path &path, std::span<const std::uint8_t> bytes) const {
  if (int e = next_fault(FileOp::Append)) return std::unexpected(Error::from_errno(e));
  return real_file_ops().append_file(path, bytes);
}

Status FaultyFileOps::rename(const std::filesystem::path &from, const std::filesystem::path &to) const {
  if (int e = next_fault(FileOp::Rename)) return std::unexpected(Error::from_errno(e));
  return real_file_ops().rename(from, to);
}

Status FaultyFileOps::copy_file(const std::filesystem::path &from, const std::filesystem::path &to) const {
  if (int e = next_fault(FileOp::Copy)) return std::unexpected(Error::from_errno(e));
  return real_file_ops().copy_file(from, to);
}

Status FaultyFileOps::remove_file(const std::filesystem::path &path) const {
  if (int e = next_fault(FileOp::Remove)) return std::unexpected(Error::from_errno(e));
  return real_file_ops().remove_file(path);
}

Status FaultyFileOps::create_directories(const std::filesystem::path &path) const {
  if (int e = next_fault(FileOp::CreateDirs)) return std::unexpected(Error::from_errno(e));
  return real_file_ops().create_directories(path);
}

Result<std::vector<std::uint8_t>> FaultyFileOps::read_file(const std::filesystem::path &path) const {
  if (int e = next_fault(FileOp::Read)) return std::unexpected(Error::from_errno(e));
  return real_file_ops().read_file(path);
}

Result<FileMetadata> FaultyFileOps::metadata(const std::filesystem::path &path) const {
  if (int e = next_fault(FileOp::Metadata)) return std::unexpected(Error::from_errno(e));
  return real_file_ops().metadata(path);
}

Status FaultyFileOps::create_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                      std::uint32_t mode) const {
  if (int e = next_fault(FileOp::CreateNew)) return std::unexpected(Error::from_errno(e));
  return real_file_ops().create_new_file(path, bytes, mode);
}

Status FaultyFileOps::sync_directory(const std::filesystem::path& path) const {
  if (int e = next_fault(FileOp::SyncDir)) return std::unexpected(Error::from_errno(e));
  return real_file_ops().sync_directory(path);
}

} // namespace vornix
