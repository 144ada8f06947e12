/*
 * Makes work folders that count as in use while their flock is held, and moves staged files into
 * place under a journal that can be replayed after a kill. A StagingFolder holds the lock's
 * descriptor until it is dropped; the sweeps try the same lock without waiting and pass over a
 * folder they cannot lock. A journaled move goes through begin, run and finish, and the last two
 * read the journal back from the work folder instead of trusting memory. Settling reads that
 * journal too: a move marked done gets its replaced files kept, any other is rolled back. Places
 * where folders are made are noted in a record file, which a later sweep reads to know where to
 * look.
 */
#include "vornix/fs_util/staging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/json.hpp"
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

// Guards the slot and also the whole read, change and write of the record file, so two threads
// noting places at once do not lose each other's entry.
std::mutex& record_mutex() {
  static std::mutex m;
  return m;
}
// Read under record_mutex.
fs::path& record_slot() {
  static fs::path path;
  return path;
}

// A record that is missing, unreadable or not an array gives an empty list, and a malformed item
// is skipped alone. Items with an empty prefix are dropped, since such a prefix would match every
// name in the folder.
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

// Best effort: a record that cannot be written does not stop the folder from being made. With no
// record set, nothing is noted.
void note_place(const fs::path& parent, std::string_view prefix) {
  std::lock_guard lock(record_mutex());
  const fs::path& record = record_slot();
  if (record.empty()) return;
  std::error_code ec;
  // Absolute and normalised, so that "a/./b" and "a/b" count as one place and a later process with
  // another working directory still finds it.
  const Place place{path_to_text(fs::absolute(parent, ec).lexically_normal()), std::string(prefix)};
  auto places = read_places(record);
  if (std::ranges::find(places, place) != places.end()) return;
  places.push_back(place);
  // The oldest places go first: with 65 entries, begin() to end() - 64 is the first one alone.
  if (places.size() > kRecordedPlaces) places.erase(places.begin(), places.end() - kRecordedPlaces);
  (void)write_places(record, places);
}

// The folder's lock, taken without waiting; -1 when it is not a folder of ours or is held.
int lock_folder(const fs::path& path) {
  // O_NOFOLLOW refuses a link standing at the name and O_DIRECTORY refuses a plain file, so things
  // that only share a prefix are never locked. O_CLOEXEC keeps a program started by exec from
  // inheriting the descriptor, and the lock with it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  // The lock belongs to this open descriptor: the kernel lets it go when the process dies, and a
  // second open in the same process is refused like one from outside.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// ---- journaled moves ----

struct Journal {
  std::string state; // "moving" until every step is done, then "done"
  // Replaced files are filed under keep by their path relative to this folder, and the search for
  // missing folders stops at it.
  fs::path root;
  fs::path keep;
  std::vector<fs::path> folders; // the move makes them, outermost first
  // A step's index names its set-aside file, so the order must be the same on every reading.
  std::vector<MoveStep> steps;
};

constexpr std::string_view kMoving = "moving";
constexpr std::string_view kDone = "done";

Status write_journal(const fs::path& work, const Journal& j) {
  json::Value folders = json::Value::array();
  for (const auto& f : j.folders) folders.items.emplace_back(f.native());
  json::Value steps = json::Value::array();
  for (const auto& step : j.steps)
    steps.items.push_back(json::Value::object({{"staged", json::Value(step.staged)},
                                               {"target", json::Value(step.target.native())},
                                               {"discard", json::Value(step.discard)}}));
  const auto doc = json::Value::object({{"state", json::Value(j.state)},
                                        {"root", json::Value(j.root.native())},
                                        {"keep", json::Value(j.keep.native())},
                                        {"folders", std::move(folders)},
                                        {"steps", std::move(steps)}});
  return write_json_atomic(work / kMoveJournalName, json::to_text(doc));
}

// Nothing is returned unless every field needed to undo the move is there; callers treat that as a
// failure, not as an absent journal.
std::optional<Journal> read_journal(const fs::path& work) {
  auto text = read_to_string_with_retry(work / kMoveJournalName, FileEnv{.attempts = 1});
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto text_of = [&](const json::Value& v, std::string_view key) -> std::optional<std::string> {
    const auto* m = v.find(key);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return m->text;
  };
  Journal j;
  auto state = text_of(*doc, "state");
  auto root = text_of(*doc, "root");
  auto keep = text_of(*doc, "keep");
  const auto* folders = doc->find("folders");
  const auto* steps = doc->find("steps");
  if (!state || !root || !keep || folders == nullptr || !folders->is_array() || steps == nullptr || !steps->is_array())
    return std::nullopt;
  j.state = *state, j.root = *root, j.keep = *keep;
  // An entry that is no string can be passed over here, because folders are known by path and not
  // by index.
  for (const auto& f : folders->items)
    if (f.is_string()) j.folders.emplace_back(f.text);
  for (const auto& item : steps->items) {
    auto staged = text_of(item, "staged");
    auto target = text_of(item, "target");
    const auto* discard = item.find("discard");
    // One bad step voids the whole journal: skipping it would shift the later indexes, and
    // former-3 would be put back at another step's target. An empty staged name is valid and means
    // the target is only taken away.
    if (!staged || !target || target->empty()) return std::nullopt;
    j.steps.push_back({.staged = *staged, .target = *target, .discard = discard != nullptr && discard->boolean});
  }
  return j;
}

// Built from the index alone, so what a step set aside can be found after a kill without any
// further write to the journal. Step 2 uses "former-2" in the work folder.
fs::path former_of(const fs::path& work, std::size_t i) { return work / ("former-" + std::to_string(i)); }

// Anything at the path, a link included, never followed.
bool present(const fs::path& p) {
  // A path that cannot be examined counts as absent, the same as one that does not exist.
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Puts one step back as it was before it ran, judged by what is where: the staged file gone means it was placed.
// The place's text when it could not be put back, empty otherwise.
std::string undo_step(const fs::path& work, const Journal& j, std::size_t i, const FileOps& ops) {
  const MoveStep& step = j.steps[i];
  // Killed between the two renames, the staged file is still in the work folder, so the target is
  // not unlinked and only the former goes back. Killed after both, the staged file is gone and the
  // target is the new file, which must be removed first.
  if (!step.staged.empty() && !present(work / step.staged) && present(step.target) && ::unlink(step.target.c_str()) != 0 &&
      errno != ENOENT)
    return path_to_text(step.target);
  // No former means the step had nothing to set aside, or never got that far; the target is then
  // left without a replacement.
  if (const fs::path former = former_of(work, i); present(former))
    if (!ops.rename(former, step.target)) return path_to_text(step.target);
  return {};
}

// Undoes the steps below upto, so upto 3 undoes 2, 1, 0 and upto 0 undoes none. Going backwards
// lets a target used by two steps end with what stood there first. A step that is stuck does not
// stop the others.
std::vector<std::string> roll_back(const fs::path& work, const Journal& j, std::size_t upto, const FileOps& ops) {
  std::vector<std::string> stuck;
  for (std::size_t i = upto; i-- > 0;)
    if (auto e = undo_step(work, j, i, ops); !e.empty()) stuck.push_back(std::move(e));
  // Innermost first, since rmdir takes only empty folders. One that holds anything else fails here
  // and stays.
  for (auto it = j.folders.rbegin(); it != j.folders.rend(); ++it) ::rmdir(it->c_str());
  return stuck;
}

// The replaced files go to the keeping folder, under their places relative to the root; leftovers marked so go.
Result<bool> keep_formers(const fs::path& work, const Journal& j, const FileOps& ops) {
  // Tells whether any file was kept; the first error ends the loop with the remaining formers
  // still in the work folder.
  bool kept = false;
  for (std::size_t i = 0; i < j.steps.size(); ++i) {
    const fs::path former = former_of(work, i);
    // Formers moved by an earlier, interrupted call are gone by now, which is what lets this be
    // run again to pick up where it stopped.
    if (!present(former)) continue;
    if (j.steps[i].discard) {
      std::error_code ec;
      fs::remove_all(former, ec);
      continue;
    }
    // With root /m and keep /k, the former of /m/a/b.txt goes to /k/a/b.txt.
    const fs::path to = j.keep / j.steps[i].target.lexically_relative(j.root);
    TRY(create_private_directories(to.parent_path()));
    TRY(ops.rename(former, to));
    kept = true;
  }
  return kept;
}

} // namespace

Result<JournaledMove> JournaledMove::begin(fs::path work, fs::path root, fs::path keep, std::vector<MoveStep> steps,
                                           const FileOps& ops) {
  // Moves nothing: it checks that each staged file exists, works out which folders the targets
  // lack and writes the journal. An error leaves the targets untouched.
  Journal j{.state = std::string(kMoving), .root = std::move(root), .keep = std::move(keep), .folders = {}, .steps = {}};
  for (const auto& step : steps) {
    if (!step.staged.empty() && !present(work / step.staged))
      return fail(Error::from_errno(ENOENT, path_to_text(work / step.staged)));
    std::vector<fs::path> missing;
    // Climbs from the target until a folder exists. For root /m and target /m/a/b/c with /m/a
    // missing, it collects /m/a/b then /m/a; the reversed loop below lists /m/a first, as mkdir
    // needs. A folder shared by several steps is listed once.
    for (fs::path at = step.target.parent_path(); at != j.root && at.has_relative_path() && !present(at); at = at.parent_path())
      missing.push_back(at);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
      if (std::ranges::find(j.folders, *it) == j.folders.end()) j.folders.push_back(*it);
  }
  j.steps = std::move(steps);
  // On disk before the first rename, or a kill during run would leave files set aside with nothing
  // to say where they belong.
  TRY(write_journal(work, j));
  return JournaledMove(std::move(work), ops);
}

Status JournaledMove::run() {
  const auto j = read_journal(work_);
  if (!j) return fail(Error::from_errno(EIO, path_to_text(work_ / kMoveJournalName)));
  // Rolls back, then reports the first cause. If something could not be put back, its place is
  // added to the message while the error code stays that of the cause.
  const auto undone = [&](std::size_t upto, Error cause) -> Status {
    const auto stuck = roll_back(work_, *j, upto, *ops_);
    if (stuck.empty()) return fail(std::move(cause));
    std::string names;
    for (const auto& n : stuck) names += (names.empty() ? "" : ", ") + n;
    return fail(Error(cause.to_string() + "; no se pudo devolver: " + names, cause.code()));
  };
  // A folder that has appeared since begin is accepted. On another error no step has run yet, so
  // only the folders are undone.
  for (const auto& folder : j->folders)
    if (::mkdir(folder.c_str(), kPrivateDirMode) != 0 && errno != EEXIST)
      return undone(0, Error::from_errno(errno).context(path_to_text(folder)));
  for (std::size_t i = 0; i < j->steps.size(); ++i) {
    const MoveStep& step = j->steps[i];
    // When setting aside fails, step i has changed nothing and the roll back stops below it. When
    // placing fails, its former has already been moved, hence i + 1 further down.
    if (present(step.target))
      if (auto aside = ops_->rename(step.target, former_of(work_, i)); !aside) return undone(i, aside.error());
    if (step.staged.empty()) continue;
    if (auto placed = ops_->rename(work_ / step.staged, step.target); !placed) return undone(i + 1, placed.error());
  }
  return {};
}

// Writing "done" is the point of no return: before it a settle puts the old files back, after it
// the new files stay.
Result<bool> JournaledMove::finish() {
  auto j = read_journal(work_);
  if (!j) return fail(Error::from_errno(EIO, path_to_text(work_ / kMoveJournalName)));
  j->state = std::string(kDone);
  // Not known as done, the move would be put back at the next start: it is put back now.
  if (auto done = write_journal(work_, *j); !done) {
    j->state = std::string(kMoving);
    const auto stuck = roll_back(work_, *j, j->steps.size(), *ops_);
    if (stuck.empty()) return fail(std::move(done.error()));
    std::string names;
    for (const auto& n : stuck) names += (names.empty() ? "" : ", ") + n;
    return fail(Error(done.error().to_string() + "; no se pudo devolver: " + names, done.error().code()));
  }
  // True when the formers were dealt with without error, even if there were none to keep. A
  // failure gives false and not an error, because the move itself stands; the journal says done,
  // so settling can take the rest up again.
  return keep_formers(work_, *j, *ops_).has_value();
}

// Works on the folder's files without locking it; both sweeps here take the folder's lock before
// calling.
MoveSettled settle_journaled_move(const fs::path& work) {
  if (!present(work / kMoveJournalName)) return MoveSettled::Nothing;
  const auto j = read_journal(work);
  if (!j) return MoveSettled::Stuck; // unreadable: what it holds is left where it is
  // Only an error counts as stuck, not the answer that no file was kept.
  if (j->state == kDone) return keep_formers(work, *j, real_file_ops()) ? MoveSettled::Finished : MoveSettled::Stuck;
  return roll_back(work, *j, j->steps.size(), real_file_ops()).empty() ? MoveSettled::PutBack : MoveSettled::Stuck;
}

// Goes by the presence of a journal, whatever the folder is called, so no prefix is needed.
SettledMoves settle_interrupted_moves(const fs::path& parent) {
  SettledMoves settled;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st_ec;
    if (!fs::is_directory(fs::symlink_status(it->path(), st_ec)) || st_ec) continue;
    if (!present(it->path() / kMoveJournalName)) continue;
    const int fd = lock_folder(it->path());
    if (fd < 0) continue; // a live run holds it
    const auto outcome = settle_journaled_move(it->path());
    // A stuck folder stays whole, since it may hold the only copy of a replaced file. Others are
    // removed while the lock is still held.
    if (outcome != MoveSettled::Stuck) {
      std::error_code rm_ec;
      fs::remove_all(it->path(), rm_ec);
      ++(outcome == MoveSettled::Finished ? settled.finished : settled.put_back);
    }
    ::close(fd);
  }
  return settled;
}

Result<StagingFolder> StagingFolder::create(const fs::path& parent, std::string_view prefix) {
  // Noted before the folder exists, so a run killed right after making it has already recorded
  // where to look.
  note_place(parent, prefix);
  // A sweep may find the new folder before its lock is taken and remove it: then another name is tried.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // mkdtemp writes the chosen letters over the six X in place, so pattern holds the real path
    // afterwards, and makes the folder open to its owner alone.
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return fail(Error::from_errno(errno));
    const int fd = lock_folder(pattern);
    // The descriptor may lock a folder whose name has since been removed or given to another.
    // Device and inode of the descriptor and of the name must agree, or the lock protects nothing
    // that path_ leads to.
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

// The source is left with an empty path and -1, so its destructor neither removes the folder nor
// closes the lock.
StagingFolder::StagingFolder(StagingFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)) {}

// The folder held until now is deleted from disk before the other is taken over; without the self
// check, assigning to itself would delete its own folder.
StagingFolder& StagingFolder::operator=(StagingFolder&& other) noexcept {
  if (this != &other) {
    drop();
    path_ = std::exchange(other.path_, {});
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StagingFolder::~StagingFolder() { drop(); }

// Clearing the path keeps drop from deleting the folder. The lock goes as well, so from here a
// sweep for its prefix can take the folder if it still bears that name.
void StagingFolder::keep_in_place() {
  path_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Removes first and unlocks last, so a sweep cannot start on a half-removed folder. A second call
// finds nothing to do.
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
  // An empty prefix would match every folder in the parent.
  if (prefix.empty()) return 0;
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A name equal to the prefix lacks the letters mkdtemp adds: ".restore-" is skipped,
    // ".restore-a1B2c3" goes on.
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    std::error_code st_ec;
    if (!fs::is_directory(fs::symlink_status(it->path(), st_ec)) || st_ec) continue;
    const int fd = lock_folder(it->path());
    if (fd < 0) continue; // a live run holds it
    // A move killed on the way holds the files it replaced: never swept before it is settled.
    if (settle_journaled_move(it->path()) == MoveSettled::Stuck) {
      ::close(fd);
      continue;
    }
    std::error_code rm_ec;
    fs::remove_all(it->path(), rm_ec);
    ::close(fd);
    // A folder removed only in part is not counted.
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
    // Depth 0 looks at this folder's own entries and depth 1 at its subfolders' too. The type is
    // that of the entry itself, so linked folders are not entered.
    if (type == fs::file_type::directory) {
      if (depth > 0) removed += sweep_atomic_write_leftovers(it->path(), depth - 1);
    } else if (is_atomic_write_temporary(it->path()) && sweep_track_work_leftover(it->path())) {
      ++removed;
    }
  }
  return removed;
}

// An empty path turns the noting of places off.
void set_staging_record(const fs::path& record) {
  std::lock_guard lock(record_mutex());
  record_slot() = record;
}

// The list is read and emptied under one lock, and the slow sweeping is done after it. A place
// noted meanwhile lands in the emptied record and stays for the next sweep, and makers of folders
// do not wait on deletions.
std::size_t sweep_recorded_staging(const fs::path& record) {
  std::vector<Place> places;
  {
    std::lock_guard lock(record_mutex());
    places = read_places(record);
    std::error_code ec;
    // Emptied only when it exists, so sweeping does not create a record.
    if (fs::exists(record, ec)) (void)write_places(record, {});
  }
  std::size_t removed = 0;
  for (const auto& p : places) removed += sweep_stale_staging(fs::path(p.folder), p.prefix);
  return removed;
}

} // namespace vornix
