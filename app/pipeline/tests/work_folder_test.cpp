/*
 * Checks the files an ingest job keeps in its work folder, and how a later run makes use of them.
 * One group covers finding the downloaded audio and thumbnail, choosing a free output name and
 * deriving the folder from a job id. The other covers the checkpoint: its exact written text,
 * strict reading back, the resume plan drawn from it and the startup sweep that deletes stale
 * folders. The tests work on real files in temporary folders and set modification times
 * themselves, because file age decides some results.
 */
#include "vornix/pipeline/checkpoint.hpp"
#include "vornix/pipeline/work_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "vornix/base/clock.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// last_write_time works in the file clock, whose epoch may differ from the system clock's, so the
// time is converted first.
void set_age(const fs::path& p, std::chrono::system_clock::time_point when) {
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(when));
}

TEST(IngestWorkFolder, AudioAndThumbnailLookup) {
  struct Case {
    std::string_view name;
    // The vector's order is significant, since the loop below gives each file a later time than
    // the one before it.
    std::vector<std::pair<std::string, std::size_t>> files; // name, size; later entries are newer
    std::string audio;                                      // empty: not found
    std::string thumbnail;                                  // empty: none
    bool partial;
  };
  // The three lookups answer separately. A lone source.jpeg is taken as both audio and thumbnail,
  // while source.jpg is never audio. A thumbnail needs more than 256 bytes, and among images with
  // other names the largest wins, so b.png at 900 bytes beats a.jpg at 400. The partial flag is
  // also set by a finished source.webm.
  const Case cases[] = {
      {"webm and jpg", {{"source.webm", 5000}, {"source.jpg", 300}}, "source.webm", "source.jpg", true},
      {"partial is never the download", {{"source.webm", 5000}, {"source.m4a.part", 10}}, "source.webm", "", true},
      {"only a partial", {{"source.webm.part", 9000}}, "", "", true},
      {"fragments and state", {{"source.webm.part-Frag3", 9000}, {"source.webm.ytdl", 10}}, "", "", true},
      {"a post-processor's copy", {{"source.webm", 5000}, {"source.temp.webm", 4000}}, "source.webm", "", true},
      {"only jpeg", {{"source.jpeg", 300}}, "source.jpeg", "source.jpeg", true},
      {"empty", {}, "", "", false},
      {"256 bytes is too small", {{"source.jpg", 256}}, "", "", true},
      {"257 bytes is taken", {{"source.jpg", 257}}, "", "source.jpg", true},
      {"fallback scan any case", {{"cover.PNG", 300}, {"x.webp", 290}}, "", "cover.PNG", false},
      {"largest by scan", {{"a.jpg", 400}, {"b.png", 900}}, "", "b.png", false},
      {"template name is no audio", {{"source.%(ext)s", 10}}, "", "", true},
      {"fragments", {{"x.frag.3", 10}}, "", "", true},
      {"ytdl state", {{"other.ytdl", 10}}, "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each row keeps one row's files from being found by the next.
    TempDir dir;
    // Times start an hour back and advance in 10-second steps, so the files differ clearly in age
    // and none lies in the future.
    auto when = std::chrono::system_clock::now() - std::chrono::hours(1);
    for (const auto& [name, size] : c.files) {
      write_file(dir / name, std::string(size, 'x'));
      set_age(dir / name, when);
      when += std::chrono::seconds(10);
    }
    auto audio = find_downloaded_audio(dir.path());
    if (c.audio.empty()) {
      ASSERT_FALSE(audio);
      EXPECT_EQ(audio.error().to_string(), "archivo de audio descargado no encontrado");
    } else {
      ASSERT_TRUE(audio) << audio.error().to_string();
      EXPECT_EQ(audio->filename(), c.audio);
    }
    auto thumb = pick_thumbnail_source(dir.path());
    // No thumbnail turns into an empty string, which is how the table writes "none".
    EXPECT_EQ(thumb ? thumb->filename().string() : "", c.thumbnail);
    EXPECT_EQ(has_partial_download(dir.path()), c.partial);
  }
}

// A folder that does not exist gives the same answers as an empty one: nothing found and no
// partial download.
TEST(IngestWorkFolder, MissingFolder) {
  TempDir dir;
  EXPECT_FALSE(find_downloaded_audio(dir / "nowhere"));
  EXPECT_FALSE(pick_thumbnail_source(dir / "nowhere"));
  EXPECT_FALSE(has_partial_download(dir / "nowhere"));
}

// The steps build on each other, since each check depends on the files made before it. "Song (2)"
// alone does not matter while the plain name is free; once "Song.opus" exists too, numbering
// starts at 2 and goes on to the first free number, 3.
TEST(IngestWorkFolder, UniqueFilePath) {
  TempDir dir;
  EXPECT_EQ(unique_file_path(dir.path(), "Song", "opus"), dir / "Song.opus");
  write_file(dir / "Song (2).opus", "x");
  EXPECT_EQ(unique_file_path(dir.path(), "Song", "opus"), dir / "Song.opus");
  write_file(dir / "Song.opus", "x");
  EXPECT_EQ(unique_file_path(dir.path(), "Song", "opus"), dir / "Song (3).opus");
  fs::create_symlink(dir / "gone", dir / "Song (3).opus"); // a dangling link still holds its name
  EXPECT_EQ(unique_file_path(dir.path(), "Song", "opus"), dir / "Song (4).opus");
}

TEST(IngestWorkFolder, PathsAsText) {
  EXPECT_EQ(*path_to_utf8_string("/a/ñ.opus"), "/a/ñ.opus");
  // The byte 0xFF can't occur in UTF-8. The error still has to be printable, so it shows the
  // replacement character in that place.
  auto bad = path_to_utf8_string(fs::path("/a/\xff.opus"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "ruta no UTF-8: /a/\xEF\xBF\xBD.opus");

  EXPECT_EQ(*ingest_work_folder("/d", "job-1_A"), fs::path("/d/.ingest-work/job-1_A"));
  // The last id is given an explicit length because a plain literal would end at the zero byte and
  // become the acceptable id "a". The others would leave the work folder, name the folder itself
  // or use a character that ids may not have.
  const std::string_view bad_ids[] = {"", "..", "a/b", ".", "a b", std::string_view("a\0b", 3)};
  for (std::string_view id : bad_ids) {
    SCOPED_TRACE(id);
    auto r = ingest_work_folder("/d", id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "id de trabajo inválido");
  }
  EXPECT_FALSE(ingest_work_folder("/d", std::string(129, 'a')));
}

// The title's quotes and accents exercise escaping and UTF-8, and the empty thumbnail shows how an
// absent value is written. The written-form test spells this record out byte for byte, so a change
// here needs the same change there.
IngestCheckpoint sample_checkpoint() {
  return IngestCheckpoint{.job_id = "j1",
                          .url = "https://www.youtube.com/watch?v=abcdefghijk",
                          .stage = IngestCheckpointStage::downloaded,
                          .title = "Título \"uno\"",
                          .artist = "Artista",
                          .album = "Álbum",
                          .duration = 213.0,
                          .thumbnail_url = std::nullopt,
                          .updated_at = "2026-03-01T10:15:30.123456700+00:00"};
}

TEST(IngestCheckpoint, WrittenFormReadsBack) {
  TempDir dir;
  const auto work = dir / "w" / "j1";
  auto cp = sample_checkpoint();
  // Neither "w" nor "j1" exists yet, so the write has to create the folders on the way.
  ASSERT_TRUE(write_ingest_checkpoint(work, cp));
  const auto text = testing::read_file(work / ".vornix-checkpoint.json");
  // Fixes the file's layout: key order, two-space indent, accents left unescaped, a whole duration
  // written as 213.0, null for an absent value and no newline at the end.
  EXPECT_EQ(text, "{\n"
                  "  \"job_id\": \"j1\",\n"
                  "  \"url\": \"https://www.youtube.com/watch?v=abcdefghijk\",\n"
                  "  \"stage\": \"downloaded\",\n"
                  "  \"title\": \"Título \\\"uno\\\"\",\n"
                  "  \"artist\": \"Artista\",\n"
                  "  \"album\": \"Álbum\",\n"
                  "  \"duration\": 213.0,\n"
                  "  \"thumbnail_url\": null,\n"
                  "  \"updated_at\": \"2026-03-01T10:15:30.123456700+00:00\"\n"
                  "}");
  auto back = read_ingest_checkpoint(work);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->title, cp.title);
  EXPECT_EQ(back->stage, IngestCheckpointStage::downloaded);
  EXPECT_EQ(back->duration, 213.0);
  EXPECT_FALSE(back->thumbnail_url);

  // JSON has no way to write NaN, so it is stored as null and comes back as no duration; the file
  // stays readable.
  cp.duration = std::numeric_limits<double>::quiet_NaN();
  ASSERT_TRUE(write_ingest_checkpoint(work, cp));
  EXPECT_NE(testing::read_file(work / ".vornix-checkpoint.json").find("\"duration\": null"), std::string::npos);
  back = read_ingest_checkpoint(work);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->duration);

  remove_ingest_checkpoint(work);
  EXPECT_FALSE(read_ingest_checkpoint(work));
  remove_ingest_checkpoint(work); // already gone: nothing to report
}

TEST(IngestCheckpoint, StrictReading) {
  // Holds just the four required keys; the rows on trailing text and the byte-order mark reuse it
  // so that only the added bytes can cause the refusal.
  const std::string good = R"({"job_id":"j","url":"u","stage":"metadata","updated_at":"t"})";
  struct Case {
    std::string_view name;
    std::string text;
    bool readable;
  };
  // Unknown keys and a null title are accepted, while a null required key, a repeated key, a wrong
  // type or a stage in another letter case makes the whole record unreadable.
  const Case cases[] = {
      {"minimal", good, true},
      {"unknown keys", R"({"job_id":"j","url":"u","stage":"downloading","updated_at":"t","extra":[1]})", true},
      {"integer duration", R"({"job_id":"j","url":"u","stage":"metadata","updated_at":"t","duration":7})", true},
      {"title null", R"({"job_id":"j","url":"u","stage":"downloaded","updated_at":"t","title":null})", true},
      {"whitespace only", "  \n ", false},
      {"empty", "", false},
      {"trailing comma", R"({"job_id":"j","url":"u","stage":"metadata","updated_at":"t",})", false},
      {"text after brace", good + " x", false},
      {"no updated_at", R"({"job_id":"j","url":"u","stage":"metadata"})", false},
      {"capital stage", R"({"job_id":"j","url":"u","stage":"Downloaded","updated_at":"t"})", false},
      {"duration as text", R"({"job_id":"j","url":"u","stage":"metadata","updated_at":"t","duration":"7"})", false},
      {"number for text", R"({"job_id":"j","url":1,"stage":"metadata","updated_at":"t"})", false},
      {"null required", R"({"job_id":null,"url":"u","stage":"metadata","updated_at":"t"})", false},
      {"key twice", R"({"job_id":"j","url":"u","url":"v","stage":"metadata","updated_at":"t"})", false},
      {"byte-order mark", "\xEF\xBB\xBF" + good, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_ingest_checkpoint(c.text).has_value(), c.readable);
  }
  TempDir dir;
  write_file(dir / ".vornix-checkpoint.json", R"({"job_id":"j","url":"\xff","stage":"metadata","updated_at":"t"})");
  EXPECT_FALSE(read_ingest_checkpoint(dir.path())); // not UTF-8
}

TEST(IngestCheckpoint, ResumePlan) {
  // The default link equals the one passed to plan_ingest_resume below, so a row mentions a link
  // only when it must not match.
  const auto at = [](IngestCheckpointStage stage, std::optional<std::string> title, std::string url = "https://a.test/v") {
    return std::optional<IngestCheckpoint>(
        IngestCheckpoint{.job_id = "j", .url = std::move(url), .stage = stage, .title = std::move(title)});
  };
  using S = IngestCheckpointStage;
  struct Case {
    std::string_view name;
    std::optional<IngestCheckpoint> checkpoint;
    bool audio_in_folder;
    IngestResumePlan want;
  };
  // Each flag has its own condition. A matching link keeps the checkpoint; skipping metadata also
  // needs a title and a stage past "metadata"; audio_present needs the "downloaded" stage and the
  // file in the folder. So "downloaded" without a title still reuses the audio but fetches the
  // metadata again.
  const Case cases[] = {
      {"none", std::nullopt, true, {}},
      {"another link", at(S::downloaded, "T", "https://a.test/w"), true, {}},
      {"metadata stage", at(S::metadata, "T"), true, {.keep_checkpoint = true}},
      {"downloading: metadata only", at(S::downloading, "T"), true, {.keep_checkpoint = true, .skip_metadata = true}},
      {"downloaded", at(S::downloaded, "T"), true, {.keep_checkpoint = true, .skip_metadata = true, .audio_present = true}},
      {"downloaded, file gone", at(S::downloaded, "T"), false, {.keep_checkpoint = true, .skip_metadata = true}},
      {"downloaded without a title", at(S::downloaded, std::nullopt), true, {.keep_checkpoint = true, .audio_present = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_ingest_resume(c.checkpoint, "https://a.test/v", c.audio_in_folder), c.want);
  }
}

TEST(IngestCheckpoint, NowIsUtcWithOffset) {
  // 1772360130 seconds after the epoch is 2026-03-01 10:15:30 UTC. A fraction is written with nine
  // digits, and a whole second with none at all.
  ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1772360130)) +
                    std::chrono::nanoseconds(123456700));
  EXPECT_EQ(utc_now_rfc3339(clock), "2026-03-01T10:15:30.123456700+00:00");
  ManualClock whole(std::chrono::system_clock::time_point(std::chrono::seconds(1772360130)));
  EXPECT_EQ(utc_now_rfc3339(whole), "2026-03-01T10:15:30+00:00");
}

TEST(IngestCheckpoint, StartupSweep) {
  TempDir dir;
  const auto work = dir / ".ingest-work";
  // The clock is fixed at the real present because the files' own times come from the real file
  // system.
  ManualClock clock(std::chrono::system_clock::now());
  auto make = [&](const std::string& name, std::chrono::hours age, std::optional<std::string> checkpoint) {
    write_file(work / name / "source.webm.part", "x");
    if (checkpoint) write_file(work / name / ".vornix-checkpoint.json", *checkpoint);
    // The age is set last: creating a file inside a folder updates the folder's modification time,
    // which would make it young again.
    set_age(work / name, clock.now() - age);
  };
  const auto valid = ingest_checkpoint_text(sample_checkpoint());
  // 400 hours do not matter when the checkpoint is readable. Without one, 49 and 47 hours lie on
  // either side of the age limit.
  make("old-valid", std::chrono::hours(400), valid);
  make("old-without", std::chrono::hours(49), std::nullopt);
  make("young-without", std::chrono::hours(47), std::nullopt);
  make("old-corrupt", std::chrono::hours(49), "{\"job_id\":");
  // This parses as JSON but lacks the required keys, so it protects the folder no more than a
  // damaged file would.
  make("old-empty-object", std::chrono::hours(49), "{}");
  make("young-corrupt", std::chrono::hours(1), "{");
  // Old enough to be swept, but a plain file rather than a folder, so it has to stay.
  write_file(work / "loose-file", "x");
  set_age(work / "loose-file", clock.now() - std::chrono::hours(400));
  fs::create_directories(dir / "outside");
  write_file(dir / "outside" / "keep", "x");
  // The link leads out of the work folder. What is checked afterwards is the file behind it, which
  // the sweep must not reach.
  fs::create_directory_symlink(dir / "outside", work / "link-out");

  sweep_ingest_work(dir.path(), clock);
  EXPECT_TRUE(fs::exists(work / "old-valid"));
  EXPECT_FALSE(fs::exists(work / "old-without"));
  EXPECT_TRUE(fs::exists(work / "young-without"));
  EXPECT_FALSE(fs::exists(work / "old-corrupt"));
  EXPECT_FALSE(fs::exists(work / "old-empty-object"));
  EXPECT_TRUE(fs::exists(work / "young-corrupt"));
  EXPECT_TRUE(fs::exists(work / "loose-file"));
  EXPECT_TRUE(fs::exists(dir / "outside" / "keep"));

  sweep_ingest_work(dir / "nowhere", clock); // no folder: nothing happens
  // Here the work folder's name belongs to a plain file. There is nothing to compare afterwards;
  // the call only has to return without throwing.
  write_file(dir / "plain" / ".ingest-work", "not a folder");
  sweep_ingest_work(dir / "plain", clock);
}

} // namespace
} // namespace vornix
