#include "vornix/updates/native.hpp"

#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/wait.h>

#include <cstdlib>

#include "update_fixtures.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/emit/payloads.hpp"
#include "vornix/emit/recording_sink.hpp"
#include "vornix/testing/http_stand_in.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/update/update_state.hpp"
#include "vornix/updates/download.hpp"
#include "vornix/updates/route.hpp"

namespace vornix::updates {
namespace {

namespace fs = std::filesystem;
using vornix::testing::HttpResponse;
using vornix::testing::HttpStandIn;
using vornix::testing::read_file;
using vornix::testing::TempDir;
using vornix::testing::write_file;

bool run(const std::string& command) {
  const int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string base64(const std::string& text) {
  std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

constexpr const char* kMinisignMissing = "minisign no está instalado o no hizo claves: scripts/setup.sh lo instala";

// A minisign key pair made by Debian's minisign, and signatures made by it.
struct Minisign {
  TempDir dir;
  bool available = run("command -v minisign >/dev/null 2>&1") &&
                   run("minisign -G -W -p " + (dir / "k.pub").string() + " -s " + (dir / "k.key").string() + " >/dev/null 2>&1");
  [[nodiscard]] std::string public_setting() const { return base64(read_file(dir / "k.pub")); }
  [[nodiscard]] std::string sign(const std::string& content, bool legacy = false) const {
    write_file(dir / "payload", content);
    EXPECT_TRUE(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (dir / "k.key").string() + " -m " +
                    (dir / "payload").string() + " -t 'vornix test' >/dev/null 2>&1"));
    return read_file(dir / "payload.minisig");
  }
};

TEST(NativeMinisign, ChecksWhatDebiansMinisignSigned) {
  Minisign keys;
  ASSERT_TRUE(keys.available) << kMinisignMissing;
  Minisign other;
  const std::string data = "the package bytes";
  const auto span = [](const std::string& s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy form" : "prehashed form");
    const std::string sig = keys.sign(data, legacy);
    EXPECT_TRUE(verify_minisign(span(data), sig, keys.public_setting()));
    // The bare key line is accepted as well as the whole key file.
    const std::string key_line(
        vornix::testing::read_file(keys.dir / "k.pub").substr(vornix::testing::read_file(keys.dir / "k.pub").find('\n') + 1, 56));
    EXPECT_TRUE(verify_minisign(span(data), sig, key_line));
    EXPECT_EQ(verify_minisign(span(data + "!"), sig, keys.public_setting()).error().message(), "firma minisign no válida");
    EXPECT_EQ(verify_minisign(span(data), sig, other.public_setting()).error().message(), "la firma minisign es de otra clave");
    std::string forged = sig;
    forged.replace(forged.find("vornix test"), 11, "vornix TEST");
    EXPECT_EQ(verify_minisign(span(data), forged, keys.public_setting()).error().message(),
              "comentario de confianza minisign no válido");
  }
  EXPECT_FALSE(verify_minisign(span(data), "garbage", keys.public_setting()));
  EXPECT_FALSE(verify_minisign(span(data), keys.sign(data), "bm90IGEga2V5"));
}

using testing::CancelOnFirstProgress;

struct NativeWorld {
  Minisign keys;
  testing::ReleaseKey release = testing::ReleaseKey::make();
  HttpStandIn server{true};
  TempDir data;
  TempDir install;
  RecordingEventSink sink;
  UpdateSettings settings = testing::test_settings(release, server.ca_file());
  std::string package = testing::as_text(testing::make_package("0.1.87 native program"));
  std::vector<std::string> installed;
  NativeInstallHooks hooks{.install = [this](std::span<const std::uint8_t> bytes) -> Status {
    installed.emplace_back(bytes.begin(), bytes.end());
    return {};
  }};

  NativeWorld() {
    settings.native_pubkey = keys.public_setting();
    settings.program_path = install / "vornix";
    write_file(install / "vornix", "0.1.86 program");
  }
  void serve(const std::string& version, const std::string& signature, const std::string& package_url = {}) {
    const std::string doc = "{\"version\":\"" + version + "\",\"url\":\"" +
                            (package_url.empty() ? server.url("/pkg.zip") : package_url) +
                            "\",\"signature\":" + json::quote(signature) + "}";
    server.route("GET", "/latest.json", HttpResponse{.status = 200, .headers = {}, .body = doc});
    server.route(
        "GET", "/pkg.zip",
        HttpResponse{.status = 200, .headers = {}, .body = package, .chunk = 64 * 1024, .pause = std::chrono::milliseconds(1)});
  }
  update::UpdateManifest manifest() {
    auto m = testing::base_manifest("0.1.87");
    m.native_install = true;
    m.updater_json_url = server.url("/latest.json");
    m.differential_url = "https://u/d";
    return m;
  }
};

TEST(NativeRoute, DownloadsChecksInstallsAndRecords) {
  NativeWorld w;
  ASSERT_TRUE(w.keys.available) << kMinisignMissing;
  w.serve("0.1.87", w.keys.sign(w.package));
  auto r = run_native_update(w.sink, w.data.path(), w.manifest(), w.settings, w.hooks);
  ASSERT_TRUE(r) << r.error().to_string();
  const fs::path marker = pending_dir(w.data.path()) / "vornix-0.1.87.native";
  EXPECT_EQ(*r, marker.string());
  EXPECT_EQ(read_file(marker), w.server.url("/latest.json"));
  ASSERT_EQ(w.installed.size(), 1u);
  EXPECT_EQ(w.installed[0], w.package);
  const auto s = *update::load_update_state(w.data.path());
  EXPECT_TRUE(s.pending_native_install);
  EXPECT_EQ(s.pending_installer_path, marker.string());
  EXPECT_EQ(s.phase, update::UpdatePhase::Ready);

  const auto events = w.sink.payloads(kUpdateDownloadEvent);
  ASSERT_FALSE(events.empty());
  const auto last = *json::from_text<vornix::UpdateDownloadProgress>(events.back());
  EXPECT_EQ(last.downloaded_bytes, w.package.size());
  EXPECT_EQ(last.total_bytes, w.package.size());
  EXPECT_EQ(last.download_kind, "native");
  EXPECT_TRUE(last.differential);
}

TEST(NativeRoute, RefusalsInstallNothing) {
  struct Case {
    const char* name;
    std::function<void(NativeWorld&)> arrange;
    std::function<void(update::UpdateManifest&)> shape;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not newer",
       [](auto& w) { w.serve("0.1.86", w.keys.sign(w.package)); },
       {},
       "el servidor no reporta actualización nativa"},
      {"signature of other bytes", [](auto& w) { w.serve("0.1.87", w.keys.sign("other")); }, {}, "firma minisign no válida"},
      {"plain http document", [](auto& w) { w.serve("0.1.87", w.keys.sign(w.package)); },
       [](auto& m) { m.updater_json_url = "http://127.0.0.1:9/latest.json"; }, "updater_json_url inválida"},
      {"plain http package",
       [](auto& w) { w.serve("0.1.87", w.keys.sign(w.package), "http://127.0.0.1:9/pkg.zip"); },
       {},
       "el paquete nativo solo se descarga por https"},
      {"no address", [](auto&) {}, [](auto& m) { m.updater_json_url.reset(); }, "updater_json_url no configurado"},
      {"version leaving the folder",
       [](auto& w) { w.serve("0.1.87/../../x", w.keys.sign(w.package)); },
       {},
       "el servidor no reporta actualización nativa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NativeWorld w;
    ASSERT_TRUE(w.keys.available) << kMinisignMissing;
    c.arrange(w);
    auto m = w.manifest();
    if (c.shape) c.shape(m);
    auto r = run_native_update(w.sink, w.data.path(), m, w.settings, w.hooks);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(w.installed.empty());
    EXPECT_FALSE(update::load_update_state(w.data.path())->pending_native_install);
  }
}

TEST(NativeRoute, ACancelledDownloadInstallsNothingAndDoesNotFallBack) {
  NativeWorld w;
  ASSERT_TRUE(w.keys.available) << kMinisignMissing;
  w.serve("0.1.87", w.keys.sign(w.package));
  auto m = w.release.sign(w.manifest());
  CancelOnFirstProgress cancelling;
  DownloadHooks hooks;
  hooks.native = w.hooks;
  auto r = download_update(cancelling, w.data.path(), m, std::nullopt, w.settings, hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "descarga cancelada");
  EXPECT_TRUE(w.installed.empty());
  const auto s = *update::load_update_state(w.data.path());
  EXPECT_FALSE(s.pending_native_install);
  EXPECT_EQ(s.phase, update::UpdatePhase::Idle);
  EXPECT_EQ(s.consecutive_download_failures, 1u);
}

TEST(NativeRoute, DefaultInstallSwapsThePackageIntoTheProgramFolder) {
  NativeWorld w;
  ASSERT_TRUE(w.keys.available) << kMinisignMissing;
  w.serve("0.1.87", w.keys.sign(w.package));
  auto r = run_native_update(w.sink, w.data.path(), w.manifest(), w.settings);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(read_file(w.install / "vornix"), "0.1.87 native program");
  EXPECT_EQ(read_file(w.install / "vornix.prev"), "0.1.86 program");
  EXPECT_TRUE(fs::exists(w.install / "padding.bin"));
}

} // namespace
} // namespace vornix::updates
