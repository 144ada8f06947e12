// Two installations in one test, each with its own data folder and library file: one serves its bundle
// on 127.0.0.1, the other accepts its offer; and pushes back, signed and tampered.

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vornix/db/playlists_store.hpp"
#include "vornix/db/profile_store.hpp"
#include "vornix/identity/account.hpp"
#include "vornix/identity/bundle.hpp"
#include "vornix/identity/keys.hpp"
#include "vornix/identity/pairing.hpp"
#include "vornix/identity/store.hpp"
#include "vornix/identity/view.hpp"
#include "vornix/net/http_client.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/testing/app_state.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/vault/zip.hpp"

namespace vornix {
namespace {

// Holds the data folder, the app state built on it and the state of its LAN server. `dir` has to
// stay declared before `state`, because members are initialized in that order and the state needs
// the folder's path.
struct PairingInstall {
  explicit PairingInstall(const std::string& name) : state(testing::make_app_state(dir.path())) {
    {
      // The inner block ends the database lock before the identity is created.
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
    // After a failed read this walks an empty list, so the test reports the failure instead of
    // reading a value that is not there.
    for (const auto& p : all.value_or(std::vector<Playlist>{})) out.push_back(p.name);
    // Sorted, so comparisons do not depend on the order in which the store lists playlists.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Loads the document anew on each call, so a test sees what an import or export has written. The
  // two dereferences rely on the identity that the constructor made.
  VornixIdentityDocument identity() { return **load_identity(dir.path()); }

  testing::TempDir dir;
  std::shared_ptr<AppState> state;
  IdentitySyncState sync;
};

// A push of `body` to `to`'s server with a fresh offer's token.
net::HttpResponse push_to_server(PairingInstall& to, const LanEndpoint& where, const std::vector<std::uint8_t>& body) {
  // The push use of a token can be spent once. With a reused token the second push would get 401
  // before its body was looked at.
  auto offer = create_identity_pairing_offer(to.sync, to.dir.path(), where);
  net::HttpRequest r{.method = "POST", .url = fmt::format("http://127.0.0.1:{}/identity/push", where.port)};
  r.headers.emplace_back("X-Vornix-Token", offer->token);
  r.body.assign(body.begin(), body.end());
  r.use_proxy = false;
  auto response = net::http_request(r);
  EXPECT_TRUE(response.has_value());
  return response ? *response : net::HttpResponse{};
}

TEST(PairingFlow, AcceptingAnOfferImportsThePeersPlaylistsOnce) {
  PairingInstall a("Sala"), b("Ana");
  a.add_playlist("Cena");
  a.add_playlist("Viaje");
  auto where = a.sync.ensure_listening({"127.0.0.1", 0}, make_app_identity_backend(a.state));
  ASSERT_TRUE(where.has_value()) << where.error().to_string();
  // The offer carries the endpoint that came back, since port 0 in the request left the choice to
  // the system.
  auto offer = create_identity_pairing_offer(a.sync, a.dir.path(), *where);
  ASSERT_TRUE(offer.has_value());

  // An offer that names another key imports nothing, and spends the token on the refused bundle.
  auto forged = *offer;
  // The bundle is signed with the key of `a` while the offer now names the key of `b`, so the two
  // disagree.
  forged.public_key = b.identity().public_key;
  auto refused = accept_identity_pairing(b.dir.path(), b.state->db, forged);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(b.playlist_names(), std::vector<std::string>{});

  // With the old offer this would end in the same 401 as the replay below.
  offer = create_identity_pairing_offer(a.sync, a.dir.path(), *where);
  auto result = accept_identity_pairing(b.dir.path(), b.state->db, *offer);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->playlists_imported, 2u);
  EXPECT_EQ(b.playlist_names(), (std::vector<std::string>{"Cena", "Viaje"}));
  EXPECT_EQ(b.identity().last_peer_name, "Sala");
  EXPECT_TRUE(a.identity().last_exported_at.has_value());
  // Exporting sets the export time but does not count as a change to the identity.
  EXPECT_EQ(a.identity().change_counter, 0u);

  auto replay = accept_identity_pairing(b.dir.path(), b.state->db, *offer);
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(replay.error().message(), "HTTP 401 Unauthorized");
}

// Connections from a process of its own, each stopped inside its request line, held until the crowd
// ends. The child makes only async-signal-safe calls: the test program has threads.
class IdleCrowd {
public:
  // Two pipes tie the processes together. Over `ready` the child sends one byte, 1 if all
  // connections opened, and the parent waits for it, so opened() is settled when the constructor
  // returns. `hold` carries no data: the child blocks on it until the parent closes its end, then
  // exits, which closes its sockets.
  IdleCrowd(std::uint16_t port, int count) {
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // A whole request line without the blank line that would end the headers, so the server goes
      // on waiting. Being an array, it gives its length by sizeof, less the terminating zero.
      static constexpr char kPart[] = "GET /identity/bundle HTTP/1.1\r\n";
      // One failure clears the flag for good, so the test cannot pass with a smaller crowd.
      char opened = 1;
      for (int i = 0; i < count; ++i) {
        // The descriptors are not stored, since they only have to stay open until the process
        // exits.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::send(fd, kPart, sizeof kPart - 1, MSG_NOSIGNAL) <= 0)
          opened = 0;
      }
      (void)!::write(ready[1], &opened, 1);
      char c;
      (void)!::read(hold[0], &c, 1); // returns when the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    // This write end is kept open on purpose; closing it is the signal for the child to finish.
    hold_ = hold[1];
    char opened = 0;
    // The parent's copy of the write end is closed by now, so a child that dies early gives end of
    // file here instead of a hang. That and a failed fork both count as not opened.
    opened_ = pid_ > 0 && ::read(ready[0], &opened, 1) == 1 && opened == 1;
    ::close(ready[0]);
  }
  // The order is needed: closing the pipe releases the child, and only then can waitpid return.
  // Waiting first would block for good.
  ~IdleCrowd() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] bool opened() const { return opened_; }

private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool opened_ = false;
};

TEST(PairingFlow, APairingCompletesWhileTwoHundredIdleConnectionsWait) {
  PairingInstall a("Sala"), b("Ana");
  a.add_playlist("Cena");
  auto where = a.sync.ensure_listening({"127.0.0.1", 0}, make_app_identity_backend(a.state));
  ASSERT_TRUE(where.has_value()) << where.error().to_string();
  // The crowd stands before the offer is made, so the whole pairing runs against it. In a separate
  // process, its 200 sockets do not use up this program's descriptors.
  IdleCrowd crowd(where->port, 200);
  ASSERT_TRUE(crowd.opened());
  auto offer = create_identity_pairing_offer(a.sync, a.dir.path(), *where);
  ASSERT_TRUE(offer.has_value());
  auto result = accept_identity_pairing(b.dir.path(), b.state->db, *offer);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->playlists_imported, 1u);
  EXPECT_EQ(b.playlist_names(), std::vector<std::string>{"Cena"});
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
  const auto push = [&](const std::vector<std::uint8_t>& body) { return push_to_server(a, *where, body); };

  auto tampered = bundle;
  // Flips one bit a third of the way in, well ahead of the footer at the end, so the footer still
  // parses but its signature no longer fits the content.
  tampered[tampered.size() / 3] ^= 0x20;
  EXPECT_EQ(push(tampered).status, 500);
  auto split = split_signature_footer(bundle);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(push(split->content).status, 500); // no footer at all
  // Checked before the good push, while both refusals must still have left the library empty.
  EXPECT_EQ(a.playlist_names(), std::vector<std::string>{});

  auto ok = push(bundle);
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find("\"signature_status\":\"valid\""), std::string::npos) << ok.body;
  EXPECT_EQ(a.playlist_names(), std::vector<std::string>{"Gimnasio"});
}

// A signed bundle whose "sync/payload.json" inflates to `inflated` bytes from a few hundred KiB: the
// other entries are taken from `bundle`, and the whole is signed again by `signer`, so only the ZIP
// reader's caps stand in the way. With `declared`, both the entry's headers claim that size instead.
std::vector<std::uint8_t> zip_bomb(const std::vector<std::uint8_t>& bundle, const VornixIdentityDocument& signer,
                                   std::size_t inflated, std::optional<std::uint32_t> declared) {
  auto split = split_signature_footer(bundle);
  auto source = ZipReader::from_bytes(split->content);
  auto zip = ZipWriter::in_memory();
  for (std::string_view name : {"manifest.json", "identity.json", "profile.json"})
    EXPECT_TRUE(zip_add_file(*zip, name, *read_bundle_entry(*source, name)));
  constexpr std::string_view kBomb = "sync/payload.json";
  // A run of one character deflates extremely well, so 80 MiB of blanks shrinks to less than the 1
  // MiB the test allows.
  EXPECT_TRUE(zip_add_file(*zip, kBomb, std::string(inflated, ' ')));
  auto bytes = *zip->finish();
  if (declared) {
    // The local header keeps the inflated size at 22, the central directory's record at 24.
    const auto patch = [&](std::string_view signature, std::size_t name_at, std::size_t size_at) {
      const std::string text(bytes.begin(), bytes.end());
      // The other entries have headers with the same signature, so the search goes on until the
      // name behind it matches.
      for (auto at = text.find(signature); at != std::string::npos; at = text.find(signature, at + 1)) {
        if (text.compare(at + name_at, kBomb.size(), kBomb) != 0) continue;
        // ZIP stores numbers with the low byte first: 1024 is 0x400 and is written as 00 04 00 00.
        for (std::size_t i = 0; i < 4; ++i) bytes[at + size_at + i] = static_cast<std::uint8_t>(*declared >> (8 * i));
        return;
      }
      ADD_FAILURE() << "no header for " << kBomb;
    };
    // The entry name starts at 30 in a local header and at 46 in a central record. Both get the
    // same size, so the two do not contradict each other.
    patch("PK\x03\x04", 30, 22);
    patch("PK\x01\x02", 46, 24);
  }
  // Signed after the patch; otherwise the signature check would refuse the bundle before its
  // entries were read. The signature has its own statement because `bytes` is moved away in the
  // next one.
  auto signature = *sign_with_identity_key(bytes, signer.private_key);
  return *append_signature_footer(std::move(bytes), signature, signer.public_key);
}

TEST(PairingFlow, ZipBombsArePushedAndImportedInVain) {
  PairingInstall a("Sala"), b("Ana");
  b.add_playlist("Gimnasio");
  auto where = a.sync.ensure_listening({"127.0.0.1", 0}, make_app_identity_backend(a.state));
  ASSERT_TRUE(where.has_value());
  const auto bundle = build_account_bundle(b.dir.path(), library_turns(b.state->db), std::nullopt);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().to_string();
  const auto before = a.identity();

  // The first entry is honest and 16 MiB over the cap, so its stated size is enough to refuse it.
  // The second states 1 KiB, so the excess shows only while it inflates.
  struct Case {
    std::string_view name;
    std::size_t inflated;
    std::optional<std::uint32_t> declared;
    std::string_view error;
  } cases[] = {
      {"says what it holds: past the entry cap", kMaxJsonEntryBytes + (16u << 20), std::nullopt, kZipEntryTooLarge},
      {"claims 1 KiB, holds 80 MiB", 80u << 20, 1024, kZipEntryOverDeclared},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bomb = zip_bomb(*bundle, b.identity(), c.inflated, c.declared);
    // Confirms the premise: what is sent is at least 80 times smaller than the 80 MiB or more it
    // would expand to if the cap is 64 MiB or higher.
    EXPECT_LT(bomb.size(), 1u << 20);

    EXPECT_EQ(push_to_server(a, *where, bomb).status, 500);

    // The same bytes now come in from a file. The push gave only a status, while this route
    // returns the error, so the cause can be checked too.
    const std::filesystem::path file = a.dir / "bomba.vornix-account";
    testing::write_file(file, std::string(bomb.begin(), bomb.end()));
    auto imported = import_vornix_account(a.dir.path(), a.state->db, file, {});
    ASSERT_FALSE(imported.has_value());
    EXPECT_NE(imported.error().to_string().find(c.error), std::string::npos) << imported.error().to_string();

    EXPECT_EQ(a.playlist_names(), std::vector<std::string>{});
    // Compared as text, so a change to any written field of the identity would show.
    EXPECT_EQ(serialize_identity_document(a.identity()), serialize_identity_document(before));
  }
}

} // namespace
} // namespace vornix
