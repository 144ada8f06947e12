/*
 * Exercises the rules that decide which file paths the program may touch, using a real directory
 * tree with symbolic links. Pure text predicates are tested first, then checks against a set of
 * authorised folders, and last the PathGuard object that turns accepted paths into tokens and
 * back. The fixture builds a new tree for each test, so a test may add, delete or link files
 * freely. Expected paths are canonical, and refusals are compared by kind and detail or by their
 * full text, so the order in which the checks run is part of what is tested.
 */
#include "vornix/core/path_guard.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "vornix/base/ids.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using Kind = PathGuardError::Kind;
using testing::TempDir;
using testing::write_file;

// Front-end paths can only be relative, so the checks that take them run from inside the tree.
class ScopedCwd {
public:
  // The old folder is captured in the initialiser, before the body changes it; the other way round
  // the destructor would return to dir. The working folder belongs to the whole process, so tests
  // using this must not share the process with threads that rely on it.
  explicit ScopedCwd(const fs::path &dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

private:
  fs::path old_;
};

// root/
//   data/ (data folder)  data/themes/  data/cfg.json
//   Music/ (music folder)  Music/a.mp3  Music/Album/  Music/Program Files (x86)/x.dll  Music/WINDOWS/y.sys
//   Music2/b.mp3  outside/secret.txt
//   Music/out -> ../outside/secret.txt   Music/dangling -> ../outside/none.txt   Music/outdir -> ../outside
//   outside/in -> ../Music/a.mp3
class PathGuardTree : public ::testing::Test {
protected:
  void SetUp() override {
    // Accepted paths come back with links resolved, so root must be canonical as well. If the
    // temporary folder itself lay behind a link, the comparisons with root / "..." would otherwise
    // fail.
    root = fs::canonical(dir.path());
    for (const char *d : {"data/themes", "Music/Album", "Music/Program Files (x86)", "Music/WINDOWS", "Music2", "outside"})
      fs::create_directories(root / d);
    write_file(root / "data/cfg.json", "{}");
    write_file(root / "Music/a.mp3", "a");
    write_file(root / "Music/Program Files (x86)/x.dll", "x");
    write_file(root / "Music/WINDOWS/y.sys", "y");
    write_file(root / "Music2/b.mp3", "b");
    write_file(root / "outside/secret.txt", "s");
    // Relative link targets are read from the folder holding the link, not from the working
    // folder: Music/out leads to root/Music/../outside/secret.txt, which is
    // root/outside/secret.txt.
    fs::create_symlink("../outside/secret.txt", root / "Music/out");
    // none.txt is not created by the fixture. The link therefore exists while its target does not,
    // a case that a plain existence test, which follows links, reports as a missing file.
    fs::create_symlink("../outside/none.txt", root / "Music/dangling");
    fs::create_directory_symlink("../outside", root / "Music/outdir");
    fs::create_symlink("../Music/a.mp3", root / "outside/in");
    folders = {.data_dir = root / "data", .music_root = root / "Music", .themes_dir = root / "data/themes"};
  }

  TempDir dir;
  fs::path root;
  PathGuardFolders folders;
};

TEST(PathGuardPredicates, PhysicalPaths) {
  struct Case {
    std::string_view text;
    bool physical;
  };
  // A drive form needs an ASCII letter, a colon and a slash or backslash, so "C:" and "1:/x" do
  // not count. Leading white space, the Unicode kind included, is skipped before looking. A slash
  // further in, as in "trk_/etc", does not make the text physical.
  const Case cases[] = {
      {"C:\\Users\\x\\a.mp3", true},
      {"c:/music", true},
      {"\\\\server\\share", true},
      {"\\\\", true},
      {"  D:\\x  ", true},
      {"/etc/passwd", true},
      {"/", true},
      {"  /home/u/a.mp3", true},
      {"//server/share", true},
      {"trk_abc", false},
      {"fh_12", false},
      {"vornix://track/1", false},
      {"vornix://", false},
      {"covers/a.jpg", false},
      {"a", false},
      {"", false},
      {"   ", false},
      {"C:", false},
      {"ab", false},
      {"1:/x", false},
      {"\xC3\xA9:/x", false},
      {"~/Music", false},
      {"trk_/etc", false},
      {"\xE3\x80\x80/etc", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(is_physical_path(c.text), c.physical);
  }
}

TEST(PathGuardPredicates, SystemPaths) {
  struct Case {
    std::string_view path;
    bool system;
  };
  // Unix system folders count only at the top of the path, so /home/u/etc/usr passes. Windows
  // folder names count at any depth and in any letter case, but as whole components: Windows is
  // refused and Windows95 is not.
  const Case cases[] = {
      {"/", true},
      {"/etc/hosts", true},
      {"/proc/self/environ", true},
      {"/usr/share/music", true},
      {"/lib64/x", true},
      {"/run", true},
      {"/home/u/Music/Windows/x", true},
      {"/home/u/Music/program files (X86)/x", true},
      {"/mnt/c/$Recycle.Bin", true},
      {"/home/u/Music/a.mp3", false},
      {"/home/u/etc/usr", false},
      {"/tmp/x", false},
      {"/home/u/Windows95", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(is_system_path(c.path), c.system);
  }
}

TEST(PathGuardErrorText, EachKindHasItsPrefix) {
  struct Case {
    Kind kind;
    std::string_view detail;
    std::string_view text;
  };
  // The Io kind carries the operating system's text without a prefix; the other kinds put their
  // own in front of the detail.
  const Case cases[] = {
      {Kind::HandleNotFound, "trk_x", "handle desconocido: trk_x"},
      {Kind::AccessDenied, "Ruta del sistema no permitida", "acceso denegado: Ruta del sistema no permitida"},
      {Kind::UnauthorizedPathAccess, "C:\\a", "UnauthorizedPathAccess: el frontend no puede enviar rutas fisicas (C:\\a)"},
      {Kind::InvalidPath, "Ruta vacia", "ruta no valida: Ruta vacia"},
      {Kind::Io, "Permission denied (os error 13)", "Permission denied (os error 13)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.text));
    PathGuardError e(c.kind, std::string(c.detail));
    EXPECT_EQ(e.text(), c.text);
    // Converting to the general error type must keep the text unchanged, so a caller reading
    // either form sees the same message.
    EXPECT_EQ(e.to_error().to_string(), c.text);
  }
}

TEST_F(PathGuardTree, FrontEndPathChecks) {
  ScopedCwd cwd(root);
  // Each row sets exactly one of ok and err, and the loop chooses its branch by ok. A default
  // PathCheck asks for an existing path, while allow_new_file also accepts a name that does not
  // exist yet.
  struct Case {
    std::string_view name;
    std::string text;
    PathCheck check;
    std::optional<fs::path> ok;
    std::optional<PathGuardError> err;
  };
  const auto invalid = [](std::string d) { return PathGuardError(Kind::InvalidPath, std::move(d)); };
  const auto denied = [](std::string d) { return PathGuardError(Kind::AccessDenied, std::move(d)); };
  // Several rows fix the order of the checks. An absolute path is refused even when it names a
  // file in the music folder, and "nowhere/../Music/a.mp3" is refused for its dots although
  // nowhere does not exist, so the text is judged before the disk. For existing files the resolved
  // target decides: outside/in is accepted as Music/a.mp3, and Music/out is refused. When writing,
  // a link as the last component has its own refusal, even if it dangles.
  const Case cases[] = {
      {"empty", "", {}, {}, invalid("Ruta vacia")},
      {"absolute is physical",
       (root / "Music/a.mp3").string(),
       {},
       {},
       PathGuardError(Kind::UnauthorizedPathAccess, (root / "Music/a.mp3").string())},
      {"drive path",
       "C:\\Windows\\x.dll",
       {.allow_new_file = true},
       {},
       PathGuardError(Kind::UnauthorizedPathAccess, "C:\\Windows\\x.dll")},
      {"nul", std::string("Music/a\0.mp3", 12), {}, {}, invalid("Ruta no valida")},
      {"dot dot before the disk", "nowhere/../Music/a.mp3", {}, {}, invalid("Rutas con '..' no permitidas")},
      {"dot dot at the end", "Music/Album/..", {}, {}, invalid("Rutas con '..' no permitidas")},
      {"missing", "Music/none.mp3", {}, {}, invalid("No existe: Music/none.mp3")},
      {"existing in music", "Music/a.mp3", {}, root / "Music/a.mp3", {}},
      {"existing in data", "data/cfg.json", {}, root / "data/cfg.json", {}},
      {"folder itself", "Music", {}, root / "Music", {}},
      {"dot components", "./Music/./a.mp3", {}, root / "Music/a.mp3", {}},
      {"sibling with longer name", "Music2/b.mp3", {}, {}, denied("Fuera de directorios autorizados de Vornix")},
      {"outside", "outside/secret.txt", {}, {}, denied("Fuera de directorios autorizados de Vornix")},
      {"link from inside to outside", "Music/out", {}, {}, denied("Fuera de directorios autorizados de Vornix")},
      {"through a linked folder", "Music/outdir/secret.txt", {}, {}, denied("Fuera de directorios autorizados de Vornix")},
      {"link from outside to inside", "outside/in", {}, root / "Music/a.mp3", {}},
      {"windows folder in any case", "Music/WINDOWS/y.sys", {}, {}, denied("Ruta del sistema no permitida")},
      {"program files (x86)", "Music/Program Files (x86)/x.dll", {}, {}, denied("Ruta del sistema no permitida")},
      {"new file in music", "Music/Album/new.mp3", {.allow_new_file = true}, root / "Music/Album/new.mp3", {}},
      {"new file read-only check", "Music/Album/new.mp3", {}, {}, invalid("No existe: Music/Album/new.mp3")},
      {"existing file for writing", "Music/a.mp3", {.allow_new_file = true}, root / "Music/a.mp3", {}},
      {"new file in missing folder",
       "Music/Nope/new.mp3",
       {.allow_new_file = true},
       {},
       invalid("Directorio padre no existe: Music/Nope")},
      {"new file outside", "outside/new.txt", {.allow_new_file = true}, {}, denied("Escritura fuera de directorios Vornix")},
      {"new file beside the music folder",
       "Music2/new.mp3",
       {.allow_new_file = true},
       {},
       denied("Escritura fuera de directorios Vornix")},
      {"write through a link out", "Music/out", {.allow_new_file = true}, {}, denied("Enlace simbolico no permitido")},
      {"write through a dangling link", "Music/dangling", {.allow_new_file = true}, {}, denied("Enlace simbolico no permitido")},
      {"write into a linked folder",
       "Music/outdir/new.txt",
       {.allow_new_file = true},
       {},
       denied("Escritura fuera de directorios Vornix")},
      {"bare file name", "new.txt", {.allow_new_file = true}, {}, invalid("Ruta de escritura no valida")},
      {"trailing separator", "Music/Album/", {.allow_new_file = true}, root / "Music/Album", {}},
      {"handle text is a plain path", "trk_missing", {.allow_new_file = true}, {}, invalid("Ruta de escritura no valida")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto r = validate_path(folders, c.text, c.check);
    if (c.ok) {
      // Reading the value of a failed result is not allowed, so ASSERT ends the test here and
      // prints the refusal. That also skips the remaining rows, unlike a failing EXPECT.
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, *c.ok);
    } else {
      ASSERT_FALSE(r.has_value()) << r->string();
      EXPECT_EQ(r.error(), *c.err) << r.error().text();
    }
  }
}

TEST_F(PathGuardTree, BackEndPathsGetTheSameExistingAndNewFileChecks) {
  const auto denied = [](std::string d) { return PathGuardError(Kind::AccessDenied, std::move(d)); };
  // These functions take absolute paths, which the front-end check refuses as physical. The
  // folder, link and system rules still apply to them.
  EXPECT_EQ(check_existing_path(folders, root / "Music/a.mp3"), root / "Music/a.mp3");
  EXPECT_EQ(check_existing_path(folders, "/etc/hostname").error(), denied("Ruta del sistema no permitida"));
  EXPECT_EQ(check_existing_path(folders, "/proc/self/status").error(), denied("Ruta del sistema no permitida"));
  EXPECT_EQ(check_new_file_path(folders, root / "data/new.json"), root / "data/new.json");
  // For a new file, "/" is reported as outside the folders, not as a system path. Swapping those
  // two checks would change this message.
  EXPECT_EQ(check_new_file_path(folders, "/").error(), denied("Escritura fuera de directorios Vornix"));
  // The last component must be a real file name. Music/. has an authorised parent, yet "." names
  // no file to create.
  EXPECT_EQ(check_new_file_path(folders, root / "Music/.").error(),
            PathGuardError(Kind::InvalidPath, "Nombre de archivo no valido"));
}

TEST_F(PathGuardTree, AuthorisedFolders) {
  EXPECT_TRUE(is_within_authorised_folders(folders, root / "Music"));
  // The path need not exist, and neither must its parent: not-yet is missing and the answer still
  // comes from the part of the path that lies below Music.
  EXPECT_TRUE(is_within_authorised_folders(folders, root / "Music/not-yet/created.mp3"));
  EXPECT_TRUE(is_within_authorised_folders(folders, root / "data/themes/t.css"));
  EXPECT_FALSE(is_within_authorised_folders(folders, root / "Music2/b.mp3"));
  EXPECT_FALSE(is_within_authorised_folders(folders, root / "Music/out"));
  // Compared as plain text this path begins with the music folder. It has to be resolved first,
  // which gives root/outside and a refusal.
  EXPECT_FALSE(is_within_authorised_folders(folders, root / "Music/../outside"));
  // Containment runs one way: the parent of the authorised folders is not authorised by holding
  // them.
  EXPECT_FALSE(is_within_authorised_folders(folders, root));
  EXPECT_FALSE(is_within_authorised_folders(folders, ""));

  // Folders given with a trailing separator or through a link compare the same.
  fs::create_directory_symlink(root / "Music", root / "music-link");
  // Both sides of the comparison need resolving. music-link stands for Music, so a file named
  // through the real folder must still match. The themes folder is left empty here, and that must
  // not disturb the other two.
  PathGuardFolders linked{.data_dir = root / "data/", .music_root = root / "music-link", .themes_dir = {}};
  EXPECT_TRUE(is_within_authorised_folders(linked, root / "Music/a.mp3"));
  EXPECT_TRUE(is_within_authorised_folders(linked, root / "data/cfg.json"));
}

TEST_F(PathGuardTree, ThemesFolderCountsOnlyWhileItExists) {
  // The themes folder is placed outside data and Music on purpose, so it alone can authorise
  // secret.txt. In the fixture's own layout it lies below data, which would hide whether it is
  // considered.
  PathGuardFolders with_themes{.data_dir = root / "data", .music_root = root / "Music", .themes_dir = root / "outside"};
  EXPECT_TRUE(is_within_authorised_folders(with_themes, root / "outside/secret.txt"));
  fs::remove_all(root / "outside");
  EXPECT_FALSE(is_within_authorised_folders(with_themes, root / "outside/secret.txt"));
  // The same PathGuardFolders value is used before and after the folder returns, so its existence
  // has to be looked up on each call and not remembered from the first one.
  fs::create_directories(root / "outside");
  write_file(root / "outside/secret.txt", "again");
  EXPECT_TRUE(check_existing_path(with_themes, root / "outside/secret.txt").has_value());
}

TEST_F(PathGuardTree, EmptyOrRootFoldersAuthoriseNothing) {
  // Any absolute path lies below "/", so accepting it as a music folder would open the whole disk.
  // It must count as no folder at all, just as an empty path does, while the data folder stays in
  // force.
  for (const fs::path &music : {fs::path{}, fs::path{"/"}}) {
    SCOPED_TRACE(music.string());
    PathGuardFolders loose{.data_dir = root / "data", .music_root = music, .themes_dir = {}};
    EXPECT_FALSE(is_within_authorised_folders(loose, root / "outside/secret.txt"));
    EXPECT_EQ(check_existing_path(loose, root / "outside/secret.txt").error().detail(),
              "Fuera de directorios autorizados de Vornix");
  }
}

TEST_F(PathGuardTree, ForbiddenMusicRoots) {
  fs::create_directory_symlink("/", root / "to-root");
  // Mus is a leading part of the text of root/Music/.vornix-data but not a parent folder of it.
  // Comparing strings without regard to component borders would wrongly forbid it.
  fs::create_directories(root / "Mus");
  struct Case {
    std::string_view name;
    fs::path music;
    bool forbidden;
  };
  // The data folder is placed inside Music so that Music and root both contain it. The rule covers
  // both directions: a music root may neither hold the data folder nor lie in it.
  const fs::path data = root / "Music/.vornix-data";
  fs::create_directories(data);
  // Folders that do not exist are judged too: data/music is forbidden before it is created, and
  // NewMusic is allowed.
  const Case cases[] = {
      {"root", "/", true},
      {"empty", "", true},
      {"system folder", "/usr/share/sounds", true},
      {"etc", "/etc", true},
      {"link to root", root / "to-root", true},
      {"holds the data folder", root / "Music", true},
      {"holds it two levels up", root, true},
      {"the data folder itself", data, true},
      {"trailing separator", root.string() + "/Music/", true},
      {"prefix by text only", root / "Mus", false},
      {"sibling", root / "Music2", false},
      {"inside the data folder's parent but beside it", root / "Music/Album", false},
      {"inside the data folder", data / "music", true},
      {"deep inside the data folder", data / "profiles/p1/Music", true},
      {"not yet created", root / "NewMusic", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(is_forbidden_music_root(c.music, data), c.forbidden);
  }
}

TEST_F(PathGuardTree, TokensAreStableAndResolve) {
  PathGuard guard = create_path_guard(root / "data", root / "Music", root / "data/themes");
  auto first = guard_register_file(guard, "track-1", root / "Music/a.mp3");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  // The token is derived from the key followed by the canonical path, with no separator between
  // them. It has 4 characters of prefix and 64 hex digits, and because nothing random goes in, the
  // same key and file give the same token in another guard.
  EXPECT_EQ(*first, "trk_" + sha256_hex("track-1" + (root / "Music/a.mp3").string()));
  EXPECT_EQ(first->size(), 4u + 64u);

  // A second spelling of the same file under the same key gives the same token and no new entry.
  auto again = guard.register_path_token("track-1", root / "Music/Album/../a.mp3");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(guard.token_count(), 1u);

  // The key is part of the hash, so one file registered under two keys yields two tokens and two
  // entries.
  auto other = guard.register_path_token("track-2", root / "Music/a.mp3");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *first);
  EXPECT_EQ(guard.token_count(), 2u);

  EXPECT_EQ(guard_resolve_handle(guard, *first), root / "Music/a.mp3");
  auto unknown = guard.resolve_path_token("trk_0000");
  // Two layers are checked: the lookup itself succeeds, and the optional inside is empty because
  // the token is unknown. guard_resolve_handle turns that same case into a HandleNotFound error.
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->has_value());
  EXPECT_EQ(guard_resolve_handle(guard, "fh_nope").error().text(), "handle desconocido: fh_nope");

  auto refused = guard.register_path_token("k", root / "outside/secret.txt");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "acceso denegado: Fuera de directorios autorizados de Vornix");
  // A refused registration must leave no entry behind, so the count stays at the two accepted
  // tokens.
  EXPECT_EQ(guard.token_count(), 2u);
}

TEST_F(PathGuardTree, TokenOfANameThatIsNotUtf8UsesTheReplacementCharacter) {
  // The single byte E9 followed by a dot is not valid UTF-8, though a Linux file name may contain
  // it.
  const fs::path odd = root / "Music" / std::string("caf\xE9.mp3");
  write_file(odd, "x");
  PathGuard guard(folders);
  auto token = guard.register_path_token("id", odd);
  ASSERT_TRUE(token.has_value());
  // The hash input has U+FFFD, bytes EF BF BD, in place of the bad byte. The guard has to keep the
  // original path beside the token, since the replaced text names a different file and could not
  // be resolved back to this one.
  EXPECT_EQ(*token, "trk_" + sha256_hex("id" + (root / "Music").string() + "/caf\xEF\xBF\xBD.mp3"));
  EXPECT_EQ(guard_resolve_handle(guard, *token), odd);
}

TEST_F(PathGuardTree, FrontEndNamesForwardToTheSameChecks) {
  ScopedCwd cwd(root);
  PathGuard guard(folders);
  // The two front-end entry points start from different folders. With the working folder at root,
  // check_frontend_path finds cfg.json in data, while guard_check_path below reads "Music/x.mp3"
  // from the working folder.
  EXPECT_EQ(check_frontend_path(guard, "cfg.json"), root / "data/cfg.json");
  EXPECT_EQ(guard_check_path(guard.folders(), "Music/x.mp3", {.allow_new_file = true}), root / "Music/x.mp3");
  EXPECT_EQ(guard_check_path(guard.folders(), "/etc/passwd").error().kind(), Kind::UnauthorizedPathAccess);
}

// The page cannot know the process's working folder: its relative paths name files of the data folder,
// wherever the process was started.
TEST_F(PathGuardTree, FrontEndRelativePathsAreTakenFromTheDataFolder) {
  // Music is chosen because it holds a.mp3: if relative paths were read from the working folder,
  // the last check would find that file and succeed.
  ScopedCwd cwd(root / "Music");
  PathGuard guard(folders);
  EXPECT_EQ(check_frontend_path(guard, "cfg.json"), root / "data/cfg.json");
  EXPECT_EQ(check_frontend_path(guard, "themes/new.css", {.allow_new_file = true}), root / "data/themes/new.css");
  // a.mp3 sits in the working folder, not in the data folder.
  const auto missing = check_frontend_path(guard, "a.mp3");
  ASSERT_FALSE(missing.has_value());
  // The message names the full path under the data folder, not the "a.mp3" that was passed in.
  EXPECT_EQ(missing.error().text(), "ruta no valida: No existe: " + (root / "data/a.mp3").string());
}

// Only what the user picked in a dialog counts as picked: a library file named through a resolver token
// (a "vornix://track/…" reference the page resolved) never does.
TEST_F(PathGuardTree, OnlyDialogPicksAreHeldAsPicked) {
  PathGuard guard(folders);
  // The registration must succeed first; otherwise the EXPECT_FALSE below would pass merely
  // because the guard held nothing.
  ASSERT_TRUE(guard.register_path_token("k", root / "Music/a.mp3").has_value());
  EXPECT_FALSE(guard.holds_pick(root / "Music/a.mp3", PickKind::Open));
  ASSERT_TRUE(guard.register_picked_path(root / "outside/secret.txt", PickKind::Open).has_value());
  EXPECT_TRUE(guard.holds_pick(root / "outside/secret.txt", PickKind::Open));
  EXPECT_FALSE(guard.holds_pick(root / "Music2/b.mp3", PickKind::Open));
  // A pick keeps its kind: picked to open, it was never picked to save, and the other way round.
  EXPECT_FALSE(guard.holds_pick(root / "outside/secret.txt", PickKind::Save));
  // nuevo.m3u does not exist at this point. Its folder does, which is enough for a file that is
  // about to be saved.
  ASSERT_TRUE(guard.register_picked_path(root / "outside/nuevo.m3u", PickKind::Save).has_value());
  EXPECT_TRUE(guard.holds_pick(root / "outside/nuevo.m3u", PickKind::Save));
  EXPECT_FALSE(guard.holds_pick(root / "outside/nuevo.m3u", PickKind::Open));
}

// What the user chose in a dialog may lie anywhere but in a system folder; the same path always gets the
// same token, and a file to save is known by its existing folder.
TEST_F(PathGuardTree, PickedPathsAreRegisteredOutsideTheAuthorisedFolders) {
  struct Case {
    std::string_view name;
    fs::path path;
    std::optional<fs::path> held; // the canonical path the token resolves to; nothing: refused
    std::string refusal = "";
  };
  const Case cases[] = {
      {"a file outside", root / "outside/secret.txt", root / "outside/secret.txt"},
      {"a folder outside", root / "Music2", root / "Music2"},
      {"a link to a library file", root / "outside/in", root / "Music/a.mp3"},
      {"a file to save", root / "outside/nuevo.m3u", root / "outside/nuevo.m3u"},
      {"a file to save through a dangling link", root / "Music/dangling", std::nullopt,
       "acceso denegado: Enlace simbolico no permitido"},
      {"a folder that does not exist", root / "none/x.m3u", std::nullopt,
       "ruta no valida: No existe: " + (root / "none/x.m3u").string()},
      {"a system folder", "/etc", std::nullopt, "acceso denegado: Ruta del sistema no permitida"},
      {"a relative path", "outside/secret.txt", std::nullopt, "ruta no valida: Ruta no valida"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new guard for each row lets the token counts below be exact: 0 after a refusal and 1 after
    // a success.
    PathGuard guard(folders);
    // All rows use PickKind::Open, the missing nuevo.m3u included, so here acceptance follows from
    // the path alone.
    auto token = guard.register_picked_path(c.path, PickKind::Open);
    if (!c.held) {
      ASSERT_FALSE(token.has_value());
      if (!c.refusal.empty()) {
        EXPECT_EQ(token.error().text(), c.refusal);
      }
      EXPECT_EQ(guard.token_count(), 0u);
      // The checks below dereference held, which is empty for refused rows.
      continue;
    }
    ASSERT_TRUE(token.has_value()) << token.error().text();
    // Picked paths are hashed with the fixed key "dialog" and the canonical path. Picking the link
    // outside/in therefore gives the token of Music/a.mp3, not one for the link.
    EXPECT_EQ(*token, "trk_" + sha256_hex("dialog" + c.held->string()));
    EXPECT_EQ(guard_resolve_handle(guard, *token), *c.held);
    EXPECT_TRUE(guard.holds_pick(*c.held, PickKind::Open));
    // Registering the same pick again must return the same token and, as the count below shows,
    // add no second entry.
    EXPECT_EQ(guard.register_picked_path(c.path, PickKind::Open), token);
    EXPECT_EQ(guard.token_count(), 1u);
  }
}

} // namespace
} // namespace vornix
