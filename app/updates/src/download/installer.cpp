/*
 * Chooses which package to fetch for the user's language and checks a package file on disk. The
 * choice takes the locale from the environment and pairs a URL from the manifest with a digest.
 * For the check, preflight_installer tests the file type and the ZIP signature, then passes a
 * given digest to verify_installer_sha256, which compares it with the result of sha256_file_hex.
 * The functions share no state, and each check opens the file afresh.
 */
#include "vornix/updates/installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "vornix/base/text.hpp"
#include "vornix/base/unique_fd.hpp"

namespace vornix::updates {

namespace fs = std::filesystem;

namespace {

// A variable that is set but empty counts as unset, so the next one in the caller's order is
// tried.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

bool is_lower_hex_64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

} // namespace

std::string user_ui_locale() {
  // The first of the three that is set decides, as setlocale reads them.
  std::optional<std::string> lang = env_text("LC_ALL");
  if (!lang) lang = env_text("LC_MESSAGES");
  if (!lang) lang = env_text("LANG");
  // The character after "es" must end the language code: "es" and "es_MX.UTF-8" give es-ES, while
  // "est" falls through to en-US.
  if (lang && lang->size() >= 2 && ascii_iequal(std::string_view(*lang).substr(0, 2), "es") &&
      (lang->size() == 2 || (*lang)[2] == '_' || (*lang)[2] == '-' || (*lang)[2] == '.' || (*lang)[2] == '@'))
    return "es-ES";
  return "en-US";
}

std::optional<LocaleArtifact> select_locale_artifact(const update::UpdateManifest& m) {
  return select_locale_artifact(m, user_ui_locale());
}

// A non-blank download_url wins over the per-locale map. In the map, a locale without an entry
// falls back to en-US, and if that is missing too there is no artifact. The result carries the
// requested locale even when the en-US address was taken.
std::optional<LocaleArtifact> select_locale_artifact(const update::UpdateManifest& m, std::string_view locale) {
  if (m.download_url && !trim_ascii_space(*m.download_url).empty())
    return LocaleArtifact{std::string(locale), *m.download_url, m.sha256};
  if (m.download_urls) {
    const auto& urls = *m.download_urls;
    auto url = urls.find(std::string(locale));
    if (url == urls.end()) url = urls.find("en-US");
    if (url == urls.end()) return std::nullopt;
    // The manifest's general digest is the starting value; an entry for the locale replaces it, or
    // else one for en-US.
    std::optional<std::string> digest = m.sha256;
    if (m.sha256_by_locale) {
      const auto& digests = *m.sha256_by_locale;
      if (auto d = digests.find(std::string(locale)); d != digests.end()) digest = d->second;
      else if (auto en = digests.find("en-US"); en != digests.end()) digest = en->second;
    }
    return LocaleArtifact{std::string(locale), url->second, digest};
  }
  if (m.download_url) return LocaleArtifact{std::string(locale), *m.download_url, m.sha256};
  return std::nullopt;
}

// Accepts a regular file of at least kMinPackageBytes that begins with 'P', 'K', 3, 4, the
// signature of a ZIP local file header. An unreadable file gives false. The entries are not looked
// at.
bool is_msi_package(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.open()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) < kMinPackageBytes) return false;
  std::array<unsigned char, 4> magic{};
  if (::pread(fd.get(), magic.data(), magic.size(), 0) != static_cast<ssize_t>(magic.size())) return false;
  return magic == std::array<unsigned char, 4>{'P', 'K', 3, 4};
}

// The cheap tests come first, so a missing or cut-off file gets its own message instead of a
// digest mismatch. Without an expected digest the format alone decides.
Status preflight_installer(const fs::path& path, const std::optional<std::string>& expected) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return fail(fmt::format("instalador no encontrado: {}", path.string()));
  if (!is_msi_package(path)) {
    const auto size = fs::file_size(path, ec);
    return fail(fmt::format("paquete ZIP inválido o corrupto ({} bytes). Descarga de nuevo desde Vornix Update.", ec ? 0 : size));
  }
  if (expected) return verify_installer_sha256(path, *expected);
  return {};
}

Status verify_installer_sha256(const fs::path& path, std::string_view expected) {
  // sha256_file_hex returns lower case, so the expected digest is lowered before the comparison.
  // An upper-case manifest value therefore still matches.
  const std::string want = ascii_lower(expected);
  if (!is_lower_hex_64(want)) return fail("hash SHA256 inválido en manifiesto");
  auto got = sha256_file_hex(path);
  if (!got) return fail(got.error().context(fmt::format("hashear {}", path.string())));
  if (*got != want) return fail(fmt::format("integridad del instalador no coincide (esperado {}, obtenido {})", want, *got));
  return {};
}

Result<std::string> sha256_file_hex(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.open()) return fail(Error::from_errno(errno, path.string()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("sha256: sin contexto");
  // The file is read in pieces of 64 KiB, so memory use does not grow with the package.
  std::vector<unsigned char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, path.string()));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte comes first: 0x3F becomes '3' and then 'f'. The 32 bytes of
    // SHA-256 give 64 characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

// Looks at the name alone and respects case: "a.tar.zip" counts, "a.ZIP" does not, and neither
// does ".zip", whose only dot is the first character.
bool names_package_file(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return false;
  return name.substr(dot + 1) == "zip";
}

} // namespace vornix::updates
