// The pairing round trip on 127.0.0.1: a fresh offer's token recorded, the signed bundle (512 KiB, as an
// account with a few covers) fetched from the LAN identity server with it, and its signature checked
// against the offered key. The import itself is the account import's to measure.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "vornix/base/ids.hpp"
#include "vornix/identity/keys.hpp"
#include "vornix/identity/pairing.hpp"
#include "vornix/testing/temp_dir.hpp"

using namespace vornix;

int main() {
  testing::TempDir dir;
  auto doc = ensure_identity(dir.path(), "Banco");
  if (!doc) return std::fprintf(stderr, "pairing_bench: %s\n", doc.error().to_string().c_str()), 1;
  Bytes content(512 * 1024);
  random_bytes(content);
  auto sig = sign_with_identity_key(content, doc->private_key);
  auto signed_bundle = sig ? append_signature_footer(content, *sig, doc->public_key) : Result<Bytes>(fail("firma"));
  if (!signed_bundle) return std::fprintf(stderr, "pairing_bench: %s\n", signed_bundle.error().to_string().c_str()), 1;

  IdentitySyncState state;
  IdentityServerBackend backend{.build_bundle = [&](const std::optional<std::string>&) -> Result<std::vector<std::uint8_t>> {
                                  return *signed_bundle;
                                },
                                .stamp_export = [] {},
                                .import_push = {}};
  auto where = state.ensure_listening({"127.0.0.1", 0}, backend);
  if (!where) return std::fprintf(stderr, "pairing_bench: %s\n", where.error().to_string().c_str()), 1;

  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto offer = create_identity_pairing_offer(state, dir.path(), *where);
    if (!offer) return 1;
    auto bytes = fetch_pairing_bundle(*offer);
    if (!bytes || !check_offered_signature(*bytes, offer->public_key)) return std::fprintf(stderr, "pairing_bench: fallo\n"), 1;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  fmt::print("pairing round trips: {}\n", ms.size());
  fmt::print("RESULT pairing_ms={:.2f} ms\n", ms[ms.size() / 2]);
  fmt::print("RESULT pairing_p95_ms={:.2f} ms\n", ms[ms.size() * 95 / 100]);
  return 0;
}
