// Vornix Vault: the Argon2id derivation beside libsodium's crypto_pwhash with the same parameters, an
// unlock with encryption on, sealing throughput in memory and on disk, and get_tracks_page over
// 100,000 tracks with the vault locked (about 10 % private by folder, a 2,000-track private playlist)
// beside the same page unlocked; the longest library-lock hold while a crate of that library is exported with 32
// witnesses of 10 MB, a listening context and a passphrase, and while a batch of 32 files of 10 MB is sealed
// through its command; Argon2id and the unlock again with the process held to 2 cores; the locked page and the
// track count again with many private folders (the most a vault keeps, by default).
//
//   build/dev/bench/vault_bench [tracks=100000] [runs=20] [folders=100]

#include <fmt/format.h>
#include <sched.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "command_bench.hpp"
#include "vornix/db/crates_query.hpp"
#include "vornix/db/crates_store.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/playlists_store.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_visibility.hpp"
#include "vornix/library/library_cache.hpp"
#include "vornix/library/library_prefetch.hpp"
#include "vornix/shell/references.hpp"
#include "vornix/vault/crypto.hpp"
#include "vornix/vault/encryption.hpp"
#include "vornix/vault/runtime.hpp"

using namespace vornix;
using namespace vornix::bench;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  program = "vault_bench";
  const std::uint64_t tracks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  const int many_folders = argc > 3 ? std::atoi(argv[3]) : 100;
  const fs::path dir = fs::temp_directory_path() / fmt::format("vornix-vault-bench-{}", ::getpid());
  fs::create_directories(dir);
  if (sodium_init() < 0) return 2;

  // Key derivation: ours (libargon2) and libsodium's, same cost.
  const std::string salt = generate_kdf_salt();
  const Figures derive = measure(runs, [&] { (void)must(derive_kdf_key("1234", salt), "derive"); });
  report("argon2id derive (m=19456 KiB, t=2, p=1)", runs, derive);
  std::vector<unsigned char> sodium_salt(crypto_pwhash_SALTBYTES, 7);
  const Figures pwhash = measure(runs, [&] {
    unsigned char out[32];
    if (crypto_pwhash(out, sizeof out, "1234", 4, sodium_salt.data(), 2, 19456ull * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0)
      std::exit(2);
  });
  report("libsodium crypto_pwhash (same cost)", runs, pwhash);

  // An unlock with encryption on: the PIN check (counted) and the file key.
  auto vault = must(Vault::open(dir, system_clock()), "vault");
  must(set_vault_pin(*vault, "1234", std::nullopt), "pin");
  must(set_vault_encryption(*vault, true, std::string_view("1234")), "encryption");
  const auto measure_unlock = [&] {
    std::vector<double> unlock_ms;
    for (int i = 0; i < runs; ++i) {
      must(seal_vault(*vault), "seal");
      const auto start = std::chrono::steady_clock::now();
      if (!must(verify_vault_pin(*vault, "1234"), "unlock")) std::exit(2);
      unlock_ms.push_back(ms_since(start));
    }
    return figures(unlock_ms);
  };
  const Figures unlock = measure_unlock();
  report("vault unlock (encryption on)", runs, unlock);

  // Sealing: 10 MB in memory, then a batch of 8 files of 10 MB on disk.
  const auto key = *current_vault_key(*vault);
  std::vector<std::uint8_t> blob(10u << 20);
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  const Figures seal_mem = measure(runs, [&] { (void)must(encrypt_bytes(key, blob), "seal"); });
  const double seal_mem_mb_s = 10.0 / (seal_mem.p50 / 1000.0);
  report("seal 10 MB in memory", runs, seal_mem);
  const fs::path priv = dir / "music" / "Priv";
  fs::create_directories(priv);
  std::vector<PrivateFile> files;
  for (int i = 0; i < 8; ++i) {
    const fs::path f = priv / fmt::format("{}.flac", i);
    std::ofstream(f, std::ios::binary)
        .write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
    files.push_back({fmt::format("t{}", i), f.string()});
  }
  must(set_secure_folders(*vault, {{priv.string(), ""}}), "folders");
  const auto seal_start = std::chrono::steady_clock::now();
  (void)must(encrypt_private_library(*vault, files, 32), "seal batch");
  const double seal_disk_ms = ms_since(seal_start);
  const double seal_disk_mb_s = 80.0 / (seal_disk_ms / 1000.0);
  fmt::print("{:<46} {:.0f} ms for 80 MB\n", "seal batch on disk (8 x 10 MB)", seal_disk_ms);

  // Listings with the vault locked.
  const fs::path lib = dir / "library";
  fs::create_directories(lib);
  auto state = make_seeded_state(lib, tracks);
  state->vault = open_live_vault(lib, system_clock());
  set_vault_filter_source(live_vault_filter);
  {
    auto db = must(lock_db(state->db), "db");
    auto playlist = must(insert_playlist(*db, {.name = "private"}), "playlist");
    std::vector<std::string> ids;
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(2000, tracks); ++i)
      ids.push_back(fmt::format("bench-syn-{}", tracks - 1 - i));
    const std::string list = json::to_text(ids);
    must(db->writer.execute("UPDATE playlists SET track_ids_json = ?1 WHERE id = ?2", list, playlist.id), "playlist tracks");
    must(set_vault_private_targets(*state->vault, std::vector<std::string>{"/__synthetic__/bench/1"},
                                   std::vector<std::string>{playlist.id}),
         "targets");
  }
  must(set_vault_pin(*state->vault, "1234", std::nullopt), "library pin");
  const std::string page = R"({"offset":4000,"limit":200})";
  // Each page is read uncached, after the previous page's prefetch has ended (a page request starts a prefetch of
  // its neighbours on a connection of its own; back to back, that prefetch would compete with the next timed read).
  auto page_run = [&](std::string_view label) {
    call(state, "get_tracks_page", page);
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      wait_for_prefetch_threads();
      invalidate_library_caches();
      const auto start = std::chrono::steady_clock::now();
      call(state, "get_tracks_page", page);
      ms.push_back(ms_since(start));
    }
    const Figures f = figures(std::move(ms));
    report(label, runs, f, 12);
    return f;
  };
  const Figures unlocked_page = page_run("get_tracks_page (4000, 200) unlocked");
  must(seal_vault(*state->vault), "lock");
  const Figures locked_page = page_run("get_tracks_page (4000, 200) locked");
  // Many private folders, added while locked (the first one stays): each covers about 1 % of the library.
  Figures many_page{}, many_count{};
  {
    std::vector<std::string> folders{"/__synthetic__/bench/1"};
    for (int i = 1; i < many_folders; ++i) folders.push_back(fmt::format("/__synthetic__/bench/9{:03}", i));
    must(set_vault_private_targets(*state->vault, folders, std::nullopt), "many folders");
    many_page = page_run(fmt::format("get_tracks_page (4000, 200) locked, {} folders", many_folders));
    many_count = measure(runs, [&] {
      invalidate_library_caches();
      call(state, "get_track_count", "{}");
    });
    report(fmt::format("get_track_count locked, {} folders", many_folders), runs, many_count);
    (void)must(verify_vault_pin(*state->vault, "1234"), "unlock");
    must(set_vault_private_targets(*state->vault, std::vector<std::string>{"/__synthetic__/bench/1"}, std::nullopt),
         "one folder again");
    must(seal_vault(*state->vault), "lock again");
  }
  // What the lock adds to a page: the vault's filter (the private playlist read, the folder keys), then the one
  // query over the page's ids.
  report("  of which current_vault_filter", runs,
         measure(runs, [&] { (void)must(current_vault_filter(*state), "vault filter"); }));
  {
    const auto filter = must(current_vault_filter(*state), "vault filter");
    std::vector<std::string> page_ids;
    for (int i = 0; i < 200; ++i) page_ids.push_back(fmt::format("bench-syn-{}", 4000 + i));
    report("  of which list_hidden_among (200 ids)", runs, measure(runs, [&] {
             auto db = must(lock_db(state->db), "db");
             (void)must(list_hidden_among(*db, *filter, page_ids), "hidden");
           }));
  }

  // A crate export over the same library: 32 of its tracks (bpm 170, no synthetic track has it) name the 10 MB
  // files above, so each witness hashes one; the crate query, the identity, the hashing, the listening context,
  // the passphrase's Argon2id and the write all happen inside the one command.
  {
    auto db = must(lock_db(state->db), "db");
    for (int i = 0; i < 32; ++i) {
      Track t;
      t.id = fmt::format("crate-{}", i);
      t.title = t.id;
      t.file_path = files[static_cast<std::size_t>(i) % files.size()].path;
      t.bpm = 170.0;
      t.created_at = "2026-01-01T00:00:00Z";
      must(upsert_track(*db, t), "crate track");
    }
    SmartCrate crate{.id = "bench-crate", .name = "bench", .created_at = "x", .updated_at = "x"};
    crate.filter.bpm_min = 165.0;
    crate.filter.bpm_max = 175.0;
    must(upsert_smart_crate(*db, crate), "crate");
  }
  fs::create_directories(lib / "crates");
  // As the user chose it in the save dialog, then in the open dialog.
  if (auto guard = state->path_guard.lock();
      !guard || !(**guard).register_picked_path(lib / "crates" / "bench.vcrate", PickKind::Save)) {
    fmt::print(stderr, "pick: the crate file cannot be registered\n");
    std::exit(1);
  }
  double crate_ms = 0;
  const double crate_lock_ms = longest_library_lock_wait(state->db, [&] {
    const auto start = std::chrono::steady_clock::now();
    call(state, "export_crate_cmd", R"({"crateId":"bench-crate","destPath":"crates/bench.vcrate","passphrase":"pase"})");
    crate_ms = ms_since(start);
  });
  fmt::print("{:<46} {:.0f} ms; longest library-lock hold {:.2f} ms\n", "crate export (32 x 10 MB witnesses)", crate_ms,
             crate_lock_ms);
  if (auto guard = state->path_guard.lock();
      !guard || !(**guard).register_picked_path(lib / "crates" / "bench.vcrate", PickKind::Open)) {
    fmt::print(stderr, "pick: the crate file cannot be registered for opening\n");
    std::exit(1);
  }
  // Importing it back: each of its witnesses and listening-context entries is looked up by title and artist, one
  // turn each.
  double import_ms = 0;
  const double import_lock_ms = longest_library_lock_wait(state->db, [&] {
    const auto start = std::chrono::steady_clock::now();
    call(state, "import_crate_cmd", R"({"filePath":"crates/bench.vcrate","passphrase":"pase","allowDuplicate":true})");
    import_ms = ms_since(start);
  });
  fmt::print("{:<46} {:.0f} ms; longest library-lock hold {:.2f} ms\n", "crate import (32 witnesses)", import_ms, import_lock_ms);
  report("  one title and artist look-up", runs, measure(runs, [&] {
           auto db = must(lock_db(state->db), "db");
           (void)must(find_track_id_by_title_artist(*db, "crate-31", ""), "look-up");
         }));
  // The longest of its turns is one crate query (its count and its page) over the whole library.
  report("  one crate query (count + 200 rows)", runs, measure(runs, [&] {
           auto db = must(lock_db(state->db), "db");
           SmartCrateFilter filter;
           filter.bpm_min = 165.0;
           filter.bpm_max = 175.0;
           (void)must(query_smart_crate_tracks(*db, filter, 0, 200, {}), "crate query");
         }));

  // The longest library-lock hold while one command seals a batch of 32 files of 10 MB in a library of the same
  // size: the lock covers the file list only, the reading, sealing and writing run outside it.
  const fs::path hold_dir = dir / "lock-hold";
  fs::create_directories(hold_dir / "music" / "Priv");
  auto hold_state = make_seeded_state(hold_dir, tracks);
  hold_state->vault = open_live_vault(hold_dir, system_clock());
  {
    auto db = must(lock_db(hold_state->db), "db");
    for (int i = 0; i < 32; ++i) {
      const fs::path f = hold_dir / "music" / "Priv" / fmt::format("{}.flac", i);
      std::ofstream(f, std::ios::binary)
          .write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
      Track t;
      t.id = fmt::format("priv-{}", i);
      t.title = t.id;
      t.file_path = f.string();
      t.created_at = "2026-01-01T00:00:00Z";
      must(upsert_track(*db, t), "private track");
    }
  }
  must(set_secure_folders(*hold_state->vault, {{(hold_dir / "music" / "Priv").string(), ""}}), "hold folders");
  must(set_vault_pin(*hold_state->vault, "1234", std::nullopt), "hold pin");
  must(set_vault_encryption(*hold_state->vault, true, std::string_view("1234")), "hold encryption");
  double batch_ms = 0;
  const double seal_lock_ms = longest_library_lock_wait(hold_state->db, [&] {
    const auto start = std::chrono::steady_clock::now();
    call(hold_state, "encrypt_vault_library_cmd", R"({"limit":32})");
    batch_ms = ms_since(start);
  });
  fmt::print("{:<46} {:.0f} ms; longest library-lock hold {:.2f} ms\n", "seal batch command (32 x 10 MB)", batch_ms,
             seal_lock_ms);
  report("  of which the private-file list", runs,
         measure(runs, [&] { (void)must(list_private_files(*hold_state->vault, hold_state->db), "private files"); }));

  // The secure-folder summary (the vault page and its worker): each folder's count scans the library, read beside
  // its lock; the same count under the lock shows the hold it would be.
  double summary_ms = 0;
  const double summary_lock_ms = longest_library_lock_wait(hold_state->db, [&] {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) call(hold_state, "get_secure_folders_summary_cmd", "{}");
    summary_ms = ms_since(start) / runs;
  });
  fmt::print("{:<46} {:.2f} ms each; longest library-lock hold {:.2f} ms\n", "secure folders summary", summary_ms,
             summary_lock_ms);
  report("  the same count under the lock", runs, measure(runs, [&] {
           auto db = must(lock_db(hold_state->db), "db");
           (void)must(count_tracks_under_folder(*db, (hold_dir / "music" / "Priv").string()), "count");
         }));
  set_vault_filter_source({});

  // Argon2id and the unlock again with the process held to its first 2 cores (a small machine, or CI).
  cpu_set_t all{};
  cpu_set_t two{};
  CPU_ZERO(&two);
  double derive_2_p50 = 0, derive_2_p95 = 0, unlock_2_p50 = 0, unlock_2_p95 = 0;
  if (sched_getaffinity(0, sizeof all, &all) == 0) {
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
      if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &two), ++taken;
    if (sched_setaffinity(0, sizeof two, &two) == 0) {
      const Figures derive_2 = measure(runs, [&] { (void)must(derive_kdf_key("1234", salt), "derive"); });
      report("argon2id derive on 2 cores", runs, derive_2);
      const Figures unlock_2 = measure_unlock();
      report("vault unlock on 2 cores", runs, unlock_2);
      derive_2_p50 = derive_2.p50, derive_2_p95 = derive_2.p95, unlock_2_p50 = unlock_2.p50, unlock_2_p95 = unlock_2.p95;
      (void)sched_setaffinity(0, sizeof all, &all);
    }
  }

  fmt::print("RESULT argon2id_derive_ms={:.1f} ms\n", derive.p50);
  fmt::print("RESULT argon2id_derive_p95_ms={:.1f} ms\n", derive.p95);
  fmt::print("RESULT sodium_pwhash_ms={:.1f} ms\n", pwhash.p50);
  fmt::print("RESULT vault_unlock_ms={:.1f} ms\n", unlock.p50);
  fmt::print("RESULT vault_unlock_p95_ms={:.1f} ms\n", unlock.p95);
  fmt::print("RESULT seal_memory_mb_s={:.0f} MB/s\n", seal_mem_mb_s);
  fmt::print("RESULT seal_disk_mb_s={:.0f} MB/s\n", seal_disk_mb_s);
  fmt::print("RESULT tracks_page_unlocked_100k_p95_ms={:.2f} ms\n", unlocked_page.p95);
  fmt::print("RESULT tracks_page_locked_100k_p95_ms={:.2f} ms\n", locked_page.p95);
  fmt::print("RESULT tracks_page_locked_100k_many_folders_p95_ms={:.2f} ms\n", many_page.p95);
  fmt::print("RESULT track_count_locked_100k_many_folders_p95_ms={:.2f} ms\n", many_count.p95);
  fmt::print("RESULT argon2id_derive_2cores_ms={:.1f} ms\n", derive_2_p50);
  fmt::print("RESULT argon2id_derive_2cores_p95_ms={:.1f} ms\n", derive_2_p95);
  fmt::print("RESULT vault_unlock_2cores_ms={:.1f} ms\n", unlock_2_p50);
  fmt::print("RESULT vault_unlock_2cores_p95_ms={:.1f} ms\n", unlock_2_p95);
  fmt::print("RESULT seal_batch_32x10mb_ms={:.0f} ms\n", batch_ms);
  fmt::print("RESULT seal_batch_max_library_lock_ms={:.2f} ms\n", seal_lock_ms);
  fmt::print("RESULT crate_export_ms={:.0f} ms\n", crate_ms);
  fmt::print("RESULT crate_export_max_library_lock_ms={:.2f} ms\n", crate_lock_ms);
  fmt::print("RESULT crate_import_ms={:.0f} ms\n", import_ms);
  fmt::print("RESULT crate_import_max_library_lock_ms={:.2f} ms\n", import_lock_ms);
  fmt::print("RESULT secure_folders_summary_ms={:.2f} ms\n", summary_ms);
  fmt::print("RESULT secure_folders_summary_max_library_lock_ms={:.2f} ms\n", summary_lock_ms);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
