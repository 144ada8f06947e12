#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "lyrics_fixture.hpp"
#include "vornix/db/identity_store.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/governor/budget.hpp"
#include "vornix/lyrics/idle.hpp"
#include "vornix/lyrics/kro.hpp"
#include "vornix/lyrics/prefetch.hpp"
#include "vornix/music_id/identification.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using lyrics_testing::Lyrics;
using testing::HttpResponse;

// Uneven gaps of 15 s and 20 s inside the fixture's 60 s track: timing that passes as real, unlike
// the one-second ladder used further down.
constexpr std::string_view kTimed = "[00:05.00]Primera línea\n[00:20.00]Segunda línea\n[00:40.00]Tercera línea\n";

// Matches the event name alone and ignores the payload, so events of different tracks are counted
// together.
std::size_t count_named(const std::vector<std::pair<std::string, std::string>>& seen, std::string_view name) {
  return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [&](const auto& e) { return e.first == name; }));
}

// Copies the fixture's track, so title, artist and album stay the same and only the id, length,
// path and creation time differ. No audio file is made at the new path. A failed ASSERT here
// leaves this helper, not the test that called it.
void add_track(Lyrics& l, std::string id, double duration, std::string created_at) {
  Track t = l.track;
  t.id = std::move(id);
  t.duration_secs = duration;
  t.file_path = "Ana/" + t.id + ".flac";
  t.created_at = std::move(created_at);
  auto db = l.services.db->lock();
  ASSERT_TRUE(upsert_track(**db, t));
}

// An upsert: a second call for the same track replaces its row, which the tests use to change a
// source halfway through.
void store(Lyrics& l, TrackLyrics r) {
  auto db = l.services.db->lock();
  ASSERT_TRUE(upsert_track_lyrics(**db, r));
}

// A row the prefetch accepts as current: timed text, the synced flag set and engine version "2".
// Change one of these and the tests that expect it to be passed over will start fetching.
TrackLyrics timed_record(std::string id) {
  return {.track_id = std::move(id),
          .plain_lyrics = "Primera línea",
          .synced_lyrics = std::string(kTimed),
          .source = "lrclib",
          .synced = true,
          .sync_quality = "synced",
          .confidence = 0.9,
          .engine_version = "2"};
}

// ---- payload ----------------------------------------------------------------------------------------

TEST(LyricsPayload, KeysInOrderNullsAndOmissions) {
  struct Case {
    std::string name;
    TrackLyrics lyrics;
    std::string json;
  };
  // Leaves sync_quality, the confidences and the offset at their defaults, so the expected text
  // also pins those: "unknown", 0.0 and 0.
  TrackLyrics cued = {.track_id = "t1", .plain_lyrics = "a b", .source = "lrclib", .engine_version = "2"};
  cued.cues = {LyricCue{.time = 1.5, .text = "a b", .words = {{1.5, "a"}, {2.0, "b"}}}, LyricCue{.time = 3, .text = "c"}};
  cued.enhanced = true;
  // JSON has no NaN or infinity, so both must come out as null; the negative offset checks that
  // the sign survives.
  TrackLyrics odd = {.track_id = "t2",
                     .synced_lyrics = "[00:01.00]x",
                     .source = "import",
                     .synced = true,
                     .offset_ms = -40,
                     .sync_quality = "synced",
                     .confidence = std::numeric_limits<double>::quiet_NaN(),
                     .lyrics_confidence = std::numeric_limits<double>::infinity(),
                     .engine_version = "2"};
  // A cue whose time is not finite keeps its place in "cues" with a null time, and its text still
  // appears in "lines".
  odd.cues = {LyricCue{.time = std::numeric_limits<double>::quiet_NaN(), .text = "x"}};
  // Missing texts are written as null, while "lines", "cues" and "enhanced" are left out when
  // there is nothing to tell: the first case has none of them, the last has cues but no
  // "enhanced".
  for (
      const Case& c : {
          Case{"plain only",
               {.track_id = "t0",
               .plain_lyrics = "Hola",
               .source = "genius",
               .sync_quality = "plain",
               .confidence = 0.7,
               .lyrics_confidence = 0.7,
               .engine_version = "2"},
               R"({"track_id":"t0","plain_lyrics":"Hola","synced_lyrics":null,"source":"genius","synced":false,"offset_ms":0,)"
               R"("sync_quality":"plain","confidence":0.7,"lyrics_confidence":0.7,"engine_version":"2"})"},
          Case{
              "cues and words", cued,
              R"({"track_id":"t1","plain_lyrics":"a b","synced_lyrics":null,"source":"lrclib","synced":false,"offset_ms":0,)"
              R"("sync_quality":"unknown","confidence":0.0,"lyrics_confidence":0.0,"engine_version":"2","lines":["a b","c"],)"
              R"("cues":[{"time":1.5,"line":0,"words":[{"time":1.5,"text":"a"},{"time":2.0,"text":"b"}]},{"time":3.0,"line":1}],)"
              R"("enhanced":true})"},
          Case{"numbers that are not finite", odd,
               R"({"track_id":"t2","plain_lyrics":null,"synced_lyrics":"[00:01.00]x","source":"import","synced":true,)"
               R"("offset_ms":-40,"sync_quality":"synced","confidence":null,"lyrics_confidence":null,"engine_version":"2",)"
               R"("lines":["x"],"cues":[{"time":null,"line":0}]})"},
      }) {
    SCOPED_TRACE(c.name);
    // Compares whole strings, so key order and number format count too: a cue time given as 3 must
    // be written as 3.0.
    EXPECT_EQ(json::to_text(c.lyrics), c.json);
  }
}

// ---- prefetch ---------------------------------------------------------------------------------------

TEST(LyricsPrefetch, CurrentLyrics) {
  struct Case {
    std::string name;
    std::optional<TrackLyrics> lyrics;
    bool current;
  };
  // Builds a row from just the four values the check is tried on here; the other fields keep their
  // defaults.
  auto with = [](std::optional<std::string> plain, std::optional<std::string> synced, bool is_synced, std::string engine) {
    return std::optional<TrackLyrics>(TrackLyrics{.track_id = "t",
                                                  .plain_lyrics = std::move(plain),
                                                  .synced_lyrics = std::move(synced),
                                                  .synced = is_synced,
                                                  .engine_version = std::move(engine)});
  };
  // Lines exactly one second apart from zero are filler timing, so the row counts as not current
  // although it is flagged as synced.
  const std::string ladder = "[00:00.00]a\n[00:01.00]b\n[00:02.00]c\n";
  // The synced flag matters only beside a plain text: the same timed text with the flag off is
  // refused next to "a" but accepted when the plain text is blank. Plain lyrics alone are not
  // current, so such a track is fetched again.
  for (const Case& c :
       {Case{"none", std::nullopt, false}, Case{"timed beside plain", with("a", std::string(kTimed), true, "2"), true},
        Case{"timed not trusted", with("a", std::string(kTimed), false, "2"), false},
        Case{"placeholder ladder", with("a", ladder, true, "2"), false},
        Case{"plain only", with("a", std::nullopt, false, "2"), false},
        Case{"timed alone", with("  ", std::string(kTimed), false, "2"), true},
        Case{"engine 1", with("a", std::string(kTimed), true, "1"), false},
        Case{"no text", with(std::nullopt, " ", false, "2"), false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_lyrics_current(c.lyrics), c.current);
  }
}

// "nadie" is not in the library, so its fetch fails; a listener that saw the start must still get
// a ready event, here with hasContent false and source "none".
TEST(LyricsPrefetch, AnnouncesWhatIsNotCurrentAndEveryFailure) {
  Lyrics l;
  store(l, timed_record("t1"));
  lyrics_prefetch_task(l.services, {"t1", "nadie"}, std::chrono::milliseconds(0));
  const auto seen = l.seen();
  ASSERT_EQ(seen.size(), 2u) << "no start for current lyrics, no request for them either";
  EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"vornix-lyrics-prefetch-start", R"({"trackId":"nadie"})"}));
  EXPECT_EQ(seen[1], (std::pair<std::string, std::string>{"vornix-lyrics-ready",
                                                          R"({"trackId":"nadie","hasContent":false,"source":"none"})"}));
  EXPECT_EQ(l.lrclib_requests(), 0u);
}

TEST(LyricsPrefetch, AnIdTwiceInOneListIsFetchedTwice) {
  Lyrics l;
  lyrics_prefetch_task(l.services, {"t1", "t1"}, std::chrono::milliseconds(0));
  EXPECT_EQ(count_named(l.seen(), "vornix-lyrics-prefetch-start"), 2u);
  EXPECT_EQ(count_named(l.seen(), "vornix-lyrics-ready"), 2u) << "the orchestrator announces each fetch";
}

// Holds the first task inside its request to LRCLIB, so that t1 is certainly in flight while the
// second task runs on the test's thread.
TEST(LyricsPrefetch, ASecondTaskSkipsAnIdInFlight) {
  Lyrics l;
  std::promise<void> second_done;
  auto released = second_done.get_future().share();
  std::promise<void> first_inside;
  // A promise can be set once only, and the fetch may send more than one request to this route;
  // later requests skip the block and get the 404 at once.
  bool signalled = false;
  l.lrclib.route("GET", "/api/get", [&](const testing::HttpRequest&) {
    if (!signalled) {
      signalled = true;
      first_inside.set_value();
      released.wait();
    }
    return HttpResponse{404, {}, "{}"};
  });
  std::thread first([&] { lyrics_prefetch_task(l.services, {"t1"}, std::chrono::milliseconds(0)); });
  // Without this wait the second task could start before the first has claimed the track, and the
  // two would change places.
  first_inside.get_future().wait();
  // The first task has announced its start and is stuck in the handler, so the number of events
  // can grow only through the second task.
  const auto before = l.seen().size();
  // With a pause of an hour, a task that waited before noticing the skipped id would hang the test
  // instead of passing slowly.
  lyrics_prefetch_task(l.services, {"t1"}, std::chrono::hours(1)); // no pause is waited for a skipped id
  EXPECT_EQ(l.seen().size(), before) << "the skipped id is neither announced nor fetched";
  // Has to come before the join: the first thread is still waiting for this promise inside the
  // handler.
  second_done.set_value();
  first.join();
}

// The exception passes out of the task to the caller, and the claim on the track must be dropped
// on that way out too; otherwise t1 would be skipped as in flight from then on.
TEST(LyricsPrefetch, AThrowingFetchReleasesItsTrack) {
  Lyrics l;
  auto probe = l.services.probe;
  l.services.probe = [](const fs::path&) -> EmbeddedTags { throw std::runtime_error("lector roto"); };
  EXPECT_THROW(lyrics_prefetch_task(l.services, {"t1"}, std::chrono::milliseconds(0)), std::runtime_error);
  l.services.probe = probe;
  // Taken after the failed run, so whatever that run announced does not count towards the second
  // one.
  const auto before = count_named(l.seen(), "vornix-lyrics-prefetch-start");
  lyrics_prefetch_task(l.services, {"t1"}, std::chrono::milliseconds(0));
  EXPECT_EQ(count_named(l.seen(), "vornix-lyrics-prefetch-start"), before + 1) << "the track is not left held by the failed run";
  // One ready event over both runs: the run that threw sent none.
  EXPECT_EQ(count_named(l.seen(), "vornix-lyrics-ready"), 1u);
}

TEST(LyricsPrefetch, WithoutTheSharedRuntimeNothingStarts) {
  // An empty function stands for a runtime that is not there. Spawning then returns false and
  // calls neither callback, so the caller learns of it from the return value alone.
  set_lyrics_task_spawner({});
  EXPECT_FALSE(spawn_lyrics_task(LyricsLane::Background, {.run = [] { ADD_FAILURE() << "no task runs without the runtime"; },
                                                          .refused = [] { ADD_FAILURE() << "nor is one refused"; }}));
  std::vector<LyricsTask> queued;
  // The lambda refers to the local queue, which is why the spawner is emptied again before the
  // test ends.
  set_lyrics_task_spawner([&](LyricsLane, LyricsTask task) {
    queued.push_back(std::move(task));
    return true;
  });
  EXPECT_TRUE(spawn_lyrics_task(LyricsLane::Background, {.run = [] {}, .refused = {}}));
  // Queued but not run: the spawner decides when a task's run is called.
  EXPECT_EQ(queued.size(), 1u);
  set_lyrics_task_spawner({});
}

// ---- music idle worker ------------------------------------------------------------------------------

TivBudget budget(bool light, bool heavy, BudgetClass c = BudgetClass::full_background) {
  // Starts from the class and then overwrites three flags. The heavy argument also opens the
  // lyrics network, so a test with heavy off has no network either.
  TivBudget b = budget_of_class(c, false, "test");
  b.allows_p4_light = light;
  b.allows_p5_heavy = heavy;
  b.allows_lyrics_network = heavy;
  return b;
}

// The fixture extended by what the idle worker needs. Identification is a stub that notes the ids
// it is asked for, and set_aside lives here so that one cycle's failures are seen by the next.
struct Idle : Lyrics {
  MusicIdleEnv env;
  IdleSetAside set_aside;
  std::vector<std::string> identified;
  std::function<Result<IdentificationResult>(std::string_view)> identify_answer = [](std::string_view) {
    return Result<IdentificationResult>(IdentificationResult{});
  };
  Idle() {
    env.services = services;
    // Notes the id first and then looks up identify_answer at the time of the call, so a test may
    // swap the answer after construction. The lambda keeps this, so an Idle must stay where it was
    // built.
    env.identify = [this](std::string_view id) {
      identified.emplace_back(id);
      return identify_answer(id);
    };
  }
  // Runs one kind directly, without the selection, so a test can ask for a job that the selection
  // would not have chosen.
  Result<IdleJobOutcome> job(IdleLyricsJob kind, std::string id = "t1") { return run_music_idle_job(env, {kind, std::move(id)}); }
};

TEST(MusicIdleJob, KillSwitchStopsEveryKind) {
  Idle l;
  l.embedded = std::string(kTimed);
  // A plain three-line row, with both work flags on, leaves the automatic synchronisation
  // something to do, so its Skipped comes from the budget class and not from a lack of work.
  store(l, {.track_id = "t1", .plain_lyrics = "Uno\nDos\nTres", .source = "genius", .engine_version = "2"});
  ScopedBudgetOverride over(budget(true, true, BudgetClass::kill_switch));
  for (auto kind :
       {IdleLyricsJob::MissingLyrics, IdleLyricsJob::Identity, IdleLyricsJob::LyricsRefresh, IdleLyricsJob::AutoSync}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto r = l.job(kind);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, IdleJobOutcome::Skipped);
  }
  // Skipped has to mean no trace at all: the row, the identifier, the network and the events are
  // checked in turn.
  EXPECT_EQ(l.stored()->source, "genius");
  EXPECT_TRUE(l.identified.empty());
  EXPECT_EQ(l.lrclib_requests(), 0u);
  EXPECT_TRUE(l.seen().empty());
}

// Light work is enough for this job, since it reads the file's own tag. It has two ends: a tag
// becomes the track's lyrics and is announced, while no tag leaves a marker row and sends no
// event.
TEST(MusicIdleJob, EmbeddedScanStoresTheTagOrMarksTheFileScanned) {
  ScopedBudgetOverride over(budget(true, false));
  {
    Idle l;
    l.embedded = std::string(kTimed);
    auto r = l.job(IdleLyricsJob::MissingLyrics);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, IdleJobOutcome::Done);
    EXPECT_EQ(l.stored()->source, "embedded");
    EXPECT_TRUE(l.stored()->synced);
    EXPECT_EQ(l.seen(), (std::vector<std::pair<std::string, std::string>>{
                            {"vornix-lyrics-ready", R"({"trackId":"t1","hasContent":true,"source":"embedded"})"}}));
    // A row stored meanwhile is left as it is.
    store(l, {.track_id = "t1", .plain_lyrics = "Otra", .source = "manual", .engine_version = "2"});
    // The job looks for a row again when it runs, so lyrics entered between the choice and the run
    // are not overwritten by the tag.
    EXPECT_EQ(*l.job(IdleLyricsJob::MissingLyrics), IdleJobOutcome::Skipped);
    EXPECT_EQ(l.stored()->source, "manual");
  }
  {
    Idle l;
    auto r = l.job(IdleLyricsJob::MissingLyrics);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, IdleJobOutcome::NoResult);
    // The marker row has a source but blank texts. Having a row takes the track out of the scan's
    // query, and the blank texts bring it into the refresh's query.
    EXPECT_EQ(l.stored()->source, "embedded_scan");
    EXPECT_TRUE(l.seen().empty());
    // Locked only now, since stored() above takes the same lock.
    auto db = l.services.db->lock();
    EXPECT_EQ(*next_track_without_lyrics(**db), std::nullopt) << "a scanned file is never scanned again";
    EXPECT_EQ(*next_track_needing_lyrics_refresh(**db), "t1") << "the refresh finds it by its blank texts";
  }
}

TEST(MusicIdleJob, AHeldLibraryEndsEveryJobQuietly) {
  Idle l;
  l.embedded = std::string(kTimed);
  store(l, {.track_id = "t2", .plain_lyrics = "a\nb", .source = "genius", .engine_version = "2"});
  ScopedBudgetOverride over(budget(true, true));
  // Kept until the test ends. The jobs run on another thread, so they meet a lock that someone
  // else holds; one that waited for it would never let the join return.
  auto held = l.services.db->lock();
  ASSERT_TRUE(held);
  std::thread other([&] {
    EXPECT_EQ(*l.job(IdleLyricsJob::MissingLyrics), IdleJobOutcome::Skipped);
    EXPECT_EQ(*l.job(IdleLyricsJob::AutoSync, "t2"), IdleJobOutcome::Skipped);
    std::vector<std::string> lines;
    // A busy library is no failure: the cycle reports Skipped and prints no line.
    EXPECT_EQ(run_music_idle_cycle(l.env, l.set_aside, {.error_line = [&](std::string_view s) { lines.emplace_back(s); }}),
              IdleCycle::Skipped);
    EXPECT_TRUE(lines.empty());
  });
  other.join();
  EXPECT_TRUE(l.seen().empty());
}

TEST(MusicIdleJob, AutoSyncTimesPlainLyricsOverTheTrack) {
  ScopedBudgetOverride over(budget(false, true));
  struct Case {
    double duration;
    // The length-0 case has no end to measure against, so its bound is a fixed 9 s for the five
    // lines.
    double last_stamp_below; // within the track; for a track of no length, within what the validator keeps
  };
  for (const Case& c : {Case{30, 30}, Case{0, 9}}) {
    SCOPED_TRACE(c.duration);
    Idle l;
    add_track(l, "s", c.duration, "2026-02-01T00:00:00Z");
    store(l, {.track_id = "s", .plain_lyrics = "Uno\nDos\nTres\nCuatro\nCinco", .source = "genius", .engine_version = "2"});
    auto r = l.job(IdleLyricsJob::AutoSync, "s");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, IdleJobOutcome::Done);
    auto db = l.services.db->lock();
    auto row = **read_track_lyrics_row(**db, "s");
    EXPECT_EQ(row.source, "auto_sync");
    ASSERT_TRUE(row.synced_lyrics);
    // Parses the stored text back instead of comparing strings, so the test fixes the number of
    // lines and the range of the stamps but not the exact spacing.
    const auto cues = parse_kro_lyrics(*row.synced_lyrics);
    ASSERT_EQ(cues.size(), 5u);
    EXPECT_LT(cues.back().time, c.last_stamp_below);
    EXPECT_GT(cues.back().time, cues.front().time);
    EXPECT_EQ(count_named(l.seen(), "vornix-lyrics-ready"), 1u);
  }
  // A fresh library whose row already has timed text: the job rechecks the row and neither
  // replaces it nor announces anything.
  Idle l;
  store(l, timed_record("t1"));
  EXPECT_EQ(*l.job(IdleLyricsJob::AutoSync), IdleJobOutcome::Skipped) << "a row that got timed lyrics meanwhile";
  EXPECT_TRUE(l.seen().empty());
}

// Two conditions are kept apart: the outcome is Done when there is a composition with a known
// tier, and lyrics are fetched only if the budget also allows heavy work. The third case is
// therefore Done without a request.
TEST(MusicIdleJob, IdentificationLoadsLyricsOnlyForAComposition) {
  struct Case {
    std::string name;
    IdentityConfidence tier;
    std::optional<std::string> composition;
    bool heavy;
    IdleJobOutcome outcome;
    bool fetched;
  };
  // The first two cases each lack one half: a composition with an unknown tier, and a probable
  // tier without a composition. Either gives NoResult, even with heavy work allowed.
  for (const Case& c : {Case{"unknown tier", IdentityConfidence::unknown, "comp", true, IdleJobOutcome::NoResult, false},
                        Case{"no composition", IdentityConfidence::probable, std::nullopt, true, IdleJobOutcome::NoResult, false},
                        Case{"heavy work cleared", IdentityConfidence::confirmed, "comp", false, IdleJobOutcome::Done, false},
                        Case{"composition found", IdentityConfidence::confirmed, "comp", true, IdleJobOutcome::Done, true}}) {
    SCOPED_TRACE(c.name);
    Idle l;
    ScopedBudgetOverride over(budget(true, c.heavy));
    l.identify_answer = [&](std::string_view) {
      IdentificationResult r;
      r.composition_tier = c.tier;
      r.composition_id = c.composition;
      return Result<IdentificationResult>(r);
    };
    auto r = l.job(IdleLyricsJob::Identity);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, c.outcome);
    // The identifier is asked exactly once in each case, also where no lyrics follow.
    EXPECT_EQ(l.identified, std::vector<std::string>{"t1"});
    EXPECT_EQ(l.lrclib_requests() > 0, c.fetched);
  }
}

// Follows the choice step by step on one library, each step storing what the previous job would
// have left behind. Light work offers the embedded scan and then identity; heavy work alone offers
// the refresh and then the automatic synchronisation.
TEST(MusicIdleSelection, BudgetDurationsSourcesAndSetAside) {
  Idle l;
  auto db_add = [&](std::string id, double duration, std::string created) {
    add_track(l, std::move(id), duration, std::move(created));
  };
  {
    // The fixture's own 60 s track would otherwise be a candidate in every step below.
    auto db = l.services.db->lock();
    ASSERT_TRUE(delete_track(**db, "t1"));
  }
  db_add("short19", 19, "2026-03-09T00:00:00Z");
  db_add("m20", 20, "2026-03-01T00:00:00Z");
  // One fixed moment is passed to the selection, so the day's wait can be tested by adding to it.
  const auto now = std::chrono::steady_clock::now();
  // Locks for the single call and lets go on return, so that add_track and store can lock between
  // two picks.
  auto pick = [&](const TivBudget& b) {
    auto db = l.services.db->lock();
    return select_music_idle_job(**db, b, l.set_aside, now);
  };
  auto j = pick(budget(true, false));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->kind, IdleLyricsJob::MissingLyrics);
  EXPECT_EQ(j->track_id, "m20") << "19 s is too short";

  // Scanned: light work turns to the open identity, heavy work alone to the refresh (30 s at least).
  store(l, {.track_id = "m20", .source = "embedded_scan", .engine_version = "2"});
  j = pick(budget(true, false));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->kind, IdleLyricsJob::Identity);
  EXPECT_EQ(j->track_id, "m20");
  EXPECT_FALSE(pick(budget(false, true))) << "a 20 s track is not refreshed";
  db_add("r30", 30, "2026-03-02T00:00:00Z");
  store(l, {.track_id = "r30", .source = "embedded_scan", .engine_version = "2"});
  j = pick(budget(false, true));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->kind, IdleLyricsJob::LyricsRefresh);
  EXPECT_EQ(j->track_id, "r30");

  // Set aside for a day, the refresh passes over it and heavy work reaches the automatic synchronisation.
  l.set_aside.add(IdleLyricsJob::LyricsRefresh, "r30", now);
  // Only the genius row is timed automatically; plain text from youtube or import is left as it
  // is. The loop rewrites the same two rows each time, and genius comes last so that its rows are
  // still there for the final check.
  for (const std::string source : {"youtube", "import", "genius"}) {
    SCOPED_TRACE(source);
    db_add("a45", 45, "2026-03-03T00:00:00Z");
    db_add("a44", 44, "2026-03-04T00:00:00Z");
    store(l, {.track_id = "a44", .plain_lyrics = "Uno\nDos", .source = source, .engine_version = "2"});
    store(l, {.track_id = "a45", .plain_lyrics = "Uno\nDos", .source = source, .engine_version = "2"});
    j = pick(budget(false, true));
    if (source == "genius") {
      ASSERT_TRUE(j);
      EXPECT_EQ(j->kind, IdleLyricsJob::AutoSync);
      EXPECT_EQ(j->track_id, "a45") << "44 s is too short";
    } else {
      EXPECT_FALSE(j) << (j ? j->track_id : "");
    }
  }
  auto later = [&](const TivBudget& b) {
    auto db = l.services.db->lock();
    // Exactly the whole span later, which already counts as over: the entry does not hold for one
    // moment more.
    return select_music_idle_job(**db, b, l.set_aside, now + kIdleSetAsideSpan);
  };
  j = later(budget(false, true));
  ASSERT_TRUE(j);
  // a45 is still waiting for its synchronisation here, so this also shows that the refresh goes
  // first.
  EXPECT_EQ(j->track_id, "r30") << "after 24 h it is chosen again";
}

TEST(MusicIdleCycle, AFailurePrintsItsLineAndSetsTheTrackAside) {
  Idle l;
  // The marker row rules out the embedded scan, so under a light budget identity is the one job
  // left to choose.
  store(l, {.track_id = "t1", .source = "embedded_scan", .engine_version = "2"});
  ScopedBudgetOverride over(budget(true, false));
  l.identify_answer = [](std::string_view) -> Result<IdentificationResult> { return fail("pista no encontrada"); };
  std::vector<std::string> lines;
  int pauses = 0;
  // The same hooks serve three libraries, so the pause counter runs on through the failed, the
  // throwing and the successful cycle.
  MusicIdleCycleHooks hooks{.error_line = [&](std::string_view s) { lines.emplace_back(s); },
                            .pause = [&](std::chrono::milliseconds) { ++pauses; }};
  EXPECT_EQ(run_music_idle_cycle(l.env, l.set_aside, hooks), IdleCycle::Failed);
  // The line carries its own prefix and newline; the hook gets it ready to print.
  EXPECT_EQ(lines, std::vector<std::string>{"[music-idle] pista no encontrada\n"});
  EXPECT_EQ(run_music_idle_cycle(l.env, l.set_aside, hooks), IdleCycle::NoJob) << "the failed pair waits a day";
  EXPECT_EQ(pauses, 0);

  Idle p;
  store(p, {.track_id = "t1", .source = "embedded_scan", .engine_version = "2"});
  p.identify_answer = [](std::string_view) -> Result<IdentificationResult> { throw std::runtime_error("boom"); };
  // An exception does not leave the cycle. It is reported apart from an ordinary error but sets
  // the track aside in the same way, as the NoJob that follows shows.
  EXPECT_EQ(run_music_idle_cycle(p.env, p.set_aside, hooks), IdleCycle::Panicked);
  EXPECT_EQ(run_music_idle_cycle(p.env, p.set_aside, hooks), IdleCycle::NoJob);

  // No row this time, so the embedded scan is chosen and finds the tag.
  Idle ok;
  ok.embedded = std::string(kTimed);
  EXPECT_EQ(run_music_idle_cycle(ok.env, ok.set_aside, hooks), IdleCycle::Succeeded);
  EXPECT_EQ(pauses, 1) << "half a second after a job that succeeded";
  EXPECT_EQ(ok.stored()->source, "embedded");
}

TEST(MusicIdleCycle, PeriodsByTierDoubledInRecovery) {
  using std::chrono::seconds;
  // The base of 120 s doubles with each tier, and recovery doubles the result once more: tier 2
  // gives 480 s, in recovery 960 s.
  EXPECT_EQ(music_idle_period(0, false), seconds(120));
  EXPECT_EQ(music_idle_period(1, false), seconds(240));
  EXPECT_EQ(music_idle_period(2, false), seconds(480));
  EXPECT_EQ(music_idle_period(2, true), seconds(960));
}

} // namespace
} // namespace vornix

namespace vornix {
namespace {

// ---- what an ingest job hands over ------------------------------------------------------------------

// The running application around the fixture's library: its state, events recorded by a sink.
struct IngestedTrack : Lyrics {
  std::shared_ptr<Application> app = std::make_shared<Application>();
  // Tasks the application wanted to start, kept in order and run only when a test calls them.
  std::vector<std::function<void()>> spawned;

  IngestedTrack() {
    // EXPECT and not ASSERT, because a constructor cannot use the returning form.
    auto bus = create_event_bus(16);
    EXPECT_TRUE(bus);
    const fs::path data = dir / "data";
    fs::create_directories(data);
    // Shares the fixture's database and music root, so what the application writes is visible
    // through stored() and sidecar().
    app->manage(std::make_shared<AppState>(AppStateInit{.db = services.db,
                                                        .data_dir = data,
                                                        .current_data_dir = data,
                                                        .profile_manager = std::make_shared<ProfileManager>(data),
                                                        .music_root = services.music_root,
                                                        .event_bus = std::move(*bus),
                                                        .flight_recorder = std::make_shared<FlightRecorder>(10),
                                                        .path_guard = create_path_guard(data, services.music_root),
                                                        .output_backend = nullptr,
                                                        .node_id = "00000000-0000-4000-8000-000000000000"}));
    // Takes each task but does not run it, which lets a test look at the state between the spawn
    // and the run.
    set_lyrics_task_spawner([this](LyricsLane, LyricsTask task) {
      spawned.push_back(std::move(task.run));
      return true;
    });
  }
  // The spawner holds a pointer to this object, so it must be gone before the object is.
  ~IngestedTrack() { set_lyrics_task_spawner({}); }
};

TEST(LyricsAfterIngest, SubtitlesBecomeTheLyricsElseTheTrackIsPrefetched) {
  {
    IngestedTrack l;
    // Timed subtitles are stored under the source "youtube" and also written unchanged beside the
    // audio file.
    lyrics_after_ingest(l.app, l.track, SubtitleLyrics{.timed = std::string(kTimed), .plain = "Primera línea\nSegunda línea"});
    EXPECT_TRUE(l.spawned.empty()) << "subtitles that give lyrics need no prefetch";
    ASSERT_TRUE(l.stored());
    EXPECT_EQ(l.stored()->source, "youtube");
    EXPECT_EQ(testing::read_file(l.sidecar()), kTimed);
  }
  {
    IngestedTrack l;
    // The prefetch reads the sources' hosts from the environment, as the program does.
    const std::string base = l.lrclib.url("");
    ::setenv("VORNIX_LRCLIB_BASE", base.c_str(), 1);
    // Points the other sources at a local port, so that the prefetch does not reach out to the
    // public hosts.
    for (const char* other : {"VORNIX_GENIUS_BASE", "VORNIX_LYRICS_OVH_BASE", "VORNIX_MUSIXMATCH_BASE"})
      ::setenv(other, "http://127.0.0.1:1", 1);
    lyrics_after_ingest(l.app, l.track, std::nullopt);
    ASSERT_EQ(l.spawned.size(), 1u);
    // Nothing has run yet: the handover itself only queues the prefetch and stores no row.
    EXPECT_FALSE(l.stored());
    l.spawned.front()(); // the prefetch task, as the runtime would run it
    EXPECT_FALSE(l.lrclib.requests().empty()) << "the prefetch asked the orchestrator";
    // The environment belongs to the whole process, so the names are removed for the tests that
    // run after this one.
    for (const char* name : {"VORNIX_LRCLIB_BASE", "VORNIX_GENIUS_BASE", "VORNIX_LYRICS_OVH_BASE", "VORNIX_MUSIXMATCH_BASE"})
      ::unsetenv(name);
  }
}

} // namespace
} // namespace vornix
