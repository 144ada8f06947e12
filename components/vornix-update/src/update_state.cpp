/*
 * Reads, repairs and writes the updater's state file, and turns its channel and phase values into
 * JSON names and back. Loading tries the file as it stands, then its text cut after the last
 * brace, then the defaults, and reports either fallback through a breadcrumb. update_update_state
 * holds the file while it loads, changes and saves; load and save take no hold themselves. The
 * breadcrumb sink is shared by the whole process and guarded by one mutex.
 */
#include "vornix/update/update_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/private_folders.hpp"
#include "vornix/base/text.hpp"
#include "vornix/update/version.hpp"

namespace vornix::update {
namespace fs = std::filesystem;

namespace {

// The position of a name is the numeric value of its enumerator, for reading and writing alike, so
// both tables must keep the order of their enums: stable is 0 and nightly is 2.
constexpr std::array<std::string_view, 3> kChannels = {"stable", "beta", "nightly"};
constexpr std::array<std::string_view, 5> kPhases = {"idle", "checking", "downloading", "ready", "paused"};

template <class E, std::size_t N>
bool read_variant(const json::Value& v, const std::array<std::string_view, N>& names, E& out, json::Fail& f) {
  if (!v.is_string()) {
    f = json::invalid_type(v, "variant identifier");
    return false;
  }
  for (std::size_t i = 0; i < N; ++i)
    if (v.text == names[i]) {
      out = static_cast<E>(i);
      return true;
    }
  std::string expected = "one of ";
  for (std::size_t i = 0; i < N; ++i) expected += (i ? ", `" : "`") + std::string(names[i]) + "`";
  f = json::custom_fail("unknown variant `" + v.text + "`, expected " + expected, v.end);
  return false;
}

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
BreadcrumbSink& sink() {
  static BreadcrumbSink s;
  return s;
}

void breadcrumb(std::string_view name, const std::string& detail) {
  // The sink runs with the mutex held, so it must not raise a breadcrumb or set another sink
  // itself: std::mutex is not recursive, and the thread would block on itself.
  std::lock_guard lock(sink_mutex());
  if (sink()) sink()(name, detail);
  else std::fprintf(stderr, "Vornix Update: %.*s: %s\n", static_cast<int>(name.size()), name.data(), detail.c_str());
}

void apply_schema_rule(VornixUpdateState& s) {
  if (s.schema_versions.database == 0) s.schema_versions.database = 37;
}

} // namespace

VornixUpdateState default_update_state() {
  VornixUpdateState s;
  s.last_run_version = std::string(CURRENT_VERSION);
  return s;
}

void set_update_breadcrumb_sink(BreadcrumbSink s) {
  std::lock_guard lock(sink_mutex());
  sink() = std::move(s);
}

// Helps against extra text after a whole document: {"a":{}}xyz becomes {"a":{}}. The result may
// still be invalid, so load_update_state parses it again before using it.
std::optional<std::string> cut_json_after_last_brace(std::string_view text) {
  const auto brace = text.rfind('}');
  if (brace == std::string_view::npos) return std::nullopt;
  const std::string_view cut = trim_white_space(text.substr(0, brace + 1));
  if (cut.empty()) return std::nullopt;
  return std::string(cut);
}

Result<VornixUpdateState> parse_update_state(std::string_view text) {
  auto s = TRY(json::from_text<VornixUpdateState>(text));
  apply_schema_rule(s);
  return s;
}

std::string serialize_update_state(const VornixUpdateState& state) { return json::to_text(state, json::Style::Pretty); }
std::string serialize_update_backup_entry(const UpdateBackupEntry& entry) { return json::to_text(entry); }

Result<VornixUpdateState> load_update_state(const fs::path& data_dir) {
  const fs::path path = data_dir / kUpdateStateFile;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return default_update_state();
  (void)make_file_private(path);
  // A file that exists but cannot be read is an error, not a reset: update_update_state then stops
  // before it could save defaults over it.
  const std::string text = TRY_CTX("leer vornix-update-state.json", read_to_string_with_retry(path, FileEnv{.attempts = 1}));
  auto parsed = parse_update_state(text);
  if (parsed) return parsed;
  const std::string first = parsed.error().to_string();
  // Keeps the broken text before a repaired state is saved over it. A later corruption overwrites
  // this copy.
  fs::copy_file(path, data_dir / "vornix-update-state.json.corrupt.bak", fs::copy_options::overwrite_existing, ec);
  if (auto cut = cut_json_after_last_brace(text)) {
    if (auto repaired = parse_update_state(*cut)) {
      (void)save_update_state(data_dir, *repaired);
      breadcrumb("update_state_recover", "vornix-update-state.json reparado tras error de parseo: " + first);
      return repaired;
    }
  }
  // The defaults are returned but not written, so the broken file stays in place until the next
  // save.
  breadcrumb("update_state_reset", "vornix-update-state.json inválido, usando estado por defecto: " + first);
  return default_update_state();
}

Status save_update_state(const fs::path& data_dir, const VornixUpdateState& state) {
  return write_json_atomic(data_dir / kUpdateStateFile, serialize_update_state(state), FileEnv{.attempts = 1});
}

Status update_update_state(const fs::path& data_dir, const std::function<void(VornixUpdateState&)>& change) {
  std::error_code ec;
  make_private_directories(data_dir, ec);
  // Lives until the function returns, so that load, change and save all happen under it. The
  // folder is made first because the held file lies inside it.
  const auto hold = TRY(hold_file(data_dir / kUpdateStateFile));
  VornixUpdateState state = TRY(load_update_state(data_dir));
  change(state);
  return save_update_state(data_dir, state);
}

} // namespace vornix::update

namespace vornix::json {

bool Codec<update::UpdateChannel>::read(const Value& v, update::UpdateChannel& out, Fail& f) {
  return update::read_variant(v, update::kChannels, out, f);
}
void Codec<update::UpdateChannel>::write(Writer& w, update::UpdateChannel c) {
  w.string(update::kChannels[static_cast<std::size_t>(c)]);
}
bool Codec<update::UpdatePhase>::read(const Value& v, update::UpdatePhase& out, Fail& f) {
  return update::read_variant(v, update::kPhases, out, f);
}
void Codec<update::UpdatePhase>::write(Writer& w, update::UpdatePhase p) {
  w.string(update::kPhases[static_cast<std::size_t>(p)]);
}

} // namespace vornix::json
