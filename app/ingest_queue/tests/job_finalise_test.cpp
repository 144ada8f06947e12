/*
 * Runs the last part of an ingest, from an audio file with a track row and a running job to a
 * filed track and a finished or failed job. Each test makes its audio with ffmpeg, stores the rows
 * through the fixture, calls ingest_post_playable, and then reads the database, the recorded
 * events and sometimes the file's tags. The job's outcome can be read as soon as that call
 * returns, but tag writing goes on in detached workers, so a test that looks at the file or reuses
 * it waits for them first.
 */
#include "vornix/ingest_queue/job_finalise.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stop_token>

#include "vornix/analysis/chromaprint.hpp"
#include "vornix/base/faulty_file_ops.hpp"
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
  // Stores the state an ingest has just before it is finalised: track "t1" and job "job", running
  // at 98. The checks are EXPECT because gtest's ASSERT macros cannot be used in a function that
  // returns a value. The lock ends with the function, so the ingest can take the database
  // afterwards.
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
  // Gives nullopt both for a failed read and for a missing row. It takes the database lock itself,
  // so tests call it before they hold that lock.
  std::optional<IngestJob> job() {
    auto db = lock_db(state->db);
    auto j = get_ingest_job(**db, "job");
    return j ? *j : std::nullopt;
  }

  // Declared first and so destroyed last, after the members that work inside the folder.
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
  // Computed before the ingest, because filing moves the audio away from this path.
  const auto fpcalc = fpcalc_fingerprint_text(SidecarLookup::for_this_process(), file, "120");
  ASSERT_TRUE(fpcalc);
  Track t = stored_track(file);
  ingest_post_playable(app, t, "https://media.test/v/1", "job", true);
  ASSERT_EQ(job()->status, IngestJobStatus::Complete) << job()->error.value_or("");
  auto db = lock_db(state->db);
  const auto after = get_track_by_id(**db, "t1");
  ASSERT_TRUE(after && *after);
  // Both figures come from the single silence between 1.0 s and 2.5 s: it starts 1.0 s after the
  // file's beginning, and it ends 4 - 2.5 = 1.5 s before the file's end. An absent trim reads as 0
  // and fails the check.
  EXPECT_NEAR((*after)->lead_trim_secs.value_or(0), 1.0, 0.01);
  EXPECT_NEAR((*after)->tail_trim_secs.value_or(0), 1.5, 0.01);
  EXPECT_EQ((*after)->acoustic_fingerprint, fpcalc);
  // The peak is the loud start's (0.5, two channels at -3 dB each), not the quiet last frame's.
  EXPECT_NEAR((*after)->replaygain_track_peak.value_or(0), 0.5 * M_SQRT1_2, 0.01);
  EXPECT_TRUE((*after)->replaygain_lufs);
}

// A pass made on the download before the install is taken as it is only for the stream the installed file holds,
// asked what the file needs and read whole; anything else is measured again from the file.
TEST_F(FinaliseTest, AnEarlyPassStandsOnlyForTheInstalledStream) {
  const fs::path file = testing::make_audio(state->data_dir / "music" / "tema.flac", "anoisesrc=d=3:c=pink:r=44100:a=0.3:s=5",
                                            {"-ac", "2", "-metadata", "BPM=97"});
  // The download as yt-dlp first had it: the same stream before its tags were written.
  const fs::path download = dir.path() / "source.flac";
  // Lasts 3 s like the installed file, so the duration cannot tell the two streams apart.
  const fs::path other = testing::make_audio(dir.path() / "other.flac", "sine=frequency=300:sample_rate=44100:duration=3", {});
  // Copies the audio stream untouched and drops the metadata. The result therefore lacks the BPM
  // tag, and a bpm of 97 in the row can come from the installed file alone.
  ASSERT_TRUE(run_ffmpeg(SidecarLookup::for_this_process(),
                         std::vector<std::string>{"-hide_banner", "-y", "-i", file.string(), "-map_metadata", "-1", "-c", "copy",
                                                  download.string()}));
  const AudioPassRequest needed = ingest_analysis_request(std::string("flac"), file, false);
  // The reference for a fresh measurement, taken while the file still lies at its starting path.
  const double installed_lufs = *run_audio_pass(file, needed, std::chrono::minutes(1)).integrated_lufs;
  constexpr double kMarked = -31.25; // a figure no file here has: seen stored, the early pass was taken as it is
  struct Case {
    std::string_view name;
    fs::path measured;
    AudioPassRequest request;
    bool cut_short;
    bool taken;
  };
  // The first case meets every condition for reuse. Each of the others breaks one: a different
  // stream, a request for levels alone, or a pass that was stopped.
  const Case cases[] = {
      {"the same stream", download, needed, false, true},
      {"another stream", other, needed, false, false},
      {"asked less", download, {.levels = true}, false, false},
      {"cut short", download, needed, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    // Requested before the pass begins, so the stopped case does not depend on timing.
    if (c.cut_short) stop.request_stop();
    EarlyAnalysis early{.request = c.request,
                        .pass = run_audio_pass(c.measured, c.request, std::chrono::minutes(1), {.stop = stop.get_token()})};
    // Marks a figure that exists and never adds one, so a pass stopped before it had a loudness
    // stays without it.
    if (early.pass.integrated_lufs) early.pass.integrated_lufs = kMarked;
    Track t = stored_track(file);
    ingest_post_playable(app, t, "https://media.test/v/1", "job", true, early);
    ASSERT_EQ(job()->status, IngestJobStatus::Complete) << job()->error.value_or("");
    wait_for_ingest_workers(); // the gain tags are written beside, into the file
    // Carries the path out of the block below, whose end releases the database lock before the
    // next case's stored_track takes it.
    std::string filed;
    {
      auto db = lock_db(state->db);
      const auto after = get_track_by_id(**db, "t1");
      ASSERT_TRUE(after && *after);
      ASSERT_TRUE((*after)->replaygain_lufs);
      // A reused pass stores -31.25, a rejected one the loudness measured from the installed file.
      // The tolerance of 1e-6 keeps a second measurement from passing as the marked figure.
      EXPECT_NEAR(*(*after)->replaygain_lufs, c.taken ? kMarked : installed_lufs, 1e-6);
      EXPECT_EQ((*after)->bpm, 97) << "the tags are the installed file's";
      EXPECT_TRUE((*after)->acoustic_fingerprint);
      filed = (*after)->file_path;
      // The next case inserts the same ids, "job" and "t1", so both tables are emptied.
      const auto cleared = (*db)->writer.execute_batch("DELETE FROM ingest_jobs; DELETE FROM tracks");
      ASSERT_TRUE(cleared) << cleared.error().to_string();
    }
    fs::rename(filed, file); // filed by the template: back where the next case starts
  }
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
  // Silence is a valid outcome and not an error: the job is Complete, the loudness and both gains
  // stay empty, and this flag records that there is no loudness.
  EXPECT_EQ((*after)->loudness_absent, true);
}

TEST_F(FinaliseTest, FailuresMarkTheJobAndTellTheUser) {
  struct Case {
    const char* name;
    bool remove_file;
    bool delete_job;
    // Looked for inside the payload rather than at its start, since the event wraps the message in
    // JSON. The first case's text stops where the file path follows.
    std::string notice_start;
  };
  const Case cases[] = {
      {"file gone", true, false, "Importación incompleta al finalizar: archivo de audio no encontrado: "},
      {"job row gone", false, true, "Importación incompleta al finalizar: job de ingesta no encontrado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the notices of the previous case, so the count of one below belongs to this case.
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
      // The row keeps the bare reason, while the notice puts "Importación incompleta al finalizar:
      // " before it.
      EXPECT_EQ(j->error, "archivo de audio no encontrado: " + file.string());
      // Still the 98 that stored_track wrote: a failure does not move the progress.
      EXPECT_EQ(j->progress, 98);
    }
    // The track row stays in every outcome.
    auto db = lock_db(state->db);
    EXPECT_TRUE(*get_track_by_id(**db, "t1"));
    // Makes room for the next case's rows. When the case has already deleted the job, this second
    // delete finds no row and must still succeed.
    ASSERT_TRUE(delete_ingest_job(**db, "job"));
    ASSERT_TRUE((*db)->writer.execute("DELETE FROM tracks"));
  }
}

// The ingest's gains that the file cannot take are the library's alone: the row says so, and so does a notice.
TEST_F(FinaliseTest, AGainTheFileCannotTakeIsToldAndNotedInTheRow) {
  fs::path file = testing::make_audio(state->data_dir / "music" / "x.flac", "sine=frequency=440:sample_rate=44100:duration=3",
                                      {"-metadata", "REPLAYGAIN_TRACK_GAIN=-6.50 dB"});
  Track t = stored_track(file);
  FaultyFileOps ops;
  // Makes writes into the audio file fail with ENOSPC, which the note checked below words as a
  // full disk.
  ops.fail(FileOp::WriteAt, ENOSPC, -1);
  // The state holds a plain pointer to an object on this test's stack, so it has to be cleared
  // before the test returns.
  state->audio_file_ops = &ops;
  ingest_post_playable(app, t, "https://media.test/v/1", "job", true);
  wait_for_ingest_workers();
  // Cleared after the wait, since a detached worker may still be writing through `ops`. The
  // fixture's own wait in TearDown would come too late, with `ops` already destroyed.
  state->audio_file_ops = nullptr;
  auto j = job();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->status, IngestJobStatus::Complete);
  const std::string note = "solo en la biblioteca: no hay espacio libre en el disco";
  bool told = false;
  // Other notices may be sent as well, so one that holds the note is enough.
  for (const auto& n : sink->payloads(kUserNoticeEvent)) told = told || n.find(note) != std::string::npos;
  EXPECT_TRUE(told);
  auto db = lock_db(state->db);
  auto after = get_track_by_id(**db, "t1");
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->replaygain_file_note, note);
  ASSERT_TRUE((*after)->replaygain_track_gain_db);
  // The file keeps the tag it was made with although the row has a gain of its own, which is the
  // difference the note reports.
  EXPECT_EQ(testing::probe_file_tags((*after)->file_path).at("replaygain_track_gain"), "-6.50 dB");
}

} // namespace
} // namespace vornix
