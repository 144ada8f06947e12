// Binary patches beside Debian's bsdiff 4.3: making on one and on all cores (time, peak RSS, patch
// size) and applying beside bspatch (the two taking turns, the median of five each), on a synthetic
// pair of builds (edits, inserts, moved blocks) made in the run, and on the real pair: this build's
// `vornix` 0.1.86 and 0.1.87 (the same objects, stripped here); every patch is cross-checked both ways.
// An updater delta install of each pair. Then the manifest signature: check (key decoding included)
// and signing, p50/p95.
//
//   build/dev/bench/delta_bench [MiB, default 32]
//
// bsdiff is installed through apt when it is missing.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "bench_util.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/update/bsdiff.hpp"
#include "vornix/update/delta_install.hpp"
#include "vornix/update/files.hpp"
#include "vornix/update/manifest_sig.hpp"

using namespace vornix;
using namespace vornix::update;
namespace fs = std::filesystem;

Bytes must_read(const fs::path& p);

namespace {

struct Child {
  double seconds = 0;
  double peak_rss_mb = 0;
  int status = -1;
};

// Runs `body` in a forked child (or execs argv), timing it and taking the child's peak RSS.
Child in_child(const std::function<int()>& body) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  return {bench::ms_since(start) / 1000.0, static_cast<double>(ru.ru_maxrss) / 1024.0,
          WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

Child program(const std::vector<std::string>& argv) {
  return in_child([&] {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    return 127;
  });
}

void write_bytes(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Something like a program file: blocks of fresh bytes, low-entropy tables, and repeats of earlier
// blocks with small differences (as code that calls the same things from other places).
Bytes synthetic_old(std::size_t size, std::mt19937_64& gen) {
  Bytes b;
  b.reserve(size);
  while (b.size() < size) {
    const std::size_t block = 512 + gen() % 8192;
    const int kind = static_cast<int>(gen() % 4);
    if (kind == 0 || b.size() < 65536) {
      for (std::size_t i = 0; i < block; ++i) b.push_back(static_cast<std::uint8_t>(gen()));
    } else if (kind == 1) {
      for (std::size_t i = 0; i < block; ++i) b.push_back(static_cast<std::uint8_t>((gen() % 16) * (i % 3)));
    } else {
      const std::size_t from = gen() % (b.size() - block);
      for (std::size_t i = 0; i < block; ++i) b.push_back(static_cast<std::uint8_t>(b[from + i] + (gen() % 29 == 0)));
    }
  }
  b.resize(size);
  return b;
}

// The next build: scattered edits, inserted code, and moved blocks.
Bytes next_build(const Bytes& old, std::mt19937_64& gen) {
  Bytes n(old);
  for (std::size_t i = 0; i < n.size() / 4096; ++i) n[gen() % n.size()] = static_cast<std::uint8_t>(gen());
  for (int i = 0; i < 200; ++i) {
    Bytes ins(256 + gen() % 16384);
    for (auto& x : ins) x = static_cast<std::uint8_t>(gen());
    n.insert(n.begin() + static_cast<std::ptrdiff_t>(gen() % n.size()), ins.begin(), ins.end());
  }
  for (int i = 0; i < 100; ++i) {
    const std::size_t len = 4096 + gen() % 65536;
    const std::size_t from = gen() % (n.size() - len);
    Bytes moved(n.begin() + static_cast<std::ptrdiff_t>(from), n.begin() + static_cast<std::ptrdiff_t>(from + len));
    n.erase(n.begin() + static_cast<std::ptrdiff_t>(from), n.begin() + static_cast<std::ptrdiff_t>(from + len));
    n.insert(n.begin() + static_cast<std::ptrdiff_t>(gen() % n.size()), moved.begin(), moved.end());
  }
  return n;
}

bool same_file(const fs::path& a, const fs::path& b) { return must_read(a) == must_read(b); }

constexpr int kApplyRounds = 5;

// The run of median time, with the largest peak RSS of all and the first failing status.
Child median_run(std::vector<Child> runs) {
  Child out;
  out.status = 0;
  for (const auto& r : runs) {
    out.peak_rss_mb = std::max(out.peak_rss_mb, r.peak_rss_mb);
    if (out.status == 0) out.status = r.status;
  }
  std::sort(runs.begin(), runs.end(), [](const Child& a, const Child& b) { return a.seconds < b.seconds; });
  out.seconds = runs[runs.size() / 2].seconds;
  return out;
}

struct PairFigures {
  Child ours_all, ours_one, theirs, apply_ours, apply_theirs;
  std::uintmax_t ours_bytes = 0, theirs_bytes = 0;
  bool ok = false;
};

// Makes and applies patches of dir/old → dir/new, ours beside bsdiff/bspatch, each result cross-checked.
PairFigures measure_pair(const fs::path& dir, const char* name) {
  PairFigures f;
  auto make_ours = [&](unsigned threads, const fs::path& out) {
    return in_child([&, threads] {
      std::ostringstream sink;
      return make_bsdiff_patch((dir / "old").string(), (dir / "new").string(), out.string(), sink, {.threads = threads}) ? 0 : 1;
    });
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  f.ours_all = make_ours(0, dir / "ours.bsdiff");
  f.ours_one = make_ours(1, dir / "ours1.bsdiff");
  f.theirs = program({"bsdiff", (dir / "old").string(), (dir / "new").string(), (dir / "theirs.bsdiff").string()});
  if (f.ours_all.status != 0 || f.ours_one.status != 0 || f.theirs.status != 0) {
    fmt::print(stderr, "delta_bench: a patch could not be made ({})\n", name);
    std::exit(2);
  }
  if (must_read(dir / "ours.bsdiff") != must_read(dir / "ours1.bsdiff")) {
    fmt::print(stderr, "delta_bench: the patch depends on the number of threads ({})\n", name);
    std::exit(2);
  }
  f.ours_bytes = fs::file_size(dir / "ours.bsdiff");
  f.theirs_bytes = fs::file_size(dir / "theirs.bsdiff");

  // Applying: ours in a child (read, apply, write) beside bspatch on the same old file and patch, each result
  // cross-checked. The two take turns, kApplyRounds times each; the median of each stands.
  std::vector<Child> ours_runs, theirs_runs;
  for (int round = 0; round < kApplyRounds; ++round) {
    ours_runs.push_back(in_child([&] {
      const Bytes o = must_read(dir / "old"), p = must_read(dir / "ours.bsdiff");
      auto r = apply_patch(o, p);
      if (!r) return 1;
      // Written as bspatch writes, without a flush to the device, so that the two do the same work.
      write_bytes(dir / "by_ours", *r);
      return 0;
    }));
    theirs_runs.push_back(
        program({"bspatch", (dir / "old").string(), (dir / "by_bspatch").string(), (dir / "ours.bsdiff").string()}));
  }
  f.apply_ours = median_run(ours_runs);
  f.apply_theirs = median_run(theirs_runs);
  std::ostringstream sink;
  const bool theirs_pass_ours = static_cast<bool>(
      verify_bsdiff_patch((dir / "old").string(), (dir / "theirs.bsdiff").string(), (dir / "new").string(), sink));
  f.ok = f.apply_ours.status == 0 && f.apply_theirs.status == 0 && same_file(dir / "by_ours", dir / "new") &&
         same_file(dir / "by_bspatch", dir / "new") && theirs_pass_ours;
  fmt::print("{}: cross-checks (ours by bspatch, ours by ours, bsdiff's by bspatch-verify): {}\n", name, f.ok ? "pass" : "FAIL");
  fmt::print("{}: making, {} cores: ours all cores {:.2f} s ({:.0f} MB), ours one core {:.2f} s ({:.0f} MB), bsdiff {:.2f} s "
             "({:.0f} MB); patches {} / {} bytes\n",
             name, cores, f.ours_all.seconds, f.ours_all.peak_rss_mb, f.ours_one.seconds, f.ours_one.peak_rss_mb,
             f.theirs.seconds, f.theirs.peak_rss_mb, f.ours_bytes, f.theirs_bytes);
  fmt::print("{}: applying, median of {} turns each: ours {:.0f} ms ({:.0f} MB), bspatch {:.0f} ms ({:.0f} MB)\n", name,
             kApplyRounds, f.apply_ours.seconds * 1000, f.apply_ours.peak_rss_mb, f.apply_theirs.seconds * 1000,
             f.apply_theirs.peak_rss_mb);
  return f;
}

// The whole updater install of a staged pair: checks, backup, swap, start check, records.
double install_pair(const fs::path& dir, const fs::path& install, const fs::path& stage,
                    const std::vector<std::pair<std::string, Bytes>>& staged) {
  std::string files;
  for (const auto& [name, bytes] : staged) {
    write_bytes(stage / "bin" / name, bytes);
    fs::permissions(stage / "bin" / name, fs::perms::owner_all);
    files += std::string(files.empty() ? "" : ",") + "{\"name\":\"" + name + "\",\"sha256\":\"" +
             sha256_hex(std::span<const std::uint8_t>(bytes)) + "\"}";
  }
  std::ofstream(stage / "delta-install.json") << "{\"version\":\"0.1.87\",\"install_dir\":\"" << install.string()
                                              << "\",\"files\":[" << files << "],\"swap_mode\":\"bin_directory\"}";
  DeltaInstallOptions install_options;
  install_options.close_grace = std::chrono::milliseconds(200);
  install_options.relaunch = [](const fs::path&) -> Status { return {}; };
  const auto install_start = std::chrono::steady_clock::now();
  bench::must(run_delta_install(dir / "data", stage, install / "vornix", install_options), "instalar");
  return bench::ms_since(install_start);
}
} // namespace

Bytes must_read(const fs::path& p) { return bench::must(read_whole_file(p.string()), "leer " + p.string()); }

int main(int argc, char** argv) {
  bench::program = "delta_bench";
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 32;
  if (std::system("command -v bsdiff >/dev/null 2>&1 && command -v bspatch >/dev/null 2>&1") != 0) {
    fmt::print("installing bsdiff (the peer) through apt\n");
    if (std::system("DEBIAN_FRONTEND=noninteractive apt-get install -y -qq bsdiff >/dev/null 2>&1") != 0) {
      fmt::print(stderr, "delta_bench: bsdiff could not be installed\n");
      return 2;
    }
  }
  const fs::path dir = fs::temp_directory_path() / ("vornix-delta-bench-" + uuid_v4());
  fs::create_directories(dir);
  std::mt19937_64 gen(20261217);
  const Bytes old = synthetic_old(mib << 20, gen);
  const Bytes nw = next_build(old, gen);
  write_bytes(dir / "old", old);
  write_bytes(dir / "new", nw);
  fmt::print("pair: old {} bytes, new {} bytes\n", old.size(), nw.size());

  const PairFigures synthetic = measure_pair(dir, "synthetic");
  const bool ok = synthetic.ok;
  const Child& ours_all = synthetic.ours_all;
  const Child& ours_one = synthetic.ours_one;
  const Child& theirs = synthetic.theirs;
  const Child& apply_ours = synthetic.apply_ours;
  const Child& apply_theirs = synthetic.apply_theirs;
  const auto ours_bytes = synthetic.ours_bytes, theirs_bytes = synthetic.theirs_bytes;

  // An updater delta install of the pair: a program folder holding a small program and the old file,
  // the stage made as the application makes it (the patch applied into bin, delta-install.json with
  // the digests), then the whole install: checks, backup, swap, start check, records.
  const fs::path install = dir / "install";
  const fs::path stage = dir / "data" / "vornix-updates" / "stage" / "v0.1.87";
  fs::create_directories(install);
  fs::create_directories(stage / "bin");
  const std::string script = "#!/bin/sh\necho 0.1.87\n";
  const Bytes program_bytes(script.begin(), script.end());
  write_bytes(install / "vornix", program_bytes);
  fs::permissions(install / "vornix", fs::perms::owner_all);
  fs::copy_file(dir / "old", install / "libvornix-core.so");
  const Bytes staged = bench::must(apply_patch(old, must_read(dir / "ours.bsdiff")), "aplicar");
  const double install_ms = install_pair(dir, install, stage, {{"vornix", program_bytes}, {"libvornix-core.so", staged}});
  const bool installed = must_read(install / "libvornix-core.so") == nw;
  fmt::print("updater delta install of the pair: {:.0f} ms ({})\n", install_ms, installed ? "installed" : "WRONG FILE");

  // The real pair: this build's program as 0.1.86 and as 0.1.87, stripped as a release ships it. The
  // install's start check runs the real 0.1.87 program.
  const fs::path real = dir / "real";
  const fs::path real_install = real / "install";
  const fs::path real_stage = real / "data" / "vornix-updates" / "stage" / "v0.1.87";
  fs::create_directories(real_install);
  fs::create_directories(real_stage / "bin");
  auto strip = [](const fs::path& from, const fs::path& to) {
    return program({"strip", "-o", to.string(), from.string()}).status == 0;
  };
  if (!strip(VORNIX_PROGRAM_OLD, real / "old") || !strip(VORNIX_PROGRAM_NEW, real / "new")) {
    fmt::print(stderr, "delta_bench: strip failed\n");
    return 2;
  }
  const PairFigures rf = measure_pair(real, "vornix 0.1.86 -> 0.1.87");
  fs::copy_file(real / "old", real_install / "vornix");
  fs::permissions(real_install / "vornix", fs::perms::owner_all);
  const double real_install_ms = install_pair(real, real_install, real_stage, {{"vornix", must_read(real / "by_ours")}});
  const bool real_installed = must_read(real_install / "vornix") == must_read(real / "new");
  fmt::print("updater delta install of the real pair: {:.0f} ms ({})\n", real_install_ms,
             real_installed ? "installed" : "WRONG FILE");

  // The signature: a key made here, a manifest with patches.
  const Seed seed = bench::must(generate_seed(), "semilla");
  const std::string key = hex_lower(bench::must(derive_public_key(seed), "clave"));
  UpdateManifest m;
  m.version = "0.1.87";
  m.channel = "stable";
  m.size_mb = 94.4;
  m.release_date = "2026-09-26";
  m.download_url = "https://example.invalid/vornix-0.1.87.zip";
  m.sha256 = sha256_hex(std::string_view("x"));
  m.patches =
      std::vector<UpdatePatchArtifact>{{"0.1.86", "https://example.invalid/p1", 3.2, m.sha256, m.sha256, "vornix", "bsdiff"},
                                       {"0.1.85", "https://example.invalid/p2", 5.1, m.sha256, m.sha256, "vornix", "bsdiff"}};
  bench::must(sign_manifest(m, seed), "firmar");
  constexpr int kRuns = 2000;
  auto to_us = [](bench::Figures f) { return bench::Figures{f.p50 * 1000, f.p95 * 1000, f.max * 1000}; };
  const auto verify_f = to_us(bench::measure(kRuns, [&] { bench::must(verify_manifest_signature(m, key), "verificar"); }));
  const auto sign_f = to_us(bench::measure(kRuns, [&] { bench::must(sign_manifest(m, seed), "firmar"); }));
  fmt::print("verify_manifest_signature: p50 {:.1f} us, p95 {:.1f} us; sign: p50 {:.1f} us, p95 {:.1f} us (n={})\n", verify_f.p50,
             verify_f.p95, sign_f.p50, sign_f.p95, kRuns);

  fmt::print("RESULT delta_make_s={:.3f} s\n", ours_all.seconds);
  fmt::print("RESULT delta_make_one_core_s={:.3f} s\n", ours_one.seconds);
  fmt::print("RESULT delta_make_peak_rss_mb={:.1f} MB\n", ours_all.peak_rss_mb);
  fmt::print("RESULT bsdiff_make_s={:.3f} s\n", theirs.seconds);
  fmt::print("RESULT bsdiff_make_peak_rss_mb={:.1f} MB\n", theirs.peak_rss_mb);
  fmt::print("RESULT delta_patch_bytes={} bytes\n", ours_bytes);
  fmt::print("RESULT bsdiff_patch_bytes={} bytes\n", theirs_bytes);
  fmt::print("RESULT delta_apply_ms={:.1f} ms\n", apply_ours.seconds * 1000);
  fmt::print("RESULT bspatch_apply_ms={:.1f} ms\n", apply_theirs.seconds * 1000);
  fmt::print("RESULT updater_delta_install_ms={:.1f} ms\n", install_ms);
  fmt::print("RESULT real_pair_old_bytes={} bytes\n", fs::file_size(real / "old"));
  fmt::print("RESULT real_pair_new_bytes={} bytes\n", fs::file_size(real / "new"));
  fmt::print("RESULT real_delta_make_s={:.3f} s\n", rf.ours_all.seconds);
  fmt::print("RESULT real_delta_make_one_core_s={:.3f} s\n", rf.ours_one.seconds);
  fmt::print("RESULT real_delta_make_peak_rss_mb={:.1f} MB\n", rf.ours_all.peak_rss_mb);
  fmt::print("RESULT real_bsdiff_make_s={:.3f} s\n", rf.theirs.seconds);
  fmt::print("RESULT real_delta_patch_bytes={} bytes\n", rf.ours_bytes);
  fmt::print("RESULT real_bsdiff_patch_bytes={} bytes\n", rf.theirs_bytes);
  fmt::print("RESULT real_delta_apply_ms={:.1f} ms\n", rf.apply_ours.seconds * 1000);
  fmt::print("RESULT real_bspatch_apply_ms={:.1f} ms\n", rf.apply_theirs.seconds * 1000);
  fmt::print("RESULT real_updater_delta_install_ms={:.1f} ms\n", real_install_ms);
  fmt::print("RESULT manifest_verify_p95_us={:.1f} us\n", verify_f.p95);
  fmt::print("RESULT manifest_verify_p50_us={:.1f} us\n", verify_f.p50);
  fmt::print("RESULT manifest_sign_p95_us={:.1f} us\n", sign_f.p95);
  fmt::print("RESULT manifest_sign_p50_us={:.1f} us\n", sign_f.p50);
  fs::remove_all(dir);
  return ok && installed && rf.ok && real_installed ? 0 : 1;
}
