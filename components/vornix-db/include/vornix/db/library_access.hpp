#pragma once

// The view of the active library that the listening-history repair receives instead of the
// database handle. Database operations take the handle's lock for their whole run; the path
// has its own lock and is never held together with the database lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "vornix/db/database.hpp"
#include "vornix/db/stats_store.hpp"
#include "vornix/db/track.hpp"

namespace vornix {

class LibraryAccess {
public:
  template <class T>
  using Outcome = std::expected<T, std::string>;

  LibraryAccess(SharedDatabase db, std::filesystem::path path) : db_(std::move(db)), path_(std::move(path)) {}

  [[nodiscard]] std::filesystem::path database_path() const;
  void set_database_path(std::filesystem::path path);
  // ("ok", true) or ("integrity_check failed", false) for the file at the stored path.
  [[nodiscard]] Outcome<std::pair<std::string, bool>> check_integrity() const;
  // The first column of the first row, as text, of a statement without parameters (reader).
  [[nodiscard]] Outcome<std::string> query_single_text(std::string_view sql) const;
  [[nodiscard]] Outcome<std::uint64_t> track_count() const;
  [[nodiscard]] Outcome<std::optional<Track>> track_by_id(std::string_view id) const;
  [[nodiscard]] Outcome<ListenStats> listen_aggregates(const TrackFilter* filter = nullptr) const;
  [[nodiscard]] Outcome<IdentityStats> listen_stats(const TrackFilter* filter = nullptr) const;
  // Listening by genre, tempo band and key over the counted sessions (list_listen_weights).
  [[nodiscard]] Outcome<ListenWeights> listening_profile(const TrackFilter* filter = nullptr) const;

private:
  SharedDatabase db_;
  mutable std::shared_mutex path_mutex_;
  std::filesystem::path path_;
};

} // namespace vornix
