#include "vornix/blackbox/crash_report.hpp"

#include "vornix/base/file_ops.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/blackbox/blackbox.hpp"
#include "vornix/core/ipc_checks.hpp"
#include "vornix/profiles/paths.hpp"
#include "vornix/profiles/registry.hpp"
#include "vornix/telemetry/crash.hpp"
#include "vornix/telemetry/privacy.hpp"
#include "vornix/telemetry/telemetry.hpp"

namespace vornix {
namespace fs = std::filesystem;

template <>
struct json::Record<PendingCrashMarker> {
  static constexpr std::string_view name = "PendingCrashMarker";
  static constexpr auto fields = std::tuple{json::required("dumpFile", &PendingCrashMarker::dump_file),
                                            json::required("createdAt", &PendingCrashMarker::created_at),
                                            json::required("version", &PendingCrashMarker::version)};
};
template <>
struct json::Record<CrashDumpFile> {
  static constexpr std::string_view name = "CrashDumpFile";
  static constexpr auto fields = std::tuple{json::required("version", &CrashDumpFile::version),
                                            json::required("at", &CrashDumpFile::at),
                                            json::required("message", &CrashDumpFile::message),
                                            json::required("backtrace", &CrashDumpFile::backtrace)};
};

namespace {

fs::path marker_path(const fs::path& folder) { return folder / "logs" / std::string(kPendingCrashFileName); }

// A dump name from the marker is a plain file name; anything else never reaches the file system.
std::optional<fs::path> dump_of(const fs::path& folder, const PendingCrashMarker& m) {
  if (m.dump_file.empty() || m.dump_file == "." || m.dump_file == ".." ||
      m.dump_file.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return std::nullopt;
  return crash_dump_path(folder, m.dump_file);
}

bool dump_exists(const fs::path& folder, const PendingCrashMarker& m) {
  auto p = dump_of(folder, m);
  std::error_code ec;
  return p && fs::is_regular_file(fs::symlink_status(*p, ec));
}

std::optional<fs::path> last_profile_folder(const fs::path& data_dir) {
  auto reg = load_profiles_registry(data_dir);
  if (!reg || !reg->last_active_profile_id || !validate_ipc_id("profile_id", *reg->last_active_profile_id)) return std::nullopt;
  return profiles_dir(data_dir, *reg->last_active_profile_id);
}

bool same_folder(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

} // namespace

std::string pending_crash_report_json(const PendingCrashReport& r) {
  json::Writer w;
  w.begin_object();
  w.key("detected");
  w.boolean(r.detected);
  for (auto [key, value] : {std::pair{"occurredAt", &r.occurred_at}, std::pair{"messagePreview", &r.message_preview},
                            std::pair{"appVersion", &r.app_version}}) {
    w.key(key);
    if (*value) w.string(**value);
    else w.null();
  }
  w.end_object();
  return w.take();
}

std::optional<PendingCrashMarker> read_pending_crash_marker(const fs::path& folder) {
  auto text = read_to_string_with_retry(marker_path(folder));
  if (!text) return std::nullopt;
  auto m = json::from_text<PendingCrashMarker>(*text);
  if (!m) return std::nullopt;
  return *m;
}

Result<CrashDumpFile> parse_crash_dump(std::string_view text) {
  auto v = TRY(json::parse(text));
  if (!v.is_object()) return fail("volcado: no es un objeto");
  return json::read<CrashDumpFile>(v);
}

PendingCrashReport load_pending_crash_report(const fs::path& folder) {
  auto m = read_pending_crash_marker(folder);
  if (!m) return {};
  if (!dump_exists(folder, *m)) {
    std::error_code ec;
    fs::remove(marker_path(folder), ec);
    return {};
  }
  PendingCrashReport r{true, m->created_at, std::nullopt, m->version};
  if (auto text = read_to_string_with_retry(*dump_of(folder, *m))) {
    if (auto dump = parse_crash_dump(*text)) {
      std::string_view first = dump->message;
      first = first.substr(0, first.find('\n'));
      if (first.ends_with('\r')) first.remove_suffix(1);
      r.message_preview = first_code_points(first, 160);
    }
  }
  return r;
}

std::optional<fs::path> find_crash_report_root(const fs::path& data_dir, const fs::path& current) {
  if (auto m = read_pending_crash_marker(current); m && dump_exists(current, *m)) return current;
  auto p = last_profile_folder(data_dir);
  if (!p || same_folder(*p, current)) return std::nullopt;
  if (auto m = read_pending_crash_marker(*p); m && dump_exists(*p, *m)) return p;
  return std::nullopt;
}

void clear_pending_crash(const fs::path& folder) {
  std::error_code ec;
  if (auto m = read_pending_crash_marker(folder))
    if (auto dump = dump_of(folder, *m)) fs::remove(*dump, ec);
  fs::remove(marker_path(folder), ec);
}

PendingCrashReport get_pending_crash_report(const fs::path& data_dir, const fs::path& current) {
  if (auto r = load_pending_crash_report(current); r.detected) return r;
  auto p = last_profile_folder(data_dir);
  if (!p || same_folder(*p, current)) return {};
  return load_pending_crash_report(*p);
}

Status dismiss_crash_report(const fs::path& data_dir, const fs::path& current) {
  auto root = find_crash_report_root(data_dir, current);
  if (!root) return fail(std::string(kNoPendingCrash));
  clear_pending_crash(*root);
  return {};
}

std::string crash_report_payload(const CrashDumpFile& dump, std::string_view install_id, const std::vector<std::string>& tail) {
  std::vector<std::string> trace;
  for (auto line : split_text_lines(dump.backtrace)) {
    if (trace.size() == 48) break;
    trace.push_back(mask_private_text(line));
  }
  std::vector<std::string> log;
  for (const auto& line : tail) log.push_back(mask_private_text(line));
  const std::string message(first_code_points(mask_private_text(dump.message), 1200));
  auto build = [&] {
    std::string joined;
    for (std::size_t i = 0; i < trace.size(); ++i) joined += (i == 0 ? "" : "\n") + trace[i];
    json::Writer w;
    w.begin_object();
    w.key("at");
    w.string(dump.at);
    w.key("backtrace");
    w.string(joined);
    w.key("install_id");
    w.string(install_id);
    w.key("kind");
    w.string("crash_dump");
    w.key("message");
    w.string(message);
    w.key("profile_log_tail");
    w.begin_array();
    for (const auto& l : log) w.string(l);
    w.end_array();
    w.key("version");
    w.string(dump.version);
    w.end_object();
    return w.take();
  };
  std::string text = build();
  // Cut whole lines, so the document stays valid JSON within the support message's limit.
  while (first_code_points(text, kCrashPayloadChars).size() < text.size() && !log.empty()) {
    log.erase(log.begin());
    text = build();
  }
  while (first_code_points(text, kCrashPayloadChars).size() < text.size() && !trace.empty()) {
    trace.pop_back();
    text = build();
  }
  return text;
}

Result<bool> submit_crash_report(const fs::path& data_dir, const fs::path& current, TelemetryStore& store) {
  auto root = find_crash_report_root(data_dir, current);
  if (!root) return fail(std::string(kNoPendingCrash));
  auto m = read_pending_crash_marker(*root);
  if (!m) return fail(std::string(kNoPendingCrash));
  auto text = read_to_string_with_retry(*dump_of(*root, *m));
  if (!text) return fail(std::string(kUnreadableDump));
  auto dump = parse_crash_dump(*text);
  if (!dump) return fail(std::string(kUnreadableDump));
  const std::string payload = crash_report_payload(*dump, load_or_create_install_id(data_dir), crash_log_tail(80));
  const bool sent = store.submit_support_event("crash_dump", payload);
  if (sent) clear_pending_crash(*root);
  return sent;
}

} // namespace vornix
