#pragma once

// Local files for the page (covers, audio, wallpapers) through the shell's asset scheme. A file is
// served only when its canonical path lies inside the asset scope: the data folder, the music
// roots and the folders of the path guard, never the whole home folder or "/". Media requests get
// byte ranges.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornix::assets {

inline constexpr std::string_view kAssetScheme = "vornix-asset";

class AssetScope {
public:
  AssetScope() = default;
  // Each root is made canonical when it exists; "/", empty and missing roots are dropped.
  explicit AssetScope(const std::vector<std::filesystem::path>& roots);
  // The canonical form of `path` when it exists, is a regular file, lies inside a root (whole
  // components) and outside the system folders; nothing otherwise.
  [[nodiscard]] std::optional<std::filesystem::path> admit(const std::filesystem::path& path) const;
  [[nodiscard]] const std::vector<std::filesystem::path>& roots() const { return roots_; }

private:
  std::vector<std::filesystem::path> roots_;
};

// The file path of an asset URL path: "/" + the percent-encoded absolute path, as the page's client
// writes "vornix-asset://localhost/" + encodeURIComponent(path). Nothing for a relative or empty
// path or a NUL byte.
[[nodiscard]] std::optional<std::filesystem::path> asset_request_path(std::string_view url_path);

// The bytes of a file to send for a request and the status that goes with them.
struct RangePlan {
  int status = 200;             // 200 whole file, 206 a range, 416 unsatisfiable
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::optional<std::string> content_range; // "bytes a-b/size" (206) or "bytes */size" (416)
};

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range of a file of `size` bytes; a header that is not a
// single byte range is ignored (whole file). A 206 answer holds at most `max_chunk` bytes, which a
// media element follows with its next request.
[[nodiscard]] RangePlan plan_range(std::optional<std::string_view> range_header, std::uint64_t size,
                                   std::uint64_t max_chunk = 4u << 20);

} // namespace vornix::assets
