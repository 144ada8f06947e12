#include "vornix/db/library_read_handles.hpp"

#include <sys/stat.h>

#include <vector>

namespace vornix {
namespace fs = std::filesystem;
namespace {

// The file as the system knows it: another file put in its place is another library.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

// Handles kept for the next reads; more only while that many threads read at once.
constexpr std::size_t kIdleHandles = 4;

} // namespace

struct LibraryReadHandles::File {
  fs::path path;
  std::optional<FileIdentity> identity; // as published, with the lock's handle on it
  std::mutex mutex;
  std::vector<std::unique_ptr<Database>> idle;
};

std::shared_ptr<void> LibraryReadHandles::publish(fs::path path) {
  auto file = std::make_shared<File>();
  file->identity = identity_of(path);
  file->path = std::move(path);
  std::lock_guard lock(mutex_);
  return std::exchange(current_, std::move(file));
}

fs::path LibraryReadHandles::published() const {
  std::lock_guard lock(mutex_);
  return current_ ? current_->path : fs::path();
}

std::optional<LibraryReadHandles::Lease> LibraryReadHandles::take() {
  std::shared_ptr<File> file;
  {
    std::lock_guard lock(mutex_);
    file = current_;
  }
  if (!file || !file->identity) return std::nullopt;
  {
    std::lock_guard lock(file->mutex);
    if (!file->idle.empty()) {
      Lease lease{.file = file, .handle = std::move(file->idle.back())};
      file->idle.pop_back();
      return lease;
    }
  }
  auto opened = open_database_for_reading(file->path);
  if (!opened) return std::nullopt;
  // Opened after the file was published: it must be the file the lock's handle has open.
  if (identity_of(file->path) != file->identity) return std::nullopt;
  return Lease{.file = std::move(file), .handle = std::make_unique<Database>(std::move(*opened))};
}

bool LibraryReadHandles::give_back(Lease lease, bool keep) {
  bool published = false;
  {
    std::lock_guard lock(mutex_);
    published = current_ == lease.file;
  }
  if (keep && published) {
    std::lock_guard lock(lease.file->mutex);
    if (lease.file->idle.size() < kIdleHandles) lease.file->idle.push_back(std::move(lease.handle));
  }
  return published;
}

} // namespace vornix
