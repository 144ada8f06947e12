// What keeping each file's stamp costs the import and «Reexaminar»: a folder import of N files, a rescan
// with nothing changed, and a rescan after another program retagged some of them.
//
//   rescan_bench [files=1000] [retagged=20] [work folder]

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "vornix/library/import_commands.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/testing/app_state.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/tag_reader.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace vornix;
namespace vt = vornix::testing;

namespace {

using Steady = std::chrono::steady_clock;

double ms_since(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

} // namespace

int main(int argc, char** argv) {
  // A count that is not a number reads as 0 and is raised to 1, so at least one file is always
  // made.
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  // Kept within 0 and the file count because it later indexes the list of made files: with 10
  // files, asking for 20 retags 10.
  const int retagged = argc > 2 ? std::clamp(std::atoi(argv[2]), 0, files) : 20;
  vt::TempDir dir;
  const fs::path music = dir / "music";
  const fs::path source = vt::make_audio(dir / "source.flac", "sine=frequency=440:sample_rate=44100:duration=2",
                                         {"-metadata", "title=Tema"});
  std::vector<fs::path> made;
  for (int i = 0; i < files; ++i) {
    // Files go round 50 folders, so number 51 lands in Grupo01/Disco as t0051.flac. The running
    // number keeps each path unique, which the copy needs: it throws when the target exists.
    const fs::path file = music / fmt::format("Grupo{:02}", i % 50) / "Disco" / fmt::format("t{:04}.flac", i);
    fs::create_directories(file.parent_path());
    fs::copy_file(source, file);
    made.push_back(file);
  }
  auto state = vt::make_app_state(dir / "data");
  **state->music_root.lock() = music;

  auto t = Steady::now();
  auto imported = import_folder(*state, music, {});
  const double import_ms = ms_since(t);
  // The copies are identical in sound and tags, yet each must count as added; a partial import
  // would put a time on fewer files than the figure names.
  if (!imported || imported->added != static_cast<std::uint64_t>(files)) {
    fmt::print(stderr, "rescan_bench: the import failed\n");
    return 1;
  }
  std::vector<double> unchanged;
  for (int round = 0; round < 3; ++round) {
    t = Steady::now();
    auto scanned = scan_library(*state, {});
    // Taken before the result is checked, so a failed scan's time is never printed.
    unchanged.push_back(ms_since(t));
    if (!scanned) {
      fmt::print(stderr, "rescan_bench: the scan failed\n");
      return 1;
    }
  }
  std::ranges::sort(unchanged);
  // Retagging ends before the clock restarts, so its own cost stays out of the rescan figure.
  for (int i = 0; i < retagged; ++i)
    vt::set_tag_with_mutagen(made[static_cast<std::size_t>(i)], "title", fmt::format("Otro {}", i));
  t = Steady::now();
  auto scanned = scan_library(*state, {});
  const double changed_ms = ms_since(t);
  if (!scanned) {
    fmt::print(stderr, "rescan_bench: the scan failed\n");
    return 1;
  }
  fmt::print("RESULT import_{}_files_ms={:.1f} ms\n", files, import_ms);
  // The middle of the three sorted rounds, so one slow or fast round does not set the figure.
  fmt::print("RESULT rescan_{}_unchanged_ms={:.1f} ms\n", files, unchanged[1]);
  fmt::print("RESULT rescan_{}_with_{}_retagged_ms={:.1f} ms\n", files, retagged, changed_ms);
  fmt::print("RESULT rescan_retagged_read_again={} files\n", scanned->updated);
  return 0;
}
