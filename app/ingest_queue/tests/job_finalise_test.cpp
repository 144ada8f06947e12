#include "vornix/ingest_queue/job_finalise.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "vornix/analysis/chromaprint.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/ingest_jobs.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/emit/recording_sink.hpp"
#include "vornix/ingest_queue/job_notices.hpp"
#include "vornix/ingest_queue/queue.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/sidecar/sidecar.hpp"
#include "vornix/testing/app_state.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;

class FinaliseTest : public ::testing::Test {
protected:
  void SetUp() override {
    hub->add_sink(sink);
    state = testing::make_app_state(dir.path() / "data");
    app->manage(state);
  }
  // The album's tag writing runs detached; it must not outlive the folder.
  void TearDown() override { wait_for_ingest_workers(); }
  Track stored_track(const fs::path& file) {
    auto db = lock_db(state->db);
    Track t;
    t.id = "t1";
    t.title = "Tema";
    t.artist = (*db)->interner.intern("Grupo");
    t.album = (*db)->interner.intern("Disco");
    t.file_path = file.string();
    t.format = "flac";
    t.created_at = "2026-01-01T00:00:00+00:00";
    EXPECT_TRUE(upsert_track(**db, t));
    EXPECT_TRUE(insert_ingest_job(**db, IngestJob{.id = "job",
                                                  .url = "https://media.test/v/1",
                                                  .status = IngestJobStatus::Running,
                                                  .stage = IngestStage::Indexing,
                                                  .progress = 98,
                                                  .track_id = "t1"}));
    return t;
  }
  std::optional<IngestJob> job() {
    auto db = lock_db(state->db);
    auto j = get_ingest_job(**db, "job");
    return j ? *j : std::nullopt;
  }

  testing::TempDir dir;
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  std::shared_ptr<Application> app = std::make_shared<Application>(hub);
  std::shared_ptr<AppState> state;
};

TEST_F(FinaliseTest, AnalysedTrackIsFiledAndTheJobEndsReady) {
  fs::path file = testing::make_audio(state->data_dir / "music" / "loose.flac", "sine=frequency=440:sample_rate=44100:duration=3",
                                      {});
  Track t = stored_track(file);
  ingest_post_playable(app, t, "https://media.test/v/1", "job", true);
  auto j = job();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->status, IngestJobStatus::Complete) << j->error.value_or("");
  EXPECT_EQ(j->stage, IngestStage::Ready);
  EXPECT_EQ(j->progress, 100);
  auto db = lock_db(state->db);
  auto after = get_track_by_id(**db, "t1");
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->sample_rate, 44100);
  EXPECT_TRUE((*after)->replaygain_lufs.has_value());
  EXPECT_EQ((*after)->source_url, "https://media.test/v/1");
  // Filed by the default template: artist, album, title.
  EXPECT_EQ(fs::path((*after)->file_path).parent_path().filename(), "Disco");
  EXPECT_TRUE(fs::is_regular_file((*after)->file_path));
  auto ready = sink->payloads(kIngestProgressEvent);
  ASSERT_FALSE(ready.empty());
  EXPECT_NE(ready.back().find("Añadida a tu biblioteca"), std::string::npos);
}

// One decode gives the levels over the whole file, the trims of its silences, and the fingerprint fpcalc gives.
TEST_F(FinaliseTest, OneDecodeGivesLevelsTrimsAndTheFingerprint) {
  // Sound fading from its loudest start, a silence from 1.0 s to 2.5 s, quiet sound to the end at 4 s.
  const fs::path file = testing::make_audio(state->data_dir / "music" / "padded.flac",
                                            "aevalsrc=if(between(t\\,1\\,2.5)\\,0\\,0.5*sin(2*PI*440*t)*(1-t/5)):s=44100:d=4",
                                            {"-ac", "2"});
  const auto fpcalc = fpcalc_fingerprint_text(SidecarLookup::for_this_process(), file, "120");
  ASSERT_TRUE(fpcalc);
  Track t = stored_track(file);
  ingest_post_playable(app, t, "https://media.test/v/1", "job", true);
  ASSERT_EQ(job()->status, IngestJobStatus::Complete) << job()->error.value_or("");
  auto db = lock_db(state->db);
  const auto after = get_track_by_id(**db, "t1");
  ASSERT_TRUE(after && *after);
  EXPECT_NEAR((*after)->lead_trim_secs.value_or(0), 1.0, 0.01);
  EXPECT_NEAR((*after)->tail_trim_secs.value_or(0), 1.5, 0.01);
  EXPECT_EQ((*after)->acoustic_fingerprint, fpcalc);
  // The peak is the loud start's (0.5, two channels at -3 dB each), not the quiet last frame's.
  EXPECT_NEAR((*after)->replaygain_track_peak.value_or(0), 0.5 * M_SQRT1_2, 0.01);
  EXPECT_TRUE((*after)->replaygain_lufs);
}

TEST_F(FinaliseTest, ASilentTrackGetsNoLoudnessAndNoGain) {
  const fs::path file = testing::make_audio(state->data_dir / "music" / "silent.flac", "anullsrc=r=44100:cl=stereo:d=3", {});
  Track t = stored_track(file);
  ingest_post_playable(app, t, "https://media.test/v/1", "job", true);
  ASSERT_EQ(job()->status, IngestJobStatus::Complete) << job()->error.value_or("");
  auto db = lock_db(state->db);
  const auto after = get_track_by_id(**db, "t1");
  ASSERT_TRUE(after && *after);
  EXPECT_FALSE((*after)->replaygain_lufs);
  EXPECT_FALSE((*after)->replaygain_track_gain_db);
  EXPECT_FALSE((*after)->replaygain_album_gain_db);
  EXPECT_EQ((*after)->loudness_absent, true);
}

TEST_F(FinaliseTest, FailuresMarkTheJobAndTellTheUser) {
  struct Case {
    const char* name;
    bool remove_file;
    bool delete_job;
    std::string notice_start;
  };
  const Case cases[] = {
      {"file gone", true, false, "Importación incompleta al finalizar: archivo de audio no encontrado: "},
      {"job row gone", false, true, "Importación incompleta al finalizar: job de ingesta no encontrado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    fs::path file = testing::make_audio(state->data_dir / "music" / "x.flac", "sine=frequency=440:sample_rate=44100:duration=1",
                                        {});
    Track t = stored_track(file);
    if (c.remove_file) fs::remove(file);
    if (c.delete_job) {
      auto db = lock_db(state->db);
      ASSERT_TRUE(delete_ingest_job(**db, "job"));
    }
    ingest_post_playable(app, t, "https://media.test/v/1", "job", false);
    auto notices = sink->payloads(kUserNoticeEvent);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find(c.notice_start), std::string::npos) << notices[0];
    auto j = job();
    if (c.delete_job) {
      EXPECT_FALSE(j);
    } else {
      ASSERT_TRUE(j);
      EXPECT_EQ(j->status, IngestJobStatus::Error);
      EXPECT_EQ(j->error, "archivo de audio no encontrado: " + file.string());
      EXPECT_EQ(j->progress, 98);
    }
    // The track row stays in every outcome.
    auto db = lock_db(state->db);
    EXPECT_TRUE(*get_track_by_id(**db, "t1"));
    ASSERT_TRUE(delete_ingest_job(**db, "job"));
    ASSERT_TRUE((*db)->writer.execute("DELETE FROM tracks"));
  }
}

} // namespace
} // namespace vornix
