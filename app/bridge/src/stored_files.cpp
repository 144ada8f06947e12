/*
 * Answers a request path from the front-end built into the program. A status other than 200
 * becomes nothing, which the bridge then answers with its own 404.
 */
#include "stored_files.hpp"

#include "vornix/assets/frontend.hpp"
#include "vornix/assets/serve.hpp"

namespace vornix::bridge_detail {

std::optional<BridgeFile> stored_front_end_file(std::string_view request_path) {
  assets::ServedFile served = assets::serve_frontend(assets::embedded_frontend(), request_path);
  if (served.status != 200) return std::nullopt;
  return BridgeFile{.body = std::move(served.body),
                    .content_type = std::move(served.mime),
                    .content_security_policy = std::move(served.content_security_policy)};
}

} // namespace vornix::bridge_detail
