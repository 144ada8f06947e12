// The stand-in video platform itself: https on a test CA, redirects and throttled bodies, as the
// pipeline's HTTP client sees them.

#include <gtest/gtest.h>

#include "vornix/net/http_client.hpp"
#include "vornix/testing/http_stand_in.hpp"

namespace vornix {
namespace {

using namespace std::chrono_literals;

TEST(StandInPlatform, HttpsOnATestCaRedirectsAndThrottledBodies) {
  testing::HttpStandIn server(true);
  const std::string media(64 * 1024, 'm');
  server.route("GET", "/media", testing::HttpResponse{200, {{"Content-Type", "audio/mp4"}}, media, 4096, 2ms});
  server.route("GET", "/old", testing::HttpResponse{301, {{"Location", "/media"}}, ""});
  ASSERT_TRUE(server.url().starts_with("https://127.0.0.1:"));

  net::HttpRequest req;
  req.url = server.url("/old");
  req.ca_file = server.ca_file();
  std::size_t pieces = 0;
  std::string got;
  req.on_body = [&](std::string_view piece) {
    ++pieces;
    got += piece;
    return true;
  };
  const auto res = net::http_request(req);
  ASSERT_TRUE(res) << res.error().to_string();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->effective_url, server.url("/media"));
  EXPECT_EQ(got, media);
  EXPECT_GT(pieces, 1u);

  // Without the test CA the certificate is refused before any request reaches a route.
  net::HttpRequest untrusted;
  untrusted.url = server.url("/media");
  const auto refused = net::http_request(untrusted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(net::failure_of(refused.error()), net::HttpFailure::connect);
  EXPECT_EQ(server.requests().size(), 2u);
}

} // namespace
} // namespace vornix
