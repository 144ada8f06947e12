// The import's reading of its files, alone: every file under a folder through the import's probe (TagLib's tags
// and headers, FFmpeg only for what TagLib cannot tell), one worker (or as many as asked), five passes over the cached files. For
// perf or callgrind on the tag read without the program around it.
//
//   tag_read_bench FOLDER [passes=5] [workers=1]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "vornix/library/audio_probe.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc < 2) {
    std::fprintf(stderr, "uso: tag_read_bench CARPETA [pasadas]\n");
    return 2;
  }
  const int passes = argc > 2 ? std::max(1, std::stoi(argv[2])) : 5;
  const unsigned workers = argc > 3 ? static_cast<unsigned>(std::max(1, std::stoi(argv[3]))) : 1;
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(argv[1]))
    if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<double> per_file_us;
  std::vector<double> probe_us;
  for (int p = 0; p < passes; ++p) {
    vornix::ProbeTimes times;
    vornix::ProbeManyOptions options;
    options.parallel = workers;
    options.probe.times = &times;
    const auto reports = vornix::probe_audio_files_many(files, options, {});
    std::size_t heard = 0;
    for (const auto& r : reports) heard += r.verdict == vornix::ProbeVerdict::Audio ? 1 : 0;
    // Each worker's own time a file, as the import reports it shared over its workers.
    per_file_us.push_back(static_cast<double>(times.tag_read_ns.load()) / 1e3 / static_cast<double>(files.size()));
    probe_us.push_back(static_cast<double>(times.probe_ns.load()) / 1e3 / static_cast<double>(files.size()));
    std::printf("pass %d: %zu files, %zu with sound, tag read %.1f us a file, FFmpeg probe %.1f us a file\n", p + 1, files.size(),
                heard, per_file_us.back(), probe_us.back());
  }
  std::sort(per_file_us.begin(), per_file_us.end());
  std::sort(probe_us.begin(), probe_us.end());
  std::printf("RESULT tag_read_per_file_median_us=%.1f us\n", per_file_us[per_file_us.size() / 2]);
  std::printf("RESULT tag_read_per_file_min_us=%.1f us\n", per_file_us.front());
  std::printf("RESULT tag_read_per_file_max_us=%.1f us\n", per_file_us.back());
  std::printf("RESULT probe_per_file_median_us=%.1f us\n", probe_us[probe_us.size() / 2]);
  return 0;
}
