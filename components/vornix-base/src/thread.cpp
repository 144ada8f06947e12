/*
 * Starts named threads, gives them a scheduling class chosen from their name, and bounds the wait
 * for their end. spawn_in_class() builds on spawn_named(): the new thread first records its name,
 * then applies its class, then runs the body. Detached tasks are counted in one process-wide
 * record that wait_for_detached_tasks() watches. Failure to create a thread comes back as an error
 * value from the spawn functions.
 */
#include "vornix/base/thread.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>

namespace vornix {
namespace {
thread_local std::string t_name = "main";
}

std::string_view current_thread_name() { return t_name; }

void set_current_thread_name(std::string_view name) {
  t_name.assign(name);
  // Linux allows 15 characters plus the terminator and rejects a longer name outright; t_name
  // keeps the full one.
  std::string os(name.substr(0, 15));
  pthread_setname_np(pthread_self(), os.c_str());
}

namespace {
// -1: the environment decides; 0 or 1: a test's answer.
std::atomic<int> g_idle_class{-1};
} // namespace

bool idle_class_in_use() {
  const int set = g_idle_class.load();
  if (set >= 0) return set == 1;
  const char* off = std::getenv("VORNIX_TEST_NO_IDLE_CLASS");
  return off == nullptr || std::string_view(off) != "1";
}

void use_idle_class_for_tests(std::optional<bool> use) { g_idle_class.store(use ? (*use ? 1 : 0) : -1); }

void enter_idle_class() {
  if (!idle_class_in_use()) return;
  sched_param param{};
  (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
}

namespace {
// Indexed by classes 0 to 2; apply_thread_class() returns for class 3 before this is read.
constexpr std::array kClassNice = {-10, -5, 5};
bool has_word(std::string_view lower, std::string_view word) { return lower.find(word) != std::string_view::npos; }
} // namespace

int thread_name_class(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The first hit wins and words match anywhere, so "shared-io" falls in class 3 through "sha"; a
  // name with no hit gets class 2.
  if (has_word(lower, "oxe-audio")) return 0;
  if (has_word(lower, "playback-delta")) return 1;
  for (std::string_view w : {"l1-prefetch", "sha", "hash", "sentinel", "lyrics", "ingest"})
    if (has_word(lower, w)) return 3;
  return 2;
}

// Must run on the thread being classed, since both calls act on the caller. Their results are
// ignored: a refused priority leaves the thread as it was.
void apply_thread_class(std::string_view name) {
  const int cls = thread_name_class(name);
  if (cls == 3) {
    enter_idle_class();
    return;
  }
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kClassNice[static_cast<std::size_t>(cls)]);
}

Result<std::jthread> spawn_in_class(std::string name, std::function<void(std::stop_token)> body) {
  return spawn_named(name, [name, body = std::move(body)](std::stop_token stop) {
    apply_thread_class(name);
    body(stop);
  });
}

Result<std::jthread> spawn_named(std::string name, std::function<void(std::stop_token)> body) {
  try {
    return std::jthread([name = std::move(name), body = std::move(body)](std::stop_token st) {
      set_current_thread_name(name);
      body(st);
    });
  } catch (const std::system_error& e) {
    return fail(Error::from_code(e.code(), "crear hilo"));
  }
}

namespace {
struct DetachedTasks {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;
};
// Never destroyed: a task may end while the process exits.
DetachedTasks& detached_tasks() {
  static auto* tasks = new DetachedTasks;
  return *tasks;
}
} // namespace

Status spawn_detached_task(std::string name, std::function<void()> body) {
  auto& tasks = detached_tasks();
  {
    // Counting before the thread exists keeps a waiter from seeing zero while a task is starting;
    // a failed start takes the count back.
    std::lock_guard lock(tasks.mutex);
    ++tasks.running;
  }
  const auto ended = [&tasks] {
    std::lock_guard lock(tasks.mutex);
    if (--tasks.running == 0) tasks.idle.notify_all();
  };
  try {
    std::thread([name = std::move(name), body = std::move(body), ended] {
      set_current_thread_name(name);
      try {
        body();
      } catch (...) {
        // A detached task has nobody to answer; its effects are its own report.
      }
      ended();
    }).detach();
    return {};
  } catch (const std::system_error& e) {
    ended();
    return fail(Error::from_code(e.code(), "crear hilo"));
  }
}

bool wait_for_detached_tasks(std::chrono::milliseconds bound) {
  auto& tasks = detached_tasks();
  std::unique_lock lock(tasks.mutex);
  // False means the bound passed with tasks still running.
  return tasks.idle.wait_for(lock, bound, [&] { return tasks.running == 0; });
}

// The predicate is never true, so the wait ends only by the full time or a stop request, which may
// already be set on entry.
bool pause_unless_stopped(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  (void)cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

bool stop_and_join_within(std::vector<std::jthread> threads, std::chrono::milliseconds bound) {
  // Every thread is asked to stop before any is joined, so they wind down side by side and share
  // one bound.
  for (auto& t : threads) {
    t.request_stop();
    // A thread cannot wait for its own end.
    if (t.joinable() && t.get_id() == std::this_thread::get_id()) t.detach();
  }
  // Shared with the joiner, which may outlive this call when the bound passes.
  auto ended = std::make_shared<std::promise<void>>();
  auto all_ended = ended->get_future();
  try {
    std::thread joiner([threads = std::move(threads), ended]() mutable {
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
      ended->set_value();
    });
    if (all_ended.wait_for(bound) == std::future_status::ready) {
      joiner.join();
      return true;
    }
    // The joiner owns the late threads now and ends with them.
    joiner.detach();
    return false;
  } catch (const std::system_error&) {
    // No thread for the joiner: its dropped work joined the threads (a jthread joins as it goes), unbounded.
    return true;
  }
}

} // namespace vornix
