#include "vornix/logging/log.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <vector>

namespace vornix {
namespace fs = std::filesystem;

namespace {

std::int64_t whole_seconds(SysTime t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

// Poisoned values read as none.
template <class T> std::optional<T> read_optional(Guarded<std::optional<T>> &g) {
  auto l = g.lock();
  if (!l) return std::nullopt;
  return **l;
}

template <class T> void write_value(Guarded<T> &g, T value) {
  if (auto l = g.lock()) **l = std::move(value);
}

} // namespace

std::string profile_log_tag(const std::optional<std::string> &label) {
  return label ? fmt::format("[Profile-{}] ", *label) : std::string{};
}

std::string ingest_log_line(SysTime now, std::string_view profile_tag, std::string_view message) {
  return fmt::format("[{}] {}INGEST: {}\n", rfc3339(now), profile_tag, message);
}

std::string peripheral_log_line(SysTime now, std::string_view source, std::string_view message) {
  return fmt::format("[{}] EXTERNAL source=external ({}): {}\n", rfc3339(now), source, message);
}

std::string error_log_line(SysTime now, std::string_view profile_tag, std::string_view tag, std::string_view message) {
  return fmt::format("[{}] {}ERROR ({}): {}\n", rfc3339(now), profile_tag, tag, message);
}

std::string info_log_line(SysTime now, std::string_view profile_tag, std::string_view tag, std::string_view message) {
  return fmt::format("[{}] {}INFO ({}): {}\n", rfc3339(now), profile_tag, tag, message);
}

std::string trimmed_log_content(std::string_view text, std::uint64_t old_size, SysTime now) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  std::size_t first = pieces.size() > kLogLinesKept ? pieces.size() - kLogLinesKept : 0;
  std::size_t kept = pieces.size() - first;
  std::string joined;
  for (std::size_t i = first; i < pieces.size(); ++i) {
    if (i != first) joined += '\n';
    joined += pieces[i];
  }
  std::string out = fmt::format("[{}] LOG: rotación automática — archivo anterior {} KB, conservadas {} líneas\n", rfc3339(now),
                                old_size / 1024, kept);
  if (!joined.empty()) {
    out += joined;
    out += '\n';
  }
  return out;
}

bool is_peripheral_log(std::string_view tag, std::string_view message) {
  std::string text;
  text.reserve(tag.size() + 1 + message.size());
  text.append(tag).append("\n").append(message);
  for (char &c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::string_view, 6> kWords = {"discord-rpc",   "discord_rpc", "vornix-discord",
                                                             "rich presence", "zuraziv",     "vornix-zuraziv"};
  for (auto w : kWords)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

std::optional<LogLevel> parse_log_level(std::string_view text) {
  if (text == "debug") return LogLevel::Debug;
  if (text == "info") return LogLevel::Info;
  if (text == "warn") return LogLevel::Warn;
  return std::nullopt;
}

LogEcho LogEcho::from_environment() {
  LogEcho echo{.level = LogLevel::Warn, .write = [](std::string_view line) {
                 std::fwrite(line.data(), 1, line.size(), stderr); // one write per line: lines of threads never mix
               }};
  if (const char* asked = std::getenv(std::string(kLogLevelVariable).c_str()); asked != nullptr && *asked != '\0') {
    if (auto level = parse_log_level(asked)) echo.level = *level;
    else echo.write(fmt::format("vornix: {}={} no es debug, info ni warn; se usa warn\n", kLogLevelVariable, asked));
  }
  return echo;
}

std::string echo_log_line(std::string_view profile_tag, std::string_view kind, std::string_view tag, std::string_view message) {
  if (tag.empty()) return fmt::format("vornix: {}{}: {}\n", profile_tag, kind, message);
  return fmt::format("vornix: {}{} ({}): {}\n", profile_tag, kind, tag, message);
}

LogContext::LogContext(const Clock &clock, FileEnv files) : clock_(clock), files_(files) {
  if (files_.clock == nullptr) files_.clock = &clock_;
}

void LogContext::set_log_file(const fs::path &file, std::optional<fs::path> data_dir) {
  const FileOps &ops = files_.ops ? *files_.ops : real_file_ops();
  (void)make_file_private(file); // appends keep the mode the file has
  if (auto meta = ops.metadata(file); meta && meta->size > kLogTrimThreshold) {
    if (auto bytes = ops.read_file(file)) {
      std::string_view text(reinterpret_cast<const char *>(bytes->data()), bytes->size());
      if (is_valid_utf8(text)) {
        std::string content = trimmed_log_content(text, meta->size, clock_.now());
        auto span = std::span(reinterpret_cast<const std::uint8_t *>(content.data()), content.size());
        (void)ops.write_file(file, span, false);
      }
    }
  }
  write_value(log_file_, std::optional<fs::path>(file));
  write_value(data_dir_, std::move(data_dir));
}

std::optional<fs::path> LogContext::current_log_file_path() { return read_optional(log_file_); }

std::optional<std::string> LogContext::current_log_file_path_string() {
  auto p = current_log_file_path();
  if (!p) return std::nullopt;
  return path_to_text(*p);
}

std::optional<fs::path> LogContext::current_log_data_dir() { return read_optional(data_dir_); }

void LogContext::set_profile_log_context(std::optional<std::string> label) { write_value(profile_, std::move(label)); }

std::string LogContext::current_profile_log_tag() { return profile_log_tag(read_optional(profile_)); }

bool LogContext::admit(Guarded<Slot> &slot, std::string key, std::int64_t window) {
  const std::int64_t now = whole_seconds(clock_.now());
  auto l = slot.lock();
  if (!l) return true; // a broken slot only loses the repeat check
  Slot &s = **l;
  // A clock set back gives a negative difference, which still counts as a repeat.
  if (s.set && s.key == key && now - s.secs <= window) return false;
  s = Slot{.key = std::move(key), .secs = now, .set = true};
  return true;
}

void LogContext::append_line(const fs::path &file, const std::string &line) { (void)append_to_file(file, line, files_); }

void LogContext::echo(LogLevel level, std::string_view kind, std::string_view tag, std::string_view message) {
  const std::string profile = current_profile_log_tag();
  auto l = echo_.lock();
  if (!l || !(*l)->write || level < (*l)->level) return;
  (*l)->write(echo_log_line(profile, kind, tag, message));
}

void LogContext::set_log_echo(LogEcho echo) { write_value(echo_, std::move(echo)); }

void LogContext::write_log_line(std::string_view message) {
  if (message.starts_with(kDroppedIngestPrefix)) return;
  if (!admit(last_ingest_, std::string(message), kIngestRepeatWindowSecs)) return;
  echo(LogLevel::Info, "INGEST", {}, message);
  auto file = current_log_file_path();
  if (!file) return;
  append_line(*file, ingest_log_line(clock_.now(), current_profile_log_tag(), message));
}

void LogContext::log_peripheral(std::string_view source, std::string_view message) {
  echo(LogLevel::Debug, "EXTERNAL", source, message);
  auto file = current_log_file_path();
  if (!file) return;
  fs::path target = file->parent_path() / kPeripheralLogFileName;
  append_line(target, peripheral_log_line(clock_.now(), source, message));
}

void LogContext::log_error(std::string_view tag, std::string_view message) {
  if (is_peripheral_log(tag, message)) {
    log_peripheral(tag, message);
    return;
  }
  if (!admit(last_error_, fmt::format("{}:{}", tag, message), kErrorRepeatWindowSecs)) return;
  echo(LogLevel::Warn, "ERROR", tag, message);
  auto file = current_log_file_path();
  if (!file) return;
  append_line(*file, error_log_line(clock_.now(), current_profile_log_tag(), tag, message));
  ErrorTelemetryHook hook;
  if (auto l = telemetry_.lock()) hook = **l;
  if (hook) hook(tag, message);
}

void LogContext::log_info(std::string_view tag, std::string_view message) {
  if (is_peripheral_log(tag, message)) {
    log_peripheral(tag, message);
    return;
  }
  if (!admit(last_info_, fmt::format("info:{}:{}", tag, message), kErrorRepeatWindowSecs)) return;
  echo(LogLevel::Info, "INFO", tag, message);
  auto file = current_log_file_path();
  if (!file) return;
  append_line(*file, info_log_line(clock_.now(), current_profile_log_tag(), tag, message));
}

void LogContext::set_error_telemetry_hook(ErrorTelemetryHook hook) { write_value(telemetry_, std::move(hook)); }

LogContext &process_log() {
  static LogContext context;
  return context;
}

namespace {

std::mutex& observer_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(const fs::path&)>& observer_slot() {
  static std::function<void(const fs::path&)> observer;
  return observer;
}

} // namespace

void set_log_file_observer(std::function<void(const fs::path& file)> observer) {
  std::lock_guard lock(observer_mutex());
  observer_slot() = std::move(observer);
}

void set_log_file(const fs::path &file, std::optional<fs::path> data_dir) {
  process_log().set_log_file(file, std::move(data_dir));
  std::function<void(const fs::path&)> observer;
  {
    std::lock_guard lock(observer_mutex());
    observer = observer_slot();
  }
  if (observer) observer(file);
}
void init_crash_log(const fs::path& folder, std::optional<fs::path> data_dir) {
  const fs::path logs = folder / "logs";
  (void)create_private_directories(logs);
  set_log_file(logs / std::string(kCrashLogFileName), std::move(data_dir));
}
std::optional<fs::path> current_log_file_path() { return process_log().current_log_file_path(); }
std::optional<std::string> current_log_file_path_string() { return process_log().current_log_file_path_string(); }
std::optional<fs::path> current_log_data_dir() { return process_log().current_log_data_dir(); }
std::optional<fs::path> read_global_log_context() { return process_log().current_log_data_dir(); }
void set_profile_log_context(std::optional<std::string> label) { process_log().set_profile_log_context(std::move(label)); }
std::string current_profile_log_tag() { return process_log().current_profile_log_tag(); }
void write_log_line(std::string_view message) { process_log().write_log_line(message); }
void log_peripheral(std::string_view source, std::string_view message) { process_log().log_peripheral(source, message); }
void log_error(std::string_view tag, std::string_view message) { process_log().log_error(tag, message); }
void log_info(std::string_view tag, std::string_view message) { process_log().log_info(tag, message); }
void set_error_telemetry_hook(ErrorTelemetryHook hook) { process_log().set_error_telemetry_hook(std::move(hook)); }
void set_log_echo(LogEcho echo) { process_log().set_log_echo(std::move(echo)); }

} // namespace vornix
