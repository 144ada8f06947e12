#include "vornix/updates/route.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "update_fixtures.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/emit/payloads.hpp"
#include "vornix/emit/recording_sink.hpp"
#include "vornix/testing/http_stand_in.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/update/bsdiff.hpp"
#include "vornix/update/delta_install.hpp"
#include "vornix/update/update_state.hpp"
#include "vornix/updates/installer.hpp"

namespace vornix::updates {
namespace {

namespace fs = std::filesystem;
using update::UpdatePhase;
using vornix::testing::HttpResponse;
using vornix::testing::HttpStandIn;
using vornix::testing::read_file;
using vornix::testing::TempDir;
using vornix::testing::write_file;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<std::string> phases_of(RecordingEventSink& sink) {
  std::vector<std::string> out;
  for (const auto& p : sink.payloads(kUpdateDownloadEvent)) {
    const auto e = *json::from_text<vornix::UpdateDownloadProgress>(p);
    const std::string phase = e.phase.value_or("");
    if (out.empty() || out.back() != phase) out.push_back(phase);
  }
  return out;
}

using testing::CancelOnFirstProgress;

// A release server, an installed program folder and the application's data folder.
struct RouteWorld {
  testing::ReleaseKey key = testing::ReleaseKey::make();
  HttpStandIn server;
  TempDir install;
  TempDir data;
  RecordingEventSink sink;
  UpdateSettings settings = testing::test_settings(key);
  std::vector<std::tuple<std::string, std::string, bool>> outcomes;
  DownloadHooks hooks;
  RouteWorld() {
    settings.program_path = install / "vornix";
    hooks.record_update_outcome = [this](std::string_view from, std::string_view to, bool ok) {
      outcomes.emplace_back(std::string(from), std::string(to), ok);
    };
  }
  update::UpdatePhase phase() { return update::load_update_state(data.path())->phase; }
};

TEST(UpdateRoute, FullPackageEndToEnd) {
  RouteWorld w;
  const auto body = testing::as_text(testing::make_package("0.1.87 program"));
  w.server.route("GET", "/releases/linux/vornix-0.1.87.zip", HttpResponse{.status = 200, .headers = {}, .body = body});
  auto m = testing::base_manifest("0.1.87");
  m.size_mb = static_cast<double>(body.size()) / 1'048'576.0;
  m.download_url = w.server.url("/releases/linux/vornix-0.1.87.zip");
  m.sha256 = sha256_hex(std::string_view(body));
  m = w.key.sign(m);

  std::atomic<int> backups{0};
  w.hooks.create_pre_update_backup = [&](const fs::path&, std::string_view, const std::optional<std::string>&) -> Status {
    ++backups;
    return {};
  };
  auto r = download_update(w.sink, w.data.path(), m, std::string("{\"k\":1}"), w.settings, w.hooks);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(read_file(*r), body);
  EXPECT_EQ(backups.load(), 1);
  EXPECT_EQ(phases_of(w.sink), (std::vector<std::string>{"preparing", "backing_up", "downloading", "verifying", "ready"}));
  EXPECT_EQ(w.phase(), UpdatePhase::Ready);
  ASSERT_EQ(w.outcomes.size(), 1u);
  EXPECT_EQ(w.outcomes[0], std::make_tuple(std::string("0.1.86"), std::string("0.1.87"), true));

  // Already staged for this version: the path at once, no event, no request.
  w.sink.clear();
  ASSERT_TRUE(update::update_update_state(w.data.path(), [](auto& s) { s.phase = UpdatePhase::Idle; }));
  auto again = download_update(w.sink, w.data.path(), m, std::nullopt, w.settings, w.hooks);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
  EXPECT_TRUE(w.sink.payloads(kUpdateDownloadEvent).empty());
  EXPECT_EQ(w.server.requests().size(), 1u);
}

TEST(UpdateRoute, OnlyAVerifiedManifestIsActedOn) {
  for (const bool tamper : {false, true}) {
    SCOPED_TRACE(tamper ? "tampered after signing" : "unsigned");
    RouteWorld w;
    auto m = testing::base_manifest("0.1.87");
    m.download_url = "http://127.0.0.1:9/x.zip";
    if (tamper) {
      m = w.key.sign(m);
      m.download_url = "http://127.0.0.1:9/evil.zip";
    }
    auto r = download_update(w.sink, w.data.path(), m, std::nullopt, w.settings, w.hooks);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kUnsignedManifestMessage);
    EXPECT_TRUE(w.sink.payloads(kUpdateDownloadEvent).empty());
    EXPECT_FALSE(fs::exists(w.data / "vornix-update-state.json"));
    EXPECT_TRUE(w.outcomes.empty());
  }
}

TEST(UpdateRoute, FailuresAreCountedAndThePhaseReturnsToIdle) {
  RouteWorld w;
  auto m = w.key.sign(testing::base_manifest("0.1.87"));
  auto r = download_update(w.sink, w.data.path(), m, std::nullopt, w.settings, w.hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sin URL de descarga");
  EXPECT_EQ(phases_of(w.sink), std::vector<std::string>{"preparing"});
  const auto s = *update::load_update_state(w.data.path());
  EXPECT_EQ(s.consecutive_download_failures, 1u);
  EXPECT_EQ(s.phase, UpdatePhase::Idle);
  EXPECT_EQ(std::get<2>(w.outcomes.at(0)), false);

  // Gate refusals leave the phase and the counter alone.
  auto same = w.key.sign(testing::base_manifest("0.1.86"));
  auto refused = download_update(w.sink, w.data.path(), same, std::nullopt, w.settings, w.hooks);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "La versión 0.1.86 no es más nueva que 0.1.86");
  EXPECT_EQ(update::load_update_state(w.data.path())->consecutive_download_failures, 1u);
}

TEST(UpdateRoute, PatchChainStagesTheRelease) {
  RouteWorld w;
  const std::string old_main = std::string(30000, 'm') + "0.1.86";
  const std::string new_main = std::string(30000, 'm') + "0.1.87 main";
  const std::string old_upd = std::string(8000, 'u') + "0.1.86";
  const std::string new_upd = std::string(8000, 'u') + "0.1.87 updater";
  write_file(w.install / "vornix", old_main);
  write_file(w.install / "vornix-updater", old_upd);
  ::chmod((w.install / "vornix").c_str(), 0755);
  const auto p1 = *update::make_patch(bytes_of(old_main), bytes_of(new_main));
  const auto p2 = *update::make_patch(bytes_of(old_upd), bytes_of(new_upd));
  w.server.route("GET", "/p/main.bspatch", HttpResponse{.status = 200, .headers = {}, .body = testing::as_text(p1)});
  w.server.route("GET", "/p/updater.bspatch", HttpResponse{.status = 200, .headers = {}, .body = testing::as_text(p2)});

  auto m = testing::base_manifest("0.1.87");
  m.size_mb = 90;
  const auto entry = [&](const std::string& path, const std::vector<std::uint8_t>& patch, const std::string& out,
                         std::optional<std::string> target) {
    return update::UpdatePatchArtifact{.from_version = "0.1.86",
                                       .url = w.server.url(path),
                                       .size_mb = static_cast<double>(patch.size()) / 1'048'576.0,
                                       .sha256 = sha256_hex(std::span<const std::uint8_t>(patch)),
                                       .output_sha256 = sha256_hex(bytes_of(out)),
                                       .target = std::move(target),
                                       .format = "bsdiff"};
  };
  m.patches = std::vector{entry("/p/main.bspatch", p1, new_main, std::nullopt),
                          entry("/p/updater.bspatch", p2, new_upd, std::string("vornix-updater"))};
  m = w.key.sign(m);

  auto r = download_update(w.sink, w.data.path(), m, std::nullopt, w.settings, w.hooks);
  ASSERT_TRUE(r) << r.error().to_string();
  const fs::path stage = w.data / "vornix-updates/stage/v0.1.87";
  EXPECT_EQ(*r, stage.string());
  EXPECT_EQ(read_file(stage / "bin/vornix"), new_main);
  EXPECT_EQ(read_file(stage / "bin/vornix-updater"), new_upd);
  EXPECT_TRUE(update::read_delta_install_manifest(stage));
  const auto pending = pending_dir(w.data.path());
  EXPECT_FALSE(fs::exists(pending / "vornix-0.1.87.patch"));
  EXPECT_FALSE(fs::exists(pending / "vornix-0.1.87-vornix-updater.patch"));
  const auto s = *update::load_update_state(w.data.path());
  EXPECT_EQ(s.pending_installer_path, stage.string());
  EXPECT_EQ(s.pending_download_kind, "differential");
  EXPECT_EQ(s.phase, UpdatePhase::Ready);
  // The installed program is untouched until the updater swaps the stage in.
  EXPECT_EQ(read_file(w.install / "vornix"), old_main);
}

TEST(UpdateRoute, PatchFailuresEndWithTheirOwnMessages) {
  struct Case {
    const char* name;
    int status;
    bool wrong_output;
    std::string error;
  };
  const std::vector<Case> cases = {{"patch download fails, no package to fall back on", 404, false, "descarga update"},
                                   {"patched result does not match", 200, true, "SHA256 del binario parcheado no coincide"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteWorld w;
    const std::string old_main = std::string(5000, 'm') + "old";
    write_file(w.install / "vornix", old_main);
    const auto patch = *update::make_patch(bytes_of(old_main), bytes_of(old_main + "new"));
    w.server.route("GET", "/p.bspatch", HttpResponse{.status = c.status, .headers = {}, .body = testing::as_text(patch)});
    auto m = testing::base_manifest("0.1.87");
    m.patches = std::vector{update::UpdatePatchArtifact{.from_version = "0.1.86",
                                                        .url = w.server.url("/p.bspatch"),
                                                        .size_mb = 0.01,
                                                        .sha256 = sha256_hex(std::span<const std::uint8_t>(patch)),
                                                        .output_sha256 = c.wrong_output ? std::string(64, 'f')
                                                                                        : sha256_hex(bytes_of(old_main + "new")),
                                                        .target = std::nullopt,
                                                        .format = "bsdiff"}};
    m = w.key.sign(m);
    auto r = download_update(w.sink, w.data.path(), m, std::nullopt, w.settings, w.hooks);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    EXPECT_EQ(w.phase(), UpdatePhase::Idle);
    EXPECT_FALSE(update::load_update_state(w.data.path())->pending_version);
  }
}

TEST(UpdateRoute, SimulatedPackageAndItsCancel) {
  RouteWorld w;
  auto m = testing::base_manifest("0.1.87");
  m.simulate_download = true;
  m.size_mb = 2.5;
  m = w.key.sign(m);
  auto r = download_update(w.sink, w.data.path(), m, std::nullopt, w.settings, w.hooks);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(fs::file_size(*r), 2'621'440u);
  EXPECT_TRUE(r->ends_with("vornix-0.1.87.pkg"));
  std::vector<std::uint64_t> counts;
  for (const auto& p : w.sink.payloads(kUpdateDownloadEvent)) {
    const auto e = *json::from_text<vornix::UpdateDownloadProgress>(p);
    if (e.phase == "downloading") counts.push_back(e.downloaded_bytes);
  }
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{1'048'576, 2'097'152, 2'621'440}));
  EXPECT_EQ(phases_of(w.sink).back(), "ready");
  EXPECT_EQ(update::load_update_state(w.data.path())->pending_download_kind, "simulated");

  // A cancel stops it between chunks, removes the package and counts as a failure.
  RouteWorld c;
  CancelOnFirstProgress cancelling;
  auto cancelled = download_update(cancelling, c.data.path(), c.key.sign(m), std::nullopt, c.settings, c.hooks);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "descarga cancelada");
  EXPECT_FALSE(fs::exists(pending_dir(c.data.path()) / "vornix-0.1.87.pkg"));
  EXPECT_EQ(update::load_update_state(c.data.path())->consecutive_download_failures, 1u);
}

} // namespace
} // namespace vornix::updates
