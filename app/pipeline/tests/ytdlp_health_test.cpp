#include "vornix/pipeline/ytdlp_health.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "vornix/logging/blackbox_file.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

TEST(YtdlpHealth, ExtractorFailuresAskForARefreshFromTheThird) {
  TempDir tmp;
  const fs::path d = tmp.path();
  EXPECT_FALSE(load_ytdlp_health(d)); // no file: empty record
  EXPECT_EQ(record_extractor_failure(d), false);
  EXPECT_EQ(record_extractor_failure(d), false);
  EXPECT_FALSE(load_ytdlp_health(d));
  EXPECT_EQ(record_extractor_failure(d), true);
  EXPECT_TRUE(load_ytdlp_health(d));
  EXPECT_TRUE(read_ytdlp_health(d).pending_startup_refresh);
  for (int i = 0; i < 40; ++i) (void)record_extractor_failure(d);
  EXPECT_EQ(read_ytdlp_health(d).consecutive_extractor_failures, 32u);
  ASSERT_TRUE(reset_ytdlp_failure_counters(d));
  EXPECT_FALSE(load_ytdlp_health(d));
  const auto log = testing::read_file(d / "blackbox.log");
  EXPECT_NE(log.find("\"kind\":\"auto_update_threshold\""), std::string::npos);
  EXPECT_NE(log.find("count=3"), std::string::npos);

  // A damaged file reads as the empty record and is replaced whole by the next change.
  testing::write_file(d / "ytdlp-health.json", "{\"consecutive_extractor_failures\": 7");
  EXPECT_FALSE(load_ytdlp_health(d));
  EXPECT_EQ(record_extractor_failure(d), false);
  EXPECT_EQ(read_ytdlp_health(d).consecutive_extractor_failures, 1u);
}

TEST(YtdlpHealth, HostCircuitOpensAtTheThirdFailureAndClosesOnSuccess) {
  TempDir tmp;
  const fs::path d = tmp.path();
  ManualClock clock;
  const std::string link = "https://www.youtube.com/watch?v=abc";
  EXPECT_EQ(host_circuit_key("  https://WWW.YouTube.com:443/x"), "youtube.com:443");
  EXPECT_FALSE(host_circuit_key("HTTPS://youtube.com/x")); // the scheme test is exact
  EXPECT_EQ(host_circuit_key(link), "youtube.com");
  EXPECT_FALSE(host_circuit_key("ftp://x/y"));
  EXPECT_FALSE(host_circuit_key("https:///x"));

  EXPECT_EQ(record_host_failure(d, link, clock), false);
  EXPECT_EQ(record_host_failure(d, link, clock), false);
  EXPECT_FALSE(host_circuit_delay(d, link, clock));
  EXPECT_EQ(record_host_failure(d, link, clock), true);
  EXPECT_EQ(host_circuit_delay(d, link, clock), 8);
  EXPECT_EQ(host_circuit_delay(d, "https://youtube.com/other", clock), 8); // keyed by host
  EXPECT_FALSE(host_circuit_delay(d, "https://example.com/", clock));
  EXPECT_EQ(record_host_failure(d, link, clock), true);
  EXPECT_EQ(host_circuit_delay(d, link, clock), 16);
  for (int i = 0; i < 10; ++i) (void)record_host_failure(d, link, clock);
  EXPECT_EQ(host_circuit_delay(d, link, clock), 300);
  clock.advance(300s);
  EXPECT_FALSE(host_circuit_delay(d, link, clock));
  ASSERT_TRUE(record_host_success(d, link));
  EXPECT_TRUE(read_ytdlp_health(d).host_circuits.empty());
  EXPECT_EQ(record_host_failure(d, "not a link", clock), false);
  EXPECT_TRUE(read_ytdlp_health(d).host_circuits.empty());
}

TEST(YtdlpHealth, ExtractorErrorTexts) {
  for (std::string_view t : {"ERROR: Unable to extract uploader id", "Sign in to confirm you’re not a bot",
                             "nsig extraction failed: n challenge", "No video formats found", "Extractor error"}) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(is_extractor_error(t));
  }
  EXPECT_FALSE(is_extractor_error("HTTP Error 404: Not Found"));
}

} // namespace
} // namespace vornix

namespace vornix {
namespace {

// The yt-dlp lines and the player's autopsies share blackbox.log and its one writer: a rotation never
// drops a line another writer appended meanwhile.
TEST(YtdlpHealth, BlackBoxLinesGoThroughTheBlackBoxWriter) {
  testing::TempDir tmp;
  const std::filesystem::path d = tmp.path();
  constexpr int kHosts = 150, kAutopsies = 300;
  // Lines big enough that every autopsy finds the file over its limit and rotates it.
  const std::string pad(4096, 'x');
  std::thread autopsies([&] {
    for (int i = 0; i < kAutopsies; ++i)
      append_blackbox_file_line(d, "{\"engine\":\"oxe\",\"message\":\"a" + std::to_string(i) + " " + pad + "\"}");
  });
  for (int i = 0; i < kHosts; ++i)
    EXPECT_TRUE(record_host_failure(d, "https://h" + std::to_string(i) + ".example/x", ManualClock{}));
  autopsies.join();

  // The file is what the last rotation kept followed by later lines: the yt-dlp lines in it are the
  // newest ones, none missing between them.
  const std::string log = testing::read_file(d / "blackbox.log");
  std::vector<int> hosts;
  std::size_t start = 0;
  while (start < log.size()) {
    const auto lf = log.find('\n', start);
    ASSERT_NE(lf, std::string::npos) << "a torn last line";
    const std::string line = log.substr(start, lf - start);
    EXPECT_TRUE(line.starts_with('{') && line.ends_with('}')) << line.substr(0, 80);
    if (const auto at = line.find("host=h"); at != std::string::npos) hosts.push_back(std::stoi(line.substr(at + 6)));
    start = lf + 1;
  }
  for (std::size_t i = 1; i < hosts.size(); ++i) EXPECT_EQ(hosts[i], hosts[i - 1] + 1) << "a line lost before h" << hosts[i];
  if (!hosts.empty()) {
    EXPECT_EQ(hosts.back(), kHosts - 1);
  }
}

} // namespace
} // namespace vornix
