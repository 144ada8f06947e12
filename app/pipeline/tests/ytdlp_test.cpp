/*
 * Checks how yt-dlp is driven: the arguments built for it, the JSON and progress lines read from
 * it, and the ladder of further attempts after a recoverable error. Most runs use FakeYtdlp, whose
 * behaviour is a small shell script and which records the number of calls and their arguments. The
 * job ladder and the listing ladder are tested apart, since only the listing one can refresh the
 * program and start again. The media tests go through download_source_audio to the files left in
 * the work folder, one of them with the real yt-dlp and a loopback server.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fake_ytdlp.hpp"
#include "vornix/pipeline/preflight.hpp"
#include "vornix/pipeline/ytdlp_media.hpp"
#include "vornix/pipeline/ytdlp_recovery.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/http_stand_in.hpp"
#include "vornix/testing/programs.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeYtdlp;
using testing::TempDir;
using testing::write_file;
using Args = std::vector<std::string>;

// Pass only links that the detection accepts: a failure is reported with its text, but the result
// is dereferenced either way.
LinkPlatform platform_of(std::string_view link) {
  auto p = detect_link_platform(link);
  EXPECT_TRUE(p) << p.error().to_string();
  return *p;
}

// Points the program lookup at the fake. data_dir is where cookies.txt is looked for, so tests
// that care about cookies pass one.
YtdlpJobRun job_run(const FakeYtdlp& fake, fs::path data_dir = {}) {
  YtdlpJobRun run;
  run.env.lookup = fake.lookup();
  run.env.data_dir = std::move(data_dir);
  run.job_id = "job-1";
  return run;
}

// Everything after the own options ("--newline", "--progress-template", template).
Args after_own_options(Args argv) {
  // Removes three arguments but compares only the first two, so the wording of the progress
  // template can change without touching the callers.
  EXPECT_GE(argv.size(), 3u);
  EXPECT_EQ(argv[0], "--newline");
  EXPECT_EQ(argv[1], "--progress-template");
  return Args(argv.begin() + 3, argv.end());
}

TEST(YtdlpArgs, ListingArgumentsByLinkAndPlatform) {
  // Each row starts with these arguments, and `with` adds its tail to a copy, so the rows show
  // only what link and platform change.
  const Args base{"--socket-timeout", "5", "--retries", "1", "--no-warnings", "--no-download", "--no-playlist-reverse"};
  const auto with = [&](Args tail) {
    Args a = base;
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  struct Case {
    IngestPlatform platform;
    std::string_view link;
    Args args;
  };
  // For YouTube the link decides: a watch page gets --no-playlist and a playlist page gets
  // --flat-playlist. A Bandcamp album is listed flat, but a SoundCloud set is not, and neither is
  // the generic link with an upper-case LIST.
  const Case cases[] = {
      {IngestPlatform::YouTube, "https://www.youtube.com/watch?v=abcdefghijk",
       with({"--no-playlist", "--extractor-args", "youtube:player_client=android"})},
      {IngestPlatform::YouTube, "https://www.youtube.com/playlist?list=PL1",
       with({"--flat-playlist", "--extractor-args", "youtube:player_client=android"})},
      {IngestPlatform::TikTok, "https://www.tiktok.com/@a/video/1234567890", with({"--no-playlist", "--extractor-retries", "2"})},
      {IngestPlatform::SoundCloud, "https://soundcloud.com/a/sets/b", with({"--no-playlist"})},
      {IngestPlatform::Generic, "https://example.com/x?LIST=1", with({"--no-playlist"})},
      {IngestPlatform::Bandcamp, "https://a.bandcamp.com/album?x=1", with({"--flat-playlist"})},
      {IngestPlatform::Instagram, "https://www.instagram.com/p/x", with({"--no-playlist"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(build_ytdlp_listing_args(c.platform, c.link), c.args);
  }
}

TEST(YtdlpArgs, DownloadArgumentsFollowTheWorkFolderAndPlatform) {
  TempDir tmp;
  FakeYtdlp fake(tmp / "fake");
  auto run = job_run(fake);
  const fs::path work = tmp / "work";
  // The folder exists but is empty at first, which is the state in which --continue must be left
  // out.
  fs::create_directories(work);
  const auto yt = platform_of("https://www.youtube.com/watch?v=abcdefghijk");
  const auto tt = platform_of("https://www.tiktok.com/@a/video/1234567890");
  const auto ig = platform_of("https://www.instagram.com/p/x");

  auto a = build_ytdlp_download_args(run, yt, yt.normalized_url, work, ytdlp_format_selector(yt.platform));
  const Args head{"-f",
                  "bestaudio[ext=flac]/bestaudio[ext=wav]/bestaudio[acodec=opus]/bestaudio[ext=webm]/"
                  "bestaudio[acodec=mp4a.40.2]/bestaudio[ext=m4a]/bestaudio/best",
                  "--embed-metadata",
                  "--concurrent-fragments",
                  "8",
                  "--http-chunk-size",
                  "16777216",
                  "--retries",
                  "10",
                  "--fragment-retries",
                  "10",
                  "-o",
                  (work / "source.%(ext)s").string(),
                  "--write-thumbnail",
                  "--convert-thumbnails",
                  "jpg"};
  // The order is fixed: general options, then the platform's own, then the link as the last
  // argument.
  Args want = head;
  want.insert(want.end(), yt.extra_args.begin(), yt.extra_args.end());
  want.push_back(yt.normalized_url);
  EXPECT_EQ(a, want); // empty folder: no --continue; no own ffmpeg: no --ffmpeg-location
  // Asked to print the document too: the printing options come before the platform's own.
  want = head;
  want.insert(want.end(), {"--print", "before_dl:%()j", "--progress"});
  want.insert(want.end(), yt.extra_args.begin(), yt.extra_args.end());
  want.push_back(yt.normalized_url);
  EXPECT_EQ(build_ytdlp_download_args(run, yt, yt.normalized_url, work, ytdlp_format_selector(yt.platform), true), want);

  EXPECT_EQ(ytdlp_format_selector(ig.platform), "bestaudio[ext=m4a]/bestaudio/best");
  // Bandcamp has no selector of its own and shares the generic one.
  EXPECT_EQ(ytdlp_format_selector(IngestPlatform::Bandcamp), ytdlp_format_selector(IngestPlatform::Generic));
  a = build_ytdlp_download_args(run, tt, tt.normalized_url, work, ytdlp_format_selector(tt.platform));
  // a[0] is "-f", so a[1] is the format selector itself.
  EXPECT_TRUE(a[1].starts_with("download/best[format_id^=h264_]"));
  // The platform's options stand right before the link. yt-dlp uses the last value of a repeated
  // option, so these 5 retries prevail over a count given earlier.
  EXPECT_EQ(Args(a.end() - 5, a.end()), (Args{"--retries", "5", "--fragment-retries", "5", tt.normalized_url}));

  // A checkpoint folder does not count; a checkpoint file does; an own ffmpeg is named by its folder.
  fs::create_directories(work / ".vornix-checkpoint.json");
  // A folder now bears the checkpoint's name, so testing for mere existence would wrongly add
  // --continue.
  a = build_ytdlp_download_args(run, yt, yt.normalized_url, work, "best");
  EXPECT_EQ(std::count(a.begin(), a.end(), "--continue"), 0);
  // The folder has to go first, because a file can't be written at a path that a folder holds.
  fs::remove(work / ".vornix-checkpoint.json");
  write_file(work / ".vornix-checkpoint.json", "{}");
  write_file(tmp / "own" / "ffmpeg", "#!/bin/sh\n");
  ::chmod((tmp / "own" / "ffmpeg").c_str(), 0755);
  run.env.lookup.binaries_dir = tmp / "own";
  a = build_ytdlp_download_args(run, yt, yt.normalized_url, work, "best");
  EXPECT_EQ(std::count(a.begin(), a.end(), "--continue"), 1);
  const auto loc = std::find(a.begin(), a.end(), "--ffmpeg-location");
  ASSERT_NE(loc, a.end());
  // The option's value is the folder that contains ffmpeg, not the path of the program.
  EXPECT_EQ(*(loc + 1), (tmp / "own").string());
}

TEST(YtdlpDocuments, InfoAndPreflightRecordsReadStrictly) {
  // Spaces around the document are fine, the integer 212 is read as a double, null equals an
  // absent field, and unknown keys such as "formats" are ignored.
  const auto info = parse_ytdlp_info(R"( {"title":"T","duration":212,"artist":null,"formats":[{"x":1}],"uploader":"U"} )");
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(info->title, "T");
  EXPECT_EQ(info->duration, 212.0);
  EXPECT_FALSE(info->artist);
  EXPECT_EQ(info->uploader, "U");
  // Refused are empty input, two documents in a row, a number as title, a repeated key and a
  // duration given as text.
  for (std::string_view bad :
       {"", R"({"title":"a"} {"title":"b"})", R"({"title":1})", R"({"title":"a","title":"b"})", R"({"duration":"3"})"}) {
    SCOPED_TRACE(bad);
    const auto got = parse_ytdlp_info(bad);
    ASSERT_FALSE(got);
    // Only the prefix is compared; the rest of the message describes the particular error and may
    // vary.
    EXPECT_TRUE(got.error().to_string().starts_with("parsear metadatos yt-dlp: ")) << got.error().to_string();
  }
  const auto raw = parse_ytdlp_preflight(R"({"_type":"playlist","entries":null,"playlist_count":3,"webpage_url":"x"})");
  ASSERT_TRUE(raw) << raw.error().to_string();
  EXPECT_EQ(raw->type, "playlist");
  // A null list reads as no list at all, although null inside a list is refused below.
  EXPECT_FALSE(raw->entries);
  EXPECT_EQ(raw->playlist_count, 3u);
  // The count has to be a whole number that is not negative, each entry has to be an object, and
  // nothing may follow the document.
  for (std::string_view bad : {"", R"({"playlist_count":-1})", R"({"playlist_count":1.5})", R"({"entries":[null]})",
                               R"({"entries":[3]})", R"({"title":"a"}x)"}) {
    SCOPED_TRACE(bad);
    const auto got = parse_ytdlp_preflight(bad);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().to_string().starts_with("Metadatos inválidos: ")) << got.error().to_string();
  }
}

TEST(YtdlpMetadata, ResolveAndPlatformRules) {
  const auto yt = platform_of("https://www.youtube.com/watch?v=abcdefghijk");
  const auto sc = platform_of("https://soundcloud.com/a/b");
  // With only an uploader known, the uploader serves as artist, the title falls back to a
  // placeholder, and the thumbnail address is made from the link's video id, abcdefghijk.
  YtDlpInfo only_uploader{.uploader = "Up"};
  auto m = resolve_ingest_metadata(only_uploader, yt, yt.normalized_url);
  EXPECT_EQ(m.title, "Sin título");
  EXPECT_EQ(m.artist, "Up");
  EXPECT_EQ(m.thumbnail_url, "https://i.ytimg.com/vi/abcdefghijk/hqdefault.jpg");
  EXPECT_EQ(m.album, "Singles");
  EXPECT_EQ(m.duration, 0);
  // An empty title counts as given and is kept, so only a missing one gets the placeholder. A
  // blank thumbnail, on the other hand, counts as none.
  m = resolve_ingest_metadata(YtDlpInfo{.title = "", .thumbnail = "  "}, sc, sc.normalized_url);
  EXPECT_EQ(m.title, "");
  EXPECT_EQ(m.artist, "Artista desconocido");
  EXPECT_FALSE(m.thumbnail_url);
  EXPECT_EQ(m.album, "SoundCloud");

  struct Case {
    std::string_view name;
    IngestPlatform platform;
    std::string title, artist, album;
    std::optional<std::string> uploader, creator;
    PlatformCorrected want;
  };
  // On TikTok the creator goes before the uploader, and a creator that is blank or only @ signs
  // gives "TikTok" instead of falling back to the uploader. SoundCloud replaces the album only
  // when it is exactly "Singles", and the artist only when the uploader is not blank. YouTube
  // values pass through untouched, spaces included.
  const Case cases[] = {
      {"tiktok creator", IngestPlatform::TikTok, " t ", "a", "Alb", "up", "@name ", {"t", "name", "TikTok"}},
      {"tiktok uploader", IngestPlatform::TikTok, "t", "a", "x", "@@up", std::nullopt, {"t", "up", "TikTok"}},
      {"tiktok none", IngestPlatform::TikTok, "t", "a", "x", std::nullopt, std::nullopt, {"t", "TikTok", "TikTok"}},
      {"tiktok only ats", IngestPlatform::TikTok, "t", "a", "x", std::nullopt, "@@", {"t", "TikTok", "TikTok"}},
      {"tiktok blank creator", IngestPlatform::TikTok, "t", "a", "x", "up", " ", {"t", "TikTok", "TikTok"}},
      {"soundcloud", IngestPlatform::SoundCloud, "t", "a", "Singles", " up ", std::nullopt, {"t", "up", "SoundCloud"}},
      {"soundcloud case", IngestPlatform::SoundCloud, "t", "a", "singles", "  ", std::nullopt, {"t", "a", "singles"}},
      {"instagram", IngestPlatform::Instagram, "t", "a", "x", std::nullopt, std::nullopt, {"t", "a", "Instagram"}},
      {"twitter", IngestPlatform::Twitter, "t", "a", "x", std::nullopt, std::nullopt, {"t", "a", "X"}},
      {"youtube", IngestPlatform::YouTube, " t ", "a", "x", "u", "c", {" t ", "a", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = apply_platform_metadata_rules(c.platform, c.title, c.artist, c.album, c.uploader, c.creator);
    EXPECT_EQ(got.title, c.want.title);
    EXPECT_EQ(got.artist, c.want.artist);
    EXPECT_EQ(got.album, c.want.album);
  }
}

TEST(YtdlpRecovery, ProgressLinesAndErrorClasses) {
  // After the prefix come bytes done, total, estimated total, speed and remaining seconds, with NA
  // for unknown. 512 of 2048 is 25 percent.
  const auto p = parse_ytdlp_progress_line("vornix-progress 512 2048 NA 1000.5 3");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->percent, 25.0);
  EXPECT_EQ(p->bytes_downloaded, 512u);
  EXPECT_EQ(p->bytes_total, 2048u);
  EXPECT_EQ(p->speed_bps, 1000.5);
  EXPECT_EQ(p->eta_secs, 3.0);
  // Without an exact total the estimate takes its place: 10 of 40.0 is again 25 percent.
  const auto est = parse_ytdlp_progress_line("vornix-progress 10 NA 40.0 NA NA");
  ASSERT_TRUE(est);
  EXPECT_EQ(est->percent, 25.0);
  EXPECT_FALSE(est->speed_bps);
  // A total of 0 is treated as unknown, so nothing is divided by it and the percentage stays 0.
  const auto unknown = parse_ytdlp_progress_line("vornix-progress 10 0 NA NA NA");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->bytes_total);
  EXPECT_EQ(unknown->percent, 0);
  // yt-dlp's ordinary progress output lacks the prefix and has to be refused.
  EXPECT_FALSE(parse_ytdlp_progress_line("[download]  25.0% of 2KiB"));

  // True means another attempt may help. Letter case is ignored, and the platform matters: a 403
  // is worth retrying on SoundCloud but not on Instagram.
  EXPECT_TRUE(classify_ytdlp_error(IngestPlatform::YouTube, "ERROR: Sign in to confirm you are not a BOT"));
  EXPECT_FALSE(classify_ytdlp_error(IngestPlatform::YouTube, "ERROR: Video unavailable"));
  EXPECT_TRUE(classify_ytdlp_error(IngestPlatform::TikTok, "please wait"));
  EXPECT_TRUE(classify_ytdlp_error(IngestPlatform::SoundCloud, "HTTP Error 403: Forbidden"));
  EXPECT_FALSE(classify_ytdlp_error(IngestPlatform::Instagram, "HTTP Error 403"));
  // The message is trimmed, and the byte that is not valid UTF-8 becomes the replacement
  // character, so the text can be shown or stored.
  EXPECT_EQ(ytdlp_error_text("  ERROR: caf\xff \n"), "ERROR: caf\xEF\xBF\xBD");
}

TEST(YtdlpRecovery, JobLadderCookiesRungsAndErrors) {
  TempDir tmp;
  FakeYtdlp fake(tmp / "fake");
  // The file's presence in the data folder is enough for the first attempt to pass --cookies.
  write_file(tmp / "data" / "cookies.txt", "# cookies");
  const auto run = job_run(fake, tmp / "data");
  const auto yt = platform_of("https://www.youtube.com/watch?v=abcdefghijk");
  const Args args{"--dump-single-json", yt.normalized_url};

  // Sign-in trouble on the first two attempts: the android rung fails, the web rung prints.
  fake.behave(R"(if [ $n -le 2 ]; then echo "ERROR: Sign in to confirm" >&2; exit 1; fi; echo '{"title":"ok"}')");
  // $n is the number of the call. Call 1 is the plain attempt, call 2 the android rung and call 3
  // the web rung, the first one that the script lets succeed.
  auto out = run_ytdlp_with_recovery(args, run, yt, tmp / "work");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->stdout_bytes, "{\"title\":\"ok\"}\n");
  ASSERT_EQ(fake.calls(), 3);
  // The options go in before the link, and "--" separates them, so yt-dlp can't mistake the link
  // for an option.
  EXPECT_EQ(after_own_options(fake.argv(1)),
            (Args{"--dump-single-json", "--cookies", (tmp / "data" / "cookies.txt").string(), "--", yt.normalized_url}));
  // The user agent is read from the fallback table, so the expected list follows when that text
  // changes.
  EXPECT_EQ(after_own_options(fake.argv(2)), (Args{"--dump-single-json", "--extractor-args", "youtube:player_client=android",
                                                   "--user-agent", youtube_fallback_args()[0][3], "--", yt.normalized_url}));
  EXPECT_EQ(after_own_options(fake.argv(3))[2], "youtube:player_client=web"); // no cookies after the first attempt

  // Every attempt fails: the first attempt's error output is the message.
  fs::remove(fake.dir() / "count");
  // Removing the count file made numbering start at 1 again. Otherwise this first call would be
  // number 4 and the message expected below could not say "try 1".
  fake.behave(R"(echo "ERROR: HTTP Error 403 try $n" >&2; exit 1)");
  out = run_ytdlp_with_recovery(args, run, yt, tmp / "work");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "yt-dlp: ERROR: HTTP Error 403 try 1");
  // One plain attempt plus four YouTube rungs.
  EXPECT_EQ(fake.calls(), 5);

  // Instagram never retries.
  fs::remove(fake.dir() / "count");
  const auto ig = platform_of("https://www.instagram.com/p/x");
  out = run_ytdlp_with_recovery(Args{ig.normalized_url}, run, ig, tmp / "work");
  ASSERT_FALSE(out);
  EXPECT_EQ(fake.calls(), 1);

  EXPECT_EQ(run_ytdlp_with_recovery(Args{}, run, ig, tmp / "work").error().to_string(), "falta URL en args yt-dlp");
}

TEST(YtdlpRecovery, LimitCancellationProgressAndTheChildRegistry) {
  TempDir tmp;
  FakeYtdlp fake(tmp / "fake");
  const auto yt = platform_of("https://www.youtube.com/watch?v=abcdefghijk");
  // Reports 100 and then 200 of an estimated 400 bytes, that is 25 and 50 percent, and then sleeps
  // far longer than the limit or the cancellation below should take.
  fake.behave(R"(echo "vornix-progress 100 400 NA 50 6"; echo "vornix-progress 200 400 NA 50 4"; echo $$ > "$D/pid"; sleep 30)");

  // A caller's limit stops the run and its group.
  auto run = job_run(fake);
  // The limit is much shorter than the sleep, so it must be what ends the run; its value also
  // appears in the error text.
  run.limit = 300ms;
  auto out = run_ytdlp_with_recovery(Args{yt.normalized_url}, run, yt, tmp.path());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "yt-dlp excedió el tiempo límite (300ms)");
  EXPECT_EQ(fake.calls(), 1); // a runner error ends the ladder

  // Cancelled from a progress callback: the run ends before the sleep is over, the child is gone
  // from the registry, no rung runs.
  fs::remove(fake.dir() / "count");
  // The job's callback, its cancellation check and this test share these two guarded containers.
  // They have to outlive the run that is built on them.
  Guarded<std::set<std::string>> cancelled;
  Guarded<std::map<std::string, std::uint32_t>> children;
  std::vector<double> seen;
  std::uint32_t registered = 0;
  run = ytdlp_job_run_for({}, "job-9", cancelled, children, [&](const DownloadLineProgress& p) {
    seen.push_back(p.percent);
    {
      // The inner block releases the registry before the cancelled set is locked, so this callback
      // never holds both locks at once.
      auto registry = children.lock();
      if ((**registry).contains("job-9")) registered = (**registry).at("job-9");
    }
    // Cancelling waits for the second report, which is why both 25 and 50 must have been seen.
    if (p.percent >= 50) (**cancelled.lock()).insert("job-9");
  });
  // Has to come after the assignment above, which replaced the whole run and with it the lookup
  // set by job_run.
  run.env.lookup = fake.lookup();
  out = run_ytdlp_with_recovery(Args{yt.normalized_url}, run, yt, tmp.path());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "yt-dlp cancelado");
  EXPECT_EQ(seen, (std::vector<double>{25.0, 50.0}));
  // A nonzero number shows that the child was registered while it ran; the next check shows that
  // the entry is removed afterwards.
  EXPECT_GT(registered, 0u);
  EXPECT_TRUE((**children.lock()).empty());
  EXPECT_EQ(fake.calls(), 1);
}

TEST(YtdlpListing, LadderWithRefreshAndFinalErrors) {
  TempDir tmp;
  FakeYtdlp fake(tmp / "fake");
  YtdlpEnv env{.lookup = fake.lookup(), .data_dir = tmp / "data"};
  const auto yt = platform_of("https://www.youtube.com/watch?v=abcdefghijk");
  const Args args{"--dump-single-json", yt.normalized_url};

  // All fail; the refresh installs a program; the run after it succeeds (call 6).
  int refreshes = 0;
  // Returning true reports that a program was installed, which lets the ladder begin again. The
  // counter shows how often this was asked for.
  env.refresh_program = [&]() -> Result<bool> {
    ++refreshes;
    return true;
  };
  // Calls 1 to 5 are the plain attempt and its four rungs. Their error has to be one that a newer
  // yt-dlp might cure, or no refresh would be tried.
  fake.behave(R"(if [ $n -le 5 ]; then echo "ERROR: Unable to extract player $n" >&2; exit 1; fi; echo '{}')");
  auto out = run_ytdlp_listing_with_recovery(env, args, yt);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(fake.calls(), 6);
  EXPECT_EQ(refreshes, 1);
  // Listing runs have no progress options in front, so the arguments are compared whole. The run
  // after a refresh is again the plain one, without a rung's options.
  EXPECT_EQ(fake.argv(6), (Args{"--dump-single-json", "--", yt.normalized_url})); // no extra arguments

  // A refresh that fails: the final error with the first output, after 5 attempts.
  fs::remove(fake.dir() / "count");
  env.refresh_program = []() -> Result<bool> { return fail("binario yt-dlp no encontrado"); };
  fake.behave(R"(echo "ERROR: Unable to extract player $n" >&2; exit 1)");
  out = run_ytdlp_listing_with_recovery(env, args, yt);
  ASSERT_FALSE(out);
  // The text comes from yt-dlp's first attempt; the refresh's own error does not show up in it.
  EXPECT_EQ(out.error().to_string(), "YouTube: no se pudieron leer metadatos. ERROR: Unable to extract player 1");
  EXPECT_EQ(fake.calls(), 5);

  // With a refreshed program and every attempt failing: 1 + 4 + 1 + 4.
  fs::remove(fake.dir() / "count");
  env.refresh_program = []() -> Result<bool> { return true; };
  out = run_ytdlp_listing_with_recovery(env, args, yt);
  ASSERT_FALSE(out);
  // The second round fails as well and ends there, so a refresh that succeeds can't make the
  // ladder loop.
  EXPECT_EQ(fake.calls(), 10);

  // SoundCloud: recoverable but no rungs: one attempt and the final error.
  fs::remove(fake.dir() / "count");
  const auto sc = platform_of("https://soundcloud.com/a/b");
  fake.behave(R"(echo "HTTP Error 403" >&2; exit 1)");
  out = run_ytdlp_listing_with_recovery(env, Args{sc.normalized_url}, sc);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "SoundCloud: no se pudieron leer metadatos. HTTP Error 403");
  // refresh_program would still report success here, but a 403 does not lead to it, so no second
  // call follows.
  EXPECT_EQ(fake.calls(), 1);

  // Cookies go only to the first attempt, after the base arguments.
  fs::remove(fake.dir() / "count");
  // Written only at this point, which is why the argument lists checked earlier contain no
  // --cookies.
  write_file(tmp / "data" / "cookies.txt", "#");
  // The lower-case "sign in" has to be recognised too. Call 2 succeeds, so its arguments show what
  // a rung receives once cookies exist.
  fake.behave(R"(if [ $n -eq 1 ]; then echo "sign in" >&2; exit 1; fi; echo '{}')");
  out = run_ytdlp_listing_with_recovery(env, args, yt);
  ASSERT_TRUE(out);
  EXPECT_EQ(fake.argv(1),
            (Args{"--dump-single-json", "--cookies", (tmp / "data" / "cookies.txt").string(), "--", yt.normalized_url}));
  const auto second = fake.argv(2);
  EXPECT_EQ(std::count(second.begin(), second.end(), "--cookies"), 0);
}

// The real yt-dlp reads a loopback page's <audio>: metadata, then the audio into the work folder.
TEST(YtdlpMedia, RealYtdlpFetchesAndDownloadsALoopbackPage) {
  // The test fails instead of being skipped when the program is not installed at this path.
  ASSERT_TRUE(vornix::testing::installed("/usr/bin/yt-dlp"));
  TempDir tmp;
  // Two seconds of a 440 Hz tone encoded as AAC: small, yet a real file that yt-dlp and ffmpeg can
  // process.
  const auto audio = testing::make_audio(tmp / "song.m4a", "sine=frequency=440:sample_rate=44100:duration=2", {"-c:a", "aac"});
  testing::HttpStandIn server;
  // The audio is named by a relative path, so yt-dlp has to resolve it against the loopback page
  // to reach the second route.
  server.route("GET", "/watch",
               testing::HttpResponse{.status = 200,
                                     .headers = {{"Content-Type", "text/html; charset=utf-8"}},
                                     .body = "<html><head><title>Canción de prueba</title>"
                                             "<meta property=\"og:title\" content=\"Canción de prueba\"></head><body>"
                                             "<audio src=\"/media/song.m4a\"></audio></body></html>"});
  server.route("GET", "/media/song.m4a",
               testing::HttpResponse{.status = 200,
                                     .headers = {{"Content-Type", "audio/mp4"}},
                                     .body = testing::read_file(audio)});
  YtdlpJobRun run;
  // No own binaries folder and a short search path, so the system's yt-dlp and ffmpeg are the ones
  // used.
  run.env.lookup = SidecarLookup{.binaries_dir = {}, .search_path = "/usr/bin:/bin"};
  run.job_id = "real";
  // Atomic, so the count is right whichever thread runs the callback.
  std::atomic<int> progress_lines{0};
  run.on_progress = [&](const DownloadLineProgress&) { ++progress_lines; };
  const auto link = server.url("/watch");
  const auto platform = platform_of(link);
  const fs::path work = tmp / "work";
  fs::create_directories(work);

  const auto info = fetch_ytdlp_info(run, platform, link, work);
  ASSERT_TRUE(info) << info.error().to_string();
  ASSERT_TRUE(info->title);
  EXPECT_TRUE(info->title->starts_with("Canción de prueba")) << *info->title; // the generic extractor numbers entries

  const auto done = download_source_audio(run, platform, link, work);
  ASSERT_TRUE(done) << done.error().to_string();
  bool found = false;
  for (const auto& e : fs::directory_iterator(work)) {
    // The extension is left open because yt-dlp chooses it; only the .jpg thumbnail is left out,
    // since it shares the "source." name.
    if (e.path().filename().string().starts_with("source.") && e.path().extension() != ".jpg") {
      found = true;
      // The size can't be compared exactly, so half the original is enough to tell real audio from
      // a stub.
      EXPECT_GT(fs::file_size(e.path()), fs::file_size(audio) / 2); // --embed-metadata rewrites the container
    }
  }
  EXPECT_TRUE(found);
  EXPECT_GT(progress_lines.load(), 0);
}

// yt-dlp that fails after leaving the audio counts as a download; one that left only the image does not.
TEST(YtdlpMedia, FailedRunWithOrWithoutTheAudio) {
  TempDir tmp;
  FakeYtdlp fake(tmp / "fake");
  const auto run = job_run(fake);
  const auto g = platform_of("https://example.com/v");
  const fs::path work = tmp / "work";
  fs::create_directories(work);
  // The script fails in both runs below, so the folder's contents alone decide the outcome.
  fake.behave(R"(echo "ERROR: thumbnail conversion failed" >&2; exit 1)");
  write_file(work / "source.jpg", std::string(300, 'j'));
  auto done = download_source_audio(run, g, g.normalized_url, work);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(), "yt-dlp: ERROR: thumbnail conversion failed");
  // With this file present the same exit code 1 no longer counts as a failure, because the audio
  // is what the caller needs.
  write_file(work / "source.webm", std::string(300, 'a'));
  done = download_source_audio(run, g, g.normalized_url, work);
  EXPECT_TRUE(done) << done.error().to_string();
}

// A run cut off halfway leaves only "source.webm.part": that is a failed download, never a track, and
// the next try continues it.
TEST(YtdlpMedia, ACutOffDownloadFailsAndTheNextTryContinuesIt) {
  struct Case {
    std::string_view name;
    std::string link;
    int calls_to_finish; // the rung of the same run (YouTube), or the job's next run (a plain site)
  };
  // Both rows end after two launches but get there differently. A 403 on YouTube is recoverable,
  // so the next rung finishes within one call to download_source_audio; the plain site gives up,
  // and the test has to call again.
  const Case cases[] = {{"plain site: the job's next run", "https://example.com/v", 2},
                        {"YouTube: the next rung of the same run", "https://www.youtube.com/watch?v=abcdefghijk", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    FakeYtdlp fake(tmp / "fake");
    const auto run = job_run(fake);
    const auto platform = platform_of(c.link);
    const fs::path work = tmp / "work";
    fs::create_directories(work);
    // The first call writes half the file and fails; later ones finish it (only when asked to continue).
    fake.behave("out=''; prev=''; for a; do if [ \"$prev\" = '-o' ]; then out=$a; fi; prev=$a; done\n"
                "part=$(printf '%s' \"$out\" | sed 's/%(ext)s/webm/').part\n"
                "if [ $n -eq 1 ]; then head -c 6000 /dev/zero > \"$part\"; echo 'ERROR: HTTP Error 403: connection reset' >&2; "
                "exit 1; fi\n"
                "case \" $* \" in *' --continue '*) ;; *) echo 'not continued' >&2; exit 2;; esac\n"
                "head -c 6000 /dev/zero >> \"$part\"; mv \"$part\" \"${part%.part}\"");
    // The script takes the output template from the argument after -o and puts webm in place of
    // the extension, so its partial file is named source.webm.part, as yt-dlp would name it. Later
    // launches exit with code 2 unless --continue is among the arguments.
    auto done = download_source_audio(run, platform, platform.normalized_url, work);
    // A single launch so far means that the run ended without a rung, which is the plain site's
    // case; YouTube is already at two.
    if (fake.calls() == 1) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().to_string(), "yt-dlp: ERROR: HTTP Error 403: connection reset");
      // The partial file is there but must not be offered as audio; otherwise a cut-off download
      // would pass for a finished one.
      EXPECT_FALSE(find_downloaded_audio(work));
      done = download_source_audio(run, platform, platform.normalized_url, work);
    }
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(fake.calls(), c.calls_to_finish);
    auto audio = find_downloaded_audio(work);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->filename(), "source.webm");
    // 6000 bytes from the first launch plus 6000 from the second: the file was continued, not
    // started again, which would leave only 6000.
    EXPECT_EQ(fs::file_size(*audio), 12000u);
  }
}

} // namespace
} // namespace vornix
