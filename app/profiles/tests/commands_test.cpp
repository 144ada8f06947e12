#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "lock_holder.hpp"
#include "vornix/base/clock.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/history_store.hpp"
#include "vornix/db/lyrics_store.hpp"
#include "vornix/db/playlists_store.hpp"
#include "vornix/db/profile_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/emit/recording_sink.hpp"
#include "vornix/profiles/cache.hpp"
#include "vornix/profiles/commands.hpp"
#include "vornix/profiles/creation_pin_hash.hpp"
#include "vornix/profiles/gates.hpp"
#include "vornix/profiles/workspace.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/vault/runtime.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A data folder with a profile manager and every neighbour recorded.
struct Profiles {
  // Order matters in these members: manager is built from the folder and the address of clock, and
  // ctx from manager, so each must be declared after what it uses. Destruction runs the other way,
  // which keeps the folder and clock alive until the manager is gone.
  TempDir dir;
  ManualClock clock;
  ProfileManager manager{dir.path(), ProfileManagerOptions{.clock = &clock}};
  RecordingEventSink events;
  std::vector<fs::path> attached;
  int root_attaches = 0;
  // What the fake seal step returns. It succeeds until a test assigns a failure.
  Status seal_result;
  ProfileCommandContext ctx{.manager = manager};

  // The callbacks capture this, so a Profiles must stay where it was built; copying or moving it
  // would leave them pointing at the old object. The attach callbacks open nothing, they only note
  // the call and report success.
  Profiles() {
    ctx.neighbours.events = &events;
    ctx.neighbours.vault.seal = [this] { return seal_result; };
    ctx.neighbours.attach_profile_database = [this](const fs::path& f) -> Status {
      attached.push_back(f);
      return {};
    };
    ctx.neighbours.attach_root_database = [this]() -> Status {
      ++root_attaches;
      return {};
    };
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. On failure the test
  // is marked failed and the caller gets an empty id.
  std::string create(std::string_view name, std::optional<std::string_view> pin = {}) {
    auto card = create_dual_profile_cmd(ctx, name, std::nullopt, pin, std::nullopt);
    EXPECT_TRUE(card) << (card ? "" : card.error().message());
    return card ? card->id : std::string{};
  }
  // Drains the log: it returns the phases seen since the last clear, then clears every recorded
  // event. Calling it and dropping the result is how a test forgets the phases of its setup steps.
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& p : events.payloads("profile-switch-phase")) out.push_back(p);
    events.clear();
    return out;
  }
  // Exists only while a switch is unfinished, so the tests check that it is gone after success and
  // after a handled failure alike.
  fs::path journal() const { return dir / "core" / "active_profile.log"; }
};

// Builds the exact payload of a phase without detail: phase("complete") gives
// {"phase":"complete"}. Error phases carry a detail and are written out in full by the tests.
std::string phase(std::string_view p) { return "{\"phase\":\"" + std::string(p) + "\"}"; }

TEST(ProfileManagerCache, ReadsComeFromTheCacheUntilInvalidated) {
  Profiles p;
  auto first = read_root_manifest(p.manager);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->profiles.empty());
  ProfilesRegistry other;
  other.dual_enabled = true;
  // Saves straight to the folder, past the manager, so its cached copy is now out of date. The
  // next read must still say false, and only the read after invalidation may see true.
  ASSERT_TRUE(save_root_manifest(p.dir.path(), other));
  EXPECT_FALSE(read_root_manifest(p.manager)->dual_enabled);
  invalidate_root_manifest_cache(p.manager);
  EXPECT_TRUE(read_root_manifest(p.manager)->dual_enabled);

  {
    // This thread keeps the write lock while another one reads. The reader must get PROFILE_BUSY
    // at once instead of waiting, even though the manifest is already cached. The join inside the
    // block keeps the lock held until that read is over.
    auto writer = spot_lock().try_write();
    ASSERT_TRUE(writer);
    std::thread([&] {
      auto busy = read_root_manifest(p.manager);
      ASSERT_FALSE(busy);
      EXPECT_EQ(busy.error().text(), "PROFILE_BUSY: manifest raíz ocupado — reintenta en un momento");
    }).join();
  }
  write_file(p.dir / "profiles.json", "{oops");
  // Without this the read would be answered from the cache and the broken file would go unnoticed.
  invalidate_root_manifest_cache(p.manager);
  EXPECT_EQ(read_root_manifest(p.manager).error().text(), "leer manifest SPOT");
}

TEST(ProfileManagerCache, ErrorTextsAndEvents) {
  EXPECT_EQ(ProfileError::busy().text(), "PROFILE_BUSY: ProfileManager ocupado — reintenta");
  // Only the outermost context reaches the text; the cause "causa" stays out of it.
  EXPECT_EQ(ProfileError::other(Error("causa").context("contexto")).text(), "contexto");
  EXPECT_EQ(ProfileError::lock(LockError::locked("h", 7)).text(), "perfil bloqueado por otro proceso Vornix (pid 7 en h)");
  EXPECT_EQ(profile_switch_phase_payload("complete", std::nullopt), R"({"phase":"complete"})");
  EXPECT_EQ(profile_switch_phase_payload("error", "x"), R"({"phase":"error","detail":"x"})");
  // Three default entries with one turned into a guest leave 3 - 1 = 2, which also fixes standard
  // as the default kind.
  std::vector<ProfileEntry> entries(3);
  entries[2].kind = ProfileKind::Guest;
  EXPECT_EQ(count_standard_profiles(entries), 2u);
}

// Walks the whole round trip: gate to Ana, Ana straight to Bea, then back to the gate. After each
// leg it checks the session, the locks and the journal that the leg should leave.
TEST(ProfileSwitch, SuccessfulSwitchesAndTheReturnToTheGate) {
  Profiles p;
  const std::string a = p.create("Ana");
  const std::string b = p.create("Bea", "4321");

  auto to_a = activate_dual_profile(p.ctx, a, std::nullopt);
  ASSERT_TRUE(to_a) << to_a.error().message();
  EXPECT_EQ(to_a->profile_id, a);
  EXPECT_EQ(p.phases(), (std::vector{phase("fading_audio"), phase("sealing_vault"), phase("loading_profile"),
                                     phase("unlocking_vault"), phase("complete")}));
  EXPECT_FALSE(fs::exists(p.journal()));
  EXPECT_EQ(p.attached, std::vector{profile_paths(p.dir.path(), a).root});
  // Ana was created without an EULA version, and nothing here accepts it explicitly, so the
  // acceptance comes from activating her.
  EXPECT_TRUE(profile_eula_accepted(profile_paths(p.dir.path(), a).profile_json));
  EXPECT_TRUE(is_profile_lock_held(p.dir / ".locks" / (a + ".lock")));

  auto to_b = activate_dual_profile(p.ctx, b, "4321");
  ASSERT_TRUE(to_b) << to_b.error().message();
  EXPECT_EQ(current_profile_session(p.manager)->entry.id, b);
  // Moving on to Bea must release Ana's lock by removing its file, or Ana would look in use to
  // other processes.
  EXPECT_FALSE(fs::exists(p.dir / ".locks" / (a + ".lock")));
  EXPECT_TRUE(read_root_manifest(p.manager)->dual_enabled);
  // Drops Bea's phases so that the check below sees only those of the return.
  p.phases();

  ASSERT_TRUE(return_to_identity_gate_cmd(p.ctx));
  // Returning loads no profile and unlocks no vault, so those two phases are missing. It attaches
  // the root database instead, and is the only step here that does.
  EXPECT_EQ(p.phases(), (std::vector{phase("fading_audio"), phase("sealing_vault"), phase("complete")}));
  EXPECT_FALSE(current_profile_session(p.manager));
  EXPECT_EQ(p.root_attaches, 1);
  EXPECT_FALSE(fs::exists(p.journal()));
}

TEST(ProfileSwitch, PinGateComesBeforeAnythingIsRecorded) {
  Profiles p;
  const std::string b = p.create("Bea", "4321");
  // A successful switch records EULA acceptance in this file, so unchanged bytes show that the
  // refusal came before any write.
  const std::string before = read_file(profile_paths(p.dir.path(), b).profile_json);
  struct Case {
    std::string_view name;
    std::optional<std::string_view> pin;
    std::string_view text;
  };
  // The "rule" PIN has 2 digits, outside the 4 to 8 allowed, and fails with its own text instead
  // of as a wrong PIN. The last row leaves its text empty because the loop matches on its name,
  // swaps in the id "../x" and expects the not-found message. The three rows aimed at Bea stay
  // below the five failures that start the waiting time.
  const Case cases[] = {{"missing", std::nullopt, "PROFILE_PIN_REQUIRED: Se requiere el PIN del perfil"},
                        {"wrong", "1111", "PROFILE_PIN_INVALID: PIN incorrecto"},
                        {"rule", "12", "El PIN debe tener entre 4 y 8 dígitos"},
                        {"unknown id", std::nullopt, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = activate_dual_profile(p.ctx, c.name == "unknown id" ? "../x" : b, c.pin);
    ASSERT_FALSE(r);
    const std::string expected = c.text.empty() ? "perfil no encontrado: ../x" : std::string(c.text);
    EXPECT_EQ(r.error().message(), expected);
    EXPECT_TRUE(p.phases().empty());
    EXPECT_FALSE(fs::exists(p.journal()));
    EXPECT_EQ(read_file(profile_paths(p.dir.path(), b).profile_json), before);
  }
}

// Replaces the fake vault port with a real vault to check how the gate and the unlock share one
// PIN check, and what happens when the stored hash changes between them.
TEST(ProfileSwitch, TheLiveVaultUnlocksByThePinItsGateMatched) {
  Profiles p;
  const std::string b = p.create("Bea", "4321");
  const fs::path b_root = profile_paths(p.dir.path(), b).root;
  auto vault = Vault::open(p.dir.path(), p.clock).value();
  int full_checks = 0;
  p.ctx.neighbours.vault = profile_switch_vault_port(vault);
  // The capture copies the real verify_pin before the assignment replaces it, so the wrapper
  // counts the call and forwards it without calling itself.
  p.ctx.neighbours.vault.verify_pin = [&, check = p.ctx.neighbours.vault.verify_pin](std::string_view pin) {
    ++full_checks;
    return check(pin);
  };

  // The gate's Argon2id run is the switch's only one: the vault takes the hash it matched.
  auto to_b = activate_dual_profile(p.ctx, b, "4321");
  ASSERT_TRUE(to_b) << to_b.error().message();
  // The switch has moved the open vault from the root folder to Bea's.
  EXPECT_EQ(vault->path(), b_root / "vault.json");
  EXPECT_TRUE(is_vault_unlocked(*vault));
  EXPECT_EQ(full_checks, 0);
  ASSERT_TRUE(return_to_identity_gate_cmd(p.ctx));

  // The PIN changed between the gate and the unlock: the vault checks again (counted) and refuses.
  p.ctx.neighbours.attach_profile_database = [&](const fs::path& folder) -> Status {
    write_file(folder / "vault.json", "{\"pin_hash\": \"" + hash_profile_pin("9999").value() + "\"}");
    return {};
  };
  auto changed = activate_dual_profile(p.ctx, b, "4321");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "PROFILE_PIN_INVALID: PIN incorrecto");
  EXPECT_TRUE(vault_has_pin(*vault));
  EXPECT_FALSE(is_vault_unlocked(*vault));
  // The refused unlock is written to the profile's gate record as one failed attempt, although the
  // gate itself had let the PIN through.
  EXPECT_EQ(json::from_text<PinGateRecord>(read_file(b_root / kPinGateFileName))->failed_attempts, 1u);
}

// Five wrong PINs start a 30 s wait during which even the right PIN is refused. Deleting answers
// with the same wait, so failures at the switch also block the delete command. Advancing 31 s
// passes the limit and the right PIN works again.
TEST(ProfileSwitch, IdentityGateIsRateLimited) {
  Profiles p;
  const std::string b = p.create("Bea", "4321");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(activate_dual_profile(p.ctx, b, "1111").error().message(), "PROFILE_PIN_INVALID: PIN incorrecto");
  EXPECT_EQ(activate_dual_profile(p.ctx, b, "4321").error().message(), "Demasiados intentos — espera 30 s");
  EXPECT_EQ(delete_dual_profile_cmd(p.ctx, b, "4321").error().message(), "Demasiados intentos — espera 30 s");
  p.clock.advance(std::chrono::seconds(31));
  EXPECT_TRUE(activate_dual_profile(p.ctx, b, "4321"));
}

// Sets up a switch that must lose because another process holds the target's lock, then checks
// that neither side's state has changed.
TEST(ProfileSwitch, TheLoserOfTheLockRaceTouchesNothingOfTheWinners) {
  Profiles p;
  const std::string a = p.create("Ana");
  const std::string b = p.create("Bea");
  ASSERT_TRUE(activate_dual_profile(p.ctx, a, std::nullopt));
  // Ana's own activation sent phases and attached a folder. Both records are emptied so that the
  // checks at the end speak only for the lost switch.
  p.phases();
  p.attached.clear();

  // Another process holds Bea's lock, half-way through its own switch: its journal and last active profile.
  testing::LockHolder winner(p.dir.path(), b);
  ASSERT_TRUE(winner.acquired());
  // Start followed by DbMounted is the journal of a switch that has mounted its database but not
  // finished. A loser that appended its own entries, or cleared the journal while giving up, would
  // destroy the winner's record.
  ASSERT_TRUE(append_switch_journal(p.dir.path(),
                                    TransitionPhase{.kind = TransitionPhase::Start{.from_profile_id = {}, .to_profile_id = b}}));
  ASSERT_TRUE(append_switch_journal(p.dir.path(), TransitionPhase{.kind = TransitionPhase::DbMounted{.profile_id = b}}));
  auto reg = read_root_manifest(p.manager).value();
  reg.last_active_profile_id = b;
  ASSERT_TRUE(write_root_manifest(p.manager, reg));
  // Both files are captured after the winner's state is in place, so the comparison covers the
  // journal and the last active profile together.
  const std::string journal_before = read_file(p.journal());
  const std::string registry_before = read_file(p.dir / "profiles.json");

  auto lost = activate_dual_profile(p.ctx, b, std::nullopt);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(),
            "perfil bloqueado por otro proceso Vornix (pid " + std::to_string(winner.pid()) + " en " + lock_hostname() + ")");
  EXPECT_EQ(read_file(p.journal()), journal_before);
  EXPECT_EQ(read_file(p.dir / "profiles.json"), registry_before);
  EXPECT_TRUE(is_profile_lock_held(p.dir / ".locks" / (b + ".lock")));
  // The loser's own session and audio are left as they were.
  EXPECT_EQ(current_profile_session(p.manager)->entry.id, a);
  // Not even fading_audio was sent, so the lock has to be taken before the audio is touched.
  EXPECT_TRUE(p.phases().empty());
  EXPECT_TRUE(p.attached.empty());
  EXPECT_EQ(p.root_attaches, 0);
}

// Each database holds a row with a different name, so a cached row that outlived a switch would
// show up as the wrong name. The last leg goes through the gate and back to Ana, where Bea's row
// must not linger either.
TEST(ProfileSwitch, TheProfileRowCacheFollowsTheSwitch) {
  Profiles p;
  const std::string a = p.create("Ana");
  const std::string b = p.create("Bea");
  std::vector<Database> dbs;
  for (const auto& [id, name] : {std::pair{a, "Ana local"}, std::pair{b, "Bea local"}}) {
    // The databases are opened directly because the fixture's attach callback opens none. They
    // stay open in creation order: dbs[0] is Ana's and dbs[1] is Bea's.
    auto db = open_database(profile_paths(p.dir.path(), id).database);
    ASSERT_TRUE(db);
    ASSERT_TRUE(create_local_profile(*db, CreateProfileInput{.display_name = name, .accent_color = std::nullopt}));
    dbs.push_back(std::move(*db));
  }
  ASSERT_TRUE(activate_dual_profile(p.ctx, a, std::nullopt));
  EXPECT_EQ((*get_cached_profile(dbs[0], p.clock))->display_name, "Ana local");
  ASSERT_TRUE(activate_dual_profile(p.ctx, b, std::nullopt));
  EXPECT_EQ((*get_cached_profile(dbs[1], p.clock))->display_name, "Bea local");
  ASSERT_TRUE(return_to_identity_gate_cmd(p.ctx));
  ASSERT_TRUE(activate_dual_profile(p.ctx, a, std::nullopt));
  EXPECT_EQ((*get_cached_profile(dbs[0], p.clock))->display_name, "Ana local");
}

TEST(ProfileSwitch, SealFailureEndsWithAnErrorEventAndNoJournal) {
  Profiles p;
  const std::string a = p.create("Ana");
  p.seal_result = fail("VAULT_BUSY: vault ocupado durante cambio de perfil");
  auto r = activate_dual_profile(p.ctx, a, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "VAULT_BUSY: vault ocupado durante cambio de perfil");
  // There is no sealing_vault phase: when sealing fails, the error follows fading_audio directly
  // and carries the message as its detail.
  EXPECT_EQ(p.phases(), (std::vector<std::string>{phase("fading_audio"),
                                                  R"({"phase":"error","detail":"VAULT_BUSY: vault ocupado durante cambio de perfil"})"}));
  EXPECT_FALSE(fs::exists(p.journal()));
}

// By the time the attach step fails the lock is already taken and the old state left behind, so
// the switch must undo itself: no session, the root database attached once, and neither journal
// nor lock file remaining.
TEST(ProfileSwitch, AttachFailureGoesBackToTheGate) {
  Profiles p;
  const std::string a = p.create("Ana");
  p.ctx.neighbours.attach_profile_database = [](const fs::path&) -> Status {
    return fail("PROFILE_BUSY: base de datos ocupada — reintenta");
  };
  auto r = activate_dual_profile(p.ctx, a, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(p.phases().back(), R"({"phase":"error","detail":"PROFILE_BUSY: base de datos ocupada — reintenta"})");
  EXPECT_FALSE(current_profile_session(p.manager));
  EXPECT_EQ(p.root_attaches, 1);
  EXPECT_FALSE(fs::exists(p.journal()));
  EXPECT_FALSE(fs::exists(p.dir / ".locks" / (a + ".lock")));
}

// Covers the three ways the audio handoff can end: stopped by force, engine not started, and
// silent.
TEST(ProfileSwitch, AudioHandoffOutcomes) {
  ManualClock clock;
  std::vector<std::string> crumbs;
  int stops = 0;
  int polls = 0;
  // This engine accepts the fade but reports itself active forever, which drives the handoff into
  // its timeout. ensure_normal_priority is left empty, so the handoff must cope with a callback
  // that is not set.
  AudioHandoffPorts ports{.send_fade_out_stop = [](std::uint32_t ms) -> Status {
                            EXPECT_EQ(ms, 500u);
                            return {};
                          },
                          .send_stop = [&]() -> Status {
                            ++stops;
                            return {};
                          },
                          .snapshot_status = [&] {
                            ++polls;
                            return AudioEngineStatus{.active = true};
                          },
                          .ensure_normal_priority = {},
                          .breadcrumb = [&](std::string_view tag, std::string_view m) { crumbs.push_back(std::string(tag) + ":" + std::string(m)); }};
  EXPECT_EQ(audio_handoff_for_switch(ports, clock), AudioHandoffOutcome::ForcedStop);
  EXPECT_EQ(stops, 1);
  // 3500 / 20 = 175 waits, plus the final pass, gives 176 polls. No one else moves the manual
  // clock, so the handoff has to wait through it; a real sleep would never reach the deadline.
  EXPECT_EQ(polls, 176); // every 20 ms over 3.5 s, the last pass past the deadline
  EXPECT_EQ(crumbs, std::vector<std::string>{"audio_handoff:timeout esperando silencio OXE en cambio de perfil"});

  // A fade that cannot be sent because the engine was never initialised is an outcome of its own
  // and not an error for the switch.
  ports.send_fade_out_stop = [](std::uint32_t) -> Status { return fail("OXE no inicializado"); };
  EXPECT_EQ(audio_handoff_for_switch(ports, clock), AudioHandoffOutcome::EngineNotStarted);
  ports.send_fade_out_stop = [](std::uint32_t) -> Status { return {}; };
  // A default status is inactive, so silence is seen without reaching the timeout.
  ports.snapshot_status = [] { return AudioEngineStatus{}; };
  EXPECT_EQ(audio_handoff_for_switch(ports, clock), AudioHandoffOutcome::Silent);
}

TEST(ProfileLifecycle, PinThatCannotBeStoredRemovesTheNewProfile) {
  Profiles p;
  // "12ab" has an allowed length but contains letters. Since the PIN is rejected, the registry,
  // the folder on disk and the cached manifest must all end up without the profile.
  auto r = create_dual_profile_cmd(p.ctx, "Ana", std::nullopt, "12ab", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "El PIN solo puede contener números");
  EXPECT_TRUE(load_profiles_registry(p.dir.path())->profiles.empty());
  EXPECT_TRUE(!fs::exists(p.dir / "profiles") || fs::is_empty(p.dir / "profiles"));
  EXPECT_TRUE(read_root_manifest(p.manager)->profiles.empty());

  // Three rules in one call: the name is trimmed to "Ana", a PIN of blanks counts as no PIN, and
  // an unknown EULA version makes the command fail while the profile stays registered. Unlike a
  // bad PIN, this error does not undo the creation.
  auto blank = create_dual_profile_cmd(p.ctx, "  Ana ", std::nullopt, "   ", "2.0");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "EULA_VERSION_MISMATCH: versión no reconocida");
  const auto reg = load_profiles_registry(p.dir.path()).value();
  ASSERT_EQ(reg.profiles.size(), 1u);
  EXPECT_EQ(reg.profiles[0].display_name, "Ana");
  EXPECT_FALSE(reg.profiles[0].pin_required);
}

TEST(ProfileLifecycle, DeletingTakesThePinAndRefusesTheActiveAndLastProfile) {
  Profiles p;
  const std::string a = p.create("Ana");
  const std::string b = p.create("Bea", "4321");
  // Entries keep their creation order, so index 1 is Bea.
  EXPECT_TRUE(load_profiles_registry(p.dir.path())->profiles[1].pin_required);

  EXPECT_EQ(delete_dual_profile_cmd(p.ctx, b, std::nullopt).error().message(), "PROFILE_PIN_REQUIRED: Se requiere el PIN del perfil");
  EXPECT_EQ(delete_dual_profile_cmd(p.ctx, b, "0000").error().message(), "PROFILE_PIN_INVALID: PIN incorrecto");
  // The id would resolve to a folder that exists, but it is not a registered id and is therefore
  // reported as not found.
  EXPECT_EQ(delete_dual_profile_cmd(p.ctx, "../profiles", std::nullopt).error().message(), "perfil no encontrado: ../profiles");
  EXPECT_TRUE(fs::exists(profile_paths(p.dir.path(), b).root));

  ASSERT_TRUE(activate_dual_profile(p.ctx, b, "4321"));
  EXPECT_EQ(delete_dual_profile_cmd(p.ctx, b, "4321").error().message(),
            "PROFILE_DELETE_ACTIVE: cierra la sesión antes de borrar este perfil");
  // The session has to end before the delete, since an active profile is refused even with its
  // correct PIN.
  ASSERT_TRUE(return_to_identity_gate_cmd(p.ctx));

  auto deleted = delete_dual_profile_cmd(p.ctx, b, "4321");
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(deleted->display_name, "Bea");
  EXPECT_FALSE(fs::exists(profile_paths(p.dir.path(), b).root));
  EXPECT_EQ(read_root_manifest(p.manager)->profiles.size(), 1u);
  // With Bea gone, Ana is the only standard profile left and may not be deleted.
  EXPECT_EQ(delete_dual_profile_cmd(p.ctx, a, std::nullopt).error().message(),
            "PROFILE_DELETE_LAST: no puedes borrar el único perfil estándar");
}

// Follows needs_identity_gate through its states: false before dual profiles are enabled, true
// once they are and nobody is in, false again while a session is open.
TEST(ProfileLifecycle, DualStateAndGuests) {
  Profiles p;
  p.create("Ana");
  auto guest = create_guest_profile_cmd(p.ctx);
  ASSERT_TRUE(guest);
  EXPECT_EQ(guest->display_name, "Invitado");

  auto off = get_dual_state(p.ctx);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->needs_identity_gate);
  ASSERT_TRUE(enable_dual_profiles_cmd(p.ctx));
  auto on = get_dual_state(p.ctx).value();
  EXPECT_TRUE(on.needs_identity_gate);
  EXPECT_EQ(on.profiles.size(), 2u);

  ASSERT_TRUE(activate_dual_profile(p.ctx, guest->id, std::nullopt));
  auto in = get_dual_state(p.ctx).value();
  EXPECT_FALSE(in.needs_identity_gate);
  EXPECT_TRUE(in.session->is_guest);
  ASSERT_TRUE(return_to_identity_gate_cmd(p.ctx));
  // Leaving a guest session deletes the guest, both its entry and its folder, so only Ana remains
  // of the two.
  EXPECT_EQ(read_root_manifest(p.manager)->profiles.size(), 1u);
  EXPECT_FALSE(fs::exists(profile_paths(p.dir.path(), guest->id).root));
}

TEST(ProfileEulaCommands, IdsThatAreNotRegisteredFoldersTouchNothing) {
  Profiles p;
  const std::string a = p.create("Ana");
  EXPECT_EQ(accept_profile_eula_cmd(p.ctx, a, "2.0").error().message(), "EULA_VERSION_MISMATCH: versión no reconocida");
  EXPECT_FALSE(get_profile_eula_status_cmd(p.ctx, a).accepted);
  ASSERT_TRUE(accept_profile_eula_cmd(p.ctx, a, "2.1"));
  const auto status = get_profile_eula_status_cmd(p.ctx, a);
  EXPECT_TRUE(status.accepted);
  EXPECT_EQ(json::to_text(status), R"({"accepted":true,"requiredVersion":"2.1"})");
  // The acceptance was made for this profile directly, so it must not be marked as implied by the
  // global one.
  EXPECT_FALSE(load_workspace_config(profile_paths(p.dir.path(), a).profile_json)->eula_implied_by_global);

  // Two ids shaped like paths and one that is merely unknown are treated alike: accepting fails
  // with a read error, while the two queries answer "not accepted" and "no PIN" without failing.
  for (std::string_view id : {"..", "a/b", "nobody"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(accept_profile_eula_cmd(p.ctx, id, "2.1").error().message(), "leer perfil " + std::string(id));
    EXPECT_FALSE(get_profile_eula_status_cmd(p.ctx, id).accepted);
    EXPECT_FALSE(get_profile_vault_gate_cmd(p.ctx, id)->pin_required);
  }
  EXPECT_FALSE(get_profile_vault_gate_cmd(p.ctx, a)->pin_required);
  // Puts a PIN into the vault file without telling the registry. The gate query must find it
  // there, and the registry read afterwards shows that the query also updated the stored
  // pin_required flag.
  write_file(profile_paths(p.dir.path(), a).vault, "{\"pin_hash\": \"" + hash_profile_pin("5555").value() + "\"}");
  EXPECT_TRUE(get_profile_vault_gate_cmd(p.ctx, a)->pin_required);
  EXPECT_TRUE(load_profiles_registry(p.dir.path())->profiles[0].pin_required);
  EXPECT_EQ(sync_global_eula_acceptance_cmd(p.ctx, "2.0").error().message(), "EULA_VERSION_MISMATCH: versión no reconocida");
}

// Builds a small library in Ana's database, then copies a track and a playlist into Bea's. The
// refusals come first, so the copies that follow start from an empty target.
TEST(ProfileBridge, TracksAndPlaylistsIntoAnotherProfile) {
  Profiles p;
  const std::string a = p.create("Ana");
  const std::string b = p.create("Bea", "4321");
  EXPECT_EQ(bridge_track_to_profile_cmd(p.ctx, b, "t1", "4321").error().message(), "BRIDGE_NO_SESSION: activa un perfil primero");
  ASSERT_TRUE(activate_dual_profile(p.ctx, a, std::nullopt));
  {
    auto db = open_profile_database_by_id(p.dir.path(), a);
    ASSERT_TRUE(db) << db.error().to_string();
    for (const char* id : {"t1", "t2"}) {
      Track t;
      t.id = id;
      t.title = id;
      t.file_path = std::string("/music/") + id + ".mp3";
      t.created_at = "2024-01-01T00:00:00+00:00";
      ASSERT_TRUE(upsert_track(*db, t));
    }
    ASSERT_TRUE(insert_listen_session(*db, "t1"));
    ASSERT_TRUE(upsert_track_lyrics(*db, TrackLyrics{.track_id = "t1", .plain_lyrics = "la la", .source = "lrclib"}));
    auto pl = insert_playlist(*db, CreatePlaylistInput{.name = "Rock"});
    ASSERT_TRUE(pl);
    // "ghost" stands for a track deleted from the library after it was listed.
    ASSERT_TRUE(db->writer.execute("UPDATE playlists SET track_ids_json = ?1 WHERE id = ?2", std::string(R"(["t2","ghost","t1"])"), pl->id));
  }

  // One refusal per condition: same profile, unknown target, missing PIN, and finally a track that
  // does not exist even though the PIN is right.
  EXPECT_EQ(bridge_track_to_profile_cmd(p.ctx, a, "t1", std::nullopt).error().message(),
            "BRIDGE_SAME_PROFILE: origen y destino son el mismo perfil");
  EXPECT_EQ(bridge_track_to_profile_cmd(p.ctx, "zzz", "t1", std::nullopt).error().message(),
            "BRIDGE_TARGET_MISSING: perfil destino no encontrado");
  EXPECT_EQ(bridge_track_to_profile_cmd(p.ctx, b, "t1", std::nullopt).error().message(),
            "PROFILE_PIN_REQUIRED: Se requiere el PIN del perfil");
  EXPECT_EQ(bridge_track_to_profile_cmd(p.ctx, b, "nope", "4321").error().message(), "pista no encontrada: nope");

  auto first = bridge_track_to_profile_cmd(p.ctx, b, "t1", "4321");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->already_existed);
  EXPECT_TRUE(first->lyrics_copied);
  EXPECT_EQ(first->listen_sessions_copied, 1u);
  // Repeating the copy must find the earlier track and return its id instead of adding a second
  // one.
  auto second = bridge_track_to_profile_cmd(p.ctx, b, "t1", "4321");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->already_existed);
  EXPECT_EQ(second->target_track_id, first->target_track_id);

  auto source = open_profile_database_by_id(p.dir.path(), a).value();
  const std::string playlist_id = list_playlists(source).value().front().id;
  auto bridged = bridge_playlist_to_profile_cmd(p.ctx, b, playlist_id, "4321");
  ASSERT_TRUE(bridged) << bridged.error().message();
  // The list is t2, ghost, t1. t1 is already in the target and still counts as bridged, which
  // gives 2, while ghost is skipped, and the new playlist holds just those two.
  EXPECT_EQ(bridged->tracks_bridged, 2u);
  EXPECT_EQ(bridged->tracks_skipped, 1u);
  auto target = open_profile_database_by_id(p.dir.path(), b).value();
  auto made = get_playlist_by_id(target, bridged->target_playlist_id).value();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->name, "Rock (Vornix Bridge)");
  EXPECT_EQ(made->track_ids.size(), 2u);
  // A blank name gets a fixed fallback title without the bridge suffix.
  EXPECT_EQ(bridged_playlist_name("  "), "Playlist importada");
}

TEST(ProfileIngest, CheckIngestProfile) {
  Profiles p;
  const std::string a = p.create("Ana");
  EXPECT_EQ(check_ingest_profile(p.manager, std::nullopt).error().message(), "PROFILE_INGEST_NO_SESSION: no hay perfil activo para ingesta");
  // A blank id is an error in its own right, different from no id at all, which stands for the
  // active profile.
  EXPECT_EQ(check_ingest_profile(p.manager, "  ").error().message(), "ProfileID vacío en la solicitud de ingesta");
  EXPECT_EQ(check_ingest_profile(p.manager, a).error().message(), "PROFILE_INGEST_NO_SESSION: no hay perfil activo para validar ingesta");
  ASSERT_TRUE(activate_dual_profile(p.ctx, a, std::nullopt));
  // The id is trimmed before it is compared, and the trimmed form is returned.
  EXPECT_EQ(check_ingest_profile(p.manager, " " + a + " ").value(), a);
  EXPECT_EQ(check_ingest_profile(p.manager, std::nullopt).value(), a);
  EXPECT_EQ(check_ingest_profile(p.manager, "x").error().message(),
            "PROFILE_INGEST_MISMATCH: el enlace debe enviarse al perfil activo (" + a + ")");
  EXPECT_TRUE(is_dual_profile_mode(p.manager));
}

TEST(ProfileMaintenance, VacuumsStandardProfilesAndStampsTheTime) {
  Profiles p;
  const std::string a = p.create("Ana");
  p.create("Cid");
  // Opening creates Ana's database file. Cid's is never opened, so maintenance counts 1 profile
  // and passes over Cid without reporting an error.
  ASSERT_TRUE(open_profile_database_by_id(p.dir.path(), a));
  auto report = run_profile_maintenance_cmd(p.ctx);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->vacuumed_profiles, 1u);
  EXPECT_TRUE(report->errors.empty());
  // The manual clock is never advanced here, so this is its starting time. The health query below
  // must return the same stamp, which shows that it was stored.
  EXPECT_EQ(report->completed_at, "2023-11-14T22:13:20+00:00");
  auto health = get_profiles_health_cmd(p.ctx);
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->last_maintenance_at, report->completed_at);
}

} // namespace
} // namespace vornix
