// Finding audio files on disk and the cover image beside one.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <system_error>

#include "vornix/base/audio_types.hpp"
#include "vornix/base/text.hpp"
#include "vornix/fs_util/track_turn.hpp"
#include "vornix/library/import.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

// What a music folder holds beside its tracks and the import uses or leaves be without a word: pictures, lyrics,
// cue sheets, playlists and the notes rippers write.
constexpr std::array<std::string_view, 17> kCompanionExtensions = {"jpg", "jpeg", "png", "webp", "gif",    "bmp",
                                                                   "lrc", "cue",  "m3u", "m3u8", "pls",    "nfo",
                                                                   "txt", "log",  "sfv", "md5",  "accurip"};

std::optional<std::string> lower_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  return ascii_lower(ext);
}

// A file the import passes over in silence: a companion of the tracks, or a hidden file (".DS_Store").
bool is_quiet_companion(const fs::path& path) {
  if (path.filename().native().starts_with('.')) return true;
  const auto ext = lower_extension(path);
  return ext && std::ranges::find(kCompanionExtensions, *ext) != kCompanionExtensions.end();
}

bool entry_facts_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// What a path leads to, links followed; nothing when its facts cannot be read.
std::optional<fs::file_type> followed_type(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  if (ec || st.type() == fs::file_type::not_found) return std::nullopt;
  return st.type();
}

// The path as compared when picks are merged: "." inside it and a trailing separator do not count.
fs::path comparison_key(const fs::path& p) {
  fs::path out;
  bool first = true;
  for (const fs::path& part : p) {
    if (part.empty() || (part == "." && !first)) continue;
    out /= part;
    first = false;
  }
  return out;
}

// The last named component ("/music/" names "music").
fs::path last_name(const fs::path& p) { return p.has_filename() ? p.filename() : p.parent_path().filename(); }

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

std::optional<FileIdentity> identity_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

bool is_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// One file is one track: a link is left out when the file it leads to is listed under its own name, or under a
// link met earlier. Files are looked at only when a link is among them.
void drop_links_to_listed_files(std::vector<fs::path>& files) {
  std::vector<bool> link(files.size());
  bool any = false;
  for (std::size_t i = 0; i < files.size(); ++i) any = (link[i] = is_link(files[i])) || any;
  if (!any) return;
  std::set<FileIdentity> listed;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (!link[i])
      if (auto id = identity_of(files[i])) listed.insert(*id);
  std::vector<fs::path> kept;
  kept.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (link[i])
      if (auto id = identity_of(files[i]); id && !listed.insert(*id).second) continue;
    kept.push_back(std::move(files[i]));
  }
  files = std::move(kept);
}

} // namespace

std::optional<fs::path> real_path_if_other(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec || real == path) return std::nullopt;
  return real;
}

bool is_audio_file_path(const fs::path& path) {
  const auto ext = lower_extension(path);
  return ext && is_playable_audio_extension(*ext);
}

std::vector<fs::path> collect_audio_files(const fs::path& root) { return walk_library_folder(root).audio; }

LibraryWalk walk_library_folder(const fs::path& root) {
  LibraryWalk walk;
  std::vector<fs::path>& found = walk.audio;
  if (followed_type(root) != fs::file_type::directory) return walk;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    if (last_name(dir) == ".work") continue;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // The entry's own type as the listing gave it; the file system is asked only when it did not.
      std::error_code entry_ec;
      const bool link = it->is_symlink(entry_ec);
      if (entry_ec) continue;
      const bool folder = !link && it->is_directory(entry_ec);
      if (entry_ec) continue;
      const fs::path entry = dir / it->path().filename();
      if (is_track_work_path(entry)) walk.work.push_back(entry);
      else if (folder) stack.push_back(entry);
      else found.push_back(entry);
    }
  }
  std::erase_if(found, [&](const fs::path& p) {
    if (is_audio_file_path(p)) return false;
    // A linked folder is not walked, and not counted either.
    if (!is_quiet_companion(p) && followed_type(p) != fs::file_type::directory) walk.not_taken.push_back(p);
    return true;
  });
  drop_links_to_listed_files(found);
  return walk;
}

std::vector<fs::path> collect_import_audio_files(std::span<const fs::path> picks, std::vector<fs::path>* not_taken) {
  std::vector<fs::path> out;
  std::set<fs::path> taken;
  const auto take = [&](const fs::path& p) {
    if (taken.insert(comparison_key(p)).second) out.push_back(p);
  };
  for (const fs::path& pick : picks) {
    const auto type = followed_type(pick);
    if (type == fs::file_type::directory) {
      LibraryWalk walk = walk_library_folder(pick);
      for (const fs::path& p : walk.audio) take(p);
      if (not_taken) not_taken->insert(not_taken->end(), walk.not_taken.begin(), walk.not_taken.end());
    } else if (is_audio_file_path(pick) && type == fs::file_type::regular) {
      take(pick);
    } else if (not_taken && type == fs::file_type::regular) {
      // A file the user named is never left out in silence, companion or not.
      not_taken->push_back(pick);
    }
  }
  drop_links_to_listed_files(out);
  return out;
}

std::optional<std::string_view> import_refusal(const fs::path& file, const std::optional<fs::path>& root) {
  struct stat own {};
  if (::lstat(file.c_str(), &own) != 0) return errno == EACCES ? kSkipUnreadable : kSkipNotRegular;
  if (S_ISLNK(own.st_mode) && root) {
    // A link may lead anywhere; only one that stays inside the folder being brought in is followed.
    std::error_code ec;
    const fs::path target = fs::canonical(file, ec);
    if (ec) return kSkipNotRegular;
    const fs::path inside = fs::canonical(*root, ec);
    if (ec || std::mismatch(inside.begin(), inside.end(), target.begin(), target.end()).first != inside.end())
      return kSkipLinkOutside;
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return errno == EACCES ? kSkipUnreadable : kSkipNotRegular;
  if (!S_ISREG(st.st_mode)) return kSkipNotRegular;
  return std::nullopt;
}

std::optional<std::string_view> import_refusal(ProbeVerdict verdict) {
  switch (verdict) {
  case ProbeVerdict::Audio:
  case ProbeVerdict::TimedOut: return std::nullopt;
  case ProbeVerdict::NoAudio: return kSkipNoAudio;
  case ProbeVerdict::NotAFile: return kSkipNotRegular;
  case ProbeVerdict::Unreadable: return kSkipUnreadable;
  }
  return std::nullopt;
}

namespace {

// The names a cover beside the file may have, in the order they are looked for; the first that `found` takes wins.
template <class F>
std::optional<fs::path> first_cover_name(const fs::path& audio, F&& found) {
  // The stem's exact bytes: a cover beside a Latin-1 name carries the same bytes.
  const std::string stem = audio.stem().native();
  for (std::string_view ext : {"jpg", "jpeg", "png", "webp"})
    if (auto c = found(stem + "." + std::string(ext))) return c;
  return found("cover.jpg");
}

} // namespace

std::optional<fs::path> find_cover_beside_file(const fs::path& audio) {
  if (!audio.has_filename()) return std::nullopt;
  const fs::path folder = audio.parent_path();
  return first_cover_name(audio, [&](const std::string& name) -> std::optional<fs::path> {
    fs::path candidate = folder / name;
    if (!entry_facts_readable(candidate)) return std::nullopt;
    return candidate;
  });
}

const FolderLookups::Folder& FolderLookups::folder(const fs::path& dir) {
  auto [it, fresh] = folders_.try_emplace(dir.native());
  Folder& f = it->second;
  if (!fresh) return f;
  std::error_code ec;
  fs::path real = fs::canonical(dir, ec);
  if (ec) return f;
  f.real = std::move(real);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return f;
  while (const dirent* e = ::readdir(d)) {
    bool link = e->d_type == DT_LNK;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      link = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    }
    f.names.emplace(e->d_name, link);
  }
  ::closedir(d);
  f.listed = true;
  return f;
}

std::optional<fs::path> FolderLookups::real_path_if_other(const fs::path& path) {
  const Folder& f = folder(path.parent_path());
  const auto entry = f.listed ? f.names.find(path.filename().native()) : f.names.end();
  // A link (or a file the listing did not show) is followed the long way.
  if (entry == f.names.end() || entry->second || !f.real) return vornix::real_path_if_other(path);
  fs::path real = *f.real / path.filename();
  if (real == path) return std::nullopt;
  return real;
}

std::optional<fs::path> FolderLookups::cover_beside(const fs::path& audio) {
  if (!audio.has_filename()) return std::nullopt;
  const Folder& f = folder(audio.parent_path());
  if (!f.listed) return find_cover_beside_file(audio);
  const fs::path dir = audio.parent_path();
  // Only a name the folder holds is looked at, and it must still lead to something.
  return first_cover_name(audio, [&](const std::string& name) -> std::optional<fs::path> {
    if (!f.names.contains(name)) return std::nullopt;
    fs::path candidate = dir / name;
    if (!entry_facts_readable(candidate)) return std::nullopt;
    return candidate;
  });
}

} // namespace vornix
