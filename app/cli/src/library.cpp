/*
 * Finds the library the application would open, opens it for reading or repair, and looks for
 * duplicate files in it. The data folder comes from the environment or the platform, and the
 * profiles registry then decides between that folder and a profile's own. Callers pass the
 * resulting `CliLibrary` to the open and repair functions. Repair differs from reading in that it
 * first makes sure no running application holds the library.
 */
#include "vornix/cli/library.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "vornix/base/text.hpp"
#include "vornix/config/config.hpp"
#include "vornix/db/check_repair.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_visibility.hpp"
#include "vornix/platform/folders.hpp"
#include "vornix/platform/instance_lock.hpp"
#include "vornix/profiles/journal.hpp"
#include "vornix/profiles/locks.hpp"
#include "vornix/profiles/manager.hpp"
#include "vornix/profiles/paths.hpp"
#include "vornix/profiles/registry.hpp"
#include "vornix/vault/vault.hpp"

namespace vornix::cli {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kDatabaseFileName = "vornix.db";
constexpr std::string_view kInUse = "Vornix está abierto y usa esta biblioteca; ciérralo antes de repararla";

// `stat` follows symbolic links, so a link to a regular file counts; a failed `stat` counts as no
// file.
bool is_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// For messages only: the text may differ from the real path, so files are opened through the path
// itself.
std::string path_text(const fs::path& p) { return utf8_lossy(p.native(), Utf8Replace::EachByte); }

// Run before the database is opened, so a folder without a library gives a message that names the
// folder.
Result<fs::path> existing_library_file(const CliLibrary& library) {
  fs::path file = library.dir / kDatabaseFileName;
  if (!is_file(file)) return fail(fmt::format("no hay biblioteca en {}", path_text(library.dir)));
  return file;
}

// Any one of three locks is enough: the instance lock in the state folder, the lock of the data
// folder, or the lock of the profile. The last applies only when the library belongs to a profile.
bool running_vornix_holds(const fs::path& data_dir, const std::optional<std::string>& profile_id) {
  if (auto state = platform::find_local_state_dir()) {
    const fs::path lock = *state / kInstanceLockName;
    if (is_file(lock) && instance_lock_owner_alive(lock)) return true;
  }
  // A copy started through another state folder holds the data folder's own lock.
  if (data_folder_lock_held(data_dir)) return true;
  return profile_id && is_profile_lock_held(profile_lock_path(data_dir, *profile_id));
}

// Seconds to tenths, halves away from zero, saturated; NaN gives 0.
std::int64_t tenths(double seconds) {
  // For example 0.25 s becomes 2.5 and then 3, while 215.04 s becomes 2150.
  const double t = std::round(seconds * 10.0);
  // NaN must go first: it fails both comparisons below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(t)) return 0;
  // As a double this limit is 2^63, one more than the largest 64-bit value, hence the test
  // includes equality. Casting a number outside the range would be undefined.
  if (t >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (t <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

} // namespace

// Without a home the program has no data folder either; a shared temporary name is anyone's to make.
Result<fs::path> default_cli_data_dir() { return platform::data_dir(); }

// A value that is not valid UTF-8 is passed over as if the variable were unset, and the default
// folder is used.
Result<fs::path> resolve_cli_data_dir() {
  if (const char* value = std::getenv("VORNIX_DATA_DIR"); value != nullptr && is_valid_utf8(value)) return fs::path(value);
  return default_cli_data_dir();
}

// An unset, unknown or unusable last profile leaves `entry` null. With profiles off that means the
// data folder itself; with profiles on it means failure, since there is nobody to ask.
Result<CliLibrary> locate_cli_library(const fs::path& data_dir) {
  const auto registry = TRY(load_profiles_registry(data_dir));
  const auto& last = registry.last_active_profile_id;
  const ProfileEntry* entry = last ? find_profile_entry(registry, *last) : nullptr;
  // The id becomes part of a folder path, so one that is not plain is treated as no profile.
  if (entry != nullptr && !is_plain_profile_id(entry->id)) entry = nullptr;
  if (!registry.dual_enabled) {
    if (entry == nullptr) return CliLibrary{.dir = data_dir, .profile_id = std::nullopt};
    return CliLibrary{.dir = profiles_dir(data_dir, entry->id), .profile_id = entry->id};
  }
  // With profiles on, the start reopens the last profile only when it needs no PIN and no switch was
  // left half-way; otherwise the user chooses at the profile screen.
  const auto ghost = detect_ghost_recovery(data_dir);
  // A failed recovery check (`!ghost`) refuses just as a pending recovery does, so uncertainty
  // does not open a profile.
  if (entry == nullptr || entry->pin_required || !ghost || ghost->has_value()) return fail(std::string(kNeedsIdentityGate));
  return CliLibrary{.dir = profiles_dir(data_dir, entry->id), .profile_id = entry->id};
}

// The lambda gives both failures, no file and no open, a single exit, where they get the same
// prefix.
Result<Database> open_cli_library(const CliLibrary& library) {
  auto opened = [&]() -> Result<Database> {
    const auto file = TRY(existing_library_file(library));
    return open_database_for_reading(file);
  }();
  if (!opened) return fail(fmt::format("No se pudo abrir la BD: {}", opened.error().message()));
  apply_mmap_pragma(*opened);
  return opened;
}

// Diagnosis opens the file for reading and skips the lock test, so it may run beside the
// application. Repair writes, so it is refused while a lock is held.
Result<DatabaseCheckReport> repair_cli_library(const CliLibrary& library, const fs::path& data_dir, RepairMode mode) {
  const auto file = TRY_CTX("abrir vornix.db", existing_library_file(library));
  if (mode == RepairMode::Diagnosis) {
    auto db = TRY_CTX("abrir vornix.db", open_database_for_reading(file));
    return TRY_CTX("reparar base de datos", check_and_repair_database(db, CheckOptions{.repair = false}));
  }
  // Tested before the writable open, so a library in use is not touched.
  if (running_vornix_holds(data_dir, library.profile_id)) return fail(std::string(kInUse));
  auto db = TRY_CTX("abrir vornix.db", open_database(file));
  return TRY_CTX("reparar base de datos", check_and_repair_database(db, CheckOptions{.repair = true}));
}

Result<std::unordered_set<std::string>> locked_vault_track_ids(Database& db, const fs::path& library_dir) {
  const auto settings = TRY(load_vault_settings(library_dir));
  const auto filter = locked_vault_filter(settings, db);
  // No filter means there is nothing to hide, so the set is empty.
  if (!filter) return std::unordered_set<std::string>{};
  return list_hidden_track_ids(db, *filter);
}

// Two files match when artist and title agree apart from case and outer white space and the length
// agrees in tenths: " Uno ", "DOS" and 201.26 give "uno::dos::2013".
std::string duplicate_metadata_key(std::string_view artist, std::string_view title, double duration_secs) {
  return fmt::format("{}::{}::{}", unicode_lower(trim_white_space(artist)), unicode_lower(trim_white_space(title)),
                     tenths(duration_secs));
}

// Each visible track whose file exists is filed under its size and under its metadata key. Entries
// with two or more tracks become groups, sizes first, then the metadata matches that add something
// new.
Result<DuplicateFileReport> scan_duplicate_files(Database& db, const std::unordered_set<std::string>& hidden) {
  auto tracks = list_library_tracks(db);
  if (!tracks) return fail(tracks.error().message());

  // Indexes keep the track list's order inside each entry; `order` keeps the entries' first
  // appearance so that the report does not depend on hashing.
  std::unordered_map<std::uintmax_t, std::vector<std::size_t>> by_size;
  std::vector<std::uintmax_t> size_order;
  std::unordered_map<std::string, std::vector<std::size_t>> by_meta;
  std::vector<std::string> meta_order;
  for (std::size_t i = 0; i < tracks->size(); ++i) {
    const Track& t = (*tracks)[i];
    if (hidden.contains(t.id)) continue;
    struct stat st {};
    if (t.file_path.empty() || ::stat(t.file_path.c_str(), &st) != 0) continue;
    // Empty files share a size without being copies, so they are compared by metadata alone.
    if (st.st_size > 0) {
      auto& list = by_size[static_cast<std::uintmax_t>(st.st_size)];
      // An empty list means that the key was just created, so it enters the order once.
      if (list.empty()) size_order.push_back(static_cast<std::uintmax_t>(st.st_size));
      list.push_back(i);
    }
    auto key = duplicate_metadata_key(t.artist.str(), t.title, t.duration_secs);
    auto& list = by_meta[key];
    if (list.empty()) meta_order.push_back(key);
    list.push_back(i);
  }

  DuplicateFileReport report;
  std::unordered_set<std::string> reported;
  // Also records the members' ids in `reported`, which the metadata pass reads; the size groups
  // must therefore be built first.
  const auto group = [&](std::string key, const std::vector<std::size_t>& members) {
    DuplicateFileGroup g{.key = std::move(key), .members = {}};
    for (std::size_t i : members) {
      const Track& t = (*tracks)[i];
      reported.insert(t.id);
      g.members.push_back({.artist = std::string(t.artist.str()), .title = t.title, .file_path = t.file_path});
    }
    report.groups.push_back(std::move(g));
  };
  for (auto size : size_order)
    if (const auto& list = by_size[size]; list.size() >= 2) group(fmt::format("size:{}", size), list);
  for (const auto& key : meta_order) {
    const auto& list = by_meta[key];
    if (list.size() < 2) continue;
    // If A and B are already in size groups, a metadata group of the same two is dropped. If C
    // joins them by metadata alone, the group is listed with all three.
    const bool all_shown = std::ranges::all_of(list, [&](std::size_t i) { return reported.contains((*tracks)[i].id); });
    if (!all_shown) group("meta:" + key, list);
  }
  // Largest groups first; the stable sort keeps the earlier order among equals, size groups before
  // metadata groups.
  std::ranges::stable_sort(report.groups, std::greater{}, [](const DuplicateFileGroup& g) { return g.members.size(); });
  // One copy per group is not redundant: groups of 3 and 2 give 2 + 1 = 3. A track in two groups
  // counts in both.
  for (const auto& g : report.groups) report.redundant_tracks += g.members.size() - 1;
  return report;
}

// The first configuration file with a music root that is not blank wins; an unreadable one is
// passed over. After that comes the user's music folder, and last a path relative to the working
// directory.
fs::path resolve_cli_music_root(const fs::path& library_dir) {
  for (const char* name : {"vornix_config.json", "vornix-config.json"}) {
    if (auto config = read_config_file(library_dir / name); config && !trim_white_space(config->music_root).empty())
      return fs::path(config->music_root);
  }
  if (auto music = platform::music_dir()) return *music / "Vornix";
  return fs::path("Vornix");
}

} // namespace vornix::cli
