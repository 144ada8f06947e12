#pragma once

// Shared pieces of the update tests: a release signing key made at test time, settings that trust
// the stand-in's test CA and record the retry pauses, signed manifests, ZIP packages.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vornix/base/ids.hpp"
#include "vornix/emit/emit.hpp"
#include "vornix/update/manifest.hpp"
#include "vornix/update/manifest_sig.hpp"
#include "vornix/update/update_state.hpp"
#include "vornix/updates/download.hpp"
#include "vornix/updates/settings.hpp"
#include "vornix/vault/zip.hpp"

namespace vornix::updates::testing {

// Cancels the download as soon as it reports that it is downloading.
class CancelOnFirstProgress final : public EventSink {
public:
  Status deliver(std::string_view, std::string_view payload) override {
    if (payload.find("\"phase\":\"downloading\"") != std::string_view::npos) cancel_update_download();
    return {};
  }
};

// The update state file as stored; a file that does not read fails the test and gives the defaults.
inline update::VornixUpdateState load(const std::filesystem::path& dir) {
  auto state = update::load_update_state(dir);
  EXPECT_TRUE(state);
  return state ? *state : update::default_update_state();
}

struct ReleaseKey {
  update::Seed seed{};
  std::string public_hex;

  static ReleaseKey make() {
    ReleaseKey k;
    k.seed = *update::generate_seed();
    const auto pk = *update::derive_public_key(k.seed);
    static constexpr char kHex[] = "0123456789abcdef";
    for (auto b : pk) {
      k.public_hex.push_back(kHex[b >> 4]);
      k.public_hex.push_back(kHex[b & 0xF]);
    }
    return k;
  }
  [[nodiscard]] update::UpdateManifest sign(update::UpdateManifest m) const {
    EXPECT_TRUE(update::sign_manifest(m, seed).has_value());
    return m;
  }
};

// Pauses between attempts are recorded, not slept.
struct RecordedPauses {
  std::shared_ptr<std::vector<std::chrono::milliseconds>> taken = std::make_shared<std::vector<std::chrono::milliseconds>>();
};

inline UpdateSettings test_settings(const ReleaseKey& key, const std::string& ca_file = {}, const RecordedPauses& pauses = {}) {
  UpdateSettings s;
  s.default_feed_base = "http://127.0.0.1:9/releases/update"; // discard port: nothing answers
  s.ca_file = ca_file;
  s.manifest_key_hex = key.public_hex;
  auto taken = pauses.taken;
  s.pause = [taken](std::chrono::milliseconds ms) { taken->push_back(ms); };
  return s;
}

inline update::UpdateManifest base_manifest(std::string version = "0.1.87") {
  update::UpdateManifest m;
  m.version = std::move(version);
  m.channel = "stable";
  m.size_mb = 1.0;
  m.release_date = "2026-12-17";
  m.notes = {"Notas"};
  return m;
}

// A ZIP package of at least 512 KiB: one program file and a padding file.
inline std::vector<std::uint8_t> make_package(const std::string& program_text, std::size_t padding = 600 * 1024) {
  auto zip = *ZipWriter::in_memory();
  EXPECT_TRUE(
      zip.add_bytes("vornix", std::span(reinterpret_cast<const std::uint8_t*>(program_text.data()), program_text.size())));
  // Random padding does not compress, so the archive keeps its size.
  std::vector<std::uint8_t> noise(padding);
  std::uint32_t x = 2463534242u;
  for (auto& b : noise) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  EXPECT_TRUE(zip.add_bytes("padding.bin", noise));
  return *zip.finish();
}

inline std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

} // namespace vornix::updates::testing
