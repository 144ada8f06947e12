// Cover images: thumbnails of a 3000 × 2000 JPEG and PNG (photo-like grain, made by ffmpeg) fitted to 320 px at
// quality 74 through cover_data_url with its cache emptied before each call, beside vipsthumbnail (libvips'
// own program, one process for all images) and ffmpeg's scale filter (one process decoding the image again
// for each frame) on the same files; cover_data_url cache hits alone and from 8 threads; a 3200 × 1000 PNG
// stored as a 1600 px playlist cover; the memory a hostile cover adds at its peak (250 KB of PNG that is
// 16000 × 16000 grey pixels), from the process's high-water mark reset just before.
//
// vipsthumbnail comes with Debian's libvips-tools, installed here with apt-get when it is missing.
//
//   build/dev/bench/cover_bench [runs=40]

#include <fmt/format.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "command_bench.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/cover/covers.hpp"
#include "vornix/cover/thumbs.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/playlists_store.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace fs = std::filesystem;
using namespace vornix;
using namespace vornix::bench;

namespace {

SidecarOutput run(std::string_view program_name, const std::vector<std::string>& args) {
  auto out = must(run_sidecar_blocking(SidecarLookup::for_this_process(), program_name, args, std::chrono::minutes(10)),
                  program_name);
  if (!out.success) {
    fmt::print(stderr, "{}: {} failed: {}\n", program, program_name, out.stderr_bytes);
    std::exit(2);
  }
  return out;
}

// A photo-like test picture: ffmpeg's test pattern with grain.
fs::path make_picture(const fs::path& dir, std::string_view name, int w, int h) {
  const fs::path out = dir / name;
  run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", fmt::format("testsrc2=size={}x{}", w, h), "-frames:v", "1", "-vf",
                 "noise=alls=6:allf=u", "-q:v", "3", out.native()});
  return out;
}

void ensure_vipsthumbnail() {
  if (find_sidecar_program(SidecarLookup::for_this_process(), "vipsthumbnail")) return;
  fmt::print("vipsthumbnail missing: apt-get install libvips-tools\n");
  run("apt-get", {"install", "-y", "-q", "libvips-tools"});
}

double seconds_since(std::chrono::steady_clock::time_point start) { return ms_since(start) / 1000.0; }

struct Rate {
  int images = 0;
  double seconds = 0;
  [[nodiscard]] double per_s() const { return seconds > 0 ? images / seconds : 0; }
};

// Ours: every call a miss, so each one reads, decodes, fits, encodes and Base64-encodes.
Rate ours(const fs::path& file, int runs) {
  std::vector<double> ms;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) {
    invalidate_cover_thumb_cache();
    const auto one = std::chrono::steady_clock::now();
    if (!cover_data_url(file.native())) {
      fmt::print(stderr, "{}: no thumbnail for {}\n", program, file.native());
      std::exit(2);
    }
    ms.push_back(ms_since(one));
  }
  const Rate rate{runs, seconds_since(start)};
  report(fmt::format("cover_data_url miss {}", file.filename().native()), runs, figures(ms));
  return rate;
}

Rate vipsthumbnail(const fs::path& file, const fs::path& out, int runs) {
  std::vector<std::string> args{"-s", "320", "-o", (out / "%s_v.jpg[Q=74,strip]").native()};
  for (int i = 0; i < runs; ++i) args.push_back(file.native());
  const auto start = std::chrono::steady_clock::now();
  run("vipsthumbnail", args);
  return {runs, seconds_since(start)};
}

Rate ffmpeg_scale(const fs::path& file, const fs::path& out, int runs) {
  const auto start = std::chrono::steady_clock::now();
  run("ffmpeg", {"-v", "error", "-y", "-loop", "1", "-i", file.native(), "-frames:v", std::to_string(runs), "-vf",
                 "scale=320:-1:flags=bilinear", "-q:v", "5", (out / "f%04d.jpg").native()});
  return {runs, seconds_since(start)};
}

long status_kb(std::string_view key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  fmt::print(stderr, "{}: no {} in /proc/self/status\n", program, key);
  std::exit(2);
}

// What the decode of the hostile cover adds to the process's memory at its peak, in MB: the high-water mark
// is reset (clear_refs 5), then the thumbnail is asked for as a remote client asks for it.
double hostile_peak_extra_mb(const fs::path& dir) {
  const fs::path png = dir / "hostile.png";
  run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=16000x16000", "-frames:v", "1", "-pix_fmt", "gray",
                 "-compression_level", "9", png.native()});
  const fs::path file = dir / "hostile.cover";
  fs::rename(png, file);
  invalidate_cover_thumb_cache();
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    reset.flush();
    if (!reset) {
      fmt::print(stderr, "{}: the peak memory cannot be reset (/proc/self/clear_refs)\n", program);
      std::exit(2);
    }
  }
  const long before = status_kb("VmRSS:");
  const bool decoded = cover_data_url(file.native()).has_value();
  const long peak = status_kb("VmHWM:");
  const double extra = static_cast<double>(std::max(0L, peak - before)) / 1024.0;
  fmt::print("hostile PNG 16000x16000 ({} bytes): {}; peak {:.1f} MB over the {:.1f} MB before\n", fs::file_size(file),
             decoded ? "decoded" : "refused", extra, static_cast<double>(before) / 1024.0);
  return extra;
}

// Lookups of one cached cover, from `threads` threads at once.
Figures hits(const fs::path& file, int threads, int per_thread) {
  const auto cached = cover_data_url(file.native());
  if (!cached) std::exit(2);
  if (threads == 1)
    fmt::print("cached data URL of {}: {} bytes, copied on every hit\n", file.filename().native(), cached->size());
  std::vector<std::vector<double>> ms(static_cast<std::size_t>(threads));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!cover_data_url(file.native())) std::abort();
        ms[static_cast<std::size_t>(t)].push_back(ms_since(start));
      }
    });
  }
  for (auto& t : pool) t.join();
  std::vector<double> all;
  for (auto& m : ms) all.insert(all.end(), m.begin(), m.end());
  return figures(std::move(all));
}

} // namespace

int main(int argc, char** argv) {
  program = "cover_bench";
  const int runs = argc > 1 ? std::atoi(argv[1]) : 40;
  std::string dir_template = (fs::temp_directory_path() / "cover-bench-XXXXXX").native();
  if (::mkdtemp(dir_template.data()) == nullptr) return 2;
  const fs::path dir(dir_template);
  const fs::path out = dir / "out";
  fs::create_directories(out);
  ensure_vipsthumbnail();

  // Names without a picture extension: every file goes through the decoder whatever its size.
  const fs::path jpeg = make_picture(dir, "photo.jpg", 3000, 2000);
  const fs::path png = make_picture(dir, "photo.png", 3000, 2000);
  fs::rename(jpeg, dir / "photo_jpeg.cover");
  fs::rename(png, dir / "photo_png.cover");
  const fs::path sources[] = {dir / "photo_jpeg.cover", dir / "photo_png.cover"};
  fmt::print("3000x2000 JPEG {} bytes, PNG {} bytes; {} images each\n", fs::file_size(sources[0]), fs::file_size(sources[1]),
             runs);

  struct Row {
    std::string format;
    Rate ours, vips, ffmpeg;
  };
  std::vector<Row> rows;
  Rate ours_all, vips_all;
  for (const auto& [format, file] : {std::pair{"jpeg", sources[0]}, std::pair{"png", sources[1]}}) {
    Row row{format, ours(file, runs), vipsthumbnail(file, out, runs), ffmpeg_scale(file, out, runs)};
    fmt::print("{:<28} ours {:7.1f}/s   vipsthumbnail {:7.1f}/s   ffmpeg -vf scale {:7.1f}/s\n", file.filename().native(),
               row.ours.per_s(), row.vips.per_s(), row.ffmpeg.per_s());
    ours_all.images += row.ours.images;
    ours_all.seconds += row.ours.seconds;
    vips_all.images += row.vips.images;
    vips_all.seconds += row.vips.seconds;
    rows.push_back(std::move(row));
  }

  const Figures alone = hits(sources[0], 1, 4000);
  const Figures eight = hits(sources[0], 8, 2000);
  report("cover_data_url hit, alone (n=4000)", alone);
  report("cover_data_url hit, 8 threads (n=8x2000)", eight);

  auto state = make_seeded_state(dir, 0);
  std::string playlist_id;
  {
    auto db = must(lock_db(state->db), "lock");
    playlist_id = must(insert_playlist(*db, {.name = "bench"}), "playlist").id;
  }
  const fs::path wide = make_picture(dir, "wide.png", 3200, 1000);
  const auto wide_bytes = must(read_file_with_retry(wide), "read");
  const int playlist_runs = std::max(5, runs / 4);
  const Figures playlist = measure(playlist_runs,
                                   [&] { must(write_playlist_cover(*state, playlist_id, wide_bytes), "playlist cover"); });
  report("PNG 3200x1000 -> 1600 px playlist cover", playlist_runs, playlist);

  const double hostile_extra_mb = hostile_peak_extra_mb(dir);

  fs::remove_all(dir);
  for (const auto& row : rows) {
    fmt::print("RESULT thumbs_{}_per_s={:.1f} images/s\n", row.format, row.ours.per_s());
    fmt::print("RESULT vipsthumbnail_{}_per_s={:.1f} images/s\n", row.format, row.vips.per_s());
    fmt::print("RESULT ffmpeg_scale_{}_per_s={:.1f} images/s\n", row.format, row.ffmpeg.per_s());
  }
  fmt::print("RESULT cover_hit_p50_us={:.1f} us\n", alone.p50 * 1000);
  fmt::print("RESULT cover_hit_p95_us={:.1f} us\n", alone.p95 * 1000);
  fmt::print("RESULT cover_hit_8threads_p50_us={:.1f} us\n", eight.p50 * 1000);
  fmt::print("RESULT cover_hit_8threads_p95_us={:.1f} us\n", eight.p95 * 1000);
  fmt::print("RESULT playlist_cover_1600_p50_ms={:.1f} ms\n", playlist.p50);
  fmt::print("RESULT thumbs_per_s={:.1f} images/s\n", ours_all.per_s());
  fmt::print("RESULT vipsthumbnail_per_s={:.1f} images/s\n", vips_all.per_s());
  fmt::print("RESULT cover_hostile_peak_extra_mb={:.1f} MB\n", hostile_extra_mb);
  return 0;
}
