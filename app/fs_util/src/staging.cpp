#include "vornix/fs_util/staging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "vornix/base/json.hpp"
#include "vornix/fs_util/fs_util.hpp"
#include "vornix/fs_util/track_turn.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRecordedPlaces = 64;

struct Place {
  std::string folder;
  std::string prefix;
  friend bool operator==(const Place&, const Place&) = default;
};

std::mutex& record_mutex() {
  static std::mutex m;
  return m;
}
// Read under record_mutex.
fs::path& record_slot() {
  static fs::path path;
  return path;
}

std::vector<Place> read_places(const fs::path& record) {
  std::vector<Place> out;
  auto text = read_to_string_with_retry(record, FileEnv{.attempts = 1});
  if (!text) return out;
  auto value = json::parse(*text);
  if (!value || !value->is_array()) return out;
  for (const auto& item : value->items) {
    const auto* folder = item.find("folder");
    const auto* prefix = item.find("prefix");
    if (folder && prefix && folder->is_string() && prefix->is_string() && !prefix->text.empty())
      out.push_back({folder->text, prefix->text});
  }
  return out;
}

Status write_places(const fs::path& record, const std::vector<Place>& places) {
  json::Value array = json::Value::array();
  for (const auto& p : places)
    array.items.push_back(json::Value::object({{"folder", json::Value(p.folder)}, {"prefix", json::Value(p.prefix)}}));
  return write_json_atomic(record, json::to_text(array));
}

void note_place(const fs::path& parent, std::string_view prefix) {
  std::lock_guard lock(record_mutex());
  const fs::path& record = record_slot();
  if (record.empty()) return;
  std::error_code ec;
  const Place place{path_to_text(fs::absolute(parent, ec).lexically_normal()), std::string(prefix)};
  auto places = read_places(record);
  if (std::ranges::find(places, place) != places.end()) return;
  places.push_back(place);
  if (places.size() > kRecordedPlaces) places.erase(places.begin(), places.end() - kRecordedPlaces);
  (void)write_places(record, places);
}

// The folder's lock, taken without waiting; -1 when it is not a folder of ours or is held.
int lock_folder(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

} // namespace

Result<StagingFolder> StagingFolder::create(const fs::path& parent, std::string_view prefix) {
  note_place(parent, prefix);
  // A sweep may find the new folder before its lock is taken and remove it: then another name is tried.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return fail(Error::from_errno(errno));
    const int fd = lock_folder(pattern);
    struct stat held {
    }, named{};
    if (fd >= 0 && ::fstat(fd, &held) == 0 && ::lstat(pattern.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
      StagingFolder out;
      out.path_ = pattern;
      out.fd_ = fd;
      return out;
    }
    if (fd >= 0) ::close(fd);
  }
  return fail(Error::from_errno(EAGAIN));
}

StagingFolder::StagingFolder(StagingFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)) {}

StagingFolder& StagingFolder::operator=(StagingFolder&& other) noexcept {
  if (this != &other) {
    drop();
    path_ = std::exchange(other.path_, {});
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StagingFolder::~StagingFolder() { drop(); }

void StagingFolder::drop() {
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);
    path_.clear();
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::size_t sweep_stale_staging(const fs::path& parent, std::string_view prefix) {
  if (prefix.empty()) return 0;
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    std::error_code st_ec;
    if (!fs::is_directory(fs::symlink_status(it->path(), st_ec)) || st_ec) continue;
    const int fd = lock_folder(it->path());
    if (fd < 0) continue; // a live run holds it
    std::error_code rm_ec;
    fs::remove_all(it->path(), rm_ec);
    ::close(fd);
    if (!rm_ec) ++removed;
  }
  return removed;
}

std::size_t sweep_atomic_write_leftovers(const fs::path& folder, int depth) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st_ec;
    const auto type = it->symlink_status(st_ec).type();
    if (st_ec) continue;
    if (type == fs::file_type::directory) {
      if (depth > 0) removed += sweep_atomic_write_leftovers(it->path(), depth - 1);
    } else if (is_atomic_write_temporary(it->path()) && sweep_track_work_leftover(it->path())) {
      ++removed;
    }
  }
  return removed;
}

void set_staging_record(const fs::path& record) {
  std::lock_guard lock(record_mutex());
  record_slot() = record;
}

std::size_t sweep_recorded_staging(const fs::path& record) {
  std::vector<Place> places;
  {
    std::lock_guard lock(record_mutex());
    places = read_places(record);
    std::error_code ec;
    if (fs::exists(record, ec)) (void)write_places(record, {});
  }
  std::size_t removed = 0;
  for (const auto& p : places) removed += sweep_stale_staging(fs::path(p.folder), p.prefix);
  return removed;
}

} // namespace vornix
