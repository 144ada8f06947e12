#include "stored_files.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "vornix/assets/frontend.hpp"
#include "vornix/assets/local_files.hpp"
#include "vornix/assets/mime.hpp"
#include "vornix/assets/serve.hpp"
#include "vornix/commands/page_access.hpp"

namespace vornix::bridge_detail {
namespace fs = std::filesystem;

std::optional<BridgeFile> stored_front_end_file(std::string_view request_path) {
  assets::ServedFile served = assets::serve_frontend(assets::embedded_frontend(), request_path);
  if (served.status != 200) return std::nullopt;
  return BridgeFile{.body = std::move(served.body),
                    .content_type = std::move(served.mime),
                    .content_security_policy = std::move(served.content_security_policy)};
}

std::optional<LocalFile> local_page_file(AppState* state, std::string_view request_path, std::optional<std::string_view> range) {
  if (state == nullptr || !request_path.starts_with(kLocalFileRoute)) return std::nullopt;
  // Keep the route's last slash: the rest reads as the scheme's "/" + encoded path.
  auto asset = page_asset(*state, request_path.substr(kLocalFileRoute.size() - 1));
  if (!asset) return std::nullopt;
  std::error_code ec;
  const auto size = asset->opened ? asset->opened->size() : fs::file_size(asset->file, ec);
  if (ec) return std::nullopt;
  const auto plan = assets::plan_range(range, size);
  LocalFile out{.status = plan.status,
                .body = std::string(plan.length, '\0'),
                .content_type = std::string(assets::mime_for_path(asset->file.native())),
                .content_range = plan.content_range};
  if (asset->opened) {
    std::copy_n(asset->opened->begin() + static_cast<std::ptrdiff_t>(plan.offset), plan.length, out.body.begin());
    return out;
  }
  std::ifstream in(asset->file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(plan.offset));
  if (!in || (plan.length > 0 && !in.read(out.body.data(), static_cast<std::streamsize>(plan.length)))) return std::nullopt;
  return out;
}

} // namespace vornix::bridge_detail
