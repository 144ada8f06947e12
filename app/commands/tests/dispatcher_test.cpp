/*
 * Checks how a command call is looked up, judged, given its arguments and answered, mostly without
 * an application state. The first tests run against the real command table: unknown names, the
 * shell groups' permission check, and the exact wording of argument errors. The later ones hand
 * dispatch_in a small table of probe handlers, so that blocking, throwing and silent handlers can
 * be observed. A dispatch returns whether the call was handled, and the answer comes separately
 * through the reply callback, before the return for synchronous commands and from a task for
 * asynchronous ones. Tests of the asynchronous path therefore wait for the tasks before their
 * locals go away.
 */
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/commands/command_table.hpp"
#include "vornix/commands/invocation.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {
namespace {

using testing::call;
using testing::CommandFixture;

TEST(DispatcherLookup, NamesNotInTheTableAreNotHandledAndNeverAnswered) {
  struct Case {
    std::string_view name;
    std::string command;
  };
  // Table names are 9 to 36 bytes long and none has 35, as the next test holds. So 35 is a length
  // inside the range that no command uses, and 37 lies just past its end.
  const Case cases[] = {
      {"capitalised", "Get_profile"},
      {"trailing blank", "get_profile "},
      {"prefix", "get_profil"},
      {"empty", ""},
      {"35 bytes", std::string(35, 'a')},
      {"37 bytes", std::string(37, 'a')},
      {"well-formed name of no command", "start_mesh_broadcast_cmd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool answered = false;
    // The state can be null here because an unknown name is turned away before any state is
    // needed.
    EXPECT_FALSE(dispatch_command(nullptr, CommandCall{.name = c.command}, [&](bool, std::string) { answered = true; }));
    EXPECT_FALSE(answered);
    EXPECT_FALSE(command_kind(c.command).has_value());
  }
  EXPECT_EQ(command_not_found_text("get_profil"), "Command get_profil not found");
  // The name is repeated exactly as asked, so its trailing blank gives two blanks before "not".
  EXPECT_EQ(command_not_found_json("Get_profile "), "\"Command Get_profile  not found\"");
}

TEST(DispatcherLookup, TableNamesAreWellFormedAndTheStopAliasesShareOneHandler) {
  std::set<std::string_view> seen;
  for (const auto& e : command_table()) {
    SCOPED_TRACE(std::string(e.name));
    // insert reports false for a name already seen, so a duplicate entry fails here.
    EXPECT_TRUE(seen.insert(e.name).second);
    EXPECT_GE(e.name.size(), 9u);
    EXPECT_LE(e.name.size(), 36u);
    // The 35 and 37 byte cases of the previous test rest on these bounds. A new command with a
    // name of 35 bytes fails here.
    EXPECT_NE(e.name.size(), 35u);
    // Looks the name up again instead of trusting the iteration: an entry the lookup cannot reach
    // gives an empty optional, which equals no kind.
    EXPECT_EQ(command_kind(e.name), e.kind);
  }
  const auto* stop = find_command(command_table(), "oxe_stop_cmd");
  const auto* pause = find_command(command_table(), "playback_transport_pause_cmd");
  ASSERT_NE(stop, nullptr);
  ASSERT_NE(pause, nullptr);
  EXPECT_EQ(stop->handler, pause->handler);
}

// Work that grows with the library never runs on the command thread: a page asked meanwhile would wait behind it.
TEST(DispatcherLookup, EveryCommandWhoseWorkGrowsWithTheLibraryIsAsync) {
  // An empty list would let the loop below pass without checking a single command.
  ASSERT_FALSE(library_wide_commands().empty());
  for (const auto name : library_wide_commands()) {
    SCOPED_TRACE(std::string(name));
    const auto* entry = find_command(command_table(), name);
    ASSERT_NE(entry, nullptr) << "not a command of the table";
    // Off the command thread: on the shared pool, or on the network's own where the work also talks to a host.
    EXPECT_NE(entry->kind, CommandKind::Sync);
  }
  // Pins some names to the list itself. A command dropped from the list would otherwise lose its
  // check in the loop above without any failure.
  for (const auto name : {"search_tracks_page", "search_tracks", "get_tracks", "global_search_cmd", "batch_clean_metadata_cmd"})
    EXPECT_NE(std::ranges::find(library_wide_commands(), name), library_wide_commands().end()) << name;
}

// The shell groups' operations pass only as the permission lists grant them: from the main window's own page, and
// only the granted keys. A granted key that nothing here serves says so rather than reading as a name unknown.
TEST(DispatcherAcl, GroupCallsAreCheckedBeforeTheTable) {
  struct Case {
    std::string_view name;
    CommandCall call;
    bool refused; // answered with the ACL text; otherwise answered by the group
  };
  // Builds a call from its label and its page origin separately, since both must fit: label "main"
  // with a remote page is refused, and so is the own page in the window "settings".
  const auto from = [](std::string name, std::string window, bool own) {
    return CommandCall{.name = std::move(name), .window_label = std::move(window), .own_page = own};
  };
  const Case cases[] = {
      {"granted query from the main window", from("plugin:window|inner_size", "main", true), false},
      {"granted query from another window", from("plugin:window|inner_size", "settings", true), true},
      {"granted query from a remote page", from("plugin:window|inner_size", "main", false), true},
      {"granted query from nowhere", from("plugin:window|inner_size", "", false), true},
      {"setter never granted", from("plugin:window|set_title", "main", true), true},
      {"program runner never granted", from("plugin:shell|spawn", "main", true), true},
      {"opener path never granted", from("plugin:opener|open_path", "main", true), true},
      {"webview zoom never granted", from("plugin:webview|set_webview_zoom", "main", true), true},
      {"unknown group", from("plugin:nada|x", "main", true), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The callback holds its own share of the promise, so an answer that comes after the wait
    // below has given up still finds it alive.
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = promise->get_future();
    const bool handled = dispatch_command(nullptr, c.call, [promise](bool ok, std::string json) {
      promise->set_value({ok, json});
    });
    // A refusal is an answer, so even an unknown group returns true here. A plain name missing
    // from the table returns false and gets no answer.
    EXPECT_TRUE(handled);
    // An unhandled call never answers, and waiting for it would only use up the whole timeout.
    if (!handled) continue;
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::optional<std::pair<bool, std::string>> answer = future.get();
    if (!c.refused) {
      // Without a window (as here) the query is unavailable, never refused nor unknown.
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->second, json::quote(c.call.name + " no disponible en esta plataforma"));
      continue;
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->first);
    EXPECT_EQ(answer->second, json::quote("Command " + c.call.name + " not allowed by ACL"));
  }
  // The application's own commands are never judged by the lists, from wherever they come.
  std::optional<bool> ok;
  // The call sets neither window label nor page origin and still runs. The answer is read without
  // waiting, so this command has to reply before dispatch_command returns.
  EXPECT_TRUE(dispatch_command(nullptr, CommandCall{.name = "get_app_build_info_cmd"},
                               [&](bool answered_ok, std::string) { ok = answered_ok; }));
  EXPECT_EQ(ok, true);
}

class DispatcherTexts : public CommandFixture {};

TEST_F(DispatcherTexts, ArgumentRejectionsReadAsTheDispatcherSays) {
  struct Case {
    std::string_view name;
    std::string command;
    std::string args;
    // True sends the call as a bytes payload, in which no key can be looked up.
    bool bytes = false;
    std::string expected;
  };
  // Reader errors give the column of the offending value's last character, counted from 1 over the
  // whole argument text. In {"enabled":"yes"} the value fills columns 12 to 16, hence 16; with
  // null it fills 12 to 15, hence 15.
  const Case cases[] = {
      {"missing required key", "set_tray_enabled", "{}", false,
       "invalid args `enabled` for command `set_tray_enabled`: command set_tray_enabled missing required key enabled"},
      {"wrong type", "set_tray_enabled", R"({"enabled":"yes"})", false,
       "invalid args `enabled` for command `set_tray_enabled`: invalid type: string \"yes\", expected a boolean at line 1 column 16"},
      {"null for a required value", "set_tray_enabled", R"({"enabled":null})", false,
       "invalid args `enabled` for command `set_tray_enabled`: invalid type: null, expected a boolean at line 1 column 15"},
      {"bytes payload", "set_music_root", "", true,
       "invalid args `newRoot` for command `set_music_root`: command set_music_root expected a value for key newRoot "
       "but the IPC call used a bytes payload"},
      {"negative unsigned", "get_top_processes_cmd", R"({"limit":-1})", false,
       "invalid args `limit` for command `get_top_processes_cmd`: invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {"second argument after a good first one", "update_tray_now_playing", R"({"title":"A"})", false,
       "invalid args `isPlaying` for command `update_tray_now_playing`: command update_tray_now_playing missing required "
       "key isPlaying"},
      {"a fade length has no default", "oxe_crossfade_track_cmd", R"({"trackId":"t1","startSecs":1.5})", false,
       "invalid args `fadeMs` for command `oxe_crossfade_track_cmd`: command oxe_crossfade_track_cmd missing required "
       "key fadeMs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(state, c.command, c.args, c.bytes);
    ASSERT_TRUE(r.handled);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), c.expected);
  }
}

TEST_F(DispatcherTexts, ArgumentsThatAreNotAnObjectAreRefusedWithTheReadersCause) {
  // The whole payload is at fault, yet the message still names the argument being read, enabled.
  auto r = run("set_tray_enabled", "[true]");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error().starts_with("invalid args `enabled` for command `set_tray_enabled`: invalid type: sequence"))
      << r.error();
  // The text ends where the value should begin. Only the frame of the message is compared, as the
  // rest is the reader's own wording.
  r = run("set_tray_enabled", "{\"enabled\":");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error().starts_with("invalid args `enabled` for command `set_tray_enabled`: ")) << r.error();
}

TEST_F(DispatcherTexts, OptionalNullReadsAsAbsent) {
  // The same null is an error for a required value, as with set_tray_enabled above.
  auto with_null = run("get_top_processes_cmd", R"({"limit":null})");
  EXPECT_TRUE(with_null.ok) << with_null.json;
}

TEST(DispatcherState, WithoutStateStatefulCommandsAreRefusedBeforeTheirArgumentsAndOthersRun) {
  // These arguments are wrong as well, since isPlaying is missing. Getting the state's message
  // shows that the state is checked first.
  auto r = call(nullptr, "update_tray_now_playing", "{}");
  ASSERT_TRUE(r.handled);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error(), missing_state_text("update_tray_now_playing"));
  EXPECT_NE(r.error().find("update_tray_now_playing"), std::string::npos);
  EXPECT_NE(r.error().find("state"), std::string::npos);

  // Neither this command nor the next one takes the state, so a null state does not stop them.
  auto info = call(nullptr, "get_app_build_info_cmd");
  EXPECT_TRUE(info.ok) << info.json;
  auto neighbours = call(nullptr, "get_harmonic_neighbors_cmd", R"({"key":"8A"})");
  EXPECT_TRUE(neighbours.ok) << neighbours.json;
}

// ---- the async path, on a table of the test's own ---------------------------------------------------------

std::promise<void>* g_release = nullptr;
// Must be assigned before a call reaches gated_async's wait, because waiting on a shared_future
// without a shared state is undefined.
std::shared_future<void> g_gate;

struct GatedArgs {
  std::uint32_t n = 0;
};

// One key of each kind, declared in an order that differs from the order a caller writes them.
struct ProbeArgs {
  std::string name;
  std::optional<std::string> note;
  std::int32_t count = 0;
  std::optional<std::vector<std::string>> tags;
};

} // namespace

// The anonymous namespace is closed around these two specialisations because a specialisation has
// to be declared in a namespace that encloses its template, and the anonymous one does not enclose
// json.
template <>
struct json::Record<GatedArgs> {
  static constexpr std::string_view name = "GatedArgs";
  static constexpr auto fields = std::tuple{json::required("n", &GatedArgs::n)};
};
template <>
struct json::Record<ProbeArgs> {
  static constexpr std::string_view name = "ProbeArgs";
  // The order of this tuple is the order in which keys are checked, so it decides which of several
  // errors is reported. Keys given with required must be present and not null; those given with
  // member may be either absent or null.
  static constexpr auto fields = std::tuple{json::required("name", &ProbeArgs::name), json::member("note", &ProbeArgs::note),
                                            json::required("count", &ProbeArgs::count),
                                            json::member("tags", &ProbeArgs::tags, json::at_most(3))};
};

namespace {

void gated_async(Invocation& in) {
  auto args = in.args<GatedArgs>();
  // A handler whose arguments fail just returns, and the rejection still reaches the caller. The
  // check stands before the gate, so a call with bad arguments never blocks on it.
  if (!args) return;
  g_gate.wait();
  in.ok(args->n);
}

// Answers what it read, so a test sees the values as well as the rejections.
void probe_sync(Invocation& in) {
  auto args = in.args<ProbeArgs>();
  if (!args) return;
  // Shows the list's length only. An absent list reads "none", which keeps it apart from an empty
  // one, "0".
  std::string tags = args->tags ? std::to_string(args->tags->size()) : "none";
  in.ok(args->name + "|" + args->note.value_or("none") + "|" + std::to_string(args->count) + "|" + tags);
}

// Answers the name, nice value and scheduling policy of the thread it runs on.
std::string thread_facts() {
  // On Linux the nice value belongs to the thread, so getpriority is asked with the thread id and
  // not the process id. The 0 given to sched_getscheduler likewise means the calling thread.
  return std::string(current_thread_name()) + " nice " +
         std::to_string(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()))) +
         (::sched_getscheduler(0) == SCHED_OTHER ? " normal" : " other policy");
}
void where_async(Invocation& in) { in.ok(thread_facts()); }

// This handler and the next are the two ways to end without an answer: by an exception and by
// simply returning.
void throwing_sync(Invocation&) { throw std::runtime_error("boom"); }
void silent_sync(Invocation&) {}

// Passed to dispatch_in in place of the real table, so these names exist only for the tests that
// hand it over.
constexpr CommandEntry kTestTable[] = {
    {"gated_async_cmd", CommandKind::Async, gated_async},    {"where_async_cmd", CommandKind::Async, where_async},
    {"throwing_sync_cmd", CommandKind::Sync, throwing_sync}, {"silent_sync_cmd", CommandKind::Sync, silent_sync},
    {"probe_sync_cmd", CommandKind::Sync, probe_sync},
};

TEST(DispatcherArgs, ARecordIsReadKeyByKeyUnderTheDispatchersRules) {
  struct Case {
    std::string_view name;
    std::string args;
    bool ok;
    std::string expected; // the answer's JSON
  };
  // Where several things are wrong, the first in the record's order is named. With {"tags":[1]}
  // name and count are missing and the tag is bad, yet only name is reported. With note 5 and no
  // count, note comes first and wins. Four tags exceed the cap of 3, and that is reported although
  // the second tag is no string.
  const Case cases[] = {
      {"all given, in another order", R"({"tags":["a","b"],"count":3,"note":"n","name":"x"})", true, R"("x|n|3|2")"},
      {"optional keys absent", R"({"count":-2,"name":"x"})", true, R"("x|none|-2|none")"},
      {"optional keys null", R"({"name":"x","note":null,"count":0,"tags":null})", true, R"("x|none|0|none")"},
      {"unknown keys ignored", R"({"name":"x","count":1,"extra":{"deep":[1]}})", true, R"("x|none|1|none")"},
      {"a repeated key counts as its last value", R"({"name":"x","count":1,"name":"y"})", true, R"("y|none|1|none")"},
      {"the first key in the record's order is named", R"({"tags":[1]})", false,
       R"("invalid args `name` for command `probe_sync_cmd`: command probe_sync_cmd missing required key name")"},
      {"a bad optional value before a missing required one", R"({"name":"x","note":5})", false,
       R"("invalid args `note` for command `probe_sync_cmd`: invalid type: integer `5`, expected a string at line 1 column 20")"},
      {"null for a required value", R"({"name":"x","count":null})", false,
       R"("invalid args `count` for command `probe_sync_cmd`: invalid type: null, expected i32 at line 1 column 24")"},
      {"a bad element inside an optional list", R"({"name":"x","count":1,"tags":["a",2]})", false,
       R"("invalid args `tags` for command `probe_sync_cmd`: invalid type: integer `2`, expected a string at line 1 column 35")"},
      {"a list at its cap", R"({"name":"x","count":1,"tags":["a","b","c"]})", true, R"("x|none|1|3")"},
      {"a list past its cap, refused before its entries are read", R"({"name":"x","count":1,"tags":["a",2,3,4]})", false,
       R"("IPC: demasiados tags: el máximo es 3")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty if no reply came. probe_sync_cmd is synchronous, so the answer is there as soon
    // as dispatch_in returns and needs no wait.
    std::optional<std::pair<bool, std::string>> got;
    ASSERT_TRUE(dispatch_in(kTestTable, nullptr, CommandCall{.name = "probe_sync_cmd", .args_json = c.args},
                            [&](bool ok, std::string json) { got.emplace(ok, std::move(json)); }));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, c.ok);
    EXPECT_EQ(got->second, c.expected);
  }
}

TEST(DispatcherAsync, AsyncCommandsReturnAtOnceAndAnswerFromTheirTask) {
  std::promise<void> release;
  g_release = &release;
  // The gate is in place before the dispatch, since the task may reach its wait at once.
  g_gate = release.get_future().share();

  std::promise<std::string> answer;
  // Atomic because the reply runs on the task's thread while the test reads the count.
  std::atomic<int> answers = 0;
  const bool handled = dispatch_in(kTestTable, nullptr, CommandCall{.name = "gated_async_cmd", .args_json = R"({"n":7})"},
                                   [&](bool ok, std::string json) {
                                     // Counted before the promise is set, so the count already
                                     // includes this answer when the test's get returns.
                                     ++answers;
                                     answer.set_value((ok ? "ok " : "err ") + json);
                                   });
  EXPECT_TRUE(handled);
  EXPECT_EQ(answers.load(), 0);  // still held at the gate: the dispatcher did not wait
  release.set_value();
  EXPECT_EQ(answer.get_future().get(), "ok 7");
  // Lets the task end before the count is read again, so a second answer would be noticed, and
  // before the locals its reply refers to are destroyed.
  wait_for_async_commands();
  EXPECT_EQ(answers.load(), 1);

  // An argument error of an async command is answered from its task after dispatch returned true.
  std::promise<std::string> refused;
  // The call has no arguments and fails before the gate, which is already open from the first half
  // anyway.
  EXPECT_TRUE(dispatch_in(kTestTable, nullptr, CommandCall{.name = "gated_async_cmd"},
                          [&](bool, std::string json) { refused.set_value(json); }));
  EXPECT_EQ(refused.get_future().get(),
            "\"invalid args `n` for command `gated_async_cmd`: command gated_async_cmd missing required key n\"");
  // get may return while set_value is still finishing on the task's thread; this wait keeps the
  // promise alive until the task is done.
  wait_for_async_commands();
}

TEST(DispatcherAsync, TheBoundedWaitSaysWhetherTasksStillRun) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  // The task copies the shared future, so it does not depend on this function's variable.
  spawn_async_task([gate] { gate.wait(); });
  // The gate is still closed, so the task cannot finish and the wait must run out and say false.
  EXPECT_FALSE(wait_for_async_commands(std::chrono::milliseconds(20)));
  release.set_value();
  EXPECT_TRUE(wait_for_async_commands(std::chrono::seconds(30)));
}

TEST(DispatcherAsync, RuntimeThreadsRunBelowTheWindowsCommandThreadsInTheClassOfTheirName) {
  // Class 2 is nice 5; a process started lower keeps its own.
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  // A higher nice value means a lower priority. Started at 0 the test expects 5, and started at 10
  // it expects 10, since the thread is never raised above its process.
  const std::string expected = "vornix-async nice " + std::to_string(std::max(own, 5)) + " normal";
  // Ties the 5 in the expected text to the thread name: if the name moved to another class, this
  // fails before the less telling comparisons below.
  ASSERT_EQ(thread_name_class("vornix-async"), 2);
  // Commands and the back-end's own tasks, more than the runtime has threads.
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 24; ++i) {
    // Each answer arrives after its loop turn has ended, so the promise is shared with the task.
    auto slot = std::make_shared<std::promise<std::string>>();
    answers.push_back(slot->get_future());
    if (i % 2 == 0)
      ASSERT_TRUE(dispatch_in(kTestTable, nullptr, CommandCall{.name = "where_async_cmd"},
                              [slot](bool, std::string json) { slot->set_value(json); }));
    else spawn_async_task([slot] { slot->set_value("\"" + thread_facts() + "\""); });
  }
  // The command's answer is a JSON string and carries quotes. The plain tasks add the same quotes
  // by hand, so both kinds compare with one text.
  for (auto& a : answers) EXPECT_EQ(a.get(), "\"" + expected + "\"");
  wait_for_async_commands();
  // The caller's own thread is left as it was.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), own);
}

TEST(DispatcherAsync, HandlersThatThrowOrForgetToAnswerStillAnswerOnce) {
  // A plain int is enough: both handlers are synchronous, so the reply runs before dispatch_in
  // returns.
  int count = 0;
  std::string last;
  auto reply = [&](bool ok, std::string json) {
    ++count;
    EXPECT_FALSE(ok);
    last = json;
  };
  EXPECT_TRUE(dispatch_in(kTestTable, nullptr, CommandCall{.name = "throwing_sync_cmd"}, reply));
  EXPECT_EQ(count, 1);
  EXPECT_EQ(last, "\"boom\"");
  EXPECT_TRUE(dispatch_in(kTestTable, nullptr, CommandCall{.name = "silent_sync_cmd"}, reply));
  // Only the number of answers and their failure are checked for the silent handler, not the
  // wording.
  EXPECT_EQ(count, 2);
}

} // namespace
}  // namespace vornix
