// The release manifest, update state and delta-install.json readers on any bytes: no crash, and whatever reads must be
// written back (both manifest forms, the state's pretty form) to text that reads the same again.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz_driver.hpp"
#include "vornix/update/delta_install.hpp"
#include "vornix/update/manifest.hpp"
#include "vornix/update/manifest_sig.hpp"
#include "vornix/update/update_state.hpp"

namespace {
[[noreturn]] void broken(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %.400s\n", what, text.c_str());
  std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vornix::update;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = read_update_manifest(text)) {
    for (const std::string& written : {write_update_manifest_pretty(*m), write_update_manifest_compact(*m)}) {
      auto again = read_update_manifest(written);
      if (!again || !(*again == *m)) broken("manifest", written);
    }
    (void)build_manifest_signing_text(*m);
    (void)verify_manifest_signature(*m);
  }
  if (auto s = parse_update_state(text)) {
    const std::string written = serialize_update_state(*s);
    auto again = parse_update_state(written);
    if (!again || !(*again == *s)) broken("state", written);
  }
  if (auto d = vornix::json::from_text<DeltaInstallManifest>(text)) {
    const std::string written = vornix::json::to_text(*d, vornix::json::Style::Pretty);
    auto again = vornix::json::from_text<DeltaInstallManifest>(written);
    if (!again || vornix::json::to_text(*again, vornix::json::Style::Pretty) != written) broken("delta-install", written);
  }
  (void)cut_json_after_last_brace(text);
  return 0;
}
