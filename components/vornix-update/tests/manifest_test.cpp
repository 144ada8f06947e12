/*
 * Pins down how a manifest is read from JSON and written back, to the exact message and byte.
 * Reading goes from text or from an already parsed value to the same structure and the same error
 * wording, with a position added only for text. Writing has a pretty and a compact form, and both
 * must read back to an equal manifest. The patch list and number formats matter beyond this code,
 * because the manifest's signing text contains a digest of the written patch list.
 */
#include <gtest/gtest.h>

#include "vornix/update/manifest.hpp"

using namespace vornix;
using namespace vornix::update;

namespace {
// Names only the version, channel, size and date; whatever else a manifest holds must come from
// defaults when this is read.
constexpr std::string_view kMinimal = R"({"version":"0.1.87","channel":"stable","size_mb":94,"release_date":"2026-09-26"})";
}

TEST(ManifestRead, DefaultsAndErrors) {
  auto m = read_update_manifest(kMinimal);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_FALSE(m->critical);
  EXPECT_TRUE(m->notes.empty());
  // The size is written as the integer 94 and still reads as a floating-point value.
  EXPECT_EQ(m->size_mb, 94.0);
  EXPECT_FALSE(m->changelog || m->download_url || m->simulate_download || m->patches || m->manifest_sig);

  struct Case {
    const char* name;
    std::string text;
    std::string error_starts; // empty: reads
  };
  // A fragment without braces and without a version, so that each row can put its own version in
  // front and further fields behind.
  const std::string base = R"("channel":"beta","size_mb":1.5,"release_date":"d")";
  // Null is not the same as absent: critical and notes have defaults when left out but refuse
  // null. With several fields missing, the first in field order is named, hence version before the
  // date. In the array form the reported length is the index of the first required element not
  // found: two elements give version and channel, critical at index 2 may be missing, so the
  // complaint comes at 3, the size. Five elements reach the date and are enough. Unknown keys are
  // skipped however deep they go, but a repeated key fails even with the same value.
  const Case cases[] = {
      {"critical null", R"({"version":"1",)" + base + R"(,"critical":null})", "invalid type: null, expected a boolean"},
      {"notes null", R"({"version":"1",)" + base + R"(,"notes":null})", "invalid type: null, expected a sequence"},
      {"size as text", R"({"version":"1","channel":"c","size_mb":"94","release_date":"d"})",
       "invalid type: string \"94\", expected f64"},
      {"capital Version", R"({"Version":"1",)" + base + "}", "missing field `version`"},
      {"version and date missing", R"({"channel":"c","size_mb":1})", "missing field `version`"},
      {"repeated key", R"({"version":"1","version":"1",)" + base + "}", "duplicate field `version`"},
      {"trailing text", std::string(kMinimal) + " x", "trailing characters"},
      {"byte-order mark", "\xEF\xBB\xBF" + std::string(kMinimal), "expected value"},
      {"not an object", "null", "invalid type: null, expected struct UpdateManifest"},
      {"positional two", R"(["1","c"])", "invalid length 3, expected struct UpdateManifest with 21 elements"},
      {"positional four", R"(["1","c",false,2.0])", "invalid length 4, expected struct UpdateManifest with 21 elements"},
      {"positional five", R"(["1","c",false,2.0,"d"])", "-"},
      {"unknown deep key", R"({"version":"1",)" + base + R"(,"extra":{"a":[1,{"b":null}]}})", "-"},
      {"empty version and zero size", R"({"version":"","channel":"c","size_mb":0,"release_date":"d"})", "-"},
      {"patch without url", R"({"version":"1",)" + base + R"(,"patches":[{"from_version":"0","size_mb":1}]})",
       "missing field `url`"},
      {"patch as short array", R"({"version":"1",)" + base + R"(,"patches":[["0","u"]]})",
       "invalid length 2, expected struct UpdatePatchArtifact with 7 elements"},
      {"changelog fixes null", R"({"version":"1",)" + base + R"(,"changelog":{"fixes":null}})",
       "invalid type: null, expected a sequence"},
      {"locale value not text", R"({"version":"1",)" + base + R"(,"download_urls":{"en":1}})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_update_manifest(c.text);
    // A dash marks a text that must be read without error.
    if (c.error_starts == "-") {
      EXPECT_TRUE(r) << r.error().to_string();
    } else if (c.error_starts.empty()) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_FALSE(r);
      // Only the start is compared, since the message goes on with the line where reading stopped;
      // the next check makes sure that part is there.
      EXPECT_TRUE(r.error().to_string().starts_with(c.error_starts)) << r.error().to_string();
      EXPECT_NE(r.error().to_string().find(" at line "), std::string::npos);
    }
  }
  // A parsed command argument: the same message without a position.
  auto v = json::parse(R"({"version":"1","channel":"c","size_mb":1})");
  ASSERT_TRUE(v);
  auto r = update_manifest_from_json_value(*v);
  ASSERT_FALSE(r);
  // Compared in full: a parsed value has no position left to report.
  EXPECT_EQ(r.error().to_string(), "missing field `release_date`");
}

TEST(ManifestWrite, PrettyFormIsExactAndStable) {
  UpdateManifest m;
  m.version = "0.1.87";
  m.channel = "stable";
  m.size_mb = 12;
  m.release_date = "2026-09-26";
  m.notes = {"uno"};
  m.changelog = UpdateChangelog{{}, {}, {"arreglo"}};
  m.download_urls = std::map<std::string, std::string>{{"es-ES", "b"}, {"en-US", "a"}};
  m.sha256_by_locale = std::map<std::string, std::string>{};
  // The target is an empty string while both hashes are unset. The first must come out as empty
  // quotes and the others as null, or the manifest read back would differ.
  m.patches = std::vector<UpdatePatchArtifact>{{"0.1.86", "https://x/p", 3, std::nullopt, std::nullopt, "", "bsdiff"}};
  m.native_install = false;
  // Unset fields are written as null, not dropped, and the field order is fixed. Maps come out by
  // key, so en-US precedes es-ES although it was given second; empty lists and maps stay on one
  // line, and whole sizes get a decimal part.
  const std::string expected = R"({
  "version": "0.1.87",
  "channel": "stable",
  "critical": false,
  "size_mb": 12.0,
  "release_date": "2026-09-26",
  "notes": [
    "uno"
  ],
  "changelog": {
    "features": [],
    "improvements": [],
    "fixes": [
      "arreglo"
    ]
  },
  "download_url": null,
  "simulate_download": null,
  "differential_url": null,
  "differential_size_mb": null,
  "base_version": null,
  "native_install": false,
  "updater_json_url": null,
  "updater_pubkey": null,
  "sha256": null,
  "download_urls": {
    "en-US": "a",
    "es-ES": "b"
  },
  "sha256_by_locale": {},
  "patches": [
    {
      "from_version": "0.1.86",
      "url": "https://x/p",
      "size_mb": 3.0,
      "sha256": null,
      "output_sha256": null,
      "target": "",
      "format": "bsdiff"
    }
  ],
  "signature": null,
  "manifest_sig": null
})";
  const std::string pretty = write_update_manifest_pretty(m);
  EXPECT_EQ(pretty, expected);
  auto back = read_update_manifest(pretty);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  // Writing what was just read must give the same bytes, so repeated loading and saving does not
  // alter the file.
  EXPECT_EQ(write_update_manifest_pretty(*back), pretty);
  auto compact = read_update_manifest(write_update_manifest_compact(m));
  ASSERT_TRUE(compact);
  EXPECT_EQ(*compact, m);
  // This holds because no string in the sample contains a space or a newline; the compact form
  // itself adds neither.
  EXPECT_EQ(write_update_manifest_compact(m).find_first_of(" \n"), std::string::npos);
}

TEST(ManifestWrite, PatchListAndNumbers) {
  const std::vector<UpdatePatchArtifact> list = {
      {"0.1.85", "u\t\"\\\x01\xC3\xB1/\x7F", 11.24, "AB", std::nullopt, std::nullopt, std::nullopt}};
  EXPECT_EQ(write_patch_list_json(list),
            "[{\"from_version\":\"0.1.85\",\"url\":\"u\\t\\\"\\\\\\u0001\xC3\xB1/\x7F\",\"size_mb\":11.24,\"sha256\":\"AB\","
            "\"output_sha256\":null,\"target\":null,\"format\":null}]");
  EXPECT_EQ(write_patch_list_json({}), "[]");
  struct Case {
    double v;
    const char* text;
  };
  // Whole numbers keep a decimal part, so 3 gives 3.0. The plain form reaches up to 1e15 and down
  // to 0.00001; 1e16 and 1e-6 already take an exponent, with a plus sign for the large one.
  // Negative zero keeps its sign.
  const Case cases[] = {{3, "3.0"},
                        {1500, "1500.0"},
                        {11.24, "11.24"},
                        {2.37, "2.37"},
                        {0.05, "0.05"},
                        {0.00001, "0.00001"},
                        {1e16, "1e+16"},
                        {2.5e20, "2.5e+20"},
                        {1e-6, "1e-6"},
                        {1.5e-7, "1.5e-7"},
                        {0.0, "0.0"},
                        {-0.0, "-0.0"},
                        {1e15, "1000000000000000.0"}};
  for (const auto& c : cases) EXPECT_EQ(format_manifest_number(c.v), c.text) << c.v;
}
