#include "vornix/pipeline/work_folder.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/text.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMinThumbnailBytes = 256;

bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> suffixes) {
  return std::ranges::any_of(suffixes, [&](std::string_view s) { return name.ends_with(s); });
}

// A file here: metadata readable through links, and not a folder.
std::optional<FileMetadata> file_meta(const fs::path& p) {
  auto meta = file_metadata_with_retry(p, FileEnv{.attempts = 1});
  if (!meta || meta->is_directory) return std::nullopt;
  return *meta;
}

} // namespace

Error non_utf8_path_error(const fs::path& path) { return Error(fmt::format("ruta no UTF-8: {}", path_to_text(path))); }

Result<std::string> path_to_utf8_string(const fs::path& path) {
  if (!is_valid_utf8(path.native())) return fail(non_utf8_path_error(path));
  return path.native();
}

Result<fs::path> ingest_work_folder(const fs::path& data_dir, std::string_view job_id) {
  const bool ok = !job_id.empty() && job_id.size() <= 128 && std::ranges::all_of(job_id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!ok) return fail("id de trabajo inválido");
  return data_dir / kIngestWorkDirName / job_id;
}

Result<fs::path> find_downloaded_audio(const fs::path& work_folder) {
  struct Candidate {
    fs::path path;
    fs::file_time_type modified;
  };
  std::vector<Candidate> found;
  std::error_code ec;
  fs::directory_iterator it(work_folder, ec);
  if (ec) return fail(Error::from_code(ec, path_to_text(work_folder)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().native();
    if (!is_valid_utf8(name) || !name.starts_with("source.") || name == "source.%(ext)s") continue;
    if (ends_with_any(name, {".jpg", ".webp", ".png"}) || is_partial_download_name(name)) continue;
    if (!file_meta(it->path())) continue;
    std::error_code te;
    auto modified = fs::last_write_time(it->path(), te);
    if (te) modified = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    found.push_back({it->path(), modified});
  }
  if (ec) return fail(Error::from_code(ec, path_to_text(work_folder)));
  if (found.empty()) return fail(std::string(kAudioNotFound));
  std::ranges::stable_sort(found, {}, &Candidate::modified);
  return found.back().path;
}

std::optional<fs::path> pick_thumbnail_source(const fs::path& work_folder) {
  for (std::string_view name : {"source.jpg", "source.jpeg", "source.png", "source.webp"}) {
    const auto p = work_folder / name;
    if (auto meta = file_meta(p); meta && meta->size > kMinThumbnailBytes) return p;
  }
  std::error_code ec;
  fs::directory_iterator it(work_folder, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  std::uint64_t best_size = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().native();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    const auto ext = std::string_view(name).substr(dot + 1);
    if (!is_valid_utf8(ext)) continue;
    const auto lower = ascii_lower(ext);
    if (lower != "jpg" && lower != "jpeg" && lower != "png" && lower != "webp") continue;
    auto meta = file_meta(it->path());
    if (!meta || meta->size <= kMinThumbnailBytes) continue;
    if (!best || meta->size > best_size) {
      best = it->path();
      best_size = meta->size;
    }
  }
  if (ec) return std::nullopt; // an entry that does not read spoils the whole scan
  return best;
}

bool is_partial_download_name(std::string_view name) {
  return name.ends_with(".part") || name.ends_with(".ytdl") || name.find(".frag.") != std::string_view::npos ||
         name.find(".part-Frag") != std::string_view::npos || name.find(".temp.") != std::string_view::npos;
}

namespace {

// Whether an entry of the folder passes `keep`; false when the folder cannot be listed.
template <class Keep>
bool any_entry(const fs::path& work_folder, Keep&& keep) {
  std::error_code ec;
  fs::directory_iterator it(work_folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (keep(utf8_lossy(it->path().filename().native()), it->path())) return true;
  }
  return false;
}

} // namespace

bool has_partial_download(const fs::path& work_folder) {
  return any_entry(work_folder, [](const std::string& name, const fs::path& p) {
    return is_partial_download_name(name) || (name.starts_with("source.") && file_meta(p));
  });
}

bool has_partial_download_pieces(const fs::path& work_folder) {
  return any_entry(work_folder, [](const std::string& name, const fs::path&) { return is_partial_download_name(name); });
}

fs::path unique_file_path(const fs::path& folder, std::string_view stem, std::string_view extension,
                          const std::function<bool(const fs::path&)>& also_taken) {
  auto taken = [&](const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec)) || fs::exists(p, ec) || (also_taken && also_taken(p));
  };
  auto candidate = folder / fmt::format("{}.{}", stem, extension);
  for (int n = 2; taken(candidate); ++n) candidate = folder / fmt::format("{} ({}).{}", stem, n, extension);
  return candidate;
}

} // namespace vornix
