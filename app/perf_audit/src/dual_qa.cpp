/*
 * Builds a throwaway installation with two profiles, puts it through a fixed series of cases and
 * turns the results into a text report. The cases share what lies on disk below one root, so their
 * order matters: the dirty transition leaves an unfinished switch journal, maintenance runs with
 * it in place, and the recovery case completes and clears it. Likewise, the metadata case looks in
 * profile B for the track the earlier bridge copied there. A case that fails is recorded and the
 * next one still runs; only a failed setup ends the series early.
 */
#include "vornix/perf_audit/dual_qa.hpp"

#include <barrier>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/time.hpp"
#include "vornix/config/global_config.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/health.hpp"
#include "vornix/db/history_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/perf_audit/qa_folders.hpp"
#include "vornix/perf_audit/smoke.hpp"
#include "vornix/profiles/commands.hpp"
#include "vornix/profiles/creation.hpp"
#include "vornix/profiles/journal.hpp"
#include "vornix/profiles/manager.hpp"
#include "vornix/profiles/migration.hpp"
#include "vornix/profiles/profile_transfer.hpp"
#include "vornix/profiles/registry.hpp"
#include "vornix/profiles/session.hpp"
#include "vornix/profiles/workspace.hpp"

namespace vornix {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStressTrackId = "track-stress-1";
// Nothing here creates an audio file at this path. The track exists as a database row only, and
// bridge_metadata later finds it in profile B by this same text.
constexpr std::string_view kStressTrackPath = "/music/qa/stress-track.mp3";

// What set_up hands to the cases, which take it as const. The registry is a snapshot loaded after
// the last save in set_up, so changes a case makes on disk do not show up in it.
struct DualQaFixture {
  fs::path root;
  ProfileEntry a;
  ProfileEntry b;
  ProfilesRegistry registry;
};

std::string yes_no(bool b) { return b ? "true" : "false"; }

fs::path database_of(const fs::path& root, const ProfileEntry& entry) { return profile_paths(root, entry.id).database; }

// Opens the file at the path itself, not a duplicate, so writes through the handle land in the
// profile's own database.
Result<Database> open_audited_copy(const fs::path& path) {
  auto db = TRY(open_database(path));
  apply_mmap_pragma(db);
  return db;
}

Result<DualQaFixture> set_up(const fs::path& root) {
  // Whatever already lies at the root is deleted first, because the exclusive creation on the next
  // line refuses a folder that exists.
  qa::remove_tree(root);
  TRY(qa::create_folder_exclusively(root));
  TRY(ensure_global_config(root));
  auto a = TRY(create_profile_entry(root, "Perfil A", "#7c3aed"));
  auto b = TRY(create_profile_entry(root, "Perfil B", "#ec4899"));
  {
    auto db = TRY(open_audited_copy(a.paths.database));
    Track t{.id = std::string(kStressTrackId),
            .title = "Stress QA Track",
            .artist = "Vornix QA",
            .album = "Dual Stress",
            .year = 2024,
            .genre = SharedText("Test"),
            .duration_secs = 210.0,
            .file_path = std::string(kStressTrackPath),
            .bitrate = 320,
            .format = "mp3",
            .created_at = rfc3339(std::chrono::system_clock::now()),
            .replaygain_lufs = -14.2,
            .bpm = 128.0};
    TRY(upsert_track(db, t));
    // The finished listen session gives the bridge something to copy: data_bridge fails when the
    // number of copied sessions is zero.
    const auto session = TRY(insert_listen_session(db, kStressTrackId));
    TRY(update_listen_session_progress(db, session, 120.0, true));
    auto registry = TRY(load_profiles_registry(root));
    // Registering a profile turns the dual mode on.
    registry.dual_enabled = true;
    // cold_start expects this choice to be restored without the identity gate, so it has to be
    // saved before any case runs.
    set_last_active_profile_id(registry, a.entry.id);
    TRY(save_profiles_registry(root, registry));
  }
  // Loaded again from disk, so the fixture carries the registry as it was really stored.
  auto registry = TRY(load_profiles_registry(root));
  return DualQaFixture{.root = root, .a = std::move(a.entry), .b = std::move(b.entry), .registry = std::move(registry)};
}

// Starts a fresh manager on the prepared root, as a program launch would. It passes when dual mode
// is on, no gate is asked for, a profile is restored and the manager holds a session. The
// workspace must also differ from the root itself; both paths are compared as normalised text,
// without touching the disk.
DualQaCase cold_start(const DualQaFixture& f) {
  ProfileManager pm(f.root);
  auto plan = plan_startup(pm);
  if (!plan) return {"cold_start_identity_gate", false, plan.error().message()};
  bool ok = false;
  if (plan->dual_enabled && !plan->needs_identity_gate && plan->restored_profile_id && current_profile_session(pm))
    ok = plan->workspace_dir.lexically_normal() != f.root.lexically_normal();
  std::optional<std::string> session;
  if (auto s = current_profile_session(pm)) session = s->entry.id;
  return {"cold_start_restores_last_profile", ok,
          fmt::format("gate={} restored={} session={}", yes_no(plan->needs_identity_gate),
                      debug_optional(plan->restored_profile_id), debug_optional(session))};
}

// Copies the stress track from A to B. It runs twice in a series, first in data_bridge and again
// in dirty_transition, so the second call meets a target that has already received the track.
Result<BridgeTrackResult> bridge(const DualQaFixture& f) {
  return bridge_track_between_profiles(f.root, f.registry.profiles, f.a.id, f.b.id, kStressTrackId);
}

DualQaCase data_bridge(const DualQaFixture& f) {
  auto r = bridge(f);
  if (!r) return {"data_bridge", false, fmt::format("bridge falló: {}", r.error().to_string())};
  // A bridge that reports success still fails the case if it copied no session or left B's
  // database unsound.
  const bool sound = r->listen_sessions_copied != 0 && database_is_sound(database_of(f.root, f.b));
  return {"data_bridge", sound,
          fmt::format("metadata + {} sesiones copiadas → {}", r->listen_sessions_copied, r->target_track_id)};
}

// Writes the first phases of a switch from A to B while another thread vacuums A, then checks that
// the journal names B as the pending target and both databases are intact. The journal is left
// unfinished on purpose for the cases that follow.
DualQaCase dirty_transition(const DualQaFixture& f) {
  (void)clear_switch_journal(f.root);
  // Both threads wait here for each other, so the VACUUM and the journal writes start at about the
  // same moment and can overlap.
  std::barrier together(2);
  std::thread vacuum([&] {
    together.arrive_and_wait();
    // The outcome of the VACUUM is dropped; the case judges only the state of the databases
    // afterwards.
    if (auto db = open_audited_copy(database_of(f.root, f.a))) (void)db->writer.execute_batch("VACUUM;");
  });
  together.arrive_and_wait();
  // The list stops before DbMounted and Complete, which journal_recovery appends later. The last
  // entry must therefore read back as vault_wiped.
  const TransitionPhase phases[] = {{TransitionPhase::Start{.from_profile_id = f.a.id, .to_profile_id = f.b.id}},
                                    {TransitionPhase::AudioCleaned{}},
                                    {TransitionPhase::VaultWiped{}}};
  bool journal = true;
  for (const auto& phase : phases) {
    // Stops at the first failed append, so no later phase is written after a gap.
    if (!append_switch_journal(f.root, phase)) {
      journal = false;
      break;
    }
  }
  // The join comes before the bridge and the integrity checks, so neither of them runs against the
  // VACUUM. No path may return before it, since destroying a joinable std::thread ends the
  // program.
  vacuum.join();
  const bool bridge_ok = bridge(f).has_value();
  auto ghost = detect_ghost_recovery(f.root);
  // Three steps: the detection succeeded, it found something pending, and the target is B.
  const bool ghost_target = ghost && *ghost && (*ghost)->target_profile_id == f.b.id;
  const bool integrity = database_is_sound(database_of(f.root, f.a)) && database_is_sound(database_of(f.root, f.b));
  std::optional<std::string> last_phase;
  if (auto last = read_last_journal_entry(f.root); last && *last) last_phase = std::string(transition_phase_name((*last)->phase));
  return {"dirty_transition_vacuum_switch", last_phase == "vault_wiped" && journal && ghost_target && integrity && bridge_ok,
          fmt::format("journal={} ghost_target={} integrity={} bridge_ok={} last_phase={}", yes_no(journal), yes_no(ghost_target),
                      yes_no(integrity), yes_no(bridge_ok), debug_optional(last_phase))};
}

DualQaCase maintenance(const DualQaFixture& f) {
  auto r = run_profile_maintenance(f.root, f.registry.profiles);
  if (!r) return {"maintenance_after_dirty_journal", false, r.error().message()};
  // Two is the number of profiles set_up creates; a single reported error fails the case even when
  // both were vacuumed.
  return {"maintenance_after_dirty_journal", r->vacuumed_profiles >= 2 && r->errors.empty(),
          fmt::format("VACUUM en {} perfiles, {} errores", r->vacuumed_profiles, r->errors.size())};
}

// True only when the detection succeeds and finds an unfinished switch. A detection that fails
// gives false, the same as an empty journal.
bool ghost_reported(const fs::path& root) {
  auto ghost = detect_ghost_recovery(root);
  return ghost && ghost->has_value();
}

// Continues the journal dirty_transition left at vault_wiped: it appends the two closing phases,
// clears the journal and asks whether anything is still pending. The first step that fails ends
// the case with that step's error.
DualQaCase journal_recovery(const DualQaFixture& f) {
  constexpr std::string_view kName = "journal_recovery_complete";
  if (auto st = append_switch_journal(f.root, {TransitionPhase::DbMounted{.profile_id = f.b.id}}); !st)
    return {std::string(kName), false, st.error().message()};
  if (auto st = append_switch_journal(f.root, {TransitionPhase::Complete{.profile_id = f.b.id}}); !st)
    return {std::string(kName), false, st.error().message()};
  if (auto st = clear_switch_journal(f.root); !st) return {std::string(kName), false, st.error().message()};
  if (ghost_reported(f.root)) return {std::string(kName), false, "Complete escrito pero journal aún incompleto"};
  return {std::string(kName), true, "Complete + journal limpiado"};
}

DualQaCase final_integrity(const DualQaFixture& f) {
  // Both results are taken before they are combined, so the detail line tells the state of B even
  // when A is unsound.
  const bool a = database_is_sound(database_of(f.root, f.a));
  const bool b = database_is_sound(database_of(f.root, f.b));
  return {"final_db_integrity", a && b, fmt::format("A={} B={}", yes_no(a), yes_no(b))};
}

DualQaCase bridge_metadata(const DualQaFixture& f) {
  constexpr std::string_view kName = "bridge_metadata_survives_stress";
  auto db = open_audited_copy(database_of(f.root, f.b));
  if (!db) return {std::string(kName), false, "pista destino no encontrada"};
  // The search goes by file path, so it does not depend on the id the bridge reports for the
  // copied track.
  auto track = get_track_by_file_path(*db, kStressTrackPath);
  if (!track || !*track) return {std::string(kName), false, "pista destino no encontrada"};
  return {std::string(kName), true, fmt::format("{} — {}", (*track)->artist.str(), (*track)->title)};
}

// Relies on journal_recovery having cleared the journal, and asks again after the integrity and
// metadata cases have run.
DualQaCase journal_clean(const DualQaFixture& f) {
  if (ghost_reported(f.root)) return {"journal_clean_after_recovery", false, "journal aún reporta transición pendiente"};
  return {"journal_clean_after_recovery", true, "sin transición incompleta"};
}

DualQaCase round_trip(const DualQaFixture& f) {
  ProfileManager pm(f.root);
  // The lambda returns at the first step that goes wrong, with its text as the error. Every
  // outcome then reaches the leave call below, so no profile stays active in this manager.
  auto steps = [&]() -> std::expected<std::string, std::string> {
    if (auto r = mount_profile(pm, f.a.id, 3); !r) return std::unexpected(r.error().text());
    if (auto r = finish_profile_switch(pm, f.a.id); !r) return std::unexpected(r.error().text());
    // The session must belong to the profile just switched to; a session of some other profile
    // also counts as a failure.
    if (auto s = current_profile_session(pm); !s || s->entry.id != f.a.id) return std::unexpected("sesión A no activa");
    if (auto r = leave_active_profile(pm); !r) return std::unexpected(r.error().text());
    if (current_profile_session(pm)) return std::unexpected("sesión no limpiada tras return");
    if (auto r = mount_profile(pm, f.b.id, 3); !r) return std::unexpected(r.error().text());
    if (auto r = finish_profile_switch(pm, f.b.id); !r) return std::unexpected(r.error().text());
    auto s = current_profile_session(pm);
    if (!s) return std::unexpected("sin sesión tras activar B");
    if (s->entry.id != f.b.id) return std::unexpected(fmt::format("sesión incorrecta: {}", s->entry.id));
    return fmt::format("A→gate→B OK ({})", s->entry.display_name);
  }();
  (void)leave_active_profile(pm);
  if (!steps) return {"activate_return_roundtrip", false, steps.error()};
  return {"activate_return_roundtrip", true, *steps};
}

// Clears the journal first, so the result does not hang on what round_trip left behind. The gate
// must refuse the fixed id and accept profile A, both without a third argument value.
DualQaCase pre_seal(const DualQaFixture& f) {
  ProfileManager pm(f.root);
  (void)clear_switch_journal(f.root);
  const bool bad_id_rejected = !verify_profile_gate(pm, "00000000-0000-0000-0000-000000000000", std::nullopt).has_value();
  const bool journal_clean = !ghost_reported(f.root);
  const bool ok_target = verify_profile_gate(pm, f.a.id, std::nullopt).has_value();
  return {"validate_pre_seal_no_journal", bad_id_rejected && journal_clean && ok_target,
          fmt::format("bad_id_rejected={} journal_clean={} ok_target={}", yes_no(bad_id_rejected), yes_no(journal_clean),
                      yes_no(ok_target))};
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + debug_quoted(items[i]);
  return out + "]";
}

// Works in a random folder of its own and needs nothing from the fixture. A 4096-byte legacy
// database meets a 4-byte one already in the profile, and the case passes when the profile ends up
// with the larger file.
DualQaCase legacy_conflict() {
  constexpr std::string_view kName = "legacy_migration_db_conflict";
  const fs::path legacy = qa::random_folder_path("vornix-qa-migrate-");
  auto outcome = [&]() -> Result<std::string> {
    TRY(qa::create_folder_exclusively(legacy));
    TRY(write_file_with_retry(legacy / "vornix.db", std::string(4096, '\0')));
    TRY(write_file_with_retry(legacy / "vornix-config.json", R"({"profile":{"name":"QA Legacy"}})"));
    ProfileEntry entry = new_profile_entry("Principal", std::nullopt, true);
    entry.slug = slugify_profile_name("Principal");
    const auto paths = TRY(create_profile_workspace(legacy, entry));
    TRY(write_file_with_retry(paths.database, "stub"));
    MigrationReport report;
    TRY(migrate_legacy_file(legacy, paths.root, "vornix.db", report));
    std::error_code ec;
    const auto size = fs::file_size(paths.database, ec);
    if (ec) return fail(Error::from_code(ec, path_to_text(paths.database)));
    // The limit separates the two files: the 4-byte stub gives false, since 4 is below 1001, and
    // the 4096-byte legacy file gives true.
    return fmt::format("conflicts={} resolutions={} kept_large={}", debug_list(report.conflicts), debug_list(report.notes),
                       yes_no(size >= 1001));
  }();
  // Runs after the lambda, so the folder is removed whether the steps succeeded or failed.
  qa::remove_tree(legacy);
  if (!outcome) return {std::string(kName), false, outcome.error().message()};
  // The verdict is read back from the text formatted above, so the kept_large label must stay the
  // same in both places.
  return {std::string(kName), outcome->find("kept_large=true") != std::string::npos, *outcome};
}

} // namespace

bool database_is_sound(const fs::path& db_path) {
  // Judged as found: a file the open would set aside and replace, or make afresh, is not sound.
  std::error_code ec;
  // The status is taken without following links, so a symbolic link is refused even if it points
  // to a good database. A missing file ends here too.
  if (!fs::is_regular_file(fs::symlink_status(db_path, ec))) return false;
  const auto as_found = integrity_check_db_file(db_path);
  if (!as_found || !*as_found) return false;
  // The second check goes through the normal open, so the file must also be usable by the
  // program's own connection.
  auto db = open_audited_copy(db_path);
  if (!db) return false;
  auto checked = integrity_check_db(db->writer);
  return checked && *checked;
}

// A root given by the caller is emptied before the run and removed after it, so it must never hold
// data worth keeping.
std::vector<DualQaCase> run_dual_qa(const std::optional<fs::path>& given_root) {
  const fs::path root = given_root ? *given_root : qa::random_folder_path("vornix-dual-qa-");
  auto fixture = set_up(root);
  if (!fixture) return {{"setup", false, fmt::format("no se pudo preparar instalación Dual: {}", fixture.error().message())}};
  std::vector<DualQaCase> cases{{"setup", true, "2 perfiles + pista con escucha"}};
  const auto& f = *fixture;
  cases.push_back(cold_start(f));
  cases.push_back(data_bridge(f));
  cases.push_back(dirty_transition(f));
  cases.push_back(maintenance(f));
  cases.push_back(journal_recovery(f));
  cases.push_back(final_integrity(f));
  cases.push_back(bridge_metadata(f));
  cases.push_back(journal_clean(f));
  cases.push_back(round_trip(f));
  cases.push_back(pre_seal(f));
  cases.push_back(legacy_conflict());
  qa::remove_tree(root);
  return cases;
}

// The setup counts as a case: a complete run has 12 entries, and with all passed the first line
// ends in 12/12 casos OK.
std::string format_dual_qa_report(const std::vector<DualQaCase>& cases) {
  std::size_t passed = 0;
  for (const auto& c : cases) passed += c.passed ? 1 : 0;
  std::string out = fmt::format("vornix-dual-qa: {}/{} casos OK", passed, cases.size());
  for (const auto& c : cases) out += fmt::format("\n  [{}] {} — {}", c.passed ? "PASS" : "FAIL", c.name, c.detail);
  return out;
}

} // namespace vornix
