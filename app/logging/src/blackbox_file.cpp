#include "vornix/logging/blackbox_file.hpp"

#include <mutex>
#include <string>

#include "vornix/fs_util/fs_util.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

std::mutex& file_lock() {
  static std::mutex m;
  return m;
}

} // namespace

void append_blackbox_file_line(const fs::path& folder, std::string_view line) {
  const fs::path file = folder / std::string(kBlackboxLogFileName);
  std::lock_guard lock(file_lock());
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (!ec && size > kBlackboxRotateBytes) {
    if (auto text = read_to_string_with_retry(file)) {
      // The last kBlackboxKeptLines lines, each ending in a line feed.
      std::string_view rest(*text);
      while (rest.ends_with('\n')) rest.remove_suffix(1);
      std::size_t start = rest.size();
      for (std::size_t n = 0; n < kBlackboxKeptLines && start > 0; ++n) {
        const auto lf = rest.rfind('\n', start - 1);
        start = lf == std::string_view::npos ? 0 : lf;
        if (lf == std::string_view::npos) break;
      }
      std::string kept(rest.substr(start == 0 || rest[start] != '\n' ? start : start + 1));
      if (!kept.empty()) kept += '\n';
      (void)write_json_atomic(file, kept);
    }
  }
  std::string text(line);
  text += '\n';
  (void)append_to_file(file, text);
}

} // namespace vornix
