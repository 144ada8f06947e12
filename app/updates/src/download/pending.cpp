#include "vornix/updates/pending.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/time.hpp"
#include "vornix/update/version.hpp"
#include "vornix/updates/download.hpp"
#include "vornix/updates/installer.hpp"

namespace vornix::updates {

namespace fs = std::filesystem;
using update::UpdatePhase;

namespace {

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec); // links followed
}

bool has_delta_record(const fs::path& p) { return is_file(p / "delta-install.json"); }

Status smoke_library(const fs::path& db) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> conn(raw, sqlite3_close);
  if (rc != SQLITE_OK) return fail(Error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)).context("abrir DB read-only"));
  char* message = nullptr;
  if (sqlite3_exec(conn.get(), "SELECT 1", nullptr, nullptr, &message) != SQLITE_OK) {
    Error e(message ? message : sqlite3_errmsg(conn.get()));
    sqlite3_free(message);
    return fail(e.context("smoke DB"));
  }
  return {};
}

} // namespace

std::optional<std::string> find_ready_pending_install(const fs::path& data_dir, std::string_view version) {
  auto state = update::load_update_state(data_dir);
  if (!state || !state->pending_version || *state->pending_version != version || !state->pending_installer_path)
    return std::nullopt;
  const fs::path p = *state->pending_installer_path;
  if (is_file(p)) {
    if (names_package_file(p) && !is_msi_package(p)) return std::nullopt;
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    if (ec || size == 0) return std::nullopt;
    return p.string();
  }
  if (has_delta_record(p) || state->pending_native_install) return p.string();
  return std::nullopt;
}

Status set_update_phase(const fs::path& data_dir, UpdatePhase phase) {
  return update::update_update_state(data_dir, [&](update::VornixUpdateState& s) { s.phase = phase; });
}

Status check_pending_install_ready(const fs::path& data_dir, const fs::path& library_db) {
  const auto state = TRY(update::load_update_state(data_dir));
  if (state.pending_native_install) return {};
  if (!state.pending_installer_path) return fail("sin instalador pendiente");
  const fs::path p = *state.pending_installer_path;
  if (has_delta_record(p)) return {};
  std::error_code ec;
  const auto st = fs::status(p, ec);
  if (!fs::exists(st) || fs::is_directory(st)) return fail("instalador pendiente no encontrado");
  const auto size = fs::file_size(p, ec);
  if (ec) return fail(Error::from_code(ec, p.string()).context("metadata instalador"));
  if (size < MIN_INSTALLER_BYTES) return fail("instalador demasiado pequeño — posible corrupción");
  TRY_CTX("pre-flight integridad SHA-256", preflight_installer(p, state.pending_sha256));
  if (!state.pending_sha256) return fail("falta checksum SHA-256; vuelve a descargar la actualización");
  const fs::path db = library_db.empty() ? data_dir / "vornix.db" : library_db;
  if (fs::exists(db, ec)) TRY(smoke_library(db));
  return {};
}

Status sanitize_pending_update_state(const fs::path& data_dir) {
  const auto hold = TRY(hold_file(data_dir / update::kUpdateStateFile));
  auto s = TRY(update::load_update_state(data_dir));
  bool mark = false;
  const UpdatePhase read_phase = s.phase;

  if (s.phase == UpdatePhase::Checking || s.phase == UpdatePhase::Downloading) {
    s.phase = UpdatePhase::Idle;
    mark = true;
  }
  if (s.update_paused_until) {
    const auto until = parse_rfc3339(*s.update_paused_until);
    if (until && *until <= std::chrono::system_clock::now()) {
      s.update_paused_until.reset();
      s.consecutive_download_failures = 0;
      s.last_download_error.reset();
      if (read_phase == UpdatePhase::Paused) s.phase = UpdatePhase::Idle;
      mark = true;
    }
  }

  if (s.pending_installer_path) {
    const fs::path p = *s.pending_installer_path;
    bool usable = s.pending_native_install || is_file(p) ? true : has_delta_record(p);
    if (is_file(p) && names_package_file(p) && !is_msi_package(p)) {
      std::error_code ec;
      fs::remove(p, ec);
      usable = false;
    }
    if (!usable) {
      if (!s.pending_version) {
        s.pending_installer_path.reset();
        s.phase = UpdatePhase::Idle;
        mark = true;
      } else if (update::is_newer_version(update::CURRENT_VERSION, *s.pending_version)) {
        s.pending_installer_path.reset();
        s.pending_version.reset();
        s.pending_download_kind.reset();
        s.pending_sha256.reset();
        s.pending_native_install = false;
        s.phase = UpdatePhase::Idle;
        s.last_download_error = std::string(kBrokenInstallerMessage);
        mark = true;
      }
    }
  }

  const fs::path pending = pending_dir(data_dir);
  std::error_code ec;
  if (fs::is_directory(pending, ec)) {
    for (fs::directory_iterator it(pending, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path entry = it->path();
      if (names_package_file(entry) && is_file(entry) && !is_msi_package(entry)) {
        std::error_code rm;
        fs::remove(entry, rm);
        mark = true;
      }
    }
    struct stat st {};
    if (::stat(pending.c_str(), &st) == 0) {
      const std::int64_t now = unix_seconds(std::chrono::system_clock::now());
      const std::int64_t age = st.st_mtim.tv_sec > now ? 0 : now - st.st_mtim.tv_sec;
      std::error_code pec;
      if (age > STALE_READY_AGE_SECONDS - 1 && s.pending_version &&
          update::is_newer_version(update::CURRENT_VERSION, *s.pending_version) && s.phase == UpdatePhase::Ready &&
          s.pending_installer_path && !fs::exists(*s.pending_installer_path, pec)) {
        s.pending_version.reset();
        s.pending_installer_path.reset();
        s.phase = UpdatePhase::Idle;
        mark = true;
      }
    }
  }

  if (mark) return update::save_update_state(data_dir, s);
  return {};
}

} // namespace vornix::updates
