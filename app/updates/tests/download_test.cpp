#include "vornix/updates/download.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "update_fixtures.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/time.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/emit/payloads.hpp"
#include "vornix/emit/recording_sink.hpp"
#include "vornix/testing/http_stand_in.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/update/update_state.hpp"
#include "vornix/updates/installer.hpp"

namespace vornix::updates {
namespace {

namespace fs = std::filesystem;
using vornix::testing::HttpRequest;
using vornix::testing::HttpResponse;
using vornix::testing::HttpStandIn;
using vornix::testing::read_file;
using vornix::testing::TempDir;
using vornix::testing::write_file;

std::vector<vornix::UpdateDownloadProgress> events_of(RecordingEventSink& sink) {
  std::vector<vornix::UpdateDownloadProgress> out;
  for (const auto& payload : sink.payloads(kUpdateDownloadEvent))
    out.push_back(*json::from_text<vornix::UpdateDownloadProgress>(payload));
  return out;
}

// A range-aware file server for one release package.
struct PackageServer {
  HttpStandIn server;
  std::string body;
  std::atomic<bool> honour_range{true};
  std::atomic<std::size_t> cut_once{0}; // > 0: the next answer stops after this many bytes
  explicit PackageServer(std::string content, bool https = false) : server(https), body(std::move(content)) {
    server.route("GET", "/pkg.zip", [this](const HttpRequest& req) {
      HttpResponse r{.status = 200, .headers = {}, .body = body};
      if (auto range = req.headers.find("range"); range != req.headers.end() && honour_range) {
        const auto from = std::stoull(range->second.substr(6));
        r.status = 206;
        r.body = body.substr(std::min<std::size_t>(from, body.size()));
      }
      if (const auto cut = cut_once.exchange(0); cut > 0) r.cut_after = cut;
      return r;
    });
  }
  std::string url() const { return server.url("/pkg.zip"); }
};

struct DownloadWorld {
  testing::ReleaseKey key = testing::ReleaseKey::make();
  TempDir data;
  RecordingEventSink sink;
  UpdateSettings settings = testing::test_settings(key);
  update::UpdateManifest manifest_for(const std::string& body) {
    auto m = testing::base_manifest("0.1.87");
    m.size_mb = static_cast<double>(body.size()) / 1'048'576.0;
    m.sha256 = sha256_hex(std::string_view(body));
    return m;
  }
  fs::path complete() const { return pending_dir(data.path()) / "vornix-0.1.87.zip"; }
  fs::path partial() const { return pending_dir(data.path()) / "vornix-0.1.87.zip.partial"; }
};

TEST(UpdateDownload, FreshDownloadIsCheckedAndRecorded) {
  DownloadWorld w;
  PackageServer pkg(testing::as_text(testing::make_package("new program")));
  const auto m = w.manifest_for(pkg.body);
  auto r = download_update_file(w.sink, w.data.path(), m, "0.1.87", pkg.url(), m.size_mb, DownloadKind::full, w.settings);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, w.complete().string());
  EXPECT_EQ(read_file(w.complete()), pkg.body);
  EXPECT_FALSE(fs::exists(w.partial()));
  EXPECT_FALSE(fs::exists(updates_dir(w.data.path()) / "update.progress.json"));
  EXPECT_FALSE(pkg.server.requests()[0].headers.contains("range"));

  const auto events = events_of(w.sink);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 3].phase, "downloading");
  EXPECT_EQ(events[events.size() - 3].downloaded_bytes, pkg.body.size());
  EXPECT_EQ(events[events.size() - 2].phase, "verifying");
  EXPECT_EQ(events[events.size() - 2].percent, 98);
  EXPECT_EQ(events.back().phase, "ready");
  EXPECT_EQ(events.back().download_kind, "ready");

  const auto s = *update::load_update_state(w.data.path());
  EXPECT_EQ(s.pending_version, "0.1.87");
  EXPECT_EQ(s.pending_installer_path, w.complete().string());
  EXPECT_EQ(s.pending_download_kind, "full");
  EXPECT_EQ(s.pending_sha256, *m.sha256);
  EXPECT_EQ(s.phase, update::UpdatePhase::Ready);

  // Found complete and sound: recorded again without a request.
  w.sink.clear();
  ASSERT_TRUE(download_update_file(w.sink, w.data.path(), m, "0.1.87", pkg.url(), m.size_mb, DownloadKind::full, w.settings));
  EXPECT_EQ(pkg.server.requests().size(), 1u);
  EXPECT_TRUE(w.sink.payloads(kUpdateDownloadEvent).empty());
}

TEST(UpdateDownload, ResumesAfterACutAndRestartsWhenTheRangeIsIgnored) {
  for (const bool honour : {true, false}) {
    SCOPED_TRACE(honour ? "range honoured" : "range ignored");
    DownloadWorld w;
    PackageServer pkg(testing::as_text(testing::make_package("resumed program")));
    pkg.honour_range = honour;
    const auto m = w.manifest_for(pkg.body);
    pkg.cut_once = 300'000;
    auto cut = download_update_file(w.sink, w.data.path(), m, "0.1.87", pkg.url(), m.size_mb, DownloadKind::full, w.settings);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(), "chunk descarga");
    EXPECT_EQ(fs::file_size(w.partial()), 300'000u); // everything received was flushed
    EXPECT_TRUE(fs::exists(updates_dir(w.data.path()) / "update.progress.json"));

    w.sink.clear();
    auto resumed = download_update_file(w.sink, w.data.path(), m, "0.1.87", pkg.url(), m.size_mb, DownloadKind::full, w.settings);
    ASSERT_TRUE(resumed) << resumed.error().to_string();
    EXPECT_EQ(read_file(w.complete()), pkg.body);
    const auto reqs = pkg.server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].headers.at("range"), "bytes=300000-");
    const auto events = events_of(w.sink);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().total_bytes, pkg.body.size());
    if (honour) {
      EXPECT_GE(events.front().downloaded_bytes, 300'000u);
    }
  }
}

// Cancels the download when the first progress event arrives.
class CancellingSink final : public EventSink {
public:
  Status deliver(std::string_view, std::string_view) override {
    cancel_update_download();
    return {};
  }
};

TEST(UpdateDownload, CancelKeepsThePartialFileForLater) {
  DownloadWorld w;
  auto content = testing::as_text(testing::make_package("cancelled program", 3 << 20));
  HttpStandIn server;
  server.route(
      "GET", "/slow.zip",
      HttpResponse{.status = 200, .headers = {}, .body = content, .chunk = 256 * 1024, .pause = std::chrono::milliseconds(20)});
  const auto m = w.manifest_for(content);
  CancellingSink sink;
  auto r = download_update_file(sink, w.data.path(), m, "0.1.87", server.url("/slow.zip"), m.size_mb, DownloadKind::full,
                                w.settings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "descarga cancelada");
  EXPECT_TRUE(fs::exists(w.partial()));
  EXPECT_LT(fs::file_size(w.partial()), content.size());
  EXPECT_FALSE(update::load_update_state(w.data.path())->pending_version);
  // A cancel made before a download starts is forgotten by it.
  cancel_update_download();
  auto again = download_update_file(w.sink, w.data.path(), m, "0.1.87", server.url("/slow.zip"), m.size_mb, DownloadKind::full,
                                    w.settings);
  ASSERT_TRUE(again) << again.error().to_string();
}

TEST(UpdateDownload, UnverifiedOrOversizedPackagesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(update::UpdateManifest&, std::string& body)> shape;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no signed digest", [](auto& m, auto&) { m.sha256.reset(); }, "verificación del paquete ZIP"},
      {"locale digest does not stand in for the signed one",
       [](auto& m, auto& body) {
         m.sha256 = std::string(64, '0');
         m.sha256_by_locale = std::map<std::string, std::string>{{"en-US", sha256_hex(std::string_view(body))},
                                                                 {"es-ES", sha256_hex(std::string_view(body))}};
       },
       "verificación del paquete ZIP"},
      {"wrong digest", [](auto& m, auto&) { m.sha256 = std::string(64, 'a'); }, "verificación del paquete ZIP"},
      {"empty body", [](auto&, auto& body) { body.clear(); }, "verificación del paquete ZIP"},
      {"far past the signed size",
       [](auto& m, auto& body) {
         body += std::string(2 << 20, 'x');
         (void)m;
       },
       "descarga update"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadWorld w;
    std::string body = testing::as_text(testing::make_package("p"));
    auto m = w.manifest_for(body);
    c.shape(m, body);
    HttpStandIn server;
    server.route("GET", "/p.zip", HttpResponse{.status = 200, .headers = {}, .body = body});
    auto r = download_update_file(w.sink, w.data.path(), m, "0.1.87", server.url("/p.zip"), m.size_mb, DownloadKind::full,
                                  w.settings);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_FALSE(update::load_update_state(w.data.path())->pending_version);
  }
  DownloadWorld w;
  auto m = w.manifest_for("x");
  auto r = download_update_file(w.sink, w.data.path(), m, "../../x", "http://127.0.0.1:9/p", 1, DownloadKind::full, w.settings);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(w.data / "x.zip.partial"));
}

TEST(UpdateDownload, CompletePatchIsReusedAndAStaleCompletePackageRefetched) {
  DownloadWorld w;
  write_file(pending_dir(w.data.path()) / "vornix-0.1.87.patch", "patch bytes");
  auto m = w.manifest_for("x");
  auto r = download_update_file(w.sink, w.data.path(), m, "0.1.87", "http://127.0.0.1:9/none", 1, DownloadKind::differential,
                                w.settings);
  ASSERT_TRUE(r);
  EXPECT_TRUE(w.sink.payloads(kUpdateDownloadEvent).empty());

  PackageServer pkg(testing::as_text(testing::make_package("fresh")));
  m = w.manifest_for(pkg.body);
  write_file(w.complete(), testing::as_text(testing::make_package("stale"))); // a package, but not this one
  ASSERT_TRUE(download_update_file(w.sink, w.data.path(), m, "0.1.87", pkg.url(), m.size_mb, DownloadKind::full, w.settings));
  EXPECT_EQ(read_file(w.complete()), pkg.body);
  EXPECT_EQ(pkg.server.requests().size(), 1u);
}

TEST(UpdateDownload, HeartbeatStalenessAtStartUp) {
  struct Case {
    const char* name;
    std::string text;
    bool cleared;
  };
  const auto now = static_cast<std::uint64_t>(unix_millis(std::chrono::system_clock::now()));
  const auto beat = [](std::uint64_t at) {
    return write_download_heartbeat_json(
        {.version = "0.1.87", .downloaded_bytes = 5, .total_bytes = 9, .phase = "downloading", .updated_at_unix_ms = at});
  };
  const std::vector<Case> cases = {{"fresh", beat(now - 1000), false},
                                   // A few ms pass before the check: keep a margin on the kept side.
                                   {"just under ten minutes", beat(now - kHeartbeatStaleMs + 5000), false},
                                   {"just over ten minutes", beat(now - kHeartbeatStaleMs - 1), true},
                                   {"not JSON", "{{{", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    write_file(updates_dir(data.path()) / "update.progress.json", c.text);
    const std::string version = c.text == "{{{" ? "" : "0.1.87";
    write_file(pending_dir(data.path()) / ("vornix-" + version + ".zip.partial"), "part");
    write_file(pending_dir(data.path()) / ("vornix-" + version + ".patch.partial"), "part");
    EXPECT_EQ(clear_stale_download_heartbeat(data.path()).value(), c.cleared);
    EXPECT_EQ(fs::exists(updates_dir(data.path()) / "update.progress.json"), !c.cleared);
    EXPECT_EQ(fs::exists(pending_dir(data.path()) / ("vornix-" + version + ".zip.partial")), !c.cleared);
    EXPECT_TRUE(fs::exists(pending_dir(data.path()) / ("vornix-" + version + ".patch.partial")));
  }
  TempDir none;
  EXPECT_FALSE(clear_stale_download_heartbeat(none.path()).value());
  EXPECT_EQ(beat(7),
            "{\n  \"version\": \"0.1.87\",\n  \"downloaded_bytes\": 5,\n  \"total_bytes\": 9,\n  \"phase\": \"downloading\",\n"
            "  \"updated_at_unix_ms\": 7\n}");
}

TEST(UpdateDownload, PreUpdateBackupOnlyWhenNoRecentOne) {
  struct Case {
    const char* name;
    std::string version;
    std::chrono::minutes age;
    bool started;
  };
  const std::vector<Case> cases = {{"59 minutes", "0.1.86", std::chrono::minutes(59), false},
                                   {"61 minutes", "0.1.86", std::chrono::minutes(61), true},
                                   {"another version", "0.1.85", std::chrono::minutes(1), true},
                                   {"in the future", "0.1.86", std::chrono::minutes(-10), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    ASSERT_TRUE(update::update_update_state(data.path(), [&](auto& s) {
      s.backups.push_back({.id = "b1",
                           .path = "p",
                           .created_at = rfc3339(std::chrono::system_clock::now() - c.age),
                           .app_version = c.version,
                           .size_bytes = 1});
    }));
    std::atomic<int> calls{0};
    auto task = start_pre_update_backup(data.path(), "0.1.86", std::string("{}"),
                                        [&](const fs::path&, std::string_view v,
                                            const std::optional<std::string>& settings) -> Status {
                                          EXPECT_EQ(v, "0.1.86");
                                          EXPECT_EQ(settings, "{}");
                                          ++calls;
                                          return fail("disco lleno");
                                        });
    EXPECT_EQ(task != nullptr, c.started);
    finish_pre_update_backup(task); // a failed backup is only reported
    EXPECT_EQ(calls.load(), c.started ? 1 : 0);
  }
}

TEST(UpdateDownload, ProgressPayloadFormAndSaturation) {
  RecordingEventSink sink;
  emit_download_phase(sink, "0.1.87", 2.5, "backing_up", 2);
  EXPECT_EQ(
      sink.payloads(kUpdateDownloadEvent).back(),
      R"({"version":"0.1.87","downloaded_bytes":0,"total_bytes":2621440,"speed_mbps":0.0,"remaining_secs":0.0,"percent":2.0,"download_kind":"backing_up","differential":false,"phase":"backing_up"})");
  EXPECT_EQ(mb_to_bytes(-1), 0u);
  EXPECT_EQ(mb_to_bytes(std::nan("")), 0u);
  EXPECT_EQ(mb_to_bytes(1e300), std::numeric_limits<std::uint64_t>::max());
  emit_download_progress(sink, "0.1.87", 200, 100, std::chrono::steady_clock::now(), DownloadKind::differential, "downloading");
  auto v = *json::from_text<vornix::UpdateDownloadProgress>(sink.payloads(kUpdateDownloadEvent).back());
  EXPECT_EQ(v.percent, 200.0); // not clamped
  EXPECT_TRUE(v.differential);
  EXPECT_EQ(v.remaining_secs, 0.0);
}

} // namespace
} // namespace vornix::updates
