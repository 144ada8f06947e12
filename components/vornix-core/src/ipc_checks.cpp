/*
 * Checks text arriving over IPC as an identifier, a search query or an http(s) URL. Each validator
 * trims white space first, applies its limits to what remains and returns that trimmed part, or an
 * error with a message in Spanish.
 */
#include "vornix/core/ipc_checks.hpp"

#include <string>

#include "vornix/base/text.hpp"

namespace vornix {

namespace {

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool has_any(std::string_view value, std::string_view chars) { return value.find_first_of(chars) != std::string_view::npos; }

// The explicit length is needed: built from the pointer alone, the view would end at the leading
// NUL and be empty.
constexpr std::string_view kNulCrLf{"\0\r\n", 3};

} // namespace

// The result is a view into the caller's text, which must outlive it.
Result<std::string_view> validate_ipc_id(std::string_view name, std::string_view value) {
  value = trim_white_space(value);
  const auto refuse = [&](std::string_view ending) { return fail("IPC: " + std::string(name) + std::string(ending)); };
  if (value.empty()) return refuse(" vacío");
  if (value.size() > kMaxIpcIdBytes) return refuse(" demasiado largo");
  // `is_id_char` would refuse these too; testing them first gives "a/b" a different message from
  // "a b".
  if (has_any(value, kNulCrLf) || has_any(value, "/\\")) return refuse(" inválido");
  for (const char c : value)
    if (!is_id_char(c)) return refuse(" contiene caracteres no permitidos");
  return value;
}

// Unlike an id, an empty query is accepted, and so are line breaks inside it.
Result<std::string_view> validate_ipc_query(std::string_view value) {
  value = trim_white_space(value);
  if (value.size() > kMaxIpcQueryBytes) return fail("IPC: consulta demasiado larga");
  if (value.find('\0') != std::string_view::npos) return fail("IPC: consulta inválida");
  return value;
}

Result<std::string_view> validate_ipc_url(std::string_view value) {
  value = trim_white_space(value);
  if (value.empty() || value.size() > kMaxIpcUrlBytes) return fail("IPC: URL inválida");
  const std::string lower = ascii_lower(value.substr(0, 8));
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) return fail("IPC: URL debe ser http(s)");
  if (has_any(value, kNulCrLf) || !http_url_names_host(value)) return fail("IPC: URL inválida");
  return value;
}

bool http_url_names_host(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  // The authority runs to the first "/", "?" or "#"; the host is what remains without "user@" and ":port".
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    // "[::1]:80" passes with the bracket at 4; "[]" has it at 1 and names no host.
    return close != std::string_view::npos && close > 1;
  }
  return !authority.substr(0, authority.rfind(':')).empty();
}

} // namespace vornix
