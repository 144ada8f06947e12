/*
 * Exercises identity sync: the status summary, the stored configuration, the polled folder, and
 * announcing and finding peers over mDNS. The status and record tests work on documents built in
 * memory by doc_with, while the configuration and poll tests create an identity inside a temporary
 * folder. For mDNS the tests swap the process-wide announce and browse hooks for fakes that record
 * what is announced and replay scripted browse events. Those hooks and the current announcement
 * outlive a single test, so a test that changes them has to put them back before it ends.
 */
#include "vornix/identity/sync.hpp"

#include <deque>
#include <fstream>

#include <gtest/gtest.h>

#include "vornix/identity/keys.hpp"
#include "vornix/identity/store.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

using namespace std::chrono_literals;

// The accented name and the id's part after the underscore feed the names expected in
// RecordNamesAndTxt, so changing either here changes those strings too.
VornixIdentityDocument doc_with(IdentityStorageKind mode, std::uint64_t counter, std::optional<std::string> synced) {
  VornixIdentityDocument d;
  d.id = "vornix_1a2b3c";
  d.name = "Estudio Río";
  d.public_key = "cHVibGlj";
  d.sync_mode = mode;
  d.change_counter = counter;
  d.last_synced_at = std::move(synced);
  return d;
}

// Local documents go by the counter alone: 0 gives local_only even with a sync time present, 1
// gives local_activity. For the other modes a sync time wins, so counter 9 still reads synced;
// without one, a counter of 3 is pending and 0 is never.
TEST(IdentitySyncStatus, StateWordsAndLabels) {
  struct Case {
    std::string_view name;
    VornixIdentityDocument doc;
    std::string_view state, label;
  } cases[] = {
      {"local, no change", doc_with(IdentityStorageKind::Local, 0, "2026-01-01T00:00:00+00:00"), "local_only", "Local"},
      {"local with a change", doc_with(IdentityStorageKind::Local, 1, std::nullopt), "local_activity", "Local"},
      {"folder never synced", doc_with(IdentityStorageKind::SharedFolder, 0, std::nullopt), "never", "Carpeta compartida"},
      {"folder pending", doc_with(IdentityStorageKind::SharedFolder, 3, std::nullopt), "pending", "Carpeta compartida"},
      {"synced stays synced", doc_with(IdentityStorageKind::Lan, 9, "2026-01-01T00:00:00+00:00"), "synced", "LAN"},
      {"external", doc_with(IdentityStorageKind::External, 0, std::nullopt), "never", "Proveedor externo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = identity_sync_status(c.doc);
    EXPECT_EQ(s.sync_state, c.state);
    EXPECT_EQ(s.sync_mode, c.label);
  }
}

// Compares the JSON as whole text, which pins the key order and shows that unset values are
// written as null instead of being left out. A recovery hint alone does not count as having a key.
TEST(IdentitySyncStatus, RecoveryFactsAndNullsAreWritten) {
  auto d = doc_with(IdentityStorageKind::Local, 0, std::nullopt);
  d.recovery.recovery_key_hint = "cajón";
  auto s = identity_sync_status(d);
  EXPECT_FALSE(s.has_recovery_key);
  const std::string text = json::to_text(s);
  EXPECT_EQ(text,
            R"({"sync_state":"local_only","sync_mode":"Local","last_exported_at":null,"last_synced_at":null,)"
            R"("last_import_at":null,"last_peer_name":null,"last_auto_backup_at":null,"change_counter":0,"auto_backup":false,)"
            R"("has_recovery_key":false,"recovery_key_hint":"cajón","last_change_reason":null,"last_auto_backup_reason":null})");
  // The wrapped export key is what turns has_recovery_key on; the hint stays as it was.
  d.recovery.export_key_wrap_recovery = ExportKeyWrap{"c2FsdA==", "Y2lwaGVy"};
  EXPECT_TRUE(identity_sync_status(d).has_recovery_key);
}

// Saving a configuration needs an existing identity, hence the expected error before
// ensure_identity runs.
TEST(IdentitySyncConfig, ModesFoldersAndMissingIdentity) {
  testing::TempDir dir;
  EXPECT_EQ(set_identity_sync_config(dir.path(), {}).error().message(), "identidad no encontrada");
  ASSERT_TRUE(ensure_identity(dir.path(), "Ana").has_value());

  struct Case {
    std::string_view mode;
    IdentityStorageKind want;
  } modes[] = {{"lan", IdentityStorageKind::Lan},
               {"shared_folder", IdentityStorageKind::SharedFolder},
               {"external", IdentityStorageKind::External},
               {"LAN", IdentityStorageKind::Local},
               {"shared-folder", IdentityStorageKind::Local},
               {"local", IdentityStorageKind::Local}};
  // Mode words match exactly, with case and underscore significant. "LAN" and "shared-folder"
  // therefore fall back to Local without an error.
  for (const auto& c : modes) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(sync_mode_from_text(c.mode), c.want);
  }

  // A folder with visible characters is stored untrimmed: both the returned and the reloaded
  // document keep the two spaces at each end.
  auto saved = set_identity_sync_config(dir.path(), {.mode = IdentityStorageKind::SharedFolder,
                                                     .sync_folder = "  /srv/sync  ",
                                                     .auto_sync = true,
                                                     .auto_backup = true});
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->sync_folder, "  /srv/sync  ");
  auto loaded = load_identity(dir.path());
  // Two layers to check before reading: the load itself may fail, and a successful load may still
  // hold no identity.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->sync_folder, "  /srv/sync  ");
  EXPECT_TRUE((*loaded)->auto_sync);
  // Changing the sync settings does not count as a change to the identity, so the counter stays at
  // 0.
  EXPECT_EQ((*loaded)->change_counter, 0u);

  // A folder made of blanks alone is stored as no folder at all.
  ASSERT_TRUE(set_identity_sync_config(dir.path(), {.mode = IdentityStorageKind::Local, .sync_folder = "   "}).has_value());
  loaded = load_identity(dir.path());
  EXPECT_FALSE((*loaded)->sync_folder.has_value());
}

// Times compare as instants, not as text: 01:00 at +01:00 equals midnight UTC, so it is not newer.
// Equal instants give false, half a second is enough for true, and lower-case t and z are
// accepted. When either side does not parse, the candidate counts as newer.
TEST(IdentitySyncFolder, NewerTimestamps) {
  struct Case {
    std::string_view candidate, reference;
    bool newer;
  } cases[] = {
      {"2026-01-01T00:00:00+00:00", "", true},
      {"nonsense", "2026-01-01T00:00:00+00:00", true},
      {"2026-01-01T00:00:00+00:00", "nonsense", true},
      {"2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00Z", false},
      {"2026-01-01T00:00:00.5+00:00", "2026-01-01T00:00:00+00:00", true},
      {"2026-01-01 01:00:00+01:00", "2026-01-01T00:00:00+00:00", false},
      {"2026-01-01t00:00:01z", "2026-01-01T00:00:00+00:00", true},
      {"2025-12-31T23:59:59+00:00", "2026-01-01T00:00:00+00:00", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.candidate) + " vs " + std::string(c.reference));
    EXPECT_EQ(is_newer_timestamp(c.candidate, c.reference), c.newer);
  }
}

// A candidate needs a lower-case .quob or .vornix-account extension, taken from the last dot, so
// e.tar.quob passes. The backup- file, the upper-case extension and the bare .quob are dropped.
TEST(IdentitySyncFolder, CandidatesAreAccountFilesOnly) {
  std::vector<SyncFolderEntry> listing;
  for (std::string_view name :
       {"a.quob", "b.vornix-account", "backup-2026-01-01.quob", "c.QUOB", "d.zip", ".quob", "e.tar.quob", "f"}) {
    listing.push_back({.file_name = std::string(name), .regular_file = true});
  }
  // The name would qualify, so this entry is excluded purely for not being a regular file.
  listing.push_back({.file_name = "folder.quob", .regular_file = false});
  std::vector<std::string> names;
  for (const auto& e : sync_folder_candidates(listing)) names.push_back(e.file_name);
  // The comparison is ordered: candidates come back in listing order.
  EXPECT_EQ(names, (std::vector<std::string>{"a.quob", "b.vornix-account", "e.tar.quob"}));
}

// The refusals are met one at a time, in the order poll checks them: identity, configured folder,
// existing folder. Each set-up step removes one obstacle and exposes the next.
TEST(IdentitySyncFolder, PollRefusesWithoutIdentityFolderOrAFolderThatIsNone) {
  testing::TempDir dir;
  auto db = share_database(Database{});
  EXPECT_EQ(poll_identity_sync_folder(dir.path(), db).error().message(), "identidad no encontrada");
  ASSERT_TRUE(ensure_identity(dir.path(), "Ana").has_value());
  EXPECT_EQ(poll_identity_sync_folder(dir.path(), db).error().message(), "carpeta de sync no configurada");
  ASSERT_TRUE(set_identity_sync_config(dir.path(), {.sync_folder = (dir / "missing").string()}).has_value());
  EXPECT_EQ(poll_identity_sync_folder(dir.path(), db).error().message(), "carpeta de sync no existe");
  std::filesystem::create_directories(dir / "sync");
  ASSERT_TRUE(set_identity_sync_config(dir.path(), {.sync_folder = (dir / "sync").string()}).has_value());
  for (std::string_view name : {"backup-2026-01-01.quob", "x.QUOB", "y.zip"}) {
    std::ofstream(dir / "sync" / std::string(name)) << "not an account";
  }
  // A folder without candidates is a success holding an empty optional, not an error, so the two
  // layers are checked separately.
  auto none = poll_identity_sync_folder(dir.path(), db);
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_FALSE(none->has_value());
}

// ---- announcement and discovery ---------------------------------------------------------------

struct FakeAnnouncement : lan::MdnsAnnouncement {
  std::string problem() const override { return {}; }
};

// Replays the script without waiting. Once it is drained, further calls return BrowseClosed, so a
// reader that stops on that event cannot hang.
struct FakeBrowser : lan::MdnsBrowser {
  std::deque<lan::BrowseEvent> events;
  lan::BrowseEvent next(std::chrono::milliseconds) override {
    if (events.empty()) return lan::BrowseClosed{"fin"};
    // The event is moved out first because pop_front destroys the element.
    auto e = std::move(events.front());
    events.pop_front();
    return e;
  }
};

// Addresses must be valid IPv4 text, as the parse result is dereferenced directly. The host name
// is fixed to peer.local, which lets a test recognise when a peer's host came from it instead of
// an address.
lan::ResolvedMdnsService resolved(std::string instance, std::vector<std::string_view> addresses, std::uint16_t port,
                                  std::vector<std::pair<std::string, std::optional<std::string>>> txt) {
  lan::ResolvedMdnsService s{.instance_name = std::move(instance), .type = "_vornix-identity._tcp", .domain = "local"};
  for (auto a : addresses) s.addresses.push_back(*lan::Ipv4Address::parse(a));
  s.host_name = "peer.local";
  s.port = port;
  s.txt = std::move(txt);
  return s;
}

// The installed hooks capture this object's address, so it must stay alive and in place while they
// are set. Tests adjust refuse and events after construction, and the hooks read them at call
// time.
struct MdnsStandIn {
  MdnsStandIn() {
    set_identity_mdns({.announce = [this](const lan::MdnsService& s) -> Result<std::unique_ptr<lan::MdnsAnnouncement>> {
                         // Recorded before the refusal check, so refused attempts are in the list
                         // as well.
                         announced.push_back(s);
                         if (refuse) return fail(*refuse);
                         return std::unique_ptr<lan::MdnsAnnouncement>(std::make_unique<FakeAnnouncement>());
                       },
                       .browse = [this](std::string_view type) -> Result<std::unique_ptr<lan::MdnsBrowser>> {
                         // Copied into a string, since the view need not outlive the call.
                         browsed_type = type;
                         auto b = std::make_unique<FakeBrowser>();
                         // A copy, so a further browse would start again from the whole script.
                         b->events = events;
                         return std::unique_ptr<lan::MdnsBrowser>(std::move(b));
                       }});
  }
  // The announcement is withdrawn while the hooks are still installed; then the hooks go, before
  // the members they point to are destroyed.
  ~MdnsStandIn() {
    clear_identity_sync_global();
    set_identity_mdns({});
  }
  std::vector<lan::MdnsService> announced;
  std::optional<std::string> refuse;
  std::deque<lan::BrowseEvent> events;
  std::string browsed_type;
};

// The instance name swaps the space for a dash but keeps the accent. The host name also replaces
// í, two bytes in UTF-8, with a single dash. The display_name in the TXT data stays untouched.
TEST(IdentityAnnouncement, RecordNamesAndTxt) {
  auto d = doc_with(IdentityStorageKind::Lan, 0, std::nullopt);
  auto s = identity_service_record(d, {"192.168.1.20", 8768});
  EXPECT_EQ(s.type, "_vornix-identity._tcp.local.");
  EXPECT_EQ(s.instance_name, "Estudio-Río-1a2b3c");
  EXPECT_EQ(s.host_name, "Estudio-R-o-1a2b3c.local.");
  EXPECT_EQ(s.address.to_string(), "192.168.1.20");
  EXPECT_EQ(s.port, 8768);
  EXPECT_EQ(s.txt.at("display_name"), "Estudio Río");
  EXPECT_EQ(s.txt.at("identity_id"), "vornix_1a2b3c");
  EXPECT_EQ(s.txt.at("public_key"), "cHVibGlj");
  d.name = "";
  d.id = "abcde";
  EXPECT_EQ(identity_service_record(d, {"10.0.0.1", 1}).instance_name, "-abcde");
}

// The second call succeeds without reaching the hook: one record exists and it still carries the
// first name, although the document was renamed in between.
TEST(IdentityAnnouncement, AnnouncesOnceClearsStopAndKeepsTheFirstUntilWithdrawn) {
  MdnsStandIn mdns;
  IdentitySyncState state;
  request_identity_sync_stop(state);
  auto d = doc_with(IdentityStorageKind::Lan, 0, std::nullopt);
  ASSERT_TRUE(announce_identity_service(state, d, {"192.168.1.20", 8768}).has_value());
  EXPECT_FALSE(**state.stopped.lock());
  d.name = "Otro";
  ASSERT_TRUE(announce_identity_service(state, d, {"192.168.1.20", 8768}).has_value());
  ASSERT_EQ(mdns.announced.size(), 1u);
  EXPECT_EQ(mdns.announced[0].txt.at("display_name"), "Estudio Río");
  // Without this withdrawal the later calls would be answered by the standing announcement and
  // never meet the refusal.
  clear_identity_sync_global();
  EXPECT_FALSE(identity_announced());

  // A refusal is the error, and the stopped flag is cleared all the same; a missing daemon is not.
  request_identity_sync_stop(state);
  mdns.refuse = "try again";
  auto refused = announce_identity_service(state, d, {"192.168.1.20", 8768});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "try again");
  EXPECT_FALSE(**state.stopped.lock());
  // This message is treated as success, yet nothing ends up announced.
  mdns.refuse = "Daemon not running";
  EXPECT_TRUE(announce_identity_service(state, d, {"192.168.1.20", 8768}).has_value());
  EXPECT_FALSE(identity_announced());
}

TEST(IdentityDiscovery, PeersFromResolvedServices) {
  MdnsStandIn mdns;
  using Txt = std::vector<std::pair<std::string, std::optional<std::string>>>;
  mdns.events = {
      lan::BrowseTimeout{},
      resolved("Zeta-aaaaaa", {"127.0.0.1", "192.168.1.30"}, 8768, Txt{{"identity_id", "id-z"}, {"display_name", "Zeta"}}),
      lan::BrowseOther{},
      resolved("Zeta-aaaaaa", {"192.168.1.30"}, 8768, Txt{{"identity_id", "id-z"}, {"display_name", "Zeta"}}),
      resolved("Zeta-aaaaaa", {"10.0.0.30"}, 8768, Txt{{"identity_id", "id-z"}, {"display_name", "Zeta"}}),
      resolved("Sin-id", {"192.168.1.31"}, 8768, Txt{{"display_name", "Sin id"}}),
      resolved("Ana-bbbbbb", {}, 9000, Txt{{"identity_id", "id-a"}, {"public_key", std::nullopt}}),
      resolved("Ana-cccccc", {"192.168.1.32"}, 9001,
               Txt{{"identity_id", "id-c"}, {"display_name", "Ana"}, {"public_key", std::string("\xff", 1)}}),
      resolved("Ana-dddddd", {"192.168.1.33"}, 9002, Txt{{"identity_id", "id-d"}, {"display_name", "Ana"}}),
  };
  // Even with 0 the script is read to its end: id-d, the last event, is among the peers.
  auto peers = discover_identity_peers(0);
  ASSERT_TRUE(peers.has_value()) << peers.error().to_string();
  EXPECT_EQ(mdns.browsed_type, "_vornix-identity._tcp.local.");
  ASSERT_EQ(peers->size(), 5u);
  EXPECT_EQ((*peers)[0].name, "Ana");
  EXPECT_EQ((*peers)[0].identity_id, "id-c");
  // The key was the single byte 0xff, which is not valid UTF-8, so it is reported as empty text.
  EXPECT_EQ((*peers)[0].public_key, "");
  EXPECT_EQ((*peers)[1].identity_id, "id-d");
  // Without a display_name the name is built from instance, type and domain; without addresses the
  // host falls back to the service's host name.
  EXPECT_EQ((*peers)[2].name, "Ana-bbbbbb._vornix-identity._tcp.local.");
  EXPECT_EQ((*peers)[2].host, "peer.local");
  // The loopback address listed first is passed over for the next one.
  EXPECT_EQ((*peers)[3].host, "192.168.1.30");
  EXPECT_EQ((*peers)[4].host, "10.0.0.30");
  EXPECT_EQ(json::to_text((*peers)[3]),
            R"({"name":"Zeta","identity_id":"id-z","host":"192.168.1.30","port":8768,"public_key":""})");
}

// The message that announcing tolerates is passed on as an error when browsing.
TEST(IdentityDiscovery, ABrowseFailureIsTheError) {
  set_identity_mdns(
      {.browse = [](std::string_view) -> Result<std::unique_ptr<lan::MdnsBrowser>> { return fail("Daemon not running"); }});
  auto peers = discover_identity_peers(std::nullopt);
  // Removed before the assertions, because a failing ASSERT leaves the test at once and the hook
  // would stay installed for later tests.
  set_identity_mdns({});
  ASSERT_FALSE(peers.has_value());
  EXPECT_EQ(peers.error().message(), "Daemon not running");
}

} // namespace
} // namespace vornix
