// The safe-mode start: a reduced state around an empty recovery database, no library, no workers.

#include <cstdio>

#include "setup_internal.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/oxe/output.hpp"
#include "vornix/platform/folders.hpp"

namespace vornix::shell_detail {
namespace fs = std::filesystem;

namespace {

// Names the empty database that stands in for vornix.db, so this start never opens the library.
// The removal step spells the -wal and -shm names out in full, so a new name here must be changed
// there too.
constexpr std::string_view kRecoveryStub = ".recovery-stub.db";

Status step_safe_crash_log(SetupContext& ctx) {
  set_log_file(platform::core_dir(ctx.data_dir) / std::string(kCrashLogFileName), ctx.data_dir);
  return {};
}

Status step_safe_mode_notice(SetupContext&) {
  std::fputs("Vornix: modo seguro de recuperación (sin biblioteca ni motor de audio)\n", stderr);
  return {};
}

Status step_remove_recovery_stub(SetupContext& ctx) {
  // Errors are dropped: on a first safe start none of the three files exists, and that must not
  // stop it.
  std::error_code ec;
  fs::remove(ctx.data_dir / kRecoveryStub, ec);
  // Companions of an earlier stub would be replayed into the new file.
  fs::remove(ctx.data_dir / ".recovery-stub.db-wal", ec);
  fs::remove(ctx.data_dir / ".recovery-stub.db-shm", ec);
  return {};
}

Status step_recovery_database(SetupContext& ctx) {
  ctx.db_path = ctx.data_dir / kRecoveryStub;
  // Unlike the library step of the normal start, there is no read-only or in-memory fallback: a
  // failed open fails this step.
  auto db = TRY_CTX("recovery stub db", open_database(ctx.db_path, {.clock = &ctx.clock}));
  apply_mmap_pragma(db);
  ctx.db = share_database(std::move(db));
  return {};
}

Status step_safe_core_services(SetupContext& ctx) {
  ctx.output_backend = std::make_shared<OxeOutputBackend>();
  ctx.profile_manager = std::make_shared<ProfileManager>(ctx.data_dir, ProfileManagerOptions{.clock = &ctx.clock});
  // register_state dereferences the bus and the path guard unchecked and moves both out, so this
  // step and the path guard step must come before "state".
  ctx.event_bus = TRY(create_event_bus(kEventBusCapacity, ctx.clock));
  ctx.flight_recorder = create_flight_recorder(kFlightRecorderCapacity, ctx.clock);
  return {};
}

Status step_safe_path_guard(SetupContext& ctx) {
  // No configuration is read for a music folder: the data folder takes its place, here and in the
  // registered state.
  ctx.music_root = ctx.data_dir;
  ctx.path_guard.emplace(create_path_guard(ctx.data_dir, ctx.data_dir, std::nullopt));
  return {};
}

Status step_safe_party_records(SetupContext& ctx) {
  ctx.node_id = uuid_v4();
  return {};
}

Status step_safe_state(SetupContext& ctx) {
  return register_state(ctx, {.current_data_dir = ctx.data_dir, .music_root = ctx.data_dir, .safe_mode = true});
}

// Order matters: the old stub goes before the database opens, and "state" comes last because it
// gathers what the earlier steps left in ctx.
constexpr Step kSafeModeSteps[] = {
    {"crash_hook", nullptr, "salud y diagnóstico"},
    {"crash_log", step_safe_crash_log},
    {"safe_mode_notice", step_safe_mode_notice},
    {"update_recover", nullptr, "actualizaciones"},
    {"remove_recovery_stub", step_remove_recovery_stub},
    {"recovery_database", step_recovery_database},
    {"core_services", step_safe_core_services},
    {"path_guard", step_safe_path_guard},
    {"vault", nullptr, "bóveda"},
    {"party_records", step_safe_party_records},
    {"identity_sync_state", nullptr, "identidad"},
    {"state", step_safe_state},
};

} // namespace

std::span<const Step> safe_mode_steps() { return kSafeModeSteps; }

} // namespace vornix::shell_detail
