// Profile figures on a synthetic data folder of two profiles in dual mode, each with a seeded library
// database: the start-up plan (at the identity gate, and reopening the last profile), the mount cycle
// of a profile switch (mount A, leave, mount B, leave on one manager), the identity gate's cards, and
// the whole switch sequence with the target's database attached and its first page read, and the same with the live
// vault bound as the application binds it (each profile's vault behind a PIN: seal, re-point, unlock by the PIN).
//
//   build/<dir>/bench/profiles_bench [tracks per profile=10000] [runs=25] [switch runs=20] [folder]
//
// HOME and the XDG folders point into the temporary folder for the whole run, so nothing touches
// the real home. The folder lies on the system's temporary directory unless one is given.

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "vornix/config/global_config.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/perf_audit/perf.hpp"
#include "vornix/profiles/creation.hpp"
#include "vornix/profiles/manager.hpp"
#include "vornix/profiles/migration.hpp"
#include "vornix/profiles/paths.hpp"
#include "vornix/profiles/records.hpp"
#include "vornix/profiles/registry.hpp"
#include "vornix/profiles/session.hpp"
#include "vornix/profiles/switch.hpp"
#include "vornix/vault/runtime.hpp"
#include "vornix/vault/vault.hpp"

namespace fs = std::filesystem;
using namespace vornix;

using namespace vornix::bench;

namespace {

constexpr double kStartupPlanBudgetMs = 80.0;
constexpr double kProfileSwitchBudgetMs = 120.0;


template <class T>
void must_profile(const ProfileResult<T>& r, std::string_view what) {
  if (!r) {
    fmt::print(stderr, "profiles_bench: {}: {}\n", what, r.error().to_error().to_string());
    std::exit(2);
  }
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

void point_home_at(const fs::path& root) {
  const fs::path home = root / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
}

struct Fixture {
  fs::path data_dir;
  std::string a_id;
  std::string b_id;
};

// global.json, "Perf A" and "Perf B" in dual mode, both databases seeded (mmap pragma as the app opens them).
Fixture build_fixture(const fs::path& data_dir, std::uint64_t tracks) {
  fs::create_directories(data_dir);
  (void)must(ensure_global_config(data_dir), "global.json");
  const auto a = must(create_profile_entry(data_dir, "Perf A", "#7c3aed"), "create Perf A");
  const auto b = must(create_profile_entry(data_dir, "Perf B", "#ec4899"), "create Perf B");
  auto registry = must(load_profiles_registry(data_dir), "load registry");
  registry.dual_enabled = true;
  must(save_profiles_registry(data_dir, registry), "save registry");
  for (const auto* created : {&a, &b}) {
    auto db = must(open_database(created->paths.database), "open profile database");
    apply_mmap_pragma(db);
    const auto start = std::chrono::steady_clock::now();
    (void)must(seed_synthetic_tracks(db, "perf", tracks), "seed");
    fmt::print("seeded {} tracks into {} in {:.0f} ms\n", tracks, created->entry.display_name, elapsed_ms(start));
  }
  return {data_dir, a.entry.id, b.entry.id};
}

void set_last_active(const fs::path& data_dir, std::optional<std::string> id) {
  auto registry = must(load_profiles_registry(data_dir), "load registry");
  set_last_active_profile_id(registry, std::move(id));
  must(save_profiles_registry(data_dir, registry), "save registry");
}

} // namespace

int main(int argc, char** argv) {
  program = "profiles_bench";
  const std::uint64_t tracks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 25;
  const int switch_runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20;
  const fs::path root = (argc > 4 ? fs::path(argv[4]) : fs::temp_directory_path()) /
                        fmt::format("vornix-profiles-bench-{}", ::getpid());
  fs::create_directories(root);
  point_home_at(root);
  install_profile_vault_access(); // as the application does: profiles read PINs through the vault

  const Fixture fx = build_fixture(root / "data", tracks);
  fmt::print("data folder {} (two profiles of {} tracks, dual mode)\n\n", fx.data_dir.string(), tracks);

  // ---- start-up plan -----------------------------------------------------------------------------
  // As the audit measures it: a new manager and plan_startup, nothing reopened (identity gate).
  {
    ProfileManager pm(fx.data_dir);
    auto plan = must(plan_startup(pm), "plan_startup");
    fmt::print("plan: dual {}, identity gate {}, restored {}\n", plan.dual_enabled, plan.needs_identity_gate,
               plan.restored_profile_id.value_or("none"));
  }
  // The audit's own scenario functions, on this data folder.
  const PerfFixture audit_fixture{.root = fx.data_dir, .profile_a_id = fx.a_id, .profile_b_id = fx.b_id, .track_count = tracks};
  const auto sample_figures = [](const PerfSample& s) { return Figures{s.p50_ms.value_or(0), s.p95_ms.value_or(0), 0}; };
  const PerfSample plan_sample = must(measure_startup_plan(audit_fixture, static_cast<std::uint32_t>(runs)), "startup_plan");
  report("startup_plan (identity gate)", runs, sample_figures(plan_sample), kStartupPlanBudgetMs);

  // A restart after a session of profile A: the plan reopens it (lock, folders, identity manifest).
  set_last_active(fx.data_dir, fx.a_id);
  {
    ProfileManager pm(fx.data_dir);
    auto plan = must(plan_startup(pm), "plan_startup");
    if (plan.restored_profile_id != fx.a_id) fmt::print("note: the plan did not reopen Perf A\n");
  }
  report("startup_plan (reopens last profile A)", runs, measure(runs, [&] {
           ProfileManager pm(fx.data_dir);
           (void)must(plan_startup(pm), "plan_startup");
         }),
         kStartupPlanBudgetMs);
  set_last_active(fx.data_dir, std::nullopt);

  // ---- identity gate -------------------------------------------------------------------------------
  // The cards the gate draws: each profile's name, colour and picture, its library read only for its
  // profile row.
  {
    const auto registry = must(load_profiles_registry(fx.data_dir), "load registry");
    const Figures cards = measure(runs, [&] {
      for (const auto& e : registry.profiles) (void)build_profile_card(fx.data_dir, e, std::nullopt);
    });
    report("identity gate cards (both profiles)", runs, cards);
    fmt::print("RESULT gate_cards_p50={:.2f} ms\nRESULT gate_cards_p95={:.2f} ms\n", cards.p50, cards.p95);
  }

  // ---- profile switch ------------------------------------------------------------------------------
  // As the audit measures it: one manager; mount A (mode 3), leave, mount B (mode 3), leave.
  {
    ProfileManager pm(fx.data_dir);
    const auto cycle = [&] {
      must_profile(mount_profile(pm, fx.a_id, 3), "mount A");
      must_profile(leave_active_profile(pm), "leave A");
      must_profile(mount_profile(pm, fx.b_id, 3), "mount B");
      must_profile(leave_active_profile(pm), "leave B");
    };
    cycle(); // folders, manifests and lock directory exist from here on
    const PerfSample switch_sample = must(measure_profile_switch(audit_fixture, static_cast<std::uint32_t>(switch_runs)),
                                          "profile_switch_mount");
    report("profile_switch_mount (A, leave, B, leave)", switch_runs, sample_figures(switch_sample), kProfileSwitchBudgetMs);
    fmt::print("RESULT audit_startup_plan_p95_ms={:.3f} ms\nRESULT audit_profile_switch_mount_p95_ms={:.2f} ms\n",
               plan_sample.p95_ms.value_or(0), switch_sample.p95_ms.value_or(0));
    report("  one mount_profile + leave_active_profile", switch_runs * 2, measure(switch_runs * 2, [&] {
             must_profile(mount_profile(pm, fx.a_id, 3), "mount A");
             must_profile(leave_active_profile(pm), "leave A");
           }));
  }

  // The whole switch sequence, A → B → A …, with the target's database attached the way the
  // application does it (open, mmap pragma, first page of 200); no audio engine or vault running.
  {
    ProfileManager pm(fx.data_dir);
    std::optional<Database> attached;
    std::size_t page_rows = 0;
    std::vector<double> attach_ms;
    ProfileNeighbours n;
    n.attach_profile_database = [&](const fs::path& folder) -> Status {
      const auto start = std::chrono::steady_clock::now();
      attached.reset();
      auto db = TRY(open_database(folder / "vornix.db"));
      apply_mmap_pragma(db);
      auto page = TRY(get_library_page(db, 0, 200));
      page_rows = page.tracks.size();
      attached = std::move(db);
      attach_ms.push_back(elapsed_ms(start));
      return {};
    };
    (void)must(run_profile_switch(pm, n, fx.a_id, std::nullopt), "switch to A");
    (void)must(run_profile_switch(pm, n, fx.b_id, std::nullopt), "switch to B");
    fmt::print("full switch attaches the target's database; first page holds {} tracks\n", page_rows);
    int k = 0;
    attach_ms.clear();
    report("run_profile_switch, one switch (+db attach)", switch_runs * 2, measure(switch_runs * 2, [&] {
             (void)must(run_profile_switch(pm, n, (k++ % 2 == 0) ? fx.a_id : fx.b_id, std::nullopt), "switch");
           }),
           kProfileSwitchBudgetMs);
    std::sort(attach_ms.begin(), attach_ms.end());
    report("  of which the db attach (close, open, page)", static_cast<int>(attach_ms.size()),
           {percentile(attach_ms, 0.5), percentile(attach_ms, 0.95), attach_ms.empty() ? 0.0 : attach_ms.back()});
    attached.reset();
    must(run_return_to_identity_gate(pm, n), "return to identity gate");

    // With the vault: both profiles' vaults hold a PIN, and each switch seals the vault, points it at the target's
    // vault.json and unlocks it by the PIN its gate matched (one Argon2id run per switch).
    auto vault = open_live_vault(profile_paths(fx.data_dir, fx.a_id).root, system_clock());
    for (const auto& id : {fx.b_id, fx.a_id}) {
      must(switch_vault_profile(*vault, profile_paths(fx.data_dir, id).root), "vault folder");
      must(set_vault_pin(*vault, "1234", std::nullopt), "vault pin");
    }
    n.vault = profile_switch_vault_port(vault);
    const Figures with_vault = measure(switch_runs * 2, [&] {
      (void)must(run_profile_switch(pm, n, (k++ % 2 == 0) ? fx.a_id : fx.b_id, std::string_view("1234")), "switch");
    });
    report("run_profile_switch with the vault and its PIN", switch_runs * 2, with_vault, kProfileSwitchBudgetMs);
    fmt::print("RESULT profile_switch_vault_pin_p50_ms={:.2f} ms\nRESULT profile_switch_vault_pin_p95_ms={:.2f} ms\n",
               with_vault.p50, with_vault.p95);
    // For comparison, the vault checking the PIN again itself (a second Argon2id run and lock-out record).
    n.vault.unlock_checked = nullptr;
    report("  the same with the PIN checked twice", switch_runs * 2, measure(switch_runs * 2, [&] {
             (void)must(run_profile_switch(pm, n, (k++ % 2 == 0) ? fx.a_id : fx.b_id, std::string_view("1234")), "switch");
           }));
    attached.reset();
    must(run_return_to_identity_gate(pm, n), "return to identity gate");
  }

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
