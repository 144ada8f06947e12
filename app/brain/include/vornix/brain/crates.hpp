#pragma once

// Suggested and hygiene smart crates. A full pass (at most once per six hours) reads 30 days of
// listening signals from the brain and the library and keeps up to five listening suggestions; every
// pass purges expired suggestions and refreshes the three hygiene suggestions. Suggestions are rows of
// the library's smart_crates with `suggested` set and the id "suggested:<template>".
//
// The library lock is taken per library step, never across the brain or the journal, and one pass
// runs at a time per data folder. A template whose "suggested:<template>" id is held by a kept crate
// writes no suggestion, so a kept crate is never turned back into one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/time.hpp"
#include "vornix/db/crates_filter.hpp"
#include "vornix/db/database.hpp"

namespace vornix {

class TrackFilter;

struct BrainDb;

struct AutoCratesPassResult {
  std::uint32_t expired_purged = 0;
  std::uint32_t generated = 0;
  std::uint32_t skipped_weak_signal = 0; // nothing counts into it
  std::uint32_t skipped_empty = 0;
};

struct SuggestedCrateSummary {
  std::string id;
  std::string name;
  SmartCrateFilter filter;
  std::optional<std::string> reason;
  std::uint64_t track_count = 0;
  std::optional<std::string> expires_at;
  std::optional<std::string> template_id;
};

inline constexpr std::string_view kSuggestedIdPrefix = "suggested:";

[[nodiscard]] Result<AutoCratesPassResult> run_auto_crates_pass(const SharedDatabase& library, BrainDb& brain,
                                                                const std::filesystem::path& data_dir, SysTime now);
[[nodiscard]] Status refresh_hygiene_crates(const SharedDatabase& library, BrainDb& brain, const std::filesystem::path& data_dir,
                                            SysTime now, AutoCratesPassResult& counters);
// The purge and the hygiene step alone (the idle worker with little listening).
[[nodiscard]] Result<AutoCratesPassResult> run_hygiene_only(const SharedDatabase& library, BrainDb& brain,
                                                            const std::filesystem::path& data_dir, SysTime now);

// None when neither flag is set or the folder's brain cannot be opened; an empty list when the
// often-skipped query fails.
[[nodiscard]] std::optional<std::vector<std::string>> load_high_skip_track_ids(const std::filesystem::path& data_dir,
                                                                               bool high_skip, bool exclude_high_skip);

// At most 8 live suggestions with their track counts, which leave out the tracks `hidden` keeps out.
[[nodiscard]] Result<std::vector<SuggestedCrateSummary>> list_suggested_crate_summaries(const SharedDatabase& library,
                                                                                        const std::filesystem::path& data_dir,
                                                                                        const TrackFilter* hidden = nullptr);

} // namespace vornix

template <>
struct vornix::json::Record<vornix::AutoCratesPassResult> {
  static constexpr std::string_view name = "AutoCratesPassResult";
  static constexpr auto fields = std::tuple{json::member("expiredPurged", &AutoCratesPassResult::expired_purged),
                                            json::member("generated", &AutoCratesPassResult::generated),
                                            json::member("skippedWeakSignal", &AutoCratesPassResult::skipped_weak_signal),
                                            json::member("skippedEmpty", &AutoCratesPassResult::skipped_empty)};
};

template <>
struct vornix::json::Record<vornix::SuggestedCrateSummary> {
  static constexpr std::string_view name = "SuggestedCrateSummary";
  static constexpr auto fields = std::tuple{json::member("id", &SuggestedCrateSummary::id),
                                            json::member("name", &SuggestedCrateSummary::name),
                                            json::member("filter", &SuggestedCrateSummary::filter),
                                            json::member("reason", &SuggestedCrateSummary::reason),
                                            json::member("trackCount", &SuggestedCrateSummary::track_count),
                                            json::member("expiresAt", &SuggestedCrateSummary::expires_at),
                                            json::member("templateId", &SuggestedCrateSummary::template_id, json::kOmitEmpty)};
};
