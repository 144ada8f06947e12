/*
 * Exercises playlist listing, polling and the watch loop from end to end, mostly against a shell
 * script that stands in for yt-dlp. A test tells the script what to print, lets the code under
 * test run it, then compares the returned links, the recorded arguments, the jobs in the database
 * and the stored configuration. Time comes from a manual clock where stamps or due checks matter,
 * so expected times are exact. The loop tests replace the pause with one that advances that clock,
 * which plays more than an hour of schedule without waiting. Two tests use real programs, yt-dlp
 * and curl, against a loopback HTTP server.
 */
#include "vornix/playlist_watch/playlist_watch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vornix/base/ids.hpp"
#include "vornix/base/time.hpp"
#include "vornix/config/watched_playlists.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/ingest_jobs.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/ingest_queue/dispatch.hpp"
#include "vornix/profiles/manager.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/testing/app_state.hpp"
#include "vornix/testing/eventually.hpp"
#include "vornix/testing/http_stand_in.hpp"
#include "vornix/testing/programs.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Text quoted for the fake's shell script (the script is ours; only its printed output varies).
std::string sh_quote(std::string_view s) {
  std::string out = "'";
  // A single quote cannot be escaped inside a single-quoted shell string, so it closes the string,
  // adds an escaped quote and reopens: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A fake yt-dlp, first on the search path: records its argv (one argument per line) and prints as
// `--flat-playlist --print url` does.
class FakeYtdlp {
public:
  // The log lies beside "bin", not in it, so the directory put on the search path holds nothing
  // but the script.
  explicit FakeYtdlp(const fs::path& dir) : dir_(dir / "bin"), argv_log_(dir / "argv.log") { fs::create_directories(dir_); }

  // Replaces the script for the runs that follow. `extra` is raw shell code placed after the
  // logging and before the output, so a script that hangs there has recorded its arguments but
  // printed nothing.
  void behave(std::string_view stdout_text, std::string_view stderr_text = "", int exit_code = 0, std::string_view extra = "") {
    // The script appends to the log, so without this removal argv() and ran() would still report
    // runs from before this call. Two runs after one behave() do add up.
    fs::remove(argv_log_);
    const fs::path script = dir_ / "yt-dlp";
    std::ofstream out(script, std::ios::trunc);
    // printf '%s' writes the texts exactly as given, with no newline added, so a case can end its
    // output without one.
    out << "#!/bin/sh\n"
        << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> " << sh_quote(argv_log_.string()) << "; done\n"
        << extra << "\n"
        << "printf '%s' " << sh_quote(stdout_text) << "\n"
        << "printf '%s' " << sh_quote(stderr_text) << " >&2\n"
        << "exit " << exit_code << "\n";
    // Closing flushes the script before it is run. Linux also refuses to execute a file that is
    // still open for writing.
    out.close();
    ::chmod(script.c_str(), 0755);
  }

  // The rest of PATH stays behind the fake's directory, so an installed yt-dlp is found only if
  // the fake is missing.
  [[nodiscard]] SidecarLookup lookup() const {
    const char* path = std::getenv("PATH");
    return SidecarLookup{.binaries_dir = {}, .search_path = dir_.string() + ":" + (path ? path : "/usr/bin:/bin")};
  }
  // Gives an empty list when the script has not run. An argument holding a newline would come back
  // as two.
  [[nodiscard]] std::vector<std::string> argv() const {
    std::vector<std::string> out;
    std::ifstream in(argv_log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Rests on the script logging its arguments before anything else, so this turns true while a
  // slow listing is still under way.
  [[nodiscard]] bool ran() const { return fs::exists(argv_log_); }

private:
  fs::path dir_;
  fs::path argv_log_;
};

// The expected arguments are spelled out instead of taken from playlist_listing_args, so a changed
// flag or order there fails the tests.
std::vector<std::string> listing_argv(std::string_view link, std::optional<std::string> end) {
  std::vector<std::string> out{"--flat-playlist", "--ignore-errors", "--no-warnings", "--print", "url"};
  if (end) {
    out.emplace_back("--playlist-end");
    out.push_back(*end);
  }
  out.emplace_back("--");
  out.emplace_back(link);
  return out;
}

TEST(PlaylistListing, FakeYtdlpOutputsAndFailures) {
  testing::TempDir tmp;
  FakeYtdlp fake(tmp.path());
  struct Case {
    std::string_view name;
    std::string link;
    std::optional<std::uint32_t> limit;
    std::string out, err;
    int exit_code;
    std::string extra;
    std::chrono::milliseconds time_limit;
    std::vector<std::string> entries;
    // Unset means the listing must succeed. An empty string is something else: it must fail with
    // an empty message, as a run does that exits with 1 and writes nothing.
    std::optional<std::string> error;
    std::optional<std::string> end_arg;
  };
  const std::string link = "https://list.test/p?list=1";
  // In the first case seven lines go in and four links come out: the "\r" and the spaces are cut,
  // "NA", the blank line and the upper-case "HTTPS" are dropped, and the repeated link stays.
  // "Placeholders only" succeeds with no links although the exit code is 1, because standard
  // output was not empty. The hang sleeps before it prints, so the 300 ms limit passes with no
  // output.
  const Case cases[] = {
      {"links, CRLF, spaces and placeholders",
       link,
       500,
       "https://a.test/1\r\n  https://a.test/2  \nNA\n\nhttps://a.test/1\nHTTPS://up.test\nhttp://b.test",
       "",
       0,
       "",
       5s,
       {"https://a.test/1", "https://a.test/2", "https://a.test/1", "http://b.test"},
       std::nullopt,
       "500"},
      {"failed run that printed links",
       link,
       500,
       "https://a.test/1\n",
       "ERROR: one entry failed\n",
       1,
       "",
       5s,
       {"https://a.test/1"},
       std::nullopt,
       "500"},
      {"failed run, nothing printed",
       link,
       500,
       "",
       "  ERROR: private playlist\n\n",
       2,
       "",
       5s,
       {},
       "ERROR: private playlist",
       "500"},
      {"failed run, silent", link, 500, "", "", 1, "", 5s, {}, "", "500"},
      {"failed run, placeholders only", link, 500, "NA\nNA\n", "", 1, "", 5s, {}, std::nullopt, "500"},
      {"limit 0 lists everything",
       link,
       0,
       "https://a.test/1\n",
       "",
       0,
       "",
       5s,
       {"https://a.test/1"},
       std::nullopt,
       std::nullopt},
      {"no limit", " " + link + " ", std::nullopt, "", "", 0, "", 5s, {}, std::nullopt, std::nullopt},
      {"ill-formed bytes are replaced",
       link,
       500,
       "https://a.test/\xff\n",
       "",
       0,
       "",
       5s,
       {"https://a.test/\xEF\xBF\xBD"},
       std::nullopt,
       "500"},
      {"hang past the limit",
       link,
       500,
       "https://a.test/1\n",
       "",
       0,
       "sleep 30",
       300ms,
       {},
       "yt-dlp excedió el tiempo límite (300ms)",
       "500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.behave(c.out, c.err, c.exit_code, c.extra);
    // The fake's search path is computed per call, while the script behind it was rewritten by
    // behave() just above.
    const auto got = fetch_playlist_entries(fake.lookup(), c.link, c.limit, c.time_limit);
    if (c.error) {
      // A failed ASSERT leaves the whole test, not just this case, so later rows are then not
      // tried.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), *c.error);
    } else {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, c.entries);
    }
    // The link goes unchanged (untrimmed) after "--", as one argument.
    EXPECT_EQ(fake.argv(), listing_argv(c.link, c.end_arg));
  }
}

TEST(PlaylistListing, RefusalsBeforeAnyRun) {
  testing::TempDir tmp;
  FakeYtdlp fake(tmp.path());
  // The script would succeed if it were started, so an error below can only come from the check
  // made before the run.
  fake.behave("https://a.test/1\n");
  // One link for each kind of refusal: another scheme, a space inside, text that looks like an
  // option, and no scheme at all.
  for (std::string_view link : {"ftp://list.test/p", "https://list.test/a b", "-o/tmp/x", "list.test/p"}) {
    SCOPED_TRACE(link);
    const auto got = fetch_playlist_entries(fake.lookup(), link, 500);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), "URL inválida");
    EXPECT_FALSE(fake.ran());
  }
  // The fake sits in "bin" below this directory, so a search of the directory itself finds no
  // yt-dlp. The link is valid, which lets the call get as far as the program lookup.
  const auto missing = fetch_playlist_entries(SidecarLookup{.binaries_dir = {}, .search_path = tmp.path().string()},
                                              "https://x.test/p", 500);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "No se encontró 'yt-dlp");
}

// Debian's yt-dlp lists a loopback page: its generic extractor gives one entry per <audio>/<video>.
TEST(PlaylistListing, RealYtdlpListsTheMediaOfALoopbackPage) {
  // A machine without this program fails the test instead of skipping it.
  ASSERT_TRUE(vornix::testing::installed("/usr/bin/yt-dlp"));
  testing::HttpStandIn server;
  server.route("GET", "/page",
               testing::HttpResponse{.status = 200,
                                     .headers = {{"Content-Type", "text/html; charset=utf-8"}},
                                     .body = "<html><head><title>Lista</title></head><body>"
                                             "<audio src=\"/media/one.mp3\"></audio>"
                                             "<audio controls><source src=\"/media/two.ogg\" type=\"audio/ogg\"></audio>"
                                             "<video src=\"/media/three.mp4\"></video></body></html>"});
  // The search path is /usr/bin alone, so a yt-dlp installed elsewhere on PATH cannot take its
  // place.
  const auto got = fetch_playlist_entries(SidecarLookup{.binaries_dir = {}, .search_path = "/usr/bin"}, server.url("/page"), 500,
                                          120s);
  ASSERT_TRUE(got) << got.error().to_string();
  // The links come back absolute and in page order, although the page gives them as relative
  // paths.
  EXPECT_EQ(*got, (std::vector<std::string>{server.url("/media/one.mp3"), server.url("/media/two.ogg"),
                                            server.url("/media/three.mp4")}));
  const auto requests = server.requests();
  // Must come before front(), which is undefined on an empty vector.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().method, "GET");
  EXPECT_EQ(requests.front().path, "/page");
}

TEST(HttpStandIn, RoutesStatusHeadersBodiesAndRecordedRequests) {
  testing::HttpStandIn server;
  // The handler builds its answer from the request, so the echoed body shows that the server read
  // what curl sent.
  server.route("POST", "/api", [](const testing::HttpRequest& r) {
    return testing::HttpResponse{.status = 503, .headers = {{"Retry-After", "7"}}, .body = "echo:" + r.body};
  });
  testing::TempDir tmp;
  const fs::path out = tmp / "out.txt";
  // "--noproxy '*'" keeps proxy settings in the environment from diverting the loopback requests.
  // The first call writes headers and body because of -i, the second appends its body alone.
  const std::string cmd =
      fmt::format("curl -s -i -X POST --data-binary 'abc' --noproxy '*' '{}' > '{}'; curl -s --noproxy '*' '{}' >> '{}'",
                  server.url("/api?x=1"), out.string(), server.url("/none"), out.string());
  ASSERT_TRUE(vornix::testing::installed("curl"));
  // The shell returns the status of the last command, so a failure of the first curl shows up only
  // in the text checks below. Without -f, curl exits with 0 on the 503 as well.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string text = testing::read_file(out);
  EXPECT_NE(text.find("HTTP/1.1 503 Service Unavailable"), std::string::npos) << text;
  EXPECT_NE(text.find("Retry-After: 7"), std::string::npos);
  EXPECT_NE(text.find("echo:abc"), std::string::npos);
  // The second request has no route, and its body is the last thing appended to the file.
  EXPECT_TRUE(text.ends_with("not found"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // `target` keeps the query string and `path` leaves it out. Routes are matched on the path:
  // "/api?x=1" reached the handler for "/api".
  EXPECT_EQ(requests[0].target, "/api?x=1");
  EXPECT_EQ(requests[0].path, "/api");
  EXPECT_EQ(requests[0].body, "abc");
  // Header names are looked up in lower case, and the length is that of "abc".
  EXPECT_EQ(requests[0].headers.at("content-length"), "3");
  EXPECT_EQ(requests[1].path, "/none");
}

// ---- polling ------------------------------------------------------------------------------------

class PlaylistPoll : public ::testing::Test {
protected:
  // Members are initialised in the order declared, and later ones use earlier ones: `fake` needs
  // `tmp`, and `state` needs `home`. Moving them would read objects not yet constructed.
  testing::TempHome home;
  testing::TempDir tmp;
  FakeYtdlp fake{tmp.path()};
  std::shared_ptr<AppState> state = testing::make_app_state(home.home() / "data");
  // Moves only when a test advances it, which is why the stored stamps can be compared as exact
  // text.
  ManualClock clock{*parse_rfc3339("2024-05-01T10:00:00+00:00")};
  int dispatched = 0;

  // The dispatch merely counts, so a test sees how often a poll would have woken the dispatcher
  // without one being installed.
  PlaylistPollEnv env() {
    return PlaylistPollEnv{.lookup = fake.lookup(), .listing_limit = 10s, .clock = &clock, .dispatch = [this] { ++dispatched; }};
  }
  const fs::path& dir() const { return state->data_dir; }
  // No known links are set, so the first poll of such a record treats everything listed as new.
  static WatchedPlaylist playlist(std::string id, std::string url = "https://list.test/p") {
    return WatchedPlaylist{.id = std::move(id), .label = "L", .url = std::move(url)};
  }
  std::vector<IngestJob> jobs() {
    auto db = state->db->lock();
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_TRUE(db);
    auto list = list_ingest_jobs(**db);
    EXPECT_TRUE(list);
    return list ? *list : std::vector<IngestJob>{};
  }
  void add_track(std::string id, std::string source) {
    Track t;
    t.id = id;
    t.title = "T " + id;
    t.artist = "A";
    t.album = "B";
    t.file_path = "/music/" + id + ".mp3";
    t.created_at = "2024-01-01T00:00:00Z";
    t.source_url = std::move(source);
    auto db = state->db->lock();
    // A failed ASSERT leaves this helper only. The calling test carries on, with the failure
    // recorded.
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_track(**db, t));
  }
  void add_job(std::string url) {
    auto db = state->db->lock();
    ASSERT_TRUE(db);
    ASSERT_TRUE(insert_ingest_job(**db, IngestJob{.id = uuid_v4(), .url = std::move(url)}));
  }
};

TEST_F(PlaylistPoll, NewEntriesBecomeJobsUnlessQueuedOrInTheLibrary) {
  auto known = playlist("w");
  known.known_urls = {"https://site.test/known"};
  // Set so that the successful poll can be seen to clear it.
  known.last_error = "old failure";
  ASSERT_TRUE(save_watched_playlists(dir(), {known}));
  add_track("t1", "HTTPS://WWW.YOUTUBE.COM/watch?v=dQw4w9WgXcQ");       // the library has it in another form and case
  add_track("t2", "https://www.tiktok.com/@other/video/1234567890123"); // and this one by its video id
  add_track("t3", "  HTTPS://SITE.test/Spaced  ");                      // spaces around, letters in another case
  add_job("https://site.test/pending");
  // Of the eight lines, "NA" is dropped by the listing and "known" by the record's known links,
  // which leaves six new ones. Three of those match library tracks, one is already pending, and
  // the first "new" link becomes a job. The second finds that job in the queue, since both
  // normalise to the same link, so one job is created.
  fake.behave("https://site.test/spaced\n"
              "https://m.youtube.com/watch?v=dQw4w9WgXcQ&si=x\n"
              "https://site.test/known\n"
              "https://site.test/new?utm_source=feed\n"
              "https://site.test/new?utm_source=feed\n"
              "https://site.test/pending\n"
              "https://vm.test/@me/video/1234567890123?lang=es\n"
              "NA\n");

  const auto result = poll_watched_playlist(*state, "w", env());
  ASSERT_TRUE(result) << result.error().to_string();
  // The new links keep their order and their duplicate, and include those that created no job.
  // "error" is left out because it is unset.
  EXPECT_EQ(
      json::to_text(*result),
      R"({"playlistId":"w","newUrls":["https://site.test/spaced","https://m.youtube.com/watch?v=dQw4w9WgXcQ&si=x","https://site.test/new?utm_source=feed",)"
      R"("https://site.test/new?utm_source=feed","https://site.test/pending","https://vm.test/@me/video/1234567890123?lang=es"],"queued":1})");
  EXPECT_EQ(dispatched, 1);
  EXPECT_EQ(fake.argv(), listing_argv("https://list.test/p", "500"));

  const auto queued = jobs();
  // The job added by hand plus the one the poll created.
  ASSERT_EQ(queued.size(), 2u);
  const auto created = std::find_if(queued.begin(), queued.end(),
                                    [](const IngestJob& j) { return j.url != "https://site.test/pending"; });
  ASSERT_NE(created, queued.end());
  EXPECT_EQ(created->url, "https://site.test/new"); // stored normalised
  EXPECT_TRUE(is_uuid(created->id));
  EXPECT_EQ(created->status, IngestJobStatus::Pending);
  EXPECT_EQ(created->stage, IngestStage::Verifying);
  // queue_playlist_urls sets nothing but the id and the link, so these values and the stage are
  // the defaults of IngestJob.
  EXPECT_FALSE(created->normalize_on_ingest || created->ingest_quality || created->analyze_on_ingest);

  auto stored = load_watched_playlists(dir()).at(0);
  // Sorted first so that the comparison does not depend on the order in which the links were
  // stored.
  std::sort(stored.known_urls.begin(), stored.known_urls.end());
  // One link known before plus five distinct new ones: the repeated link is kept once. Links
  // skipped as queued or imported are remembered too, so the next poll does not look them up
  // again.
  EXPECT_EQ(stored.known_urls,
            (std::vector<std::string>{"https://m.youtube.com/watch?v=dQw4w9WgXcQ&si=x", "https://site.test/known",
                                      "https://site.test/new?utm_source=feed", "https://site.test/pending",
                                      "https://site.test/spaced", "https://vm.test/@me/video/1234567890123?lang=es"}));
  EXPECT_EQ(stored.last_queued, 1u);
  EXPECT_EQ(stored.last_polled_at, "2024-05-01T10:00:00+00:00");
  EXPECT_FALSE(stored.last_error);

  // Nothing new the second time: no jobs, no dispatch, knownUrls as they were, the poll still recorded.
  clock.advance(90s);
  // The same eight lines are listed again, but the links are now all known. The earlier count of 1
  // is overwritten with 0, and 90 s after 10:00:00 gives the stamp 10:01:30.
  const auto again = poll_watched_playlist(*state, "w", env());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->new_urls.empty());
  EXPECT_EQ(again->queued, 0u);
  EXPECT_EQ(dispatched, 1);
  const auto after = load_watched_playlists(dir()).at(0);
  EXPECT_EQ(after.known_urls.size(), 6u);
  EXPECT_EQ(after.last_queued, 0u);
  EXPECT_EQ(after.last_polled_at, "2024-05-01T10:01:30+00:00");
}

TEST_F(PlaylistPoll, FailuresAndWhatTheyStore) {
  auto w = playlist("w");
  w.known_urls = {"https://k.test/1"};
  // A count other than 0, so that the reset by a failed poll is visible.
  w.last_queued = 3;
  ASSERT_TRUE(save_watched_playlists(dir(), {w, playlist("bad", "ftp://list.test/p")}));

  // Nothing on standard output and exit code 1: the trimmed standard error becomes the message
  // returned and stored.
  fake.behave("", "ERROR: Unsupported URL\n", 1);
  const auto listing = poll_watched_playlist(*state, "w", env());
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().to_string(), "ERROR: Unsupported URL");
  auto stored = load_watched_playlists(dir());
  EXPECT_EQ(stored[0].last_error, "ERROR: Unsupported URL");
  EXPECT_EQ(stored[0].last_queued, 0u);
  // Known links are added only after a listing succeeded and its jobs were queued, so a failure
  // leaves them as they were.
  EXPECT_EQ(stored[0].known_urls, w.known_urls);
  EXPECT_TRUE(stored[0].last_polled_at);

  // The refusal of the link happens inside the listing, so it is recorded on its playlist like a
  // failure of yt-dlp.
  const auto invalid = poll_watched_playlist(*state, "bad", env());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().to_string(), "URL inválida");
  EXPECT_EQ(load_watched_playlists(dir())[1].last_error, "URL inválida");

  // Neither an unknown id, a poisoned lock nor a failed insert stores anything.
  const auto before = testing::read_file(dir() / "vornix_config.json");
  const auto unknown = poll_watched_playlist(*state, "nope", env());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "Playlist vigilada no encontrada");

  // Both links are new to the record, so the polls below get past the listing and reach the
  // database.
  fake.behave("https://n.test/1\nhttps://n.test/2\n");
  {
    auto db = state->db->lock();
    ASSERT_TRUE(db);
    // With the table renamed, the queue lookups fail as well, but they count as "not found", so
    // the poll goes on to the insert, and its error is the one returned.
    ASSERT_TRUE((*db)->writer.execute("ALTER TABLE ingest_jobs RENAME TO ingest_jobs_gone"));
  }
  const auto insert = poll_watched_playlist(*state, "w", env());
  ASSERT_FALSE(insert);
  EXPECT_NE(insert.error().to_string().find("ingest_jobs"), std::string::npos) << insert.error().to_string();
  // Dispatch comes after the jobs are created, so a failed insert returns before reaching it.
  EXPECT_EQ(dispatched, 0);
  {
    auto db = state->db->lock();
    ASSERT_TRUE(db);
    // The table is put back before the lock is poisoned, because afterwards the database can no
    // longer be locked here.
    ASSERT_TRUE((*db)->writer.execute("ALTER TABLE ingest_jobs_gone RENAME TO ingest_jobs"));
  }
  // The guard is destroyed while the exception unwinds, and that marks the lock as poisoned for
  // whoever takes it next.
  try {
    auto held = state->db->lock();
    throw std::runtime_error("a task failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  const auto poisoned = poll_watched_playlist(*state, "w", env());
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().to_string(), "poisoned lock: another task failed inside");
  // Compares the whole file once for the three failures above. As the links were not remembered
  // either, a later poll would find them new again.
  EXPECT_EQ(testing::read_file(dir() / "vornix_config.json"), before);
}

TEST_F(PlaylistPoll, PollAllSummarisesInStoredOrderAndStampsTheRun) {
  // The run is stamped even when there is nothing to poll.
  const auto empty = poll_watched_playlists(*state, env());
  EXPECT_EQ(json::to_text(empty), R"({"playlists":[],"totalQueued":0})");
  EXPECT_EQ(load_playlist_watch_scheduler(dir()).last_run_at, "2024-05-01T10:00:00+00:00");

  // Two records share the id "a", and the link of "bad" has a space in it, so it is refused in the
  // middle of the round without ending it.
  ASSERT_TRUE(
      save_watched_playlists(dir(), {playlist("a"), playlist("bad", "https://x y"), playlist("a", "https://other.test/p")}));
  fake.behave("https://n.test/1\nhttps://n.test/2\n");
  clock.advance(60s);
  const auto summary = poll_watched_playlists(*state, env());
  // The repeated id polls the first record twice; the second time nothing is new.
  EXPECT_EQ(json::to_text(summary),
            R"({"playlists":[{"playlistId":"a","newUrls":["https://n.test/1","https://n.test/2"],"queued":2},)"
            R"({"playlistId":"bad","newUrls":[],"queued":0,"error":"URL inválida"},)"
            R"({"playlistId":"a","newUrls":[],"queued":0}],"totalQueued":2})");
  EXPECT_EQ(load_playlist_watch_scheduler(dir()).last_run_at, "2024-05-01T10:01:00+00:00");
  // Polls look a record up by id and take the first match, so the second "a" is never polled
  // itself and its known links stay empty.
  EXPECT_EQ(load_watched_playlists(dir())[2].known_urls, std::vector<std::string>{});
}

TEST_F(PlaylistPoll, TheRealEnvironmentWakesTheInstalledDispatcher) {
  auto app = std::make_shared<Application>();
  int woken = 0;
  // The dispatcher is installed for the whole process and refers to locals of this test, so it has
  // to be removed before they go out of scope.
  set_ingest_dispatcher([&](Application& a) {
    EXPECT_EQ(&a, app.get());
    ++woken;
  });
  auto real = playlist_poll_env(app);
  // Just the program lookup is replaced. The time limit, the system clock and the dispatch
  // function stay as playlist_poll_env made them.
  real.lookup = fake.lookup();
  ASSERT_TRUE(save_watched_playlists(dir(), {playlist("w")}));
  fake.behave("https://n.test/1\n");
  ASSERT_TRUE(poll_watched_playlist(*state, "w", real));
  set_ingest_dispatcher({});
  ingest_dispatch(*app); // without a dispatcher: nothing happens
  EXPECT_EQ(woken, 1);
}

TEST_F(PlaylistPoll, TheScheduleStartsNoRoundWhileOneIsRunning) {
  ASSERT_TRUE(save_watched_playlists(dir(), {playlist("w")}));
  // Without a stamp from an earlier run, the first check already finds a run due.
  ASSERT_TRUE(set_playlist_watch_scheduler_cmd(dir(), true, 5));
  const fs::path release = tmp.path() / "release";
  // The listing waits for the test: the round stays under way across several checks.
  fake.behave("https://n.test/1\n", "", 0, "while [ ! -e " + sh_quote(release.string()) + " ]; do sleep 0.01; done");
  std::vector<std::jthread> rounds;
  int checks = 0;
  std::stop_source stop;
  // `round_running` is left empty, so the loop asks the process-wide count, which is what this
  // test is about.
  PlaylistWatchLoopOptions options{
      .data_dir = [&] { return std::optional<fs::path>(dir()); },
      .pause =
          [&](std::chrono::milliseconds d, std::stop_token) {
            // Once a round was started, the next check comes while its listing runs.
            if (!rounds.empty()) {
              // A round counts itself before its first listing, so once the script has run the
              // count is certain to be up. Without this wait the next check could come before the
              // new thread had started.
              EXPECT_TRUE(testing::eventually([&] { return fake.ran(); }, 30s));
            }
            clock.advance(d);
            // Five pauses succeed and the sixth ends the loop. The first is the 8 s one, so four
            // checks follow: one starts the round and three find it running.
            return ++checks <= 5;
          },
      .clock = &clock,
      .shutting_down = {},
      .spawn_run = [&] { rounds.emplace_back([this] { (void)poll_watched_playlists(*state, env()); }); },
  };
  playlist_watch_loop(options, stop.get_token());
  EXPECT_EQ(rounds.size(), 1u);
  // The script still waits for the release file, so the round cannot have ended.
  EXPECT_TRUE(playlist_watch_round_running());

  testing::write_file(release, "");
  // Destroying the threads joins them, so the round has returned and given up its count before the
  // next line looks.
  rounds.clear();
  EXPECT_FALSE(playlist_watch_round_running());
  EXPECT_EQ(jobs().size(), 1u);
  EXPECT_TRUE(load_playlist_watch_scheduler(dir()).last_run_at);
}

// ---- the schedule ---------------------------------------------------------------------------------

struct LoopRun {
  // Holds the refused pause that ended the loop as well.
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::string> runs; // the clock's time at each spawn
};

// Plays the loop on the calling thread without real waiting. `checks` counts the pauses that
// succeed, the first 8 s included, so the settings are examined one time fewer: 4 gives checks at
// 68, 128 and 188 s.
LoopRun run_loop(const fs::path& dir, ManualClock& clock, int checks, std::function<void()> on_spawn = {},
                 std::function<bool()> shutting_down = {}) {
  LoopRun out;
  std::stop_source stop;
  PlaylistWatchLoopOptions options{
      .data_dir = [dir] { return std::optional<fs::path>(dir); },
      .pause =
          [&](std::chrono::milliseconds d, std::stop_token) {
            out.pauses.push_back(d);
            clock.advance(d);
            return static_cast<int>(out.pauses.size()) <= checks;
          },
      .clock = &clock,
      .shutting_down = std::move(shutting_down),
      .spawn_run =
          [&] {
            out.runs.push_back(rfc3339(clock.now()));
            if (on_spawn) on_spawn();
          },
  };
  playlist_watch_loop(options, stop.get_token());
  return out;
}

TEST(PlaylistWatchLoop, RunsWhenDueAndTheRunsStampMoveTheNext) {
  testing::TempHome home;
  testing::TempDir data;
  ManualClock clock(*parse_rfc3339("2024-05-01T10:00:00+00:00"));
  ASSERT_TRUE(set_playlist_watch_scheduler_cmd(data.path(), true, 5));
  // Each spawned run ends at once here, stamping lastRunAt like a real run.
  const auto loop = run_loop(data.path(), clock, 13, [&] { ASSERT_TRUE(mark_playlist_watch_run(data.path(), clock)); });
  ASSERT_GE(loop.pauses.size(), 2u);
  EXPECT_EQ(loop.pauses[0], 8s);
  EXPECT_EQ(loop.pauses[1], 60s);
  // First check at 68 s (no stamp yet); then every 5 whole minutes after the stamp.
  EXPECT_EQ(loop.runs,
            (std::vector<std::string>{"2024-05-01T10:01:08+00:00", "2024-05-01T10:06:08+00:00", "2024-05-01T10:11:08+00:00"}));
}

TEST(PlaylistWatchLoop, SettingsReadAtEveryCheck) {
  testing::TempHome home;
  testing::TempDir data;
  ManualClock clock(*parse_rfc3339("2024-05-01T10:00:00+00:00"));
  struct Case {
    std::string_view name;
    bool enabled;
    std::uint32_t interval;
    std::optional<std::string> last_run;
    int checks;
    std::size_t runs;
  };
  // The stamp does not move during these runs, so each check that is due counts again. Interval 2
  // gets checks from 10:01:08 to 10:05:08, and just the last is 5 whole minutes after the stamp.
  // With the stamp at 11:00, 75 pauses end at 11:14:08, when 14 whole minutes have passed, one
  // short of the interval.
  const Case cases[] = {
      {"disabled", false, 15, std::nullopt, 5, 0},
      {"stamp not a time: every check", true, 15, "yesterday", 4, 3},
      {"stored interval 2 counts as 5", true, 2, "2024-05-01T10:00:00+00:00", 6, 1},
      {"an hour ahead delays 75 minutes", true, 15, "2024-05-01T11:00:00+00:00", 75, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop advances the shared clock, so each case has to start it over.
    clock.set(*parse_rfc3339("2024-05-01T10:00:00+00:00"));
    ASSERT_TRUE(save_playlist_watch_scheduler(data.path(),
                                              {.enabled = c.enabled, .interval_min = c.interval, .last_run_at = c.last_run}));
    EXPECT_EQ(run_loop(data.path(), clock, c.checks).runs.size(), c.runs);
  }
  // 75 minutes and 8 s after the start, the hour-ahead stamp is 15 whole minutes old.
  clock.set(*parse_rfc3339("2024-05-01T10:00:00+00:00"));
  // Uses the settings the last case left in the file, so that row must stay last.
  EXPECT_EQ(run_loop(data.path(), clock, 76).runs, std::vector<std::string>{"2024-05-01T11:15:08+00:00"});
}

TEST(PlaylistWatchLoop, StopsOnTheShutdownFlagOrItsStopToken) {
  testing::TempHome home;
  testing::TempDir data;
  ManualClock clock;
  std::atomic<bool> flag = false;
  // No settings are stored here, so the run comes from the defaults. The 1000 is just a ceiling
  // that ends the loop even if the flag were ignored.
  const auto stopped = run_loop(
      data.path(), clock, 1000, [&] { flag = true; }, [&] { return flag.load(); });
  EXPECT_EQ(stopped.runs.size(), 1u); // the flag set during the first run ends the loop after that check
  // The 8 s pause and one of 60 s: the flag is tested again before a third would begin.
  EXPECT_EQ(stopped.pauses.size(), 2u);

  // The real pause returns at once when the stop token fires.
  std::stop_source stop;
  std::atomic<int> spawned = 0;
  std::jthread thread([&](std::stop_token) {
    // With `pause` empty the loop waits on the steady clock, which the manual clock does not move.
    playlist_watch_loop({.data_dir = [&] { return std::optional<fs::path>(data.path()); },
                         .pause = {},
                         .clock = &clock,
                         .shutting_down = {},
                         .spawn_run = [&] { ++spawned; }},
                        stop.get_token());
  });
  // May come before or during the first pause. Either way that pause reports a stop, and the loop
  // returns before any check, so nothing is spawned.
  stop.request_stop();
  thread.join();
  EXPECT_EQ(spawned.load(), 0);
}

} // namespace
} // namespace vornix
