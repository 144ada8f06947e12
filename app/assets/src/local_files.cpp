#include "vornix/assets/local_files.hpp"

#include <charconv>
#include <system_error>

#include "vornix/core/path_guard.hpp"

namespace vornix::assets {
namespace fs = std::filesystem;
namespace {

bool inside(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue; // a trailing separator
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

} // namespace

AssetScope::AssetScope(const std::vector<fs::path>& roots) {
  for (const auto& root : roots) {
    if (root.empty() || !root.is_absolute()) continue;
    std::error_code ec;
    auto canonical = fs::canonical(root, ec);
    if (ec || canonical == canonical.root_path() || !fs::is_directory(canonical, ec)) continue;
    roots_.push_back(std::move(canonical));
  }
}

std::optional<fs::path> AssetScope::admit(const fs::path& path) const {
  if (path.empty() || !path.is_absolute()) return std::nullopt;
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(canonical, ec) || is_system_path(canonical)) return std::nullopt;
  for (const auto& root : roots_) {
    if (inside(root, canonical)) return canonical;
  }
  return std::nullopt;
}

std::optional<fs::path> asset_request_path(std::string_view url_path) {
  std::string decoded;
  decoded.reserve(url_path.size());
  for (std::size_t i = 0; i < url_path.size(); ++i) {
    char c = url_path[i];
    if (c == '%' && i + 2 < url_path.size()) {
      unsigned v = 0;
      const auto [end, ec] = std::from_chars(url_path.data() + i + 1, url_path.data() + i + 3, v, 16);
      if (ec == std::errc{} && end == url_path.data() + i + 3) {
        c = static_cast<char>(v);
        i += 2;
      }
    }
    decoded.push_back(c);
  }
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  // "/" + encodeURIComponent("/home/x") decodes to "//home/x".
  std::string_view p = decoded;
  while (p.size() > 1 && p[0] == '/' && p[1] == '/') p.remove_prefix(1);
  if (p.empty() || p.front() != '/' || p == "/") return std::nullopt;
  return fs::path(std::string(p)).lexically_normal();
}

RangePlan plan_range(std::optional<std::string_view> range_header, std::uint64_t size, std::uint64_t max_chunk) {
  const RangePlan whole{.status = 200, .offset = 0, .length = size};
  if (!range_header) return whole;
  auto h = trim(*range_header);
  if (h.substr(0, 6) != "bytes=") return whole;
  h = trim(h.substr(6));
  if (h.find(',') != std::string_view::npos) return whole; // several ranges: the whole file instead
  const auto dash = h.find('-');
  if (dash == std::string_view::npos) return whole;
  const auto first_text = trim(h.substr(0, dash));
  const auto last_text = trim(h.substr(dash + 1));
  std::uint64_t first = 0, last = 0;
  const RangePlan unsatisfiable{.status = 416, .offset = 0, .length = 0,
                                .content_range = "bytes */" + std::to_string(size)};
  if (first_text.empty()) {
    const auto n = parse_u64(last_text);
    if (!n) return whole;
    if (*n == 0 || size == 0) return unsatisfiable;
    first = *n >= size ? 0 : size - *n;
    last = size - 1;
  } else {
    const auto f = parse_u64(first_text);
    if (!f) return whole;
    first = *f;
    if (last_text.empty()) {
      last = size == 0 ? 0 : size - 1;
    } else {
      const auto l = parse_u64(last_text);
      if (!l || *l < first) return whole;
      last = std::min(*l, size == 0 ? 0 : size - 1);
    }
    if (first >= size) return unsatisfiable;
  }
  if (max_chunk > 0 && last - first + 1 > max_chunk) last = first + max_chunk - 1;
  return RangePlan{.status = 206,
                   .offset = first,
                   .length = last - first + 1,
                   .content_range = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                    std::to_string(size)};
}

} // namespace vornix::assets
