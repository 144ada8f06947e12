// The caps of the list arguments, through the dispatcher on a real application state: one more entry than a cap is
// refused with the cap's text before any entry is looked at, and a list at its cap is not refused for its length.
// The cases are the table of caps: each names its command, its argument, the cap and the refusal.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "vornix/commands/invocation.hpp"

namespace vornix {
namespace {

using testing::CommandFixture;

// Adds nothing to the fixture and gives these tests a suite name of their own.
class ArgumentCaps : public CommandFixture {};

// `n` copies of a JSON value, as an array; as an object with keys k0, k1, … when `object`.
std::string entries(std::size_t n, std::string_view entry, bool object = false) {
  // With n = 2 and the entry 1 this gives [1,1], or {"k0":1,"k1":1} as an object; n = 0 gives an
  // empty list or map. The keys are numbered so that they differ, since a map with a repeated key
  // would not hold n entries.
  std::string out(object ? "{" : "[");
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    if (object) out += "\"k" + std::to_string(i) + "\":";
    out += entry;
  }
  out += object ? '}' : ']';
  return out;
}

// The refusal shared by most capped lists, compared letter for letter. too_many("roots", 64) gives
// "IPC: demasiados roots: el máximo es 64". The key is the innermost one, so filter.keys is
// reported as "keys".
std::string too_many(std::string_view key, std::size_t cap) {
  return "IPC: demasiados " + std::string(key) + ": el máximo es " + std::to_string(cap);
}

// Each over-long list is filled with entries that would be refused for themselves. Getting the
// cap's text back therefore proves the order: length first, entries after. A list at the cap is
// then filled with good entries.
TEST_F(ArgumentCaps, EveryListArgumentRefusesOneEntryPastItsCapBeforeLookingAtAny) {
  using Wrap = std::function<std::string(const std::string& list)>;
  // One row of the table. `argument` is only a label for the failure trace; the real position of
  // the list in the JSON is decided by `args`, and `text` must match the whole answer.
  struct Case {
    std::string_view command;
    std::string_view argument;
    std::size_t cap;
    std::string text;
    Wrap args;
    std::string_view bad;  // an entry the command refuses by itself, had it looked
    std::string_view fine; // an entry that passes by itself
    bool object = false;   // the list is an object (a map)
    bool at_cap = true;    // sending `cap` fine entries is harmless here
  };
  // Builds the wrapper for a list directly under one key: key("roots") turns [7] into
  // {"roots":[7]}. The inner lambda runs long after this one has returned, so it copies the view,
  // whose characters come from a string literal and outlive the table.
  const auto key = [](std::string_view k) {
    return [k](const std::string& l) { return "{\"" + std::string(k) + "\":" + l + "}"; };
  };
  // The same one level down, inside the filter object of the query command.
  const auto filter = [](std::string_view k) {
    return [k](const std::string& l) { return R"({"filter":{")" + std::string(k) + "\":" + l + "}}"; };
  };
  // A crate with its other members filled in and the list inside its filter, so that the list is
  // the part under test.
  const auto crate = [](std::string_view k) {
    return [k](const std::string& l) {
      return R"({"crateDef":{"id":"c","name":"n","createdAt":"","updatedAt":"","filter":{")" + std::string(k) + "\":" + l + "}}}";
    };
  };
  // Takes the member with its quotes and colon, such as "notes":, unlike the helpers above that
  // take the bare key. The list is appended directly behind it.
  const auto manifest = [](std::string_view member) {
    return [member](const std::string& l) {
      return R"({"manifest":{"version":"9.9.9","channel":"stable","size_mb":1,"release_date":"",)" + std::string(member) + l +
             "}}";
    };
  };
  // Stops right after the colon of queue, leaving two objects open; the row that uses it appends
  // the list and the two closing braces. That row captures this string by reference, so it must
  // live as long as the table.
  const std::string snapshot_head = R"({"snapshot":{"is_playing":false,"position_secs":0,"duration_secs":0,"volume":1,"queue":)";
  // What counts as a bad entry depends on the list. A bare 7 fails where a text or an object is
  // expected, "bad id!" is a text of the right type that fails as an id, and the counter maps take
  // numbers, so there "x" is bad and 1 is fine. A few commands have their own wording, without the
  // key or without the number, and spell it out instead of calling too_many. Where one list sits
  // inside another, as knownUrls does in items, the outer one holds a single entry so that only
  // the inner cap can be hit.
  const Case cases[] = {
      {"set_vault_private_targets_cmd", "folderPaths", 100, "Demasiadas carpetas seguras: el máximo es 100", key("folderPaths"),
       "7", R"("/nowhere/x")"},
      {"set_vault_private_targets_cmd", "playlistIds", 1000, "Demasiadas playlists privadas: el máximo es 1000",
       key("playlistIds"), "7", R"("p")"},
      {"set_secure_folders_cmd", "folders", 100, "Demasiadas carpetas seguras: el máximo es 100", key("folders"), "7",
       R"({"path":"/nowhere/x"})"},
      {"save_playback_state", "statePayload.queue", 2000, "IPC: demasiados queue",
       [](const std::string& l) {
         return R"({"statePayload":{"position_secs":0,"shuffle":false,"repeat":"off","queue":)" + l + "}}";
       },
       R"("bad id!")", R"("t")"},
      {"reorder_playlist_tracks", "trackIds", 2000, "IPC: demasiados track_id",
       [](const std::string& l) { return R"({"playlistId":"p","trackIds":)" + l + "}"; }, R"("bad id!")", R"("t")"},
      {"get_tracks_by_ids", "ids", 500, "IPC: demasiados id", key("ids"), R"("bad id!")", R"("t")"},
      {"prefetch_track_lyrics_cmd", "trackIds", 32, too_many("trackIds", 32), key("trackIds"), "7", R"("t")"},
      {"sentinel_set_watch_roots_cmd", "roots", 64, too_many("roots", 64), key("roots"), "7", R"("/nowhere/x")"},
      {"import_audio_files_cmd", "paths", 10'000, too_many("paths", 10'000), key("paths"), "7", R"("/nowhere/x")"},
      {"reorder_section_tracks_cmd", "trackIds", 2000, too_many("trackIds", 2000),
       [](const std::string& l) { return R"({"sectionId":"library","trackIds":)" + l + "}"; }, "7", R"("t")"},
      {"register_brain_prefetch_tracks_cmd", "trackIds", 500, too_many("trackIds", 500), key("trackIds"), "7", R"("t")"},
      {"archive_stale_tracks_cmd", "trackIds", 200, too_many("trackIds", 200),
       [](const std::string& l) { return R"({"coldPath":"/nowhere/cold","trackIds":)" + l + "}"; }, "7", R"("t")"},
      {"query_smart_crate_filter_cmd", "filter.keys", 64, too_many("keys", 64), filter("keys"), "7", R"("8A")"},
      {"query_smart_crate_filter_cmd", "filter.semanticTags", 64, too_many("semanticTags", 64), filter("semanticTags"), "7",
       R"("calm")"},
      {"query_smart_crate_filter_cmd", "filter.formatTags", 32, too_many("formatTags", 32), filter("formatTags"), "7",
       R"("flac")"},
      {"upsert_smart_crate_cmd", "crateDef.filter.semanticTags", 64, too_many("semanticTags", 64), crate("semanticTags"), "7",
       R"("calm")", false, false},
      {"save_session_snapshot_cmd", "snapshot.queue", 2000, too_many("queue", 2000),
       [](const std::string& l) { return R"({"snapshot":{"queue":)" + l + "}}"; }, "7", R"("t")"},
      {"set_watched_playlists_cmd", "items", 100, too_many("items", 100), key("items"), "7", R"({"id":"w"})"},
      {"set_watched_playlists_cmd", "items[].knownUrls", 20'000, too_many("knownUrls", 20'000),
       [](const std::string& l) { return R"({"items":[{"id":"w","knownUrls":)" + l + "}]}"; }, "7", R"("u")"},
      {"set_ingest_rules_cmd", "rules", 200, too_many("rules", 200), key("rules"), "7", R"({"id":"r"})"},
      {"import_discoveries_cmd", "pack.entries", 500, too_many("entries", 500),
       [](const std::string& l) { return R"({"pack":{"entries":)" + l + "}}"; }, "7", R"({"title":"t"})"},
      {"import_shuffle_affinity_cmd", "payload.trackAffinity", 100'000, too_many("trackAffinity", 100'000),
       [](const std::string& l) { return R"({"payload":{"trackAffinity":)" + l + "}}"; }, "7", R"({"id":"t"})"},
      {"import_shuffle_affinity_cmd", "payload.artistAffinity", 100'000, too_many("artistAffinity", 100'000),
       [](const std::string& l) { return R"({"payload":{"trackAffinity":[],"artistAffinity":)" + l + "}}"; }, "7",
       R"({"id":"a"})"},
      {"party_publish_state", "snapshot.queue", 48, too_many("queue", 48),
       [&](const std::string& l) { return snapshot_head + l + "}}"; }, "7", R"({"track_id":"t","title":"x","duration_secs":1})"},
      {"save_app_preferences_cmd", "input.home_layout", 64, too_many("home_layout", 64),
       [](const std::string& l) { return R"({"input":{"home_layout":)" + l + "}}"; }, "7", R"({"id":"home"})", false, false},
      {"record_feature_usage_cmd", "features", 128, too_many("features", 128), key("features"), R"("x")", "1", true},
      {"record_telemetry_insights_cmd", "features", 128, too_many("features", 128), key("features"), R"("x")", "1", true},
      {"record_telemetry_insights_cmd", "product", 128, too_many("product", 128),
       [](const std::string& l) { return R"({"features":{},"product":)" + l + "}"; }, R"("x")", "1", true},
      {"get_update_download_plan_cmd", "manifest.notes", 256, too_many("notes", 256), manifest(R"("notes":)"), "7", R"("n")"},
      {"get_update_download_plan_cmd", "manifest.changelog.fixes", 256, too_many("fixes", 256),
       [](const std::string& l) { return R"({"manifest":{"changelog":{"fixes":)" + l + "}}}"; }, "7", R"("n")", false, false},
      {"get_update_download_plan_cmd", "manifest.patches", 64, too_many("patches", 64), manifest(R"("patches":)"), "7",
       R"({"from_version":"1"})"},
      {"download_update_cmd", "manifest.download_urls", 64, too_many("download_urls", 64),
       [](const std::string& l) { return R"({"manifest":{"download_urls":)" + l + "}}"; }, "7", R"("u")", true, false},
      {"download_update_cmd", "manifest.sha256_by_locale", 64, too_many("sha256_by_locale", 64),
       [](const std::string& l) { return R"({"manifest":{"sha256_by_locale":)" + l + "}}"; }, "7", R"("h")", true, false},
      {"save_track_precompute_cmd", "coverPalette", 16, too_many("coverPalette", 16),
       [](const std::string& l) { return R"({"trackId":"t","coverPalette":)" + l + "}"; }, "7", R"("#fff")"},
      {"save_wallpaper_cmd", "palette", 16, too_many("palette", 16),
       [](const std::string& l) { return R"({"imageBytes":[],"width":1,"height":1,"palette":)" + l + "}"; }, "7", R"("#fff")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::string(c.argument));
    // One entry more than the cap, each of them bad. For roots that is 65 times the number 7, and
    // the answer must speak of 64 and not of a wrong type.
    auto over = run(std::string(c.command), c.args(entries(c.cap + 1, c.bad, c.object)));
    // Without an answer there is no text to compare, so the test stops here rather than report
    // misleading mismatches.
    ASSERT_TRUE(over.answered);
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.error(), c.text);
    // Rows marked this way have only their refusal tested, because a list at the cap would let the
    // command go on to its work, such as storing the crate or the preferences.
    if (!c.at_cap) continue;
    auto at = run(std::string(c.command), c.args(entries(c.cap, c.fine, c.object)));
    ASSERT_TRUE(at.answered);
    // Only the cap's text is ruled out; success is not required. Many entries name things that
    // need not exist, such as /nowhere/x, and a command may still refuse them for that.
    EXPECT_NE(at.error(), c.text) << "a list at its cap is not too long";
  }
}

// The refusal for a text, counted in bytes: too_long("palette", 32) gives "IPC: palette demasiado
// largo: el máximo es 32 bytes". As with lists, the key is the innermost one.
std::string too_long(std::string_view key, std::size_t bytes) {
  return "IPC: " + std::string(key) + " demasiado largo: el máximo es " + std::to_string(bytes) + " bytes";
}

// A capped list bounds its texts too: a text one byte past its argument's cap, anywhere inside the arguments, is
// refused with the cap's text before anything runs; a text at the cap is not refused for its length. The cases are
// the table of text caps.
TEST_F(ArgumentCaps, EveryTextInsideTheArgumentsRefusesOneBytePastItsCap) {
  using Wrap = std::function<std::string(const std::string& text)>;
  // `argument` is again just the label for the trace. `args` receives the text already quoted, so
  // a wrapper must not add quotes of its own.
  struct Case {
    std::string_view command;
    std::string_view argument;
    std::size_t cap;
    std::string text;
    Wrap args; // the arguments around one quoted text
  };
  // Places the text as the single entry of a list, so the list's own cap can't interfere. The
  // default tail closes one object; rows with deeper nesting pass the braces they need. Head and
  // tail are copied into the returned lambda because the parameters are gone when it runs.
  const auto in_list = [](std::string head, std::string tail = "}") {
    return [head, tail](const std::string& t) { return head + "[" + t + "]" + tail; };
  };
  // Places the text between head and tail as it stands. That serves a plain value and also the
  // name of a member: for features the quoted text goes before :1, which puts the key of the map
  // under test.
  const auto around = [](std::string head, std::string tail) {
    return [head, tail](const std::string& t) { return head + t + tail; };
  };
  // The opening of a play event, ending in a comma so that a row can add its own member. The rows
  // that test artist, album or track_id can't use it, since the member would then appear twice,
  // and write out their own opening.
  const std::string event = R"({"event":{"kind":"play","track_id":"t","artist":"a","album":"b",)";
  // The cap belongs to the argument and not to how its key is spelled: an id inside trackAffinity
  // may have 1024 bytes, a trackId 256. The other members are there so that the long text is the
  // first thing to object to, and brain events of several kinds are used because each kind carries
  // different members.
  const Case cases[] = {
      {"save_wallpaper_cmd", "palette", 32, too_long("palette", 32),
       in_list(R"({"imageBytes":[137,80,78,71],"width":1,"height":1,"palette":)")},
      {"save_track_precompute_cmd", "coverPalette", 32, too_long("coverPalette", 32),
       in_list(R"({"trackId":"t","coverPalette":)")},
      {"set_vault_private_targets_cmd", "folderPaths", 4096, too_long("folderPaths", 4096), in_list(R"({"folderPaths":)")},
      {"set_vault_private_targets_cmd", "playlistIds", 256, too_long("playlistIds", 256), in_list(R"({"playlistIds":)")},
      {"set_secure_folders_cmd", "folders[].path", 4096, too_long("path", 4096), around(R"({"folders":[{"path":)", "}]}")},
      {"set_secure_folders_cmd", "folders[].label", 1024, too_long("label", 1024),
       around(R"({"folders":[{"path":"/x","label":)", "}]}")},
      {"import_audio_files_cmd", "paths", 4096, too_long("paths", 4096), in_list(R"({"paths":)")},
      {"sentinel_set_watch_roots_cmd", "roots", 4096, too_long("roots", 4096), in_list(R"({"roots":)")},
      {"get_tracks_by_ids", "ids", 256, too_long("ids", 256), in_list(R"({"ids":)")},
      {"reorder_playlist_tracks", "trackIds", 256, too_long("trackIds", 256), in_list(R"({"playlistId":"p","trackIds":)")},
      {"reorder_section_tracks_cmd", "trackIds", 256, too_long("trackIds", 256),
       in_list(R"({"sectionId":"library","trackIds":)")},
      {"prefetch_track_lyrics_cmd", "trackIds", 256, too_long("trackIds", 256), in_list(R"({"trackIds":)")},
      {"register_brain_prefetch_tracks_cmd", "trackIds", 256, too_long("trackIds", 256), in_list(R"({"trackIds":)")},
      {"archive_stale_tracks_cmd", "trackIds", 256, too_long("trackIds", 256),
       in_list(R"({"coldPath":"/nowhere/cold","trackIds":)")},
      {"record_feature_usage_cmd", "features (a name)", 256, too_long("features", 256), around(R"({"features":{)", ":1}}")},
      {"record_telemetry_insights_cmd", "product (a name)", 256, too_long("product", 256),
       around(R"({"features":{},"product":{)", ":1}}")},
      {"import_shuffle_affinity_cmd", "payload.trackAffinity[].id", 1024, too_long("id", 1024),
       around(R"({"payload":{"trackAffinity":[{"id":)", R"(,"score":1}],"artistAffinity":[]}})")},
      {"emit_brain_event_cmd", "event.genre", 1024, too_long("genre", 1024), around(event + R"("genre":)", "}}")},
      {"emit_brain_event_cmd", "event.artist", 1024, too_long("artist", 1024),
       around(R"({"event":{"kind":"skip","track_id":"t","position_secs":1,"album":"b","artist":)", "}}")},
      {"emit_brain_event_cmd", "event.album", 1024, too_long("album", 1024),
       around(R"({"event":{"kind":"seek","track_id":"t","from_secs":1,"to_secs":2,"artist":"a","album":)", "}}")},
      {"emit_brain_event_cmd", "event.track_id", 256, too_long("track_id", 256),
       around(R"({"event":{"kind":"play","artist":"a","album":"b","track_id":)", "}}")},
      {"bump_shuffle_affinity_cmd", "trackId", 256, too_long("trackId", 256), around(R"({"delta":1,"trackId":)", "}")},
      {"toggle_pin_album", "artist", 1024, too_long("artist", 1024), around(R"({"album":"b","artist":)", "}")},
      {"set_watched_playlists_cmd", "items[].knownUrls", 8192, too_long("knownUrls", 8192),
       in_list(R"({"items":[{"id":"w","label":"l","url":"https://x.test/l","knownUrls":)", "}]}")},
      {"set_watched_playlists_cmd", "items[].label", 1024, too_long("label", 1024),
       around(R"({"items":[{"id":"w","url":"https://x.test/l","label":)", "}]}")},
      {"save_session_snapshot_cmd", "snapshot.queue", 256, too_long("queue", 256),
       in_list(R"({"snapshot":{"position_secs":0,"volume":1,"queue":)", "}}")},
      {"save_playback_state", "statePayload.queue", 256, too_long("queue", 256),
       in_list(R"({"statePayload":{"position_secs":0,"shuffle":false,"repeat":"off","queue":)", "}}")},
      {"query_smart_crate_filter_cmd", "filter.semanticTags", 256, too_long("semanticTags", 256),
       in_list(R"({"filter":{"semanticTags":)", "}}")},
      {"get_update_download_plan_cmd", "manifest.notes", 4096, too_long("notes", 4096),
       in_list(R"({"manifest":{"version":"9.9.9","channel":"stable","size_mb":1,"release_date":"","notes":)", "}}")},
      {"create_dual_profile_cmd", "displayName", 1024, too_long("displayName", 1024), around(R"({"displayName":)", "}")},
      {"create_dual_profile_cmd", "accentColor", 32, too_long("accentColor", 32),
       around(R"({"displayName":"Dos","accentColor":)", "}")},
      {"update_profile", "input.bio", 4096, too_long("bio", 4096), around(R"({"input":{"bio":)", "}}")},
      {"create_playlist", "input.name", 1024, too_long("name", 1024), around(R"({"input":{"name":)", "}}")},
      {"create_playlist", "input.description", 4096, too_long("description", 4096),
       around(R"({"input":{"name":"n","description":)", "}}")},
      {"dismiss_changelog_cmd", "version", 256, too_long("version", 256), around(R"({"version":)", "}")},
      {"set_track_lyrics_offset_cmd", "trackId", 256, too_long("trackId", 256), around(R"({"offsetMs":0,"trackId":)", "}")},
      {"upsert_smart_crate_cmd", "crateDef.name", 1024, too_long("name", 1024),
       around(
           R"({"crateDef":{"id":"c","filter":{},"createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z","name":)",
           "}}")},
      {"set_organize_template", "template", 512, too_long("template", 512), around(R"({"template":)", "}")},
      {"preview_organize_cmd", "template", 512, too_long("template", 512), around(R"({"template":)", "}")},
      {"apply_organize_cmd", "template", 512, too_long("template", 512), around(R"({"template":)", "}")},
      {"save_app_preferences_cmd", "input.organize_template", 512, too_long("organize_template", 512),
       around(R"({"input":{"organize_template":)", "}}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::string(c.argument));
    // Absolute where a path is asked for, so that only its length can be at fault.
    const bool path = c.cap == kMaxPathBytes;
    // Builds a quoted text of exactly n bytes. `path` counts as 1 or 0 in the subtraction, so the
    // slash is part of the length: for n = 4097 a path is "/" and 4096 letters. The choice goes by
    // the cap alone, so a plain text with that same cap gets the slash too. The quotes come on top
    // and don't count towards the cap, and with ASCII letters characters and bytes are the same.
    const auto text = [&](std::size_t n) { return json::quote((path ? "/" : "") + std::string(n - path, 'a')); };
    // For a colour this is 33 letters. They are no colour either, so the expected text also shows
    // that length is checked before content.
    auto over = run(std::string(c.command), c.args(text(c.cap + 1)));
    ASSERT_TRUE(over.answered);
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.error(), c.text);
    // Exactly at the cap, where the call may still fail for another reason: 32 letters are within
    // the length for a colour but are not one. So only the length refusal is ruled out.
    auto at = run(std::string(c.command), c.args(text(c.cap)));
    ASSERT_TRUE(at.answered);
    EXPECT_NE(at.error(), c.text) << "a text at its cap is not too long";
  }
}

// No text of the arguments holds a NUL, at any depth and whatever its cap: a file name or a C string would be cut at
// it while the row keeps the whole text. The call is refused naming the innermost key, and nothing is kept.
TEST_F(ArgumentCaps, ANulInsideAnyTextIsRefusedBeforeAnythingRuns) {
  // One call with a NUL somewhere in its texts. An empty `lookup` means that the row checks the
  // refusal alone.
  struct Case {
    std::string_view command;
    std::string args;
    std::string text;
    std::string_view lookup; // a command whose answer would show what was kept
  };
  const std::string nul = R"(a\u0000b)";
  // The NUL sits at different depths: in a direct argument, in a nested object, in the second
  // entry of a list whose first entry is fine, and in a list inside the crate's filter. In each
  // case the text names the nearest key, so the filter row reports semanticTags and not filter or
  // crateDef.
  const Case cases[] = {
      {"create_playlist", R"({"input":{"name":")" + nul + R"("}})", "IPC: name inválido", "get_playlists"},
      {"update_profile", R"({"input":{"bio":")" + nul + R"("}})", "IPC: bio inválido", ""},
      {"save_playback_state", R"({"statePayload":{"position_secs":0,"queue":[],"shuffle":false,"repeat":"off)" + nul + R"("}})",
       "IPC: repeat inválido", "get_playback_state"},
      {"save_playback_state",
       R"({"statePayload":{"position_secs":0,"queue":["t",")" + nul + R"("],"shuffle":false,"repeat":"off"}})",
       "IPC: queue inválido", "get_playback_state"},
      {"set_track_lyrics_offset_cmd", R"({"trackId":")" + nul + R"(","offsetMs":5})", "IPC: trackId inválido", ""},
      {"upsert_smart_crate_cmd",
       R"({"crateDef":{"id":"c","name":")" + nul +
           R"(","filter":{},"createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z"}})",
       "IPC: name inválido", "list_smart_crates_cmd"},
      // A codec of its own (the crate's filter) is held to the same.
      {"upsert_smart_crate_cmd",
       R"({"crateDef":{"id":"c","name":"n","filter":{"semanticTags":[")" + nul +
           R"("]},"createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z"}})",
       "IPC: semanticTags inválido", "list_smart_crates_cmd"},
      {"apply_organize_cmd", R"({"template":"{artist}/)" + nul + R"("})", "IPC: template inválido", ""},
      {"set_organize_template", R"({"template":"{artist}/)" + nul + R"("})", "IPC: template inválido", "get_organize_template"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // Taken before the call and compared after it, instead of expecting an empty answer: the rows
    // share one application state, and the lookup need not answer with nothing on a fresh one.
    const std::string before = c.lookup.empty() ? "" : run(std::string(c.lookup), "{}").json;
    auto r = run(std::string(c.command), c.args);
    ASSERT_TRUE(r.answered);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), c.text);
    if (!c.lookup.empty()) {
      // Compares the raw JSON, so any difference in what the lookup returns fails the row, not
      // just the presence of the refused text.
      EXPECT_EQ(run(std::string(c.lookup), "{}").json, before) << "nothing is kept";
    }
  }
}

// The shell group's dialogs take their filters the same way; the refusal comes before any dialog opens.
TEST_F(ArgumentCaps, DialogFiltersAreCappedBeforeADialogOpens) {
  // Calls the dispatcher directly with a dialog command and returns the text of the refusal. It
  // expects failure, so it is of no use for a call that should succeed.
  const auto pick = [&](std::string args) {
    // The promise is shared with the callback, which keeps it alive however late the answer comes.
    // A promise can't be copied, while a lambda holding a shared pointer to it can.
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto answer = promise->get_future();
    EXPECT_TRUE(dispatch_command(
        state, CommandCall{.name = "plugin:dialog|open", .args_json = std::move(args), .window_label = "main", .own_page = true},
        [promise](bool ok, std::string json) {
          promise->set_value({ok, std::move(json)});
        }));
    // Blocks until the callback has delivered, so the answer may come from another thread. The
    // callback must run once: without a call this waits forever, and a second set_value would
    // throw.
    auto [ok, json] = answer.get();
    EXPECT_FALSE(ok);
    // The local variable `json` does not get in the way of the namespace, because a name in front
    // of :: is looked up among namespaces and types only.
    return json::parse(json)->text;
  };
  // One past the cap of 32, with filters that are well formed, so the number of them is the thing
  // refused.
  EXPECT_EQ(pick(R"({"options":{"filters":)" + entries(33, R"({"name":"x"})") + "}}"), too_many("filters", 32));
  // A single filter, well within the outer cap, holds 65 extensions. The refusal names the inner
  // list and its own cap of 64, so both levels are counted separately.
  EXPECT_EQ(pick(R"({"options":{"filters":[{"name":"x","extensions":)" + entries(65, R"("mp3")") + "}]}}"),
            too_many("extensions", 64));
}

} // namespace
} // namespace vornix
