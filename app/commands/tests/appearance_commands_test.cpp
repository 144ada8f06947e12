// Theme and wallpaper commands through the dispatcher, on a real data folder, configuration and identity file.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "command_fixture.hpp"
#include "vornix/commands/app_commands.hpp"
#include "vornix/config/config.hpp"
#include "vornix/identity/store.hpp"
#include "vornix/testing/http_stand_in.hpp"
#include "vornix/vault/zip.hpp"

namespace vornix::testing {
namespace {

// Renders bytes as the JSON array of numbers that imageBytes takes. The loop variable is unsigned
// so that 0x89 comes out as 137, not as a negative number where char is signed. A size above 1
// means something follows the opening bracket, so a comma is due: "\x89P" gives [137,80], and no
// bytes give [].
std::string byte_array(std::string_view bytes) {
  std::string out = "[";
  for (unsigned char c : bytes) out += fmt::format("{}{}", out.size() > 1 ? "," : "", static_cast<int>(c));
  return out + "]";
}

// The eight signature bytes of a PNG followed by plain text. There is no image to decode, so the
// tests that save it as a .png rely on the command judging a file by its leading bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "pixels";

class AppearanceCommands : public CommandFixture {
protected:
  // Reads the configuration from disk on each call, so an expectation sees what the last command
  // wrote and not a value cached in the test.
  VornixThemeConfig theme() { return load_config(data_dir).theme; }
  // Saves a wallpaper that must be accepted and hands back the parsed answer. `extra` lands right
  // behind the palette, so it has to bring its own leading comma. The checks are EXPECT because
  // GoogleTest's ASSERT macros need a function that returns void.
  json::Value saved(std::string_view bytes, std::string_view extra = "") {
    auto r = run("save_wallpaper_cmd",
                 fmt::format(R"({{"imageBytes":{},"width":640,"height":480,"palette":["#000"]{}}})", byte_array(bytes), extra));
    EXPECT_TRUE(r.ok) << r.json;
    auto v = json::parse(r.json);
    EXPECT_TRUE(v && v->is_object());
    return v ? *v : json::Value{};
  }
};

TEST_F(AppearanceCommands, ThemeSettingsArguments) {
  // The baseline the cases are measured against. An intensity of 200 is accepted here, while 256
  // and -1 are refused below.
  ASSERT_TRUE(run("save_theme_config_cmd", R"({"input":{"mode":"dark","accent_color":"#f00","glass_intensity":200}})").ok);
  struct Case {
    std::string_view name;
    std::string args;
    bool ok;
  };
  // Three of the refused rows also carry the mode "light", so a row applied in part would show up
  // as a changed mode at the end. The repeated key has the same value twice: the repetition itself
  // is refused, not a conflict.
  const Case cases[] = {
      {"256 is out of range", R"({"input":{"glass_intensity":256,"mode":"light"}})", false},
      {"negative", R"({"input":{"glass_intensity":-1,"mode":"light"}})", false},
      {"a repeated key", R"({"input":{"mode":"light","mode":"light"}})", false},
      {"no input", R"({})", false},
      {"null keeps", R"({"input":{"mode":null}})", true},
      {"unknown keys are ignored", R"({"input":{"accent_color":"#0f0","sparkle":true}})", true},
      {"empty input", R"({"input":{}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run("save_theme_config_cmd", c.args).ok, c.ok);
  }
  // "dark" has outlived the refused "light" rows, the null and the empty input. The accent comes
  // from the row with the unknown key, whose known part was still applied, and 200 was never
  // replaced.
  EXPECT_EQ(theme().mode, "dark");
  EXPECT_EQ(theme().accent_color, "#0f0");
  EXPECT_EQ(theme().glass_intensity, 200);
}

TEST_F(AppearanceCommands, ThemeSaveMarksTheIdentity) {
  ASSERT_TRUE(run("save_theme_config_cmd", R"({"input":{}})").ok) << "no identity yet: still a success";
  ASSERT_TRUE(run("create_profile", R"({"input":{"display_name":"Ana"}})").ok);
  // Read after the profile exists, so whatever its creation counts is already in `before` and the
  // difference below belongs to the theme save alone.
  const auto before = (**load_identity(data_dir)).change_counter;
  ASSERT_TRUE(run("save_theme_config_cmd", R"({"input":{"font_family":"Inter"}})").ok);
  const auto doc = **load_identity(data_dir);
  EXPECT_EQ(doc.change_counter, before + 1);
  EXPECT_EQ(doc.last_change_reason, "theme_changed");
}

// One story in order: save two, activate the first, remove it, clear. Each step starts from the
// state the previous one left, so steps can't be moved or dropped alone.
TEST_F(AppearanceCommands, WallpaperLifecycleSpeaksDataLinks) {
  const auto first = saved(kPng);
  // The id also names the stored file, which is why the path checks further down can be built from
  // it.
  const std::string id = first.find("id")->text;
  EXPECT_EQ(first.find("path")->text, "vornix://data/wallpaper/" + id + ".png");
  EXPECT_EQ(first.find("media_type")->text, "image");
  EXPECT_EQ(theme().wallpaper_path, (data_dir / "wallpaper" / (id + ".png")).string()) << "the file's absolute path is stored";

  // The answer is a bare JSON string and not an object, so its text is read straight from the
  // parsed value.
  auto current = run("get_wallpaper_path_cmd");
  ASSERT_TRUE(current.ok);
  EXPECT_EQ(json::parse(current.json)->text, first.find("path")->text);

  // GIF bytes with a stated type in capitals and padding. The answer says "video", so the stated
  // type is normalised and wins over the bytes, yet the stored file still ends in .gif, as the
  // check after the removal shows.
  const auto second = saved("GIF89a..", R"(,"mediaType":" VIDEO ")");
  EXPECT_EQ(second.find("media_type")->text, "video");
  auto listed = run("get_wallpaper_history_cmd");
  ASSERT_TRUE(listed.ok);
  auto list = json::parse(listed.json);
  ASSERT_EQ(list->items.size(), 2u);
  // The newest entry comes first: the second save is at index 0.
  EXPECT_EQ(list->items[0].find("path")->text, second.find("path")->text);

  // The page sends back the link it was given, and the command turns it into the absolute path
  // that the configuration keeps.
  ASSERT_TRUE(run("activate_wallpaper_cmd", R"({"path":")" + first.find("path")->text + R"("})").ok);
  EXPECT_EQ(theme().wallpaper_path, (data_dir / "wallpaper" / (id + ".png")).string());
  auto missing = run("activate_wallpaper_cmd", R"({"path":"vornix://data/wallpaper/none.png"})");
  EXPECT_EQ(missing.error(), "imagen no encontrada");

  // The id is sent with spaces around it, which are trimmed. This entry is the active wallpaper,
  // so its removal makes the remaining one active and deletes the file.
  ASSERT_TRUE(run("remove_wallpaper_history_cmd", R"({"id":"  )" + id + R"(  "})").ok);
  EXPECT_EQ(theme().wallpaper_path, (data_dir / "wallpaper" / (second.find("id")->text + ".gif")).string());
  EXPECT_FALSE(fs::exists(data_dir / "wallpaper" / (id + ".png")));

  // Clearing empties the history as well as the active path, although the second wallpaper was
  // still listed.
  ASSERT_TRUE(run("clear_wallpaper_cmd").ok);
  EXPECT_FALSE(theme().wallpaper_path);
  EXPECT_EQ(run("get_wallpaper_path_cmd").json, "null");
  EXPECT_EQ(run("get_wallpaper_history_cmd").json, "[]");
}

TEST_F(AppearanceCommands, HistoryEntriesReachThePageAsDataLinks) {
  fs::create_directories(data_dir / "wallpaper");
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // case looks for it. The space in its name shows that links are not percent-encoded.
  std::ofstream(data_dir / "wallpaper" / "a b.png", std::ios::binary) << kPng;
  // Only the path varies between cases. The other fields hold recognisable values so that
  // comparing whole entries also catches a change to one of them.
  const WallpaperHistoryEntry stored{.id = "w1",
                                     .path = {},
                                     .width = 1920,
                                     .height = 1080,
                                     .palette = {"#112233", "#445566"},
                                     .media_type = "gif",
                                     .added_at = "2026-01-02T03:04:05+00:00"};
  struct Case {
    std::string name, path, expected;
  };
  const Case cases[] = {
      {"a data link stays", "vornix://data/wallpaper/x.png", "vornix://data/wallpaper/x.png"},
      {"any app link stays", "vornix://music/x.png", "vornix://music/x.png"},
      {"a file in the data folder", (data_dir / "wallpaper" / "a b.png").string(), "vornix://data/wallpaper/a b.png"},
      {"deeper, not yet there", (data_dir / "themes" / "t" / "bg.jpg").string(), "vornix://data/themes/t/bg.jpg"},
      {"a bare name found in the wallpaper folder", "a b.png", "vornix://data/wallpaper/a b.png"},
      {"blank is kept", "   ", "   "},
      {"empty is kept", "", ""},
      {"outside and missing is kept", "/elsewhere/none.png", "/elsewhere/none.png"},
      {"no file name is kept", "/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = stored;
    entry.path = c.path;
    auto expected = stored;
    expected.path = c.expected;
    EXPECT_EQ(wallpaper_entry_with_uri(*state, entry), expected);
  }
}

TEST_F(AppearanceCommands, RemovalChecksTheId) {
  struct Case {
    std::string id, error;
  };
  // Outer spaces are trimmed first, so three spaces count as empty. A slash and an inner space are
  // refused with different texts.
  const Case cases[] = {{"   ", "IPC: id vacío"},
                        {std::string(129, 'a'), "IPC: id demasiado largo"},
                        {"a/b", "IPC: id inválido"},
                        {"a b", "IPC: id contiene caracteres no permitidos"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(run("remove_wallpaper_history_cmd", R"({"id":")" + c.id + R"("})").error(), c.error);
  }
  // No configuration file exists after the refusals, so none of them got as far as writing one.
  EXPECT_FALSE(fs::exists(data_dir / kConfigFileName));
}

// Bytes that are no picture and no video never become the background: refused in words, nothing written, the
// active wallpaper as it was.
TEST_F(AppearanceCommands, AWallpaperThatIsNotAPictureIsRefused) {
  (void)saved(kPng);
  const auto active = theme().wallpaper_path;
  // Without this, two missing paths would compare equal in the loop and prove nothing.
  ASSERT_TRUE(active);
  struct Case {
    std::string_view name;
    std::string bytes;
  };
  const Case cases[] = {{"no bytes", ""}, {"text", "hola"}, {"a cut signature", "\x89PNG"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run("save_wallpaper_cmd",
                 fmt::format(R"({{"imageBytes":{},"width":640,"height":480,"palette":["#000"]}})", byte_array(c.bytes)));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "El archivo no es un fondo válido (imagen, GIF o video MP4/WebM)");
    EXPECT_EQ(theme().wallpaper_path, active);
    // The single entry is the file of the accepted save. A rejected or temporary file left behind
    // would raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(data_dir / "wallpaper"), fs::directory_iterator{}), 1);
  }
}

// A palette holds colours and nothing else: the page puts them into its styles.
TEST_F(AppearanceCommands, APaletteHoldsColoursOnly) {
  struct Case {
    std::string_view palette;
    bool ok;
  };
  // The raw strings use the delimiter p because a colour such as "rgb(1, 2, 3)" contains a
  // parenthesis and quote that would end a plain raw string. Hex colours pass with 3, 4, 6 or 8
  // digits, not with 5, and a valid start does not excuse what follows it.
  const Case cases[] = {
      {R"p(["#abc","#AABBCC","#aabbccdd","#abcd","rgb(1, 2, 3)","rgba(1,2,3,0.5)","hsl(10 20% 30% / 50%)"])p", true},
      {R"p(["#12345g"])p", false},
      {R"p(["#12345"])p", false},
      {R"p(["red;background:url(x)"])p", false},
      {R"p(["rgb(1,2,3);x"])p", false},
      {R"p(["url(x)"])p", false},
      {R"p([""])p", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.palette);
    auto wall = run("save_wallpaper_cmd",
                    fmt::format(R"({{"imageBytes":{},"width":1,"height":1,"palette":{}}})", byte_array(kPng), c.palette));
    EXPECT_EQ(wall.ok, c.ok) << wall.json;
    // Compares two booleans: the colour refusal must appear for a bad palette and must be absent
    // for a good one.
    EXPECT_EQ(wall.error() == "IPC: palette: color no válido", !c.ok);
    // The same rule on a second command. Only the colour text is compared, so a failure for
    // another reason would not count against a good palette.
    auto cover = run("save_track_precompute_cmd", fmt::format(R"({{"trackId":"t","coverPalette":{}}})", c.palette));
    EXPECT_EQ(cover.error() == "IPC: coverPalette: color no válido", !c.ok) << cover.json;
  }
}

TEST_F(AppearanceCommands, WallpaperSizesAreUnsigned32) {
  // One below the range, one past its top (the largest 32-bit value is 4294967295), and a
  // fraction.
  for (std::string_view width : {"-1", "4294967296", "1.5"}) {
    SCOPED_TRACE(width);
    auto r = run("save_wallpaper_cmd", fmt::format(R"({{"imageBytes":[1],"width":{},"height":1,"palette":[]}})", width));
    EXPECT_FALSE(r.ok);
  }
  EXPECT_FALSE(fs::exists(data_dir / "wallpaper"));
}

TEST_F(AppearanceCommands, LinksThroughTheTasks) {
  HttpStandIn server;
  server.route("GET", "/a.png", HttpResponse{.headers = {{"Content-Type", "image/png"}}, .body = kPng});
  // A theme pack built in memory: a manifest and one style sheet. It has to be finished before its
  // bytes can be served.
  auto zip = ZipWriter::in_memory();
  ASSERT_TRUE(zip);
  ASSERT_TRUE(zip_add_file(*zip, "vornix-theme.json", std::string_view(R"({"name":"Noche"})")));
  ASSERT_TRUE(zip_add_file(*zip, "noche.css", std::string_view(":root{--accent:#123456}")));
  auto pack = zip->finish();
  ASSERT_TRUE(pack);
  server.route("GET", "/noche.zip", HttpResponse{.body = std::string(pack->begin(), pack->end())});

  auto fetched = run("fetch_wallpaper_image_cmd", R"({"url":")" + server.url("/a.png") + R"("})");
  ASSERT_TRUE(fetched.ok) << fetched.json;
  // The download is answered as a compact array of byte values, the very text byte_array builds,
  // so the strings can be compared directly.
  EXPECT_EQ(fetched.json, byte_array(kPng));
  EXPECT_EQ(run("fetch_wallpaper_image_cmd", R"({"url":"ftp://x"})").error(), "IPC: URL debe ser http(s)");

  auto installed = run("install_theme_from_url_cmd", R"({"url":")" + server.url("/noche.zip") + R"("})");
  ASSERT_TRUE(installed.ok) << installed.json;
  auto t = json::parse(installed.json);
  EXPECT_EQ(t->find("id")->text, "noche");
  EXPECT_EQ(t->find("cssPath")->text, (data_dir / "themes" / "noche" / "noche.css").string());
  // The page reads the installed sheet to apply it, by its data link (a plain path is refused).
  auto sheet = run("read_text_file_cmd", R"({"path":"vornix://data/themes/noche/noche.css"})");
  ASSERT_TRUE(sheet.ok) << sheet.json;
  // error() gives the text of a JSON string answer whether or not the call succeeded, so here it
  // reads the content of the sheet.
  EXPECT_EQ(sheet.error(), ":root{--accent:#123456}");

  // No remover and no script beside this test program.
  ScopedEnv env;
  // PATH is narrowed to one folder that the test puts nothing in, so a tool installed on the
  // machine can't change the result. The three bytes are no image, yet the answer is about the
  // missing tool.
  env.set("PATH", (home.home() / "empty-bin").string());
  auto cut = run("remove_background_cmd", R"({"pngBytes":[1,2,3]})");
  EXPECT_EQ(cut.error(), "rembg no disponible. Ejecuta: pnpm setup:sidecars");
}

} // namespace
} // namespace vornix::testing
