#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "vornix/config/config.hpp"
#include "vornix/testing/http_stand_in.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/wallpaper/background.hpp"
#include "vornix/wallpaper/fetch.hpp"
#include "vornix/wallpaper/store.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Copies by iterator range, so NUL bytes inside a sample survive; a C-string conversion would stop
// at the first one.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "rest";
const std::string kGif = "GIF89a....";
// The explicit length matters here: the literal starts with NUL bytes, and without the 4 the
// string would be empty and \"ftyp\" would sit at offset 0 instead of 4.
const std::string kMp4 = std::string("\0\0\0\x18", 4) + "ftypisom0000";
const std::string kWebm = "\x1A\x45\xDF\xA3....";
const std::string kJpg = "\xFF\xD8\xFF\xE0..";
// Four bytes of RIFF, four of size, then WEBP and the chunk name: 16 in all. The count keeps the
// three NULs of the size field from ending the string early.
const std::string kWebp("RIFF\x10\0\0\0WEBPVP8 ", 16);

// Bytes that match no signature, or are too short to decide, come back as png/image and not as an
// error. The eight-byte ftyp sample, RIFF holding WAVE, two JPEG bytes and the empty input all
// take that fallback.
TEST(WallpaperSniff, FirstMatchingSignatureNamesTheFile) {
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string_view ext, media;
  };
  const Case cases[] = {
      {"gif87", "GIF87a", "gif", "gif"},
      {"gif89", kGif, "gif", "gif"},
      {"mp4", kMp4, "mp4", "video"},
      {"ftyp too short", std::string("\0\0\0\0ftyp", 8), "png", "image"},
      {"webm", kWebm, "webm", "video"},
      {"png", kPng, "png", "image"},
      {"jpeg", kJpg, "jpg", "image"},
      {"webp", kWebp, "webp", "image"},
      {"riff without webp", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "png", "image"},
      {"two bytes", "\xFF\xD8", "png", "image"},
      {"empty", "", "png", "image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto b = bytes_of(c.bytes);
    const auto kind = sniff_wallpaper(b);
    EXPECT_EQ(kind.extension, c.ext);
    EXPECT_EQ(kind.media_type, c.media);
  }
}

class WallpaperStore : public ::testing::Test {
protected:
  testing::TempHome home;
  testing::TempDir outside;
  // Built from home, and wall from data, so the declaration order of these members must stay:
  // members are initialised from top to bottom.
  fs::path data = home.home() / "data";
  fs::path wall = data / "wallpaper";

  // Saves through the real entry point and hands back the stored entry. It uses EXPECT because
  // ASSERT returns without a value, which a function with a result does not allow.
  WallpaperHistoryEntry save(std::string_view bytes, std::optional<std::string> media = std::nullopt) {
    const auto b = bytes_of(bytes);
    auto e = save_wallpaper(data, {.bytes = b, .width = 1920, .height = 1080, .palette = {"#112233"}, .media_type = media},
                            std::chrono::system_clock::now());
    EXPECT_TRUE(e) << (e ? "" : e.error().to_string());
    // A failed save gives an empty entry, so the calling test goes on and fails at its own checks
    // instead of dereferencing an error.
    return e ? *e : WallpaperHistoryEntry{};
  }
  // Reads the configuration from disk on each call. An absent history and an empty one look the
  // same here; a test that must tell them apart has to read the field itself.
  std::vector<WallpaperHistoryEntry> history() {
    return load_config(data).ui.wallpaper_history.value_or(std::vector<WallpaperHistoryEntry>{});
  }
  std::optional<std::string> active() { return load_config(data).theme.wallpaper_path; }
};

// A type given by the page affects the media type but not the extension: PNG bytes with \" VIDEO
// \" are stored as a .png file marked video. A word that is no known type, such as \"jpeg\", is
// ignored in favour of the signature.
TEST_F(WallpaperStore, SavedFileBecomesActiveAndFirst) {
  struct Case {
    std::string_view name;
    std::string bytes;
    std::optional<std::string> media;
    std::string_view ext, stored_media;
  };
  const Case cases[] = {
      {"gif sniffed", kGif, std::nullopt, "gif", "gif"},
      {"page's type wins, trimmed and lower-cased", kPng, " VIDEO ", "png", "video"},
      {"unknown type is sniffed", kJpg, "jpeg", "jpg", "image"},
      {"webm", kWebm, std::nullopt, "webm", "video"},
  };
  // The cases share one store on purpose, so each save must push itself in front of the earlier
  // ones, and four entries remain at the end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = save(c.bytes, c.media);
    EXPECT_EQ(e.media_type, c.stored_media);
    EXPECT_EQ(fs::path(e.path), wall / (e.id + "." + std::string(c.ext)));
    EXPECT_EQ(read_file(e.path), c.bytes);
    EXPECT_EQ(e.id.size(), 36u);
    EXPECT_EQ(active(), e.path);
    // ASSERT, because front() on an empty vector is undefined behaviour.
    ASSERT_FALSE(history().empty());
    EXPECT_EQ(history().front(), e);
    EXPECT_TRUE(e.added_at.ends_with("+00:00")) << e.added_at;
  }
  EXPECT_EQ(history().size(), 4u);
}

// Follows the history over its limit one entry at a time. Newest first it is: 22 saves,
// \"outside\", first, which makes 24. The next save pushes out first, the one after that pushes
// out \"outside\".
TEST_F(WallpaperStore, HistoryKeepsTwentyFourAndDeletesOnlyFilesInTheFolder) {
  const auto first = save(kPng);
  // The second-oldest entry points outside the wallpaper folder: it leaves the history, its file stays.
  write_file(outside / "mine.png", "keep me");
  // The history can be dereferenced here because the save above has already created it. Inserting
  // at the front makes this entry newer than first but older than the saves that follow.
  ASSERT_TRUE(update_config(data, [&](VornixConfig& c) {
    c.ui.wallpaper_history->insert(c.ui.wallpaper_history->begin(), WallpaperHistoryEntry{.id = "outside",
                                                                                          .path = (outside / "mine.png").string(),
                                                                                          .added_at = "x"});
    return Status{};
  }));
  for (int i = 0; i < 22; ++i) save(kPng);
  ASSERT_EQ(history().size(), 24u);
  EXPECT_EQ(history().back().id, first.id);

  save(kPng);
  EXPECT_EQ(history().size(), 24u);
  // The file was in the wallpaper folder, so it goes together with its entry.
  EXPECT_FALSE(fs::exists(first.path));
  EXPECT_EQ(history().back().id, "outside");
  save(kPng);
  EXPECT_EQ(history().size(), 24u);
  EXPECT_NE(history().back().id, "outside");
  // The entry was dropped by the same limit, but its path lies outside the folder, so the file
  // must be untouched.
  EXPECT_EQ(read_file(outside / "mine.png"), "keep me");
}

TEST_F(WallpaperStore, FailedSaveKeepsTheHistoryAndLeavesTheFile) {
  const auto kept = save(kPng);
  // A configuration that cannot be read is never replaced.
  fs::remove(data / kConfigFileName);
  // A directory under the configuration's name makes reading it fail even for a user whom file
  // permissions would not stop.
  fs::create_directory(data / kConfigFileName);
  const auto b = bytes_of(kGif);
  // Calls the function directly, since the fixture's helper treats a failed save as a test
  // failure.
  auto failed = save_wallpaper(data, {.bytes = b}, std::chrono::system_clock::now());
  EXPECT_FALSE(failed);
  std::size_t files = 0;
  for (const auto& f : fs::directory_iterator(wall)) files += f.is_regular_file();
  // The kept PNG and the new GIF: the image is written before the configuration is updated, and it
  // is not taken back when that update fails.
  EXPECT_EQ(files, 2u);
  EXPECT_TRUE(fs::exists(kept.path));
}

// Four threads of five saves give 20 entries, below the limit of 24, so nothing is trimmed. A
// smaller count would mean that two read-modify-write rounds overlapped and one entry was lost.
TEST_F(WallpaperStore, ConcurrentSavesAllReachTheHistory) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) save(kPng);
    });
  // Destroying a jthread joins it, so the saves are finished before the history is read.
  threads.clear();
  EXPECT_EQ(history().size(), 20u);
}

// Sets up the ways a path inside the folder can lead elsewhere: a link to an outside file and a
// linked directory. The rule is that the resolved place decides whether something may go, yet a
// link whose target is inside is removed itself and its target stays.
TEST_F(WallpaperStore, DeletionNeverLeavesTheWallpaperFolder) {
  fs::create_directories(wall);
  write_file(outside / "target.png", "target");
  fs::create_symlink(outside / "target.png", wall / "link.png");
  fs::create_directory_symlink(outside.path(), wall / "sub");
  write_file(wall / "own.png", "own");
  write_file(wall / "kept.png", "kept");
  fs::create_symlink(wall / "kept.png", wall / "alias.png");

  struct Case {
    std::string_view name;
    std::string reference;
    bool deleted;
    // An empty path means there is nothing to check on that side.
    fs::path gone, stays;
  };
  const Case cases[] = {
      {"a file outside", (outside / "target.png").string(), false, {}, outside / "target.png"},
      {"through a linked folder", (wall / "sub" / "target.png").string(), false, {}, outside / "target.png"},
      {"a link out of the folder names nothing", (wall / "link.png").string(), false, {}, outside / "target.png"},
      {"a link in the folder goes itself", (wall / "alias.png").string(), true, wall / "alias.png", wall / "kept.png"},
      {"a data link", "vornix://data/wallpaper/own.png", true, wall / "own.png", {}},
      {"nothing", "vornix://data/wallpaper/none.png", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(delete_wallpaper_file(data, c.reference), c.deleted);
    if (!c.gone.empty()) {
      // symlink_status looks at the link itself. A plain exists() follows it, so a link left
      // dangling would wrongly count as gone.
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.gone)));
    }
    if (!c.stays.empty()) {
      EXPECT_TRUE(fs::exists(c.stays));
    }
  }
}

// Clearing does not promote the next entry: the older wallpaper stays in the history but nothing
// is active afterwards. Removing the active entry by id behaves differently and hands over to a
// neighbour.
TEST_F(WallpaperStore, ClearDeletesTheActiveFileAndItsEntry) {
  const auto older = save(kPng);
  const auto newer = save(kGif);
  ASSERT_TRUE(clear_wallpaper(data));
  EXPECT_FALSE(active());
  EXPECT_FALSE(fs::exists(newer.path));
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history().front().id, older.id);
  // Nothing active: a rewrite and no change.
  ASSERT_TRUE(clear_wallpaper(data));
  EXPECT_EQ(history().size(), 1u);
  EXPECT_TRUE(fs::exists(older.path));
}

// With three saved and index 0 removed, the entry that was at index 1 becomes active. Removing
// index 2 leaves index 0 active, and removing the sole entry leaves no active wallpaper.
TEST_F(WallpaperStore, RemovingAnEntryHandsTheActiveOneOver) {
  struct Case {
    std::string_view name;
    int saved;
    int removed;    // index in the history, newest first
    int new_active; // index before removal; -1 none
  };
  const Case cases[] = {
      {"newest while active", 3, 0, 1},
      {"only one, active", 1, 0, -1},
      {"not active", 3, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty store; entries left from the previous case would shift the
    // indices.
    fs::remove_all(data);
    for (int i = 0; i < c.saved; ++i) save(kPng);
    // Taken before the removal, because both indices of a case refer to this order.
    const auto before = history();
    const auto removed = before[static_cast<std::size_t>(c.removed)];
    ASSERT_TRUE(remove_wallpaper_entry(data, removed.id));
    EXPECT_FALSE(fs::exists(removed.path));
    EXPECT_EQ(history().size(), before.size() - 1);
    if (c.new_active < 0) {
      EXPECT_FALSE(active());
    } else EXPECT_EQ(active(), before[static_cast<std::size_t>(c.new_active)].path);
  }
}

TEST_F(WallpaperStore, RemovingAnUnknownIdWritesNothing) {
  save(kPng);
  const auto before = read_file(data / kConfigFileName);
  // With the file gone, any write shows up as its return. A rewrite with equal content could not
  // be seen by comparing bytes.
  fs::remove(data / kConfigFileName);
  ASSERT_TRUE(remove_wallpaper_entry(data, "no-such-id"));
  EXPECT_FALSE(fs::exists(data / kConfigFileName));
  (void)before;
}

// Deletes the active file behind the store's back. Listing must then drop the dead entry, persist
// the shorter history and move the active reference to the newest entry whose file still exists.
TEST_F(WallpaperStore, ListingRepairsHistoryAndActiveReference) {
  const auto older = save(kPng);
  const auto newer = save(kGif);
  fs::remove(newer.path);
  const auto listed = repaired_wallpaper_history(data);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.front().id, older.id);
  EXPECT_EQ(history().size(), 1u);
  EXPECT_EQ(active(), older.path);
  EXPECT_EQ(active_wallpaper_file(data), fs::path(older.path));
}

TEST_F(WallpaperStore, ListingWithoutHistory) {
  EXPECT_TRUE(repaired_wallpaper_history(data).empty());
  EXPECT_FALSE(fs::exists(data / kConfigFileName)) << "nothing to repair writes nothing";

  // A dangling active reference with no history at all: this time there is something to repair, so
  // the configuration is written.
  ASSERT_TRUE(update_config(data, [](VornixConfig& c) {
    c.theme.wallpaper_path = "vornix://data/wallpaper/gone.png";
    return Status{};
  }));
  EXPECT_TRUE(repaired_wallpaper_history(data).empty());
  EXPECT_FALSE(active());
  // Read without the fixture's helper, which would hide the difference checked here: the repair
  // stores an empty list and does not leave the field absent.
  const auto stored = load_config(data).ui.wallpaper_history;
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty());
}

// ---- fetch ---------------------------------------------------------------------------------------------

class WallpaperFetch : public ::testing::Test {
protected:
  testing::HttpStandIn server;
  WallpaperFetchOptions options;

  void serve(std::string path, std::string body, std::optional<std::string> type, int status = 200) {
    testing::HttpResponse r{.status = status, .body = std::move(body)};
    if (type) r.headers.emplace_back("Content-Type", *type);
    // Without a type the header must really be missing from the answer, which is a different case
    // from an empty or default one.
    r.omit_content_type = !type;
    server.route("GET", std::move(path), r);
  }
  // Builds prefix0 to prefix(hops-1), each pointing to the next and the last to /img.png. With
  // \"/eight\" and 8, a request for /eight0 follows eight redirects and ends at the image.
  void redirect_chain(std::string_view prefix, int hops) {
    for (int i = 0; i < hops; ++i) {
      const std::string next = i + 1 == hops ? "/img.png" : std::string(prefix) + std::to_string(i + 1);
      server.route("GET", std::string(prefix) + std::to_string(i),
                   testing::HttpResponse{.status = 302, .headers = {{"Location", server.url(next)}}});
    }
  }
};

// Status comes first, then an empty body, then the kind. A declared image or video type can be
// enough even for bytes with no signature (\"xx\", \"abc\"), and a known signature is enough under
// a wrong type (GIF as text/html). SVG is the exception: refused when declared, accepted when no
// type is sent.
TEST_F(WallpaperFetch, AcceptsByTypeOrSignature) {
  const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg'/>";
  struct Case {
    std::string_view name;
    std::string body;
    std::optional<std::string> type;
    int status;
    std::string error; // empty: accepted
  };
  const Case cases[] = {
      {"404 whatever its body", kPng, "image/png", 404, "El servidor respondió con HTTP 404 Not Found"},
      {"unknown status", kPng, "image/png", 299 + 300, "El servidor respondió con HTTP 599 <unknown status code>"},
      {"empty body", "", "image/png", 200, "La URL no devolvió datos"},
      {"gif served as html", kGif, "text/html; charset=utf-8", 200, ""},
      {"png as octet-stream", kPng, "application/octet-stream", 200, ""},
      {"html page", "<html></html>", "text/html", 200, "La URL no apunta a un fondo válido (imagen, GIF o video MP4/WebM)"},
      {"svg declared", svg, "image/svg+xml", 200, "La URL no apunta a un fondo válido (imagen, GIF o video MP4/WebM)"},
      {"svg without a type", svg, std::nullopt, 200, ""},
      {"capital image type", "xx", "Image/PNG", 200, ""},
      {"mp4 as octet-stream", kMp4, "application/octet-stream", 200, ""},
      {"three bytes as video", "abc", "video/mp4", 200, ""},
      {"webm", kWebm, "video/webm", 200, ""},
      {"bmp", "BMxxxx", "application/x-thing", 200, ""},
      {"video type holding html", "abc", "video/html", 200, "La URL no apunta a un fondo válido (imagen, GIF o video MP4/WebM)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop variable is a reference into the array, so the subtraction gives its index, and
    // each case gets a route of its own: /case0, /case1 and so on.
    const std::string path = "/case" + std::to_string(&c - cases);
    serve(path, c.body, c.type, c.status);
    auto got = fetch_wallpaper_image(server.url(path), options);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(std::string(got->begin(), got->end()), c.body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
}

// Eight redirects are followed and the ninth is refused. Too many hops, a hop to another scheme
// and a closed port share one message, while a bad address is turned down with a text of its own.
TEST_F(WallpaperFetch, AddressesAndRedirects) {
  serve("/img.png", kPng, "image/png");
  redirect_chain("/eight", 8);
  redirect_chain("/nine", 9);
  server.route("GET", "/to-ftp", testing::HttpResponse{.status = 302, .headers = {{"Location", "ftp://127.0.0.1/x.png"}}});
  const std::string url = server.url("/img.png");
  struct Case {
    std::string_view name;
    std::string url;
    std::string error;
  };
  // Surrounding blanks are trimmed, but the scheme is compared with case: substr(4) cuts \"http\"
  // off the good address so that only the capitals differ.
  const Case cases[] = {
      {"blanks around", "  " + url + " \n", ""},
      {"capital scheme", "HTTP" + url.substr(4), "La URL debe comenzar con http:// o https://"},
      {"ftp", "ftp://127.0.0.1/x", "IPC: URL debe ser http(s)"},
      {"blank", "   ", "IPC: URL inválida"},
      {"eight redirects", server.url("/eight0"), ""},
      {"nine redirects", server.url("/nine0"), "no se pudo conectar con la URL"},
      {"redirect to another scheme", server.url("/to-ftp"), "no se pudo conectar con la URL"},
      {"nobody listening", "http://127.0.0.1:1/x.png", "no se pudo conectar con la URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = fetch_wallpaper_image(c.url, options);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(std::string(got->begin(), got->end()), kPng);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
}

TEST_F(WallpaperFetch, BodyPastTheCapOrCutIsAReadFailure) {
  serve("/big.png", kPng + std::string(4096, 'x'), "image/png");
  // The body is 12 + 4096 = 4108 bytes, well over this cap. Going past it is an error; the image
  // is not returned truncated.
  options.max_bytes = 1024;
  auto big = fetch_wallpaper_image(server.url("/big.png"), options);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().to_string(), "no se pudo leer la imagen");

  server.route("GET", "/cut.png", testing::HttpResponse{.body = kPng + std::string(4096, 'x'), .cut_after = 100});
  // Puts the normal cap back. With 1024 still in force the 4108-byte body could fail for its size,
  // and the cut would prove nothing.
  options.max_bytes = kWallpaperFetchCap;
  auto cut = fetch_wallpaper_image(server.url("/cut.png"), options);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().to_string(), "no se pudo leer la imagen");
}

// One limit covers the whole exchange, and the message tells how far it got: a read failure once
// the head has arrived, a connection failure when no answer came.
TEST_F(WallpaperFetch, TheWholeExchangeHasALimit) {
  // The head comes at once, the body crawls: past the limit it is a read failure.
  server.route("GET", "/slow.png",
               testing::HttpResponse{.headers = {{"Content-Type", "image/png"}},
                                     .body = kPng + std::string(64 << 10, 'x'),
                                     .chunk = 1024,
                                     .pause = std::chrono::milliseconds(50)});
  // The body needs about 65 chunks with 50 ms between them, over three seconds, so 300 ms runs out
  // in the middle of it although data keeps arriving.
  options.timeout = std::chrono::milliseconds(300);
  auto slow = fetch_wallpaper_image(server.url("/slow.png"), options);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().to_string(), "no se pudo leer la imagen");

  // Nothing comes before the limit: no answer at all.
  server.route("GET", "/late.png", [](const testing::HttpRequest&) {
    // Well past the 300 ms still set in the options, so the client gives up before any head is
    // sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    return testing::HttpResponse{.headers = {{"Content-Type", "image/png"}}, .body = kPng};
  });
  auto late = fetch_wallpaper_image(server.url("/late.png"), options);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "no se pudo conectar con la URL");
}

TEST(WallpaperFetchTls, HttpsThroughTheTestAuthority) {
  testing::HttpStandIn server(/*https=*/true);
  server.route("GET", "/a.gif", testing::HttpResponse{.headers = {{"Content-Type", "image/gif"}}, .body = kGif});
  auto got = fetch_wallpaper_image(server.url("/a.gif"), {.ca_file = server.ca_file()});
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->size(), kGif.size());
  // The same address without the test authority's file: the certificate is not accepted, and this
  // is reported like any other failed connection.
  auto untrusted = fetch_wallpaper_image(server.url("/a.gif"));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().to_string(), "no se pudo conectar con la URL");
}

// Parameters after the semicolon and blanks around the type are dropped. A control character
// inside makes the whole value count as absent instead of being removed from it.
TEST(WallpaperFetchText, ContentTypeIsItsMediaPart) {
  struct Case {
    std::string_view header, type;
  };
  const Case cases[] = {{" image/png ; charset=x", "image/png"},
                        {"image/png", "image/png"},
                        {"image/\x01png", ""},
                        {"", ""},
                        {"image/png\t", "image/png"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(media_content_type(c.header), c.type);
  }
}

// ---- background removal --------------------------------------------------------------------------------

class BackgroundRemovalTest : public ::testing::Test {
protected:
  testing::TempHome home;
  testing::TempDir bin;
  testing::TempDir scripts;
  fs::path data = home.home() / "data";
  BackgroundRemoval setup;

  void SetUp() override {
    // Limits the search to the test's own folder, so a rembg or Python installed on the machine
    // cannot change the outcome.
    setup.lookup = SidecarLookup{.search_path = bin.path().string()};
    setup.limit = std::chrono::seconds(20);
  }
  // Writes a shell script and makes it executable; without the permission it could not be started
  // as a program.
  void program(std::string_view name, std::string_view body) {
    write_file(bin / std::string(name), "#!/bin/sh\n" + std::string(body) + "\n");
    fs::permissions(bin / std::string(name), fs::perms::owner_all);
  }
  // Links the system's interpreter into the search folder. Call it once per test: creating a link
  // that already exists throws.
  void python3() { fs::create_symlink("/usr/bin/python3", bin / "python3"); }
  // The stand-in script: copies the input with a mark, or fails as the input asks.
  void script() {
    write_file(scripts / std::string(kRembgScriptName), "import sys\n"
                                                        "data = open(sys.argv[1], 'rb').read()\n"
                                                        "if data.startswith(b'fail'):\n"
                                                        "    sys.stderr.write('sin modelo')\n"
                                                        "    sys.exit(1)\n"
                                                        "open(sys.argv[2], 'wb').write(b'py:' + data)\n");
    setup.scripts_dir = scripts.path();
  }
  std::size_t leftovers() {
    std::size_t n = 0;
    // With an error code, a folder that was never created counts as zero files instead of
    // throwing.
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(data / "wallpaper", ec)) n += f.is_regular_file();
    return n;
  }
};

// rembg is tried first. If it fails, hangs or leaves no output file, the script gets the same
// input, so \"img\" comes back as \"py:img\". An output file that exists but is empty is still a
// success, as the last case shows.
TEST_F(BackgroundRemovalTest, RemoverOutcomes) {
  struct Case {
    std::string_view name;
    std::string_view rembg; // body of the stand-in rembg; empty: none installed
    bool with_script;
    std::string input;
    std::string result; // "error:" prefix for a failure
  };
  const Case cases[] = {
      {"rembg copies", R"(printf 'cut:' > "$2"; cat "$1" >> "$2")", true, "img", "cut:img"},
      {"rembg fails, the script takes over", "echo broken >&2; exit 1", true, "img", "py:img"},
      {"rembg writes nothing", "exit 0", true, "img", "py:img"},
      {"rembg hangs past the limit", "sleep 600", true, "img", "py:img"},
      {"no remover at all", "", false, "img", std::string("error:") + std::string(kRembgUnavailable)},
      {"script fails", "", true, "fail", "error:rembg python falló: sin modelo"},
      {"empty input goes through", R"(cp "$1" "$2")", false, "", ""},
  };
  python3();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case's programs, so that a rembg or script folder left over cannot
    // rescue a case that expects none.
    fs::remove(bin / "rembg");
    setup.scripts_dir.reset();
    if (!c.rembg.empty()) program("rembg", c.rembg);
    if (c.with_script) script();
    // The hanging program sleeps 600 seconds, so its case gets a short limit; the others get 20
    // seconds so that a slow machine does not trip them.
    setup.limit = c.name.contains("hangs") ? std::chrono::milliseconds(500) : std::chrono::milliseconds(20'000);
    const auto in = bytes_of(c.input);
    auto got = remove_background(data, in, setup);
    if (c.result.starts_with("error:")) {
      ASSERT_FALSE(got);
      // Skips the six characters of \"error:\".
      EXPECT_EQ(got.error().to_string(), c.result.substr(6));
    } else {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(std::string(got->begin(), got->end()), c.result);
    }
    EXPECT_EQ(leftovers(), 0u) << "both exchange files go on every outcome";
  }
}

TEST_F(BackgroundRemovalTest, InterpretersInTurn) {
  script();
  const auto in = bytes_of("img");
  // The script is there but the search folder holds no interpreter, so the failure names the
  // missing program.
  auto none = remove_background(data, in, setup);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), std::string(kRembgPythonFailed) + "No se encontró 'python3");

  // This interpreter starts but exits with 3. The call must still succeed through python3, so one
  // broken interpreter does not settle the result.
  program("python", "echo 'not this one' >&2; exit 3");
  python3();
  auto second = remove_background(data, in, setup);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(std::string(second->begin(), second->end()), "py:img");
}

TEST_F(BackgroundRemovalTest, ConcurrentCallsUseTheirOwnFiles) {
  // The pause keeps the four calls running at the same time. With shared exchange files one call
  // would read another's image.
  program("rembg", R"(sleep 0.2; cp "$1" "$2")");
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> results(4);
  {
    // The enclosing block ends the vector's life, which joins the threads before the results are
    // read.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
      threads.emplace_back([&, i] {
        const auto in = bytes_of("img" + std::to_string(i));
        auto got = remove_background(data, in, setup);
        // A failed call leaves its string empty, which then differs from the expected \"img0\" to
        // \"img3\".
        if (got) results[i].assign(got->begin(), got->end());
      });
  }
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], "img" + std::to_string(i));
  EXPECT_EQ(leftovers(), 0u);
}

} // namespace
} // namespace vornix
