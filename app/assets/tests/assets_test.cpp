/*
 * Tests the asset code from packing to policy: the stored-file table, request keys and served
 * pages, byte ranges, the rules on local files and the constants of the build. TestTable packs
 * small inputs in memory, and PageFileRulesTest lays out a temporary tree with links, library rows
 * and user picks for the rules to judge. Most tests walk a table of cases and name the failing one
 * through SCOPED_TRACE. The last test checks the front-end stored in the program itself and
 * depends on how the build was configured.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vornix/assets/app_context.hpp"
#include "vornix/assets/frontend.hpp"
#include "vornix/assets/local_files.hpp"
#include "vornix/assets/mime.hpp"
#include "vornix/assets/serve.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/tools/frontend_pack.hpp"

namespace vornix::assets {
namespace {
namespace fs = std::filesystem;

// A packed front-end kept alive together with the table that borrows from it.
struct TestTable {
  // The table borrows from the members above it, and the entries of files borrow from packed. Keep
  // the whole object alive for as long as the table is used.
  tools::PackedFrontend packed;
  std::vector<StoredFile> files;
  std::vector<PolicyHash> hashes;
  std::vector<PagePolicy> pages;
  FrontendFileTable table;

  explicit TestTable(std::vector<std::pair<std::string, std::string>> input) {
    auto p = tools::pack_files(std::move(input));
    EXPECT_TRUE(p.has_value());
    // packed must reach its final place before the loops below, because the file entries are made
    // from its strings and buffers.
    packed = std::move(*p);
    for (const auto& f : packed.files) files.push_back({f.path, f.mime, f.brotli, f.size});
    for (const auto& h : packed.script_hashes) hashes.push_back({PolicyHashKind::Script, h});
    // The pages get no hashes of their own, so policy_hashes answers with the global script hashes
    // alone.
    for (const auto& page : packed.pages) pages.push_back({page, {}});
    table = FrontendFileTable(FrontendTableData{.files = files, .seed = packed.index.seed, .slots = packed.index.slots,
                                                .global_hashes = hashes, .pages = pages});
  }
};

// Holds no nonce placeholder, so it is served byte for byte as it is stored; the serving test
// relies on that.
const std::string kPage = "<!doctype html><html lang=\"es\"><head><title>Vornix</title>"
                          "<script type=\"module\" src=\"/assets/main-x1.js\"></script></head>"
                          "<body><div id=\"root\"></div></body></html>";

// Grows past 200,000 characters of very regular lines, such as "const v1 = 919;" from 7919 % 1000.
// It uses no randomness, so separate calls give the same text and can be compared.
std::string big_text() {
  std::string s;
  for (int i = 0; s.size() < 200'000; ++i) s += "const v" + std::to_string(i) + " = " + std::to_string(i * 7919 % 1000) + ";\n";
  return s;
}

// Covers the awkward inputs: mixed case, a space in a name, an unusual last extension and an empty
// file. Two names end in ".js", a number the hash test counts on.
std::vector<std::pair<std::string, std::string>> sample_files() {
  return {{"index.html", kPage},
          {"assets/main-x1.js", "console.log('vornix');"},
          {"assets/Big-x2.js", big_text()},
          {"assets/main-x3.css", "body{margin:0}"},
          {"vornix-icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
          {"extensions/wave viz.json", "{\"id\":\"w\"}"},
          {"update/latest.json.example", "{}"},
          {"empty.txt", ""}};
}

TEST(FrontendTable, EveryStoredFileRoundTripsAndUnknownPathsFindNothing) {
  TestTable t(sample_files());
  ASSERT_EQ(t.table.size(), 8u);
  for (const auto& [name, bytes] : sample_files()) {
    SCOPED_TRACE(name);
    // The inputs are named without a leading slash, but the table's keys have one.
    const auto got = t.table.get("/" + name);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, bytes);
  }
  for (const auto& f : t.table.iterate()) {
    SCOPED_TRACE(std::string(f.path));
    // Even the empty file is stored as a stream with some bytes, since Brotli needs an end marker.
    ASSERT_FALSE(f.brotli.empty());
    // A hint of 0 starts the buffer at the compressed size plus 16, so the large file makes it
    // grow several times.
    EXPECT_EQ(brotli_decompress(f.brotli, 0), t.table.get(f.path));
  }
  EXPECT_LT(t.table.find("/assets/Big-x2.js")->brotli.size(), big_text().size() / 4);
  // Lookup is exact: another case, a missing leading slash, a folder name or an empty path all
  // find nothing.
  for (std::string_view missing : {"/Index.html", "index.html", "/assets/", "/assets", "", "/nothing.js"}) {
    SCOPED_TRACE(std::string(missing));
    EXPECT_FALSE(t.table.get(missing).has_value());
  }
}

// Three kinds of damage must each give an empty optional: a stream cut in half, a byte after its
// end, and bytes that form no stream. The cut one fails because the decoder asks for input that is
// not there.
TEST(FrontendTable, DamagedStreamReadsAsAbsent) {
  TestTable t({{"a.js", big_text()}});
  auto broken = t.packed.files[0].brotli;
  broken.resize(broken.size() / 2);
  EXPECT_FALSE(brotli_decompress(broken, 0).has_value());
  auto trailing = t.packed.files[0].brotli;
  trailing.push_back(0);
  EXPECT_FALSE(brotli_decompress(trailing, 0).has_value());
  EXPECT_FALSE(brotli_decompress(std::vector<std::uint8_t>{0xff, 0xff, 0xff}, 0).has_value());
}

// The order of the hashes is part of what is tested, so the checks go by index.
TEST(FrontendTable, ScriptHashesFollowThePathsWithoutRegardToCase) {
  TestTable t(sample_files());
  const auto hashes = t.table.policy_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 2u);
  // "/assets/Big-x2.js" sorts before "/assets/main-x1.js" without regard to case.
  EXPECT_EQ(hashes[0].source, tools::policy_hash_source(big_text()));
  EXPECT_EQ(hashes[1].source, tools::policy_hash_source("console.log('vornix');"));
  EXPECT_EQ(hashes[0].source.size(), 53u);
  // A page without an entry still gets the two global hashes.
  EXPECT_EQ(t.table.policy_hashes("/other").size(), 2u);
}

// Each case gives the request, the key it must resolve to, the type, and whether a policy comes
// with it. The expected key is that of the file served, so a request for a missing script shows
// "/index.html", status 200 and an HTML type.
TEST(FrontendServe, RequestsResolveToStoredFilesWithTypesAndPolicy) {
  TestTable t(sample_files());
  struct Case {
    std::string_view request;
    std::string_view key;
    std::string_view mime;
    bool policy;
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html; charset=utf-8", true},
      {"", "/index.html", "text/html; charset=utf-8", true},
      {"/index.html", "/index.html", "text/html; charset=utf-8", true},
      {"/settings", "/index.html", "text/html; charset=utf-8", true}, // a client-side route
      {"/assets/missing-x9.js", "/index.html", "text/html; charset=utf-8", true},
      {"/assets/main-x1.js", "/assets/main-x1.js", "text/javascript; charset=utf-8", false},
      {"assets\\main-x3.css", "/assets/main-x3.css", "text/css; charset=utf-8", false},
      {"//assets//main-x3.css", "/assets/main-x3.css", "text/css; charset=utf-8", false},
      {"/vornix-icon.svg", "/vornix-icon.svg", "image/svg+xml", false},
      {"/extensions/wave%20viz.json", "/extensions/wave viz.json", "application/json", false},
      {"/update/latest.json.example", "/update/latest.json.example", "text/plain; charset=utf-8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request));
    const auto r = serve_frontend(t.table, c.request);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.key, c.key);
    EXPECT_EQ(r.mime, c.mime);
    EXPECT_EQ(r.content_security_policy.has_value(), c.policy);
    // Equality with the stored text holds because the sample page has no placeholder to replace.
    EXPECT_EQ(r.body, *t.table.get(c.key));
  }
}

// A default table has no slots, so find returns before it works out a slot, and even the start
// page fallback misses.
TEST(FrontendServe, EmptyTableAnswersNotFound) {
  const FrontendFileTable empty;
  const auto r = serve_frontend(empty, "/");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(r.content_security_policy.has_value());
}

TEST(FrontendServe, PagePolicyCarriesTheScriptHashesAndFreshNonces) {
  // The page is built around the placeholder constant itself, so the test follows if its text
  // changes.
  TestTable t({{"index.html", std::string("<script nonce=\"") + std::string(kScriptNoncePlaceholder) + "\"></script>"},
               {"a.js", "1"},
               {"b.js", "2"}});
  const auto r = serve_frontend(t.table, "/");
  ASSERT_TRUE(r.content_security_policy.has_value());
  const auto& csp = *r.content_security_policy;
  // script-src is the last directive of the policy, so the rest of the text belongs to it alone.
  const auto script_src = csp.substr(csp.find("script-src"));
  EXPECT_NE(script_src.find(tools::policy_hash_source("1")), std::string::npos);
  EXPECT_NE(script_src.find(tools::policy_hash_source("2")), std::string::npos);
  // The placeholder must be gone from the body, and the number in its place must be the one the
  // policy names.
  EXPECT_EQ(r.body.find(kScriptNoncePlaceholder), std::string::npos);
  // The 7 skips the characters of nonce=" so that the position is the first digit.
  const auto nonce_at = r.body.find("nonce=\"") + 7;
  const auto nonce = r.body.substr(nonce_at, r.body.find('"', nonce_at) - nonce_at);
  EXPECT_NE(script_src.find("'nonce-" + nonce + "'"), std::string::npos);
  const auto style_src = csp.substr(csp.find("style-src"), csp.find(';', csp.find("style-src")) - csp.find("style-src"));
  // No style placeholder and no style hash are present, so this directive must stay exactly as in
  // the base policy.
  EXPECT_EQ(style_src, "style-src 'self' 'unsafe-inline'");
  EXPECT_NE(csp.find("media-src 'self' asset: vornix-asset:"), std::string::npos);
  // Two requests never share a nonce.
  EXPECT_NE(serve_frontend(t.table, "/").content_security_policy, r.content_security_policy);
}

// The window's media route is admitted for media, and for nothing else; without one the policy is the plain one.
TEST(FrontendServe, PagePolicyAdmitsTheMediaRouteForMediaOnly) {
  // This page has no placeholder, so its policy holds no random part and the two answers can be
  // compared as text.
  TestTable t({{"index.html", "<p></p>"}, {"a.js", "1"}});
  // Returns one directive without its semicolon. The space after the name keeps a longer name with
  // the same start from matching; for the last directive no semicolon is found and the text runs
  // to the end.
  const auto directive = [](const std::string& csp, std::string_view name) {
    const auto at = csp.find(std::string(name) + " ");
    return at == std::string::npos ? std::string{} : csp.substr(at, csp.find(';', at) - at);
  };
  const std::string route = "http://127.0.0.1:40123";
  const auto with = serve_frontend(t.table, "/", route).content_security_policy.value();
  const auto without = serve_frontend(t.table, "/").content_security_policy.value();
  // The route must come last, after one space, with the rest of the directive untouched.
  EXPECT_EQ(directive(with, "media-src"), directive(without, "media-src") + " " + route);
  for (std::string_view name : {"default-src", "connect-src", "img-src", "style-src", "script-src"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(directive(with, name), directive(without, name));
    EXPECT_EQ(directive(with, name).find("127.0.0.1"), std::string::npos);
  }
  // A script is not a page, so a media route does not give it a policy.
  EXPECT_FALSE(serve_frontend(t.table, "/a.js", route).content_security_policy.has_value());
}

// Pins the key rules one by one: the default page, a trailing slash, backslashes, and escapes
// decoded before the split. Bytes that are not valid UTF-8 become U+FFFD, and the cut-off sequence
// "%e2%82" gives one such character, not two. The malformed "%zz" stays as written.
TEST(FrontendServe, RequestKeys) {
  struct Case {
    std::string_view in, key;
  };
  const Case cases[] = {
      {"/", "/index.html"},          {"", "/index.html"},         {"/a/b/", "/a/b"},
      {"a\\b", "/a/b"},              {"/a%2Fb", "/a/b"},          {"/%41", "/A"},
      {"/%ff.js", "/\xEF\xBF\xBD.js"}, {"/%zz", "/%zz"},          {"/%e2%82", "/\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(request_key(c.in), c.key);
  }
}

// A media element joins the page's audio chain only when the app's origin may read its file; it asks for
// ranges, so the preflight must allow the Range header and the range answer must be readable.
TEST(LocalFiles, AssetAnswersLetTheAppOriginReadRanges) {
  // An empty optional tells an absent header from one with an empty value.
  const auto header = [](const HeaderList& list, std::string_view name) -> std::optional<std::string> {
    for (const auto& [n, v] : list)
      if (n == name) return v;
    return std::nullopt;
  };
  const auto plain = asset_answer_headers("vornix-app://app");
  EXPECT_EQ(header(plain, "Access-Control-Allow-Origin"), "vornix-app://app");
  EXPECT_EQ(header(plain, "Access-Control-Allow-Headers"), "Range");
  EXPECT_EQ(header(plain, "Accept-Ranges"), "bytes");
  EXPECT_EQ(header(plain, "Content-Range"), std::nullopt);
  const auto expose = header(plain, "Access-Control-Expose-Headers").value_or("");
  EXPECT_NE(expose.find("Content-Range"), std::string::npos);
  // Runs the range planner's own text through the header list, so the two functions are checked
  // together: bytes 2 to 4 of 10.
  const auto part = asset_answer_headers("vornix-app://app", plan_range("bytes=2-4", 10).content_range);
  EXPECT_EQ(header(part, "Content-Range"), "bytes 2-4/10");
}

// Each case gives a header and a file size with the expected status, offset, length and
// Content-Range. Refused syntax must fall back to 200 with the full 100 bytes, while a start at or
// past the end must give 416.
TEST(LocalFiles, RangesOfAFile) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> header;
    std::uint64_t size;
    int status;
    std::uint64_t offset, length;
    std::optional<std::string_view> content_range;
  };
  const Case cases[] = {
      {"no header", std::nullopt, 100, 200, 0, 100, std::nullopt},
      {"closed", "bytes=10-19", 100, 206, 10, 10, "bytes 10-19/100"},
      {"open", "bytes=90-", 100, 206, 90, 10, "bytes 90-99/100"},
      {"suffix", "bytes=-30", 100, 206, 70, 30, "bytes 70-99/100"},
      {"suffix longer than file", "bytes=-300", 100, 206, 0, 100, "bytes 0-99/100"},
      {"end past the file", "bytes=50-500", 100, 206, 50, 50, "bytes 50-99/100"},
      {"start past the file", "bytes=100-", 100, 416, 0, 0, "bytes */100"},
      {"several ranges", "bytes=0-1,5-6", 100, 200, 0, 100, std::nullopt},
      {"other unit", "items=0-1", 100, 200, 0, 100, std::nullopt},
      {"reversed", "bytes=9-3", 100, 200, 0, 100, std::nullopt},
      {"garbage", "bytes=a-b", 100, 200, 0, 100, std::nullopt},
      {"chunked", "bytes=0-", 10u << 20, 206, 0, 4u << 20, "bytes 0-4194303/10485760"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // No chunk limit is passed, so the last case also pins the default: of 10485760 bytes the
    // answer carries 4194304.
    const auto plan = plan_range(c.header, c.size);
    EXPECT_EQ(plan.status, c.status);
    EXPECT_EQ(plan.offset, c.offset);
    EXPECT_EQ(plan.length, c.length);
    // Turned into a string optional so that an absent value and a present one compare directly.
    EXPECT_EQ(plan.content_range, c.content_range ? std::optional<std::string>(*c.content_range) : std::nullopt);
  }
}

// base/ holds the playlists, themes and the registry; base/profiles/ana/ is the active profile's folder.
class PageFileRulesTest : public ::testing::Test {
protected:
  void SetUp() override {
    // admit returns resolved paths, so the expected paths must start from a resolved root too; a
    // temporary folder can itself lie behind a link.
    root = fs::canonical(dir.path());
    base = root / "data";
    active = base / "profiles" / "ana";
    music = root / "music";
    // Each file holds the same single character. The rules go by place, name and picks, so the
    // contents play no part.
    for (const auto& f : {base / "playlists" / "p1.jpg",
                          base / "themes" / "neon" / "style.css",
                          base / "themes" / "neon" / "theme.json",
                          base / "themes" / "neon" / "bg.png",
                          base / "wallpaper" / "old.png",
                          base / "notas" / "a.txt",
                          base / "profiles.json",
                          base / "playlists" / "pin-gate.json",
                          active / "wallpaper" / "w.png",
                          active / "wallpaper" / "w.txt",
                          active / "wallpaper" / "w.mp4",
                          active / "profile" / "clip.mp4",
                          active / "profile" / "avatar.png",
                          active / "vault.json",
                          music / "a.flac",
                          music / "a.lrc",
                          music / "b.flac",
                          music / "covers" / "a.jpg",
                          root / "picked" / "list.m3u",
                          root / "picked" / "song.mp3",
                          root / "picked" / "pin-gate.json",
                          root / "picked" / "notas.txt",
                          root / "state" / "cli-token",
                          base / "telemetry-device-secret",
                          base / "backups" / "b.zip",
                          root / "real" / "c.flac",
                          base / "profiles" / "bea" / "profile" / "avatar.png",
                          base / "profiles" / "bea" / "avatar.webp",
                          base / "profiles" / "bea" / "cache" / "x.png",
                          base / "profiles" / "bea" / "wallpaper" / "w.png",
                          base / "profile" / "banner.jpg"})
      testing::write_file(f, "x");
    fs::create_directories(base / "themes" / "empty");
    // An allowed name in an allowed folder that leads to the registry. It must be refused for its
    // target, and the link in the music folder repeats this for a path the library names.
    fs::create_symlink(base / "profiles.json", base / "themes" / "neon" / "leak.css");
    fs::create_symlink(base / "profiles.json", music / "link.flac");
    // The song's real folder lies outside the music root, and the library knows it by the linked
    // path. This exercises the second library question in admit.
    fs::create_directory_symlink(root / "real", music / "linked");
    // The vault is listed on purpose, to show that a row does not lift the protection of a state
    // file.
    named = {music / "a.flac", music / "covers" / "a.jpg", music / "link.flac", music / "linked" / "c.flac",
             active / "vault.json"};
    // Some picks name files that must stay closed regardless: a state file, one in the state
    // folder and one in a data folder. The backup is also picked to save, which must not let it be
    // written.
    picked = {{root / "picked" / "list.m3u", {PickKind::Open}},
              {root / "picked" / "song.mp3", {PickKind::Open}},
              {root / "picked" / "pin-gate.json", {PickKind::Open, PickKind::Save}},
              {root / "picked" / "notas.txt", {PickKind::Save}},
              {root / "state" / "cli-token", {PickKind::Open, PickKind::Save}},
              {base / "telemetry-device-secret", {PickKind::Open, PickKind::Save}},
              {base / "backups" / "b.zip", {PickKind::Open, PickKind::Save}}};
    // Comes last, because the rules resolve their folders when they are built and ignore a folder
    // that does not exist yet.
    make_rules();
  }
  // The callbacks capture the fixture and read its sets when asked, so a test may add picks later
  // without building new rules.
  void make_rules() {
    rules = PageFileRules(PageFileSources{
        .base_data_dir = base,
        .active_data_dir = active,
        .music_root = music,
        .state_dir = root / "state",
        .named_by_library = [this](const fs::path& p) { return named.contains(p); },
        .picked_by_user =
            [this](const fs::path& p, PickKind kind) {
              // The match is exact: a picked folder does not stand for the files in it.
              auto it = picked.find(p);
              return it != picked.end() && it->second.contains(kind);
            },
    });
  }

  testing::TempDir dir;
  fs::path root, base, active, music;
  std::set<fs::path> named;
  std::map<fs::path, std::set<PickKind>> picked;
  PageFileRules rules;
};

// Asks three uses of each path: view, read as text and write text. The cases come in groups that
// share a folder and differ in one respect, so a failing row points to the condition in admit that
// decided it. admit creates nothing, so "new.css" is still missing after it has been admitted for
// writing.
TEST_F(PageFileRulesTest, EachUseAdmitsOnlyWhatThePageNeeds) {
  struct Case {
    fs::path path;
    bool view, read_text, write_text;
  };
  const Case cases[] = {
      {base / "playlists" / "p1.jpg", true, false, false},
      {base / "themes" / "neon" / "style.css", true, true, true},
      {base / "themes" / "neon" / "new.css", false, false, true}, // a style sheet yet to be written
      {base / "themes" / "neon" / "theme.json", false, false, false},
      {base / "themes" / "neon" / "bg.png", false, false, false},
      {active / "wallpaper" / "w.png", true, false, false},
      {active / "wallpaper" / "w.txt", false, false, false},  // not a picture
      {active / "wallpaper" / "w.mp4", true, false, false},   // a video wallpaper plays behind the window
      {active / "profile" / "clip.mp4", false, false, false}, // a profile picture is a picture
      {active / "profile" / "avatar.png", true, false, false},
      {base / "wallpaper" / "old.png", false, false, false}, // another profile's folder is not active
      // Every profile's avatar, for the identity gate's cards; nothing else of another profile.
      {base / "profiles" / "bea" / "profile" / "avatar.png", true, false, false},
      {base / "profiles" / "bea" / "avatar.webp", true, false, false},
      {base / "profile" / "banner.jpg", true, false, false},
      {base / "profiles" / "bea" / "cache" / "x.png", false, false, false},
      {base / "profiles" / "bea" / "wallpaper" / "w.png", false, false, false},
      {base / "notas" / "a.txt", false, false, false}, // in the data folder, on no list
      {music / "a.flac", true, false, false},
      {music / "covers" / "a.jpg", true, false, false},
      {music / "b.flac", false, false, false}, // no row names it
      {music / "a.lrc", false, false, false},
      {music / "linked" / "c.flac", true, false, false},       // named through a linked folder
      {root / "picked" / "list.m3u", true, true, false},       // picked to open: read, never written
      {root / "picked" / "song.mp3", true, false, false},      // picked, but not text
      {root / "picked" / "notas.txt", false, false, true},     // picked to save: written, never read
      {root / "state" / "cli-token", false, false, false},     // the state folder, picked either way
      {base / "telemetry-device-secret", false, false, false}, // a data folder's file no list names, picked
      {music / "missing.flac", false, false, false},
      {music, false, false, false}, // a folder
      {"/etc/passwd", false, false, false},
      {"relative.css", false, false, false},
      // State and secret files, wherever they are and however they are reached.
      {base / "profiles.json", false, false, false},
      {base / "playlists" / "pin-gate.json", false, false, false},
      {base / "themes" / "neon" / "leak.css", false, false, false}, // a link to the registry
      {music / "link.flac", false, false, false},                   // a named link to the registry
      {active / "vault.json", false, false, false},                 // even when a row names it
      {root / "picked" / "pin-gate.json", false, false, false},     // even when picked
      {base / "themes" / "vornix.db", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(rules.admit(c.path, PageUse::View).has_value(), c.view);
    EXPECT_EQ(rules.admit(c.path, PageUse::ReadText).has_value(), c.read_text);
    EXPECT_EQ(rules.admit(c.path, PageUse::WriteText).has_value(), c.write_text);
  }
  // A path with ".." is admitted, and the answer comes back in its plain form.
  EXPECT_EQ(rules.admit(base / "themes" / "neon" / ".." / "neon" / "style.css", PageUse::View),
            base / "themes" / "neon" / "style.css");
  // The answer is the real file behind the linked folder, not the path that was asked for.
  EXPECT_EQ(rules.admit(music / "linked" / "c.flac", PageUse::View), root / "real" / "c.flac");
}

// What a command takes in, writes out or works on: only what the user picked in a dialog, and for what joins the
// library also what lies in the music folder; never a data folder's file or folder, a system one or a state file.
TEST_F(PageFileRulesTest, CommandsTakeOnlyWhatTheUserPicked) {
  // These folders are made after SetUp. Only the base, active, music and state folders are fixed
  // in the rules, so no rebuild is needed.
  fs::create_directories(root / "picked" / "discos");
  fs::create_directories(root / "other");
  fs::create_directories(music / "Album");
  picked[root / "picked" / "discos"] = {PickKind::Folder};
  picked[root / "picked" / "nuevo.zip"] = {PickKind::Save}; // a file to save, not yet made
  // This pick and the next one must change nothing: the place of a path is decided before any pick
  // is asked about.
  picked[base / "themes"] = {PickKind::Folder};             // a data folder, even when picked
  picked[root / "state"] = {PickKind::Folder};              // the state folder, even when picked
  struct Case {
    fs::path path;
    bool open, save, source, folder;
  };
  // The columns are the uses Open, Save, Source and Folder. "discos" fails as a file to open or
  // save because it is a folder. "Album" passes as a source because it lies in the music folder,
  // yet fails as a folder because nobody picked it. "x.zip" does not exist, so a save gets as far
  // as the pick and stops there.
  const Case cases[] = {
      {root / "picked" / "list.m3u", true, false, true, false}, // picked to open: never saved over
      {root / "picked" / "song.mp3", true, false, true, false},
      {root / "picked" / "nuevo.zip", false, true, false, false},
      {root / "state", false, false, false, false},
      {root / "state" / "cli-token", false, false, false, false},
      {base / "telemetry-device-secret", false, false, false, false},
      {base / "backups" / "b.zip", true, false, false, false}, // the program's own backups are taken in
      {root / "picked" / "discos", false, false, true, true},
      {root / "picked" / "pin-gate.json", false, false, false, false},
      {root / "other", false, false, false, false},
      {root / "other" / "x.zip", false, false, false, false},
      {music / "a.flac", false, false, true, false},
      {music / "Album", false, false, true, false},
      {music, false, false, true, false},
      {base / "notas" / "a.txt", false, false, false, false},
      {base / "themes", false, false, false, false},
      {base, false, false, false, false},
      {active / "vault.json", false, false, false, false},
      {base / "profiles.json", false, false, false, false},
      {"/etc", false, false, false, false},
      {"/etc/passwd", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // The four uses are asked separately, so that a pick of one kind is seen not to open another.
    EXPECT_EQ(rules.admit(c.path, PageUse::Open).has_value(), c.open);
    EXPECT_EQ(rules.admit(c.path, PageUse::Save).has_value(), c.save);
    EXPECT_EQ(rules.admit(c.path, PageUse::Source).has_value(), c.source);
    EXPECT_EQ(rules.admit(c.path, PageUse::Folder).has_value(), c.folder);
  }
}

// A base folder of "/" would hold the whole disk, so canonical_folder turns it into an empty path,
// as it does with the missing active folder. Neither callback is set, and with no source left
// nothing can be viewed.
TEST_F(PageFileRulesTest, NothingIsAdmittedWithoutItsSource) {
  const PageFileRules bare(PageFileSources{.base_data_dir = "/", .active_data_dir = {}});
  // Three of these paths are admitted by the fixture's own rules, so the refusal here comes from
  // the missing sources.
  for (const auto& p :
       {base / "themes" / "neon" / "style.css", music / "a.flac", root / "picked" / "list.m3u", fs::path("/etc/hostname")}) {
    SCOPED_TRACE(p.string());
    EXPECT_FALSE(bare.admit(p, PageUse::View).has_value());
  }
}

// The paths need not exist, since the check reads names only. A suffix after a dot still counts,
// even a double one like ".corrupt.bak". The last cases are near misses: "pin-gates.json" breaks
// the name before its end, and "safe-mode.css" shares only the first part.
TEST(LocalFiles, ProtectedStateFilesByNameAndCompanion) {
  struct Case {
    std::string_view path;
    bool protected_file;
  };
  const Case cases[] = {
      {"/d/pin-gate.json", true},
      {"/d/safe-mode.flag", true},
      {"/d/.profiles-migration.json", true},
      {"/d/oxe-output-profiles.json", true},
      {"/d/crash_log.txt", true},
      {"/d/vornix-update-state.json", true},
      {"/d/update-journal.json.tmp", true},
      {"/d/pin-gate.json.corrupt.bak", true},
      {"/d/blackbox.log", true},
      {"/d/style.css", false},
      {"/d/pin-gates.json", false},
      {"/d/safe-mode.css", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_protected_state_file(c.path), c.protected_file);
  }
}

// Covers both forms of URL, with the slashes escaped and plain. The escaped form decodes to two
// leading slashes, which must shrink to one, and the two bytes "%C3%BA" must come out as one
// letter.
TEST(LocalFiles, AssetUrlPaths) {
  EXPECT_EQ(asset_request_path("/%2Fhome%2Fu%2FM%C3%BAsica%2Fa%20b.mp3"), fs::path("/home/u/Música/a b.mp3"));
  EXPECT_EQ(asset_request_path("/home/u/x.mp3"), fs::path("/home/u/x.mp3"));
  EXPECT_EQ(asset_request_path("/%2Fhome%2F..%2Fetc%2Fpasswd"), fs::path("/etc/passwd")); // the scope decides
  // The refusals: no path at all, the bare root, a relative path and a zero byte hidden in an
  // escape.
  EXPECT_FALSE(asset_request_path("").has_value());
  EXPECT_FALSE(asset_request_path("/").has_value());
  EXPECT_FALSE(asset_request_path("relative").has_value());
  EXPECT_FALSE(asset_request_path("/%2Fa%00b").has_value());
}

// Guards the values that build_app_context puts together, so a changed constant has to be changed
// here as well. An empty table is enough, because the context only keeps its address.
TEST(AppContext, ConstantsOfTheBuild) {
  const FrontendFileTable empty;
  const auto ctx = build_app_context(empty);
  const auto* main = ctx.config.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(ctx.config.windows.size(), 1u);
  EXPECT_EQ(main->title, "Vornix");
  EXPECT_FALSE(main->create);
  EXPECT_EQ(main->width, 1280);
  EXPECT_EQ(main->height, 800);
  EXPECT_EQ(main->min_width, 960);
  EXPECT_EQ(main->min_height, 640);
  EXPECT_FALSE(main->devtools);
  EXPECT_FALSE(main->zoom_hotkeys_enabled);
  // The count includes the space at the start of the argument text.
  EXPECT_EQ(main->additional_browser_args.size(), 160u);
  EXPECT_EQ(ctx.config.identifier, "com.lumdo.vornix");
  EXPECT_EQ(ctx.config.updater.pubkey.size(), 152u);
  EXPECT_EQ(ctx.config.updater.endpoints.at(0).rfind("https://", 0), 0u);
  EXPECT_NE(ctx.config.plugin_settings_json().find("\"installMode\":\"quiet\""), std::string::npos);
  // Counts bytes, not letters: the text has 31 characters, but the dash takes three bytes in UTF-8
  // and the accented letter two.
  EXPECT_EQ(ctx.package.description.size(), 34u);
  // Sets a range instead of one version: later than 0.1.85 and earlier than 0.2.0.
  EXPECT_GT(ctx.package.version, *parse_semver("0.1.85"));
  EXPECT_LT(ctx.package.version, *parse_semver("0.2.0"));
  // Three refusals with different causes: a leading zero, a missing third part and text after the
  // last number.
  EXPECT_FALSE(parse_semver("0.01.1").has_value());
  EXPECT_FALSE(parse_semver("1.2").has_value());
  EXPECT_FALSE(parse_semver("1.2.3-beta").has_value());
  EXPECT_EQ(ctx.default_window_icon.width, 32u);
  // 32 * 32 pixels of four bytes each.
  EXPECT_EQ(ctx.default_window_icon.pixels.size(), 4096u);
  bool has_light = false;
  // Steps from pixel to pixel. Each must be opaque, and at least one must be bright, which shows
  // that the strokes were drawn.
  for (std::size_t i = 0; i < 4096; i += 4) {
    EXPECT_EQ(ctx.default_window_icon.pixels[i + 3], 255);
    has_light = has_light || ctx.default_window_icon.pixels[i] > 200;
  }
  EXPECT_TRUE(has_light);
  // The top left pixel lies outside both strokes, so it keeps the dark tile's red of 10 and blue
  // of 12.
  EXPECT_EQ(ctx.default_window_icon.pixels[0], 10);
  EXPECT_EQ(ctx.default_window_icon.pixels[2], 12);
  EXPECT_FALSE(ctx.app_icon.has_value());
  EXPECT_FALSE(ctx.tray_icon.has_value());
}

// A build without a front-end must have an empty table, and the test ends there. Otherwise each
// stored file must unpack to its recorded size and carry the type its path implies.
TEST(EmbeddedFrontend, TheBuiltFrontEndIsStoredWhole) {
  const auto& table = embedded_frontend();
  if (!VORNIX_FRONTEND_STORED) {
    EXPECT_TRUE(table.empty()) << "built without a front-end (VORNIX_FRONTEND off), yet its table holds files";
    return;
  }
  ASSERT_FALSE(table.empty()) << "this build stores the front-end, yet its table is empty";
  ASSERT_NE(table.find("/index.html"), nullptr);
  std::size_t scripts = 0;
  for (const auto& f : table.iterate()) {
    SCOPED_TRACE(std::string(f.path));
    const auto bytes = table.get(f.path);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), f.size);
    EXPECT_EQ(f.mime, mime_for_path(f.path));
    if (f.path.ends_with(".js")) {
      ++scripts;
      // The policy of the start page must hold the hash of this script's unpacked bytes, so hashes
      // made from other contents would show up here.
      const auto policy = serve_frontend(table, "/").content_security_policy.value();
      EXPECT_NE(policy.find(tools::policy_hash_source(*bytes)), std::string::npos);
    }
  }
  // One hash per script and none besides: a leftover or doubled hash makes the counts differ.
  EXPECT_EQ(table.policy_hashes("/index.html").size(), scripts);
}

} // namespace
} // namespace vornix::assets
