#pragma once

// The border for paths that the front-end sends. The front-end names files through "vornix://"
// links, "trk_"/"fh_" handles and relative paths; a physical path (an absolute "/…" path, a drive
// path or a network path) from it is refused outright. Everything that survives is canonicalised
// and must lie, component by component, inside the authorised folders.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"

namespace vornix {

// The folders the application may touch: the guard's configuration.
struct PathGuardFolders {
  std::filesystem::path data_dir;
  std::filesystem::path music_root;
  std::optional<std::filesystem::path> themes_dir; // counts only while it exists
};

class PathGuardError {
public:
  enum class Kind : std::uint8_t { HandleNotFound, AccessDenied, UnauthorizedPathAccess, InvalidPath, Io };

  PathGuardError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string &detail() const { return detail_; }
  // The kind's prefix and the detail: "acceso denegado: Ruta del sistema no permitida",
  // "UnauthorizedPathAccess: el frontend no puede enviar rutas fisicas (/etc/passwd)", ...
  [[nodiscard]] std::string text() const;
  [[nodiscard]] Error to_error() const { return Error(text()); }

  friend bool operator==(const PathGuardError &, const PathGuardError &) = default;

private:
  Kind kind_;
  std::string detail_;
};

template <class T> using GuardResult = std::expected<T, PathGuardError>;

// The dialog a path was picked in: an open pick admits reading the file, a save pick writing it, a folder pick
// working in the folder.
enum class PickKind : std::uint8_t { Open, Save, Folder };

struct PathCheck {
  bool allow_new_file = false; // also accept a file yet to be created in an authorised folder
  // The folder a relative path is taken from; empty: the working folder.
  std::filesystem::path relative_to;
};

// True for a path the front-end may not send: any absolute "/…" path, "\\server\share" and
// "C:\…"/"c:/…". Links, "fh_"/"trk_" handles and relative paths are not physical.
[[nodiscard]] bool is_physical_path(std::string_view text);

// True when an absolute, canonical path is "/" itself, lies under /proc /sys /dev /etc /boot /run
// /usr /bin /sbin /lib*, or has a component that names a Windows system folder in any case.
[[nodiscard]] bool is_system_path(const std::filesystem::path &canonical);

// True when `path` (canonicalised here; it need not exist) lies inside one of the authorised
// folders, whole components compared. Empty folders and "/" authorise nothing.
[[nodiscard]] bool is_within_authorised_folders(const PathGuardFolders &folders, const std::filesystem::path &path);

// True when `music_root` must not become the music folder: empty, "/", a system path, a folder that
// holds (or is) `data_dir`, or one inside `data_dir`. Both are compared after resolving symbolic
// links. Reads only.
[[nodiscard]] bool is_forbidden_music_root(const std::filesystem::path &music_root, const std::filesystem::path &data_dir);

// The front-end path check. Refuses, in order: empty text, physical paths, NUL characters, ".."
// components; then the existing-path check; for a new file the write-target check instead.
[[nodiscard]] GuardResult<std::filesystem::path> validate_path(const PathGuardFolders &folders, std::string_view text,
                                                               PathCheck check = {});

// An existing file or folder inside the authorised folders and outside the system folders:
// its canonical path.
[[nodiscard]] GuardResult<std::filesystem::path> check_existing_path(const PathGuardFolders &folders,
                                                                     const std::filesystem::path &path);

// A file to create or replace: its canonical parent must exist inside the authorised folders, and
// its last component must not be a symbolic link. Returns the canonical parent joined with the name.
[[nodiscard]] GuardResult<std::filesystem::path> check_new_file_path(const PathGuardFolders &folders,
                                                                     const std::filesystem::path &path);

// The authorised folders plus the table of issued path tokens. Building it cannot fail.
class PathGuard {
public:
  explicit PathGuard(PathGuardFolders folders);
  PathGuard(PathGuard &&) noexcept;
  PathGuard &operator=(PathGuard &&) noexcept;
  ~PathGuard();

  [[nodiscard]] const PathGuardFolders &folders() const { return folders_; }

  // Any thread. Runs the existing-path check and stores "trk_" + SHA-256(key + canonical path);
  // the same key and file always give the same token.
  [[nodiscard]] GuardResult<std::string> register_path_token(std::string_view key, const std::filesystem::path &path);
  // Any thread. A file or folder the user chose in a dialog of `kind`, which may lie outside the authorised
  // folders: it must exist (for a file to save, its folder must), must not be a system path nor,
  // for a file to save, a symbolic link. Stores "trk_" + SHA-256("dialog" + canonical path).
  [[nodiscard]] GuardResult<std::string> register_picked_path(const std::filesystem::path& path, PickKind kind);
  // Any thread. Nothing for an unknown token; an Io error when the table's lock is poisoned.
  [[nodiscard]] GuardResult<std::optional<std::filesystem::path>> resolve_path_token(std::string_view token) const;
  [[nodiscard]] std::size_t token_count() const;
  // Any thread. True when the user picked this canonical path in a dialog of `kind`; a token the resolvers issued
  // for a library file does not count, nor a pick of another kind.
  [[nodiscard]] bool holds_pick(const std::filesystem::path& canonical, PickKind kind) const;

private:
  struct Table;
  PathGuardFolders folders_;
  std::unique_ptr<Table> table_;
};

[[nodiscard]] PathGuard create_path_guard(std::filesystem::path data_dir, std::filesystem::path music_root,
                                          std::optional<std::filesystem::path> themes_dir = std::nullopt);

// The names the shell's resolvers use. The page cannot know the working folder: its relative paths
// are taken from the data folder.
[[nodiscard]] inline GuardResult<std::filesystem::path> check_frontend_path(const PathGuard &guard, std::string_view text,
                                                                            PathCheck check = {}) {
  if (check.relative_to.empty()) check.relative_to = guard.folders().data_dir;
  return validate_path(guard.folders(), text, check);
}
[[nodiscard]] inline GuardResult<std::filesystem::path> guard_check_path(const PathGuardFolders &folders, std::string_view text,
                                                                         PathCheck check = {}) {
  return validate_path(folders, text, check);
}
[[nodiscard]] inline GuardResult<std::string> guard_register_file(PathGuard &guard, std::string_view id,
                                                                  const std::filesystem::path &path) {
  return guard.register_path_token(id, path);
}
// An unknown handle gives "handle desconocido: <handle>".
[[nodiscard]] GuardResult<std::filesystem::path> guard_resolve_handle(const PathGuard &guard, std::string_view handle);

} // namespace vornix
