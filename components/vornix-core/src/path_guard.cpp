/*
 * Decides which file system paths the program may touch and hands out opaque tokens in their
 * place. Text from outside is refused if it looks like a physical path; otherwise it is resolved
 * through its links and must lie inside the data, music or themes folder. Registration stores the
 * resolved path under a hashed token, and resolving a handle looks that token up again. Paths
 * picked in a dialog take a separate route, which refuses system locations but does not require an
 * authorised folder, and are also remembered with their kind.
 */
#include "vornix/core/path_guard.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_map>
#include <vector>

#include "vornix/base/guarded.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 9> kLinuxSystemRoots = {"proc", "sys", "dev", "etc", "boot", "run", "usr", "bin", "sbin"};
// A Windows volume mounted under an authorised folder keeps these meanings.
constexpr std::array<std::string_view, 6> kWindowsSystemNames = {
    "windows", "programdata", "$recycle.bin", "program files", "program files (x86)", "system volume information"};

std::string display(const fs::path& p) { return utf8_lossy(p.native()); }

std::string io_text(std::error_code ec) { return Error::from_code(ec).to_string(); }

// Without a trailing separator, so that "/a/b/" and "/a/b" have the same components.
fs::path strip_trailing_separator(fs::path p) {
  p = p.lexically_normal();
  // "/a/b/" ends in an empty file name, so its parent "/a/b" is taken; "/" has no relative part
  // and stays as it is.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// Absolute, with every existing link resolved; the part that does not exist is kept lexically.
fs::path resolve_for_compare(const fs::path &p) {
  // Failures fall back to the less resolved form instead of being reported, so callers always get
  // something to compare.
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path weak = fs::weakly_canonical(abs, ec);
  return strip_trailing_separator(ec ? abs : weak);
}

bool is_root_only(const fs::path &p) { return p.has_root_path() && !p.has_relative_path(); }

// Whole components: "/a/Music" holds "/a/Music/x" and itself, never "/a/Music2".
bool starts_with_components(const fs::path &path, const fs::path &root) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // A path that runs out before the root does lies above it, not inside it.
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// Built anew for each check, so links in the configured folders are resolved as they stand at that
// moment.
std::vector<fs::path> authorised_roots(const PathGuardFolders &folders) {
  std::vector<fs::path> roots;
  auto add = [&](const fs::path &folder, bool must_exist) {
    if (folder.empty()) return;
    std::error_code ec;
    fs::path canon = fs::canonical(folder, ec);
    if (ec) {
      // The themes folder counts only if it can be resolved; the data and music folders are kept
      // as given when they cannot, for example before they are created.
      if (must_exist) return;
      canon = folder;
    }
    canon = strip_trailing_separator(canon);
    // A bare "/" as a root would authorise every absolute path.
    if (is_root_only(canon)) return;
    roots.push_back(std::move(canon));
  };
  add(folders.data_dir, false);
  add(folders.music_root, false);
  if (folders.themes_dir) add(*folders.themes_dir, true);
  return roots;
}

bool within_roots(const fs::path &canonical, const std::vector<fs::path> &roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const fs::path &r) { return starts_with_components(canonical, r); });
}

bool has_parent_component(const fs::path &p) {
  // Compares whole components, so "a..b" is allowed and "a/../b" is not.
  return std::any_of(p.begin(), p.end(), [](const fs::path &c) { return c == ".."; });
}

PathGuardError invalid(std::string detail) { return {PathGuardError::Kind::InvalidPath, std::move(detail)}; }
PathGuardError denied(std::string detail) { return {PathGuardError::Kind::AccessDenied, std::move(detail)}; }
PathGuardError io(std::string detail) { return {PathGuardError::Kind::Io, std::move(detail)}; }

bool exists_following_links(const fs::path &p) {
  std::error_code ec;
  // `status` follows links, so a dangling link counts as not existing, as does a path that cannot
  // be examined.
  const auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

} // namespace

std::string PathGuardError::text() const {
  switch (kind_) {
  case Kind::HandleNotFound:
    return "handle desconocido: " + detail_;
  case Kind::AccessDenied:
    return "acceso denegado: " + detail_;
  case Kind::UnauthorizedPathAccess:
    return "UnauthorizedPathAccess: el frontend no puede enviar rutas fisicas (" + detail_ + ")";
  case Kind::InvalidPath:
    return "ruta no valida: " + detail_;
  case Kind::Io:
    return detail_;
  }
  return detail_;
}

// "/x", "C:\x", "C:/x" and "\\host" count as physical; "C:" alone and a single backslash do not.
// White space around the text is ignored, so it cannot hide a leading slash.
bool is_physical_path(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (t.empty()) return false;
  if (t.front() == '/') return true;
  if (t.size() == 1) return false;
  if (t == "\\\\") return true;
  if (t.starts_with("vornix://") || t.starts_with("fh_") || t.starts_with("trk_")) return false;
  if (t.starts_with("\\\\")) return true;
  // The cast keeps `isalpha` defined for bytes above 0x7F, and the 0x80 bound stops a locale from
  // accepting them as letters.
  return t.size() >= 3 && std::isalpha(static_cast<unsigned char>(t[0])) && static_cast<unsigned char>(t[0]) < 0x80 &&
         t[1] == ':' && (t[2] == '\\' || t[2] == '/');
}

// Expects a resolved path: a link or ".." left in it would be judged by its spelling, not by where
// it leads.
bool is_system_path(const fs::path &canonical) {
  if (is_root_only(canonical)) return true;
  auto it = canonical.begin();
  if (canonical.has_root_path() && it != canonical.end()) {
    // Steps over the root itself, so the Linux names count only at the top level: "/usr/x" is a
    // system path, "/home/usr" is not. The earlier root-only return guarantees a component here.
    ++it;
    const std::string first = it->native();
    if (std::find(kLinuxSystemRoots.begin(), kLinuxSystemRoots.end(), first) != kLinuxSystemRoots.end() ||
        first.starts_with("lib"))
      return true;
  }
  for (; it != canonical.end(); ++it) {
    // These names count at any depth and in any case, so "/mnt/c/Windows/x" is caught.
    const std::string lower = ascii_lower(it->native());
    if (std::find(kWindowsSystemNames.begin(), kWindowsSystemNames.end(), lower) != kWindowsSystemNames.end()) return true;
  }
  return false;
}

// The path need not exist, as its missing part is compared by spelling.
bool is_within_authorised_folders(const PathGuardFolders &folders, const fs::path &path) {
  if (path.empty()) return false;
  return within_roots(resolve_for_compare(path), authorised_roots(folders));
}

bool is_forbidden_music_root(const fs::path &music_root, const fs::path &data_dir) {
  if (music_root.empty()) return true;
  const fs::path music = resolve_for_compare(music_root);
  if (is_system_path(music)) return true;
  if (data_dir.empty()) return false;
  // The organiser, repairs and deletions act on the music folder's files: never on the program's own.
  const fs::path data = resolve_for_compare(data_dir);
  // Refused in both directions: with data in "/h/u/app", neither "/h/u" nor "/h/u/app/music" can
  // be the music folder, nor can the data folder itself.
  return starts_with_components(data, music) || starts_with_components(music, data);
}

GuardResult<fs::path> check_existing_path(const PathGuardFolders &folders, const fs::path &path) {
  if (!exists_following_links(path)) return std::unexpected(invalid("No existe: " + display(path)));
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  if (ec) return std::unexpected(io(io_text(ec)));
  if (is_system_path(canon)) return std::unexpected(denied("Ruta del sistema no permitida"));
  // Tested on the resolved path, so a link inside an authorised folder that leads outside is
  // denied.
  if (!within_roots(canon, authorised_roots(folders)))
    return std::unexpected(denied("Fuera de directorios autorizados de Vornix"));
  return canon;
}

// For a file that may not exist yet, so the folder is resolved and checked in its place. Callers
// should use the returned path, which has the folder's links already resolved.
GuardResult<fs::path> check_new_file_path(const PathGuardFolders &folders, const fs::path &path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return std::unexpected(invalid("Ruta de escritura no valida"));
  if (!exists_following_links(parent)) return std::unexpected(invalid("Directorio padre no existe: " + display(parent)));
  std::error_code ec;
  const fs::path canon_parent = fs::canonical(parent, ec);
  if (ec) return std::unexpected(io(io_text(ec)));
  if (!within_roots(canon_parent, authorised_roots(folders)))
    return std::unexpected(denied("Escritura fuera de directorios Vornix"));
  const fs::path name = path.filename();
  // An empty name comes from a trailing separator; "." and ".." would name a folder instead of a
  // file in the checked one.
  if (name.empty() || name == "." || name == "..") return std::unexpected(invalid("Nombre de archivo no valido"));
  fs::path target = canon_parent / name;
  // The parent is resolved; a link as the last component could still carry the write elsewhere.
  const auto st = fs::symlink_status(target, ec);
  if (!ec && fs::is_symlink(st)) return std::unexpected(denied("Enlace simbolico no permitido"));
  return target;
}

GuardResult<fs::path> validate_path(const PathGuardFolders &folders, std::string_view text, PathCheck check) {
  if (text.empty()) return std::unexpected(invalid("Ruta vacia"));
  if (is_physical_path(text))
    return std::unexpected(PathGuardError(PathGuardError::Kind::UnauthorizedPathAccess, std::string(text)));
  if (text.find('\0') != std::string_view::npos) return std::unexpected(invalid("Ruta no valida"));
  const fs::path asked(text);
  if (has_parent_component(asked)) return std::unexpected(invalid("Rutas con '..' no permitidas"));
  // Joining an absolute right-hand path would discard `relative_to`; the physical path check above
  // has already refused a leading "/".
  const fs::path path = check.relative_to.empty() ? asked : check.relative_to / asked;
  auto existing = check_existing_path(folders, path);
  // With new files allowed, any failure of the first check leads to the second, whose result or
  // error is what the caller sees.
  if (existing || !check.allow_new_file) return existing;
  return check_new_file_path(folders, path);
}

// The two lists have separate locks, and no method holds both at once, so there is no lock order
// to respect.
struct PathGuard::Table {
  Guarded<std::unordered_map<std::string, fs::path>> tokens;
  // The paths picked in a dialog and the dialog's kind, apart from the tokens the resolvers issue for library files.
  Guarded<std::vector<std::pair<fs::path, PickKind>>> picked;
};

PathGuard::PathGuard(PathGuardFolders folders) : folders_(std::move(folders)), table_(std::make_unique<Table>()) {}
PathGuard::PathGuard(PathGuard &&) noexcept = default;
PathGuard &PathGuard::operator=(PathGuard &&) noexcept = default;
PathGuard::~PathGuard() = default;

GuardResult<std::string> PathGuard::register_path_token(std::string_view key, const fs::path &path) {
  auto canon = check_existing_path(folders_, path);
  if (!canon) return std::unexpected(canon.error());
  // The token depends on key and resolved path: the same pair gives the same token and overwrites
  // its own entry, while another key gives the same file a second token.
  std::string material(key);
  material += utf8_lossy(canon->native());
  std::string token = "trk_" + sha256_hex(material);
  auto locked = table_->tokens.lock();
  if (!locked) return std::unexpected(io(locked.error().to_string()));
  (**locked).insert_or_assign(token, std::move(*canon));
  return token;
}

GuardResult<std::string> PathGuard::register_picked_path(const fs::path& path, PickKind kind) {
  if (path.empty() || !path.is_absolute()) return std::unexpected(invalid("Ruta no valida"));
  std::error_code ec;
  fs::path canon;
  if (exists_following_links(path)) {
    canon = fs::canonical(path, ec);
  } else {
    // A file yet to be saved: its folder is what exists.
    const fs::path parent = strip_trailing_separator(path).parent_path();
    // A trailing separator leaves no file name, so a missing folder is refused rather than taken
    // as a file to save.
    if (!path.has_filename() || !exists_following_links(parent)) return std::unexpected(invalid("No existe: " + display(path)));
    if (fs::is_symlink(fs::symlink_status(path, ec))) return std::unexpected(denied("Enlace simbolico no permitido"));
    // `canonical` overwrites whatever the link test left in `ec`, so the check below judges this
    // call alone.
    canon = fs::canonical(parent, ec) / path.filename();
  }
  if (ec) return std::unexpected(io(io_text(ec)));
  if (is_system_path(canon)) return std::unexpected(denied("Ruta del sistema no permitida"));
  // The kind is not part of the hash: one path picked in two kinds of dialog has one token but two
  // entries in `picked`.
  std::string token = "trk_" + sha256_hex("dialog" + utf8_lossy(canon.native()));
  {
    auto picked = table_->picked.lock();
    if (!picked) return std::unexpected(io(picked.error().to_string()));
    const std::pair<fs::path, PickKind> pick{canon, kind};
    if (std::ranges::find(**picked, pick) == (**picked).end()) (**picked).push_back(pick);
  }
  auto locked = table_->tokens.lock();
  if (!locked) return std::unexpected(io(locked.error().to_string()));
  (**locked).insert_or_assign(token, std::move(canon));
  return token;
}

// An unknown token is an empty optional, not an error; an error means the table could not be
// locked.
GuardResult<std::optional<fs::path>> PathGuard::resolve_path_token(std::string_view token) const {
  auto locked = table_->tokens.lock();
  if (!locked) return std::unexpected(io(locked.error().to_string()));
  const auto &map = **locked;
  const auto it = map.find(std::string(token));
  if (it == map.end()) return std::optional<fs::path>{};
  return std::optional<fs::path>{it->second};
}

// Matches path and kind exactly, so the caller must pass the resolved form. A failed lock counts
// as not picked.
bool PathGuard::holds_pick(const fs::path& canonical, PickKind kind) const {
  auto locked = table_->picked.lock();
  if (!locked) return false;
  return std::ranges::find(**locked, std::pair{canonical, kind}) != (**locked).end();
}

std::size_t PathGuard::token_count() const {
  auto locked = table_->tokens.lock();
  return locked ? (**locked).size() : 0;
}

PathGuard create_path_guard(fs::path data_dir, fs::path music_root, std::optional<fs::path> themes_dir) {
  return PathGuard(PathGuardFolders{
      .data_dir = std::move(data_dir), .music_root = std::move(music_root), .themes_dir = std::move(themes_dir)});
}

// Turns the empty optional into HandleNotFound. The path returned is the one stored at
// registration; the disk is not looked at again.
GuardResult<fs::path> guard_resolve_handle(const PathGuard &guard, std::string_view handle) {
  auto found = guard.resolve_path_token(handle);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(PathGuardError(PathGuardError::Kind::HandleNotFound, std::string(handle)));
  return std::move(**found);
}

} // namespace vornix
