/*
 * Answers front-end requests from the stored file table. serve_frontend turns the request into a
 * key, tries a short list of candidates and unpacks the first that works. For a page it also
 * builds the security policy and puts fresh nonces into the body, so that policy and that body
 * belong together and must be sent as a pair.
 */
#include "vornix/assets/serve.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"

namespace vornix::assets {
namespace {

// Taken apart again by page_content_security_policy, which relies on ";" between directives and a
// space after each name. Browsers that support nonces and hashes ignore 'unsafe-inline' in a
// directive that has one, so adding a source changes more than the list.
constexpr std::string_view kPolicy =
    "default-src 'self' ipc: http://ipc.localhost; "
    "connect-src 'self' ipc: http://ipc.localhost https: asset: vornix-asset: http://asset.localhost "
    "https://asset.localhost blob: data:; "
    "img-src 'self' https: asset: vornix-asset: http://asset.localhost https://asset.localhost blob: data:; "
    "media-src 'self' asset: vornix-asset: http://asset.localhost https://asset.localhost blob: data:; "
    "style-src 'self' 'unsafe-inline'; "
    "script-src 'self' 'unsafe-inline'";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A malformed escape such as "%zz" is copied unchanged. The decoded bytes need not be valid UTF-8,
// so the caller cleans them up afterwards.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      const int h = hex_value(in[i + 1]), l = hex_value(in[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string fresh_nonce() {
  std::array<std::uint8_t, 8> bytes{};
  random_bytes(bytes);
  std::uint64_t v = 0;
  // Joins the eight random bytes, first byte highest, into one 64-bit number. Its decimal form
  // needs no escaping in an attribute or in the policy.
  for (auto b : bytes) v = (v << 8) | b;
  return fmt::format("{}", v);
}

// Replaces every placeholder by a fresh number and returns the nonce sources made.
std::vector<std::string> replace_nonces(std::string* text, std::string_view placeholder) {
  std::vector<std::string> sources;
  if (!text) return sources;
  std::size_t at = 0;
  while ((at = text->find(placeholder, at)) != std::string::npos) {
    // Each placeholder gets a nonce of its own, so the policy gains one source per occurrence.
    const auto nonce = fresh_nonce();
    text->replace(at, placeholder.size(), nonce);
    // Moving past the inserted digits keeps the search from reading them again.
    at += nonce.size();
    sources.push_back(fmt::format("'nonce-{}'", nonce));
  }
  return sources;
}

} // namespace

std::string_view base_content_security_policy() { return kPolicy; }

// Decodes before splitting, so "/a%2Fb" and "a\b" both become "/a/b". Empty parts vanish, and a
// lone slash or an empty request becomes "/index.html". ".." gets no special treatment: it stays a
// plain part that has to match a stored name.
std::string request_key(std::string_view request_path) {
  std::string_view p = request_path;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string decoded = utf8_lossy(percent_decode(p));
  std::string_view d = decoded;
  if (!d.empty() && d.front() == '/') d.remove_prefix(1);
  if (d.empty()) d = "index.html";
  std::string key;
  std::size_t start = 0;
  while (start <= d.size()) {
    const auto end = d.find_first_of("/\\", start);
    const auto part = d.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!part.empty()) {
      key += '/';
      key += part;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Reached without parts by a request such as "///", which is not empty after one slash is taken
  // from each end.
  return key.empty() ? std::string("/") : key;
}

std::string page_content_security_policy(const FrontendFileTable& table, std::string_view page_key, std::string* page_text,
                                         std::string_view media_source) {
  std::vector<std::string> scripts, styles;
  for (const auto& h : table.policy_hashes(page_key)) {
    (h.kind == PolicyHashKind::Script ? scripts : styles).emplace_back(h.source);
  }
  struct Directive {
    std::string name;
    std::string value;
  };
  std::vector<Directive> directives;
  for (std::size_t start = 0; start < kPolicy.size();) {
    const auto end = kPolicy.find(';', start);
    const auto part = kPolicy.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const auto text = std::string(trim_chars(part, " \t"));
    if (!text.empty()) {
      const auto sp = text.find(' ');
      directives.push_back({text.substr(0, sp), sp == std::string::npos ? std::string{} : text.substr(sp + 1)});
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Extends the first directive of that name; a name absent from the base policy adds nothing.
  const auto add = [&](std::string_view name, std::string_view placeholder, const std::vector<std::string>& hashes) {
    for (auto& d : directives) {
      if (d.name != name) continue;
      // An empty placeholder would be found at each position without end, so the media call skips
      // the replacement.
      if (!placeholder.empty())
        for (const auto& s : replace_nonces(page_text, placeholder)) d.value += " " + s;
      for (const auto& s : hashes) d.value += " " + s;
      return;
    }
  };
  add("script-src", kScriptNoncePlaceholder, scripts);
  add("style-src", kStyleNoncePlaceholder, styles);
  if (!media_source.empty()) add("media-src", {}, {std::string(media_source)});
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    if (!d.value.empty()) out += " " + d.value;
  }
  return out;
}

ServedFile serve_frontend(const FrontendFileTable& table, std::string_view request_path, std::string_view media_source) {
  const auto key = request_key(request_path);
  // Tried in order: the exact key, the key as a page, the key as a folder, then the start page.
  // "/settings" falls through to "/index.html", which lets a client-side route load.
  const std::array<std::string, 4> candidates{key, key + ".html", key + "/index.html", std::string("/index.html")};
  for (const auto& candidate : candidates) {
    const auto* file = table.find(candidate);
    if (!file) continue;
    auto body = table.get(candidate);
    // A file that cannot be unpacked counts as absent, and the next candidate is tried.
    if (!body) continue;
    ServedFile out{.status = 200, .key = candidate, .mime = std::string(file->mime), .body = std::move(*body)};
    // The body is edited in place here, after it has been moved into the answer.
    if (ends_with(candidate, ".html"))
      out.content_security_policy = page_content_security_policy(table, candidate, &out.body, media_source);
    return out;
  }
  return ServedFile{.status = 404, .key = key, .mime = "text/plain; charset=utf-8", .body = {}};
}

} // namespace vornix::assets
