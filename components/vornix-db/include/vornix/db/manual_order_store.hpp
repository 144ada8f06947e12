#pragma once

// The user's own order of a track list ("section"): the library, the recently added list and
// each playlist (its id is the section id). A section without rows has no manual order.
// Every operation takes the handle already locked by its caller.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix {

struct Database;
struct Track;
namespace sql {
class Connection;
}

inline constexpr std::string_view kLibrarySection = "vornix:section:library";
inline constexpr std::string_view kRecentSection = "vornix:section:recent";
inline constexpr double kManualOrderStep = 1000.0;
inline constexpr std::int64_t kRecentWindow = 512;

// Schema step: table user_sort_order and its (section_id, position) index.
[[nodiscard]] Status ensure_user_sort_order_table(sql::Connection& writer);

// Whether the section has at least one row. Error context "contar orden manual".
[[nodiscard]] Result<bool> section_has_manual_order(Database& db, std::string_view section);

// Rewrites a section from a reordered (possibly partial) list sent by the front-end: the slots
// that the requested ids held in the section's current list receive them in requested order.
// Fails with "orden vacio", "pistas duplicadas en el orden" or
// "orden vacio tras filtrar pistas inexistentes"; a failure leaves the stored order unchanged.
[[nodiscard]] Status reorder_section_tracks(Database& db, std::string_view section,
                                            const std::vector<std::string>& requested);

// Replaces the section's rows with `ids` at positions 1000, 2000, ... in one transaction.
// An id given twice fails on the primary key and rolls back.
[[nodiscard]] Status replace_section_order(Database& db, std::string_view section,
                                           const std::vector<std::string>& ids);

// Each placed track's position in the section; empty when the section has no manual order.
[[nodiscard]] Result<std::unordered_map<std::string, double>> list_section_positions(Database& db, std::string_view section);

// Where the tracks without a position go: after the placed ones, by title (the library's sections),
// or in the order given (a playlist's own list).
enum class UnplacedTracks { ByTitle, AsGiven };
// Sorts tracks stably by their position in the section; unplaced tracks follow as `unplaced` says.
[[nodiscard]] Result<std::vector<Track>> apply_manual_order(Database& db, std::string_view section, std::vector<Track> tracks,
                                                            UnplacedTracks unplaced = UnplacedTracks::ByTitle);

// The recent section's tracks in manual order, without tracks of running ingest jobs (reader).
// Error context "leer recientes con orden manual".
[[nodiscard]] Result<std::vector<Track>> recent_tracks_in_manual_order(Database& db, std::int64_t limit);

// Puts a newly stored track on top of the library's manual order, when one exists.
[[nodiscard]] Status place_new_track_in_library_order(Database& db, std::string_view track_id);

// Base lists of a first reorder. Error contexts "ids recientes por defecto" and
// "ids biblioteca por defecto".
[[nodiscard]] Result<std::vector<std::string>> default_recent_track_ids(Database& db);
[[nodiscard]] Result<std::vector<std::string>> default_library_track_ids(Database& db);

// Pure: fills the slots that requested ids hold in `base` with the requested ids in requested
// order; requested ids that found no slot go to the end in requested order.
[[nodiscard]] std::vector<std::string> merge_reordered_ids(const std::vector<std::string>& base,
                                                           const std::vector<std::string>& requested);

} // namespace vornix
