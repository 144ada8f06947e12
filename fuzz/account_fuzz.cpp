// The account file readers on any bytes: the signature footer, the container's layout, the ZIP and its
// manifest, the identity document and the sync payload. No crash; whatever reads writes back to text
// that reads the same again.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "fuzz_driver.hpp"
#include "vornix/identity/bundle.hpp"
#include "vornix/identity/container.hpp"
#include "vornix/identity/document.hpp"
#include "vornix/identity/keys.hpp"
#include "vornix/identity/payload.hpp"
#include "vornix/vault/zip.hpp"

namespace {
[[noreturn]] void broken(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %.400s\n", what, text.c_str());
  std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vornix;
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto split = split_signature_footer(bytes)) {
    if (split->content.size() > size) broken("footer", "content grew");
    if (auto zip = ZipReader::from_bytes(split->content)) {
      if (auto manifest = read_bundle_entry(*zip, "manifest.json", 1 << 20)) (void)read_account_manifest(*manifest);
      (void)read_optional_bundle_entry(*zip, "assets/avatar", 1 << 20);
    }
  }
  // Neither secret: the layout is read and refused without a key derivation.
  (void)open_account_container_bytes(std::filesystem::path("/nonexistent/vornix-fuzz"), {bytes.begin(), bytes.end()},
                                     std::nullopt, std::nullopt);
  (void)read_account_manifest(bytes);
  if (auto doc = parse_identity_document(text)) {
    const std::string written = serialize_identity_document(*doc);
    auto again = parse_identity_document(written);
    if (!again || !(*again == *doc)) broken("identity", written);
  }
  if (auto payload = parse_sync_payload(bytes)) {
    const std::string written = serialize_sync_payload(*payload);
    auto again = parse_sync_payload({reinterpret_cast<const std::uint8_t*>(written.data()), written.size()});
    if (!again || serialize_sync_payload(*again) != written) broken("payload", written);
  }
  return 0;
}
