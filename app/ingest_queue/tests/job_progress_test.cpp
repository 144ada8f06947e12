/*
 * Checks how an ingest job's progress reaches its listeners: JSON progress events, patches for the
 * phones, the download's text and percentage, and the stored job row. A recording sink on the hub
 * catches what is sent, and tests parse those payloads or compare them as text. The reporter
 * remembers which job and stage it reported last, so some tests send a first report to set that
 * state before the one they examine. The cancel check at the end reads a set kept in the shared
 * application state.
 */
#include "vornix/ingest_queue/job_progress.hpp"

#include <gtest/gtest.h>

#include "vornix/base/json.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/ingest_jobs.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/emit/recording_sink.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/testing/app_state.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

// Reads a JSON number whichever member the parser stored it in. A missing key gives -1, which
// matches neither the 48 nor the 4096 expected below.
double num(const json::Value* v) {
  if (v == nullptr) return -1;
  switch (v->kind) {
  case json::Value::Kind::Int: return static_cast<double>(v->integer);
  case json::Value::Kind::UInt: return static_cast<double>(v->uinteger);
  default: return v->number;
  }
}

class JobProgressTest : public ::testing::Test {
protected:
  void SetUp() override {
    hub->add_sink(sink);
    state = testing::make_app_state(dir.path() / "data");
    app->manage(state);
  }
  // Dereferences each parse result unchecked, so it relies on the payloads being valid JSON.
  std::vector<json::Value> patches() {
    std::vector<json::Value> out;
    for (const auto& p : sink->payloads(kMobileLibraryPatchEvent)) out.push_back(*json::parse(p));
    return out;
  }

  testing::TempDir dir;
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  std::shared_ptr<Application> app = std::make_shared<Application>(hub);
  std::shared_ptr<AppState> state;
};

TEST_F(JobProgressTest, OnlyTheEndOfAJobTellsThePhones) {
  struct Case {
    const char* stage;
    std::optional<std::string> title;
    std::optional<std::string> message;
    std::optional<std::string> label; // none: no patch at all
  };
  // The label is the title when there is one, otherwise the message, otherwise "Pista". The stages
  // "playable", "downloading" and "error" send no patch even at progress 100 with a title and a
  // message.
  const Case cases[] = {
      {"playable", "T", "m", std::nullopt},
      {"downloading", "T", "m", std::nullopt},
      {"error", "T", "m", std::nullopt},
      {"ready", "Título", "Añadida a tu biblioteca", "Título"},
      {"ready", std::nullopt, "Añadida a tu biblioteca", "Añadida a tu biblioteca"},
      {"complete", std::nullopt, std::nullopt, "Pista"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stage) + " " + c.label.value_or("-"));
    sink->clear();
    // A new id for each case keeps the reporter from treating it as more progress of the previous
    // job.
    std::string job = "patch-job-" + std::to_string(++n);
    report_ingest_progress(*app, {.job_id = job, .stage = c.stage, .progress = 100, .message = c.message, .title = c.title});
    auto got = patches();
    // Each patch goes out under both event names, so the counts agree, including when both are
    // zero.
    EXPECT_EQ(sink->payloads(kMobileWsPatchEvent).size(), got.size());
    if (!c.label) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 2u);
    // The refresh comes first and names no job; the completion that follows carries the job id and
    // the label.
    EXPECT_EQ(got[0].find("kind")->text, "library_refresh");
    EXPECT_EQ(got[0].find("jobId"), nullptr);
    EXPECT_EQ(got[0].find("label"), nullptr);
    EXPECT_EQ(got[1].find("kind")->text, "ingest_complete");
    EXPECT_EQ(got[1].find("jobId")->text, job);
    EXPECT_EQ(got[1].find("label")->text, *c.label);
    // Compares the two revisions with each other, since the counter's starting value is not fixed
    // here.
    EXPECT_LT(num(got[0].find("revision")), num(got[1].find("revision")));
    // Never "Z": the phones compare the text with other +00:00 stamps.
    EXPECT_TRUE(got[0].find("at")->text.ends_with("+00:00")) << got[0].find("at")->text;
  }
}

TEST_F(JobProgressTest, AReportWithoutOptionalFieldsHasFourKeys) {
  report_ingest_progress(*app, {.job_id = "keys-job", .stage = "error", .progress = 12.5});
  auto sent = sink->payloads(kIngestProgressEvent);
  ASSERT_EQ(sent.size(), 1u);
  // Absent title, link and byte counts drop their keys, but an absent message is still sent, as
  // null.
  EXPECT_EQ(sent[0], R"({"job_id":"keys-job","stage":"error","progress":12.5,"message":null})");
}

TEST(DownloadProgressText, SpeedAndTimeTexts) {
  struct Case {
    std::optional<double> speed;
    std::optional<double> eta;
    std::string message;
  };
  // Units are binary: 2621440 / 1048576 is 2.5 MB/s and 51200 / 1024 is 50 KB/s. The change of
  // unit lies at 0.1 MB/s, or 104857.6 bytes, so 104858 reads as MB and 104857 as 102 KB. An ETA
  // of 41.6 rounds to 42 s, and an unknown value becomes "…", unlike a real 0.
  const Case cases[] = {
      {2'621'440, 41.6, "Descargando · 2.5 MB/s · ETA 42s"},     {51'200, 3, "Descargando · 50 KB/s · ETA 3s"},
      {104'858, std::nullopt, "Descargando · 0.1 MB/s · ETA …"}, {104'857, 0, "Descargando · 102 KB/s · ETA 0s"},
      {std::nullopt, std::nullopt, "Descargando · … · ETA …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(download_progress_message({.percent = 10, .speed_bps = c.speed, .eta_secs = c.eta}), c.message);
  }
}

TEST(DownloadProgressText, TheDownloadFillsThirtyFiveToFortyEightPercent) {
  struct Case {
    double percent;
    double job;
  };
  // The download's percentage is held within 0 to 100 and spread over 13 points: 50 gives 35 + 0.5
  // * 13 = 41.5, while -3 counts as 0 and 250 as 100.
  const Case cases[] = {{100, 48}, {0, 35}, {-3, 35}, {250, 48}, {50, 41.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.percent);
    EXPECT_DOUBLE_EQ(download_job_progress(c.percent), c.job);
  }
}

TEST_F(JobProgressTest, TheSinkReportsEachLineWithTheJobsTitleAndLink) {
  IngestJob job{.id = "sink-job", .url = "https://video.test/v/1"};
  // The JSON event of a job that was not reported last waits for a stage change (the frames carry the rest).
  report_ingest_progress(*app, {.job_id = "sink-job", .stage = "verifying"});
  // The title is passed on its own because the job has none, and the event below must carry it.
  auto progress_sink = make_download_progress_sink(app, job, "Canción");
  EXPECT_EQ(progress_sink.job_id, "sink-job");
  ASSERT_TRUE(progress_sink.on_progress);
  (*progress_sink.on_progress)(
      {.percent = 100, .speed_bps = 2'621'440, .eta_secs = 0, .bytes_downloaded = 4096, .bytes_total = 4096});
  auto sent = sink->payloads(kIngestProgressEvent);
  ASSERT_FALSE(sent.empty());
  auto v = json::parse(sent.back());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("stage")->text, "downloading");
  // A finished download puts the job at 48, the top of the download's share.
  EXPECT_EQ(num(v->find("progress")), 48);
  EXPECT_EQ(v->find("message")->text, "Descargando · 2.5 MB/s · ETA 0s");
  EXPECT_EQ(num(v->find("bytes_total")), 4096);
  EXPECT_EQ(v->find("title")->text, "Canción");
  EXPECT_EQ(v->find("url")->text, "https://video.test/v/1");
}

TEST_F(JobProgressTest, IndexingStepWritesTheRowEvenWhenReportingIsAllThatWorks) {
  IngestJob job{.id = "index-job", .url = "https://video.test/v/2", .status = IngestJobStatus::Running, .title = "T"};
  {
    auto db = lock_db(state->db);
    ASSERT_TRUE(insert_ingest_job(**db, job));
  }
  report_indexing_step(*app, job, 95, "Indexando en biblioteca");
  // The step updates the caller's job object as well as the stored row.
  EXPECT_EQ(job.stage, IngestStage::Indexing);
  {
    auto db = lock_db(state->db);
    auto stored = get_ingest_job(**db, "index-job");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->stage, IngestStage::Indexing);
    EXPECT_EQ((*stored)->progress, 95);
    // The row's title is still there after the step's write.
    EXPECT_EQ((*stored)->title, "T");
  }
  // A job that has no row: the write fails, the report still goes out.
  IngestJob ghost{.id = "ghost-job"};
  // Makes this job the last one reported, in another stage, so the indexing report below is a
  // stage change and its JSON event goes out at once.
  report_ingest_progress(*app, {.job_id = "ghost-job", .stage = "verifying"});
  // Removes the "verifying" event, leaving the indexing report as the one counted.
  sink->clear();
  report_indexing_step(*app, ghost, 96, "Registrando pista");
  auto sent = sink->payloads(kIngestProgressEvent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0])->find("message")->text, "Registrando pista");
}

TEST_F(JobProgressTest, CancelCheckReadsTheSetWithoutChangingIt) {
  (**state->cancelled_ingest_jobs.lock()).insert("gone");
  auto cancelled = ensure_ingest_not_cancelled(*app, "gone");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().to_string(), "Ingesta cancelada por el usuario");
  EXPECT_TRUE(ensure_ingest_not_cancelled(*app, "other"));
  // The mark outlives the check, so a later check of the same job is refused too.
  EXPECT_TRUE((**state->cancelled_ingest_jobs.lock()).contains("gone"));
}

} // namespace
} // namespace vornix
