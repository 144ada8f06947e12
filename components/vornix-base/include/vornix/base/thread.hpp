#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix {

// The logical name of the calling thread ("vornix-oxe-audio"), "main" until set.
[[nodiscard]] std::string_view current_thread_name();
// Sets the logical name and the OS name (cut to the 15 bytes Linux keeps).
void set_current_thread_name(std::string_view name);

// Puts the calling thread in the idle class (SCHED_IDLE), where it runs only when no other thread wants its
// processor; a refusal is ignored. With VORNIX_TEST_NO_IDLE_CLASS=1 in the environment the thread keeps its
// class: the test suites set it, because idle work stands still while other programs hold every processor,
// and what a test waits for must not depend on what else the machine runs.
void enter_idle_class();
// Whether enter_idle_class moves threads (the environment's answer unless a test set one).
[[nodiscard]] bool idle_class_in_use();
// A test's own answer for this process (nullopt: the environment's again).
void use_idle_class_for_tests(std::optional<bool> use);

// Starts a named std::jthread. Fails, instead of throwing, when the system refuses a thread.
[[nodiscard]] Result<std::jthread> spawn_named(std::string name, std::function<void(std::stop_token)> body);

// 0 "oxe-audio", 1 "playback-delta", 3 "l1-prefetch", "sha", "hash", "sentinel", "lyrics" or "ingest",
// 2 otherwise; ASCII letters of the name lower-cased first.
enum class ThreadClass : int { audio = 0, playback_delta = 1, standard = 2, background = 3 };
[[nodiscard]] int thread_name_class(std::string_view name);
// Classes 0–3 as nice −10, −5, +5 and SCHED_IDLE for the calling thread; a refusal is ignored.
void apply_thread_class(std::string_view name);
// spawn_named whose thread takes the class of its name first (what the workers' frame does, for threads below it:
// the pools' and the programs' without the frame).
[[nodiscard]] Result<std::jthread> spawn_in_class(std::string name, std::function<void(std::stop_token)> body);

// A short task on a detached thread of its own, counted until it ends so that the exit can wait for it
// (wait_for_detached_tasks). Fails, instead of throwing, when the system refuses a thread.
[[nodiscard]] Status spawn_detached_task(std::string name, std::function<void()> body);
// Waits up to `bound` for every task of spawn_detached_task to end; false when one still runs.
[[nodiscard]] bool wait_for_detached_tasks(std::chrono::milliseconds bound);

// Waits `d` on the steady clock, or less when `stop` fires; false when it fired.
[[nodiscard]] bool pause_unless_stopped(std::chrono::milliseconds d, std::stop_token stop);

// Asks every thread to stop, then waits up to `bound` for all of them to end (a thread that is the
// caller itself is let go). False when one still runs after the bound: it is left running, so what it
// reads must outlive the process (end it with _Exit, which destroys nothing).
[[nodiscard]] bool stop_and_join_within(std::vector<std::jthread> threads, std::chrono::milliseconds bound);

} // namespace vornix
