// Serving the stored front-end: every file of the table the program carries, answered through
// serve_frontend (the call behind the window's vornix-app scheme and the test bridge), so each request
// decompresses its Brotli stream anew and a page gets its content-security policy. Per-file figures for
// the largest files, the time to serve every file once, and the decompressed output per second; then the
// start page as the window asks for it ("/"), a client-side route that falls back to the page, and
// brotli_decompress alone on the largest file to show what the rest of the serving path adds.
//
//   build/<dir>/bench/shell_bench [rounds=200] [largest files shown=5]

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench_util.hpp"
#include "vornix/assets/frontend.hpp"
#include "vornix/assets/serve.hpp"

using namespace vornix;
using namespace vornix::bench;

namespace {

struct FileRun {
  const assets::StoredFile* file = nullptr;
  std::vector<double> ms;
};

// The shared report's two decimals hide the small files; these lines keep microseconds.
void report_fine(std::string_view name, const Figures& f, std::string_view note = {}) {
  fmt::print("{:<46} p50 {:9.3f} ms  p95 {:9.3f} ms  max {:9.3f} ms", name, f.p50, f.p95, f.max);
  if (!note.empty()) fmt::print("   {}", note);
  fmt::print("\n");
}

// MB of 10^6 bytes.
double mb_per_s(double bytes, double ms) { return ms > 0 ? bytes / 1e6 / (ms / 1e3) : 0.0; }

// One request the way the window and the bridge make it; stops the program when the answer is not
// the stored file itself.
std::size_t serve_once(const assets::FrontendFileTable& table, std::string_view request, std::string_view want_key) {
  const auto served = assets::serve_frontend(table, request);
  if (served.status != 200 || served.key != want_key) {
    fmt::print(stderr, "{}: {} answered {} with {}\n", program, request, served.status, served.key);
    std::exit(2);
  }
  return served.body.size();
}

} // namespace

int main(int argc, char** argv) {
  program = "shell_bench";
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const std::size_t shown = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 5;

  const auto& table = assets::embedded_frontend();
  if (table.empty()) {
    fmt::print(stderr, "{}: this build carries no front-end (VORNIX_FRONTEND off or no frontend/)\n", program);
    return 2;
  }

  std::vector<FileRun> files;
  std::size_t stored_bytes = 0, served_bytes = 0;
  for (const auto& f : table.iterate()) {
    files.push_back({&f, {}});
    stored_bytes += f.brotli.size();
    served_bytes += f.size;
  }
  fmt::print("stored front-end: {} files, {:.1f} KiB compressed, {:.1f} KiB served ({:.1f}x)\n", files.size(),
             stored_bytes / 1024.0, served_bytes / 1024.0,
             stored_bytes ? static_cast<double>(served_bytes) / static_cast<double>(stored_bytes) : 0.0);
  for (const auto& r : files) {
    fmt::print("  {:<40} {:>9} B -> {:>9} B  {}\n", r.file->path, r.file->brotli.size(), r.file->size, r.file->mime);
  }
  fmt::print("\n");

  // One untimed round: page faults of the stored bytes and the allocator's first growth.
  std::size_t round_bytes = 0;
  for (const auto& r : files) round_bytes += serve_once(table, r.file->path, r.file->path);

  std::vector<double> round_ms;
  round_ms.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const auto round_start = std::chrono::steady_clock::now();
    for (auto& r : files) {
      const auto start = std::chrono::steady_clock::now();
      (void)serve_once(table, r.file->path, r.file->path);
      r.ms.push_back(ms_since(start));
    }
    round_ms.push_back(ms_since(round_start));
  }

  std::sort(files.begin(), files.end(), [](const FileRun& a, const FileRun& b) { return a.file->size > b.file->size; });
  fmt::print("per request, largest files first (n={} each):\n", rounds);
  for (std::size_t i = 0; i < files.size() && i < shown; ++i) {
    const auto& r = files[i];
    const auto f = figures(r.ms);
    report_fine(fmt::format("  {} ({:.1f} KiB)", r.file->path, r.file->size / 1024.0), f,
                fmt::format("{:7.1f} MB/s at p50", mb_per_s(static_cast<double>(r.file->size), f.p50)));
  }
  if (files.size() > shown) fmt::print("  ({} smaller files not shown)\n", files.size() - shown);

  double total_ms = 0;
  for (double ms : round_ms) total_ms += ms;
  const auto whole = figures(round_ms);
  report_fine(fmt::format("every file once ({} files, n={})", files.size(), rounds), whole,
              fmt::format("{:7.1f} MB/s at p50", mb_per_s(static_cast<double>(round_bytes), whole.p50)));
  fmt::print("throughput over all rounds: {:.1f} MB/s of decompressed output ({:.1f} MB in {:.1f} ms)\n\n",
             mb_per_s(static_cast<double>(round_bytes) * rounds, total_ms),
             static_cast<double>(round_bytes) * rounds / 1e6, total_ms);

  // The start page as the window loads it, and a client-side route that ends at the same page.
  if (table.find("/index.html")) {
    report_fine(fmt::format("request \"/\" (start page, with policy) n={}", rounds),
                measure(rounds, [&] { (void)serve_once(table, "/", "/index.html"); }));
    report_fine(fmt::format("request \"/ajustes/perfil\" (route fallback) n={}", rounds),
                measure(rounds, [&] { (void)serve_once(table, "/ajustes/perfil", "/index.html"); }));
  }

  const auto* largest = files.front().file;
  report_fine(fmt::format("brotli_decompress alone, {} n={}", largest->path, rounds), measure(rounds, [&] {
           const auto out = assets::brotli_decompress(largest->brotli, largest->size);
           if (!out || out->size() != largest->size) {
             fmt::print(stderr, "{}: {} does not decompress\n", program, largest->path);
             std::exit(2);
           }
         }));
  return 0;
}
