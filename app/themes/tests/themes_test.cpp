#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vornix/testing/http_stand_in.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/themes/install.hpp"
#include "vornix/vault/zip.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using Entries = std::vector<std::pair<std::string, std::string>>;

std::vector<std::uint8_t> make_zip(const Entries& entries) {
  auto zip = ZipWriter::in_memory();
  EXPECT_TRUE(zip);
  for (const auto& [name, content] : entries) EXPECT_TRUE(zip_add_file(*zip, name, std::string_view(content)));
  auto bytes = zip->finish();
  EXPECT_TRUE(bytes);
  return *bytes;
}

// An archive whose entry `link` is a Unix symbolic link to `target`, the way `zip -y` stores one.
std::vector<std::uint8_t> zip_with_link(const Entries& entries, const std::string& link, const std::string& target) {
  auto bytes = make_zip(entries);
  zip_error_t error;
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(src);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &error);
  for (const auto& [name, content] : entries) {
    zip_source_t* s = zip_source_buffer(za, content.data(), content.size(), 0);
    zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
  }
  zip_source_t* s = zip_source_buffer(za, target.data(), target.size(), 0);
  const zip_int64_t i = zip_file_add(za, link.c_str(), s, ZIP_FL_ENC_UTF_8);
  zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, (0120777u) << 16);
  zip_close(za);
  zip_source_open(src);
  zip_source_seek(src, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(src);
  zip_source_seek(src, 0, SEEK_SET);
  bytes.assign(static_cast<std::size_t>(size), 0);
  zip_source_read(src, bytes.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(src);
  zip_source_free(src);
  return bytes;
}

TEST(ThemeSlug, FromTheDisplayName) {
  struct Case {
    std::string_view name, slug;
  };
  const Case cases[] = {
      {"Mi Tema Azul", "mi-tema-azul"},
      {"Café  Noir", "caf---noir"},
      {"!!!", "theme"},
      {"  Padded  ", "padded"},
      {"ÉCLAIR", "clair"},
      {"a__b", "a--b"},
      {"Ünïcode", "n-code"},
      {"", "theme"},
      {"Dark 2", "dark-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(theme_slug(c.name), c.slug);
  }
}

class ThemeInstall : public ::testing::Test {
protected:
  testing::TempDir base;
  fs::path themes = base / "themes";

  Result<InstalledTheme> install(const Entries& entries, const ThemeLimits& limits = {}) {
    const auto bytes = make_zip(entries);
    return install_theme_zip(base.path(), bytes, limits);
  }
  std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& f : fs::directory_iterator(dir)) names.push_back(f.path().filename().string());
    std::ranges::sort(names);
    return names;
  }
};

TEST_F(ThemeInstall, ChoosesTheThemeJson) {
  struct Case {
    std::string_view name;
    Entries entries;
    std::string chosen; // the chosen JSON's text
  };
  const Case cases[] = {
      {"theme-pack wins over an earlier json",
       {{"a/colors.json", R"({"name":"colors"})"}, {"b/theme-pack.json", R"({"name":"pack"})"}},
       R"({"name":"pack"})"},
      {"a path holding theme",
       {{"meta.json", R"({"name":"meta"})"}, {"mytheme/palette.json", R"({"name":"pal"})"}},
       R"({"name":"pal"})"},
      {"names compared lower-cased", {{"readme.txt", "x"}, {"Data.JSON", R"({"name":"caps"})"}}, R"({"name":"caps"})"},
      {"vornix-theme", {{"x.json", "{}"}, {"VORNIX-THEME.json", R"({"name":"v"})"}}, R"({"name":"v"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = install(c.entries);
    ASSERT_TRUE(t) << t.error().to_string();
    EXPECT_EQ(t->pack_json, c.chosen);
  }
}

TEST_F(ThemeInstall, Refusals) {
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> bytes;
    std::string error_prefix;
    ThemeLimits limits = {};
  };
  const ThemeLimits tight{.max_entries = 2, .max_entry_bytes = 500, .max_total_bytes = 700};
  const ThemeLimits small{.max_entry_bytes = 500, .max_total_bytes = 700};
  const Case cases[] = {
      {"not a zip", {'n', 'o', 'p', 'e'}, "ZIP inválido: "},
      {"empty: an archive without entries", {}, "El ZIP no contiene un JSON de tema"},
      {"no json", make_zip({{"css/style.css", "a{}"}, {"notes.txt", "x"}}), "El ZIP no contiene un JSON de tema"},
      {"text after the document", make_zip({{"theme.json", R"({"name":"x"} trailing)"}}), "JSON de tema inválido: "},
      {"not utf-8", make_zip({{"theme.json", "{\"name\":\"\xff\"}"}}), "stream did not contain valid UTF-8"},
      {"too many entries", make_zip({{"theme.json", "{}"}, {"a", ""}, {"b", ""}}), "ZIP inválido: demasiadas entradas", tight},
      {"an entry too large", make_zip({{"theme.json", "{}"}, {"big.png", std::string(600, 'x')}}), "ZIP inválido: ", small},
      {"too much in all", make_zip({{"theme.json", "{}"}, {"a.png", std::string(400, 'x')}, {"b.png", std::string(400, 'x')}}),
       "ZIP inválido: contenido total demasiado grande", small},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = install_theme_zip(base.path(), c.bytes, c.limits);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().to_string().starts_with(c.error_prefix)) << t.error().to_string();
    EXPECT_FALSE(fs::exists(themes) && !files_in(themes).empty()) << "a refused package leaves nothing";
  }
}

TEST_F(ThemeInstall, FlattensEntriesAndRemembersTheLastSheet) {
  auto t = install({{"vornix-theme.json", R"({"name":"  Mi Tema Azul "})"},
                    {"x/style.css", "first"},
                    {"y/style.css", "second"},
                    {"a.css", "a"},
                    {"b.css", "b"},
                    {"../evil.txt", "flattened"},
                    {"C:evil.css", "skipped"},
                    {"fonts/", ""},
                    {"dir\\back.txt", "back"}});
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->id, "mi-tema-azul");
  EXPECT_EQ(t->name, "  Mi Tema Azul ");
  EXPECT_EQ(fs::path(t->install_dir), fs::absolute(themes / "mi-tema-azul"));
  ASSERT_TRUE(t->css_path);
  EXPECT_EQ(fs::path(*t->css_path), fs::path(t->install_dir) / "b.css");
  EXPECT_EQ(files_in(t->install_dir),
            (std::vector<std::string>{"a.css", "b.css", "back.txt", "evil.txt", "style.css", "vornix-theme.json"}));
  EXPECT_EQ(read_file(fs::path(t->install_dir) / "style.css"), "second");
  EXPECT_FALSE(fs::exists(base / "evil.txt"));
  EXPECT_EQ(files_in(themes), std::vector<std::string>{"mi-tema-azul"}) << "no staging folder stays";
}

TEST_F(ThemeInstall, DisplayNameFallsBack) {
  for (std::string json : {R"({"name":7})", R"([1,2])", R"({})"}) {
    SCOPED_TRACE(json);
    auto t = install({{"theme.json", json}});
    ASSERT_TRUE(t) << t.error().to_string();
    EXPECT_EQ(t->name, "Tema Vornix");
    EXPECT_EQ(t->id, "tema-vornix");
    EXPECT_FALSE(t->css_path);
  }
}

TEST_F(ThemeInstall, ReinstallReplacesAndAFailedOneKeepsThePrevious) {
  ASSERT_TRUE(install({{"theme.json", R"({"name":"Dark"})"}, {"old.css", "old"}}));
  auto again = install({{"theme.json", R"({"name":"Dark"})"}, {"new.css", "new"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(files_in(themes / "dark"), (std::vector<std::string>{"new.css", "theme.json"}));

  // Fails while unpacking, after the JSON checks passed.
  auto failed = install({{"theme.json", R"({"name":"Dark"})"}, {"huge.css", std::string(2000, 'x')}},
                        ThemeLimits{.max_entry_bytes = 1000});
  ASSERT_FALSE(failed);
  EXPECT_EQ(files_in(themes / "dark"), (std::vector<std::string>{"new.css", "theme.json"}));
  EXPECT_EQ(read_file(themes / "dark" / "new.css"), "new");
  EXPECT_EQ(files_in(themes), std::vector<std::string>{"dark"});
}

TEST_F(ThemeInstall, LinkEntriesAreSkipped) {
  write_file(base / "secret.txt", "secret");
  const auto bytes = zip_with_link({{"theme.json", R"({"name":"L"})"}, {"ok.css", "ok"}}, "leak.css",
                                   (base / "secret.txt").string());
  auto t = install_theme_zip(base.path(), bytes);
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(files_in(t->install_dir), (std::vector<std::string>{"ok.css", "theme.json"}));
  EXPECT_EQ(fs::path(*t->css_path).filename(), "ok.css");
}

TEST(ThemeJson, InstalledThemeKeysAndNullSheet) {
  const InstalledTheme t{.id = "a", .name = "A", .pack_json = "{}", .install_dir = "/x"};
  EXPECT_EQ(json::to_text(t), R"({"id":"a","name":"A","packJson":"{}","cssPath":null,"installDir":"/x"})");
}

// ---- from a link ---------------------------------------------------------------------------------------

class ThemeFromUrl : public ::testing::Test {
protected:
  testing::TempDir base;
  testing::HttpStandIn server;
  std::string pack() {
    const auto z = make_zip({{"theme.json", R"({"name":"Linked"})"}, {"s.css", "body{}"}});
    return std::string(z.begin(), z.end());
  }
  void redirect_chain(std::string_view prefix, int hops) {
    for (int i = 0; i < hops; ++i) {
      const std::string next = i + 1 == hops ? "/pack.zip" : std::string(prefix) + std::to_string(i + 1);
      server.route("GET", std::string(prefix) + std::to_string(i),
                   testing::HttpResponse{.status = 302, .headers = {{"Location", server.url(next)}}});
    }
  }
};

TEST_F(ThemeFromUrl, Outcomes) {
  server.route("GET", "/pack.zip", testing::HttpResponse{.headers = {{"Content-Type", "application/zip"}}, .body = pack()});
  server.route("GET", "/missing", testing::HttpResponse{.status = 404, .body = "<html>nope</html>"});
  server.route("GET", "/empty", testing::HttpResponse{.body = ""});
  server.route("GET", "/cut", testing::HttpResponse{.body = pack(), .cut_after = 10});
  redirect_chain("/ten", 10);
  redirect_chain("/eleven", 11);
  const std::string url = server.url("/pack.zip");
  struct Case {
    std::string_view name;
    std::string url;
    std::string error_prefix; // empty: installed
    std::size_t cap = kThemeFetchCap;
  };
  const Case cases[] = {
      {"plain", url, ""},
      {"capital scheme", "HTTP" + url.substr(4), ""},
      {"ten redirects", server.url("/ten0"), ""},
      {"eleven redirects", server.url("/eleven0"), "Descarga fallida: "},
      {"404 page goes to the import", server.url("/missing"), "ZIP inválido: "},
      {"empty body is an empty package", server.url("/empty"), "El ZIP no contiene un JSON de tema"},
      {"past the cap", url, "respuesta demasiado grande", 100},
      {"cut body", server.url("/cut"), "transferencia interrumpida"},
      {"nobody listening", "http://127.0.0.1:1/x.zip", "Descarga fallida: conexión fallida"},
      {"ftp", "ftp://127.0.0.1/x.zip", "IPC: URL debe ser http(s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(base / "themes", ec);
    auto t = install_theme_from_url(base.path(), c.url, ThemeFetchOptions{.max_bytes = c.cap});
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(t) << t.error().to_string();
      EXPECT_EQ(t->id, "linked");
      EXPECT_EQ(read_file(*t->css_path), "body{}");
    } else {
      ASSERT_FALSE(t);
      EXPECT_TRUE(t.error().to_string().starts_with(c.error_prefix)) << t.error().to_string();
      EXPECT_FALSE(fs::exists(base / "themes" / "linked"));
    }
  }
}

TEST_F(ThemeFromUrl, TheLimitBeforeAndDuringTheBody) {
  server.route("GET", "/slow.zip",
               testing::HttpResponse{.body = pack() + std::string(64 << 10, 'x'),
                                     .chunk = 1024,
                                     .pause = std::chrono::milliseconds(50)});
  server.route("GET", "/late.zip", [this](const testing::HttpRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    return testing::HttpResponse{.body = pack()};
  });
  const ThemeFetchOptions options{.timeout = std::chrono::milliseconds(300)};
  auto slow = install_theme_from_url(base.path(), server.url("/slow.zip"), options);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().to_string(), "tiempo de espera agotado");
  auto late = install_theme_from_url(base.path(), server.url("/late.zip"), options);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "Descarga fallida: tiempo de espera agotado");
  EXPECT_FALSE(fs::exists(base / "themes"));
}

} // namespace
} // namespace vornix
