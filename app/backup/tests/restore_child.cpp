// A restore, an apply of the staged databases, or the start's settling, in a process of its own, for the tests that
// kill it at each of its renames.
//
//   vornix_restore_child restore DATA_DIR ARCHIVE
//   vornix_restore_child apply DATA_DIR
//   vornix_restore_child settle DATA_DIR

#include <cstdio>
#include <string_view>

#include "vornix/backup/backup.hpp"
#include "vornix/fs_util/staging.hpp"
#include "vornix/shell/repairs.hpp"

int main(int argc, char** argv) {
  const std::string_view what = argc > 2 ? argv[1] : "";
  const std::filesystem::path dir = argc > 2 ? argv[2] : "";
  if (what == "restore" && argc == 4) {
    auto r = vornix::restore_full_backup(dir, argv[3]);
    if (!r) std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
    return r ? 0 : 1;
  }
  if (what == "apply") {
    auto r = vornix::apply_pending_database_restore(dir);
    if (!r) std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
    return r ? 0 : 1;
  }
  if (what == "settle") {
    (void)vornix::settle_interrupted_moves(dir);
    (void)vornix::sweep_stale_staging(dir, ".restore-");
    return 0;
  }
  std::fprintf(stderr, "uso: vornix_restore_child restore|apply|settle DIR [ARCHIVO]\n");
  return 2;
}
