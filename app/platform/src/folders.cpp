/*
 * Works out where the user's data, state and music live, and creates the folders that must exist.
 * An absolute XDG variable wins; otherwise the path hangs from the home folder, which comes from
 * HOME or, failing that, the password database. The data and state lookups only compute paths,
 * while the ensure functions and default_music_root also write to the disk. Private folders go
 * through ensure_private_folder, whose view of the disk a caller can replace with a status
 * function. Nothing is cached, so a changed environment shows at the next call.
 */
#include "vornix/platform/folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace vornix::platform {
namespace fs = std::filesystem;

namespace {

// An absolute value of the variable; empty, unset and relative values do not count.
std::optional<fs::path> absolute_env(const char *name) {
  const char *v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// Home is resolved only when the variable gives nothing, so an absolute XDG value still works
// where home_dir() fails.
Result<fs::path> xdg_home(const char *var, const char *fallback_under_home) {
  if (auto p = absolute_env(var)) return *p;
  auto home = TRY(home_dir());
  return home / fallback_under_home;
}

// The result is a view into the caller's text. A '\r' is dropped only at the end, which handles
// CRLF lines.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Follows links, so a linked folder counts; an error reads as false.
bool is_folder(const fs::path &p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

} // namespace

Result<fs::path> home_dir() {
  if (auto p = absolute_env("HOME")) return *p;
  // The passwd record belongs to the C library and a later call may overwrite it, so the path is
  // copied out at once.
  if (const passwd *pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/')
    return fs::path(pw->pw_dir);
  return fail("no se pudo resolver la carpeta personal");
}

Result<fs::path> data_dir() {
  auto base = TRY(xdg_home("XDG_DATA_HOME", ".local/share"));
  return base / kAppIdentifier;
}

Result<fs::path> local_state_dir() {
  auto base = TRY(xdg_home("XDG_STATE_HOME", ".local/state"));
  return base / kAppIdentifier;
}

namespace {

// lstat describes a link itself, so a link to a folder has is_folder false. Any lstat failure, not
// only a missing entry, gives nullopt.
std::optional<FolderStatus> lstat_folder(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return FolderStatus{.is_folder = S_ISDIR(st.st_mode), .owner = st.st_uid, .mode = st.st_mode & 07777};
}

} // namespace

Status ensure_private_folder(const fs::path& folder, const FolderStatusFn& status_fn) {
  const FolderStatusFn& status = status_fn ? status_fn : FolderStatusFn(lstat_folder);
  const auto refuse = [&] { return fail("carpeta privada no segura: " + folder.string()); };
  auto found = status(folder);
  if (!found) {
    // The parent of "/" is "/" itself; without this test the recursion would not end there.
    if (folder.has_parent_path() && folder.parent_path() != folder) {
      std::error_code ec;
      if (!fs::exists(folder.parent_path(), ec)) TRY(ensure_private_folder(folder.parent_path(), status_fn));
    }
    // EEXIST is accepted because another process may create the folder after the first look; the
    // second look then judges whatever stands there.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::from_errno(errno, "crear " + folder.string()));
    found = status(folder);
    if (!found) return refuse();
  }
  if (!found->is_folder || found->owner != ::geteuid()) return refuse();
  // A mode of 0755 has 055 in common with 077, so it becomes 0755 & 0700 = 0700. A mode of 0500 is
  // left alone.
  if ((found->mode & 077) != 0 && ::chmod(folder.c_str(), found->mode & 0700) != 0)
    return fail(Error::from_errno(errno, "proteger " + folder.string()));
  return {};
}

Result<fs::path> ensure_local_state_dir(const FolderStatusFn& status) {
  // The temporary folder is used only when no state path can be resolved. A state path that is
  // refused returns its error instead.
  if (auto state = local_state_dir()) {
    TRY(ensure_private_folder(*state, status));
    return *state;
  }
  std::error_code ec;
  const fs::path shared = fs::temp_directory_path(ec);
  const fs::path dir = (ec ? fs::path("/tmp") : shared) / (std::string(kAppIdentifier) + "-" + std::to_string(::geteuid()));
  TRY(ensure_private_folder(dir, status));
  return dir;
}

Result<fs::path> ensure_webview_data_dir(const FolderStatusFn& status) {
  if (auto state = ensure_local_state_dir(status)) {
    const fs::path dir = *state / "webview";
    // Unlike ensure_local_state_dir, a refusal here is dropped and the temporary folder is tried
    // next.
    if (ensure_private_folder(dir, status)) return dir;
  }
  std::error_code ec;
  const fs::path shared = fs::temp_directory_path(ec);
  const fs::path dir = (ec ? fs::path("/tmp") : shared) /
                       (std::string(kAppIdentifier) + "-" + std::to_string(::geteuid()) + "-webview");
  TRY(ensure_private_folder(dir, status));
  return dir;
}

std::optional<fs::path> parse_user_dirs_music(std::string_view text, const fs::path &home) {
  std::optional<fs::path> found;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = trim(text.substr(0, eol));
    // The text advances before any continue, so a skipped line cannot be read again.
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    constexpr std::string_view kKey = "XDG_MUSIC_DIR=";
    if (!line.starts_with(kKey)) continue;
    std::string_view value = line.substr(kKey.size());
    // The size test comes first because a lone quote would otherwise pass as both the opening and
    // the closing one.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // A backslash yields the character after it, so a\"b becomes a"b; one at the very end is
      // kept.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped += value[i];
    }
    if (unescaped == "$HOME" || unescaped == "$HOME/")
      found = home;
    else if (unescaped.starts_with("$HOME/"))
      found = home / unescaped.substr(6);
    else if (unescaped.starts_with('/'))
      found = fs::path(unescaped);
    // The last valid entry wins, as in the shell that sources the file.
  }
  return found;
}

// Only the Music fallback must exist; a folder named by the variable or by user-dirs.dirs is
// returned without looking at the disk.
Result<fs::path> music_dir() {
  if (auto p = absolute_env("XDG_MUSIC_DIR")) return *p;
  auto home = TRY(home_dir());
  auto config = absolute_env("XDG_CONFIG_HOME").value_or(home / ".config");
  if (std::ifstream in(config / "user-dirs.dirs"); in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (auto p = parse_user_dirs_music(text.str(), home)) return *p;
  }
  if (fs::path music = home / "Music"; is_folder(music)) return music;
  return home;
}

fs::path core_dir(const fs::path &data) { return data / "core"; }

} // namespace vornix::platform

namespace vornix {

Result<std::filesystem::path> default_music_root() {
  auto music = platform::music_dir();
  if (!music) return fail(std::string(kMusicFolderUnresolved));
  std::filesystem::path root = *music / "Vornix";
  std::error_code ec;
  // An existing folder is not an error, so repeated calls return the same root.
  std::filesystem::create_directories(root, ec);
  if (ec) return fail(Error::from_code(ec));
  return root;
}

} // namespace vornix
