#include <algorithm>

#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"
#include "vornix/blackbox/diagnostics.hpp"
#include "vornix/core/path_guard.hpp"
#include "vornix/db/database.hpp"
#include "vornix/hardware/hardware.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/runtime/health_metrics.hpp"
#include "vornix/runtime/runtime_state.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/telemetry/crash.hpp"
#include "vornix/telemetry/privacy.hpp"
#include "vornix/update/update_state.hpp"
#include "vornix/update/version.hpp"
#include "vornix/vault/zip.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

std::string pretty(std::string_view compact) {
  auto v = json::parse(compact);
  if (!v) return std::string(compact);
  json::Writer w(true);
  w.value(*v);
  return w.take();
}

// The file the save dialog handed over, and nothing else.
Result<fs::path> checked_destination(AppState& state, const fs::path& dest) {
  std::error_code ec;
  if (dest.empty() || !dest.has_filename()) return fail("destino no válido");
  const fs::path parent = fs::canonical(dest.parent_path().empty() ? fs::path(".") : dest.parent_path(), ec);
  if (ec) return fail(system_error_text(ec));
  const fs::path target = parent / dest.filename();
  if (is_system_path(target)) return fail("destino no válido: carpeta del sistema");
  if (fs::is_symlink(fs::symlink_status(target, ec))) return fail("destino no válido: enlace simbólico");
  if (fs::is_directory(target, ec)) return fail("destino no válido: es una carpeta");
  auto guard = state.path_guard.lock();
  if (!guard) return fail(std::string(kPoisonedLock));
  if (!(*guard)->holds_pick(target, PickKind::Save))
    return fail("destino no autorizado: elige el archivo con el diálogo de guardar");
  return target;
}

} // namespace

std::string masked_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // A line that is not UTF-8 (a crash mid-write) is masked in its readable form.
    out += mask_private_text(is_valid_utf8(line) ? std::string(line) : utf8_lossy(line));
    if (nl == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string config_without_secrets(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::string(text);
  if (auto* party = v->find("party"); party != nullptr && party->is_object()) {
    party->erase("password");
    party->erase("password_hash");
  }
  json::Writer w(true);
  w.value(*v);
  return w.take();
}

Status export_diagnostic_zip(AppState& state, const fs::path& dest) {
  const fs::path target = TRY(checked_destination(state, dest));
  const fs::path& data = state.data_dir;
  auto zip = TRY(ZipWriter::to_file(target));

  json::Writer manifest(true);
  manifest.begin_object();
  manifest.key("app");
  manifest.string("Vornix");
  manifest.key("exportedAt");
  manifest.string(rfc3339(std::chrono::system_clock::now()));
  manifest.key("kind");
  manifest.string("diagnostic");
  manifest.key("version");
  manifest.string(update::CURRENT_VERSION);
  manifest.end_object();
  TRY(zip_add_file(zip, "manifest.json", manifest.take()));
  std::error_code ec;

  // The logs hold what errors said: paths, names, what the page reported. They leave masked as telemetry masks.
  std::string tail;
  for (const auto& line : crash_log_tail(200)) tail += mask_private_text(line) + "\n";
  TRY(zip_add_file(zip, "crash_log_tail.txt", tail));
  if (auto log = current_log_file_path(); log && fs::is_regular_file(*log, ec)) {
    auto text = read_file_with_retry(*log);
    if (!text) return fail("no se pudo leer " + path_to_text(*log));
    TRY(zip_add_file(zip, "crash_log.txt",
                     masked_log_text(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()))));
  }

  const fs::path config = data / "vornix_config.json";
  if (fs::is_regular_file(config, ec)) {
    auto text = read_to_string_with_retry(config);
    if (!text) return fail("no se pudo leer " + path_to_text(config));
    TRY(zip_add_file(zip, "vornix_config.json", config_without_secrets(*text)));
  }
  TRY(zip_add_optional_file(zip, data / "party_audit.jsonl", "party_audit.jsonl"));
  TRY(zip_add_file(zip, "vornix-health.json", pretty(serialize_health_metrics(load_health_metrics(data)))));
  TRY(zip_add_file(zip, "vornix-runtime.json", pretty(serialize_runtime_state(load_runtime_state(data)))));
  if (auto update_state = update::load_update_state(data))
    TRY(zip_add_file(zip, "vornix-update-state.json", pretty(update::serialize_update_state(*update_state))));
  TRY(zip_add_file(zip, "hardware.json", pretty(serialize_hardware_profile(probe_hardware_profile()))));
  TRY(zip_add_file(zip, "system_resources.json", json::to_text(sample_system_resources(), json::Style::Pretty)));
  {
    std::optional<SqliteHealth> sqlite;
    if (auto db = lock_db(state.db)) {
      if (auto h = probe_sqlite_health((*db)->writer)) sqlite = *h;
    }
    if (sqlite) TRY(zip_add_file(zip, "sqlite_stats.json", sqlite_health_json(*sqlite, true)));
  }
  if (auto health = compute_engine_health(state)) TRY(zip_add_file(zip, "engine_health.json", engine_health_json(*health, true)));
  TRY(zip.finish());
  return {};
}

} // namespace vornix
