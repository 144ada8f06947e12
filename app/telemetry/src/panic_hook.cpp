/*
 * Records crashes along two separate paths that leave the same kinds of traces. Panics and
 * std::terminate go through record_panic, which may allocate and lock: it appends to the log,
 * writes a dump and the pending marker, then informs diagnostics and telemetry. Fatal signals go
 * through on_fatal_signal, which uses only descriptors, fixed text and buffers prepared earlier.
 * install_crash_panic_hook must run first to prepare them, and from then on follow_log_file renews
 * the descriptors when the log moves. The key names and file names of the two paths must stay in
 * step, since the next start reads either.
 */
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <boost/stacktrace.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"
#include "vornix/core/ipc_checks.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/profiles/paths.hpp"
#include "vornix/profiles/registry.hpp"
#include "vornix/telemetry/crash.hpp"
#include "vornix/telemetry/telemetry.hpp"
#include "vornix/update/version.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

// Set once, read without a lock.
std::atomic<const fs::path*> g_crash_data_dir{nullptr};
// Makes the signal and terminate set-up happen once, even if the install function is called again.
std::atomic<bool> g_installed{false};
// Counted per thread, so a panic inside the hook is cut short while panics on other threads are
// still recorded.
thread_local int g_in_hook = 0;

// A function-local static, so the slot is built on first use and does not depend on the order of
// static initialisation.
Guarded<std::optional<std::string>>& last_dump_slot() {
  static Guarded<std::optional<std::string>> slot;
  return slot;
}

// Descriptors the fatal-signal path writes into (opened beforehand; -1 when unavailable).
std::atomic<int> g_signal_log_fd{-1};

// Only the exact value "1" switches traces on; "true", "0", an empty value or an unset variable
// leave them off.
bool backtrace_enabled() {
  const char* v = std::getenv(std::string(kBacktraceEnv).c_str());
  return v != nullptr && std::string_view(v) == "1";
}

// The result is dropped on purpose: a log that cannot be written must not stop the dump and the
// later steps.
void append(const fs::path& file, std::string_view text) { (void)append_to_file(file, text); }

// The keys and their order match the text that write_signal_dump puts together by hand; change
// both together.
std::string pretty_dump(std::string_view at, std::string_view message, std::string_view backtrace) {
  json::Writer w(true);
  w.begin_object();
  w.key("version");
  w.string(update::CURRENT_VERSION);
  w.key("at");
  w.string(at);
  w.key("message");
  w.string(message);
  w.key("backtrace");
  w.string(backtrace);
  w.end_object();
  return w.take();
}

// A new file that never replaces an older dump: "name", then "name-2", "name-3", …
std::optional<std::string> write_new_dump(const fs::path& folder, const std::string& base, const std::string& content) {
  // Tries at most 99 names. Two crashes in one second give "19700101T000000.vornix-crash.json" and
  // then "19700101T000000-2.vornix-crash.json": the number goes before the suffix, so the files
  // still end alike.
  for (int n = 1; n < 100; ++n) {
    std::string name = base;
    if (n > 1)
      name = base.substr(0, base.size() - kCrashDumpSuffix.size()) + fmt::format("-{}", n) + std::string(kCrashDumpSuffix);
    const fs::path p = folder / name;
    // O_EXCL makes the test for an existing file and its creation one step, so two writers cannot
    // both take a name. O_NOFOLLOW refuses a symbolic link, and 0600 keeps the file to its owner.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      // Only a taken name is worth another try; a missing folder or a full disk would fail the
      // same way for the next number.
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    std::size_t done = 0;
    bool ok = true;
    while (done < content.size()) {
      // A write may take fewer bytes than asked, so the loop continues from what was accepted; an
      // interrupted call is repeated.
      const auto w = ::write(fd, content.data() + done, content.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    ::close(fd);
    // The name is handed out only for complete content, so no marker is made to point at a dump
    // cut short.
    if (!ok) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

// The new descriptor is opened before the exchange. If opening fails, -1 is stored and the signal
// handler leaves out its log lines.
void open_signal_log(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int old = g_signal_log_fd.exchange(fd);
  if (old >= 0) ::close(old);
}

// Used by the signal handler, so it gives up silently on an error: there is nobody left to report
// it to.
void write_all_raw(int fd, const char* s, std::size_t n) {
  while (n > 0) {
    const auto w = ::write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}

// ---- the fatal-signal dump ------------------------------------------------------------------------
// Everything the handler needs is made beforehand: the report folder's "logs" and "logs/crashes" open
// as descriptors, the version as fixed text. The handler itself only formats numbers by hand and calls
// clock_gettime, openat, write, close, renameat, fsync, signal and raise.

struct SignalDumpTarget {
  int logs_fd = -1;
  int crashes_fd = -1;
};
// Both descriptors are published through one pointer, so the handler cannot see "logs" of one
// folder together with "crashes" of another.
std::atomic<SignalDumpTarget*> g_signal_target{nullptr};
// Starts as zeros and receives at most 63 bytes, so it is NUL-terminated for the handler's strlen.
char g_version_text[64] = {0};
// An abort the terminate handler already reported (its dump is written) is not reported twice.
std::atomic<bool> g_abort_reported{false};

void open_signal_dump_target(const fs::path& report_dir) {
  // Kept for the process, as the descriptors: a handler on another thread may be reading them.
  static std::mutex mutex;
  static fs::path current;
  std::lock_guard lock(mutex);
  // Setting a log in the same folder again keeps the present target, which avoids opening two more
  // descriptors that stay open for the process.
  if (current == report_dir) return;
  current = report_dir;
  ensure_crashes_dir(report_dir);
  // A folder that cannot be opened gives -1 here, and write_signal_dump then writes nothing.
  auto* t = new SignalDumpTarget{::open((report_dir / "logs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                                 ::open((report_dir / "logs" / "crashes").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  g_signal_target.store(t);
}

// Where the next start looks for what this log's process left: the profile's folder for
// "{folder}/logs/crash_log.txt", else the data folder.
void follow_log_file(const fs::path& log) {
  open_signal_log(log);
  // For "/p/logs/crash_log.txt" the parent is named "logs", so the target folder is "/p". The log
  // under "core" does not match and falls to the data folder, provided that one has been recorded.
  if (log.parent_path().filename() == "logs") open_signal_dump_target(log.parent_path().parent_path());
  else if (const fs::path* data = g_crash_data_dir.load()) open_signal_dump_target(*data);
}

// A small fixed buffer the handler fills; it never allocates.
struct RawText {
  char data[512];
  std::size_t size = 0;
  // Text beyond 512 bytes is dropped without notice, and no NUL is added; a caller that needs one
  // adds it.
  void add(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n && size < sizeof(data); ++i) data[size++] = s[i];
  }
  void add(const char* s) { add(s, std::strlen(s)); }
  // Zeros fill up to width, and a minus sign comes on top of it: 7 with width 2 gives "07", -7
  // gives "-07".
  void number(std::int64_t v, int width = 0) {
    char rev[24];
    int len = 0;
    const bool negative = v < 0;
    // Adding 1 before negating avoids overflow for the smallest int64. For -5 this is -(-4) = 4,
    // then plus 1 = 5.
    std::uint64_t u = negative ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
    // Digits come out lowest first and are added in reverse below. The do-while lets 0 produce one
    // digit.
    do {
      rev[len++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u > 0 && len < 23);
    while (len < width && len < 23) rev[len++] = '0';
    if (negative) add("-", 1);
    while (len > 0) add(&rev[--len], 1);
  }
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian), integer arithmetic only.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves the origin to 1 March of year 0, so that the leap day is the last day of a counted year.
  // Day 0 becomes 719468, which gives era 4, day 135080 of the era, year 369 of the era, day 306
  // of the year, and so 1 January 1970.
  z += 719468;
  // Division truncates toward zero, so negative values are shifted first to round down: -1 falls
  // in era -1, not 0, and the day of the era stays between 0 and 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March as 0, and 153 is the length of five months such as March to
  // July. Day 306 gives 10, which the lines below turn into January.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the year that began in March, so they belong to the next civil
  // year: 1969 becomes 1970 in the example above.
  y += m <= 2 ? 1 : 0;
}

// "YYYY-MM-DDTHH:MM:SSZ" (separators given) of a Unix time.
void add_time(RawText& t, std::int64_t secs, bool for_name) {
  std::int64_t days = secs / 86400, rest = secs % 86400;
  // A time before 1970 leaves a negative remainder. For -1 the rest becomes 86399 and the day -1,
  // which is 1969-12-31 at 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  t.number(y, 4);
  // File names leave out the dashes, colons and final Z: 0 gives "19700101T000000" instead of
  // "1970-01-01T00:00:00Z".
  if (!for_name) t.add("-");
  t.number(m, 2);
  if (!for_name) t.add("-");
  t.number(d, 2);
  t.add("T");
  t.number(rest / 3600, 2);
  if (!for_name) t.add(":");
  t.number(rest / 60 % 60, 2);
  if (!for_name) t.add(":");
  t.number(rest % 60, 2);
  if (!for_name) t.add("Z");
}

// Returns literals, so the handler needs no library lookup; the cases are the signals that the
// install function hooks.
const char* signal_name(int sig) {
  switch (sig) {
  case SIGSEGV: return "SIGSEGV";
  case SIGABRT: return "SIGABRT";
  case SIGBUS: return "SIGBUS";
  case SIGFPE: return "SIGFPE";
  case SIGILL: return "SIGILL";
  default: return "SIG";
  }
}

// The dump and the marker the next start offers, as record_panic writes them.
void write_signal_dump(int sig) {
  // Loaded once, so the whole dump uses one folder pair even if another thread changes the log
  // meanwhile.
  const SignalDumpTarget* target = g_signal_target.load();
  if (target == nullptr || target->logs_fd < 0 || target->crashes_fd < 0) return;
  // A report still waiting to be sent (this run's panic, or an earlier crash) is the one offered.
  if (::faccessat(target->logs_fd, kPendingCrashFileName.data(), F_OK, 0) == 0) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  RawText name;
  add_time(name, now.tv_sec, true);
  name.add(kCrashDumpSuffix.data(), kCrashDumpSuffix.size());
  int fd = -1;
  for (int n = 1; n < 100 && fd < 0; ++n) {
    // Built anew on each try: the stamp without its suffix, then "-2" and up when needed, then the
    // suffix again.
    RawText candidate;
    candidate.add(name.data, name.size - kCrashDumpSuffix.size());
    if (n > 1) {
      candidate.add("-");
      candidate.number(n);
    }
    candidate.add(kCrashDumpSuffix.data(), kCrashDumpSuffix.size());
    // openat needs a terminating NUL. The length is given because the strlen overload would see an
    // empty text and add nothing.
    candidate.add("\0", 1);
    fd = ::openat(target->crashes_fd, candidate.data, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) name = candidate;
    else if (errno != EEXIST) return;
  }
  if (fd < 0) return;
  name.size -= 1; // the terminating NUL is not part of the name
  RawText at;
  add_time(at, now.tv_sec, false);

  // Pieces are joined without JSON escaping, so they must hold no quotes, backslashes or control
  // characters. Even with the longest version text the result is about 200 bytes and fits the
  // buffer.
  RawText dump;
  dump.add("{\n  \"version\": \"");
  dump.add(g_version_text);
  dump.add("\",\n  \"at\": \"");
  dump.add(at.data, at.size);
  dump.add("\",\n  \"message\": \"fatal signal ");
  dump.number(sig);
  dump.add(" (");
  dump.add(signal_name(sig));
  dump.add(")\",\n  \"backtrace\": \"");
  dump.add(kDisabledBacktrace.data(), kDisabledBacktrace.size());
  dump.add("\"\n}\n");
  // The dump is written, synced and closed before the marker is started, so the marker names a
  // file that already exists.
  write_all_raw(fd, dump.data, dump.size);
  (void)::fsync(fd);
  ::close(fd);

  RawText marker;
  marker.add("{\n  \"dumpFile\": \"");
  marker.add(name.data, name.size);
  marker.add("\",\n  \"createdAt\": \"");
  marker.add(at.data, at.size);
  marker.add("\",\n  \"version\": \"");
  marker.add(g_version_text);
  marker.add("\"\n}\n");
  // The marker is built under a temporary name in the same folder and then renamed, so a reader
  // finds either no marker or a finished one. O_TRUNC clears a leftover from an earlier attempt.
  static constexpr char kTmp[] = "pending-crash.json.signal-tmp";
  const int mfd = ::openat(target->logs_fd, kTmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (mfd < 0) return;
  write_all_raw(mfd, marker.data, marker.size);
  (void)::fsync(mfd);
  ::close(mfd);
  (void)::renameat(target->logs_fd, kTmp, target->logs_fd, kPendingCrashFileName.data());
}

// Only async-signal-safe calls: fixed texts and numbers written by hand.
void on_fatal_signal(int sig) {
  // After on_terminate, the abort arrives here as SIGABRT: the dump is skipped but the log lines
  // below are still written. The handler ends by restoring the default action and raising the
  // signal again, so the process still dies of the original signal.
  if (sig != SIGABRT || !g_abort_reported.load()) write_signal_dump(sig);
  const int fd = g_signal_log_fd.load();
  if (fd >= 0) {
    char num[16];
    int len = 0;
    int v = sig;
    char rev[16];
    do {
      rev[len++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0 && len < 15);
    for (int i = 0; i < len; ++i) num[i] = rev[len - 1 - i];
    // The pieces imitate the entry made by record_panic, with a fixed word in place of the time:
    // signal 11 gives "[fatal signal] PANIC: panicked at signal:11:0:". The sizeof minus 1 leaves
    // out the NUL.
    static constexpr char kHead[] = "[fatal signal] PANIC: panicked at signal:";
    write_all_raw(fd, kHead, sizeof(kHead) - 1);
    write_all_raw(fd, num, static_cast<std::size_t>(len));
    static constexpr char kTail[] = ":0:\nfatal signal\n  at signal:0\ndisabled backtrace\n";
    write_all_raw(fd, kTail, sizeof(kTail) - 1);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void on_terminate() {
  PanicInfo info;
  info.file = "terminate";
  // Terminate can also be called with no exception in flight, for instance when a joinable
  // std::thread is destroyed; the fixed text then stands in.
  if (auto ex = std::current_exception()) info.message = panic_message_text(ex);
  else info.message = "std::terminate";
  info.backtrace = capture_backtrace();
  record_panic(info);
  // Set after the record and before the abort: a real signal during record_panic still gets its
  // own dump, while the abort that follows does not.
  g_abort_reported.store(true);
  std::abort();
}

} // namespace

std::string capture_backtrace() {
  if (!backtrace_enabled()) return std::string(kDisabledBacktrace);
  std::ostringstream out;
  out << boost::stacktrace::stacktrace();
  std::string text = out.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Trailing line ends were removed because record_panic adds its own; a trace with no text at all
  // gets a fixed phrase instead.
  return text.empty() ? std::string("unsupported backtrace") : text;
}

std::string panic_report(const PanicInfo& info) {
  std::string out = fmt::format("panicked at {}:{}:{}", info.file, info.line, info.column);
  if (info.message) out += ":\n" + *info.message;
  return out;
}

std::string panic_message_text(const std::exception_ptr& failure) {
  // Rethrowing a null exception_ptr is not allowed, so this test has to come first.
  if (!failure) return std::string(kNoPanicMessage);
  try {
    // Rethrowing is the way to reach the stored object's type; the handlers below pick the text,
    // and other types fall through to the fixed message.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? std::string(s) : std::string(kNoPanicMessage);
  } catch (...) {
  }
  return std::string(kNoPanicMessage);
}

void panic(std::string_view message, std::source_location where) {
  // The trace is taken before the throw, while the panicking frames are still on the stack.
  // Recording also comes first, so a panic leaves its traces even if a caller catches the
  // exception.
  PanicInfo info{std::string(message), where.file_name(), where.line(), where.column(), capture_backtrace()};
  record_panic(info);
  throw Panic(std::string(message));
}

std::string crash_dump_name(std::int64_t secs) {
  std::string stamp = file_stamp(SysTime{std::chrono::seconds{secs}});
  // The stamp's underscore becomes a T, so 0 gives "19700101T000000.vornix-crash.json", the same
  // form the signal path writes.
  std::replace(stamp.begin(), stamp.end(), '_', 'T');
  return stamp + std::string(kCrashDumpSuffix);
}

fs::path crash_dump_path(const fs::path& folder, std::string_view name) {
  return folder / "logs" / "crashes" / std::string(name);
}

void ensure_crashes_dir(const fs::path& folder) { (void)create_private_directories(folder / "logs" / "crashes"); }

void write_pending_crash_marker(const fs::path& folder, std::string_view dump_name) {
  // Creating "logs/crashes" also creates "logs", where the marker itself goes.
  ensure_crashes_dir(folder);
  json::Writer w(true);
  w.begin_object();
  w.key("dumpFile");
  w.string(dump_name);
  w.key("createdAt");
  w.string(rfc3339(std::chrono::system_clock::now()));
  w.key("version");
  w.string(update::CURRENT_VERSION);
  w.end_object();
  (void)write_json_atomic(folder / "logs" / std::string(kPendingCrashFileName), w.take());
}

std::optional<std::string> last_crash_dump_name() {
  // A lock that cannot be had reads the same as no dump written yet.
  auto l = last_dump_slot().lock();
  if (!l) return std::nullopt;
  return **l;
}

void install_crash_panic_hook(const fs::path& data_dir) {
  const fs::path* expected = nullptr;
  auto* mine = new fs::path(data_dir); // lives for the process
  // The first caller's folder stays for the process and is never freed, so readers need no lock. A
  // later caller deletes its copy, though the log below still moves to its folder.
  if (!g_crash_data_dir.compare_exchange_strong(expected, mine)) delete mine;
  (void)create_private_directories(data_dir / "core");
  const fs::path log = data_dir / "core" / std::string(kCrashLogFileName);
  // The fatal-signal path writes beside whatever log is current, a profile's included.
  set_log_file_observer(follow_log_file);
  // The data folder and the observer are set before this call because follow_log_file needs the
  // folder: this log lies in "core", not in "logs".
  set_log_file(log, std::nullopt);
  if (g_installed.exchange(true)) return;
  const std::string_view version = update::CURRENT_VERSION;
  // Filled before the handlers are installed, so a signal does not find the version missing.
  std::memcpy(g_version_text, version.data(), std::min(version.size(), sizeof(g_version_text) - 1));
  // A stack overflow leaves no stack for the handler: it runs on one of its own (the main thread's).
  static std::array<char, 64 * 1024> alternate_stack;
  // The buffer is static because the kernel goes on using it after this function returns.
  stack_t ss{};
  ss.ss_sp = alternate_stack.data();
  ss.ss_size = alternate_stack.size();
  (void)::sigaltstack(&ss, nullptr);
  std::set_terminate(on_terminate);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    // SA_RESETHAND gives the same signal its default action once the handler has started, so a
    // fault inside it cannot loop. SA_ONSTACK selects the alternate stack set above.
    sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
    (void)::sigaction(sig, &sa, nullptr);
  }
}

void init_profile_crash_log(const fs::path& folder) {
  ensure_crashes_dir(folder);
  init_crash_log(folder, folder); // the log observer follows it
}

void record_panic(const PanicInfo& info) {
  // A panic inside the hook itself only reaches the standard report.
  if (g_in_hook > 0) return;
  // The catch-all below swallows what the recording throws, so control reaches the matching
  // decrement at the end.
  ++g_in_hook;
  try {
    const std::string report = panic_report(info);
    // Without a current log the whole block is skipped, including dump, marker, diagnostics and
    // count; only the line to standard error remains.
    if (auto log = current_log_file_path()) {
      const std::string at = rfc3339(std::chrono::system_clock::now());
      append(*log, fmt::format("[{}] PANIC: {}\n", at, report));
      append(*log, fmt::format("  at {}:{}\n", info.file, info.line));
      append(*log, info.backtrace + "\n");
      // A report judged peripheral gets no dump and no marker, so it is not offered at the next
      // start, but diagnostics and the telemetry count below still receive it.
      if (is_peripheral_log("panic", report) || is_peripheral_log("panic", info.backtrace)) {
        log_peripheral("panic", report);
      } else {
        // The report folder: the profile's folder for a profile's log ({folder}/logs/crash_log.txt),
        // else the log context; the dump sits in its logs/crashes, where the next start looks.
        std::optional<fs::path> report_dir;
        if (log->parent_path().filename() == "logs") report_dir = log->parent_path().parent_path();
        else if (auto ctx = read_global_log_context()) report_dir = *ctx;
        std::optional<fs::path> dump_dir;
        if (report_dir) dump_dir = *report_dir / "logs" / "crashes";
        else if (log->has_parent_path()) dump_dir = log->parent_path() / "crashes";
        // If the folder cannot be made, the dump is given up and the remaining steps go on.
        if (dump_dir && !create_private_directories(*dump_dir)) dump_dir.reset();
        if (dump_dir) {
          const auto now = std::chrono::system_clock::now();
          const std::string base = crash_dump_name(unix_seconds(now));
          if (auto name = write_new_dump(*dump_dir, base,
                                         pretty_dump(rfc3339(std::chrono::system_clock::now()), report, info.backtrace)))
            if (auto l = last_dump_slot().lock()) **l = *name;
        }
        const auto last = last_crash_dump_name();
        if (report_dir && last) {
          write_pending_crash_marker(*report_dir, *last);
        } else if (const fs::path* data = g_crash_data_dir.load(); data != nullptr && last) {
          // With no report folder, the marker goes to the profile last active according to the
          // registry. The id becomes part of a path, so it is validated first.
          if (auto reg = load_profiles_registry(*data);
              reg && reg->last_active_profile_id && validate_ipc_id("profile_id", *reg->last_active_profile_id))
            write_pending_crash_marker(profiles_dir(*data, *reg->last_active_profile_id), *last);
        }
      }
      record_diagnostic("panic", report);
      // Skipped when this thread already holds the telemetry lock: the hook never waits on itself.
      if (!TelemetryStore::held_by_this_thread()) telemetry_store().record_error("panic", report);
    }
  } catch (...) {
  }
  // Stands outside the try block, so the report is printed even when recording failed partway.
  std::fputs(fmt::format("{}\n", panic_report(info)).c_str(), stderr);
  --g_in_hook;
}

// The views point into text, which must outlive them. "a\r\n\nb\n" gives "a", an empty line and
// "b"; a CR at the very end without an LF is kept.
std::vector<std::string_view> split_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

std::vector<std::string> crash_log_tail(std::size_t max_lines) {
  std::vector<std::string> out;
  if (max_lines == 0) return out;
  auto log = current_log_file_path();
  if (!log) return out;
  auto text = read_to_string_with_retry(*log);
  // Text that is not valid UTF-8 yields no lines at all rather than a partly usable tail.
  if (!text || !is_valid_utf8(*text)) return out;
  const auto lines = split_text_lines(*text);
  // With 100 lines and a limit of 80, copying starts at index 20; a shorter file is taken whole.
  // The lines are copied into strings because the text they point into ends with this function.
  const std::size_t first = lines.size() > max_lines ? lines.size() - max_lines : 0;
  for (std::size_t i = first; i < lines.size(); ++i) out.emplace_back(lines[i]);
  return out;
}

} // namespace vornix
