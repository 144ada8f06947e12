/*
 * Tests the path of an update check from feed address to recorded result, with throwaway
 * directories for state and a local HTTP server for the feed. The early tests call the parts
 * alone: address normalising, the built-in manifests, the download failure counter and the gates.
 * The later ones run check_for_updates whole, with CheckWorld supplying the server, the signing
 * key, the data directory and the captured breadcrumbs. The code under test and the tests meet in
 * the state file of the data directory, so a test arranges a situation with change_state, makes
 * the call, then reads the outcome back with state_of.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "update_fixtures.hpp"
#include "vornix/base/time.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/testing/http_stand_in.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/update/update_state.hpp"
#include "vornix/updates/check.hpp"
#include "vornix/updates/feed.hpp"
#include "vornix/updates/gates.hpp"
#include "vornix/updates/package_managed.hpp"

namespace vornix::updates {
namespace {

using update::UpdatePhase;
using vornix::testing::HttpResponse;
using vornix::testing::HttpStandIn;
using vornix::testing::TempDir;

TEST(UpdateFeed, NormalisesBasesAndDropsTunnelsAndRepeats) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A recognised document name is cut off before the missing "/update" is added, so
  // ".../releases/stable.json" becomes ".../releases" and then ".../releases/update". Names are
  // matched exactly, case included: critical.json and STABLE.json stay part of the address.
  const Case cases[] = {
      {"https://u.example/releases/update", "https://u.example/releases/update"},
      {" https://u.example/releases/update/// ", "https://u.example/releases/update"},
      {"https://u.example/releases/update/beta.json", "https://u.example/releases/update"},
      {"https://u.example/releases/update/latest.json", "https://u.example/releases/update"},
      {"https://u.example/releases", "https://u.example/releases/update"},
      {"https://u.example/releases/stable.json", "https://u.example/releases/update"},
      {"https://u.example/update/critical.json", "https://u.example/update/critical.json"},
      {"https://u.example/releases/update/STABLE.json", "https://u.example/releases/update/STABLE.json"},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_feed_base(c.in), c.out);
  }
  const std::string def = "https://u.example/releases/update";
  // The default base is kept whatever the override is. An override that is blank, or that equals
  // the default once its trailing slash is gone, adds no second candidate, so the same address is
  // not asked twice.
  EXPECT_EQ(feed_base_candidates(def, std::nullopt), std::vector<std::string>{def});
  EXPECT_EQ(feed_base_candidates(def, std::string("  ")), std::vector<std::string>{def});
  EXPECT_EQ(feed_base_candidates(def, def + "/"), std::vector<std::string>{def});
  // Tunnel hosts are dropped without an error, leaving the default alone. The two cases use
  // different services and differ in whether the path already ends in /update.
  EXPECT_EQ(feed_base_candidates(def, std::string("https://x.trycloudflare.com/releases/update")), std::vector<std::string>{def});
  EXPECT_EQ(feed_base_candidates(def, std::string("https://abc.ngrok.app/releases")), std::vector<std::string>{def});
  // A plain http loopback address is accepted as an override, which the check tests below depend
  // on to reach their local server. It comes after the default, and that order decides which feed
  // is tried first.
  EXPECT_EQ(feed_base_candidates(def, std::string("http://127.0.0.1:8/releases/update")),
            (std::vector<std::string>{def, "http://127.0.0.1:8/releases/update"}));
  // Building the document address strips trailing slashes but does not add "/update": the base
  // ending in "/r//" gives "/r/beta.json". A base therefore has to be normalised beforehand if it
  // may lack that part.
  EXPECT_EQ(feed_document_url("https://u.example/r//", FeedChannel::beta), "https://u.example/r/beta.json");
}

TEST(UpdateFeed, BuiltInManifestsAreCompleteAndDescribeTheRelease) {
  for (auto channel : {FeedChannel::stable, FeedChannel::beta}) {
    SCOPED_TRACE(std::string(feed_channel_name(channel)));
    auto m = builtin_manifest(channel);
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(m->version, "0.1.85");
    EXPECT_EQ(m->channel, feed_channel_name(channel));
    EXPECT_DOUBLE_EQ(m->size_mb, 94.4);
    ASSERT_TRUE(m->patches);
    ASSERT_EQ(m->patches->size(), 2u);
    EXPECT_EQ((*m->patches)[1].target, "vornix-updater");
    ASSERT_TRUE(m->updater_pubkey);
    EXPECT_EQ(m->updater_pubkey->size(), 152u);
    ASSERT_TRUE(m->manifest_sig);
    EXPECT_EQ(m->manifest_sig->size(), 88u);
    // The documents differ only in channel and signature.
    auto other = *builtin_manifest(channel == FeedChannel::beta ? FeedChannel::stable : FeedChannel::beta);
    // Copying the two fields that may differ lets the comparison of whole manifests catch a
    // difference in the remaining ones, without listing them here.
    other.channel = m->channel;
    other.manifest_sig = m->manifest_sig;
    EXPECT_EQ(other, *m);
  }
  // NaN compares false with every number, so a test written as "size <= 0 is incomplete" would let
  // it through. Completeness has to reject it explicitly or require "size > 0".
  auto nan = testing::base_manifest();
  nan.size_mb = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(manifest_is_complete(nan));
  auto empty = testing::base_manifest("");
  EXPECT_FALSE(manifest_is_complete(empty));
}

// Returns a copy of what is on disk at the moment of the call, so a test must call it again after
// each write it wants to see. The result is dereferenced unchecked: use it where the state is
// expected to load.
update::VornixUpdateState state_of(const TempDir& dir) { return *update::load_update_state(dir.path()); }

// Loads, edits and saves the state in one step; fields that fn leaves alone keep their values. It
// returns void because the ASSERT macros need that. A failed ASSERT leaves this helper alone, and
// the calling test carries on.
void change_state(const TempDir& dir, const std::function<void(update::VornixUpdateState&)>& fn) {
  ASSERT_TRUE(update::update_update_state(dir.path(), fn));
}

TEST(UpdateBreaker, ThreeFailuresPauseSixHoursAndAgainAfterThePause) {
  TempDir dir;
  ASSERT_TRUE(record_download_failure(dir.path(), "uno"));
  ASSERT_TRUE(record_download_failure(dir.path(), "dos"));
  auto s = state_of(dir);
  // Below the threshold a failure is just counted: the phase, the pause time and even the error
  // text stay untouched. The text is stored once the third failure opens the pause.
  EXPECT_EQ(s.consecutive_download_failures, 2u);
  EXPECT_EQ(s.phase, UpdatePhase::Idle);
  EXPECT_FALSE(s.update_paused_until);
  EXPECT_FALSE(s.last_download_error);

  // The pause is computed from a clock read inside the call, so its exact end is unknown here.
  // Reading the clock on both sides gives a range it must fall in. The lower bound also needs the
  // stored text to keep fractions of a second: cut to whole seconds, it would usually land before
  // the range.
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(record_download_failure(dir.path(), "tres"));
  const auto after = std::chrono::system_clock::now();
  s = state_of(dir);
  EXPECT_EQ(s.phase, UpdatePhase::Paused);
  EXPECT_EQ(s.last_download_error, "tres");
  const auto until = *parse_rfc3339(*s.update_paused_until);
  EXPECT_GE(until, before + DOWNLOAD_PAUSE);
  EXPECT_LE(until, after + DOWNLOAD_PAUSE);

  // The pause ran out without a restart: the next failure pauses again at once.
  change_state(dir, [](auto& st) {
    st.phase = UpdatePhase::Idle;
    st.update_paused_until = rfc3339(std::chrono::system_clock::now() - std::chrono::seconds(1));
  });
  // The gate looks at the pause and not at the counter, which still stands at 3. The next failure
  // makes it 4, already past the threshold, so one failure is enough to pause again.
  EXPECT_TRUE(update_check_gate(dir.path()));
  ASSERT_TRUE(record_download_failure(dir.path(), "cuatro"));
  s = state_of(dir);
  EXPECT_EQ(s.phase, UpdatePhase::Paused);
  EXPECT_EQ(s.consecutive_download_failures, 4u);

  // The counter must stop at its maximum. Adding one to 4294967295 would wrap to 0, and the
  // breaker would then take a long run of failures for a clean start.
  change_state(dir, [](auto& st) { st.consecutive_download_failures = std::numeric_limits<std::uint32_t>::max(); });
  ASSERT_TRUE(record_download_failure(dir.path(), "cinco"));
  EXPECT_EQ(state_of(dir).consecutive_download_failures, std::numeric_limits<std::uint32_t>::max());
}

TEST(UpdateGates, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    UpdatePhase phase;
    // An offset rather than a fixed time, added to the clock when the case runs. Without a value
    // the state keeps no pause time at all.
    std::optional<std::chrono::seconds> pause_from_now;
    std::string version;
    std::string check_error; // empty: passes
    std::string download_error;
  };
  const std::string paused_dl =
      "Vornix Update pausado temporalmente tras varios fallos. Reintenta más tarde o instala manualmente desde la web.";
  const std::string paused_check = "Comprobación de actualizaciones pausada temporalmente";
  // Either sign of a pause is enough to refuse: the Paused phase with no time stored, or a time
  // still ahead while the phase is Idle. The case with version 0.1.0 would also fail the version
  // test, so its pause message proves that the pause is judged first. Versions concern the
  // download gate alone, and one that cannot be parsed counts as not newer. The Checking phase
  // blocks neither gate.
  const std::vector<Case> cases = {
      {"idle, newer", UpdatePhase::Idle, std::nullopt, "0.2.0", "", ""},
      {"ready", UpdatePhase::Ready, std::nullopt, "0.2.0", "", ""},
      {"checking", UpdatePhase::Checking, std::nullopt, "0.2.0", "", ""},
      {"downloading", UpdatePhase::Downloading, std::nullopt, "0.2.0", "Comprobación no disponible en fase downloading",
       "Hay una operación de actualización en curso (downloading)"},
      {"paused, before the version test", UpdatePhase::Paused, std::nullopt, "0.1.0", paused_check, paused_dl},
      {"pause time ahead", UpdatePhase::Idle, std::chrono::seconds(60), "0.2.0", paused_check, paused_dl},
      {"pause time passed", UpdatePhase::Idle, std::chrono::seconds(-60), "0.2.0", "", ""},
      {"same version", UpdatePhase::Idle, std::nullopt, "0.1.86", "", "La versión 0.1.86 no es más nueva que 0.1.86"},
      {"unparsable version", UpdatePhase::Idle, std::nullopt, "nueva", "", "La versión nueva no es más nueva que 0.1.86"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Each case has its own directory, so a phase or pause time set for one cannot leak into the
    // next.
    change_state(dir, [&](auto& st) {
      st.phase = c.phase;
      if (c.pause_from_now) st.update_paused_until = rfc3339(std::chrono::system_clock::now() + *c.pause_from_now);
    });
    // Taken after the setup has been written, as raw text, so a change to any part of the file
    // shows up in the comparison after both gates have run.
    const auto written = vornix::testing::read_file(dir / "vornix-update-state.json");
    auto check = update_check_gate(dir.path());
    EXPECT_EQ(check ? "" : check.error().message(), c.check_error);
    auto dl = update_download_gate(dir.path(), c.version);
    EXPECT_EQ(dl ? "" : dl.error().message(), c.download_error);
    EXPECT_EQ(vornix::testing::read_file(dir / "vornix-update-state.json"), written); // gates never write
  }
  TempDir dir;
  ASSERT_TRUE(set_restart_on_quit(dir.path(), std::string("0.1.87")));
  EXPECT_EQ(state_of(dir).restart_on_quit_version, "0.1.87");
  // Passing no version clears the stored one, so the same function both requests and cancels the
  // restart.
  ASSERT_TRUE(set_restart_on_quit(dir.path(), std::nullopt));
  EXPECT_FALSE(state_of(dir).restart_on_quit_version);
}

// ---- the check ------------------------------------------------------------------------------

struct CheckWorld {
  // settings() is built from this same key, so what it signs is accepted by the check, while a
  // manifest signed with a second ReleaseKey is refused.
  testing::ReleaseKey key = testing::ReleaseKey::make();
  HttpStandIn server;
  TempDir data;
  std::vector<std::pair<std::string, std::string>> breadcrumbs;
  // The writer holds a pointer to this object, so a CheckWorld must stay where it was built: a
  // copy or a move would leave the writer filling the first object's list.
  CheckWorld() {
    set_breadcrumb_writer([this](std::string_view tag, std::string_view message) {
      breadcrumbs.emplace_back(std::string(tag), std::string(message));
    });
  }
  // The writer is removed before the members are destroyed. Left installed, it would append the
  // next breadcrumb to a list that no longer exists.
  ~CheckWorld() { set_breadcrumb_writer({}); }
  // Publishes the manifest exactly as given and does not sign it. Callers sign first, or leave it
  // unsigned or altered on purpose.
  void serve(const std::string& path, const update::UpdateManifest& m) {
    server.route("GET", path, HttpResponse{.status = 200, .headers = {}, .body = update::write_update_manifest_pretty(m)});
  }
  // Returns a new value on each call, so a test can change its copy freely. The default feed
  // points at the local server, which keeps the first candidate off the network.
  UpdateSettings settings() {
    auto s = testing::test_settings(key);
    s.default_feed_base = server.url("/releases/update");
    return s;
  }
};

TEST(UpdateCheck, SignedFeedManifestIsUsedAndRecorded) {
  CheckWorld w;
  w.serve("/releases/update/stable.json", w.key.sign(testing::base_manifest("0.1.87")));
  // The two empty arguments are the channel and the feed override. With neither given, the check
  // reads stable.json from the default base.
  auto r = check_for_updates(w.data.path(), std::nullopt, std::nullopt, w.settings());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->update_available);
  EXPECT_EQ(r->manifest.version, "0.1.87");
  EXPECT_EQ(r->current_version, "0.1.86");
  const auto s = state_of(w.data);
  // The time returned to the caller is the very text that was stored, not a second reading of the
  // clock.
  EXPECT_EQ(s.last_check_at, r->checked_at);
  EXPECT_EQ(s.phase, UpdatePhase::Idle);
  EXPECT_TRUE(parse_rfc3339(r->checked_at));
  // UTC is written as the offset "+00:00" rather than "Z". Both are valid RFC 3339, so the parse
  // above would not notice a switch between them.
  EXPECT_NE(r->checked_at.find("+00:00"), std::string::npos);
  const auto text = write_update_check_result(*r);
  // Fixes the compact form and the order of the keys, with checked_at last; a parsed comparison
  // would accept any order.
  EXPECT_TRUE(text.starts_with("{\"current_version\":\"0.1.86\",\"update_available\":true,\"manifest\":{\"version\":\"0.1.87\""));
  EXPECT_TRUE(text.ends_with(",\"checked_at\":\"" + r->checked_at + "\"}"));

  // Already downloaded: no update to offer.
  change_state(w.data, [](auto& st) {
    // Both the version and an installer path are set, and the version equals the one the feed
    // still offers. The check succeeds, but its flag turns false.
    st.pending_version = "0.1.87";
    st.pending_installer_path = "/x";
  });
  EXPECT_FALSE(check_for_updates(w.data.path(), std::nullopt, std::nullopt, w.settings())->update_available);
}

// An install dpkg owns is updated by the package manager: the check and a download say so, and ask nothing of
// the network, where the program would otherwise offer an update it can only fail to hand over (or, as root,
// overwrite files dpkg keeps).
TEST(UpdateCheck, APackageManagedInstallIsUpdatedByItsPackageManager) {
  CheckWorld w;
  bool asked = false;
  // The feed offers a correctly signed, newer manifest, so a check that went past the package test
  // would succeed and set the flag. A refusal can thus come from the package list and not from a
  // bad feed.
  w.server.route("GET", "/releases/update/stable.json", [&](const vornix::testing::HttpRequest&) {
    asked = true;
    return HttpResponse{.status = 200,
                        .headers = {},
                        .body = update::write_update_manifest_pretty(w.key.sign(testing::base_manifest("0.1.87")))};
  });
  const fs::path program = w.data / "usr" / "bin" / "vornix";
  vornix::testing::write_file(program, "#!");
  const fs::path lists = w.data / "dpkg-info";
  // Laid out like a dpkg file list, with one path per line and parent folders listed beside the
  // program. The package name in the expected message comes from the name of this file; other.list
  // is there to be passed over.
  vornix::testing::write_file(lists / "vornix.list",
                              "/.\n/usr\n" + (w.data / "usr" / "bin").string() + "\n" + program.string() + "\n");
  vornix::testing::write_file(lists / "other.list", "/usr/bin/other\n");
  auto settings = w.settings();
  settings.program_path = program;
  settings.package_lists = lists;
  auto r = check_for_updates(w.data.path(), std::nullopt, std::nullopt, settings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), package_managed_text("vornix"));
  EXPECT_FALSE(asked);
  // The refusal must not leave the phase at Checking, as if a check were still running.
  EXPECT_NE(state_of(w.data).phase, UpdatePhase::Checking);

  // The same program outside any list checks as before.
  settings.package_lists = w.data / "nothing";
  // The control for the first half: with the same feed and program the handler is reached, so the
  // flag stayed false earlier because of the refusal and not because of a broken route.
  ASSERT_TRUE(check_for_updates(w.data.path(), std::nullopt, std::nullopt, settings));
  EXPECT_TRUE(asked);
}

TEST(OwningPackage, TheListThatHoldsTheProgramsRealPath) {
  TempDir t;
  const fs::path program = t / "usr" / "bin" / "vornix";
  vornix::testing::write_file(program, "#!");
  fs::create_directories(t / "opt");
  // The lists name the real file, so a program started through this link is found only if the link
  // is resolved before the search.
  fs::create_symlink(program, t / "opt" / "vornix");
  vornix::testing::write_file(t / "plain" / "vornix.list", program.string() + "\n");
  // dpkg may put the architecture after a colon in the list's name. The part from the colon on is
  // not in the result: "vornix-player:amd64.list" gives "vornix-player".
  vornix::testing::write_file(t / "arch" / "vornix-player:amd64.list", program.string() + "\n");
  // A line must equal the program's path as a whole. This list holds a longer path that begins
  // with it and a folder above it, so a search by substring or by prefix would wrongly claim the
  // program.
  vornix::testing::write_file(t / "prefix" / "vornix.list", program.string() + "-old\n" + (t / "usr").string() + "\n");
  // Holds the exact path but lacks the .list ending, so it must not count. dpkg keeps other kinds
  // of file beside its lists.
  vornix::testing::write_file(t / "other" / "vornix.md5sums", program.string() + "\n");
  struct Case {
    std::string_view name;
    fs::path program, lists;
    std::optional<std::string> package;
  };
  const Case cases[] = {
      {"listed", program, t / "plain", "vornix"},
      {"through a link", t / "opt" / "vornix", t / "plain", "vornix"},
      {"another architecture's list", program, t / "arch", "vornix-player"},
      {"only a longer name or its folder", program, t / "prefix", std::nullopt},
      {"no .list file", program, t / "other", std::nullopt},
      {"no lists at all", program, t / "missing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(owning_package(c.program, c.lists), c.package);
  }
}

TEST(UpdateCheck, UnsignedOrTamperedManifestsFallThrough) {
  CheckWorld w;
  auto unsigned_m = testing::base_manifest("0.1.90");
  w.serve("/releases/update/stable.json", unsigned_m);
  // The address is changed after signing, so the manifest still carries a signature, but one made
  // for other contents.
  auto tampered = w.key.sign(testing::base_manifest("0.1.91"));
  tampered.download_url = "https://evil.example/x.zip";
  w.serve("/other/releases/update/stable.json", tampered);
  w.serve("/good/releases/update/stable.json", w.key.sign(testing::base_manifest("0.1.92")));

  // The default feed is tried first and its unsigned 0.1.90 is passed over, although a feed did
  // answer. The override then supplies 0.1.92. A refused manifest moves the check on to the next
  // candidate instead of ending it.
  auto r = check_for_updates(w.data.path(), std::nullopt, w.server.url("/good/releases/update"), w.settings());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->manifest.version, "0.1.92");
  // One breadcrumb for the one refused document, holding its full address. The accepted manifest
  // adds none.
  ASSERT_EQ(w.breadcrumbs.size(), 1u);
  EXPECT_EQ(w.breadcrumbs[0].first, "update_manifest_sig");
  EXPECT_EQ(w.breadcrumbs[0].second, w.server.url("/releases/update/stable.json"));

  // Nothing acceptable anywhere: the check fails, naming each address, and records no check.
  const auto before = state_of(w.data);
  // The channel name is matched without regard to case, so this asks for beta.json. Neither base
  // serves that document, so both candidates fail and both addresses must appear in the message.
  auto failed = check_for_updates(w.data.path(), std::string("BETA"), w.server.url("/other/releases/update"), w.settings());
  ASSERT_FALSE(failed);
  const std::string text = failed.error().message();
  EXPECT_TRUE(text.starts_with("No se pudo comprobar si hay actualizaciones: ")) << text;
  EXPECT_NE(text.find(w.server.url("/releases/update/beta.json")), std::string::npos) << text;
  EXPECT_NE(text.find(w.server.url("/other/releases/update/beta.json")), std::string::npos) << text;
  const auto after = state_of(w.data);
  // The stored time is still that of the successful check above, so a failure does not pass for a
  // recent check.
  EXPECT_EQ(after.last_check_at, before.last_check_at);
  EXPECT_EQ(after.phase, UpdatePhase::Idle);
}

TEST(UpdateCheck, AFailedCheckIsAFailure) {
  CheckWorld w;
  std::string closed;
  {
    // The server is destroyed at the end of this block, which leaves an address that was real a
    // moment ago but where nothing answers any more.
    HttpStandIn gone;
    closed = gone.url("/releases/update");
  }
  const auto good = w.key.sign(testing::base_manifest("0.1.87"));
  auto other_key = testing::ReleaseKey::make();
  struct Case {
    std::string name;
    std::optional<std::string> body; // none: the host does not answer
    std::string reason;              // a piece of the message
  };
  // Works on a copy of the signed manifest and keeps its signature, so each case differs from an
  // acceptable manifest in the one field it changes.
  auto tampered = [&](auto change) {
    auto m = good;
    change(m);
    return update::write_update_manifest_pretty(m);
  };
  // The tampered cases change a different field each, to show that the signature covers the locale
  // maps, the differential address, the base version and the updater key as well as the version. A
  // field left out of the signed data would let its case pass the check.
  const std::vector<Case> cases = {
      {"unreachable host", std::nullopt, ""},
      {"unsigned", update::write_update_manifest_pretty(testing::base_manifest("0.1.87")), "sin manifest_sig"},
      {"signed with another key", update::write_update_manifest_pretty(other_key.sign(testing::base_manifest("0.1.87"))),
       "firma ed25519 del manifest no válida"},
      {"tampered version", tampered([](auto& m) { m.version = "0.1.99"; }), "firma ed25519 del manifest no válida"},
      {"tampered download_urls", tampered([](auto& m) {
         m.download_urls = std::map<std::string, std::string>{{"es", "https://evil.example/x.zip"}};
       }),
       "firma ed25519 del manifest no válida"},
      {"tampered sha256_by_locale", tampered([](auto& m) {
         m.sha256_by_locale = std::map<std::string, std::string>{{"es", std::string(64, 'a')}};
       }),
       "firma ed25519 del manifest no válida"},
      {"tampered differential_url", tampered([](auto& m) { m.differential_url = "https://evil.example/d.bin"; }),
       "firma ed25519 del manifest no válida"},
      {"tampered base_version", tampered([](auto& m) { m.base_version = "0.1.10"; }), "firma ed25519 del manifest no válida"},
      {"tampered updater_pubkey", tampered([](auto& m) { m.updater_pubkey = std::string(64, 'b'); }),
       "firma ed25519 del manifest no válida"},
      {"empty", std::string(), "manifest vacío"},
      {"blank", std::string(" \n "), "manifest vacío"},
      {"garbage", std::string("<html>no</html>"), "manifest no válido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so no route from an earlier case can answer. The data directory
    // is shared, which also shows that a failed check does not block the next one.
    HttpStandIn feed;
    if (c.body) feed.route("GET", "/releases/update/stable.json", HttpResponse{.status = 200, .headers = {}, .body = *c.body});
    auto settings = w.settings();
    settings.default_feed_base = c.body ? feed.url("/releases/update") : closed;
    auto r = check_for_updates(w.data.path(), std::nullopt, std::nullopt, settings);
    // The streamed text is evaluated just when the assertion fails, that is when r holds a result,
    // so dereferencing it here is sound.
    ASSERT_FALSE(r) << write_update_check_result(*r);
    const std::string text = r.error().message();
    EXPECT_TRUE(text.starts_with("No se pudo comprobar si hay actualizaciones: " + settings.default_feed_base + "/stable.json: "))
        << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_EQ(state_of(w.data).phase, UpdatePhase::Idle);
  }
}

TEST(UpdateCheck, ChannelsIncompleteManifestsAndTheGate) {
  CheckWorld w;
  auto zero = w.key.sign(testing::base_manifest("0.1.95"));
  zero.size_mb = 0;
  // Signed again after the size was changed. With the old signature the manifest would be refused
  // for that reason, and the completeness test would not be reached.
  ASSERT_TRUE(update::sign_manifest(zero, w.key.seed));
  w.serve("/releases/update/stable.json", zero);
  w.serve("/releases/update/beta.json", w.key.sign(testing::base_manifest("0.1.96")));

  // The stable feed's manifest is incomplete: a check of that channel fails and records nothing.
  struct Case {
    std::optional<std::string> channel;
    std::optional<std::string> version; // none: the check fails
  };
  // No channel, an unknown name and a name with a leading space all end up at stable.json; letter
  // case is ignored, but spaces are not trimmed. The Beta case has to stay last: it stores the
  // Beta channel in the shared state, and a failing case after it would no longer find Stable
  // there.
  const std::vector<Case> cases = {{std::nullopt, std::nullopt},
                                   {std::string("nightly"), std::nullopt},
                                   {std::string(" beta"), std::nullopt},
                                   {std::string("Beta"), std::string("0.1.96")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel.value_or("(none)"));
    auto r = check_for_updates(w.data.path(), c.channel, std::nullopt, w.settings());
    if (!c.version) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "No se pudo comprobar si hay actualizaciones: " +
                                         w.server.url("/releases/update/stable.json") + ": manifest incompleto");
      EXPECT_EQ(state_of(w.data).channel, update::UpdateChannel::Stable);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->manifest.version, *c.version);
    EXPECT_EQ(state_of(w.data).channel, update::UpdateChannel::Beta);
  }
  EXPECT_TRUE(w.breadcrumbs.empty()); // an incomplete manifest leaves no trace

  // A download in progress makes the gate refuse before the check touches the state. The feed
  // still serves its documents, and the unchanged file shows that not even the phase was
  // rewritten.
  change_state(w.data, [](auto& st) { st.phase = UpdatePhase::Downloading; });
  const auto before = vornix::testing::read_file(w.data / "vornix-update-state.json");
  auto refused = check_for_updates(w.data.path(), std::nullopt, std::nullopt, w.settings());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Comprobación no disponible en fase downloading");
  EXPECT_EQ(vornix::testing::read_file(w.data / "vornix-update-state.json"), before);
}

TEST(UpdateCheck, OversizedManifestBodyIsNotRead) {
  CheckWorld w;
  auto m = w.key.sign(testing::base_manifest("0.1.87"));
  std::string body = update::write_update_manifest_pretty(m);
  // JSON allows trailing spaces and they are no part of the signed fields, so the padded manifest
  // would be accepted if it were read in full. The padding alone is as long as the cap, so the
  // body exceeds it whatever the manifest's own length.
  body += std::string(kManifestBodyCap, ' '); // valid JSON, but past the cap
  w.server.route("GET", "/releases/update/stable.json", HttpResponse{.status = 200, .headers = {}, .body = body});
  auto r = check_for_updates(w.data.path(), std::nullopt, std::nullopt, w.settings());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("No se pudo comprobar si hay actualizaciones: ")) << r.error().message();
}

} // namespace
} // namespace vornix::updates
