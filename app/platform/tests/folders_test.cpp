/*
 * Checks the folder lookups and the private folder rules against real temporary directories,
 * steering the fallbacks with environment variables. The first tests follow the order in which
 * sources win for data, state and music, and run the user-dirs parser over a table of texts. The
 * later ones call ensure_private_folder directly and through the state and web data folders, then
 * read the modes back from the disk. Where a folder must belong to another user, a status function
 * reports the real entry with a changed owner.
 */
#include "vornix/platform/folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "vornix/testing/temp_dir.hpp"

namespace vornix::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempHome;
using testing::write_file;

TEST(Folders, DataAndStateFollowXdgAndFallBackToHome) {
  TempHome home;
  EXPECT_EQ(data_dir().value(), home.home() / ".local/share/com.lumdo.vornix");
  EXPECT_EQ(local_state_dir().value(), home.home() / ".local/state/com.lumdo.vornix");

  ScopedEnv env;
  // A relative value must act as if the variable were unset, so the expected path below is the
  // same as before.
  env.set("XDG_DATA_HOME", "relative/ignored");
  env.unset("XDG_STATE_HOME");
  EXPECT_EQ(data_dir().value(), home.home() / ".local/share/com.lumdo.vornix");
  EXPECT_EQ(local_state_dir().value(), home.home() / ".local/state/com.lumdo.vornix");
  env.set("XDG_DATA_HOME", "/srv/data");
  EXPECT_EQ(data_dir().value(), fs::path("/srv/data/com.lumdo.vornix"));
  // core_dir only joins paths, so /srv/data need not exist.
  EXPECT_EQ(core_dir("/srv/data/com.lumdo.vornix"), fs::path("/srv/data/com.lumdo.vornix/core"));
}

// Each step adds a source that outranks those already there and removes none, so the order of the
// steps is part of the test.
TEST(Folders, MusicFolderOrder) {
  TempHome home;
  ScopedEnv env;
  EXPECT_EQ(music_dir().value(), home.home()) << "no Music folder: the home folder";

  fs::create_directories(home.home() / "Music");
  EXPECT_EQ(music_dir().value(), home.home() / "Music");

  // The Música folder is not created: the configured path must win over the existing Music folder
  // even so. The comment line checks that other lines are skipped.
  write_file(home.home() / ".config/user-dirs.dirs", "# comment\nXDG_MUSIC_DIR=\"$HOME/Música\"\n");
  EXPECT_EQ(music_dir().value(), home.home() / "Música");

  env.set("XDG_MUSIC_DIR", (home.home() / "env-music").string());
  EXPECT_EQ(music_dir().value(), home.home() / "env-music");
}

TEST(Folders, UserDirsParsing) {
  struct Case {
    const char *name;
    const char *text;
    std::optional<fs::path> want;
  };
  // The texts are C literals, so the escaped quote case holds $HOME/a\"b between its quotes and
  // must give /h/a"b. The absolute case also carries leading blanks and a final '\r' to be
  // trimmed.
  const Case cases[] = {
      {"home relative", "XDG_MUSIC_DIR=\"$HOME/Music\"", fs::path("/h/Music")},
      {"absolute", "  XDG_MUSIC_DIR=\"/mnt/música\"\r", fs::path("/mnt/música")},
      {"home itself", "XDG_MUSIC_DIR=\"$HOME/\"", fs::path("/h")},
      {"escaped quote", "XDG_MUSIC_DIR=\"$HOME/a\\\"b\"", fs::path("/h/a\"b")},
      {"relative refused", "XDG_MUSIC_DIR=\"Music\"", std::nullopt},
      {"unquoted refused", "XDG_MUSIC_DIR=$HOME/Music", std::nullopt},
      {"other keys", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n#XDG_MUSIC_DIR=\"/x\"", std::nullopt},
      {"last wins", "XDG_MUSIC_DIR=\"/a\"\nXDG_MUSIC_DIR=\"/b\"", fs::path("/b")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The parser never touches the disk, so /h can be a made-up home.
    EXPECT_EQ(parse_user_dirs_music(c.text, "/h"), c.want);
  }
}

TEST(Folders, DefaultMusicRootIsCreated) {
  TempHome home;
  fs::create_directories(home.home() / "Music");
  auto root = default_music_root();
  ASSERT_TRUE(root) << root.error().to_string();
  EXPECT_EQ(*root, home.home() / "Music/Vornix");
  EXPECT_TRUE(fs::is_directory(*root));

  ScopedEnv env;
  write_file(home.home() / "blocker", "a file where the folder should be");
  // music_dir returns the variable's path unchecked, so the failure comes later, when
  // create_directories cannot make Vornix beneath a plain file.
  env.set("XDG_MUSIC_DIR", (home.home() / "blocker").string());
  auto blocked = default_music_root();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().code()) << "the creation error keeps its code";
}

} // namespace
} // namespace vornix::platform

namespace vornix::platform {
namespace {

// A failed lstat is recorded as a test failure and leaves the zeroed mode, so a comparison with
// 0700 fails too.
std::uint32_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The state folder holds the instance lock, the command token and the window's data: the user's alone.
TEST(Folders, TheStateFolderIsMadePrivate) {
  testing::TempHome home;
  const auto state = ensure_local_state_dir();
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(*state, home.home() / ".local/state/com.lumdo.vornix");
  EXPECT_EQ(mode_of(*state), 0700u);
  // The parent was missing as well, so the recursion in ensure_private_folder made it with the
  // same 0700.
  EXPECT_EQ(mode_of(state->parent_path()), 0700u) << "made by us, so private too";
  // One an older version made open to everyone is narrowed.
  std::filesystem::permissions(*state, std::filesystem::perms(0755));
  // The folder now exists with 0755, so this call takes the chmod path instead of mkdir.
  ASSERT_TRUE(ensure_local_state_dir());
  EXPECT_EQ(mode_of(*state), 0700u);
}

// The window's web data goes in the private state folder, else in a temporary folder named for this
// user and private too; when neither is safely ours there is none (the window keeps it in memory).
TEST(Folders, TheWebDataFolderIsThisUsersAndPrivate) {
  namespace fs = std::filesystem;
  testing::TempHome home;
  testing::TempDir temp;
  ScopedEnv tmpdir;
  // temp_directory_path() reads TMPDIR, which keeps the fallback folder inside this test's own
  // directory.
  tmpdir.set("TMPDIR", temp.path().string());
  const fs::path state = home.home() / ".local/state/com.lumdo.vornix";
  // Must match the name ensure_webview_data_dir builds; for user 1000 it ends in -1000-webview.
  const fs::path fallback = temp.path() / ("com.lumdo.vornix-" + std::to_string(::geteuid()) + "-webview");
  // Another user's folder wherever `taken` says: the real entry, its owner replaced.
  const auto taken_where = [](std::function<bool(const fs::path&)> taken) {
    // The predicate is captured by value because the returned function outlives the parameter.
    // Missing entries still give nullopt, so folders can be created as usual.
    return FolderStatusFn([taken](const fs::path& p) -> std::optional<FolderStatus> {
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
      // One above the effective user id is enough, since the check only asks whether the owner is
      // equal to it.
      const std::uint32_t owner = taken(p) ? ::geteuid() + 1 : st.st_uid;
      return FolderStatus{.is_folder = S_ISDIR(st.st_mode), .owner = owner, .mode = st.st_mode & 07777};
    });
  };
  const auto under = [](const fs::path& root) {
    // This is a plain prefix test on the path text, so it covers the root itself and what lies
    // beneath it, such as the webview folder.
    return [root](const fs::path& p) { return p.native().starts_with(root.native()); };
  };

  const auto own = ensure_webview_data_dir();
  ASSERT_TRUE(own) << own.error().to_string();
  EXPECT_EQ(*own, state / "webview");
  EXPECT_EQ(mode_of(*own), 0700u);

  // The state folder exists from the call above and now appears to be someone else's, so the
  // lookup must move to the temporary folder.
  const auto moved = ensure_webview_data_dir(taken_where(under(state)));
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(*moved, fallback);
  EXPECT_EQ(mode_of(fallback), 0700u);

  // Someone made the temporary name first: refused, and nothing of theirs is used.
  const auto none = ensure_webview_data_dir(taken_where([&](const fs::path& p) { return under(state)(p) || p == fallback; }));
  // The fallback folder was made by the previous call, so it is its reported owner that gets it
  // refused. The error is the one from this last attempt.
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().to_string().find("carpeta privada no segura"), std::string::npos) << none.error().to_string();
}

// A private folder in a shared place: whatever someone else put under its name is refused.
TEST(Folders, APrivateFolderRefusesWhatIsNotSafelyOurs) {
  namespace fs = std::filesystem;
  // A case prepares the disk with make, then states whether ensure_private_folder must accept the
  // target when it looks through status.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    FolderStatusFn status; // empty: the real lstat
    bool accepted;
  };
  const auto other_owner = [](const fs::path& p) -> std::optional<FolderStatus> {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return FolderStatus{.is_folder = S_ISDIR(st.st_mode), .owner = ::geteuid() + 1, .mode = st.st_mode & 07777};
  };
  const Case cases[] = {
      {"missing, parent missing too", [](const fs::path&) {}, {}, true},
      {"ours and open", [](const fs::path& p) { fs::create_directories(p), fs::permissions(p, fs::perms(0777)); }, {}, true},
      {"a link to a folder",
       [](const fs::path& p) {
         // The link leads to a real folder of this user, so the refusal can only come from looking
         // at the link itself.
         fs::create_directories(p.parent_path() / "elsewhere");
         fs::create_directory_symlink(p.parent_path() / "elsewhere", p);
       },
       {},
       false},
      {"a file", [](const fs::path& p) { testing::write_file(p, "x"); }, {}, false},
      {"another user's folder", [](const fs::path& p) { fs::create_directories(p); }, other_owner, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // The 1000 is just part of a fixed name and need not match the user running the test.
    const fs::path target = dir / "shared" / "com.lumdo.vornix-1000";
    // Only the first case leaves the parent missing, to exercise its creation. It is picked by
    // name, so renaming the case means changing this string too.
    if (std::string(c.name) != "missing, parent missing too") fs::create_directories(target.parent_path());
    c.make(target);
    const auto made = ensure_private_folder(target, c.status);
    EXPECT_EQ(static_cast<bool>(made), c.accepted) << (made ? "" : made.error().to_string());
    // Both accepted cases end at 0700: one is created that way, the other is narrowed from 0777.
    if (c.accepted) EXPECT_EQ(mode_of(target), 0700u);
    else EXPECT_EQ(made.error().to_string(), "carpeta privada no segura: " + target.string());
  }
}

} // namespace
} // namespace vornix::platform
