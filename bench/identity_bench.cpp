// The identity: first creation (key pair and save), Argon2id beside libsodium's crypto_pwhash, the export
// protection's set-up, Ed25519 verification beside OpenSSL's, the pairing round trip on 127.0.0.1 (a fresh
// offer, the signed bundle of 512 KiB fetched with its token, its signature checked against the offered key;
// the import is the account import's to measure), a protected export and its import of 10,000
// playlist entries (50 playlists × 200 tracks), and while they run a library page of 100 tracks read over
// and over as the page would (lock wait and query), then the longest wait for the library lock.

#include <openssl/evp.h>
#include <sodium.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "command_bench.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/playlists_store.hpp"
#include "vornix/db/profile_store.hpp"
#include "vornix/db/sql.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/identity/account.hpp"
#include "vornix/identity/keys.hpp"
#include "vornix/identity/pairing.hpp"
#include "vornix/identity/recovery.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/vault/crypto.hpp"

namespace fs = std::filesystem;
using namespace vornix;
using vornix::bench::Figures;
using vornix::bench::figures;
using vornix::bench::longest_library_lock_wait;
using vornix::bench::measure;
using vornix::bench::ms_since;
using vornix::bench::report;

namespace {

// Stops the process with exit code 1 when a step's Status holds an error, after naming the step
// and the error on stderr. A figure timed over a failed step would mean nothing, so the bench
// gives up instead of reporting it.
void check(const Status& s, std::string_view step) {
  if (!s) {
    fmt::print(stderr, "identity_bench: {}: {}\n", step, s.error().to_string());
    std::exit(1);
  }
}
// The same stop as check, for steps that give a value. The Result comes in by value and its
// content is moved out, so types that can only be moved pass through as well.
template <class T>
T take(Result<T> r, std::string_view step) {
  if (!r) {
    fmt::print(stderr, "identity_bench: {}: {}\n", step, r.error().to_string());
    std::exit(1);
  }
  return std::move(*r);
}

// Together 50 × 200 = 10,000 tracks and as many playlist entries. The import check compares its
// linked count with this product, and the names export_10k and import_10k in the results count on
// it too.
constexpr int kPlaylists = 50;
constexpr int kPerPlaylist = 200;

// Both libraries get the same ids, titles, artists and albums, so each exported entry has a
// counterpart in the importing library. With `playlists` false the profile and playlists are left
// out, which gives the import an otherwise empty target.
SharedDatabase library_with_tracks(const fs::path& dir, bool playlists) {
  auto db = share_database(take(open_database(dir / "vornix.db"), "open"));
  auto g = take(lock_db(db), "lock");
  // One transaction spares a commit for each of the 10,000 rows. Immediate takes the write lock at
  // the start instead of at the first write.
  auto tx = take(sql::Transaction::begin(g->writer, sql::TxMode::Immediate), "begin");
  for (int i = 0; i < kPlaylists * kPerPlaylist; ++i) {
    Track t;
    // Padded to five digits, because the playlist loop below builds the same ids again to find the
    // tracks: 42 gives t00042 in both places.
    t.id = fmt::format("t{:05}", i);
    t.title = fmt::format("Canción {}", i);
    // 300 divides 900, so an album keeps a single artist: track 1234 gets album 334 and artist 34,
    // and track 334 gets the same pair.
    t.artist = fmt::format("Artista {}", i % 300);
    t.album = fmt::format("Disco {}", i % 900);
    t.duration_secs = 120 + i % 200;
    t.bitrate = 320;
    // Just the path text is stored; the bench writes no audio file there.
    t.file_path = (dir / "music" / (t.id + ".mp3")).string();
    t.created_at = "2026-01-01 00:00:00";
    check(upsert_track(*g, t), "track");
  }
  check(tx.commit(), "commit");
  if (playlists) {
    (void)take(create_local_profile(*g, CreateProfileInput{.display_name = "Ana"}), "profile");
    for (int p = 0; p < kPlaylists; ++p) {
      auto pl = take(insert_playlist(*g, CreatePlaylistInput{.name = fmt::format("Lista {}", p)}), "playlist");
      // Each playlist takes its own block of ids, so no track is in two playlists: playlist 3
      // holds t00600 to t00799.
      for (int k = 0; k < kPerPlaylist; ++k)
        (void)take(add_playlist_track(*g, pl.id, fmt::format("t{:05}", p * kPerPlaylist + k)), "add");
    }
  }
  return db;
}

// A library page read again and again while `work` runs on this thread, each read timed (lock wait and query).
std::vector<double> pages_during(const SharedDatabase& db, const std::function<void()>& work) {
  // Atomic because this thread sets it while the prober reads it. The vector of times needs no
  // lock: the prober alone writes it, and it is read here after the join.
  std::atomic<bool> done = false;
  std::vector<double> page_ms;
  std::jthread prober([&] {
    // Tested between reads, so a read under way when the work ends is still finished and counted.
    while (!done) {
      const auto start = std::chrono::steady_clock::now();
      {
        // The clock started before this call, so waiting for the lock is part of the page's time.
        // The inner scope gives the lock back before the pause; held through the pause, it would
        // slow the very work being measured.
        auto g = lock_db(db);
        (void)take(get_library_page(**g, 0, 100), "page");
      }
      page_ms.push_back(ms_since(start));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  work();
  // Must come before the join, which would otherwise wait for a loop that never ends.
  done = true;
  prober.join();
  return page_ms;
}

// Identity, bundle and listener are made once, before the clock; each of the 200 runs then covers
// an offer, a fetch and a signature check. The bundle is signed with the key of the same identity
// folder the offers are made from, which is what lets the check pass.
Figures pairing_round_trips() {
  testing::TempDir dir;
  const auto doc = take(ensure_identity(dir.path(), "Banco"), "identity");
  Bytes content(512 * 1024);
  random_bytes(content);
  const auto sig = take(sign_with_identity_key(content, doc.private_key), "sign");
  const auto signed_bundle = take(append_signature_footer(content, sig, doc.public_key), "footer");
  IdentitySyncState state;
  // Hands out the same ready bundle for each fetch, so building and signing one is not in the
  // figure. It captures signed_bundle by reference; that is declared before `state` and therefore
  // outlives it.
  IdentityServerBackend backend{.build_bundle = [&](const std::optional<std::string>&) -> Result<std::vector<std::uint8_t>> {
                                  return signed_bundle;
                                },
                                .stamp_export = [] {},
                                .import_push = {}};
  // Port 0 lets the system pick a free port. The offers need the address that comes back, not the
  // one asked for.
  const auto where = take(state.ensure_listening({"127.0.0.1", 0}, backend), "listen");
  return measure(200, [&] {
    const auto offer = take(create_identity_pairing_offer(state, dir.path(), where), "offer");
    const auto bytes = take(fetch_pairing_bundle(offer), "fetch");
    if (!check_offered_signature(bytes, offer.public_key)) {
      fmt::print(stderr, "identity_bench: the offered key refused its own bundle\n");
      std::exit(1);
    }
  });
}

} // namespace

int main() {
  vornix::bench::program = "identity_bench";
  // sodium_init gives 1 when the library was already set up, so only a negative value is a
  // failure. It has to run before the direct libsodium calls below.
  if (sodium_init() < 0) return 1;

  // A new folder per run, so each run creates a key pair instead of finding one. Making and
  // removing the folder falls inside the timed call.
  const auto create = measure(10, [] {
    testing::TempDir dir;
    (void)take(ensure_identity(dir.path(), "Ana"), "ensure_identity");
  });
  report("ensure_identity (key pair, sealed save)", create);

  const std::string salt = fill_random_bytes();
  const auto argon = measure(5, [&] { (void)take(decode_kdf_salt("contraseña", salt), "argon2id"); });
  // crypto_pwhash reads exactly 16 bytes of salt and takes no length for it, so this size must
  // stay.
  std::array<unsigned char, 16> salt16{};
  randombytes_buf(salt16.data(), salt16.size());
  const auto pwhash = measure(5, [&] {
    std::array<unsigned char, 32> out{};
    const std::string pw = "contraseña";
    // The memory limit is given in bytes: 19456 × 1024 = 19,922,944, the 19456 KiB of the report
    // line. A nonzero result, for instance when that memory can't be had, ends the bench.
    if (crypto_pwhash(out.data(), out.size(), pw.data(), pw.size(), salt16.data(), 2, 19456ull * 1024,
                      crypto_pwhash_ALG_ARGON2ID13) != 0)
      std::exit(1);
  });
  report("argon2id (libargon2, 19456 KiB, t=2)", argon);
  report("crypto_pwhash (same parameters)", pwhash);
  // Each run starts with a new identity, so this figure contains the work of the first
  // measurement; the protection's own share is roughly the difference between the two.
  const auto setup = measure(5, [] {
    testing::TempDir dir;
    (void)take(ensure_identity(dir.path(), "Ana"), "identity");
    (void)take(setup_identity_export_encryption(dir.path(), "secreto"), "set-up");
  });
  report("protection set-up (identity made first, then password and recovery key)", setup);

  testing::TempDir keys_dir;
  const auto doc = take(ensure_identity(keys_dir.path(), "Ana"), "identity");
  const std::string data(4096, 'x');
  const std::string sig = take(sign_with_identity_key(data, doc.private_key), "sign");
  constexpr int kVerifies = 2000;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kVerifies; ++i)
    if (!take(verify_identity_signature(data, doc.public_key, sig), "verify")) std::exit(1);
  const double ours_s = ms_since(start) / 1000;
  // The key and signature are decoded from base64 once, outside the OpenSSL loop, while the loop
  // above passes them as text on each call.
  auto pk = take(decode_base64_strict(doc.public_key), "pk");
  auto raw_sig = take(decode_base64_strict(sig), "sig");
  std::array<unsigned char, 32> digest{};
  // The signature covers the SHA-256 digest of the data, not the data itself, so OpenSSL is given
  // these 32 bytes. They are hashed once here; the other loop hands over all 4 KiB each time.
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size());
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kVerifies; ++i) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing; OpenSSL then accepts just the
    // one-shot EVP_DigestVerify. Making and freeing the context is part of the timed work, the key
    // object is not.
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key);
    if (EVP_DigestVerify(ctx, raw_sig.data(), raw_sig.size(), digest.data(), digest.size()) != 1) std::exit(1);
    EVP_MD_CTX_free(ctx);
  }
  const double openssl_s = ms_since(start) / 1000;
  EVP_PKEY_free(key);
  fmt::print("verify: ours {:.0f}/s (SHA-256 of 4 KiB, strict point check, libsodium), OpenSSL {:.0f}/s\n", kVerifies / ours_s,
             kVerifies / openssl_s);

  const auto pairing = pairing_round_trips();
  report("pairing round trip (offer, 512 KiB bundle over 127.0.0.1, offered-key check)", pairing);

  // Declared before the libraries, so the folders are removed after the databases inside them are
  // closed.
  testing::TempDir a_dir, b_dir, out;
  const auto a = library_with_tracks(a_dir.path(), true);
  const auto b = library_with_tracks(b_dir.path(), false);
  (void)take(ensure_identity(a_dir.path(), "Ana"), "identity A");
  (void)take(setup_identity_export_encryption(a_dir.path(), "secreto"), "protect");
  const fs::path file = out / "cuenta.vornix-account";
  std::vector<double> export_ms, import_ms, export_pages, import_pages;
  // Times itself, because the helpers that run it return the reader's waits and not the duration
  // of the work. Both loops below add to the same vector.
  const auto export_once = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    check(export_vornix_account(a_dir.path(), a, file, std::nullopt, std::string("secreto")), "export");
    export_ms.push_back(ms_since(t0));
  };
  const auto import_once = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = take(import_vornix_account(b_dir.path(), b, file, AccountImportOptions{.password = "secreto"}), "import");
    // Holds for the later, merging imports too: each must link all 10,000 entries, or its time
    // would stand for less work.
    if (r.tracks_linked != kPlaylists * kPerPlaylist) {
      fmt::print(stderr, "identity_bench: linked {} of {}\n", r.tracks_linked, kPlaylists * kPerPlaylist);
      std::exit(1);
    }
    import_ms.push_back(ms_since(t0));
  };
  // Runs timed beside a library page, then runs beside the bare lock prober, whose figure is the longest hold.
  for (int run = 0; run < 3; ++run) {
    // The export goes first in each run, as the import reads the file it writes.
    auto pages = pages_during(a, export_once);
    export_pages.insert(export_pages.end(), pages.begin(), pages.end());
    pages = pages_during(b, import_once);
    import_pages.insert(import_pages.end(), pages.begin(), pages.end());
  }
  double export_wait = 0, import_wait = 0;
  for (int run = 0; run < 3; ++run) {
    // The worst wait over the three runs is kept, since an average would hide a single long hold.
    export_wait = std::max(export_wait, longest_library_lock_wait(a, export_once));
    import_wait = std::max(import_wait, longest_library_lock_wait(b, import_once));
  }
  report("protected export, 50 × 200 entries", figures(export_ms), 0, "Argon2id outside the library lock");
  report("import of that file (first creates, then merges)", figures(import_ms));
  report("library page (100 tracks) during the export", figures(export_pages));
  report("library page (100 tracks) during the import", figures(import_pages));
  fmt::print("longest library-lock wait: export {:.2f} ms, import {:.2f} ms\n", export_wait, import_wait);

  // Timed steps give their median unless the name says p95. The verification rates come from one
  // loop of 2000 calls each, and max_library_lock_ms is the longer of the two waits.
  fmt::print("RESULT identity_create_ms={:.2f} ms\n", create.p50);
  fmt::print("RESULT argon2id_ms={:.2f} ms\n", argon.p50);
  fmt::print("RESULT protection_setup_ms={:.2f} ms\n", setup.p50);
  fmt::print("RESULT protection_setup_p95_ms={:.2f} ms\n", setup.p95);
  fmt::print("RESULT crypto_pwhash_ms={:.2f} ms\n", pwhash.p50);
  fmt::print("RESULT verify_per_s={:.0f} verifies/s\n", kVerifies / ours_s);
  fmt::print("RESULT openssl_verify_per_s={:.0f} verifies/s\n", kVerifies / openssl_s);
  fmt::print("RESULT pairing_ms={:.2f} ms\n", pairing.p50);
  fmt::print("RESULT pairing_p95_ms={:.2f} ms\n", pairing.p95);
  fmt::print("RESULT export_10k_ms={:.2f} ms\n", figures(export_ms).p50);
  fmt::print("RESULT import_10k_ms={:.2f} ms\n", figures(import_ms).p50);
  fmt::print("RESULT export_10k_p95_ms={:.2f} ms\n", figures(export_ms).p95);
  fmt::print("RESULT import_10k_p95_ms={:.2f} ms\n", figures(import_ms).p95);
  fmt::print("RESULT library_page_during_export_p95_ms={:.2f} ms\n", figures(export_pages).p95);
  fmt::print("RESULT library_page_during_import_p95_ms={:.2f} ms\n", figures(import_pages).p95);
  fmt::print("RESULT max_library_lock_ms={:.2f} ms\n", std::max(export_wait, import_wait));
  return 0;
}
