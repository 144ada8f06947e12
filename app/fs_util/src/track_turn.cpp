#include "vornix/fs_util/track_turn.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>

#include "vornix/fs_util/fs_util.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

struct Turns {
  std::mutex mutex;
  std::condition_variable freed;
  std::set<std::string, std::less<>> busy;
};

// Never destroyed: a worker may hold a turn while the process exits.
Turns& turns() {
  static Turns* table = new Turns;
  return *table;
}

} // namespace

TrackTurn::~TrackTurn() {
  if (!held_) return;
  Turns& t = turns();
  {
    const std::scoped_lock lock(t.mutex);
    t.busy.erase(id_);
  }
  t.freed.notify_all();
}

TrackTurn take_track_turn(std::string_view track_id) {
  Turns& t = turns();
  std::unique_lock lock(t.mutex);
  t.freed.wait(lock, [&] { return !t.busy.contains(track_id); });
  t.busy.emplace(track_id);
  return TrackTurn(std::string(track_id));
}

std::optional<TrackTurn> try_take_track_turn(std::string_view track_id) {
  Turns& t = turns();
  const std::scoped_lock lock(t.mutex);
  if (!t.busy.emplace(track_id).second) return std::nullopt;
  return TrackTurn(std::string(track_id));
}

std::optional<RewriteTarget> rewrite_target(const fs::path& stored) {
  std::error_code ec;
  const fs::path file = fs::canonical(stored, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return RewriteTarget{.file = file, .device = st.st_dev, .inode = st.st_ino, .mode = static_cast<mode_t>(st.st_mode & 07777)};
}

Status replace_with_rewritten_copy(const fs::path& copy, const RewriteTarget& target) {
  const auto give_up = [&](int err) -> Status {
    ::unlink(copy.c_str());
    return fail(Error::from_errno(err));
  };
  if (::chmod(copy.c_str(), target.mode) != 0) return give_up(errno);
  // Moved away or replaced while the copy was made: the copy would land where the file no longer is.
  struct stat now {};
  if (::lstat(target.file.c_str(), &now) != 0) return give_up(errno);
  if (!S_ISREG(now.st_mode) || now.st_dev != target.device || now.st_ino != target.inode) return give_up(ESTALE);
  if (::rename(copy.c_str(), target.file.c_str()) != 0) return give_up(errno);
  return {};
}

fs::path replaygain_temporary_path(const fs::path& audio, std::string_view unique) {
  return audio.parent_path() / ("." + audio.stem().native() + ".rg-" + std::string(unique) + audio.extension().native());
}

namespace {

constexpr std::size_t kUniqueLength = 36;

bool unique_text(std::string_view text) {
  return text.size() == kUniqueLength &&
         std::ranges::all_of(text, [](char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool has_extension(const fs::path& path, std::string_view ext) {
  const std::string name = path.filename().native();
  return name.size() > ext.size() + 1 && name.ends_with(ext) && name[name.size() - ext.size() - 1] == '.';
}

} // namespace

std::optional<fs::path> replaygain_temporary_owner(const fs::path& path) {
  const std::string name = path.filename().native();
  if (!name.starts_with('.')) return std::nullopt;
  // ".<stem>.rg-<id><ext>": the marker nearest the end, so that a stem holding ".rg-" still reads.
  for (std::size_t at = name.rfind(".rg-"); at != std::string::npos && at > 0; at = name.rfind(".rg-", at - 1)) {
    const std::size_t id_at = at + 4;
    if (name.size() < id_at + kUniqueLength || !unique_text(std::string_view(name).substr(id_at, kUniqueLength))) continue;
    const std::string ext = name.substr(id_at + kUniqueLength);
    if (!ext.empty() && (ext.front() != '.' || ext.find('/') != std::string::npos)) continue;
    const std::string stem = name.substr(1, at - 1);
    if (stem.empty()) continue;
    return path.parent_path() / (stem + ext);
  }
  return std::nullopt;
}

bool is_track_work_folder(const fs::path& folder) {
  const fs::path name = folder.has_filename() ? folder.filename() : folder.parent_path().filename();
  return name == kTagWorkFolder || name == kCoverWorkFolder;
}

bool is_track_work_path(const fs::path& path) {
  for (const fs::path& part : path.parent_path())
    if (part == kTagWorkFolder || part == kCoverWorkFolder) return true;
  if (is_track_work_folder(path)) return true;
  if (has_extension(path, kSealTemporaryExtension) || has_extension(path, kOpenTemporaryExtension)) return true;
  const std::string name = path.filename().native();
  if (name.starts_with('.') && name.find(".vornix-new.") != std::string::npos) return true;
  return replaygain_temporary_owner(path).has_value();
}

bool sweep_track_work_leftover(const fs::path& path) {
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) return false;
  // The turn a live rewrite holds: its work folder, its temporary, or the file ReplayGain rewrites.
  fs::path turn_of = path;
  if (is_track_work_folder(path)) {
    if (!S_ISDIR(own.st_mode) && !S_ISLNK(own.st_mode)) return false;
  } else if (has_extension(path, kSealTemporaryExtension) || has_extension(path, kOpenTemporaryExtension)) {
  } else if (auto owner = replaygain_temporary_owner(path)) {
    turn_of = *owner;
  } else {
    return false;
  }
  std::error_code ec;
  const fs::path folder = fs::canonical(path.parent_path(), ec);
  if (ec) return false;
  const auto turn = try_take_file_turn(folder / turn_of.filename());
  if (!turn.owns_lock()) return false;
  return fs::remove_all(path, ec) > 0 && !ec;
}

} // namespace vornix
