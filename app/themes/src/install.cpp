#include "vornix/themes/install.hpp"

#include <cerrno>
#include <fstream>
#include <mutex>
#include <system_error>
#include <vector>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/private_folders.hpp"
#include "vornix/base/text.hpp"
#include "vornix/core/ipc_checks.hpp"
#include "vornix/net/http_client.hpp"
#include "vornix/vault/zip.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

std::mutex& install_turn() {
  static std::mutex m;
  return m;
}

Error invalid_zip(std::string_view cause) { return Error(std::string(kThemeZipInvalid) + std::string(cause)); }

// The first name ending in "theme-pack.json" or "vornix-theme.json", or a ".json" whose path holds "theme";
// else the first ".json".
std::optional<std::uint64_t> choose_theme_json(const std::vector<ZipEntryInfo>& entries) {
  auto lower = [](const ZipEntryInfo& e) { return ascii_lower(e.name); };
  for (const auto& e : entries) {
    const std::string n = lower(e);
    if (n.ends_with("theme-pack.json") || n.ends_with("vornix-theme.json") || (n.ends_with(".json") && n.contains("theme")))
      return e.index;
  }
  for (const auto& e : entries)
    if (lower(e).ends_with(".json")) return e.index;
  return std::nullopt;
}

// The part after the last "/" or "\"; nothing for a name that must not become a file.
std::optional<std::string> flat_name(std::string_view entry_name) {
  const auto cut = entry_name.find_last_of("/\\");
  std::string_view base = cut == std::string_view::npos ? entry_name : entry_name.substr(cut + 1);
  if (base.empty() || base == "." || base == ".." || base.contains(':')) return std::nullopt;
  return std::string(base);
}

struct Staging {
  fs::path dir;
  bool keep = false;
  ~Staging() {
    if (keep) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Status unpack(const ZipReader& zip, const std::vector<ZipEntryInfo>& entries, const fs::path& dir, const ThemeLimits& limits,
              std::optional<std::string>& css) {
  std::uint64_t total = 0;
  for (const auto& e : entries) {
    if (e.is_folder() || e.is_link) continue;
    auto name = flat_name(e.name);
    if (!name) continue;
    if (ascii_lower(*name).ends_with(".css")) css = *name;
    const fs::path target = dir / *name;
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return fail(Error::from_code(std::error_code(errno, std::generic_category()), path_to_text(target)).message());
    auto st = zip.read(e.index, limits.max_entry_bytes, [&](std::span<const std::uint8_t> piece) -> Status {
      total += piece.size();
      if (total > limits.max_total_bytes) return fail(invalid_zip("contenido total demasiado grande"));
      out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
      if (!out) return fail(std::string("no se pudo escribir ") + path_to_text(target));
      return {};
    });
    if (!st) {
      const std::string& m = st.error().message();
      if (m.starts_with(kThemeZipInvalid)) return st;
      if (m == kZipEntryTooLarge || m == kZipEntryOverDeclared) return fail(invalid_zip(m));
      return fail(m);
    }
  }
  return {};
}

// The staged folder takes the slug's place; the previous theme is removed only once the new one is in.
Status swap_in(const fs::path& staged, const fs::path& target) {
  std::error_code ec;
  const fs::path old = target.parent_path() / (".old-" + uuid_v4());
  const bool had_old = fs::exists(fs::symlink_status(target, ec));
  if (had_old) {
    fs::rename(target, old, ec);
    if (ec) return fail(Error::from_code(ec, path_to_text(target)).message());
  }
  fs::rename(staged, target, ec);
  if (ec) {
    std::error_code back;
    if (had_old) fs::rename(old, target, back);
    return fail(Error::from_code(ec, path_to_text(target)).message());
  }
  if (had_old) fs::remove_all(old, ec);
  return {};
}

} // namespace

std::string theme_slug(std::string_view display_name) {
  const std::string lowered = unicode_lower(trim_white_space(display_name));
  std::string slug;
  std::string_view rest = lowered;
  while (!rest.empty()) {
    const unsigned char c = static_cast<unsigned char>(rest.front());
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug.push_back(static_cast<char>(c));
      rest.remove_prefix(1);
      continue;
    }
    slug.push_back('-');
    // One hyphen per character, however many bytes it takes.
    std::size_t n = 1;
    while (n < rest.size() && (static_cast<unsigned char>(rest[n]) & 0xC0) == 0x80) ++n;
    rest.remove_prefix(n);
  }
  const auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "theme";
  return slug.substr(first, slug.find_last_not_of('-') - first + 1);
}

Result<InstalledTheme> install_theme_zip(const fs::path& base_dir, std::span<const std::uint8_t> bytes,
                                         const ThemeLimits& limits) {
  auto opened = ZipReader::from_bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  if (!opened) return fail(invalid_zip(opened.error().message()));
  const ZipReader& zip = *opened;
  if (zip.entry_count() > limits.max_entries) return fail(invalid_zip("demasiadas entradas"));
  std::vector<ZipEntryInfo> entries;
  entries.reserve(zip.entry_count());
  for (std::uint64_t i = 0; i < zip.entry_count(); ++i) {
    auto e = zip.entry(i);
    if (!e) return fail(e.error().message());
    if (!e->is_link) entries.push_back(std::move(*e));
  }

  const auto chosen = choose_theme_json(entries);
  if (!chosen) return fail(std::string(kThemeNoJson));
  auto raw = zip.read_all(*chosen, limits.max_entry_bytes);
  if (!raw) return fail(raw.error().message());
  std::string pack_json(raw->begin(), raw->end());
  if (!is_valid_utf8(pack_json)) return fail("stream did not contain valid UTF-8");
  auto doc = json::parse(pack_json);
  if (!doc) return fail(std::string(kThemeJsonInvalid) + doc.error().message());

  InstalledTheme theme{.name = std::string(kDefaultThemeName), .pack_json = std::move(pack_json)};
  if (const auto* name = doc->find("name"); doc->is_object() && name && name->is_string()) theme.name = name->text;
  theme.id = theme_slug(theme.name);

  const std::lock_guard lock(install_turn());
  std::error_code ec;
  const fs::path themes = fs::absolute(base_dir / kThemesFolder, ec);
  make_private_directories(themes, ec);
  if (ec) return fail(Error::from_code(ec, path_to_text(themes)).message());
  Staging staging{.dir = themes / (".staging-" + uuid_v4())};
  fs::create_directory(staging.dir, ec);
  if (ec) return fail(Error::from_code(ec, path_to_text(staging.dir)).message());

  std::optional<std::string> css;
  TRY(unpack(zip, entries, staging.dir, limits, css));
  const fs::path target = themes / theme.id;
  TRY(swap_in(staging.dir, target));
  staging.keep = true;
  if (css) theme.css_path = path_to_text(target / *css);
  theme.install_dir = path_to_text(target);
  return theme;
}

std::size_t theme_fetch_cap_setting() { return net::mebibyte_setting("VORNIX_THEME_MAX_MB", kThemeFetchCap); }

Result<InstalledTheme> install_theme_from_url(const fs::path& base_dir, std::string_view url, const ThemeFetchOptions& options) {
  auto checked = validate_ipc_url(url);
  if (!checked) return fail(checked.error().message());
  auto [response, reading_body] = net::http_request_staged({.url = std::string(trim_white_space(*checked)),
                                                            .timeout = options.timeout,
                                                            .max_body = options.max_bytes,
                                                            .max_redirects = options.max_redirects,
                                                            .ca_file = options.ca_file});
  if (!response) {
    if (reading_body) return fail(response.error().message());
    return fail(std::string(kThemeDownloadFailed) + response.error().message());
  }
  const std::string& body = response->body;
  return install_theme_zip(base_dir, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

} // namespace vornix
