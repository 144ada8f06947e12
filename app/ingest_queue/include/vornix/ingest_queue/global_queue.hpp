#pragma once

// The machine-wide ingest queue "core/global-ingest-queue.json" in the base data folder: links queued
// for a profile that is not the active one wait here until that profile is active, then become its
// jobs. Every change happens under flock on "core/global-ingest-queue.lock" (processes and threads
// alike) and the file is replaced atomically. A file that does not read is kept aside and read as empty.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

inline constexpr std::string_view kGlobalIngestQueueFile = "core/global-ingest-queue.json";
inline constexpr std::string_view kGlobalIngestQueueLock = "core/global-ingest-queue.lock";

struct GlobalIngestItem {
  std::string id;
  std::string profile_id;
  std::string url;
  std::string queued_at; // RFC 3339, +00:00
  std::optional<std::string> quality;
  std::optional<bool> normalize;
  std::optional<bool> analyze;
  friend bool operator==(const GlobalIngestItem&, const GlobalIngestItem&) = default;
};

struct GlobalIngestQueue {
  std::uint32_t version = 1;
  std::vector<GlobalIngestItem> items;
};

template <>
struct json::Record<GlobalIngestItem> {
  static constexpr std::string_view name = "GlobalIngestItem";
  static constexpr auto fields = std::tuple{json::required("id", &GlobalIngestItem::id),
                                            json::required("profile_id", &GlobalIngestItem::profile_id),
                                            json::required("url", &GlobalIngestItem::url),
                                            json::required("queued_at", &GlobalIngestItem::queued_at),
                                            json::member("quality", &GlobalIngestItem::quality, json::kOmitEmpty),
                                            json::member("normalize", &GlobalIngestItem::normalize, json::kOmitEmpty),
                                            json::member("analyze", &GlobalIngestItem::analyze, json::kOmitEmpty)};
};
template <>
struct json::Record<GlobalIngestQueue> {
  static constexpr std::string_view name = "GlobalIngestQueue";
  static constexpr auto fields = std::tuple{json::required("version", &GlobalIngestQueue::version),
                                            json::required("items", &GlobalIngestQueue::items)};
};

// The queue as stored; empty when the file is missing or does not read.
[[nodiscard]] GlobalIngestQueue read_global_ingest_queue(const std::filesystem::path& base_dir);

// Appends the items in order.
[[nodiscard]] Status append_global_ingest_items(const std::filesystem::path& base_dir, std::vector<GlobalIngestItem> items);

// Hands the items of `profile_id`, in queue order, to `consume` while the queue is locked; they leave
// the file only when `consume` succeeds (its error comes back and the file is unchanged). No items:
// `consume` is not called.
[[nodiscard]] Status take_global_ingest_items(const std::filesystem::path& base_dir, std::string_view profile_id,
                                              const std::function<Status(const std::vector<GlobalIngestItem>&)>& consume);

} // namespace vornix
