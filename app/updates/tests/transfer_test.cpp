#include "vornix/updates/transfer.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "update_fixtures.hpp"
#include "vornix/testing/http_stand_in.hpp"

namespace vornix::updates {
namespace {

using testing::RecordedPauses;
using vornix::testing::HttpResponse;
using vornix::testing::HttpStandIn;

// Collects the body in memory, with a limit of 1 MiB, and reduces a failure to its inner error.
// The stage is dropped here, so a test that needs it calls update_http_get directly.
Result<std::string> get_text(const std::string& url, const UpdateSettings& s, std::uint64_t resume = 0) {
  std::string body;
  UpdateGet get{
      .url = url, .resume_from = resume, .max_body = 1u << 20, .on_head = {}, .on_chunk = [&](std::string_view p) -> Status {
        body.append(p);
        return {};
      }};
  auto head = update_http_get(get, s);
  if (!head) return fail(head.error().error);
  return body;
}

TEST(UpdateTransfer, RangeHeaderAndUserAgent) {
  HttpStandIn server;
  server.route("GET", "/f", HttpResponse{.status = 200, .headers = {}, .body = "hello"});
  const auto key = testing::ReleaseKey::make();
  const auto s = testing::test_settings(key);
  ASSERT_EQ(get_text(server.url("/f"), s).value(), "hello");
  // Resuming at 5 still yields all five bytes of "hello", because the 200 answer carries the whole
  // body.
  ASSERT_EQ(get_text(server.url("/f"), s, 5).value(), "hello"); // a server that ignores Range still counts
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].headers.contains("range"));
  EXPECT_EQ(reqs[1].headers.at("range"), "bytes=5-");
  for (const auto& r : reqs) EXPECT_EQ(r.headers.at("user-agent"), "Vornix/0.1.86");
}

TEST(UpdateTransfer, RetriesWithGrowingPausesAndKeepsTheLastError) {
  struct Case {
    const char* name;
    std::vector<int> statuses; // answered in turn
    bool ok;
    std::string error;
    std::size_t requests;
    std::vector<long> pauses;
  };
  // The pause doubles from 350 to 700 ms, and none follows the last attempt: three requests leave
  // two pauses, a success at once leaves none.
  const std::vector<Case> cases = {
      {"404 three times", {404, 404, 404}, false, "HTTP 404 Not Found", 3, {350, 700}},
      {"500 then 200", {500, 200}, true, "", 2, {350}},
      {"206 counts", {206}, true, "", 1, {}},
      {"mixed, last wins", {500, 418, 503}, false, "HTTP 503 Service Unavailable", 3, {350, 700}},
      {"unknown code", {599, 599, 599}, false, "HTTP 599 <unknown status code>", 3, {350, 700}},
  };
  const auto key = testing::ReleaseKey::make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpStandIn server;
    // The handler shares ownership of the counter, so copies of it would still count together.
    auto turn = std::make_shared<std::atomic<std::size_t>>(0);
    server.route("GET", "/m", [c, turn](const vornix::testing::HttpRequest&) {
      // Requests beyond the list repeat its last status instead of reading past the end. With
      // {500, 200} a third request would get index min(2, 1) = 1, and the request count below
      // would then show the surplus.
      const auto i = std::min(turn->fetch_add(1), c.statuses.size() - 1);
      return HttpResponse{.status = c.statuses[i], .headers = {}, .body = "body"};
    });
    RecordedPauses pauses;
    const auto s = testing::test_settings(key, {}, pauses);
    auto r = get_text(server.url("/m"), s);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(server.requests().size(), c.requests);
    std::vector<long> taken;
    // The settings' pause function writes to the same shared vector, so the pauses are visible
    // here after the call.
    for (auto p : *pauses.taken) taken.push_back(static_cast<long>(p.count()));
    EXPECT_EQ(taken, c.pauses);
  }
}

TEST(UpdateTransfer, BadUrlsRedirectsAndDowngrades) {
  const auto key = testing::ReleaseKey::make();
  {
    RecordedPauses pauses;
    auto r = get_text("ftp://127.0.0.1/x", testing::test_settings(key, {}, pauses));
    ASSERT_FALSE(r);
    EXPECT_EQ(pauses.taken->size(), 2u); // three attempts even for a URL that can never work
  }
  HttpStandIn plain;
  plain.route("GET", "/ok", HttpResponse{.status = 200, .headers = {}, .body = "plain"});
  plain.route("GET", "/to-ok", HttpResponse{.status = 302, .headers = {{"Location", plain.url("/ok")}}, .body = ""});
  plain.route("GET", "/to-missing", HttpResponse{.status = 302, .headers = {{"Location", plain.url("/none")}}, .body = ""});
  const auto s = testing::test_settings(key);
  EXPECT_EQ(get_text(plain.url("/to-ok"), s).value(), "plain");
  auto missing = get_text(plain.url("/to-missing"), s);
  ASSERT_FALSE(missing);
  // The error is that of the redirect's target, not the 302 that led there.
  EXPECT_EQ(missing.error().message(), "HTTP 404 Not Found");

  HttpStandIn tls(true);
  tls.route("GET", "/down", HttpResponse{.status = 302, .headers = {{"Location", plain.url("/ok")}}, .body = ""});
  tls.route("GET", "/doc", HttpResponse{.status = 200, .headers = {}, .body = "secure"});
  const auto ts = testing::test_settings(key, tls.ca_file());
  EXPECT_EQ(get_text(tls.url("/doc"), ts).value(), "secure");
  // The plain server has already answered the redirect checks above, so only a comparison with
  // this count can show that the refused downgrade sent it nothing.
  const auto before = plain.requests().size();
  EXPECT_FALSE(get_text(tls.url("/down"), ts));
  EXPECT_EQ(plain.requests().size(), before); // the plain server never heard of it
}

TEST(UpdateTransfer, BodyFailuresAreNotRetried) {
  HttpStandIn server;
  server.route("GET", "/cut", HttpResponse{.status = 200, .headers = {}, .body = std::string(4096, 'x'), .cut_after = 100});
  server.route("GET", "/big", HttpResponse{.status = 200, .headers = {}, .body = std::string(4096, 'x')});
  const auto key = testing::ReleaseKey::make();
  const auto s = testing::test_settings(key);
  std::string got;
  UpdateGet get{.url = server.url("/cut"),
                .resume_from = 0,
                .max_body = 1u << 20,
                .on_head = {},
                .on_chunk = [&](std::string_view p) -> Status {
                  got.append(p);
                  return {};
                }};
  auto cut = update_http_get(get, s);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().stage, TransferStage::body);
  // The sink keeps what arrived before the cut. A second attempt would append to the same text and
  // leave more than 100 bytes.
  EXPECT_EQ(got.size(), 100u);
  EXPECT_EQ(server.requests().size(), 1u);

  // A body refused by its sink ends the call at once.
  get.url = server.url("/big");
  get.on_chunk = [](std::string_view) -> Status { return fail("lleno"); };
  auto refused = update_http_get(get, s);
  ASSERT_FALSE(refused);
  // The sink stage tells a refusal by the caller's own code apart from a broken transfer, and the
  // sink's message comes through unchanged.
  EXPECT_EQ(refused.error().stage, TransferStage::sink);
  EXPECT_EQ(refused.error().error.message(), "lleno");
  // The count covers both calls: one request for /cut and one for /big.
  EXPECT_EQ(server.requests().size(), 2u);
}

} // namespace
} // namespace vornix::updates
