#pragma once

// How a request of the page is answered from the stored front-end, the same way for the window's
// own scheme and for the test bridge: the path is normalised to a table key, a path that is not
// stored falls back to ".html", "/index.html" below it, then the application's page (client-side
// routes), and a page carries the content-security policy with the table's script hashes.

#include <optional>
#include <string>
#include <string_view>

#include "vornix/assets/frontend.hpp"

namespace vornix::assets {

// The policy of the application's pages before hash and nonce sources are added. The shell's asset
// scheme appears as "vornix-asset:" beside the "asset:" sources.
[[nodiscard]] std::string_view base_content_security_policy();

// A request path ("/", "assets/x.js", "/a%20b/") as a table key ("/index.html", "/assets/x.js",
// "/a b"): one trailing "/" dropped, percent-decoded (invalid UTF-8 becomes U+FFFD), one leading
// "/" dropped, empty → "index.html", components split at "/" or "\" joined behind a leading "/".
[[nodiscard]] std::string request_key(std::string_view request_path);

// The policy sent with the page stored under `page_key`: the base policy with the table's hashes
// (and a fresh nonce per placeholder of `page_text`) added to script-src and style-src, and `media_source`
// (the window's media route, "http://127.0.0.1:PORT"), when given, to media-src.
// `page_text` is rewritten with the nonces.
[[nodiscard]] std::string page_content_security_policy(const FrontendFileTable& table, std::string_view page_key,
                                                       std::string* page_text = nullptr, std::string_view media_source = {});

struct ServedFile {
  int status = 200;        // 200, or 404 when not even the application's page is stored
  std::string key;         // the stored path that answered
  std::string mime;
  std::string body;
  std::optional<std::string> content_security_policy; // pages only
};

[[nodiscard]] ServedFile serve_frontend(const FrontendFileTable& table, std::string_view request_path,
                                        std::string_view media_source = {});

// The placeholders a page may hold for per-response nonces.
inline constexpr std::string_view kScriptNoncePlaceholder = "__VORNIX_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__VORNIX_STYLE_NONCE__";

} // namespace vornix::assets
