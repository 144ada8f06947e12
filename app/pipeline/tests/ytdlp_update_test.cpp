#include "vornix/pipeline/ytdlp_update.hpp"

#include <gtest/gtest.h>

#include "vornix/base/ids.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/http_stand_in.hpp"
#include "vornix/testing/programs.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A signing key made with gpg in a home of its own; `sign` writes a detached signature.
struct TestSigner {
  explicit TestSigner(const fs::path& home, const std::string& name) : home_(home) {
    fs::create_directories(home);
    fs::permissions(home, fs::perms::owner_all);
    EXPECT_EQ(gpg({"--quick-gen-key", name + " <release@vornix.test>", "ed25519", "sign", "never"}), 0);
    // --export names no key and so writes every public key of the home, which is why each signer
    // needs a home of its own.
    EXPECT_EQ(gpg({"--armor", "--output", (home / "pub.asc").string(), "--export"}), 0);
    armored = read_file(home / "pub.asc");
    // Goes through sh because the listing is redirected into a file.
    EXPECT_EQ(testing::run_program(
                  {"sh", "-c",
                   "gpg --homedir '" + home.string() + "' --with-colons --list-keys > '" + (home / "keys.txt").string() + "'"}),
              0);
    const auto listing = read_file(home / "keys.txt");
    const auto fpr = listing.find("fpr:::::::::");
    // The marker is 12 characters long, "fpr" and nine colons, and the 40 hex digits of a v4
    // fingerprint follow it. Without a match the fingerprint stays empty.
    if (fpr != std::string::npos) fingerprint = listing.substr(fpr + 12, 40);
  }
  [[nodiscard]] std::string sign(const std::string& text) const {
    write_file(home_ / "data", text);
    EXPECT_EQ(gpg({"--detach-sign", "--output", (home_ / "data.sig").string(), (home_ / "data").string()}), 0);
    const auto sig = read_file(home_ / "data.sig");
    fs::remove(home_ / "data.sig");
    return sig;
  }
  std::string armored;
  std::string fingerprint;

private:
  [[nodiscard]] int gpg(std::vector<std::string> args) const {
    // --batch and loopback pinentry keep gpg from waiting for input; the options must stand before
    // the command that args brings.
    std::vector<std::string> argv{"gpg",          "--homedir", home_.string(), "--batch", "--yes", "--pinentry-mode", "loopback",
                                  "--passphrase", ""};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run_program(argv);
  }
  fs::path home_;
};

struct Release {
  std::string asset, sums, sig;
};

class YtdlpUpdate : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(vornix::testing::installed("/usr/bin/gpg"));
    ASSERT_TRUE(vornix::testing::installed("/usr/bin/gpgv"));
    release_key_ = std::make_unique<TestSigner>(tmp_ / "release-key", "Release");
    other_key_ = std::make_unique<TestSigner>(tmp_ / "other-key", "Other");
    write_file(tmp_ / "key.asc", release_key_->armored);
    // The handlers read release_ when a request arrives, so a test can set or spoil it after SetUp
    // and the server sends the changed bytes.
    server_.route("GET", "/dl/yt-dlp", [this](const testing::HttpRequest&) {
      return testing::HttpResponse{200, {}, release_.asset};
    });
    server_.route("GET", "/dl/SHA2-256SUMS", [this](const testing::HttpRequest&) {
      return testing::HttpResponse{200, {}, release_.sums};
    });
    server_.route("GET", "/dl/SHA2-256SUMS.sig", [this](const testing::HttpRequest&) {
      return testing::HttpResponse{200, {}, release_.sig};
    });
  }
  // A release whose program prints `version`, padded to a size the settings accept.
  Release make_release(const std::string& version, const TestSigner& signer) {
    Release r;
    // The padding sits behind "#" after the exit, so the shell never runs it. For "2099.01.01" the
    // script has 2083 bytes, above the 1024 that settings() asks for.
    r.asset = "#!/bin/sh\necho " + version + "\nexit 0\n#" + std::string(2048, 'p') + "\n";
    // The second name begins like the first but has a digest that does not fit the asset, so
    // picking that entry would fail the checksum.
    r.sums = sha256_hex(r.asset) + "  yt-dlp\n" + std::string(64, '0') + "  yt-dlp.exe\n";
    // Only the list is signed; the program is tied to the signature through its digest in that
    // list.
    r.sig = signer.sign(r.sums);
    return r;
  }
  YtdlpUpdateSettings settings() {
    auto s = YtdlpUpdateSettings::defaults_for(tmp_ / "data");
    s.lookup = SidecarLookup{.binaries_dir = {}, .search_path = "/usr/bin:/bin"};
    s.release_base = server_.url("/dl/");
    s.ca_file = server_.ca_file();
    s.key_file = tmp_ / "key.asc";
    s.fingerprint = release_key_->fingerprint;
    s.min_bytes = 1024;
    return s;
  }
  fs::path own() { return tmp_ / "data" / "binaries" / "yt-dlp"; }

  TempDir tmp_;
  testing::HttpStandIn server_{true};
  std::unique_ptr<TestSigner> release_key_, other_key_;
  Release release_;
};

TEST_F(YtdlpUpdate, VerifiedReleaseReplacesOurCopyAndKeepsTheOldOne) {
  write_file(own(), "#!/bin/sh\necho old\n");
  release_ = make_release("2099.01.01", *release_key_);
  const auto done = update_ytdlp_binary(settings());
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_TRUE(*done);
  EXPECT_EQ(read_file(own()), release_.asset);
  EXPECT_EQ(read_file(own().parent_path() / "yt-dlp.bak"), "#!/bin/sh\necho old\n");
  // Running the program also shows that the update left it executable, which comparing bytes
  // cannot.
  const auto ran = run_sidecar_blocking(SidecarLookup::for_data_dir(tmp_ / "data"), "yt-dlp", std::vector<std::string>{},
                                        std::chrono::seconds(10));
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->stdout_bytes, "2099.01.01\n"); // our copy is found before the system's
  // No scratch files are left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(own().parent_path())) ++entries;
  // The two entries are the new program and yt-dlp.bak.
  EXPECT_EQ(entries, 2u);
}

TEST_F(YtdlpUpdate, RefusalsLeaveTheOldProgram) {
  struct Case {
    std::string_view name;
    std::function<void(Release&, YtdlpUpdateSettings&)> spoil;
    std::string error;
  };
  // Each case starts from a valid release and valid settings. The first three all end in the
  // signature error; the changed asset leaves list and signature intact, so it gets as far as the
  // checksum.
  const Case cases[] = {
      {"signed by another key", [this](Release& r, YtdlpUpdateSettings&) { r.sig = other_key_->sign(r.sums); },
       "firma de yt-dlp no válida"},
      {"sums changed after signing", [](Release& r, YtdlpUpdateSettings&) { r.sums[0] = r.sums[0] == 'a' ? 'b' : 'a'; },
       "firma de yt-dlp no válida"},
      {"pinned fingerprint differs",
       [](Release&, YtdlpUpdateSettings& s) { s.fingerprint = std::string(kYtdlpSigningFingerprint); },
       "firma de yt-dlp no válida"},
      {"asset differs from its sum", [](Release& r, YtdlpUpdateSettings&) { r.asset += "x"; },
       "suma SHA-256 de yt-dlp no coincide"},
      {"too small", [](Release&, YtdlpUpdateSettings& s) { s.min_bytes = 1u << 20; },
       "descarga de yt-dlp inválida (muy pequeña)"},
      {"does not start",
       [this](Release& r, YtdlpUpdateSettings&) {
         r.asset = "#!/bin/sh\nexit 3\n#" + std::string(2048, 'p');
         // List and signature are made again for the new script, so the failing start is the only
         // thing wrong with this release.
         r.sums = sha256_hex(r.asset) + "  yt-dlp\n";
         r.sig = release_key_->sign(r.sums);
       },
       "yt-dlp descargado no arranca"},
      {"updates off", [](Release&, YtdlpUpdateSettings& s) { s.enabled = false; }, "actualización de yt-dlp desactivada"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(own(), "#!/bin/sh\necho old\n");
    // The cases share one fixture and spoil release_ in place, so each round needs a fresh release
    // and fresh settings.
    release_ = make_release("2099.01.01", *release_key_);
    auto s = settings();
    c.spoil(release_, s);
    const auto done = update_ytdlp_binary(s);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().to_string(), c.error);
    EXPECT_EQ(read_file(own()), "#!/bin/sh\necho old\n");
    EXPECT_FALSE(fs::exists(own().parent_path() / "yt-dlp.bak"));
  }
}

TEST(YtdlpSigningKey, ShippedKeyIsThePinnedOne) {
  const auto key = dearmor_public_key(ytdlp_signing_key_armored());
  ASSERT_TRUE(key);
  EXPECT_GT(key->size(), 500u);
  // An OpenPGP v4 fingerprint is the SHA-1 of 0x99, the two-byte length and the public-key packet body;
  // the armoured block starts with that packet (old format tag 6, two-byte length).
  ASSERT_EQ(static_cast<unsigned char>((*key)[0]), 0x99);
  ASSERT_TRUE(vornix::testing::installed("/usr/bin/gpg"));
  TempDir tmp;
  write_file(tmp / "k.asc", std::string(ytdlp_signing_key_armored()));
  // show-only prints the key without adding it to a keyring. The pipeline's exit status is grep's,
  // so 0 means that a line with exactly the pinned fingerprint was found.
  EXPECT_EQ(testing::run_program({"sh", "-c",
                                  "gpg --batch --with-colons --import-options show-only --import " + (tmp / "k.asc").string() +
                                      " | grep -q '^fpr:::::::::" + std::string(kYtdlpSigningFingerprint) + ":'"}),
            0);
}

} // namespace
} // namespace vornix
