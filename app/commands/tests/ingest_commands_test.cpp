/*
 * Drives the download queue's commands through the dispatcher and then checks their answers
 * against the state and the database. A link is normalised first and then compared with the
 * library and the queue, so one medium gets one job whatever form its link takes. No test here
 * starts a download worker: jobs stay as the commands leave them, and where a running, finished or
 * failed job is needed its row is changed by SQL. External programs are played by sleep and by
 * small shell scripts, so the tests need no network. The fixture installs the application for each
 * test and records the equaliser events that the rules send out.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <mutex>

#include "command_fixture.hpp"
#include "vornix/db/ingest_jobs.hpp"
#include "vornix/db/track.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/pipeline/link_platform.hpp"
#include "vornix/pipeline/ytdlp_health.hpp"
#include "vornix/shell/process_tree.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;

class IngestCommands : public testing::CommandFixture {
protected:
  void SetUp() override {
    CommandFixture::SetUp();
    // Hands the same state to the application that the fixture's commands use, so both work on one
    // database and queue.
    app->manage(state);
    set_command_application(app);
    // Payloads are copied under the mutex, and the test that reads them takes the same mutex.
    app->listeners().listen("ingest-rule-eq", [this](std::string_view payload) {
      std::lock_guard lock(mutex);
      eq_events.emplace_back(payload);
    });
  }
  void TearDown() override {
    CommandFixture::TearDown();
    set_command_application(nullptr);
  }
  // A failed reply is recorded with its text but does not end the test. If the text is no JSON
  // either, an empty value is returned.
  json::Value ok_json(const testing::Reply& r) {
    EXPECT_TRUE(r.ok) << r.json;
    auto v = json::parse(r.json);
    return v ? std::move(*v) : json::Value{};
  }
  // Takes the database lock for itself, so it is called outside the blocks that hold one. The
  // first test of j is for a failed read, the second for a row that does not exist.
  IngestJob job(std::string_view id) {
    auto db = lock_db(state->db);
    auto j = get_ingest_job(**db, id);
    EXPECT_TRUE(j && *j) << id;
    return j && *j ? **j : IngestJob{};
  }
  // Link, format and bitrate are the parts the tests vary: the link decides whether a URL is
  // already known, the other two whether an upgrade is worthwhile.
  void add_track(std::string id, std::string source_url, std::string format = "mp3", int bitrate = 128) {
    auto db = lock_db(state->db);
    Track t;
    t.id = id;
    t.title = "T " + id;
    t.artist = (*db)->interner.intern("A");
    t.album = (*db)->interner.intern("B");
    // Only the path is stored; no audio file is written for it.
    t.file_path = (music_dir / (id + "." + format)).string();
    t.created_at = "2026-01-01T00:00:00+00:00";
    t.source_url = std::move(source_url);
    t.format = format;
    t.bitrate = bitrate;
    // ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(upsert_track(**db, t));
  }

  std::shared_ptr<Application> app = std::make_shared<Application>();
  std::mutex mutex;
  std::vector<std::string> eq_events;
};

TEST_F(IngestCommands, StartIngestQueuesOnceAndLookupFindsTheJob) {
  auto first = ok_json(
      run("start_ingest",
          R"({"url":"  https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=42  ","quality":"efficient","normalize":false})"));
  const std::string id = first.find("id")->text;
  // The surrounding blanks and the time mark &t=42 are gone, which is what lets other forms of the
  // link match this job.
  EXPECT_EQ(first.find("url")->text, "https://www.youtube.com/watch?v=dQw4w9WgXcQ");
  EXPECT_EQ(first.find("status")->text, "pending");
  EXPECT_EQ(first.find("ingest_quality")->text, "efficient");
  EXPECT_FALSE(first.find("normalize_on_ingest")->boolean);
  // analyzeOnIngest was not sent, so this is the default, while normalisation is off because the
  // call asked for it.
  EXPECT_TRUE(first.find("analyze_on_ingest")->boolean);

  // The same media by another form of its link keeps the one job.
  auto again = ok_json(run("start_ingest", R"({"url":"https://music.youtube.com/watch?v=dQw4w9WgXcQ"})"));
  EXPECT_EQ(again.find("id")->text, id);

  // A third host, m.youtube.com, is reduced to the same stored link.
  auto lookup = ok_json(run("lookup_ingest_url_cmd", R"({"url":"https://m.youtube.com/watch?v=dQw4w9WgXcQ"})"));
  EXPECT_EQ(lookup.find("state")->text, "queued");
  EXPECT_EQ(lookup.find("jobId")->text, id);
  EXPECT_EQ(ok_json(run("lookup_ingest_url_cmd", R"({"url":"https://example.test/other"})")).find("state")->text, "none");

  auto jobs = ok_json(run("get_ingest_jobs"));
  // Two start calls with two forms of the link left a single row.
  ASSERT_EQ(jobs.items.size(), 1u);
  EXPECT_EQ(jobs.items[0].find("id")->text, id);
}

TEST_F(IngestCommands, TheFirstMatchingRuleDecidesAndAsksForItsEqualiser) {
  // For the link below r1 does not match. r2 matches although its text is in capitals, and r3
  // would match too but comes later.
  ASSERT_TRUE(run("set_ingest_rules_cmd", R"({"rules":[
      {"id":"r1","name":"otros","urlContains":"nothing.test","ingestQuality":"efficient"},
      {"id":"r2","name":"media","urlContains":"MEDIA.test","ingestQuality":"flac","normalizeOnIngest":false,"eqPreset":"Graves"},
      {"id":"r3","name":"tarde","urlContains":"media","ingestQuality":"efficient"}]})")
                  .ok);
  // The rule outweighs the request: premium becomes flac and normalisation goes from true to
  // false.
  auto job = ok_json(run("start_ingest", R"({"url":"https://media.test/v/1","quality":"premium","normalize":true})"));
  EXPECT_EQ(job.find("ingest_quality")->text, "flac");
  EXPECT_FALSE(job.find("normalize_on_ingest")->boolean);
  std::lock_guard lock(mutex);
  // Exactly one event, so the matching but unused r3 and the refused r1 asked for nothing.
  EXPECT_EQ(eq_events, std::vector<std::string>{R"({"eqPreset":"Graves"})"});
}

TEST_F(IngestCommands, RefusedAndKnownLinksQueueNothing) {
  // Puts one medium into the library, so that the last row of the table is a known link written in
  // another form.
  add_track("known", "https://www.youtube.com/watch?v=aaaaaaaaaaa");
  struct Case {
    std::string url;
    std::string error;
  };
  // The long link has over 204800 bytes, more than the 128 KiB Linux usually takes as a single
  // program argument. A link must therefore be refused by length before a job could fail on it.
  const Case cases[] = {
      {"ftp://media.test/a.mp3", "URL inválida"},
      // No host: a path in disguise; and a link no download program could take as its argument.
      {"http:///etc/passwd", "URL inválida"},
      {"https://media.test/?q=" + std::string(200 * 1024, 'a'), "URL inválida"},
      // A NUL would give the download program another link than the one stored.
      {R"(https://media.test/a\u0000b)", "URL inválida"},
      {"https://open.spotify.com/track/123", std::string(kSpotifyRefusal)},
      {"https://m.youtube.com/watch?v=aaaaaaaaaaa&t=1", "Este enlace ya está en tu biblioteca"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = run("start_ingest", R"({"url":")" + c.url + R"("})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), c.error);
  }
  // Checked after all rows, so no refusal may leave a job behind.
  EXPECT_TRUE(ok_json(run("get_ingest_jobs")).items.empty());
  // The lookup strips &t=3 before comparing and answers with the library's track and not a job.
  auto lookup = ok_json(run("lookup_ingest_url_cmd", R"({"url":"https://www.youtube.com/watch?v=aaaaaaaaaaa&t=3"})"));
  EXPECT_EQ(lookup.find("state")->text, "library");
  EXPECT_EQ(lookup.find("trackId")->text, "known");
}

TEST_F(IngestCommands, CancelKillsTheJobsProgramsAndRetryStartsItAfresh) {
  // A running job whose program tree is registered: cancel ends the tree.
  {
    // The block gives the database back before the command below runs.
    auto db = lock_db(state->db);
    ASSERT_TRUE(insert_ingest_job(**db, IngestJob{.id = "run", .url = "https://media.test/run"}));
    // The retry count is raised to 3 so that its reset by the later retry can be seen.
    ASSERT_TRUE((*db)->writer.execute("UPDATE ingest_jobs SET status='running', retry_count=3 WHERE id='run'"));
    ASSERT_TRUE(insert_ingest_job(**db, IngestJob{.id = "wait", .url = "https://media.test/wait"}));
  }
  // The program gets a process group of its own, so ending the whole tree does not reach the test
  // itself.
  auto child = spawn_process_group({"sleep", "600"}, {.inherit_output = false});
  ASSERT_TRUE(child);
  (**state->child_processes.lock())["run"] = *child;
  ASSERT_TRUE(run("cancel_ingest_job_cmd", R"({"jobId":"run"})").ok);
  int status = 0;
  // The test is the parent, so it collects the child here, which also shows that cancel kills the
  // program but leaves the collecting to whoever started it. Had cancel done nothing, sleep would
  // end normally and the signal check would fail.
  ASSERT_EQ(::waitpid(static_cast<pid_t>(*child), &status, 0), static_cast<pid_t>(*child));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // The mark stays set after the kill, as the job's row is still running at this point.
  EXPECT_TRUE((**state->cancelled_ingest_jobs.lock()).contains("run"));
  // The running job is closed by its worker; a pending one errors at once. Both rows stay.
  EXPECT_EQ(job("run").status, IngestJobStatus::Running);
  ASSERT_TRUE(run("cancel_ingest_job_cmd", R"({"jobId":"wait"})").ok);
  EXPECT_EQ(job("wait").status, IngestJobStatus::Error);
  EXPECT_EQ(job("wait").error, "Ingesta cancelada por el usuario");

  // A job that is still running cannot be retried, even when it has been cancelled.
  auto refused = run("retry_ingest_job_cmd", R"({"jobId":"run"})");
  EXPECT_FALSE(refused.ok);
  {
    auto db = lock_db(state->db);
    // Stands in for the worker that would close the job. The error text and the retry time far in
    // the future are there to be cleared.
    ASSERT_TRUE((*db)->writer.execute(
        "UPDATE ingest_jobs SET status='error', error='x', next_retry_at='2099-01-01 00:00:00' WHERE id='run'"));
  }
  ASSERT_TRUE(run("retry_ingest_job_cmd", R"({"jobId":"run"})").ok);
  IngestJob again = job("run");
  EXPECT_EQ(again.status, IngestJobStatus::Pending);
  // A missing count and a count of 0 both mean that the job starts afresh.
  EXPECT_EQ(again.retry_count.value_or(0), 0u);
  EXPECT_FALSE(again.error);
  EXPECT_FALSE(again.next_retry_at);
  // The mark has to go with the retry, or the new run would still be listed as cancelled.
  EXPECT_FALSE((**state->cancelled_ingest_jobs.lock()).contains("run"));
  EXPECT_FALSE(run("cancel_ingest_job_cmd", R"({"jobId":"nope"})").ok);
}

TEST_F(IngestCommands, PauseAndWorkerLimit) {
  ASSERT_TRUE(run("set_ingest_paused", R"({"paused":true})").ok);
  EXPECT_TRUE(state->ingest_paused.load());
  ASSERT_TRUE(run("set_ingest_paused", R"({"paused":false})").ok);
  EXPECT_FALSE(state->ingest_paused.load());
  struct Case {
    std::uint32_t asked;
    std::uint32_t kept;
  };
  // The limit is kept between 1 and 8: 3 stays, 0 is raised to 1 and 50 is lowered to 8.
  for (const auto& c : {Case{3, 3}, Case{0, 1}, Case{50, 8}}) {
    SCOPED_TRACE(c.asked);
    ASSERT_TRUE(run("set_ingest_max_workers", R"({"maxWorkers":)" + std::to_string(c.asked) + "}").ok);
    EXPECT_EQ(max_ingest_workers(*state), c.kept);
    EXPECT_EQ(run("get_ingest_queue_state").json, R"({"paused":false,"maxWorkers":)" + std::to_string(c.kept) + "}");
  }
  // The page reads both back after a reload.
  ASSERT_TRUE(run("set_ingest_paused", R"({"paused":true})").ok);
  // The 8 is left from the last turn of the loop, which asked for 50, so pausing does not disturb
  // the worker limit.
  EXPECT_EQ(run("get_ingest_queue_state").json, R"({"paused":true,"maxWorkers":8})");
}

TEST_F(IngestCommands, ClassifyLink) {
  struct Case {
    std::string url;
    std::string json;
  };
  // Classifying never fails as a call: a refused service and text that is no link both come back
  // as a successful reply with an error field. start_ingest rejects the same kinds of link with a
  // failed reply.
  const Case cases[] = {
      {"https://m.youtube.com/watch?v=dQw4w9WgXcQ&t=5",
       R"({"platform":"youtube","displayName":"YouTube","normalizedUrl":"https://www.youtube.com/watch?v=dQw4w9WgXcQ"})"},
      {"https://open.spotify.com/track/1", R"({"refusedService":"spotify","error":")" + std::string(kSpotifyRefusal) + R"("})"},
      {"no es un enlace", R"({"error":"URL inválida"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = run("classify_link_cmd", R"({"url":")" + c.url + R"("})");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.json, c.json);
  }
}

TEST_F(IngestCommands, PostIngestScriptIsStoredTrimmedAndClearedWhenBlank) {
  const fs::path after = home.home() / "bin" / "after.sh";
  const fs::path spaced = home.home() / "a b" / "x.sh";
  // Each script has to be picked before it can be set, so both are written and registered before
  // the table runs.
  for (const fs::path& p : {after, spaced}) {
    testing::write_file(p, "#!/bin/sh\n");
    pick(p);
  }
  struct Case {
    std::string args;
    std::string stored;
  };
  // Paths and clearing values take turns, so each null is checked against a script that was really
  // stored. Blanks around the path are trimmed, while the blank inside "a b" stays.
  const Case cases[] = {{R"({"script":"  )" + after.string() + R"( "})", json::quote(after.string())},
                        {R"({"script":"   "})", "null"},
                        {R"({"script":")" + spaced.string() + R"("})", json::quote(spaced.string())},
                        {R"({"script":null})", "null"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ASSERT_TRUE(run("set_post_ingest_script_cmd", c.args).ok);
    EXPECT_EQ(run("get_post_ingest_script_cmd").json, c.stored);
  }
}

// The program run after every download is one the user picked in the open dialog: a page cannot name one.
TEST_F(IngestCommands, APostIngestScriptTheUserDidNotPickIsRefused) {
  testing::write_file(home.home() / "elegido.sh", "#!/bin/sh\n");
  ASSERT_TRUE(
      run("set_post_ingest_script_cmd", json::to_text(json::Value::object({{"script", pick(home.home() / "elegido.sh")}}))).ok);
  // None of these was picked, and it makes no difference that some name common system programs.
  for (const std::string script : {"/bin/sh", "/usr/bin/env", "vornix://data/vornix.db", "/opt/after.sh"}) {
    SCOPED_TRACE(script);
    EXPECT_FALSE(run("set_post_ingest_script_cmd", json::to_text(json::Value::object({{"script", script}}))).ok);
    // A refusal must neither clear nor replace the picked script.
    EXPECT_EQ(run("get_post_ingest_script_cmd").json, json::quote((home.home() / "elegido.sh").string()));
  }
  // The one already set is kept as it is.
  EXPECT_TRUE(
      run("set_post_ingest_script_cmd", json::to_text(json::Value::object({{"script", (home.home() / "elegido.sh").string()}})))
          .ok);
}

TEST_F(IngestCommands, DiscoveriesRoundTrip) {
  {
    auto db = lock_db(state->db);
    ASSERT_TRUE(
        insert_ingest_job(**db,
                          IngestJob{.id = "done", .url = "https://media.test/done", .title = "Hallazgo", .artist = "Grupo"}));
    // No worker runs here, so the job is marked complete by hand to make it count as a discovery.
    ASSERT_TRUE((*db)->writer.execute("UPDATE ingest_jobs SET status='complete' WHERE id='done'"));
  }
  auto pack = ok_json(run("export_discoveries_cmd"));
  EXPECT_EQ(pack.find("version")->integer, 1);
  // The export time is written with a UTC offset.
  EXPECT_TRUE(pack.find("exportedAt")->text.ends_with("+00:00"));
  ASSERT_EQ(pack.find("entries")->items.size(), 1u);
  EXPECT_EQ(pack.find("entries")->items[0].find("sourceUrl")->text, "https://media.test/done");
  EXPECT_EQ(pack.find("entries")->items[0].find("title")->text, "Hallazgo");

  add_track("have", "https://media.test/have");
  // Of the four entries only the first is queued. The second is already in the library, the third
  // belongs to a refused service and the fourth repeats the first, which makes 1 queued and 3
  // skipped. The "x" in ingestedAt is accepted although it is no date.
  auto result = ok_json(run("import_discoveries_cmd", R"({"pack":{"version":1,"exportedAt":"2026-01-01T00:00:00+00:00","entries":[
      {"title":"a","artist":"b","sourceUrl":"https://media.test/new","ingestedAt":"x"},
      {"title":"a","artist":"b","sourceUrl":"https://media.test/have","ingestedAt":"x"},
      {"title":"a","artist":"b","sourceUrl":"https://open.spotify.com/track/9","ingestedAt":"x"},
      {"title":"a","artist":"b","sourceUrl":"https://media.test/new","ingestedAt":"x"}]}})"));
  EXPECT_EQ(result.find("queued")->integer, 1);
  EXPECT_EQ(result.find("skipped")->integer, 3);
  // The version alone makes the pack fail, as its list of entries is empty.
  auto wrong = run("import_discoveries_cmd", R"({"pack":{"version":2,"exportedAt":"x","entries":[]}})");
  EXPECT_FALSE(wrong.ok);
}

TEST_F(IngestCommands, AudioUpgradeQueuesOneMaxJobPerUpgradeableTrack) {
  // Only this track qualifies: the second is already flac, and the third has a low bitrate but no
  // link to fetch it from again.
  add_track("low", "https://media.test/low", "mp3", 128);
  add_track("fine", "https://media.test/fine", "flac", 900);
  add_track("local", "", "mp3", 96);
  auto preview = ok_json(run("preview_library_audio_upgrade_cmd"));
  ASSERT_EQ(preview.items.size(), 1u);
  EXPECT_EQ(preview.items[0].find("id")->text, "low");
  EXPECT_EQ(preview.items[0].find("sourceUrl")->text, "https://media.test/low");
  EXPECT_EQ(preview.items[0].find("bitrateKbps")->integer, 128);

  EXPECT_EQ(ok_json(run("start_library_audio_upgrade_cmd")).find("queued")->integer, 1);
  auto jobs = ok_json(run("get_ingest_jobs"));
  ASSERT_EQ(jobs.items.size(), 1u);
  // The job names the track it is for, which ties the download to the existing entry.
  EXPECT_EQ(jobs.items[0].find("track_id")->text, "low");
  EXPECT_EQ(jobs.items[0].find("ingest_quality")->text, "max");
  // A track whose upgrade is already queued is not queued twice.
  EXPECT_EQ(ok_json(run("start_library_audio_upgrade_cmd")).find("queued")->integer, 0);
}

TEST_F(IngestCommands, RuntimeIntegrityNamesMissingPrograms) {
  fs::path bin = home.home() / "bin";
  fs::create_directories(bin);
  testing::ScopedEnv env;
  // PATH holds just this empty directory, so copies installed on the machine cannot be found.
  env.set("PATH", bin.string());
  auto report = ok_json(run("verify_runtime_integrity_cmd"));
  EXPECT_FALSE(report.find("healthy")->boolean);
  ASSERT_EQ(report.find("problems")->items.size(), 2u);
  EXPECT_EQ(report.find("problems")->items[0].text, "yt-dlp no encontrado");
  EXPECT_EQ(report.find("problems")->items[1].text, "ffmpeg no encontrado");
  for (const char* name : {"yt-dlp", "ffmpeg"}) {
    // The temporary stream is closed at the end of this statement. That matters because Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(bin / name) << "#!/bin/sh\nexit 0\n";
    // A new file has no execute permission, and without it the script could not be run as a
    // program.
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  report = ok_json(run("verify_runtime_integrity_cmd"));
  EXPECT_TRUE(report.find("healthy")->boolean) << run("verify_runtime_integrity_cmd").json;
}

TEST_F(IngestCommands, LinkCheckAnswersRefusalsInItsResult) {
  auto r = ok_json(run("check_link_metadata_cmd", R"({"url":"https://deezer.com/track/1"})"));
  // The reply itself succeeds and the refusal stands inside the result, so ok is checked on the
  // result and not on the reply.
  EXPECT_FALSE(r.find("ok")->boolean);
  EXPECT_EQ(r.find("error")->text, std::string(kDeezerRefusal));
  EXPECT_EQ(r.find("url")->text, "https://deezer.com/track/1");
}

TEST_F(IngestCommands, LinkCheckCountsExtractorFailuresAndCachesSuccesses) {
  // Our own copy of yt-dlp comes first in the lookup; it fails like a broken extractor until told otherwise.
  const fs::path bin = data_dir / "binaries";
  fs::create_directories(bin);
  const fs::path mode = home.home() / "mode";
  // The script reads this file on each run, so its behaviour can be switched without replacing the
  // program. The stream closes with the statement, so the next run sees the new text.
  const auto write_mode = [&](std::string_view m) { std::ofstream(mode) << m; };
  // In "ok" mode it prints one line of metadata and exits with 0. In any other mode it writes an
  // extractor error to stderr and exits with 1.
  std::ofstream(bin / "yt-dlp") << "#!/bin/sh\n"
                                   "if [ \"$(cat '" +
                                       mode.string() +
                                       "')\" = ok ]; then\n"
                                       "  echo '{\"title\":\"Loop\",\"uploader\":\"Band\",\"duration\":61}'\n"
                                       "  exit 0\n"
                                       "fi\n"
                                       "echo 'ERROR: [generic] Unable to extract title' >&2\n"
                                       "exit 1\n";
  fs::permissions(bin / "yt-dlp", fs::perms::owner_all);
  // The script never opens the link, so nothing has to listen at this address.
  const std::string link = "http://127.0.0.1:9/page";
  const std::string call = R"({"url":")" + link + R"("})";

  write_mode("broken");
  auto r = ok_json(run("check_link_metadata_cmd", call));
  EXPECT_FALSE(r.find("ok")->boolean);
  // The failure is counted but not kept as an answer, since the same link is checked afresh in the
  // next step.
  EXPECT_EQ(read_ytdlp_health(data_dir).consecutive_extractor_failures, 1u);

  write_mode("ok");
  r = ok_json(run("check_link_metadata_cmd", call));
  EXPECT_TRUE(r.find("ok")->boolean) << json::to_text(r);
  EXPECT_FALSE(r.find("from_cache")->boolean);
  EXPECT_EQ(r.find("title")->text, "Loop");
  // One success sets the count of consecutive failures back from 1 to 0.
  EXPECT_EQ(read_ytdlp_health(data_dir).consecutive_extractor_failures, 0u);

  // The second check is answered from the cache even with the program broken again.
  write_mode("broken");
  r = ok_json(run("check_link_metadata_cmd", call));
  EXPECT_TRUE(r.find("ok")->boolean);
  EXPECT_TRUE(r.find("from_cache")->boolean);
  // Had the broken program been run, the count would be 1 again.
  EXPECT_EQ(read_ytdlp_health(data_dir).consecutive_extractor_failures, 0u);

  const auto bad = run("check_link_metadata_cmd", R"({"url":"ftp://127.0.0.1/x"})");
  // An invalid link makes the call itself fail, unlike a refused service or a failing program,
  // which are told in the result.
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error(), "URL inválida");
}

} // namespace
} // namespace vornix
