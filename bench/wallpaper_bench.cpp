// The wallpaper download: a 32 MiB picture from a stand-in server on 127.0.0.1 through the application's
// fetch (head, body in memory, signature checks) beside `curl -s -o`, and the JSON answer the command
// gives the page for it.
//
//   RESULT wallpaper_fetch_ms=…            p50 of our fetch
//   RESULT wallpaper_curl_ms=…             p50 of curl writing the same file
//   RESULT wallpaper_fetch_vs_curl_ratio=… ours / curl (p50)
//   RESULT wallpaper_answer_json_ms=…      p50 of writing the bytes as the page's JSON list

#include <random>

#include "bench_util.hpp"
#include "vornix/base/json.hpp"
#include "vornix/testing/http_stand_in.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/wallpaper/fetch.hpp"

using namespace vornix;

int main() {
  bench::program = "wallpaper_bench";
  constexpr std::size_t kBytes = 32u << 20;
  constexpr int kRuns = 7;
  std::string body(kBytes, '\0');
  std::mt19937_64 rng(7);
  for (auto& c : body) c = static_cast<char>(rng());
  body.replace(0, 8, std::string("\x89PNG\r\n\x1A\n", 8));

  testing::HttpStandIn server;
  server.route("GET", "/big.png", testing::HttpResponse{.headers = {{"Content-Type", "image/png"}}, .body = body});
  const std::string url = server.url("/big.png");
  testing::TempDir dir;

  std::vector<std::uint8_t> last;
  const auto ours = bench::measure(kRuns, [&] { last = bench::must(fetch_wallpaper_image(url), "fetch"); });
  if (last.size() != kBytes) {
    fmt::print(stderr, "wallpaper_bench: {} bytes fetched\n", last.size());
    return 2;
  }
  std::vector<double> curl_ms;
  for (int i = 0; i < kRuns; ++i) {
    const auto run = bench::run_program({"curl", "-s", "-o", (dir / "big.png").string(), url});
    if (run.exit_code != 0) {
      fmt::print(stderr, "wallpaper_bench: curl ended with {}\n", run.exit_code);
      return 2;
    }
    curl_ms.push_back(run.seconds * 1000.0);
  }
  const auto curl = bench::figures(curl_ms);
  const auto answer = bench::measure(3, [&] { (void)json::to_text(last); });

  bench::report("fetch 32 MiB (ours)", kRuns, ours);
  bench::report("curl -s -o 32 MiB", kRuns, curl);
  bench::report("answer as the page's JSON list", 3, answer);
  fmt::print("RESULT wallpaper_fetch_ms={:.1f} ms\n", ours.p50);
  fmt::print("RESULT wallpaper_curl_ms={:.1f} ms\n", curl.p50);
  fmt::print("RESULT wallpaper_fetch_vs_curl_ratio={:.2f} x\n", ours.p50 / curl.p50);
  fmt::print("RESULT wallpaper_answer_json_ms={:.1f} ms\n", answer.p50);
  return 0;
}
