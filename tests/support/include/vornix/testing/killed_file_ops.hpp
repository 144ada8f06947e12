#pragma once

// A FileOps that passes every call to the real file system until the first write at an offset: that one writes
// half of its bytes, then the process is killed (SIGKILL), as a power cut or a kill -9 halfway through rewriting a
// file would leave it. For death tests of a rewrite's recovery.

#include <signal.h>
#include <unistd.h>

#include "vornix/base/file_ops.hpp"

namespace vornix::testing {

class KilledHalfwayOps final : public FileOps {
public:
  Status write_file(const std::filesystem::path& p, std::span<const std::uint8_t> b, bool s) const override {
    return real_file_ops().write_file(p, b, s);
  }
  Status append_file(const std::filesystem::path& p, std::span<const std::uint8_t> b) const override {
    return real_file_ops().append_file(p, b);
  }
  Status rename(const std::filesystem::path& f, const std::filesystem::path& t) const override {
    return real_file_ops().rename(f, t);
  }
  Status copy_file(const std::filesystem::path& f, const std::filesystem::path& t) const override {
    return real_file_ops().copy_file(f, t);
  }
  Status remove_file(const std::filesystem::path& p) const override { return real_file_ops().remove_file(p); }
  Status create_directories(const std::filesystem::path& p) const override { return real_file_ops().create_directories(p); }
  Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& p) const override {
    return real_file_ops().read_file(p);
  }
  Result<FileMetadata> metadata(const std::filesystem::path& p) const override { return real_file_ops().metadata(p); }
  Status create_new_file(const std::filesystem::path& p, std::span<const std::uint8_t> b, std::uint32_t m) const override {
    return real_file_ops().create_new_file(p, b, m);
  }
  Status sync_directory(const std::filesystem::path& p) const override { return real_file_ops().sync_directory(p); }
  Status write_at(int fd, std::span<const std::uint8_t> b, std::uint64_t offset) const override {
    (void)real_file_ops().write_at(fd, b.first(b.size() / 2), offset);
    ::kill(::getpid(), SIGKILL);
    return {};
  }
};

} // namespace vornix::testing
