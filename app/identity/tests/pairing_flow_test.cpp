// Two installations in one test, each with its own data folder and library file: one serves its bundle
// on 127.0.0.1, the other accepts its offer; and pushes back, signed and tampered.

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vornix/db/playlists_store.hpp"
#include "vornix/db/profile_store.hpp"
#include "vornix/identity/account.hpp"
#include "vornix/identity/keys.hpp"
#include "vornix/identity/pairing.hpp"
#include "vornix/identity/store.hpp"
#include "vornix/net/http_client.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/testing/app_state.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

struct PairingInstall {
  explicit PairingInstall(const std::string& name) : state(testing::make_app_state(dir.path())) {
    {
      auto g = lock_db(state->db);
      EXPECT_TRUE(create_local_profile(**g, CreateProfileInput{.display_name = name}));
    }
    EXPECT_TRUE(ensure_identity(dir.path(), name));
  }
  void add_playlist(const std::string& name) {
    auto g = lock_db(state->db);
    EXPECT_TRUE(insert_playlist(**g, CreatePlaylistInput{.name = name}));
  }
  std::vector<std::string> playlist_names() {
    auto g = lock_db(state->db);
    std::vector<std::string> out;
    auto all = list_playlists(**g);
    EXPECT_TRUE(all.has_value());
    for (const auto& p : all.value_or(std::vector<Playlist>{})) out.push_back(p.name);
    std::sort(out.begin(), out.end());
    return out;
  }
  VornixIdentityDocument identity() { return **load_identity(dir.path()); }

  testing::TempDir dir;
  std::shared_ptr<AppState> state;
  IdentitySyncState sync;
};

TEST(PairingFlow, AcceptingAnOfferImportsThePeersPlaylistsOnce) {
  PairingInstall a("Sala"), b("Ana");
  a.add_playlist("Cena");
  a.add_playlist("Viaje");
  auto where = a.sync.ensure_listening({"127.0.0.1", 0}, make_app_identity_backend(a.state));
  ASSERT_TRUE(where.has_value()) << where.error().to_string();
  auto offer = create_identity_pairing_offer(a.sync, a.dir.path(), *where);
  ASSERT_TRUE(offer.has_value());

  // An offer that names another key imports nothing, and spends the token on the refused bundle.
  auto forged = *offer;
  forged.public_key = b.identity().public_key;
  auto refused = accept_identity_pairing(b.dir.path(), b.state->db, forged);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(b.playlist_names(), std::vector<std::string>{});

  offer = create_identity_pairing_offer(a.sync, a.dir.path(), *where);
  auto result = accept_identity_pairing(b.dir.path(), b.state->db, *offer);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->playlists_imported, 2u);
  EXPECT_EQ(b.playlist_names(), (std::vector<std::string>{"Cena", "Viaje"}));
  EXPECT_EQ(b.identity().last_peer_name, "Sala");
  EXPECT_TRUE(a.identity().last_exported_at.has_value());
  EXPECT_EQ(a.identity().change_counter, 0u);

  auto replay = accept_identity_pairing(b.dir.path(), b.state->db, *offer);
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(replay.error().message(), "HTTP 401 Unauthorized");
}

TEST(PairingFlow, PushesNeedASignatureThatVerifies) {
  PairingInstall a("Sala"), b("Ana");
  b.add_playlist("Gimnasio");
  auto where = a.sync.ensure_listening({"127.0.0.1", 0}, make_app_identity_backend(a.state));
  ASSERT_TRUE(where.has_value());
  std::vector<std::uint8_t> bundle;
  {
    auto g = lock_db(b.state->db);
    auto built = build_account_bundle(b.dir.path(), **g, std::nullopt);
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    bundle = std::move(*built);
  }
  const auto push = [&](const std::vector<std::uint8_t>& body) {
    auto offer = create_identity_pairing_offer(a.sync, a.dir.path(), *where);
    net::HttpRequest r{.method = "POST", .url = fmt::format("http://127.0.0.1:{}/identity/push", where->port)};
    r.headers.emplace_back("X-Vornix-Token", offer->token);
    r.body.assign(body.begin(), body.end());
    r.use_proxy = false;
    auto response = net::http_request(r);
    EXPECT_TRUE(response.has_value());
    return response ? *response : net::HttpResponse{};
  };

  auto tampered = bundle;
  tampered[tampered.size() / 3] ^= 0x20;
  EXPECT_EQ(push(tampered).status, 500);
  auto split = split_signature_footer(bundle);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(push(split->content).status, 500); // no footer at all
  EXPECT_EQ(a.playlist_names(), std::vector<std::string>{});

  auto ok = push(bundle);
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find("\"signature_status\":\"valid\""), std::string::npos) << ok.body;
  EXPECT_EQ(a.playlist_names(), std::vector<std::string>{"Gimnasio"});
}

} // namespace
} // namespace vornix
