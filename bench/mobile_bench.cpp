// The phones' library views through the mobile API's route handler on a synthetic library of 100,000
// tracks (pages of the sizes the phone page asks for, with their JSON), beside the library page's budget
// of 12 ms: bootstrap, recent albums and tracks, artists, health, playlists and a 2,000-track playlist.
// No listening history: the artists come from the library's artist summaries.
//
//   build/dev/bench/mobile_bench [tracks=100000] [runs=30]

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "command_bench.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/time.hpp"
#include "vornix/db/playlists_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/mobile/mobile.hpp"
#include "vornix/party/routes.hpp"
#include "vornix/shell/events.hpp"

namespace fs = std::filesystem;
using namespace vornix;
using namespace vornix::bench;

namespace {

constexpr double kPageBudgetMs = 12;

// Every request carries a good token, as a paired phone's do.
class PairedPhone final : public party::PartyAccess {
public:
  bool password_required() const override { return false; }
  bool authorize(const party::PartyRequest&) const override { return true; }
  bool check_password(std::string_view) const override { return false; }
};
const PairedPhone kPhone;

party::PartyRequest get(std::string target) {
  party::PartyRequest r;
  r.method = "GET";
  r.path = target.substr(0, target.find('?'));
  r.target = std::move(target);
  r.peer = "192.168.1.40";
  r.access = &kPhone;
  return r;
}

std::string make_playlist(AppState& state, std::size_t count, std::uint64_t tracks) {
  auto db = must(lock_db(state.db), "lock");
  const Playlist playlist = must(insert_playlist(*db, {.name = "Fiesta"}), "playlist");
  for (std::size_t i = 0; i < count; ++i)
    (void)must(add_playlist_track(*db, playlist.id, fmt::format("bench-syn-{}", (i * 37) % tracks)), "playlist track");
  return playlist.id;
}

} // namespace

int main(int argc, char** argv) {
  program = "mobile_bench";
  const std::uint64_t tracks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 30;
  const fs::path dir = fs::temp_directory_path() / ("vornix-mobile-bench-" + uuid_v4());
  fs::create_directories(dir);
  auto state = make_seeded_state(dir, tracks);
  const std::string playlist = make_playlist(*state, std::min<std::uint64_t>(2000, tracks), tracks);
  auto app = std::make_shared<Application>(std::make_shared<EventHub>());
  app->manage(state);

  struct View {
    const char* name;
    std::string target;
  };
  const std::vector<View> views{
      {"bootstrap", "/api/mobile/bootstrap"},
      {"recent_albums", "/api/mobile/recent-albums?limit=12"},
      {"recent_tracks", "/api/mobile/recent-tracks?limit=8"},
      {"artists", "/api/mobile/artists?limit=48"},
      {"health", "/api/mobile/library/health"},
      {"playlists", "/api/mobile/playlists"},
      {"playlist_tracks", fmt::format("/api/mobile/playlists/{}/tracks", playlist)},
  };
  double worst = 0;
  for (const auto& v : views) {
    const auto request = get(v.target);
    std::size_t bytes = 0;
    const auto f = measure(runs, [&] {
      const auto answer = handle_mobile_request(app.get(), request);
      if (answer.status != 200) {
        fmt::print(stderr, "{}: {} answered {}: {}\n", program, v.target, answer.status, answer.body.substr(0, 200));
        std::exit(2);
      }
      bytes = answer.body.size();
    });
    report(fmt::format("{} ({} bytes)", v.target, bytes), f, kPageBudgetMs);
    fmt::print("RESULT mobile_{}_100k_p95_ms={:.2f} ms\n", v.name, f.p95);
    worst = std::max(worst, f.p95);
  }
  fmt::print("RESULT mobile_views_100k_worst_p95_ms={:.2f} ms\n", worst);
  app.reset();
  state.reset();
  fs::remove_all(dir);
  return 0;
}
