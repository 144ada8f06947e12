/*
 * Drives the metadata and download routes with scripted steps and checks which source is asked
 * next when one fails or delivers a file without sound. Script supplies the outcomes from queues
 * and records the calls and log lines; the routes get nothing but the step functions, a link and a
 * temporary work folder. The download table compares the exact call sequence and the error text,
 * and the last test looks into the folder in mid-run, just before the retry writes its file.
 */
#include "vornix/pipeline/short_video.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Scripted steps: each download writes the file it is given (or fails), and has_audio answers by the
// file's content ("audio" or not), so the route's decisions are seen without a network.
struct Script {
  // Each call takes one entry from the front, and front() on an empty deque is undefined, so a
  // case must queue at least as many outcomes as the route makes calls. A run that ends with a
  // second native attempt needs two native entries and one for yt-dlp.
  std::deque<std::optional<std::string>> native_files; // nullopt: the native download fails
  std::deque<std::optional<std::string>> ytdlp_files;  // file name "source.mp4" content
  std::vector<std::string> log;
  std::vector<std::string> calls;

  // Most of these functions hold a pointer to this Script, so it must outlive them and stay where
  // it is. Copies of the returned steps still draw from the same queues and write to the same
  // records.
  ShortVideoSteps steps() {
    return ShortVideoSteps{
        .native_metadata = [this](std::string_view) -> Result<TikTokPreflightInfo> {
          calls.push_back("native-meta");
          return fail("oEmbed TikTok rechazado");
        },
        .native_download = [this](std::string_view, const fs::path& work) -> Status {
          calls.push_back("native-dl");
          auto next = native_files.front();
          native_files.pop_front();
          if (!next) return fail("descarga TikTok rechazada");
          write_file(work / "source.m4a", *next);
          write_file(work / "source.jpg", "cover");
          return {};
        },
        .ytdlp_metadata = [this](std::string_view, const fs::path&) -> Result<YtDlpInfo> {
          calls.push_back("ytdlp-meta");
          return YtDlpInfo{.title = std::string("from yt-dlp")};
        },
        .ytdlp_download = [this](std::string_view, const fs::path& work, std::string_view format) -> Status {
          // The format goes into the record so that the plain fallback and the retry with
          // "download" can be told apart in the expected calls.
          calls.push_back("ytdlp-dl:" + std::string(format));
          auto next = ytdlp_files.front();
          ytdlp_files.pop_front();
          if (!next) return fail("yt-dlp falló");
          write_file(work / "source.mp4", *next);
          return {};
        },
        .has_audio = [](const fs::path& file) -> Result<bool> { return testing::read_file(file) == "audio"; },
        .log = [this](std::string_view line) { log.emplace_back(line); },
    };
  }
};

TEST(ShortVideoRoute, Metadata) {
  TempDir work;
  Script s;
  auto meta = fetch_tiktok_metadata(s.steps(), "https://www.tiktok.com/@a/video/1234567890", work.path());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->title, "from yt-dlp");
  ASSERT_EQ(s.log.size(), 1u);
  EXPECT_EQ(s.log[0], "TikTok nativo (metadata) falló (oEmbed TikTok rechazado), reintentando yt-dlp");

  auto steps = s.steps();
  // Only this copy changes; the native step still fails, so the error has to carry both causes,
  // native first.
  steps.ytdlp_metadata = [](std::string_view, const fs::path&) -> Result<YtDlpInfo> { return fail("ERROR: 403"); };
  auto both = fetch_tiktok_metadata(steps, "l", work.path());
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().to_string(), "TikTok: nativo (oEmbed TikTok rechazado); yt-dlp (ERROR: 403)");

  // yt-dlp still fails here, so a result proves that native metadata is enough without the
  // fallback.
  steps.native_metadata = [](std::string_view) -> Result<TikTokPreflightInfo> {
    return TikTokPreflightInfo{.title = "clip", .author_name = "ana", .cover_url = "https://c", .duration_secs = 0};
  };
  auto native = fetch_tiktok_metadata(steps, "l", work.path());
  ASSERT_TRUE(native);
  EXPECT_EQ(native->title, "clip");
  EXPECT_EQ(native->album, "TikTok");
  EXPECT_EQ(native->uploader, "ana");
  EXPECT_EQ(native->creator, "ana");
  EXPECT_FALSE(native->artist);
  EXPECT_FALSE(native->duration); // 0 is no duration
  EXPECT_EQ(native->thumbnail, "https://c");
}

TEST(ShortVideoRoute, Download) {
  struct Case {
    std::string_view name;
    std::deque<std::optional<std::string>> native, ytdlp;
    std::string error; // empty: succeeds
    std::vector<std::string> calls;
    // One line for each further attempt: the three calls in "cdn gives audio" give two lines, a
    // first success gives none.
    std::size_t log_lines;
  };
  const std::string no_audio = "TikTok: el archivo descargado no contiene audio. Prueba otro enlace o reintenta más tarde.";
  // A native failure and a native file without audio lead to different paths: after a failure
  // yt-dlp is the last attempt, while after a file without audio a fruitless "download" retry is
  // followed by one more native attempt.
  const Case cases[] = {
      {"native with audio", {"audio"}, {}, "", {"native-dl"}, 0},
      {"native fails, yt-dlp with audio", {std::nullopt}, {"audio"}, "", {"native-dl", "ytdlp-dl:"}, 1},
      {"both fail",
       {std::nullopt},
       {std::nullopt},
       "TikTok: nativo (descarga TikTok rechazada); yt-dlp (yt-dlp falló)",
       {"native-dl", "ytdlp-dl:"},
       1},
      {"video only, then download format", {"video"}, {"audio"}, "", {"native-dl", "ytdlp-dl:download"}, 1},
      {"three without audio", {"video", "video"}, {"video"}, no_audio, {"native-dl", "ytdlp-dl:download", "native-dl"}, 2},
      {"last native fails",
       {"video", std::nullopt},
       {"video"},
       "TikTok: no se obtuvo audio tras reintentos (yt-dlp y CDN): descarga TikTok rechazada",
       {"native-dl", "ytdlp-dl:download", "native-dl"},
       2},
      {"cdn gives audio", {"video", "audio"}, {"video"}, "", {"native-dl", "ytdlp-dl:download", "native-dl"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    write_file(work / "source.jpeg", std::string(300, 'j'));
    write_file(work / ".vornix-checkpoint.json", "{}");
    Script s{.native_files = c.native, .ytdlp_files = c.ytdlp};
    auto r = download_tiktok_audio(s.steps(), "l", work.path());
    if (c.error.empty()) {
      // gtest evaluates the streamed part only when the check fails, so error() is not asked of a
      // successful result.
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
    EXPECT_EQ(s.calls, c.calls);
    EXPECT_EQ(s.log.size(), c.log_lines);
    EXPECT_TRUE(fs::exists(work / ".vornix-checkpoint.json"));
  }
}

TEST(ShortVideoRoute, CleanupBeforeTheDownloadFormatKeepsCovers) {
  TempDir work;
  write_file(work / "source.jpeg", std::string(300, 'j'));
  write_file(work / "source.webp", "w");
  write_file(work / "source.png", "p");
  write_file(work / "other.mp4", "x");
  Script s{.native_files = {"video"}, .ytdlp_files = {"audio"}};
  auto steps = s.steps();
  // Copied before the replacement below; calling steps.ytdlp_download from inside the new function
  // would recurse without end.
  const auto real_download = steps.ytdlp_download;
  steps.ytdlp_download = [&](std::string_view link, const fs::path& w, std::string_view format) -> Status {
    // At the "download" retry the video-only file and source.jpeg are gone, the cover images stay.
    EXPECT_FALSE(fs::exists(w / "source.m4a"));
    EXPECT_FALSE(fs::exists(w / "source.jpeg"));
    // Written by the scripted native download, not by the setup above.
    EXPECT_TRUE(fs::exists(w / "source.jpg"));
    EXPECT_TRUE(fs::exists(w / "source.webp"));
    EXPECT_TRUE(fs::exists(w / "source.png"));
    EXPECT_TRUE(fs::exists(w / "other.mp4"));
    return real_download(link, w, format);
  };
  ASSERT_TRUE(download_tiktok_audio(steps, "l", work.path()));
  EXPECT_EQ(s.log.at(0), "TikTok: descarga sin pista de audio (HEVC sin AAC), reintentando formato download");
}

} // namespace
} // namespace vornix
