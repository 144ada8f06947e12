#include "vornix/ingest_queue/job_runner.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include "vornix/analysis/audio_pass.hpp"
#include "vornix/base/clock.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/history_store.hpp"
#include "vornix/db/ingest_jobs.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/emit/recording_sink.hpp"
#include "vornix/ingest_queue/dispatch.hpp"
#include "vornix/ingest_queue/job_progress.hpp"
#include "vornix/ingest_queue/queue.hpp"
#include "vornix/ingest_queue/requests.hpp"
#include "vornix/library/library_cache.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/testing/app_state.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/http_stand_in.hpp"
#include "vornix/testing/programs.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;

// A yt-dlp stand-in for what only the real platforms answer: the metadata document, progress lines
// and the download, which copies a file made by ffmpeg. Each run is noted in `marks`/runs ("meta" or
// "download"). A download asked to print the document ("--print") prints it first, unless the link
// holds "nodoc"; "baddoc" prints one of the wrong shape. A download's pid is in `marks`/download.pid,
// and `marks`/finished once one ran to its end. A link holding "slow" downloads until it is killed,
// "late" takes 30 s; "retouched" has the whole download replaced a second later by retouch.flac beside the source,
// as a post-processor that encodes anew would replace it.
std::string fake_ytdlp(const fs::path& source, double duration, std::string_view description, const fs::path& marks) {
  const std::string doc = "{\"title\":\"Canción / Prueba\",\"uploader\":\"Grupo Prueba\",\"duration\":" +
                          std::to_string(duration) +
                          (description.empty() ? "" : ",\"description\":\"" + std::string(description) + "\"") + "}\\n";
  return "#!/bin/sh\n"
         "for a; do last=$a; done\n"
         "marks='" +
         marks.string() +
         "'\n"
         "case \" $* \" in\n"
         "  *' --dump-single-json '*) echo meta >> \"$marks/runs\"; printf '" +
         doc +
         "'; exit 0;;\n"
         "esac\n"
         "out=''; prev=''\n"
         "for a; do if [ \"$prev\" = '-o' ]; then out=$a; fi; prev=$a; done\n"
         "[ -z \"$out\" ] && exit 0\n"
         "echo download >> \"$marks/runs\"; echo $$ > \"$marks/download.pid\"\n"
         "case \" $* \" in\n"
         "  *' --print '*) case \"$last\" in\n"
         "      *nodoc*) ;;\n"
         "      *baddoc*) echo '{\"title\":5}';;\n"
         "      *) printf '" +
         doc +
         "';;\n"
         "    esac;;\n"
         "esac\n"
         "case \"$last\" in *slow*) echo 'vornix-progress 10 2000 NA 100 20'; sleep 600;; esac\n"
         "case \"$last\" in *late*) sleep 30;; esac\n"
         "dest=$(printf '%s' \"$out\" | sed 's/%(ext)s/flac/')\n"
         "cp '" +
         source.string() +
         "' \"$dest\"\n"
         "echo 'vornix-progress 1000 2000 NA 1048576 1'\n"
         "echo 'vornix-progress 2000 2000 NA 1048576 0'\n"
         "case \"$last\" in *retouched*) sleep 1; tmp=\"${dest%.flac}.temp.flac\"; cp '" +
         (source.parent_path() / "retouch.flac").string() +
         "' \"$tmp\"; mv \"$tmp\" \"$dest\";; esac\n"
         "touch \"$marks/finished\"\n"
         "exit 0\n";
}

class JobRunnerTest : public ::testing::Test {
protected:
  void SetUp() override {
    hub->add_sink(sink);
    state = testing::make_app_state(dir.path() / "data");
    app->manage(state);
    fs::create_directories(state->data_dir / "music");
    install_ingest_queue(app);
    set_ingest_job_runner(run_claimed_ingest_job);
  }
  void TearDown() override {
    wait_for_ingest_workers();
    set_ingest_job_runner({});
    install_ingest_queue(nullptr);
  }
  void use_source(double seconds, double stated_duration, std::string_view description = "") {
    fs::path source = testing::make_audio(dir.path() / "src.flac",
                                          "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds), {});
    fs::path bin = state->data_dir / "binaries";
    fs::create_directories(bin);
    fs::create_directories(marks());
    std::ofstream(bin / "yt-dlp") << fake_ytdlp(source, stated_duration, description, marks());
    fs::permissions(bin / "yt-dlp", fs::perms::owner_all);
  }
  fs::path marks() const { return dir.path() / "marks"; }
  // The stand-in's runs since the last call, one line each.
  std::vector<std::string> take_runs() {
    std::vector<std::string> out;
    std::ifstream in(marks() / "runs");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    fs::remove(marks() / "runs");
    return out;
  }
  // The pid of the stand-in's last download.
  std::optional<pid_t> download_pid() {
    std::ifstream in(marks() / "download.pid");
    if (long pid = 0; in >> pid && pid > 0) return static_cast<pid_t>(pid);
    return std::nullopt;
  }
  // The JSON progress events of one job: stage and message.
  std::vector<std::pair<std::string, std::string>> events_of(std::string_view id) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : sink->payloads(kIngestProgressEvent)) {
      auto v = json::parse(p);
      if (!v || v->find("job_id")->text != id) continue;
      const auto* message = v->find("message");
      out.emplace_back(v->find("stage")->text, message ? message->text : "");
    }
    return out;
  }
  IngestJob job(std::string_view id) {
    auto db = lock_db(state->db);
    auto j = get_ingest_job(**db, id);
    return j && *j ? **j : IngestJob{};
  }
  std::vector<fs::path> music_files() {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(state->data_dir / "music")) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
    return out;
  }

  testing::TempDir dir;
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  std::shared_ptr<Application> app = std::make_shared<Application>(hub);
  std::shared_ptr<AppState> state;
};

TEST_F(JobRunnerTest, ALinkBecomesAFiledTrackAndTheJobEndsReady) {
  use_source(3, 3);
  auto queued = queue_ingest_request(*app, IngestRequest{.url = "https://media.test/v/one", .quality = "premium"});
  ASSERT_TRUE(queued) << queued.error().to_string();
  wait_for_ingest_workers();

  IngestJob done = job(queued->id);
  EXPECT_EQ(done.status, IngestJobStatus::Complete) << done.error.value_or("");
  EXPECT_EQ(done.stage, IngestStage::Ready);
  EXPECT_EQ(done.progress, 100);
  ASSERT_TRUE(done.track_id);
  auto db = lock_db(state->db);
  auto track = get_track_by_id(**db, *done.track_id);
  ASSERT_TRUE(track && *track);
  EXPECT_EQ((*track)->title, "Canción / Prueba");
  EXPECT_EQ((*track)->artist.str(), "Grupo Prueba");
  EXPECT_EQ((*track)->source_url, "https://media.test/v/one");
  EXPECT_TRUE(fs::is_regular_file((*track)->file_path)) << (*track)->file_path;
  EXPECT_TRUE((*track)->file_path.starts_with((state->data_dir / "music").string()));
  // Nothing half-made is left beside it, and the work folder is gone.
  for (const auto& f : music_files()) EXPECT_EQ(f.filename().string().find(".vornix-new."), std::string::npos) << f;
  EXPECT_FALSE(fs::exists(state->data_dir / ".ingest-work" / queued->id));

  std::vector<std::string> stages;
  for (const auto& p : sink->payloads(kIngestProgressEvent)) {
    auto v = json::parse(p);
    if (v && v->find("job_id")->text == queued->id) stages.push_back(v->find("stage")->text);
  }
  // The JSON events of a job follow its stage changes (the frames carry the rest); the last says ready.
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.back(), "ready");
  EXPECT_NE(std::find(stages.begin(), stages.end(), "transcoding"), stages.end());
}

// An analysed ingest measures its download while yt-dlp finishes with it; what the library stores is still the
// installed file's, when yt-dlp's last step changes the stream after the download was whole.
TEST_F(JobRunnerTest, TheStoredLoudnessIsTheInstalledFilesWhateverYtdlpDidLast) {
  use_source(4, 4);
  testing::make_audio(dir.path() / "retouch.flac", "anoisesrc=d=4:c=pink:r=44100:a=0.05:s=9", {"-ac", "2"});
  struct Case {
    std::string_view link;
  };
  for (const Case& c : {Case{"https://media.test/v/plain"}, Case{"https://media.test/v/retouched"}}) {
    SCOPED_TRACE(c.link);
    auto queued = queue_ingest_request(*app, IngestRequest{.url = std::string(c.link), .quality = "premium", .normalize = false});
    ASSERT_TRUE(queued) << queued.error().to_string();
    wait_for_ingest_workers();
    IngestJob done = job(queued->id);
    ASSERT_EQ(done.status, IngestJobStatus::Complete) << done.error.value_or("");
    auto db = lock_db(state->db);
    auto track = get_track_by_id(**db, *done.track_id);
    ASSERT_TRUE(track && *track && (*track)->replaygain_lufs);
    const auto installed = run_audio_pass((*track)->file_path, {.levels = true}, std::chrono::minutes(1));
    ASSERT_TRUE(installed.integrated_lufs);
    EXPECT_NEAR(*(*track)->replaygain_lufs, *installed.integrated_lufs, 1e-6);
    EXPECT_NEAR((*track)->replaygain_track_peak.value_or(0), installed.true_peak.value_or(-1), 1e-6);
  }
}

// The library's pages show a track as soon as its job ends, though a page was read (and kept) before.
TEST_F(JobRunnerTest, ANewTrackIsOnTheLibraryPagesWhenItsJobEnds) {
  ManualClock clock; // the kept page never ages out here
  set_library_cache_clock(&clock);
  const auto page = [&]() -> Result<TracksPage> {
    auto db = lock_db(state->db);
    return *TRY(get_shared_library_page(**db, 0, 50));
  };
  ASSERT_TRUE(page());
  ASSERT_TRUE(page()->tracks.empty());
  use_source(2, 2);
  auto queued = queue_ingest_request(*app, IngestRequest{.url = "https://media.test/v/page", .analyze = false});
  ASSERT_TRUE(queued);
  wait_for_ingest_workers();
  ASSERT_EQ(job(queued->id).status, IngestJobStatus::Complete);
  auto shown = page();
  set_library_cache_clock(nullptr);
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->tracks.size(), 1u);
  EXPECT_EQ(shown->tracks[0].id, job(queued->id).track_id);
}

TEST_F(JobRunnerTest, SemanticTagsAreStoredAndHandedToTheBrainAndTheIdentityMark) {
  use_source(2, 2, "Una mezcla para relax y study");
  struct Seeded {
    fs::path folder;
    std::string track_id;
    std::vector<std::string> tags;
  };
  std::mutex mutex;
  std::vector<Seeded> seeded;
  std::vector<std::pair<fs::path, std::string>> marks;
  set_ingest_affinity_seeder([&](const fs::path& folder, const Track& t, const std::vector<std::string>& tags) -> Status {
    std::lock_guard lock(mutex);
    seeded.push_back({folder, t.id, tags});
    return fail("the brain is closed"); // a failing seeder does not fail the job
  });
  set_ingest_identity_marker([&](const fs::path& folder, std::string_view reason) -> Status {
    std::lock_guard lock(mutex);
    marks.emplace_back(folder, reason);
    return {};
  });
  auto queued = queue_ingest_request(*app, IngestRequest{.url = "https://media.test/v/tagged", .analyze = false});
  ASSERT_TRUE(queued);
  wait_for_ingest_workers();
  set_ingest_affinity_seeder({});
  set_ingest_identity_marker({});

  IngestJob done = job(queued->id);
  ASSERT_EQ(done.status, IngestJobStatus::Complete) << done.error.value_or("");
  auto db = lock_db(state->db);
  auto track = get_track_by_id(**db, *done.track_id);
  ASSERT_TRUE(track && *track);
  EXPECT_EQ((*track)->semantic_tags, (std::vector<std::string>{"chill", "focus"}));
  std::lock_guard lock(mutex);
  ASSERT_EQ(seeded.size(), 1u);
  EXPECT_EQ(seeded[0].folder, state->data_dir);
  EXPECT_EQ(seeded[0].track_id, *done.track_id);
  EXPECT_EQ(seeded[0].tags, (std::vector<std::string>{"chill", "focus"}));
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0], (std::pair<fs::path, std::string>{state->data_dir, "track_imported"}));
}

TEST_F(JobRunnerTest, SemanticTagsOfTitleAndDescription) {
  struct Case {
    std::string_view title;
    std::optional<std::string> description;
    std::vector<std::string> tags;
  };
  const Case cases[] = {
      {"Deep Work Session", std::nullopt, {"focus", "work"}},
      {"Canción", "RELAXING beats, pure energy", {"chill", "energy"}},
      {"  ", "   ", {}},
      {"Canción", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(infer_ingest_semantic_tags(*state, c.title, c.description), c.tags);
  }
  // A dictionary that does not read gives no tags and no error.
  ASSERT_TRUE((*lock_db(state->db))->writer.execute_batch("DROP TABLE tag_dictionary"));
  EXPECT_TRUE(infer_ingest_semantic_tags(*state, "Deep Work Session", std::nullopt).empty());
}

// The metadata comes from the download's own run, before the audio; a program that prints no document
// is asked for it on its own. Either way the job reports the download before any of its progress.
TEST_F(JobRunnerTest, OneYtdlpRunReadsTheMetadataAndDownloadsTheAudio) {
  struct Case {
    std::string_view link;
    std::vector<std::string> runs;
  };
  const Case cases[] = {
      {"https://media.test/v/one-run", {"download"}},
      {"https://media.test/v/nodoc", {"download", "meta"}},
  };
  use_source(2, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    (void)take_runs();
    auto queued = queue_ingest_request(*app, IngestRequest{.url = std::string(c.link), .analyze = false});
    ASSERT_TRUE(queued);
    wait_for_ingest_workers();
    IngestJob done = job(queued->id);
    ASSERT_EQ(done.status, IngestJobStatus::Complete) << done.error.value_or("");
    EXPECT_EQ(take_runs(), c.runs);
    auto db = lock_db(state->db);
    auto track = get_track_by_id(**db, *done.track_id);
    ASSERT_TRUE(track && *track);
    EXPECT_EQ((*track)->title, "Canción / Prueba");
    EXPECT_EQ((*track)->artist.str(), "Grupo Prueba");
    EXPECT_EQ((*track)->duration_secs, 2.0);

    const auto events = events_of(queued->id);
    const auto first_download = std::find_if(events.begin(), events.end(),
                                             [](const auto& e) { return e.first == "downloading"; });
    ASSERT_NE(first_download, events.end());
    EXPECT_EQ(first_download->second, "Descargando audio (Enlace web)");
    const auto extracting = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.first == "extracting"; });
    EXPECT_LT(extracting, first_download);
  }
}

// A document that does not read ends the job with the reader's error, and its download's program with it.
TEST_F(JobRunnerTest, AMetadataDocumentThatDoesNotReadEndsTheJobAndItsDownload) {
  use_source(3, 3);
  auto queued = queue_ingest_request(*app, IngestRequest{.url = "https://media.test/v/baddoc-late"});
  ASSERT_TRUE(queued);
  wait_for_ingest_workers();
  IngestJob failed = job(queued->id);
  EXPECT_EQ(failed.status, IngestJobStatus::Pending); // a yt-dlp failure is tried again later
  EXPECT_TRUE(failed.error.value_or("").starts_with("parsear metadatos yt-dlp")) << failed.error.value_or("");
  EXPECT_EQ(take_runs(), std::vector<std::string>{"download"});
  const auto pid = download_pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(::kill(*pid, 0), -1) << "the download should be gone";
  EXPECT_FALSE(fs::exists(marks() / "finished")) << "the download should have been stopped";
  EXPECT_FALSE((**state->child_processes.lock()).contains(queued->id));
  EXPECT_TRUE(music_files().empty());
}

TEST_F(JobRunnerTest, ADownloadTooShortToBeAudioFailsAndLeavesNoWorkFolder) {
  use_source(0.3, 0.8);
  auto queued = queue_ingest_request(*app, IngestRequest{.url = "https://media.test/v/short"});
  ASSERT_TRUE(queued);
  wait_for_ingest_workers();
  IngestJob failed = job(queued->id);
  EXPECT_EQ(failed.status, IngestJobStatus::Error);
  EXPECT_EQ(failed.error, std::string(kShortDurationError));
  EXPECT_FALSE(fs::exists(state->data_dir / ".ingest-work" / queued->id));
  EXPECT_TRUE(music_files().empty());
}

TEST_F(JobRunnerTest, CancellingARunningDownloadEndsItsProgramAndKeepsTheWorkFolder) {
  use_source(3, 3);
  auto queued = queue_ingest_request(*app, IngestRequest{.url = "https://media.test/v/slow"});
  ASSERT_TRUE(queued);
  // Waits for the download's program (it starts after the first checkpoint; the metadata run before
  // it is registered too, and would be cancelled before any download).
  const fs::path checkpoint = state->data_dir / ".ingest-work" / queued->id / ".vornix-checkpoint.json";
  for (int i = 0; i < 2000; ++i) {
    if (fs::exists(checkpoint) && (**state->child_processes.lock()).contains(queued->id)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE((**state->child_processes.lock()).contains(queued->id));
  const auto pid = static_cast<pid_t>((**state->child_processes.lock()).at(queued->id));
  ASSERT_TRUE(cancel_ingest_job(*app, queued->id));
  wait_for_ingest_workers();
  EXPECT_EQ(::kill(pid, 0), -1) << "yt-dlp should be gone";
  IngestJob cancelled = job(queued->id);
  EXPECT_EQ(cancelled.status, IngestJobStatus::Error);
  EXPECT_EQ(cancelled.error, "Ingesta cancelada por el usuario");
  EXPECT_TRUE(fs::exists(state->data_dir / ".ingest-work" / queued->id / ".vornix-checkpoint.json"));
  EXPECT_TRUE(music_files().empty());
}

TEST_F(JobRunnerTest, AnUpgradeReplacesTheTracksMediaAndKeepsItsId) {
  use_source(3, 3);
  auto first = queue_ingest_request(*app, IngestRequest{.url = "https://media.test/v/up", .quality = "efficient"});
  ASSERT_TRUE(first);
  wait_for_ingest_workers();
  IngestJob done = job(first->id);
  ASSERT_EQ(done.status, IngestJobStatus::Complete) << done.error.value_or("");
  const std::string track_id = *done.track_id;
  std::string created_at;
  {
    auto db = lock_db(state->db);
    created_at = (*get_track_by_id(**db, track_id))->created_at;
    ASSERT_TRUE(insert_ingest_job(
        **db, IngestJob{.id = "upgrade", .url = "https://media.test/v/up", .track_id = track_id, .ingest_quality = "max"}));
  }
  sink->clear();
  ingest_dispatch(*app);
  wait_for_ingest_workers();
  IngestJob upgraded = job("upgrade");
  EXPECT_EQ(upgraded.status, IngestJobStatus::Complete) << upgraded.error.value_or("");
  EXPECT_EQ(upgraded.track_id, track_id);
  auto db = lock_db(state->db);
  auto track = get_track_by_id(**db, track_id);
  ASSERT_TRUE(track && *track);
  EXPECT_EQ((*track)->created_at, created_at);
  EXPECT_EQ((*track)->format, "flac");
  EXPECT_TRUE(fs::is_regular_file((*track)->file_path));
  auto replaced = sink->payloads(kTrackMediaReplacedEvent);
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_NE(replaced[0].find("\"trackId\":\"" + track_id + "\""), std::string::npos);
  // One audio file for the one track: the old media did not stay behind.
  std::size_t audio = 0;
  for (const auto& f : music_files()) audio += f.extension() != ".jpg";
  EXPECT_EQ(audio, 1u);
}

// Two tracks of the same title and uploader live in "X.ext" and "X (2).ext"; upgrading the library's
// audio gives each its own new file, and neither loses its row, its history or its pin.
TEST_F(JobRunnerTest, AnUpgradeOfTwoTracksOfOneTitleKeepsBothApart) {
  use_source(3, 3);
  std::vector<std::string> tracks;
  for (const char* link : {"https://media.test/v/tema-1", "https://media.test/v/tema-2"}) {
    auto queued = queue_ingest_request(*app, IngestRequest{.url = link, .quality = "efficient", .analyze = false});
    ASSERT_TRUE(queued);
    wait_for_ingest_workers();
    IngestJob done = job(queued->id);
    ASSERT_EQ(done.status, IngestJobStatus::Complete) << done.error.value_or("");
    tracks.push_back(*done.track_id);
  }
  std::vector<std::string> before;
  {
    auto db = lock_db(state->db);
    for (const auto& id : tracks) {
      before.push_back((*get_track_by_id(**db, id))->file_path);
      ASSERT_TRUE(insert_play_history(**db, id));
      ASSERT_TRUE(pin_track(**db, id));
    }
    // Low enough to be worth upgrading.
    ASSERT_TRUE((*db)->writer.execute_batch("UPDATE tracks SET bitrate = 96"));
  }
  ASSERT_NE(before[0], before[1]);
  EXPECT_EQ(fs::path(before[0]).parent_path(), fs::path(before[1]).parent_path());

  auto started = start_library_audio_upgrade(*app);
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_EQ(*started, 2u);
  wait_for_ingest_workers();

  auto db = lock_db(state->db);
  EXPECT_EQ(*count_tracks(**db), 2u);
  std::vector<std::string> after;
  for (const auto& id : tracks) {
    SCOPED_TRACE(id);
    auto t = get_track_by_id(**db, id);
    ASSERT_TRUE(t && *t);
    EXPECT_EQ((*t)->format, "flac");
    EXPECT_TRUE(fs::is_regular_file((*t)->file_path)) << (*t)->file_path;
    after.push_back((*t)->file_path);
    EXPECT_EQ(*(*db)->writer.query_int64("SELECT COUNT(*) FROM play_history WHERE track_id = ?1", id), 1);
    EXPECT_TRUE(*is_track_pinned(**db, id));
  }
  EXPECT_NE(after[0], after[1]);
  // Each new file took its own track's place; nothing of the old media stayed behind.
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(fs::path(after[i]).stem(), fs::path(before[i]).stem());
  std::size_t audio = 0;
  for (const auto& f : music_files()) audio += f.extension() != ".jpg";
  EXPECT_EQ(audio, 2u);
}

// A track whose file went missing keeps its row: a new track of the same title takes another name
// rather than that row.
TEST_F(JobRunnerTest, ANewTrackNeverTakesTheRowOfATrackWhoseFileIsMissing) {
  use_source(2, 2);
  auto first = queue_ingest_request(*app,
                                    IngestRequest{.url = "https://media.test/v/lost", .quality = "efficient", .analyze = false});
  ASSERT_TRUE(first);
  wait_for_ingest_workers();
  const std::string lost = *job(first->id).track_id;
  std::string lost_path;
  {
    auto db = lock_db(state->db);
    lost_path = (*get_track_by_id(**db, lost))->file_path;
    ASSERT_TRUE(insert_play_history(**db, lost));
  }
  ASSERT_TRUE(fs::remove(lost_path));
  auto second =
      queue_ingest_request(*app, IngestRequest{.url = "https://media.test/v/found", .quality = "efficient", .analyze = false});
  ASSERT_TRUE(second);
  wait_for_ingest_workers();
  IngestJob done = job(second->id);
  ASSERT_EQ(done.status, IngestJobStatus::Complete) << done.error.value_or("");
  EXPECT_NE(done.track_id, lost);
  auto db = lock_db(state->db);
  EXPECT_EQ(*count_tracks(**db), 2u);
  EXPECT_EQ((*get_track_by_id(**db, lost))->file_path, lost_path);
  EXPECT_EQ((*get_track_by_id(**db, lost))->source_url, "https://media.test/v/lost");
  EXPECT_NE((*get_track_by_id(**db, *done.track_id))->file_path, lost_path);
}

TEST_F(JobRunnerTest, AtLimitOneEachClosedJobStartsTheNext) {
  use_source(2, 2);
  std::vector<std::string> ids;
  state->ingest_paused = true;
  for (int i = 0; i < 3; ++i) {
    auto queued = queue_ingest_request(*app,
                                       IngestRequest{.url = "https://media.test/v/row" + std::to_string(i), .analyze = false});
    ASSERT_TRUE(queued);
    ids.push_back(queued->id);
  }
  state->ingest_paused = false;
  ingest_dispatch(*app);
  // No poll runs here: only the end of each job can start the next one.
  wait_for_ingest_workers();
  for (const auto& id : ids) EXPECT_EQ(job(id).status, IngestJobStatus::Complete) << id;
}

// Debian's yt-dlp reads a loopback page (og tags: title, an https picture, an http audio stream) and
// the whole road runs: metadata, download, conversion, the cover from the picture, the filed track.
TEST_F(JobRunnerTest, RealYtdlpTurnsALoopbackPageIntoAFiledTrackWithItsCover) {
  ASSERT_TRUE(vornix::testing::installed("/usr/bin/yt-dlp"));
  const fs::path media = testing::make_audio(dir.path() / "song.m4a", "sine=frequency=330:sample_rate=44100:duration=3",
                                             {"-c:a", "aac"});
  const fs::path picture = dir.path() / "picture.jpg";
  ASSERT_EQ(testing::run_program(
                {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x320", "-frames:v", "1", picture.string()}),
            0);
  testing::HttpStandIn site;
  testing::HttpStandIn pictures(true);
  testing::ScopedEnv env;
  env.set("VORNIX_CA_BUNDLE", pictures.ca_file());
  site.route("GET", "/v/song",
             testing::HttpResponse{.headers = {{"Content-Type", "text/html; charset=utf-8"}},
                                   .body = "<!doctype html><html><head><title>Luz de prueba</title>"
                                           "<meta property=\"og:title\" content=\"Luz de prueba\">"
                                           "<meta property=\"og:image\" content=\"" +
                                           pictures.url("/img/song.jpg") +
                                           "\">"
                                           "<meta property=\"og:video\" content=\"" +
                                           site.url("/media/song.m4a") +
                                           "\">"
                                           "<meta property=\"og:video:type\" content=\"audio/mp4\">"
                                           "</head><body></body></html>"});
  site.route("GET", "/media/song.m4a",
             testing::HttpResponse{.headers = {{"Content-Type", "audio/mp4"}}, .body = testing::read_file(media)});
  pictures.route("GET", "/img/song.jpg",
                 testing::HttpResponse{.headers = {{"Content-Type", "image/jpeg"}}, .body = testing::read_file(picture)});

  auto queued = queue_ingest_request(*app, IngestRequest{.url = site.url("/v/song"), .analyze = false});
  ASSERT_TRUE(queued) << queued.error().to_string();
  wait_for_ingest_workers();

  IngestJob done = job(queued->id);
  ASSERT_EQ(done.status, IngestJobStatus::Complete) << done.error.value_or("");
  auto db = lock_db(state->db);
  auto track = get_track_by_id(**db, *done.track_id);
  ASSERT_TRUE(track && *track);
  EXPECT_EQ((*track)->title, "Luz de prueba");
  EXPECT_TRUE(fs::is_regular_file((*track)->file_path)) << (*track)->file_path;
  EXPECT_TRUE((*track)->file_path.starts_with((state->data_dir / "music").string()));
  ASSERT_TRUE((*track)->cover_path) << "the page's picture should become the cover";
  EXPECT_TRUE(fs::is_regular_file(*(*track)->cover_path)) << *(*track)->cover_path;
  EXPECT_EQ(testing::read_file(*(*track)->cover_path), testing::read_file(picture));
  bool picture_asked = false;
  for (const auto& r : pictures.requests()) picture_asked |= r.target == "/img/song.jpg";
  EXPECT_TRUE(picture_asked);
  for (const auto& f : music_files()) EXPECT_EQ(f.filename().string().find(".vornix-new."), std::string::npos) << f;
}

} // namespace
} // namespace vornix
