#include <gtest/gtest.h>

#include <thread>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/json.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/telemetry/privacy.hpp"
#include "vornix/telemetry/telemetry.hpp"
#include "vornix/testing/http_stand_in.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;

struct StoreFixture {
  testing::TempDir dir;
  testing::HttpStandIn server;
  int status = 200;
  std::unique_ptr<TelemetryStore> store;

  explicit StoreFixture(bool enabled = true, bool with_endpoint = true) {
    server.route("POST", "/api/telemetry", [this](const testing::HttpRequest&) {
      testing::HttpResponse r;
      r.status = status;
      return r;
    });
    TelemetryEnv env;
    const std::string url = server.url("/api/telemetry");
    env.env = [url, with_endpoint](std::string_view) -> std::optional<std::string> {
      if (!with_endpoint) return std::nullopt;
      return url;
    };
    env.update_facts = [](const fs::path&) { return std::optional<UpdateFacts>(UpdateFacts{100, "beta"}); };
    env.hardware = [] { return HardwareFacts{"balanced", 15.6}; };
    store = std::make_unique<TelemetryStore>(std::move(env));
    store->run_telemetry_flush(dir.path(), enabled);
  }
  [[nodiscard]] std::string file_text() const { return read_to_string_with_retry(dir / "telemetry-state.json").value_or(""); }
  [[nodiscard]] std::vector<json::Value> uploads() const {
    std::vector<json::Value> out;
    for (const auto& r : server.requests()) out.push_back(*json::parse(r.body));
    return out;
  }
};

std::vector<std::string> types(const json::Value& envelope) {
  std::vector<std::string> out;
  for (const auto& e : envelope.find("events")->items) out.push_back(e.find("type")->text);
  return out;
}

TEST(TelemetryStore, SwitchedOffRecordsNothing) {
  StoreFixture f(false);
  const auto before = f.file_text();
  f.store->record_error("ingest_dispatch", "request timed out");
  f.store->record_feature_usage({{"player.open", 3}});
  f.store->record_update_result("0.1.86", "0.1.87", false);
  EXPECT_EQ(f.file_text(), before);
  EXPECT_FALSE(f.store->send_telemetry(false));
  EXPECT_TRUE(f.server.requests().empty());
}

TEST(TelemetryStore, UsageCountersFollowTheirRules) {
  StoreFixture f;
  const std::string sixty(60, 'f');
  f.store->record_feature_usage(
      {{"player.open", 5000}, {"", 3}, {"x", 0}, {sixty, 2}, {sixty.substr(0, 48) + "zz", 1}, {"mal nombre", 4}});
  f.store->increment_telemetry_counter({{"vault_opened", 1},
                                        {"Vault_opened", 1},
                                        {"settings", 2},
                                        {"a", 1},
                                        {std::string(65, 'b'), 1},
                                        {std::string(64, 'c'), 1}});
  f.store->record_profile_switch_telemetry(500);
  f.store->record_profile_switch_telemetry(501);
  f.store->record_profile_switch_telemetry(1501);
  f.store->record_dual_profile_count_telemetry(0);
  f.store->record_dual_profile_count_telemetry(3);
  f.store->record_dual_profile_count_telemetry(4);
  auto s = f.store->snapshot();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->feature_usage, (UsageMap{{"player.open", 1000}, {sixty.substr(0, 48), 3}}));
  EXPECT_EQ(s->product_insights, (UsageMap{{"Vault_opened", 1},
                                           {"a", 1},
                                           {std::string(64, 'c'), 1},
                                           {"profile_switch_ok", 3},
                                           {"profile_switch_ms_fast", 1},
                                           {"profile_switch_ms_mid", 1},
                                           {"profile_switch_ms_slow", 1},
                                           {"dual_profiles_1", 1},
                                           {"dual_profiles_2_3", 1},
                                           {"dual_profiles_4_plus", 1}}));
  // The file holds what memory holds.
  EXPECT_EQ(parse_telemetry_state(f.file_text())->product_insights, s->product_insights);
}

TEST(TelemetryStore, FailedScansSaturate) {
  StoreFixture f;
  f.store->change([](TelemetryState& s) { s.failed_scans = std::numeric_limits<std::uint32_t>::max(); });
  f.store->count_library_scan_telemetry("permission denied (os error 5)");
  auto s = f.store->snapshot();
  EXPECT_EQ(s->failed_scans, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(s->crash_counts["library:permission_denied"], 1u);
}

TEST(TelemetryStore, BatchOrderAndPutBackAfterRefusal) {
  StoreFixture f;
  f.store->change([](TelemetryState& s) {
    s.crash_counts = {{"ingest:timeout", 3}, {"frontend:player_stall", 1}, {"io", 2}};
    s.perf_samples = 2;
    s.last_perf_ram_mb = 412.5f;
  });
  f.store->record_update_result("0.1.86", "0.1.87", true);
  f.status = 500;
  EXPECT_FALSE(f.store->send_telemetry(false));
  auto sent = f.uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(types(sent[0]), (std::vector<std::string>{"update", "performance", "health", "crash", "crash"}));
  EXPECT_EQ(sent[0].find("channel")->text, "beta");
  EXPECT_EQ(sent[0].find("os")->text, "linux");
  EXPECT_EQ(sent[0].find("ram_bucket_gb")->integer, 32);
  EXPECT_EQ(sent[0].find("events")->items[1].find("ram_mb")->integer, 413);
  auto s = f.store->snapshot();
  EXPECT_EQ(s->crash_counts, (std::map<std::string, std::uint32_t>{{"ingest:timeout", 3}, {"unknown:io", 2}}));
  ASSERT_EQ(s->pending_events.size(), 2u);
  EXPECT_EQ(s->perf_samples, 0u);
  EXPECT_TRUE(s->last_flush_at);

  f.status = 200;
  EXPECT_TRUE(f.store->send_telemetry(false));
  EXPECT_TRUE(f.store->snapshot()->crash_counts.empty());
  EXPECT_TRUE(f.store->snapshot()->pending_events.empty());
  EXPECT_FALSE(f.store->send_telemetry(false)) << "nothing left to send";
  EXPECT_EQ(f.server.requests().size(), 2u);
}

// A server that never finishes its answer within the limit counts as a failed send: the batch comes back.
TEST(TelemetryStore, SilentServerPastTheLimitPutsTheBatchBack) {
  testing::TempDir dir;
  testing::HttpStandIn server;
  testing::HttpResponse slow;
  slow.body = "0123456789";
  slow.chunk = 1;
  slow.pause = std::chrono::milliseconds(400);
  server.route("POST", "/api/telemetry", slow);
  TelemetryEnv env;
  const std::string url = server.url("/api/telemetry");
  env.env = [url](std::string_view) { return std::optional<std::string>(url); };
  env.update_facts = [](const fs::path&) { return std::optional<UpdateFacts>(); };
  env.hardware = [] { return HardwareFacts{"balanced", 8}; };
  env.upload_timeout = std::chrono::milliseconds(500);
  TelemetryStore store(std::move(env));
  store.run_telemetry_flush(dir.path(), true);
  store.record_update_result("0.1.86", "0.1.87", true);
  EXPECT_FALSE(store.send_telemetry(false));
  EXPECT_EQ(store.snapshot()->pending_events.size(), 1u);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(TelemetryStore, NothingIsDrainedWithoutAnEndpoint) {
  StoreFixture f(true, false);
  f.store->record_update_result("0.1.86", "0.1.87", false);
  EXPECT_FALSE(f.store->send_telemetry(true));
  EXPECT_EQ(f.store->snapshot()->pending_events.size(), 1u);
}

TEST(TelemetryStore, SupportReportsAreCheckedAndGoAloneWhenSwitchedOff) {
  StoreFixture on;
  EXPECT_FALSE(on.store->submit_support_event("  ", "hello there"));
  EXPECT_FALSE(on.store->submit_support_event("bug", " abcd "));
  EXPECT_TRUE(on.server.requests().empty());
  EXPECT_TRUE(on.store->submit_support_event(std::string(40, 'c'), std::string(5000, 'm')));
  auto sent = on.uploads();
  ASSERT_EQ(sent.size(), 1u);
  const auto& ev = sent[0].find("events")->items[0];
  EXPECT_EQ(ev.find("category")->text.size(), 32u);
  EXPECT_EQ(ev.find("message")->text.size(), 4000u);

  StoreFixture off(false);
  off.store->change([](TelemetryState& s) { s.push_event(tev::SessionActivity{5}); }, true);
  EXPECT_TRUE(off.store->submit_support_event("bug", "the player froze"));
  auto alone = off.uploads();
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(types(alone[0]), (std::vector<std::string>{"support"}));
  EXPECT_EQ(off.store->snapshot()->pending_events.size(), 1u) << "the queue stays home";
}

TEST(TelemetryStore, StartupFiguresOnceAndSecondStartDoesNotBootstrapAgain) {
  StoreFixture f;
  f.store->record_startup(42);
  f.store->record_startup(43);
  auto s = f.store->snapshot();
  EXPECT_TRUE(s->startup_recorded);
  EXPECT_EQ(s->last_library_size, 42u);
  EXPECT_EQ(s->pending_events.size(), 1u);
  EXPECT_TRUE(s->crash_log_bootstrapped);

  TelemetryStore again;
  again.run_telemetry_flush(f.dir.path(), true);
  again.record_startup(7);
  EXPECT_EQ(again.snapshot()->last_library_size, 42u);
}

TEST(TelemetryStore, ConcurrentRecordersBothLand) {
  StoreFixture f;
  std::thread a([&] {
    for (int i = 0; i < 50; ++i) f.store->record_feature_usage({{"a", 1}});
  });
  std::thread b([&] {
    for (int i = 0; i < 50; ++i) f.store->increment_telemetry_counter({{"b", 1}});
  });
  a.join();
  b.join();
  auto s = parse_telemetry_state(f.file_text());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->feature_usage["a"], 50u);
  EXPECT_EQ(s->product_insights["b"], 50u);
}

// Personal data sent through every recorder never reaches the state file or an upload.
TEST(TelemetryStore, PrivacyTableThroughEveryRecorder) {
  StoreFixture f;
  const std::string login = telemetry_login_name();
  const std::string host = telemetry_host_name();
  add_privacy_name("Perfil Secreto");
  const char* home = std::getenv("HOME");
  const std::string home_path = std::string(home != nullptr ? home : "/home/" + login);
  struct Case {
    std::string text;
    std::vector<std::string> must_not_appear;
  };
  const std::vector<Case> cases = {
      {"cannot open " + home_path + "/" + login + "/notes.txt", {home_path, login}},
      {"host " + host + " refused", {host}},
      {"profile Perfil Secreto locked", {"Perfil Secreto", "perfilsecreto"}},
      {"mail ana.perez@correo.example failed", {"ana.perez", "anaperez"}},
      {"party token pt_9f8e7d6c5b4a39281706f5e4 rejected", {"pt_9f8e7d6c5b4a39281706f5e4"}},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.abc123def456 expired", {"eyJhbGciOiJIUzI1NiJ9"}},
      {"key AKIA1234567890ABCDEFGH denied", {"AKIA1234567890ABCDEFGH", "akia1234567890abcdefgh"}},
      {"decode /srv/musica/Artista Secreto/tema.flac failed", {"Artista Secreto", "tema.flac", "artistasecreto"}},
      {"GET https://api.example.com/v1/search?q=mi+cancion+secreta failed", {"cancion", "secreta"}},
  };
  for (const auto& c : cases) {
    f.store->record_error("frontend", c.text);
    f.store->record_error(c.text, "x/y | " + c.text);
    f.store->count_library_scan_telemetry(c.text);
    f.store->record_update_result(c.text, c.text, false);
    f.store->record_sentinel_health_event(c.text, 1);
    f.store->record_sentinel_repair_event(c.text, c.text);
    f.store->record_update_validation_event(false, c.text);
    f.store->record_telemetry_event(c.text, true, c.text);
    f.store->record_feature_usage({{c.text, 1}});
    f.store->increment_telemetry_counter({{c.text, 1}});
  }
  const std::string state = f.file_text();
  ASSERT_TRUE(f.store->submit_support_event("bug", cases[0].text + " " + cases[4].text));
  const std::string upload = f.server.requests().back().body;
  for (const auto& c : cases) {
    for (const auto& word : c.must_not_appear) {
      EXPECT_EQ(state.find(word), std::string::npos) << word << "\n" << state;
      EXPECT_EQ(upload.find(word), std::string::npos) << word << "\n" << upload;
    }
  }
}

} // namespace
} // namespace vornix
