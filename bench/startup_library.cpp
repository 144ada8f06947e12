// A data folder for bench/startup.mjs's library start: one profile without a PIN, in dual mode and
// remembered as the last one, so the program reopens it at start and its first view is the
// application frame over a library of the given size.
//
//   build/dev/bench/startup_library DATA_DIR [tracks=100000]
//
// DATA_DIR is the program's data folder (XDG_DATA_HOME/com.lumdo.vornix); it must not exist yet.

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "bench_util.hpp"
#include "vornix/config/global_config.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/profiles/creation.hpp"
#include "vornix/profiles/registry.hpp"

namespace fs = std::filesystem;
using namespace vornix;
using namespace vornix::bench;

int main(int argc, char** argv) {
  program = "startup_library";
  if (argc < 2 || argc > 3) {
    fmt::print(stderr, "usage: startup_library DATA_DIR [tracks=100000]\n");
    return 2;
  }
  const fs::path data_dir = argv[1];
  const std::uint64_t tracks = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100'000;
  if (fs::exists(data_dir)) {
    fmt::print(stderr, "startup_library: {} exists already\n", data_dir.string());
    return 2;
  }
  fs::create_directories(data_dir);
  (void)must(ensure_global_config(data_dir), "global.json");
  const auto created = must(create_profile_entry(data_dir, "Biblioteca", "#7c3aed"), "create profile");
  auto registry = must(load_profiles_registry(data_dir), "load registry");
  registry.dual_enabled = true;
  set_last_active_profile_id(registry, created.entry.id);
  must(save_profiles_registry(data_dir, registry), "save registry");

  const auto start = std::chrono::steady_clock::now();
  {
    auto db = must(open_database(created.paths.database), "open profile database");
    apply_mmap_pragma(db);
    (void)must(seed_synthetic_tracks(db, "startup", tracks), "seed");
  }
  fmt::print("seeded {} tracks into {} in {:.0f} ms\n", tracks, created.paths.database.string(), ms_since(start));
  return 0;
}
