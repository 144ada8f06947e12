#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/unique_fd.hpp"
#include "vornix/config/config.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/file_moves.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/fs_util/track_turn.hpp"
#include "vornix/library/organize.hpp"
#include "vornix/library/track_filter.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

// The path's parts without empty and "." ones, so "/a//b/./c" and "/a/b/c" compare equal.
std::vector<std::string> parts_of(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    if (part.empty() || part == ".") continue;
    out.push_back(part.string());
  }
  return out;
}

bool same_parts(const fs::path& a, const fs::path& b) { return parts_of(a) == parts_of(b); }

bool can_examine(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec;
}

// Something, a dangling link included, has this name.
bool something_at(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// The number of parts of the file's path below the root, or of the whole path outside it.
std::size_t depth_below(const fs::path& file, const fs::path& root) {
  const auto f = parts_of(file);
  const auto r = parts_of(root);
  if (f.size() >= r.size() && std::equal(r.begin(), r.end(), f.begin())) return f.size() - r.size();
  return f.size();
}

} // namespace

std::string extension_or_opus(const fs::path& file) {
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "opus";
  std::string ext = name.substr(dot + 1);
  return is_valid_utf8(ext) ? ext : "opus";
}

Status copy_to_new_file(const fs::path& from, const fs::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(Error::from_errno(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(Error::from_errno(errno));
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777));
  if (out.get() < 0) return fail(Error::from_errno(errno));
  auto abandon = [&](int err) {
    ::close(out.release());
    ::unlink(to.c_str());
    return fail(Error::from_errno(err));
  };
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(errno);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return abandon(errno);
      done += w;
    }
  }
  if (::fsync(out.get()) != 0) return abandon(errno);
  if (::close(out.release()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return fail(Error::from_errno(err));
  }
  return {};
}

namespace {

// A cover goes beside the moved file, replacing one of that name there: copied to a new file of
// its own first, then renamed over (a link planted at the name is replaced, never followed).
bool copy_cover_over(const fs::path& from, const fs::path& to) {
  return copy_cover_into_place(from, to, CoverPlacement::Replace);
}

OrganizePlanItem plan_item(const Track& t, std::string action, const fs::path& to = {},
                           std::optional<std::string_view> reason = std::nullopt) {
  return OrganizePlanItem{.track_id = t.id,
                          .title = t.title,
                          .artist = t.artist.str(),
                          .from_path = t.file_path,
                          .to_path = to.empty() ? std::string() : to.string(),
                          .action = std::move(action),
                          .reason = reason ? std::optional<std::string>(*reason) : std::nullopt};
}

} // namespace

namespace {

Status rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return fail(Error::from_errno(errno));
}

// A folder's entries (a rename in it) made durable.
void sync_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) (void)::fsync(fd.get());
}

// What a copy killed halfway left for this destination (a live copy's is left alone).
void sweep_move_leftovers(const fs::path& to) {
  const std::string prefix = "." + to.filename().native() + ".";
  std::error_code ec;
  for (fs::directory_iterator it(to.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.starts_with(prefix) && name.ends_with(".vornix-move") && name.size() == prefix.size() + 36 + 12)
      (void)sweep_track_work_leftover(it->path());
  }
}

} // namespace

Result<FilePlacement> place_file_no_replace(const fs::path& from, const fs::path& to, const OrganizeEnv& env) {
  const auto rename = env.rename ? env.rename : OrganizeEnv::Move(rename_no_replace);
  const auto copy = env.copy ? env.copy : OrganizeEnv::Move(copy_to_new_file);
  auto renamed = rename(from, to);
  if (renamed) return FilePlacement::Renamed;
  // Another file system, or one that cannot refuse a replacement in a rename. Anything else (a file
  // already at the destination) is the answer.
  if (!renamed.error().is(std::errc::cross_device_link) && !renamed.error().is(std::errc::invalid_argument) &&
      !renamed.error().is(std::errc::operation_not_supported) && !renamed.error().is(std::errc::function_not_supported))
    return std::unexpected(std::move(renamed.error()));
  sweep_move_leftovers(to);
  // Beside the destination, hidden, never an audio name; a scan meanwhile leaves it alone.
  const fs::path temporary = move_temporary_path(to, uuid_v4());
  const auto working = take_work_place_turn(temporary);
  TRY(copy(from, temporary));
  if (auto placed = rename_no_replace(temporary, to); !placed) {
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(placed.error()));
  }
  sync_folder(to.parent_path());
  return FilePlacement::Copied;
}

bool copy_cover_into_place(const fs::path& from, const fs::path& to, CoverPlacement how) {
  const fs::path temporary = cover_copy_temporary_path(to, uuid_v4());
  const auto working = take_work_place_turn(temporary);
  if (!copy_to_new_file(from, temporary)) return false;
  const bool placed = how == CoverPlacement::Replace ? ::rename(temporary.c_str(), to.c_str()) == 0
                                                     : static_cast<bool>(rename_no_replace(temporary, to));
  if (!placed) ::unlink(temporary.c_str());
  return placed;
}

Status undo_placement(const fs::path& from, const fs::path& to, FilePlacement how) {
  if (how == FilePlacement::Copied) {
    if (::unlink(to.c_str()) != 0) return fail(Error::from_errno(errno));
    return {};
  }
  return rename_no_replace(to, from);
}

Status move_file_no_replace(const fs::path& from, const fs::path& to) {
  const FilePlacement how = TRY(place_file_no_replace(from, to));
  if (how == FilePlacement::Copied && ::unlink(from.c_str()) != 0) {
    const int unlink_err = errno;
    ::unlink(to.c_str());
    return fail(Error::from_errno(unlink_err));
  }
  return {};
}

bool looks_like_same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec_a, ec_b;
  const auto size_a = fs::file_size(a, ec_a);
  const auto size_b = fs::file_size(b, ec_b);
  return !ec_a && !ec_b && !same_parts(a, b) && size_a == size_b && size_a != 0;
}

OrganizePlanItem plan_organize_track(const Track& track, const fs::path& music_root, std::string_view organize_template,
                                     PlanOptions options) {
  const fs::path file = track.file_path;
  if (!can_examine(file)) return plan_item(track, "skip_missing");
  if (options.subfolder_test && depth_below(file, music_root) >= 3) return plan_item(track, "already_ok", {}, kInSubfolders);
  const auto destination = organize_destination(music_root,
                                                render_organize_template(organize_template, track, extension_or_opus(file)));
  if (same_parts(file, destination)) return plan_item(track, "already_ok", destination);
  std::error_code ec_a, ec_b;
  const auto canonical_file = fs::canonical(file, ec_a);
  const auto canonical_dest = fs::canonical(destination, ec_b);
  if (!ec_a && !ec_b && same_parts(canonical_file, canonical_dest)) return plan_item(track, "already_ok", destination);
  if (something_at(destination)) {
    return looks_like_same_file(file, destination) ? plan_item(track, "duplicate", destination, kSameFileAtTarget)
                                                   : plan_item(track, "conflict", destination, kTargetTaken);
  }
  return plan_item(track, "move", destination);
}

Result<OrganizePreview> preview_organize_library(Database& db, const fs::path& music_root, std::string_view organize_template,
                                                 const TrackFilter* hidden) {
  const auto tracks = TRY(drop_filtered_tracks(db, hidden, TRY(list_library_tracks(db))));
  OrganizePreview preview;
  preview.template_used = organize_template_or_default(organize_template);
  preview.items.reserve(tracks.size());
  for (const auto& t : tracks) {
    auto item = plan_organize_track(t, music_root, preview.template_used);
    if (item.action == "move") ++preview.would_move;
    else if (item.action == "duplicate" || item.action == "conflict") ++preview.duplicates;
    else if (item.action == "already_ok") ++preview.already_organized;
    else ++preview.skipped;
    preview.items.push_back(std::move(item));
  }
  return preview;
}

namespace {

// The track's file placed at `destination` and recorded there, or the failure with the file and the
// row as they were. The move is written down first, so that a kill at any point is settled at the next
// start (file_moves.hpp); the row changes only once the whole file is at its new place; a copy's source
// is removed only once the row names the copy, and the note goes only then.
Status place_and_record(Database& db, const Track& t, const fs::path& destination, const std::optional<std::string>& cover,
                        const OrganizeEnv& env) {
  const fs::path source = t.file_path;
  const FileMoveNote note{
      .track_id = t.id, .from_path = t.file_path, .to_path = destination.native(), .from_cover = t.cover_path, .to_cover = cover};
  TRY(note_file_move(db, note));
  auto placed = place_file_no_replace(source, destination, env);
  if (!placed) {
    (void)drop_file_move(db, t.id);
    return std::unexpected(std::move(placed.error()));
  }
  const FilePlacement how = *placed;
  // A rename is whole: the row and the note change together. A copy keeps its note until the source went.
  Status recorded = how == FilePlacement::Renamed ? record_file_move(db, note)
                                                  : update_track_file_path(db, t.id, destination.native(), cover);
  if (!recorded) {
    // When the file cannot go back either, the note stays: the next start brings the row to it.
    if (undo_placement(source, destination, how)) (void)drop_file_move(db, t.id);
    return recorded;
  }
  if (how == FilePlacement::Renamed) return {};
  if (::unlink(source.c_str()) != 0 && errno != ENOENT) {
    // The source cannot go: the file stays where it was, named by its row, and the copy goes.
    const Error removing = Error::from_errno(errno);
    if (put_back_file_move(db, note)) ::unlink(destination.c_str());
    return fail(removing);
  }
  (void)drop_file_move(db, t.id);
  return {};
}

} // namespace

Result<OrganizeResult> organize_library_files(Database& db, const fs::path& music_root, std::string_view organize_template,
                                              const OrganizeEnv& env) {
  const auto tracks = TRY(drop_filtered_tracks(db, env.hidden, TRY(list_library_tracks(db))));
  const auto used = organize_template_or_default(organize_template);
  OrganizeResult result;
  for (const auto& t : tracks) {
    const auto item = plan_organize_track(t, music_root, used);
    if (item.action == "duplicate" || item.action == "conflict") {
      ++result.skipped_duplicates;
      continue;
    }
    // A file being rewritten now (tags, cover, gain) is left for the next run: the run holds the
    // library lock and never waits for a track's turn.
    if (item.action != "move") {
      ++result.skipped_other;
      continue;
    }
    std::optional<TrackTurn> turn = try_take_track_turn(t.id);
    if (!turn) {
      ++result.skipped_busy;
      continue;
    }
    const fs::path destination = item.to_path;
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return fail(Error::from_code(ec));

    // The cover is copied before the row changes; a cover that cannot be copied keeps its old path.
    std::optional<std::string> new_cover;
    if (t.cover_path && can_examine(*t.cover_path)) {
      const auto cover_place = destination.parent_path() / "cover.jpg";
      if (!same_parts(cover_place, *t.cover_path) && copy_cover_over(*t.cover_path, cover_place))
        new_cover = cover_place.native();
    }
    TRY(place_and_record(db, t, destination, new_cover, env));
    ++result.moved;
  }
  return result;
}

Result<std::optional<std::string>> organize_ingested_track(Database& db, const TrackTurn&, const Track& track,
                                                           const fs::path& music_root, std::string_view organize_template,
                                                           const OrganizeEnv& env) {
  const auto item = plan_organize_track(track, music_root, organize_template, PlanOptions{.subfolder_test = false});
  if (item.action != "move") return std::optional<std::string>{};
  const fs::path destination = item.to_path;
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return fail(Error::from_code(ec));
  TRY(place_and_record(db, track, destination, track.cover_path, env));
  if (track.cover_path && can_examine(*track.cover_path)) {
    const fs::path old_cover = *track.cover_path;
    const auto cover_place = destination.parent_path() /
                             (old_cover.has_filename() ? old_cover.filename() : fs::path("cover.jpg"));
    // A cover of that name already beside the new place is kept; the track keeps its old cover then.
    if (!same_parts(cover_place, old_cover) && copy_cover_into_place(old_cover, cover_place, CoverPlacement::KeepExisting))
      TRY(update_track_file_path(db, track.id, destination.native(), cover_place.native()));
  }
  return std::optional<std::string>(destination.native());
}

} // namespace vornix
