#include <gtest/gtest.h>

#include <filesystem>

#include "vornix/platform/folders.hpp"
#include "vornix/shell/references.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using testing::write_file;

class ShellReferences : public ::testing::Test {
protected:
  void SetUp() override {
    SetupOptions options;
    options.app = app;
    options.start_audio = false;
    options.start_background = false;
    options.breadcrumb = [](std::string_view, std::string_view) {};
    auto s = run_setup(options);
    ASSERT_TRUE(s) << s.error().to_string();
    state = *s;
    data = state->data_dir;
    active = data / "profiles" / "p1";
    fs::create_directories(active);
    **state->current_data_dir.lock() = active;

    write_file(data / "a.txt", "base");
    write_file(active / "only-active.txt", "active");
    fs::create_directories(data / "folder");
    write_file(outside / "secret.txt", "x");
    fs::create_symlink(outside / "secret.txt", data / "link.txt");
    fs::create_symlink(outside / "secret.txt", active / "active-link.txt");
    for (auto n : {"1", "2", "3"}) write_file(data / "music" / (std::string("song") + n + ".mp3"), "mp3");
    write_file(data / "covers" / "t1.jpg", "jpg");
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    auto add = [&](std::string id, std::string file, std::optional<std::string> cover) {
      auto r = (*db)->writer.execute("INSERT INTO tracks (id, title, artist, album, duration_secs, file_path, cover_path, created_at) "
                                     "VALUES (?1, 't', 'a', 'b', 1.0, ?2, ?3, '2024-01-01T00:00:00+00:00')",
                                     id, file, cover);
      ASSERT_TRUE(r) << r.error().to_string();
    };
    add("t1", (data / "music" / "song1.mp3").string(), (data / "covers" / "t1.jpg").string());
    add("t2", (data / "music" / "song2.mp3").string(), std::nullopt);
    add("t3", (data / "music" / "song3.mp3").string(), (data / "covers" / "gone.jpg").string());
  }

  testing::TempHome home;
  testing::TempDir outside;
  std::shared_ptr<Application> app = std::make_shared<Application>();
  std::shared_ptr<AppState> state;
  fs::path data;
  fs::path active;
};

TEST_F(ShellReferences, VornixLinksResolveToFiles) {
  struct Case {
    std::string_view name;
    std::string reference;
    Result<std::string> expected;
  };
  const auto real = [](const fs::path& p) { return fs::canonical(p).string(); };
  const Case cases[] = {
      {"data file", "vornix://data/a.txt", real(data / "a.txt")},
      {"blanks around", "  vornix://data/a.txt \n", real(data / "a.txt")},
      {"extra slashes", "vornix:///data/a.txt", real(data / "a.txt")},
      {"leading slash of the path", "vornix://data//a.txt", real(data / "a.txt")},
      {"second root", "vornix://data/only-active.txt", real(active / "only-active.txt")},
      {"two dots", "vornix://data/x/../a.txt", fail("Ruta relativa no valida")},
      {"two dots with backslashes", "vornix://data/x\\..\\a.txt", fail("Ruta relativa no valida")},
      {"a folder", "vornix://data/folder", fail("No existe: " + (active / "folder").string())},
      {"missing everywhere", "vornix://data/nope.txt", fail("No existe: " + (active / "nope.txt").string())},
      {"link leaving the root", "vornix://data/active-link.txt", fail("Fuera de data_dir")},
      {"track", "vornix://track/t1", (data / "music" / "song1.mp3").string()},
      {"track cover", "vornix://track/t1/cover", (data / "covers" / "t1.jpg").string()},
      {"cover missing", "vornix://track/t2/cover", fail("Sin portada para pista: t2")},
      {"cover file gone", "vornix://track/t3/cover", fail("Portada no existe: t3")},
      {"unknown track", "vornix://track/cover", fail("Pista no encontrada: cover")},
      {"track without id", "vornix://track/", fail("URI no resoluble: vornix://track/")},
      {"cover without id", "vornix://track//cover", fail("URI no resoluble: vornix://track//cover")},
      {"playlist", "vornix://playlist/9", fail("URI no soportada para archivos: vornix://playlist/9")},
      {"library", "vornix://library", fail("URI no resoluble: vornix://library")},
      {"empty", "   ", fail("URI vacia")},
      {"other scheme", "https://x/y", fail("esquema invalido: se esperaba vornix://")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = resolve_vornix_uri(*state, c.reference);
    if (c.expected) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().to_string(), c.expected.error().to_string());
    }
  }
}

TEST_F(ShellReferences, TrackLinksRegisterTheirFileWithTheGuard) {
  const auto before = (*state->path_guard.lock())->token_count();
  ASSERT_TRUE(resolve_vornix_uri(*state, "vornix://track/t1"));
  EXPECT_EQ((*state->path_guard.lock())->token_count(), before + 1);
}

TEST_F(ShellReferences, FileReferencesAcceptHandlesLinksAndPaths) {
  EXPECT_EQ(resolve_file_reference(*state, " \t").error().message(), "Referencia vacia");
  EXPECT_EQ(*resolve_file_reference(*state, " vornix://data/a.txt"), fs::canonical(data / "a.txt").string());
  auto physical = resolve_file_reference(*state, "/etc/passwd");
  ASSERT_FALSE(physical);
  EXPECT_TRUE(physical.error().message().starts_with("UnauthorizedPathAccess: ")) << physical.error().message();
  auto unknown = resolve_file_reference(*state, "fh_nothing");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "handle desconocido: fh_nothing");

  std::string token;
  {
    auto guard = state->path_guard.lock();
    auto t = (*guard)->register_path_token("k", data / "a.txt");
    ASSERT_TRUE(t);
    token = *t;
  }
  EXPECT_EQ(*resolve_file_reference(*state, token), fs::canonical(data / "a.txt").string());
}

TEST_F(ShellReferences, StoredPathsBecomeDataLinks) {
  write_file(data / "avatars" / "me.png", "png");
  struct Case {
    std::string_view name;
    std::string stored;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"blank", "  ", std::nullopt},
      {"already a link", " vornix://data/x.png ", "vornix://data/x.png"},
      {"relative", "avatars/me.png", "vornix://data/avatars/me.png"},
      {"relative with backslashes", "avatars\\me.png", "vornix://data/avatars/me.png"},
      {"absolute inside", (data / "avatars" / "me.png").string(), "vornix://data/avatars/me.png"},
      {"absolute outside", (outside / "secret.txt").string(), std::nullopt},
      {"link leaving the base", "link.txt", std::nullopt},
      {"a folder", "avatars", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_stored_path(data, c.stored), c.expected);
  }
}

TEST_F(ShellReferences, VaultFilterNeedsTheDatabaseLock) {
  auto filter = current_vault_filter(*state);
  ASSERT_TRUE(filter);
  EXPECT_EQ(*filter, nullptr);
  try {
    auto l = state->db->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(current_vault_filter(*state).error().message(), kPoisonedLock);
  EXPECT_EQ(resolve_vornix_uri(*state, "vornix://track/t1").error().message(), kPoisonedLock);
}

} // namespace
} // namespace vornix
