// Updates in the application: a 200 MiB package from the stand-in update server over HTTP and HTTPS
// beside `curl -o`, the package digest beside sha256sum, delta staging at a release's sizes (94 MiB
// base, 11 MiB patch: time and peak memory, in a child process of its own), and the update check
// against a signed manifest (p50/p95). The real pair: this build's `vornix` staged into the 0.1.87
// release's through a patch made by vornix-delta-tool.
//
// build/dev/bench/update_bench [package MiB, default 200]

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include <filesystem>
#include <random>

#include "bench_util.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/emit/recording_sink.hpp"
#include "vornix/testing/http_stand_in.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/update/bsdiff.hpp"
#include "vornix/update/manifest_sig.hpp"
#include "vornix/update/update_state.hpp"
#include "vornix/updates/check.hpp"
#include "vornix/updates/delta.hpp"
#include "vornix/updates/download.hpp"
#include "vornix/updates/installer.hpp"

namespace fs = std::filesystem;
using namespace vornix;
using namespace vornix::updates;

namespace {

// Events are dropped: the figure is the transfer's.
class NullSink final : public EventSink {
public:
  Status deliver(std::string_view, std::string_view) override { return {}; }
};

// Fills the string eight bytes at a time from a fixed seed, so every run gets the same bytes and
// they hardly compress. A remainder below eight bytes stays zero: the 200 MiB package asks for
// 209,715,196 bytes, so its last four are zeros.
std::string random_text(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// Runs the body once and returns seconds; callers that print milliseconds multiply by 1000 again.
double seconds_of(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return bench::ms_since(start) / 1000.0;
}

// Ends the program at the first failed step. Since main prints the RESULT lines last, a failed run
// prints none of them.
void check_or_die(bool ok, std::string_view what) {
  if (!ok) {
    fmt::print(stderr, "update_bench: {} failed\n", what);
    std::exit(1);
  }
}

// Two lowercase digits a byte, high half first: 0xAF gives b >> 4 = 10, 'a', then b & 0xF = 15,
// 'f'.
std::string hex_of(const update::PublicKey& key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : key) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// Fetches the same route from the same server twice, first through download_update_file and then
// through curl. It returns our rate and hands curl's back through curl_mib_s; 200 MiB in half a
// second is 400 MiB/s.
double download_mib_s(bool https, const std::string& package, std::size_t mib, const std::string& digest, double& curl_mib_s) {
  vornix::testing::HttpStandIn server(https);
  server.route("GET", "/pkg.zip", vornix::testing::HttpResponse{.status = 200, .headers = {}, .body = package});
  vornix::testing::TempDir data;
  UpdateSettings settings;
  settings.ca_file = server.ca_file();
  update::UpdateManifest m;
  m.version = "0.1.87";
  m.size_mb = static_cast<double>(mib);
  // Size and digest describe exactly the body being served; a manifest that disagreed with it
  // would not describe a valid download.
  m.sha256 = digest;
  NullSink sink;
  const double ours = seconds_of([&] {
    auto r = download_update_file(sink, data.path(), m, "0.1.87", server.url("/pkg.zip"), m.size_mb, DownloadKind::full,
                                  settings);
    check_or_die(r.has_value(), "download_update_file");
  });
  // The trailing space matters: this text is pasted directly before -o in the command. For plain
  // HTTP it is empty and curl gets no certificate option.
  const std::string cacert = https ? fmt::format("--cacert '{}' ", server.ca_file()) : "";
  const double curl = seconds_of([&] {
    // curl's time includes starting the shell and the curl process, a fixed cost that weighs more
    // the smaller the package is.
    check_or_die(std::system(fmt::format("curl -s {}-o '{}' '{}'", cacert, (data / "curl.zip").string(), server.url("/pkg.zip"))
                                 .c_str()) == 0,
                 "curl");
  });
  curl_mib_s = static_cast<double>(mib) / curl;
  return static_cast<double>(mib) / ours;
}

// The staging runs in a fresh process (not a fork, which inherits this one's peak) so its peak memory
// is its own: milliseconds and peak kB.
std::pair<double, double> stage_in_child(const fs::path& dir, const std::string& patch_sha, const std::string& output_sha) {
  // /proc/self/exe names this very program whatever the current folder or argv[0] is. With the
  // program name the child sees five arguments, which is the count main tests for. The paths are
  // quoted for the shell; the digests are plain hex and need no quotes.
  const std::string command = fmt::format("'{}' --stage-child '{}' {} {}", fs::read_symlink("/proc/self/exe").string(),
                                          dir.string(), patch_sha, output_sha);
  std::FILE* child = ::popen(command.c_str(), "r");
  check_or_die(child != nullptr, "staging child");
  double ms = -1, peak_kb = 0;
  // Reads the two numbers stage_child prints, so nothing else may reach the child's standard
  // output before them.
  check_or_die(std::fscanf(child, "%lf %lf", &ms, &peak_kb) == 2, "staging child output");
  // pclose waits for the child and gives its exit status. A failed staging shows twice, as a
  // non-zero status and as -1 milliseconds.
  check_or_die(::pclose(child) == 0 && ms >= 0, "apply_delta_patches");
  return {ms, peak_kb};
}

} // namespace

// The child: stages <dir>/p.patch over <dir>/install/vornix and prints the milliseconds.
int stage_child(const fs::path& dir, const std::string& patch_sha, const std::string& output_sha) {
  // Expects the layout the parent prepared: p.patch and install/vornix under dir, with the staged
  // result going below dir/data. Both digests arrive as arguments, so hashing the expected output
  // adds nothing to this process's time or peak.
  update::UpdateManifest m;
  m.version = "0.1.87";
  DownloadedDeltaPatch p{.artifact = {.from_version = "0.1.86",
                                      .url = "",
                                      .size_mb = 11,
                                      .sha256 = patch_sha,
                                      .output_sha256 = output_sha,
                                      .target = std::nullopt,
                                      .format = "bsdiff"},
                         .target = "vornix",
                         .patch_file = dir / "p.patch",
                         .synthesised = false};
  bool ok = false;
  // Only apply_delta_patches is timed; building the patch description above is not.
  const double s = seconds_of([&] { ok = apply_delta_patches(dir / "data", m, {p}, dir / "install" / "vornix").has_value(); });
  // VmHWM belongs to this process's own memory map (fresh at exec); getrusage's figure would carry the
  // parent's peak across fork and exec.
  double peak_kb = 0;
  // Read after the staging, so the high-water mark covers it. sscanf returns 1 only on the line
  // that begins with VmHWM:, and the loop stops there; if the file cannot be opened the peak stays
  // 0.
  if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status))
      if (std::sscanf(line, "VmHWM: %lf kB", &peak_kb) == 1) break;
    std::fclose(status);
  }
  // The parent parses this line, so the order, time first and then peak in kB, must match its
  // fscanf.
  fmt::print("{} {}\n", ok ? s * 1000 : -1.0, peak_kb);
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  bench::program = "update_bench";
  // Must stay ahead of everything else: a child that went on into main would build its own
  // package, which would ruin its peak, and start children in turn.
  if (argc == 5 && std::string_view(argv[1]) == "--stage-child") return stage_child(argv[2], argv[3], argv[4]);
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 200;

  // ---- download ----
  std::string package = "PK\x03\x04" + random_text(mib * 1'048'576 - 4, 1);
  // The four leading bytes and the random rest add up to exactly mib × 1,048,576 bytes. The digest
  // is computed once, outside the download timings, and serves both runs.
  const std::string digest = sha256_hex(std::string_view(package));
  double curl_http = 0, curl_https = 0;
  const double http = download_mib_s(false, package, mib, digest, curl_http);
  const double https = download_mib_s(true, package, mib, digest, curl_https);
  fmt::print("{} MiB package: ours HTTP {:.1f} MiB/s, HTTPS {:.1f} MiB/s; curl -o HTTP {:.1f} MiB/s, HTTPS {:.1f} MiB/s\n", mib,
             http, https, curl_http, curl_https);

  // ---- digest ----
  vornix::testing::TempDir work;
  const fs::path pkg = work / "pkg.zip";
  // Both digest tools read from a file, so the package goes to disk first; the copy in memory is
  // no longer needed after that.
  vornix::testing::write_file(pkg, package);
  package.clear();
  package.shrink_to_fit();
  const double ours_sha = seconds_of([&] { check_or_die(sha256_file_hex(pkg).has_value(), "sha256_file_hex"); });
  // Includes starting a shell and sha256sum, while sha256_file_hex runs inside this process.
  const double tool_sha = seconds_of(
      [&] { check_or_die(std::system(fmt::format("sha256sum '{}' > /dev/null", pkg.string()).c_str()) == 0, "sha256sum"); });
  fmt::print("sha256 of {} MiB: sha256_file_hex {:.0f} ms, sha256sum {:.0f} ms\n", mib, ours_sha * 1000, tool_sha * 1000);
  // Gives the package's disk space back before the delta files are written.
  fs::remove(pkg);

  // ---- delta staging at a release's sizes ----
  const std::size_t base_size = 94 * 1'048'576, extra_size = 11 * 1'048'576, half = base_size / 2;
  std::string base = random_text(base_size, 2);
  // The new program is the first 47 MiB of the base, 11 MiB of fresh random bytes, then the last
  // 47 MiB of the base: 105 MiB in all. The inserted bytes occur nowhere in the base, so the patch
  // has to carry them.
  std::string next = base.substr(0, half) + random_text(extra_size, 3) + base.substr(half);
  // Views the string's bytes without copying, so a span is valid only while its string lives
  // unchanged.
  const auto as_span = [](const std::string& s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  // Each triple is a length to take from the base with differences, a length of new bytes, and a
  // move in the base. The first covers 47 MiB and then the 11 MiB insert, the second the other 47
  // MiB; 47 + 11 + 47 matches the 105 MiB of next. Since the insertion point is known, no search
  // for matches is needed.
  const std::vector<update::ControlTriple> triples{{static_cast<std::int64_t>(half), static_cast<std::int64_t>(extra_size), 0},
                                                   {static_cast<std::int64_t>(base_size - half), 0, 0}};
  auto patch = update::encode_patch(as_span(base), as_span(next), triples);
  check_or_die(patch.has_value(), "encode_patch");
  const fs::path install = work / "install";
  fs::create_directories(install);
  // The names install/vornix and p.patch are the ones stage_child looks for under the folder it is
  // given.
  vornix::testing::write_file(install / "vornix", base);
  vornix::testing::write_file(work / "p.patch", std::string(patch->begin(), patch->end()));
  update::UpdateManifest dm;
  dm.version = "0.1.87";
  // Only the two digests of this description reach the child, which builds its own. They must be
  // taken here, while the patch and next still hold their contents.
  DownloadedDeltaPatch dp{.artifact = {.from_version = "0.1.86",
                                       .url = "",
                                       .size_mb = 11,
                                       .sha256 = sha256_hex(std::span<const std::uint8_t>(*patch)),
                                       .output_sha256 = sha256_hex(as_span(next)),
                                       .target = std::nullopt,
                                       .format = "bsdiff"},
                          .target = "vornix",
                          .patch_file = work / "p.patch",
                          .synthesised = false};
  // base_size >> 20 divides by 1,048,576: 98,566,144 bytes prints as 94.
  fmt::print("patch {:.1f} MiB for a {} MiB base\n", static_cast<double>(patch->size()) / 1'048'576.0, base_size >> 20);
  // The child's peak counts the pages it shares with this process: hand the big buffers back first.
  base = std::string();
  next = std::string();
  *patch = update::Bytes();
  const auto [stage_ms, stage_peak_kb] = stage_in_child(work.path(), *dp.artifact.sha256, *dp.artifact.output_sha256);

  // ---- delta staging of the real pair: this build's program → the 0.1.87 release's, patch by the release tool ----
  vornix::testing::TempDir real;
  fs::create_directories(real / "install");
  fs::copy_file(VORNIX_PROGRAM_OLD, real / "install/vornix");
  // The arguments are the old program, the new one and the patch to write. This runs before the
  // staging child starts, so making the patch is not in the figure.
  check_or_die(std::system(fmt::format("'{}' bsdiff '{}' '{}' '{}' > /dev/null", VORNIX_DELTA_TOOL, VORNIX_PROGRAM_OLD,
                                       VORNIX_PROGRAM_NEW, (real / "p.patch").string())
                               .c_str()) == 0,
               "vornix-delta-tool bsdiff");
  const auto real_patch_sha = sha256_file_hex(real / "p.patch");
  // Taken from the new program itself, so the expected result of the staging is that file byte for
  // byte.
  const auto real_output_sha = sha256_file_hex(VORNIX_PROGRAM_NEW);
  check_or_die(real_patch_sha && real_output_sha, "digests of the real pair");
  const auto [real_ms, real_peak_kb] = stage_in_child(real.path(), *real_patch_sha, *real_output_sha);
  fmt::print("real pair: {:.1f} MiB program, {:.2f} MiB patch\n",
             static_cast<double>(fs::file_size(VORNIX_PROGRAM_OLD)) / 1'048'576.0,
             static_cast<double>(fs::file_size(real / "p.patch")) / 1'048'576.0);

  // ---- the update check ----
  vornix::testing::HttpStandIn feed;
  // A new signing key for each run: the manifest is signed with this seed, and the matching public
  // key goes into the settings below, so the two halves must come from the same seed.
  const auto seed = *update::generate_seed();
  update::UpdateManifest cm;
  cm.version = "0.1.87";
  cm.channel = "stable";
  cm.size_mb = 90;
  cm.release_date = "2026-12-17";
  // Signed after its fields are filled in and before it is written out: a later change would not
  // match the signature, and an earlier write would leave the signature out of the served file.
  check_or_die(update::sign_manifest(cm, seed).has_value(), "sign_manifest");
  feed.route("GET", "/releases/update/stable.json",
             vornix::testing::HttpResponse{.status = 200, .headers = {}, .body = update::write_update_manifest_pretty(cm)});
  UpdateSettings cs;
  // The base stops before the file name; the feed's only route is stable.json below it, named like
  // the manifest's channel.
  cs.default_feed_base = feed.url("/releases/update");
  cs.manifest_key_hex = hex_of(*update::derive_public_key(seed));
  vornix::testing::TempDir check_data;
  // All 100 checks share one data folder, so later ones run over whatever the first left there.
  // Each must also report an available update, so a check that found nothing cannot pass as a fast
  // one.
  const auto check = bench::measure(100, [&] {
    auto r = check_for_updates(check_data.path(), std::nullopt, std::nullopt, cs);
    check_or_die(r && r->update_available, "check_for_updates");
  });
  bench::report("check_for_updates (stand-in feed, signed)", check);

  fmt::print("RESULT download_mib_s={:.1f} MiB/s\n", http);
  fmt::print("RESULT download_https_mib_s={:.1f} MiB/s\n", https);
  fmt::print("RESULT curl_download_mib_s={:.1f} MiB/s\n", curl_http);
  fmt::print("RESULT curl_https_download_mib_s={:.1f} MiB/s\n", curl_https);
  fmt::print("RESULT sha256_file_ms={:.0f} ms\n", ours_sha * 1000);
  fmt::print("RESULT sha256sum_ms={:.0f} ms\n", tool_sha * 1000);
  fmt::print("RESULT delta_stage_ms={:.0f} ms\n", stage_ms);
  // The child reports kB, so dividing by 1024 gives the printed unit: 204,800 kB prints as 200.
  fmt::print("RESULT delta_stage_peak_rss_mb={:.0f} MB\n", stage_peak_kb / 1024.0);
  fmt::print("RESULT delta_stage_real_pair_ms={:.0f} ms\n", real_ms);
  fmt::print("RESULT delta_stage_real_pair_peak_rss_mb={:.0f} MB\n", real_peak_kb / 1024.0);
  fmt::print("RESULT update_check_p50_ms={:.2f} ms\n", check.p50);
  fmt::print("RESULT update_check_p95_ms={:.2f} ms\n", check.p95);
  return 0;
}
