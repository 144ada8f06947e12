#include "vornix/bridge/media_route.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "page_files.hpp"
#include "request_rules.hpp"
#include "vornix/assets/local_files.hpp"

namespace vornix {

using namespace bridge_detail;

struct MediaRoute::Impl {
  std::unique_ptr<LoopbackHttp> http;
  std::string token;
};

namespace {

// The web view's media player opens a few connections at a time; what only connects and waits is let go
// first when the route is full, and after a minute in any case.
const http_server::HttpRules kRules{.caps = {.max_open = 64, .max_per_peer = 64, .max_waiting = 32}};

void answer_media(const MediaRouteOptions& options, std::uint16_t port, const std::string& token,
                  const std::shared_ptr<HttpSession>& session, const HttpRequest& req) {
  const auto headers = assets::asset_answer_headers(options.page_origin);
  const auto asset_path = admit_media({.target = std::string_view(req.target().data(), req.target().size()),
                                       .host = header(req, http::field::host).value_or(""),
                                       .origin = header(req, http::field::origin)},
                                      port, token, options.page_origin);
  if (!asset_path) return answer_page_file(session, req, std::nullopt, headers);
  session->admitted(); // it knows the route's token: a flood of idle strangers never makes it give way
  // The preflight of a CORS-mode media request that asks for a range.
  if (req.method() == http::verb::options) {
    HttpResponse res{http::status::no_content, req.version()};
    for (const auto& [name, value] : headers) res.set(name, value);
    res.keep_alive(req.keep_alive());
    return session->respond(std::move(res));
  }
  if (req.method() != http::verb::get && req.method() != http::verb::head)
    return answer_page_file(session, req, std::nullopt, headers);
  std::optional<LocalFile> file;
  try {
    auto state = options.state ? options.state() : nullptr;
    file = page_file_answer(state.get(), *asset_path, header(req, http::field::range));
  } catch (const std::exception&) {
    file.reset();
  }
  // The range headers of the answer go with the file's own.
  answer_page_file(session, req, std::move(file), headers);
}

} // namespace

MediaRoute::MediaRoute(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MediaRoute::~MediaRoute() { stop(); }

Result<std::unique_ptr<MediaRoute>> MediaRoute::start(MediaRouteOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->token = new_token();
  impl->http = TRY(LoopbackHttp::listen(0, "la ruta de medios", kRules));
  TRY_CTX("iniciar la ruta de medios",
          impl->http->serve("vornix-media-io",
                            [options = std::move(options), port = impl->http->port(),
                             token = impl->token](const std::shared_ptr<HttpSession>& session, HttpRequest req) {
                              answer_media(options, port, token, session, req);
                            }));
  return std::unique_ptr<MediaRoute>(new MediaRoute(std::move(impl)));
}

std::uint16_t MediaRoute::port() const { return impl_->http->port(); }
const std::string& MediaRoute::token() const { return impl_->token; }
std::string MediaRoute::origin() const { return fmt::format("http://127.0.0.1:{}", port()); }
std::string MediaRoute::base() const { return fmt::format("{}/{}/", origin(), impl_->token); }

void MediaRoute::stop() {
  if (impl_ && impl_->http) impl_->http->stop();
}

} // namespace vornix
