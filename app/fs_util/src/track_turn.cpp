/*
 * Lets one holder at a time work on a track within the process, puts a rewritten copy over its
 * file only while that file is still the one examined, and names, recognises and removes the
 * temporaries of such work. The functions that build a temporary's name and those that read it
 * back share one format and must change together. Live work and the sweep meet on turns: both
 * reduce a path to the same turn name, and the sweep removes a leftover only if it gets that turn
 * at once.
 */
#include "vornix/fs_util/track_turn.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>

#include "vornix/base/file_ops.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

// An id is in busy exactly while its turn is held, so the set grows with the turns in use and not
// with the tracks ever seen.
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
  // All waiters share one condition but wait for different ids; waking a single one could pick a
  // thread whose id is still busy and leave the right one asleep.
  t.freed.notify_all();
}

// Blocks until the id is free. Turns do not nest: a thread that asks again for an id it still
// holds waits on itself.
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
  // Test and claim are one step: emplace reports false when the id is already there, and then
  // nothing has changed.
  if (!t.busy.emplace(track_id).second) return std::nullopt;
  return TrackTurn(std::string(track_id));
}

std::optional<RewriteTarget> rewrite_target(const fs::path& stored) {
  std::error_code ec;
  // Links are resolved here so that the later rename replaces the file itself and not a link
  // leading to it.
  const fs::path file = fs::canonical(stored, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The mask drops the file type and keeps the permission and set-id bits: 0100644 becomes 0644.
  return RewriteTarget{.file = file, .device = st.st_dev, .inode = st.st_ino, .mode = static_cast<mode_t>(st.st_mode & 07777)};
}

// Uses the copy up either way: renamed over the target on success, unlinked on failure.
Status replace_with_rewritten_copy(const fs::path& copy, const RewriteTarget& target) {
  // The error number is passed by value, before unlink can overwrite errno.
  const auto give_up = [&](int err) -> Status {
    ::unlink(copy.c_str());
    return fail(Error::from_errno(err));
  };
  // Done before the rename, so the file never stands at its place with the copy's own mode.
  if (::chmod(copy.c_str(), target.mode) != 0) return give_up(errno);
  // Moved away or replaced while the copy was made: the copy would land where the file no longer is.
  struct stat now {};
  if (::lstat(target.file.c_str(), &now) != 0) return give_up(errno);
  // lstat does not follow links, so a link put at the place meanwhile is refused here as well,
  // like another file under the same name.
  if (!S_ISREG(now.st_mode) || now.st_dev != target.device || now.st_ino != target.inode) return give_up(ESTALE);
  if (::rename(copy.c_str(), target.file.c_str()) != 0) return give_up(errno);
  return {};
}

// "Song.flac" becomes ".Song.rg-<id>.flac" in the same folder; replaygain_temporary_owner turns it
// back.
fs::path replaygain_temporary_path(const fs::path& audio, std::string_view unique) {
  return audio.parent_path() / ("." + audio.stem().native() + ".rg-" + std::string(unique) + audio.extension().native());
}

namespace {

constexpr std::size_t kUniqueLength = 36;

// Checks length and alphabet only: lower-case hex digits and dashes, wherever the dashes stand.
// Upper-case digits are refused.
bool unique_text(std::string_view text) {
  return text.size() == kUniqueLength &&
         std::ranges::all_of(text, [](char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The extension is given without its dot, and something must stand before the dot: for "tmp",
// "a.tmp" passes and ".tmp" does not.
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
    // A marker not followed by a full id belongs to the stem, and the search moves on to the left.
    // In ".a.rg-b.rg-<id>.flac" the last marker is at 7, the stem is the 6 characters from 1,
    // "a.rg-b", and the owner is "a.rg-b.flac".
    if (name.size() < id_at + kUniqueLength || !unique_text(std::string_view(name).substr(id_at, kUniqueLength))) continue;
    const std::string ext = name.substr(id_at + kUniqueLength);
    if (!ext.empty() && (ext.front() != '.' || ext.find('/') != std::string::npos)) continue;
    const std::string stem = name.substr(1, at - 1);
    if (stem.empty()) continue;
    return path.parent_path() / (stem + ext);
  }
  return std::nullopt;
}

namespace {

// ".<name>.<id><suffix>" (name not empty): the name it stands beside, or nothing.
std::optional<std::string> hidden_temporary_of(const std::string& name, std::string_view suffix) {
  // The three ones stand for the leading dot, at least one character of name and the dot before
  // the id. This bound also keeps the subtraction below from wrapping.
  if (!name.starts_with('.') || !name.ends_with(suffix) || name.size() < 1 + 1 + 1 + kUniqueLength + suffix.size())
    return std::nullopt;
  // Counted from the end, so the name may hold dots itself. ".a.b.<id>.tmp" has 45 characters: the
  // id starts at 45 - 4 - 36 = 5 and the name is the 3 characters from 1, "a.b".
  const std::size_t id_at = name.size() - suffix.size() - kUniqueLength;
  if (name[id_at - 1] != '.' || !unique_text(std::string_view(name).substr(id_at, kUniqueLength))) return std::nullopt;
  std::string of = name.substr(1, id_at - 2);
  if (of.empty()) return std::nullopt;
  return of;
}

bool is_image_name(std::string_view name) {
  const auto dot = name.rfind('.');
  // A dot at the front marks a hidden file, not an extension: ".png" is no image name, "Cover.JPG"
  // is.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  std::ranges::transform(ext, ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "webp";
}

constexpr std::string_view kMoveSuffix = ".vornix-move";
constexpr std::string_view kCoverCopySuffix = ".tmp";
constexpr std::string_view kAtomicMarker = ".json.tmp-";
constexpr std::size_t kAtomicSuffixLength = 16;

bool is_move_temporary(const fs::path& path) { return hidden_temporary_of(path.filename().native(), kMoveSuffix).has_value(); }

bool is_cover_copy_temporary(const fs::path& path) {
  const auto of = hidden_temporary_of(path.filename().native(), kCoverCopySuffix);
  return of && is_image_name(*of);
}

// "<stem>.json.tmp-<16 hex digits>": the stem's turn ("<stem>.json.tmp"), or nothing.
std::optional<fs::path> atomic_temporary_stem(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name.size() <= kAtomicMarker.size() + kAtomicSuffixLength) return std::nullopt;
  const std::size_t marker_at = name.size() - kAtomicSuffixLength - kAtomicMarker.size();
  if (std::string_view(name).substr(marker_at, kAtomicMarker.size()) != kAtomicMarker || marker_at == 0) return std::nullopt;
  const std::string_view tail = std::string_view(name).substr(name.size() - kAtomicSuffixLength);
  if (!std::ranges::all_of(tail, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) return std::nullopt;
  // Leaves the marker's last dash out. "x.json.tmp-" with 16 digits has 27 characters, the marker
  // is at 1, and the first 10 characters give "x.json.tmp", the same for each temporary of that
  // stem.
  return path.parent_path() / name.substr(0, marker_at + kAtomicMarker.size() - 1);
}

// The name a work place's turn goes by: a move's or a cover copy's temporary by what it stands beside,
// so that the table of turns grows by destination, never by temporary.
fs::path turn_name(const fs::path& path) {
  const std::string name = path.filename().native();
  for (const std::string_view suffix : {kMoveSuffix, kCoverCopySuffix}) {
    // The suffix is a common one, so it counts only beside an image name; other files ending in it
    // keep their full name as turn. ".cover.jpg.<id>.tmp" gives ".cover.jpg.tmp".
    if (suffix == kCoverCopySuffix && !is_cover_copy_temporary(path)) continue;
    if (auto of = hidden_temporary_of(name, suffix)) return "." + *of + std::string(suffix);
  }
  return path.filename();
}

// The folder resolved, the turn's name: the place a turn is taken and tried on.
fs::path work_place(const fs::path& path) { return in_resolved_folder(path.parent_path() / turn_name(path)); }

} // namespace

fs::path move_temporary_path(const fs::path& destination, std::string_view unique) {
  return destination.parent_path() /
         ("." + destination.filename().native() + "." + std::string(unique) + std::string(kMoveSuffix));
}

fs::path cover_copy_temporary_path(const fs::path& cover, std::string_view unique) {
  return cover.parent_path() / ("." + cover.filename().native() + "." + std::string(unique) + std::string(kCoverCopySuffix));
}

// Two temporaries with different ids beside one destination share a turn, so work on that
// destination goes one at a time.
std::unique_lock<std::mutex> take_work_place_turn(const fs::path& path) { return take_file_turn(work_place(path)); }

bool is_atomic_write_temporary(const fs::path& path) { return atomic_temporary_stem(path).has_value(); }

bool is_track_work_folder(const fs::path& folder) {
  // A path ending in a slash has no filename; its parent is the same path without the slash, which
  // gives the name.
  const fs::path name = folder.has_filename() ? folder.filename() : folder.parent_path().filename();
  return name == kTagWorkFolder || name == kCoverWorkFolder;
}

// Judges by name alone and never touches the disk. Anything below a work folder counts, whatever
// it is called.
bool is_track_work_path(const fs::path& path) {
  for (const fs::path& part : path.parent_path())
    if (part == kTagWorkFolder || part == kCoverWorkFolder) return true;
  if (is_track_work_folder(path)) return true;
  if (has_extension(path, kSealTemporaryExtension) || has_extension(path, kOpenTemporaryExtension)) return true;
  const std::string name = path.filename().native();
  if (name.starts_with('.') && name.find(".vornix-new.") != std::string::npos) return true;
  if (is_move_temporary(path) || is_cover_copy_temporary(path) || atomic_temporary_stem(path)) return true;
  return replaygain_temporary_owner(path).has_value();
}

// True only when something was removed. The branches settle two things: whether the path is a
// leftover of a known kind, and whose turn guards it.
bool sweep_track_work_leftover(const fs::path& path) {
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) return false;
  // The turn a live rewrite holds: its work folder, its temporary, or the file ReplayGain rewrites.
  fs::path turn_of = path;
  if (is_track_work_folder(path)) {
    // A link is accepted too: remove_all takes the link away and leaves what it leads to.
    if (!S_ISDIR(own.st_mode) && !S_ISLNK(own.st_mode)) return false;
  } else if (has_extension(path, kSealTemporaryExtension) || has_extension(path, kOpenTemporaryExtension)) {
  } else if (auto owner = replaygain_temporary_owner(path)) {
    // The rewrite is guarded by the turn of the audio file, not of its temporary.
    turn_of = *owner;
  } else if (is_move_temporary(path) || is_cover_copy_temporary(path)) {
    if (!S_ISREG(own.st_mode) && !S_ISLNK(own.st_mode)) return false;
  } else if (auto stem = atomic_temporary_stem(path)) {
    if (!S_ISREG(own.st_mode) && !S_ISLNK(own.st_mode)) return false;
    turn_of = *stem;
  } else {
    return false;
  }
  std::error_code ec;
  const fs::path folder = fs::canonical(path.parent_path(), ec);
  if (ec) return false;
  // Never waits: a turn that is held means the work is still alive. The owner and the stem are
  // siblings of the path, so one resolved folder serves for all.
  const auto turn = try_take_file_turn(folder / turn_name(turn_of));
  if (!turn.owns_lock()) return false;
  // On error remove_all returns the largest value of its type, which is above zero, so ec has to
  // be checked too. Zero means the path was already gone.
  return fs::remove_all(path, ec) > 0 && !ec;
}

} // namespace vornix
