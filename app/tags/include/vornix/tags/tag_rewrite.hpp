#pragma once

// How a tag change reaches the user's file without ever leaving it damaged.
//
// TagLib works on the file through a stream that keeps its changes aside. When the change keeps
// every byte of the file where it was (the new tags fit the old ones' room and padding), the changed
// span is written over the file in place, its old and new bytes first kept in a journal. Otherwise the
// whole file is written as a copy beside it, flushed, checked (its size as planned; its audio streams,
// duration and first audio packet as the source's), then renamed over the original — only while the
// original is still the file that was read. A full disk, a read-only file or one that vanished or
// changed meanwhile leaves the original as it was, and the write answers why.
//
// Each write works in "<folder>/.tag-work/<id>/" beside the file, holding that folder's turn: the
// journal ("journal.json"), the copy ("tagged.<ext>") or the kept bytes. A kill at any moment leaves
// a journal that the next start reads: before it was marked ready nothing of the file was touched and
// the work goes; once ready the write is finished (the span written again, or the copy renamed when
// the original is unchanged) and the caller's own step replayed (`finish`). The registry folder set at
// start lists the work folders in flight, so that the start finds them without walking the library.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/json.hpp"
#include "vornix/fs_util/track_turn.hpp"
#include "vornix/tags/file_tags.hpp"

namespace vornix {

inline constexpr std::string_view kTagFileReadOnly = "el archivo es de solo lectura";
inline constexpr std::string_view kTagDiskFull = "no hay espacio libre en el disco";
inline constexpr std::string_view kTagFileGone = "el archivo ya no está";
inline constexpr std::string_view kTagFileChanged = "el archivo cambió mientras se escribía";
inline constexpr std::string_view kTagFormatUnsupported = "formato de audio sin etiquetas que se puedan escribir";
inline constexpr std::string_view kTagCopyUnlike = "la copia no salió igual al original";
inline constexpr std::string_view kTagWriteFailed = "no se pudieron escribir las etiquetas";

enum class TagWrite : std::uint8_t {
  Unchanged, // the file already said so: nothing was written
  InPlace,   // the changed span was written over the file
  Rewritten, // a checked copy replaced the file
};

struct TagWriteOptions {
  // What a start after a kill needs to finish the caller's own step (a JSON object, kept in the journal).
  json::Value finish = json::Value::object();
  // Runs once the file holds the change and before its journal goes: the library's row follows the file here.
  std::function<void()> written;
  // The file seam: metadata (a file with no write bit is read-only whoever runs us), available_bytes (a copy
  // that would not fit is never begun), write_at, rename and sync_directory. nullptr: the real ones.
  const FileOps* ops = nullptr;
  // What a killed write left in the folder's work place is finished or undone through this before the
  // write begins; without it a leftover with no journal goes and one with a journal waits for the start.
  std::function<void(const json::Value& finish)> finish_leftovers;
};

// The caller holds the track's turn and read where the file is inside it. Changes nothing else of
// the file than `changes` asks; a link's target is written, the link stays. Errors carry the texts
// above (with the system's cause where there is one).
[[nodiscard]] Result<TagWrite> write_file_tags(const RewriteTarget& target, const TagChanges& changes,
                                               const TagWriteOptions& options = {});

// ---- after a kill --------------------------------------------------------------------------------

// Where the work folders in flight are listed (a folder of the program's state); nothing lists none.
// Any thread; set at start.
void set_tag_rewrite_registry(std::optional<std::filesystem::path> folder);

// Replays a finished write's own step from its `finish` object.
using TagRewriteFinisher = std::function<void(const json::Value& finish)>;

struct TagRewriteRecovery {
  std::size_t finished = 0;
  std::size_t undone = 0;
};
// Finishes or undoes every write the registry lists, sweeping each work folder. Before the
// library's other users start.
TagRewriteRecovery recover_tag_rewrites(const TagRewriteFinisher& finisher);
// The same for one work folder ("<folder>/.tag-work/<id>") a walk found; true when it went. A folder
// whose write is live in this process is left alone.
bool recover_tag_rewrite_folder(const std::filesystem::path& work, const TagRewriteFinisher& finisher);

} // namespace vornix
