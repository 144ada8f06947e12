#pragma once

// The monthly listening insights: the recompute that turns the library's listen sessions into the
// insights database, and the background thread that runs it. A rebuild happens only when the
// listening fingerprint changed; it runs in one transaction, one recompute at a time per data folder,
// so a failed rebuild leaves the previous biography whole.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/curator/insights_db.hpp"
#include "vornix/db/sql.hpp"

namespace vornix {

class Application;

inline constexpr std::string_view kInsightsUpdatedEvent = "vornix-insights-updated";
inline constexpr std::string_view kLibraryReadOnlyOpenFailed = "No se pudo abrir vornix.db (solo lectura): ";

// One month as the recompute computes it (total_hours is filled only when read back).
using MonthAggregate = MonthlyTrend;

struct TopArtistFirstListen {
  std::string artist;
  std::string track_id; // the artist's lowest listened track id
  std::string first_listen;
};

// Read-only, busy wait 5 s; the failure text starts with kLibraryReadOnlyOpenFailed.
[[nodiscard]] Result<sql::Connection> open_library_db_read_only(const std::filesystem::path& db_path);
// "<sessions of 30 s or more>:<highest session id>".
[[nodiscard]] Result<std::string> listening_source_fingerprint(sql::Connection& library);
// Oldest month first, months in local time.
[[nodiscard]] Result<std::vector<MonthAggregate>> aggregate_monthly_listening(sql::Connection& library);
[[nodiscard]] std::optional<float> compute_rhythm_shift(const std::vector<MonthAggregate>& months);
[[nodiscard]] Result<std::vector<TopArtistFirstListen>> top_artists_first_listen(sql::Connection& library);
// "5 Enero" ("es") or "January 5" (any other language), in the text's own offset; the first 10
// characters when the text is not RFC 3339.
[[nodiscard]] std::string day_month_label(std::string_view time_text, std::string_view language);

// Rebuilds when the fingerprint changed and returns the stored biography; the empty biography,
// without touching the insights file, when the folder has no vornix.db.
[[nodiscard]] Result<MusicBiography> recompute_monthly_insights(const std::filesystem::path& data_dir);

// Registers the "insights" worker of the background group (once per process).
void register_insights_worker();

} // namespace vornix
