#include <gtest/gtest.h>

#include "update_fixtures.hpp"
#include "vornix/base/json.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/updates/installer.hpp"
#include "vornix/updates/plan.hpp"

namespace vornix::updates {
namespace {

using vornix::testing::ScopedEnv;
using vornix::testing::TempDir;
using vornix::testing::write_file;

TEST(UpdateInstaller, LocaleFromTheEnvironmentAndTheArtifactChoice) {
  struct Env {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* locale;
  };
  const Env envs[] = {{"es_ES.UTF-8", "", "", "es-ES"}, {"", "es_MX.UTF-8", "en_US.UTF-8", "es-ES"}, {"", "", "es", "es-ES"},
                      {"", "", "en_GB.UTF-8", "en-US"}, {"C", "", "es_ES.UTF-8", "en-US"},           {"", "", "est_EE", "en-US"}};
  for (const auto& e : envs) {
    SCOPED_TRACE(std::string(e.lc_all) + "|" + e.lc_messages + "|" + e.lang);
    ScopedEnv env;
    for (auto [name, value] : {std::pair{"LC_ALL", e.lc_all}, {"LC_MESSAGES", e.lc_messages}, {"LANG", e.lang}}) {
      if (*value) env.set(name, value);
      else env.unset(name);
    }
    EXPECT_EQ(user_ui_locale(), e.locale);
  }

  auto m = testing::base_manifest();
  EXPECT_FALSE(select_locale_artifact(m, "es-ES"));
  m.sha256 = "AA";
  m.download_urls = std::map<std::string, std::string>{{"en-US", "https://u/en.zip"}};
  m.sha256_by_locale = std::map<std::string, std::string>{{"en-US", "EN"}};
  auto a = select_locale_artifact(m, "es-ES");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->locale, "es-ES");
  EXPECT_EQ(a->url, "https://u/en.zip");
  EXPECT_EQ(a->sha256, "EN");
  m.download_url = "  ";
  EXPECT_EQ(select_locale_artifact(m, "es-ES")->url, "https://u/en.zip"); // a blank download_url gives way
  m.download_urls.reset();
  EXPECT_EQ(select_locale_artifact(m, "es-ES")->url, "  ");
  m.download_url = "https://u/full.zip";
  m.download_urls = std::map<std::string, std::string>{{"es-ES", "https://u/es.zip"}};
  EXPECT_EQ(select_locale_artifact(m, "es-ES")->url, "https://u/full.zip");
  EXPECT_EQ(select_locale_artifact(m, "es-ES")->sha256, "AA");
  m.download_url.reset();
  m.download_urls = std::map<std::string, std::string>{{"fr-FR", "https://u/fr.zip"}};
  EXPECT_FALSE(select_locale_artifact(m, "es-ES"));
}

TEST(UpdateInstaller, PackageTestAndDigests) {
  TempDir dir;
  std::string zip_head = std::string("PK\x03\x04", 4);
  write_file(dir / "short.zip", zip_head + std::string(kMinPackageBytes - 5, 'x'));
  write_file(dir / "exact.zip", zip_head + std::string(kMinPackageBytes - 4, 'x'));
  write_file(dir / "notzip.zip", std::string(kMinPackageBytes, 'x'));
  EXPECT_FALSE(is_msi_package(dir / "short.zip"));
  EXPECT_TRUE(is_msi_package(dir / "exact.zip"));
  EXPECT_FALSE(is_msi_package(dir / "notzip.zip"));
  EXPECT_FALSE(is_msi_package(dir / "missing.zip"));

  const std::string digest = *sha256_file_hex(dir / "exact.zip");
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_installer_sha256(dir / "exact.zip", upper));
  for (const std::string& bad : std::vector<std::string>{digest.substr(1), digest + "a", digest.substr(1) + "g"}) {
    auto r = verify_installer_sha256(dir / "exact.zip", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "hash SHA256 inválido en manifiesto");
  }
  const std::string other(64, '0');
  auto mismatch = verify_installer_sha256(dir / "exact.zip", other);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "integridad del instalador no coincide (esperado " + other + ", obtenido " + digest + ")");
  EXPECT_EQ(verify_installer_sha256(dir / "missing.zip", digest).error().message(), "hashear " + (dir / "missing.zip").string());

  EXPECT_EQ(preflight_installer(dir / "missing.zip", std::nullopt).error().message(),
            "instalador no encontrado: " + (dir / "missing.zip").string());
  EXPECT_EQ(preflight_installer(dir / "short.zip", std::nullopt).error().message(),
            "paquete ZIP inválido o corrupto (524287 bytes). Descarga de nuevo desde Vornix Update.");
  EXPECT_TRUE(preflight_installer(dir / "exact.zip", digest));
  std::filesystem::create_symlink(dir / "exact.zip", dir / "link.zip");
  EXPECT_FALSE(preflight_installer(dir / "link.zip", digest)); // a link is not a regular file

  EXPECT_TRUE(names_package_file("a/vornix-1.zip"));
  EXPECT_FALSE(names_package_file("a/vornix-1.ZIP"));
  EXPECT_FALSE(names_package_file("a/.zip"));
  EXPECT_FALSE(names_package_file("a/zip"));
}

TEST(UpdatePlan, KindsSizesAndSavings) {
  using update::UpdatePatchArtifact;
  const auto patch_from = [](std::string from, double size) {
    return UpdatePatchArtifact{.from_version = std::move(from),
                               .url = "https://u/p.bspatch",
                               .size_mb = size,
                               .sha256 = std::nullopt,
                               .output_sha256 = std::nullopt,
                               .target = std::nullopt,
                               .format = std::nullopt};
  };
  struct Case {
    const char* name;
    std::function<void(update::UpdateManifest&)> shape;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"full url wins over a patch",
       [&](auto& m) {
         m.download_url = "https://u/full.zip";
         m.patches = std::vector{patch_from("0.1.86", 2)};
       },
       R"({"kind":"full","size_mb":10.0,"savings_mb":null,"differential_applicable":true,"native_available":false})"},
      {"locale map without a fit gives the patch",
       [&](auto& m) {
         m.download_urls = std::map<std::string, std::string>{{"fr-FR", "x"}};
         m.patches = std::vector{patch_from("0.1.86", 2.5)};
       },
       R"({"kind":"differential","size_mb":2.5,"savings_mb":7.5,"differential_applicable":true,"native_available":false})"},
      {"patch larger than the package", [&](auto& m) { m.patches = std::vector{patch_from("v0.1.86", 12)}; },
       R"({"kind":"differential","size_mb":12.0,"savings_mb":0.0,"differential_applicable":true,"native_available":false})"},
      {"native with an empty address",
       [&](auto& m) {
         m.native_install = true;
         m.updater_json_url = "";
       },
       R"({"kind":"native","size_mb":10.0,"savings_mb":null,"differential_applicable":false,"native_available":true})"},
      {"native without address", [&](auto& m) { m.native_install = true; },
       R"({"kind":"full","size_mb":10.0,"savings_mb":null,"differential_applicable":false,"native_available":false})"},
      {"simulated without patch", [&](auto& m) { m.simulate_download = true; },
       R"({"kind":"simulated","size_mb":10.0,"savings_mb":null,"differential_applicable":false,"native_available":false})"},
      {"simulated with a patch",
       [&](auto& m) {
         m.simulate_download = true;
         m.download_url = "https://u/full.zip";
         m.patches = std::vector{patch_from("0.1.86", 3)};
       },
       R"({"kind":"differential","size_mb":3.0,"savings_mb":7.0,"differential_applicable":true,"native_available":false})"},
      {"differential fields only",
       [&](auto& m) {
         m.base_version = "0.1.86";
         m.differential_url = "https://u/d.bspatch";
       },
       R"({"kind":"differential","size_mb":3.0,"savings_mb":7.0,"differential_applicable":true,"native_available":false})"},
      {"same version offers no patch",
       [&](auto& m) {
         m.version = "0.1.86";
         m.patches = std::vector{patch_from("0.1.86", 3)};
       },
       R"({"kind":"full","size_mb":10.0,"savings_mb":null,"differential_applicable":false,"native_available":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = testing::base_manifest();
    m.size_mb = 10;
    c.shape(m);
    EXPECT_EQ(update_download_plan_json(m, "0.1.86"), c.json);
  }
  auto m = testing::base_manifest();
  m.native_install = true;
  m.updater_json_url = "https://u/latest.json";
  const auto plan = plan_update_download(m, "0.1.86");
  EXPECT_EQ(plan.kind, DownloadKind::native);
  EXPECT_EQ(plan.url, "https://u/latest.json");
}

} // namespace
} // namespace vornix::updates
