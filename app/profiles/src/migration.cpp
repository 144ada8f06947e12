#include "vornix/profiles/migration.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <system_error>
#include <tuple>

#include "paths_files.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/private_folders.hpp"
#include "vornix/config/config.hpp"
#include "vornix/config/global_config.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/sql.hpp"
#include "vornix/profiles/creation.hpp"
#include "vornix/profiles/creation_pin_hash.hpp"
#include "vornix/profiles/gates.hpp"
#include "vornix/profiles/manifest.hpp"
#include "vornix/profiles/session.hpp"
#include "vornix/profiles/workspace.hpp"

namespace vornix {

namespace fs = std::filesystem;

namespace {

// The live configuration goes with the older one it supersedes, so preferences and the music folder
// follow the library.
constexpr std::array<std::string_view, 9> kLegacyFiles = {
    "vornix.db",          "vault.json",           "vornix-config.json",  "vornix_config.json", "identity.json",
    "vornix-health.json", "telemetry-state.json", "vornix-runtime.json", "playback-state.json"};
constexpr std::string_view kLegacyDatabase = "vornix.db";
constexpr std::array<std::string_view, 2> kDatabaseCompanions = {"-wal", "-shm"};
constexpr std::array<std::string_view, 4> kLegacyFolders = {"wallpaper", "brain", "precompute", "ingest"};

bool attributes_readable(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

std::optional<std::string> configured_profile_name(const fs::path& config) {
  if (!attributes_readable(config)) return std::nullopt;
  auto text = read_to_string_with_retry(config);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* profile = value->find("profile");
  if (profile == nullptr || !profile->is_object()) return std::nullopt;
  const json::Value* name = profile->find("name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  return name->text;
}

// The live configuration's profile name, else the older file's, else "Principal".
std::string legacy_display_name(const fs::path& data_dir) {
  for (std::string_view file : {kConfigFileName, kLegacyConfigFileName})
    if (auto name = configured_profile_name(data_dir / file)) return std::move(*name);
  return "Principal";
}

fs::path with_suffix(const fs::path& p, std::string_view suffix) { return fs::path(p.native() + std::string(suffix)); }

bool has_companions(const fs::path& db) {
  for (auto suffix : kDatabaseCompanions)
    if (attributes_readable(with_suffix(db, suffix))) return true;
  return false;
}

// Folds the legacy library's write-ahead log into its main file, so that the file moved holds every
// committed change. A file SQLite cannot open is moved as it is, its companions with it.
void checkpoint_legacy_database(const fs::path& db) {
  if (!attributes_readable(db)) return;
  auto conn = sql::Connection::open(db, sql::OpenMode::ReadWriteCreate);
  if (!conn) return;
  (void)conn->execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
}

std::uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

std::string bytes_or_empty(const fs::path& p) {
  auto bytes = real_file_ops().read_file(p);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

Status rename_one(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return fail(Error::from_code(ec));
  return {};
}

// A database's -wal and -shm go wherever it goes; stale ones at the target are dropped, since SQLite
// would apply them to the file that arrives.
Status rename_path(const fs::path& from, const fs::path& to, bool database = false) {
  TRY(rename_one(from, to));
  if (!database) return {};
  for (auto suffix : kDatabaseCompanions) {
    const fs::path src = with_suffix(from, suffix);
    const fs::path dst = with_suffix(to, suffix);
    std::error_code ec;
    if (attributes_readable(src)) {
      TRY(rename_one(src, dst));
    } else {
      fs::remove(dst, ec);
    }
  }
  return {};
}

} // namespace

Status migrate_legacy_file(const fs::path& data_dir, const fs::path& profile_root, std::string_view name,
                           MigrationReport& report) {
  const fs::path src = data_dir / name;
  const fs::path dst = profile_root / name;
  const bool database = name == kLegacyDatabase;
  if (!attributes_readable(src)) return {};
  if (!attributes_readable(dst)) {
    TRY_CTX(fmt::format("mover {} → {}", path_to_text(src), path_to_text(dst)), rename_path(src, dst, database));
    report.moved.emplace_back(name);
    return {};
  }
  report.conflicts.emplace_back(name);
  const std::uint64_t s = size_or_zero(src);
  const std::uint64_t w = size_or_zero(dst);
  const std::string orphan_name = fmt::format("{}.legacy-orphan", name);
  const fs::path orphan = data_dir / orphan_name;
  if (s > w) {
    fs::path backup = dst;
    backup.replace_extension("vornix-migrate-backup");
    if (attributes_readable(dst)) (void)rename_path(dst, backup, database);
    TRY_CTX(fmt::format("reemplazar {} en workspace con copia legacy", name), rename_path(src, dst, database));
    report.moved.push_back(fmt::format("{} (conflict→legacy reemplazó workspace)", name));
    report.notes.push_back(
        fmt::format("{}: legacy app_root ({} B) > workspace ({} B); backup en .vornix-migrate-backup", name, s, w));
  } else if (s < w) {
    TRY_CTX(fmt::format("archivar orphan legacy {}", name), rename_path(src, orphan, database));
    report.notes.push_back(fmt::format("{}: workspace ({} B) conservado; orphan en {}", name, w, orphan_name));
  } else if (bytes_or_empty(src) != bytes_or_empty(dst) || (database && has_companions(src))) {
    // Uncheckpointed changes beside an equal main file still make the copies differ.
    (void)rename_path(src, orphan, database);
    report.notes.push_back(fmt::format("{}: mismo tamaño, contenido distinto; orphan en app_root", name));
  } else {
    std::error_code ec;
    fs::remove(src, ec);
    report.notes.push_back(fmt::format("{}: copias idénticas; eliminado duplicado en app_root", name));
  }
  return {};
}

namespace {

void move_legacy_folder(const fs::path& data_dir, const fs::path& profile_root, std::string_view name,
                        MigrationReport& report) {
  const fs::path src = data_dir / name;
  const fs::path dst = profile_root / name;
  std::error_code ec;
  if (!fs::is_directory(src, ec)) return;
  if (attributes_readable(dst)) {
    report.conflicts.push_back(fmt::format("{}/", name));
    report.notes.push_back(fmt::format("{}/: se conservó el del workspace; app_root sin mover", name));
    return;
  }
  if (rename_path(src, dst)) report.moved.push_back(fmt::format("{}/", name));
}

Result<ProfileEntry> parse_migration_marker(const fs::path& marker) {
  auto text = TRY_CTX(fmt::format("leer {}", path_to_text(marker)), read_profile_text(marker));
  auto entry = TRY_CTX(fmt::format("parsear {}", path_to_text(marker)), parse_strict_json<ProfileEntry>(text));
  if (!is_plain_profile_id(entry.id)) return fail(fmt::format("parsear {}: id de perfil no válido", path_to_text(marker)));
  return entry;
}

// The entry a migration recorded before it moved anything, when one was left unfinished. A record
// that does not read is kept aside and the start goes on without it.
std::optional<ProfileEntry> read_migration_marker(const fs::path& data_dir, const Clock& clock) {
  const fs::path marker = data_dir / kMigrationMarkerFileName;
  if (!path_exists_nofollow(marker)) return std::nullopt;
  auto entry = parse_migration_marker(marker);
  if (entry) return std::move(*entry);
  // Without a copy the record stays where it is; this start and the next go on without it all the same.
  auto kept = keep_damaged_file_aside(marker, {.clock = &clock});
  std::error_code ec;
  if (kept) fs::remove(marker, ec);
  std::fprintf(stderr, "%s; %s\n", entry.error().message().c_str(),
               kept ? fmt::format("copia en {}", path_to_text(*kept)).c_str()
                    : fmt::format("no se pudo apartar: {}", kept.error().message()).c_str());
  return std::nullopt;
}

// A data folder the start opened as one library without profiles is recorded as such (an empty
// registry with profiles off), so that the library it then holds is never taken for an older
// installation to migrate.
Status record_single_library(const fs::path& data_dir) {
  if (auto saved = save_root_manifest(data_dir, ProfilesRegistry{}); !saved) return fail(saved.error().to_error());
  return {};
}

// Answered "Continuar sin perfiles" before any registry was written.
bool single_library_chosen(const fs::path& data_dir) {
  auto global = load_global_config(data_dir);
  return global && global->dual_onboarding_complete;
}

Result<MigrationReport> migrate_legacy(const fs::path& data_dir, std::optional<ProfileEntry> resumed) {
  MigrationReport report;
  ProfileEntry entry = resumed ? std::move(*resumed) : new_profile_entry(legacy_display_name(data_dir), std::nullopt, true);
  const fs::path marker = data_dir / kMigrationMarkerFileName;
  ProfilePaths paths = profile_paths(data_dir, entry.id);
  checkpoint_legacy_database(data_dir / kLegacyDatabase);
  if (!resumed) {
    TRY_CTX(fmt::format("escribir {}", path_to_text(marker)),
            write_profile_file_atomic(marker, json::to_text(entry, json::Style::Pretty)));
  }
  // A resumed migration keeps the workspace file it already wrote.
  if (!resumed || !attributes_readable(paths.profile_json)) {
    TRY(create_profile_workspace(data_dir, entry));
  } else {
    TRY(ensure_profile_dirs(paths));
  }
  for (auto name : kLegacyFiles) TRY(migrate_legacy_file(data_dir, paths.root, name, report));
  for (auto name : kLegacyFolders) move_legacy_folder(data_dir, paths.root, name, report);

  ProfilesRegistry registry{.schema_version = 1, .dual_enabled = true, .last_active_profile_id = entry.id, .profiles = {entry}};
  if (auto saved = save_root_manifest(data_dir, registry); !saved) return fail(saved.error().to_error());
  std::error_code ec;
  fs::remove(marker, ec);
  report.migrated_profile_id = entry.id;
  report.migrated = true;
  return report;
}

// Tracks, playlists and plays a library file holds: 0 when there is no file, nothing when it does
// not read as a library. An older shape without one of the tables counts that one as empty.
std::optional<std::int64_t> library_content(const fs::path& db) {
  if (!attributes_readable(db)) return 0;
  auto conn = sql::Connection::open(db, sql::OpenMode::ReadWriteCreate);
  if (!conn) return std::nullopt;
  std::int64_t total = 0;
  bool read_any = false;
  for (std::string_view query :
       {"SELECT count(*) FROM tracks", "SELECT count(*) FROM playlists", "SELECT count(*) FROM play_history"}) {
    if (auto n = conn->query_int64(query)) {
      total += *n;
      read_any = true;
    }
  }
  if (!read_any) return std::nullopt;
  return total;
}

// The profile a library that ran before profiles were on goes into: the primary standard one, else
// the first standard one; none when the registry holds no standard profile.
const ProfileEntry* adoption_target(const ProfilesRegistry& registry) {
  const ProfileEntry* first = nullptr;
  for (const auto& e : registry.profiles) {
    if (e.kind != ProfileKind::Standard || !is_plain_profile_id(e.id)) continue;
    if (e.is_primary) return &e;
    if (first == nullptr) first = &e;
  }
  return first;
}

// Profiles switched on over a data folder that already ran one library: that library (tracks,
// playlists, plays) becomes the first profile's. With no standard profile yet, one is made for it,
// named as the migration names it; a primary profile whose own library is still empty takes it in,
// its empty file kept aside. When both hold a library nothing moves. The registry is saved before the
// files move, so a start cut short finds the profile and carries on with it.
Result<std::optional<MigrationReport>> adopt_single_library(const fs::path& data_dir) {
  const fs::path legacy = data_dir / kLegacyDatabase;
  if (!attributes_readable(legacy)) return std::optional<MigrationReport>{};
  auto registry = load_profiles_registry(data_dir);
  // A registry that does not read is rebuilt elsewhere; profiles off with none is the one library in use.
  if (!registry || (!registry->dual_enabled && registry->profiles.empty())) return std::optional<MigrationReport>{};
  checkpoint_legacy_database(legacy);
  const auto held = library_content(legacy);
  if (!held || *held == 0) return std::optional<MigrationReport>{};

  MigrationReport report;
  std::string id;
  bool existing = false;
  if (const ProfileEntry* target = adoption_target(*registry)) {
    const ProfilePaths paths = profile_paths(data_dir, target->id);
    const auto own = library_content(paths.root / kLegacyDatabase);
    if (!own || *own > 0) return std::optional<MigrationReport>{};
    id = target->id;
    existing = true;
    TRY(ensure_profile_dirs(paths));
    const fs::path dst = paths.root / kLegacyDatabase;
    if (attributes_readable(dst)) {
      fs::path backup = dst;
      backup.replace_extension("vornix-migrate-backup");
      TRY_CTX(fmt::format("apartar {}", path_to_text(dst)), rename_path(dst, backup, true));
      report.notes.push_back(fmt::format("{}: biblioteca vacía del perfil apartada en .vornix-migrate-backup", kLegacyDatabase));
    }
  } else {
    ProfileEntry entry = new_profile_entry(legacy_display_name(data_dir), std::nullopt, true);
    std::vector<std::string> slugs;
    for (const auto& e : registry->profiles) slugs.push_back(e.slug);
    entry.slug = unique_profile_slug(entry.slug, slugs);
    entry.sort_order = static_cast<std::uint32_t>(registry->profiles.size());
    TRY(create_profile_workspace(data_dir, entry));
    id = entry.id;
    registry->profiles.insert(registry->profiles.begin(), std::move(entry));
    if (!registry->last_active_profile_id) registry->last_active_profile_id = id;
    if (auto saved = save_root_manifest(data_dir, *registry); !saved) return fail(saved.error().to_error());
  }

  const fs::path root = profile_paths(data_dir, id).root;
  for (auto name : kLegacyFiles) {
    const fs::path src = data_dir / name;
    const fs::path dst = root / name;
    // A profile in use keeps its own settings and vault (its PIN among them); the library's copy is kept aside.
    if (existing && name != kLegacyDatabase && attributes_readable(src) && attributes_readable(dst)) {
      const std::string orphan_name = fmt::format("{}.legacy-orphan", name);
      report.conflicts.emplace_back(name);
      TRY_CTX(fmt::format("archivar orphan legacy {}", name), rename_path(src, data_dir / orphan_name));
      report.notes.push_back(fmt::format("{}: workspace ({} B) conservado; orphan en {}", name, size_or_zero(dst), orphan_name));
      continue;
    }
    TRY(migrate_legacy_file(data_dir, root, name, report));
  }
  for (auto name : kLegacyFolders) move_legacy_folder(data_dir, root, name, report);
  report.migrated_profile_id = id;
  report.migrated = true;
  return std::optional<MigrationReport>(std::move(report));
}

// A last journal line that cannot be read: the newest readable start line names the target.
std::optional<GhostRecovery> ghost_from_unreadable_journal(const fs::path& data_dir) {
  auto text = read_to_string_with_retry(switch_journal_path(data_dir));
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  std::optional<GhostRecovery> found;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (auto parsed = parse_journal_line(line)) {
      if (const auto* start = std::get_if<TransitionPhase::Start>(&parsed->phase.kind))
        found = GhostRecovery{.target_profile_id = start->to_profile_id, .last_phase = "unknown", .from_profile_id = {}};
    }
  }
  return found;
}

} // namespace

Result<MigrationReport> init_profile_registry(ProfileManager& pm) {
  const fs::path& data_dir = pm.data_dir();
  std::error_code ec;
  make_private_directories(data_dir, ec);

  MigrationReport report;
  auto marker = read_migration_marker(data_dir, pm.clock());
  if (attributes_readable(profiles_registry_path(data_dir))) {
    report.skipped_reason = std::string(kSkipRegistryExists);
    // profiles.json was saved but the marker outlived it.
    if (marker) fs::remove(data_dir / kMigrationMarkerFileName, ec);
    if (auto adopted = TRY(adopt_single_library(data_dir))) report = std::move(*adopted);
  } else if (!marker && single_library_chosen(data_dir)) {
    report.skipped_reason = std::string(kSkipSingleLibrary);
    TRY(record_single_library(data_dir));
  } else if (marker || attributes_readable(data_dir / kLegacyDatabase)) {
    report = TRY(migrate_legacy(data_dir, std::move(marker)));
  } else {
    report.skipped_reason = std::string(kSkipFreshInstall);
    TRY(record_single_library(data_dir));
  }

  TRY(ensure_global_config(data_dir));
  (void)backfill_profile_eulas(data_dir, pm.clock());

  std::optional<GhostRecovery> ghost;
  if (auto detected = detect_ghost_recovery(data_dir)) ghost = std::move(*detected);
  else ghost = ghost_from_unreadable_journal(data_dir);
  if (ghost) {
    if (const auto& crumb = pm.hooks().breadcrumb) crumb(kGhostBreadcrumbTag, ghost_recovery_breadcrumb(*ghost));
    store_ghost_recovery(pm, std::move(*ghost));
    report.ghost_recovery = true;
  }
  return report;
}

Result<std::optional<std::string>> adopt_open_library(ProfileManager& pm, Database& db) {
  const fs::path& data_dir = pm.data_dir();
  const fs::path top = data_dir / kLegacyDatabase;
  std::error_code ec;
  if (current_profile_session(pm) || !fs::equivalent(db.path, top, ec) || ec) return std::optional<std::string>{};
  auto registry = TRY(load_profiles_registry(data_dir));
  if (adoption_target(registry) != nullptr) return std::optional<std::string>{};
  std::int64_t held = 0;
  for (std::string_view query :
       {"SELECT count(*) FROM tracks", "SELECT count(*) FROM playlists", "SELECT count(*) FROM play_history"})
    if (auto n = db.writer.query_int64(query)) held += *n;
  if (held == 0) return std::optional<std::string>{};

  ProfileEntry entry = new_profile_entry(legacy_display_name(data_dir), std::nullopt, true);
  std::vector<std::string> slugs;
  for (const auto& e : registry.profiles) slugs.push_back(e.slug);
  entry.slug = unique_profile_slug(entry.slug, slugs);
  entry.sort_order = static_cast<std::uint32_t>(registry.profiles.size());
  const ProfilePaths paths = TRY(create_profile_workspace(data_dir, entry));
  auto undo = [&](Error e) -> Result<std::optional<std::string>> {
    std::error_code rm;
    fs::remove_all(paths.root, rm);
    return fail(std::move(e));
  };
  // The open library is copied whole by SQLite itself; the path is ours and quoted as an SQL literal.
  std::string literal;
  for (char c : path_to_text(paths.root / kLegacyDatabase)) literal += c == '\'' ? std::string("''") : std::string(1, c);
  if (auto copied = db.writer.execute_batch("VACUUM INTO '" + literal + "';"); !copied)
    return undo(std::move(copied.error()).context("copiar la biblioteca al primer perfil"));
  // Its settings go along (the music folder among them); a file that cannot be copied stays behind.
  for (auto name : kLegacyFiles) {
    if (name == kLegacyDatabase || !attributes_readable(data_dir / name)) continue;
    fs::copy_file(data_dir / name, paths.root / name, fs::copy_options::skip_existing, ec);
  }
  registry.profiles.insert(registry.profiles.begin(), entry);
  if (!registry.last_active_profile_id) registry.last_active_profile_id = entry.id;
  if (auto saved = save_root_manifest(data_dir, registry); !saved) return undo(saved.error().to_error());
  invalidate_root_manifest_cache(pm);
  return std::optional<std::string>(entry.id);
}

Result<std::optional<RegistryRebuild>> repair_damaged_profiles_registry(ProfileManager& pm) {
  const fs::path& data_dir = pm.data_dir();
  const fs::path path = profiles_registry_path(data_dir);
  auto loaded = load_profiles_registry(data_dir);
  if (loaded) return std::optional<RegistryRebuild>{};
  const std::string damage = loaded.error().to_string();
  RegistryRebuild rebuild;
  // A file that cannot be copied is never replaced or removed: it stays for whoever can read it later.
  if (auto kept = keep_damaged_file_aside(path, pm.registry_files())) rebuild.kept_copy = std::move(*kept);
  else rebuild.unkept = fmt::format("guardar copia de {}: {}", path_to_text(path), kept.error().to_string());

  ProfilesRegistry registry;
  std::error_code ec;
  for (fs::directory_iterator it(profiles_root(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string id = it->path().filename().string();
    if (!is_plain_profile_id(id) || it->symlink_status(ec).type() != fs::file_type::directory) continue;
    const ProfilePaths paths = profile_paths(data_dir, id);
    auto config = load_workspace_config(paths.profile_json);
    if (!config || config->id != id) {
      rebuild.left_out.push_back(paths.root);
      continue;
    }
    // A vault that does not read may hold a PIN: the profile asks for one rather than open without it.
    auto vault = load_profile_vault_config(paths.root);
    registry.profiles.push_back({.id = id,
                                 .slug = config->slug,
                                 .display_name = config->display_name,
                                 .avatar_rel = std::nullopt,
                                 .created_at = config->created_at,
                                 .pin_required = !vault || vault->has_pin()});
  }
  std::stable_sort(registry.profiles.begin(), registry.profiles.end(), [](const ProfileEntry& a, const ProfileEntry& b) {
    return std::tie(a.created_at, a.id) < std::tie(b.created_at, b.id);
  });
  for (std::size_t i = 0; i < registry.profiles.size(); ++i) {
    registry.profiles[i].sort_order = static_cast<std::uint32_t>(i);
    registry.profiles[i].is_primary = i == 0;
  }
  rebuild.profiles = registry.profiles.size();
  registry.dual_enabled = !registry.profiles.empty();
  if (!rebuild.unkept && registry.profiles.empty()) {
    if (!fs::remove(path, ec) || ec) rebuild.unkept = Error::from_code(ec, "eliminar " + path_to_text(path)).to_string();
  } else if (!rebuild.unkept) {
    if (auto saved = save_root_manifest(data_dir, registry, pm.registry_files()); !saved)
      rebuild.unkept = saved.error().to_error().to_string();
  }
  rebuild.saved = !rebuild.unkept;
  if (!rebuild.saved) cache_root_manifest(pm, registry);
  rebuild.registry = std::move(registry);
  std::sort(rebuild.left_out.begin(), rebuild.left_out.end());
  std::string left_out;
  for (const auto& folder : rebuild.left_out) left_out += (left_out.empty() ? "" : ", ") + path_to_text(folder);
  if (const auto& crumb = pm.hooks().breadcrumb)
    crumb("profiles_registry_rebuilt",
          fmt::format("{} ({}); {}; {} perfiles{}", rebuild.saved ? kRegistryRebuiltText : kRegistryUnsavedText, damage,
                      rebuild.unkept ? *rebuild.unkept : "copia en " + path_to_text(rebuild.kept_copy), rebuild.profiles,
                      left_out.empty() ? std::string() : "; sin leer: " + left_out));
  return std::optional<RegistryRebuild>(std::move(rebuild));
}

Result<StartupPlan> plan_startup(ProfileManager& pm) {
  const fs::path& data_dir = pm.data_dir();
  auto rebuilt = TRY_CTX("plan arranque Dual", repair_damaged_profiles_registry(pm));
  auto prepared = init_profile_registry(pm);
  if (!prepared && is_disk_full(prepared.error())) {
    // Nothing can be written: the run opens the data folder as it is, with the registry it reads (or none).
    StartupPlan plan{.workspace_dir = data_dir, .disk_full = true};
    if (auto read = load_profiles_registry(data_dir)) plan.registry = std::move(*read);
    plan.dual_enabled = plan.registry.dual_enabled;
    plan.needs_identity_gate = plan.dual_enabled;
    return plan;
  }
  auto report = TRY_CTX("plan arranque Dual", std::move(prepared));
  // A rebuilt list that could not be saved is this run's; the damaged file it stands for stays as it was.
  auto registry = rebuilt && !rebuilt->saved ? rebuilt->registry
                                             : TRY_CTX("plan arranque Dual", load_profiles_registry(data_dir));

  StartupPlan plan{.report = std::move(report),
                   .registry_rebuilt = std::move(rebuilt),
                   .registry = std::move(registry),
                   .ghost = read_dual_state(pm),
                   .dual_enabled = false,
                   .needs_identity_gate = false,
                   .restored_profile_id = std::nullopt,
                   .workspace_dir = data_dir};
  plan.dual_enabled = plan.registry.dual_enabled;
  const auto& last = plan.registry.last_active_profile_id;
  const ProfileEntry* entry = last ? find_profile_entry(plan.registry, *last) : nullptr;
  if (entry != nullptr && !is_plain_profile_id(entry->id)) entry = nullptr;
  if (!plan.dual_enabled) {
    if (entry != nullptr) plan.workspace_dir = profiles_dir(data_dir, entry->id);
    return plan;
  }
  if (entry != nullptr && !plan.ghost && !entry->pin_required && activate_startup_profile(pm, entry->id)) {
    plan.restored_profile_id = entry->id;
    plan.workspace_dir = profiles_dir(data_dir, entry->id);
  }
  plan.needs_identity_gate = !plan.restored_profile_id.has_value();
  return plan;
}

} // namespace vornix
