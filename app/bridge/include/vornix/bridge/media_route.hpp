#pragma once

// The page's media over the loopback. WebKit's media player takes no custom scheme, so the tracks the window's
// page plays come from http://127.0.0.1:PORT/TOKEN/<percent-encoded absolute path>, as the asset scheme names them
// after its host:
//   - the token is new for every start and sits in the path; the Host must be 127.0.0.1:PORT or localhost:PORT and
//     an Origin, when one is sent, the page's own;
//   - the file rule is the asset scheme's (page_asset: the files the page may view; a sealed track from its opened
//     bytes while the vault lets it out);
//   - GET and HEAD with byte ranges, OPTIONS for a preflight; the answers let the page's origin read them, so a
//     track may feed the page's audio chain.
// Anything else is answered 403 with an empty body, as the asset scheme answers.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vornix/base/error.hpp"

namespace vornix {

struct AppState;

struct MediaRouteOptions {
  // The application's state for a request; null while set-up has not made it (the request is refused).
  std::function<std::shared_ptr<AppState>()> state;
  // The page's origin ("vornix-app://app").
  std::string page_origin;
};

class MediaRoute {
public:
  // Listens on a free port of 127.0.0.1 and serves on a thread of its own until stopped or destroyed.
  [[nodiscard]] static Result<std::unique_ptr<MediaRoute>> start(MediaRouteOptions options);
  ~MediaRoute();
  MediaRoute(const MediaRoute&) = delete;
  MediaRoute& operator=(const MediaRoute&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // 64 lower-case hex digits, new for every start.
  [[nodiscard]] const std::string& token() const;
  // "http://127.0.0.1:PORT": the one media source the page's policy admits beside its own.
  [[nodiscard]] std::string origin() const;
  // origin() + "/" + token + "/": a track's address is this followed by its percent-encoded absolute path.
  [[nodiscard]] std::string base() const;

  // Closes the listener and every connection. Idempotent; also done by the destructor.
  void stop();

  struct Impl;

private:
  explicit MediaRoute(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

} // namespace vornix
