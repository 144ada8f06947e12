// A tag change on its way to the disk: in place with a journal of the span's old and new bytes, or
// as a checked copy renamed over the file; and what a start does with a write a kill cut short.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "edit_stream.hpp"
#include "stream_check.hpp"
#include "tag_keys.hpp"
#include "tagged_file.hpp"
#include "vornix/base/file_kind.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/unique_fd.hpp"
#include "vornix/tags/tag_rewrite.hpp"
#include "write_tags.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

using tags_detail::EditStream;

constexpr std::string_view kJournalName = "journal.json";
// The span's new bytes, for finishing an in-place write; the old ones beside them serve to undo
// it. Both lie in the work folder next to the journal.
constexpr std::string_view kRedoName = "redo.bin";
constexpr std::string_view kUndoName = "undo.bin";
// Recovery acts on the file only for "ready" and "undo"; a folder still at this stage is simply
// removed.
constexpr std::string_view kStagePrepared = "prepared";
constexpr std::string_view kStageReady = "ready";
// An in-place write that failed and could not put the old bytes back: the next start puts them back.
constexpr std::string_view kStageUndo = "undo";
constexpr std::string_view kInPlace = "in_place";
constexpr std::string_view kCopy = "copy";
constexpr std::string_view kFolderReadOnly = "la carpeta es de solo lectura";
// A span larger than this is written as a copy: one short write in place, never a long one a kill could cut.
constexpr std::uint64_t kInPlaceLimit = 16u << 20;
// Room left on the disk after a copy, so that a copy never fills it.
constexpr std::uint64_t kSpaceMargin = 4u << 20;
// The copy reads the original in pieces of at most this size, so memory does not grow with the
// length of the audio.
constexpr std::size_t kCopyChunk = 1u << 20;

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
// Touched only with registry_mutex held. registry() hands out a copy, so that no lock is held
// while the folder is used.
std::optional<fs::path>& registry_folder() {
  static std::optional<fs::path> folder;
  return folder;
}
std::optional<fs::path> registry() {
  std::lock_guard lock(registry_mutex());
  return registry_folder();
}

// Paths are kept in JSON as hex because a file name here is any run of bytes and need not be valid
// UTF-8: "/a" becomes "2f61".
std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned matters: a byte of 0x80 or more in a signed char would give a negative index into the
  // digits.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Accepts just what to_hex writes: pairs of lower-case digits. An odd length or any other
// character gives nothing, so a damaged path is not half used.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// What the journal says of one write.
struct Journal {
  // Set to "prepared" first; it becomes "ready" once the new bytes are complete on the disk, or
  // "undo" when a failed in-place write could not be reverted.
  std::string stage;
  std::string method;
  fs::path file;
  // A bare name inside the work folder, empty unless the write is a copy.
  std::string copy_name;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // Device, inode, size and time describe the original as it was opened; recovery compares them
  // before it writes over anything.
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::uint64_t span_first = 0;
  json::Value finish = json::Value::object();
};

// Every key is written, even when its value is empty or zero, because read_journal refuses a
// journal that lacks one of them. Only "finish" may be absent there.
std::string journal_text(const Journal& j) {
  json::Writer w;
  w.begin_object();
  w.key("stage");
  w.string(j.stage);
  w.key("method");
  w.string(j.method);
  w.key("file");
  w.string(to_hex(j.file.native()));
  w.key("copy");
  w.string(j.copy_name);
  w.key("device");
  w.uinteger(j.device);
  w.key("inode");
  w.uinteger(j.inode);
  w.key("size");
  w.uinteger(j.size);
  w.key("mtime");
  w.integer(j.mtime);
  w.key("span_first");
  w.uinteger(j.span_first);
  w.key("finish");
  w.value(j.finish);
  w.end_object();
  return w.take();
}

std::optional<Journal> read_journal(const fs::path& work) {
  auto text = read_small_text_file(work / kJournalName, 1u << 20);
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  const auto text_of = [&](std::string_view key) -> std::optional<std::string> {
    const json::Value* m = v->find(key);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return m->text;
  };
  // Both integer kinds are returned as unsigned. A negative time, from before 1970, survives the
  // trip: -5 becomes 2^64 - 5 here and is -5 again after the cast below.
  const auto number_of = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const json::Value* m = v->find(key);
    if (m == nullptr) return std::nullopt;
    if (m->kind == json::Value::Kind::UInt) return m->uinteger;
    if (m->kind == json::Value::Kind::Int) return static_cast<std::uint64_t>(m->integer);
    return std::nullopt;
  };
  Journal j;
  auto stage = text_of("stage"), method = text_of("method"), file = text_of("file"), copy = text_of("copy");
  auto device = number_of("device"), inode = number_of("inode"), size = number_of("size"), mtime = number_of("mtime"),
       first = number_of("span_first");
  // A journal missing any of these counts as none at all, so recover_held leaves the user's file
  // alone and only clears the work folder.
  if (!stage || !method || !file || !copy || !device || !inode || !size || !mtime || !first) return std::nullopt;
  auto path = from_hex(*file);
  if (!path) return std::nullopt;
  j.stage = std::move(*stage);
  j.method = std::move(*method);
  j.file = fs::path(std::move(*path));
  j.copy_name = std::move(*copy);
  j.device = *device;
  j.inode = *inode;
  j.size = *size;
  j.mtime = static_cast<std::int64_t>(*mtime);
  j.span_first = *first;
  if (const json::Value* f = v->find("finish")) j.finish = *f;
  return j;
}

// The turn of a folder's ".tag-work", as the sweep of the walks tries it.
fs::path work_root_of(const fs::path& folder) {
  std::error_code ec;
  // Resolved first, so that a folder reached through a link and by its own path shares one turn.
  // When it cannot be resolved, the path as given is used.
  const fs::path real = fs::canonical(folder, ec);
  return (ec ? folder : real) / kTagWorkFolder;
}

Error with_cause(std::string_view text, const Error& cause) { return Error(cause).context(std::string(text)); }

// The text a failed system step answers with: a full disk and a read-only place say so.
Error io_error(const Error& e) {
  // A file too large for the file system is reported like a full disk. The system's code is kept
  // in each case, so callers can still test for it.
  if (e.is(std::errc::no_space_on_device) || e.is(std::errc::file_too_large)) return Error(std::string(kTagDiskFull), e.code());
  if (e.is(std::errc::read_only_file_system) || e.is(std::errc::permission_denied) || e.is(std::errc::operation_not_permitted))
    return Error(std::string(kFolderReadOnly), e.code());
  if (e.not_found()) return Error(std::string(kTagFileGone), e.code());
  return with_cause(kTagWriteFailed, e);
}

Status as_io(Status st) {
  if (!st) return fail(io_error(st.error()));
  return {};
}

Status sync_fd(int fd) {
  if (::fsync(fd) != 0) return fail(Error::from_errno(errno));
  return {};
}

// The work folder of one write: removed, with its registry entry, when the write ends either way.
class WorkPlace {
public:
  // Taking the paths creates nothing. It can therefore be built before the entry and the folder
  // exist, and clears whatever part of them was made when a later step fails.
  WorkPlace(fs::path work, std::optional<fs::path> pointer) : work_(std::move(work)), pointer_(std::move(pointer)) {}
  WorkPlace(const WorkPlace&) = delete;
  WorkPlace& operator=(const WorkPlace&) = delete;
  ~WorkPlace() {
    if (kept_) return;
    std::error_code ec;
    // The folder goes before its registry entry: a kill between the two leaves an entry pointing
    // at nothing, which the next start drops, rather than a folder no list mentions.
    fs::remove_all(work_, ec);
    fs::remove(work_.parent_path(), ec); // only when empty
    if (pointer_) fs::remove(*pointer_, ec);
  }
  // A write that could not finish and could not be undone either: its journal stays for the next start.
  void keep() { kept_ = true; }
  [[nodiscard]] const fs::path& path() const { return work_; }

private:
  fs::path work_;
  std::optional<fs::path> pointer_;
  bool kept_ = false;
};

Status write_in_place(EditStream& stream, const EditStream::Span& span, const RewriteTarget& target, const Journal& prepared,
                      const FileOps& ops, const FileEnv& env, WorkPlace& place) {
  const std::uint64_t length = span.end - span.first;
  const std::string old_bytes = TRY(stream.read_range(span.first, length, false));
  const std::string new_bytes = TRY(stream.read_range(span.first, length, true));
  // Both byte files are on hand before the journal says "ready", since from that moment a start
  // may write the new bytes by itself.
  TRY(as_io(write_json_atomic(place.path() / kUndoName, old_bytes, env)));
  TRY(as_io(write_json_atomic(place.path() / kRedoName, new_bytes, env)));
  Journal ready = prepared;
  ready.stage = kStageReady;
  ready.method = kInPlace;
  ready.span_first = span.first;
  TRY(as_io(write_json_atomic(place.path() / kJournalName, journal_text(ready), env)));

  UniqueFd fd(::open(target.file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.open()) return fail(io_error(Error::from_errno(errno)));
  struct stat st {};
  // The file is opened anew, this time for writing, so it must prove to be the same one: same
  // device and inode, and the length the span was computed for. Nothing has been written yet, so a
  // refusal leaves it untouched.
  if (::fstat(fd.get(), &st) != 0 || st.st_dev != target.device || st.st_ino != target.inode ||
      static_cast<std::uint64_t>(st.st_size) != stream.original_length())
    return fail(std::string(kTagFileChanged));
  const auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  auto written = ops.write_at(fd.get(), bytes(new_bytes), span.first);
  // Flushed before returning, because the journal is removed after that: without the flush a power
  // cut could leave a half-written span and nothing to repair it from.
  if (written) written = sync_fd(fd.get());
  if (!written) {
    // The old bytes back: the file as it was. Should that fail too, the next start puts them back.
    if (!ops.write_at(fd.get(), bytes(old_bytes), span.first) || !sync_fd(fd.get())) {
      Journal undo = ready;
      // Left at "ready", the journal would make the next start complete a write that the caller
      // was told had failed. The folder is kept only if the new stage could be recorded.
      undo.stage = kStageUndo;
      if (write_json_atomic(place.path() / kJournalName, journal_text(undo), env)) place.keep();
    }
    return fail(io_error(written.error()));
  }
  return {};
}

Status write_copy(EditStream& stream, int source_fd, const RewriteTarget& target, const struct stat& source, Journal prepared,
                  const FileOps& ops, const FileEnv& env, WorkPlace& place) {
  const fs::path folder = target.file.parent_path();
  // An edited file of 30 MiB needs 34 MiB free. If the free space cannot be learned the copy is
  // tried anyway, and a full disk then shows up as a failed write.
  if (auto room = ops.available_bytes(folder); room && *room < stream.edited_length() + kSpaceMargin)
    return fail(Error(std::string(kTagDiskFull), std::make_error_code(std::errc::no_space_on_device)));
  std::string ext = target.file.extension().native();
  // The extension goes into the journal as JSON text, so one that is not valid UTF-8 is dropped
  // and the copy is called just "tagged".
  if (!is_valid_utf8(ext) || ext.find('/') != std::string::npos) ext.clear();
  const std::string copy_name = "tagged" + ext;
  const fs::path copy = place.path() / copy_name;
  {
    // O_EXCL insists on creating the file, and only the owner can read it until the original's
    // mode is put on below.
    UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out.open()) return fail(io_error(Error::from_errno(errno)));
    const std::string& added = stream.added_bytes();
    std::string buffer;
    // The parts come in order and cover the edited length: `at` is the place in the copy, `from`
    // the place in the original or in the new bytes.
    for (const EditStream::Part& part : stream.parts()) {
      if (part.added) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(added.data()) + part.from;
        TRY(as_io(ops.write_at(out.get(), {data, part.length}, part.at)));
        continue;
      }
      for (std::uint64_t done = 0; done < part.length;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, part.length - done));
        buffer.resize(n);
        const ssize_t got = ::pread(source_fd, buffer.data(), n, static_cast<off_t>(part.from + done));
        if (got < 0 && errno == EINTR) continue;
        // No bytes where the original should still have some means that it was shortened since it
        // was opened; there is no errno for that, so EIO stands in.
        if (got <= 0) return fail(with_cause(kTagWriteFailed, Error::from_errno(got < 0 ? errno : EIO, "leer el original")));
        const auto* data = reinterpret_cast<const std::uint8_t*>(buffer.data());
        TRY(as_io(ops.write_at(out.get(), {data, static_cast<std::size_t>(got)}, part.at + done)));
        // Moves on by what was really read, so a short read only means another turn of the loop.
        done += static_cast<std::uint64_t>(got);
      }
    }
    // The file's own mode and, where allowed, its owner.
    (void)::fchmod(out.get(), target.mode);
    (void)::fchown(out.get(), source.st_uid, source.st_gid);
    // Must come before the journal turns "ready": a start after a kill renames the copy without
    // checking it again, so its bytes have to be on the disk by then.
    TRY(as_io(sync_fd(out.get())));
    struct stat made {};
    if (::fstat(out.get(), &made) != 0 || static_cast<std::uint64_t>(made.st_size) != stream.edited_length())
      return fail(std::string(kTagCopyUnlike) + ": el tamaño difiere");
  }
  if (auto same = tags_detail::check_same_audio(target.file, copy); !same) return fail(with_cause(kTagCopyUnlike, same.error()));

  // The copy is complete, flushed and compared at this point; from the next write on, a start may
  // put it in the original's place.
  prepared.stage = kStageReady;
  prepared.method = kCopy;
  prepared.copy_name = copy_name;
  TRY(as_io(write_json_atomic(place.path() / kJournalName, journal_text(prepared), env)));

  // Only over the file that was read: moved, replaced or changed meanwhile, the copy is not for it.
  struct stat now {};
  // lstat, so that a link put in the file's place is seen as a link and refused. The time is
  // compared to the nanosecond, which catches an edit that kept the size.
  if (::lstat(target.file.c_str(), &now) != 0) return fail(io_error(Error::from_errno(errno)));
  if (!S_ISREG(now.st_mode) || now.st_dev != source.st_dev || now.st_ino != source.st_ino || now.st_size != source.st_size ||
      mtime_ns(now) != mtime_ns(source))
    return fail(std::string(kTagFileChanged));
  // The name passes from the old file to the new one in a single step. The copy's absence from the
  // work folder is also how recover_held knows that this step was reached.
  TRY(as_io(ops.rename(copy, target.file)));
  (void)ops.sync_directory(folder);
  return {};
}

// Live means that a running write holds the folder's turn and nothing was done. Undone also covers
// work that had not yet touched the file.
enum class Recovered { Live, Finished, Undone };
// The folder's work-place turn held by the caller.
Recovered recover_held(const fs::path& work, const std::function<void(const json::Value&)>& finisher);
void sweep_leftovers(const fs::path& work_root, const std::function<void(const json::Value&)>& finisher);

// What the change asks that the file does not already say: an edit of a field to its own value, or
// gains the file already carries, write nothing (TagLib would still render the tags anew).
TagChanges still_to_do(const TagChanges& asked, const FileTags& now) {
  TagChanges out = asked;
  TagFieldEdit& f = out.fields;
  // Compared after trimming, with a missing tag equal to an empty text: clearing a title the file
  // does not have is no change. A field that was not asked for is never "the same" and stays
  // unset.
  const auto same = [](const std::optional<std::string>& want, const std::optional<std::string>& have) {
    return want && trim_white_space(*want) == have.value_or(std::string());
  };
  if (same(f.title, now.title)) f.title.reset();
  if (same(f.artist, now.artist)) f.artist.reset();
  if (same(f.album, now.album)) f.album.reset();
  if (same(f.genre, now.genre)) f.genre.reset();
  if (f.year && now.year == f.year) f.year.reset();
  // Opus keeps its gains in two dialects the reading merges: there they are always written.
  if (now.container == TagContainer::OggOpus) return out;
  GainTags& g = out.gains;
  const GainTags& had = now.replaygain;
  // Values are compared as the text that would be written, so a difference beyond the digits the
  // tag keeps does not cause a write.
  const auto same_gain = [](const std::optional<double>& want, const std::optional<double>& have) {
    return want && have && format_gain_tag(*want) == format_gain_tag(*have);
  };
  const auto same_peak = [](const std::optional<double>& want, const std::optional<double>& have) {
    return want && have && format_peak_tag(*want) == format_peak_tag(*have);
  };
  // Each comparison reads "asked for, or not, and already there if asked": a gain not asked for
  // gives false == false and passes, while one asked for but missing gives false == true and
  // fails.
  const bool all_same = same_gain(g.track_gain_db, had.track_gain_db) == g.track_gain_db.has_value() &&
                        same_peak(g.track_peak, had.track_peak) == g.track_peak.has_value() &&
                        same_gain(g.album_gain_db, had.album_gain_db) == g.album_gain_db.has_value() &&
                        same_peak(g.album_peak, had.album_peak) == g.album_peak.has_value();
  // For each of the four values, either it is asked for or the file does not have it, so removing
  // the absent ones would remove nothing.
  const bool nothing_to_remove = (g.track_gain_db || !had.track_gain_db) && (g.track_peak || !had.track_peak) &&
                                 (g.album_gain_db || !had.album_gain_db) && (g.album_peak || !had.album_peak);
  // The gains are dropped as a group: if one of the four differs, all those asked for are written
  // again.
  if (all_same && (!out.remove_absent_gains || nothing_to_remove)) {
    g = {};
    out.remove_absent_gains = false;
  }
  return out;
}

} // namespace

// The whole edit is made in memory first, so requests that change nothing return before a work
// folder exists. After that come the folder's turn, the registry entry, the "prepared" journal,
// and one of the two ways of writing. An early return from there lets WorkPlace clear up, unless
// it was told to keep the journal.
Result<TagWrite> write_file_tags(const RewriteTarget& target, const TagChanges& changes, const TagWriteOptions& options) {
  if (changes.empty()) return TagWrite::Unchanged;
  const FileOps& ops = options.ops != nullptr ? *options.ops : real_file_ops();
  // The journal and the registry are the program's own files: the seam is for the user's file.
  const FileEnv env{.ops = nullptr, .clock = nullptr, .attempts = 1};
  const fs::path& file = target.file;
  const fs::path folder = file.parent_path();

  // The file's own mode decides, whoever runs us: a file or folder without write bits is left alone.
  auto meta = ops.metadata(file);
  if (!meta) return fail(io_error(meta.error()));
  if (!meta->is_file) return fail(std::string(kTagFileGone));
  // Any one write bit is enough, whether of owner, group or others: 0444 is refused and 0644 goes
  // on. This holds even for a user whom the system would let write.
  if ((meta->mode & 0222) == 0) return fail(std::string(kTagFileReadOnly));
  if (auto dir = ops.metadata(folder); dir && (dir->mode & 0222) == 0) return fail(std::string(kFolderReadOnly));

  auto opened = tags_detail::open_for_reading(file);
  if (!opened) return fail(io_error(opened.error()));
  // The caller named the file by device and inode; if the path leads to another one by now, its
  // tags must not be touched.
  if (opened->stat.st_dev != target.device || opened->stat.st_ino != target.inode) return fail(std::string(kTagFileChanged));
  EditStream& stream = *opened->stream;
  tags_detail::TaggedFile tagged = tags_detail::open_tagged(stream, true);
  if (!tagged.file) return fail(std::string(kTagFormatUnsupported));
  FileTags now = tags_detail::tags_of(tagged);
  // still_to_do treats Opus apart, so the container has to be set before it is asked.
  now.container = tagged.container;
  const TagChanges todo = still_to_do(changes, now);
  if (todo.empty()) return TagWrite::Unchanged;
  if (auto applied = tags_detail::apply_and_save(tagged, todo); !applied)
    return fail(with_cause(kTagWriteFailed, applied.error()));
  // A failed read looks like the end of the file to TagLib, so a save can succeed on a file it saw
  // only in part. Such an edit is thrown away.
  if (stream.read_failed()) return fail(with_cause(kTagWriteFailed, Error::from_errno(EIO, "leer el archivo")));
  const auto span = stream.changed_span();
  // An empty span means that the saved bytes equal the old ones. No span at all is different:
  // bytes moved, and the file needs a copy.
  if (span && span->end == 0) return TagWrite::Unchanged;

  // One write at a time in a folder's work place; the sweep of the walks tries the same turn.
  const fs::path work_root = folder / kTagWorkFolder;
  // Held until the function returns, the caller's `written` step included. It is declared before
  // `place`, so the work folder is cleared while the turn is still ours.
  const auto turn = take_file_turn(work_root_of(folder));
  // With the turn held no live write can own a folder found here: whatever is left comes from one
  // that ended early.
  sweep_leftovers(work_root, options.finish_leftovers);
  const std::string id = uuid_v4();
  const fs::path work = work_root / id;
  // Listed before the folder exists: a kill at any moment after leaves nothing the start cannot find.
  std::optional<fs::path> pointer;
  // The entry bears the work folder's own name plus ".json", which lets recover_held find it from
  // the folder alone.
  if (const auto listed = registry()) pointer = *listed / (id + ".json");
  WorkPlace place(work, pointer);
  if (pointer) {
    json::Writer w;
    w.begin_object();
    w.key("work");
    w.string(to_hex(work.native()));
    w.end_object();
    if (auto noted = write_json_atomic(*pointer, w.take(), env); !noted) return fail(io_error(noted.error()));
  }
  if (auto made = ops.create_directories(work); !made) return fail(io_error(made.error()));
  // Written before any data, with the method still open: a kill from here on finds a journal that
  // asks for nothing but cleaning up.
  Journal journal{.stage = std::string(kStagePrepared),
                  .method = {},
                  .file = file,
                  .copy_name = {},
                  .device = static_cast<std::uint64_t>(opened->stat.st_dev),
                  .inode = static_cast<std::uint64_t>(opened->stat.st_ino),
                  .size = static_cast<std::uint64_t>(opened->stat.st_size),
                  .mtime = mtime_ns(opened->stat),
                  .span_first = 0,
                  .finish = options.finish};
  if (auto noted = write_json_atomic(work / kJournalName, journal_text(journal), env); !noted)
    return fail(io_error(noted.error()));

  TagWrite how = TagWrite::Rewritten;
  // A span exists only when no byte moved. One of 20 MiB is still written as a copy, because it is
  // over the limit of 16 MiB.
  if (span && span->end - span->first <= kInPlaceLimit) {
    TRY(write_in_place(stream, *span, target, journal, ops, env, place));
    how = TagWrite::InPlace;
  } else {
    TRY(write_copy(stream, opened->fd.get(), target, opened->stat, journal, ops, env, place));
  }
  // Runs while the "ready" journal is still there. After a kill between this call and the
  // cleaning, the next start replays `finish`, so the caller's step must bear being done twice.
  if (options.written) options.written();
  return how;
}

// ---- after a kill --------------------------------------------------------------------------------

void set_tag_rewrite_registry(std::optional<fs::path> folder) {
  std::lock_guard lock(registry_mutex());
  registry_folder() = std::move(folder);
}

namespace {

// The caller must hold the folder's turn. The journal decides what is done to the user's file, and
// the work folder is removed afterwards, with its registry entry.
Recovered recover_held(const fs::path& work, const std::function<void(const json::Value&)>& finisher) {
  Recovered outcome = Recovered::Undone;
  const std::optional<Journal> j = read_journal(work);
  struct stat now {};
  // The time is left out here, because a partly done in-place write has already changed it. The
  // size still has to match, as such a write does not alter it.
  const bool same_file = j && ::lstat(j->file.c_str(), &now) == 0 && S_ISREG(now.st_mode) &&
                         static_cast<std::uint64_t>(now.st_dev) == j->device &&
                         static_cast<std::uint64_t>(now.st_ino) == j->inode && static_cast<std::uint64_t>(now.st_size) == j->size;
  // The span's old or new bytes over the file, whatever part of the other had reached it.
  const auto put_back = [&](std::string_view name) {
    // Called only with a journal that was read and a file that matched it. The whole span is
    // written again, so it does not matter how much had arrived before the kill.
    auto bytes = read_file_with_retry(work / name, {.attempts = 1});
    UniqueFd fd(::open(j->file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    return bytes && fd.open() && real_file_ops().write_at(fd.get(), *bytes, j->span_first) && sync_fd(fd.get());
  };
  // The outcome stays Undone and the finisher is not called: the file says again what it said
  // before the write.
  if (j && j->stage == kStageUndo && j->method == kInPlace && same_file) (void)put_back(kUndoName);
  if (j && j->stage == kStageReady) {
    if (j->method == kInPlace && same_file) {
      if (put_back(kRedoName)) outcome = Recovered::Finished;
    } else if (j->method == kCopy) {
      const fs::path copy = work / j->copy_name;
      std::error_code ec;
      // "ready" is recorded only once the copy is complete, so a missing copy means that the
      // rename took place. The file's inode is then the copy's and same_file is false, which is
      // why it is not asked for here. A copy still present is renamed only over an original with
      // the same identity, size and time.
      if (!fs::exists(fs::symlink_status(copy, ec))) {
        outcome = Recovered::Finished; // renamed before the kill
      } else if (same_file && mtime_ns(now) == j->mtime && ::rename(copy.c_str(), j->file.c_str()) == 0) {
        (void)real_file_ops().sync_directory(j->file.parent_path());
        outcome = Recovered::Finished;
      }
    }
    // Called before the folder goes, so a kill during the caller's step leaves the journal and the
    // step is replayed at the following start.
    if (outcome == Recovered::Finished && finisher) finisher(j->finish);
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::remove(work.parent_path(), ec); // only when empty
  if (const auto listed = registry()) fs::remove(*listed / (work.filename().native() + ".json"), ec);
  return outcome;
}

void sweep_leftovers(const fs::path& work_root, const std::function<void(const json::Value&)>& finisher) {
  std::error_code ec;
  std::vector<fs::path> found;
  // Listed first and handled afterwards, because recovery removes folders from this directory and,
  // once it is empty, the directory itself.
  for (fs::directory_iterator it(work_root, ec), end; !ec && it != end; it.increment(ec)) found.push_back(it->path());
  for (const fs::path& leftover : found) {
    std::error_code gone;
    // Without a finisher a folder with a journal is passed over: completing its write here would
    // lose the caller's step.
    if (finisher || !fs::exists(leftover / kJournalName, gone)) {
      // A stray file or a link is removed as an entry; the place a link points to is not entered.
      if (is_directory_no_follow(leftover)) (void)recover_held(leftover, finisher);
      else fs::remove(leftover, gone);
    }
  }
}

Recovered recover_folder(const fs::path& work, const TagRewriteFinisher& finisher) {
  // Two levels up from "/music/a/.tag-work/x" is "/music/a", whose turn the writer took.
  const fs::path folder = work.parent_path().parent_path();
  const auto turn = try_take_file_turn(work_root_of(folder));
  // Only tried, not waited for: a turn that is taken belongs to a write under way, which clears
  // its own folder.
  if (!turn.owns_lock()) return Recovered::Live;
  return recover_held(work, finisher);
}

} // namespace

bool recover_tag_rewrite_folder(const fs::path& work, const TagRewriteFinisher& finisher) {
  return recover_folder(work, finisher) != Recovered::Live;
}

TagRewriteRecovery recover_tag_rewrites(const TagRewriteFinisher& finisher) {
  TagRewriteRecovery out;
  const auto listed = registry();
  // With no registry set nothing is listed, and both counts stay at zero.
  if (!listed) return out;
  std::error_code ec;
  std::vector<fs::path> pointers;
  for (fs::directory_iterator it(*listed, ec), end; !ec && it != end; it.increment(ec)) pointers.push_back(it->path());
  for (const fs::path& pointer : pointers) {
    const std::string name = pointer.filename().native();
    if (!name.ends_with(".json")) {
      // What a killed write of the list itself left.
      std::error_code gone;
      if (name.find(".json.tmp-") != std::string::npos) fs::remove(pointer, gone);
      continue;
    }
    std::optional<fs::path> work;
    if (auto text = read_small_text_file(pointer, 64u << 10))
      if (auto v = json::parse(*text); v && v->is_object())
        if (const json::Value* w = v->find("work"); w && w->is_string())
          if (auto bytes = from_hex(w->text)) work = fs::path(std::move(*bytes));
    // An entry that cannot be read, or whose folder does not exist, needs no recovery. The second
    // happens after a kill before the folder was made or just after it was removed; only the entry
    // is dropped below.
    if (work && is_directory_no_follow(*work)) {
      switch (recover_folder(*work, finisher)) {
      case Recovered::Finished: ++out.finished; break;
      case Recovered::Undone: ++out.undone; break;
      // `continue` goes on with the loop over the entries and so skips the removal below.
      case Recovered::Live: continue; // its writer removes the entry
      }
    }
    std::error_code gone;
    // Often gone already through recover_held; this covers entries without a folder and those
    // whose name does not match it.
    fs::remove(pointer, gone);
  }
  return out;
}

} // namespace vornix
