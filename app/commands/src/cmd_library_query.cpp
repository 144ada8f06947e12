// Library listing and query commands: pages of the library through the page cache with a prefetch of the
// neighbouring pages, search, recent lists, an artist's and an album's tracks, album and artist summaries,
// single tracks, the track count and the saved player state. None of them writes. Track lists, and while
// the vault is locked the summaries and the count too, leave out what the vault hides.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "handlers.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/base/text.hpp"
#include "vornix/commands/dispatcher.hpp"
#include "vornix/core/ipc_checks.hpp"
#include "vornix/db/albums_store.hpp"
#include "vornix/db/history_store.hpp"
#include "vornix/db/search.hpp"
#include "vornix/db/stats_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_visibility.hpp"
#include "vornix/library/import.hpp"
#include "vornix/library/library_cache.hpp"
#include "vornix/library/library_prefetch.hpp"
#include "vornix/library/track_filter.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/references.hpp"
#include "vornix/shell/setup.hpp"

namespace vornix {
namespace {

struct PageArgs {
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
};
struct SearchPageArgs {
  std::string query;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
};
struct SearchArgs {
  std::string query;
};
struct CountArgs {
  std::uint64_t limit = 0;
};
struct ArtistArgs {
  std::string artist;
};
struct AlbumArgs {
  std::string artist;
  std::string album;
};
struct QueryTrackArgs {
  std::string id;
};
struct TrackIdsArgs {
  std::vector<std::string> ids;
};

constexpr std::size_t kMaxIdsPerCall = 500;

} // namespace

template <>
struct json::Record<PageArgs> {
  static constexpr std::string_view name = "PageArgs";
  static constexpr auto fields = std::tuple{json::required("offset", &PageArgs::offset),
                                            json::required("limit", &PageArgs::limit)};
};
template <>
struct json::Record<SearchPageArgs> {
  static constexpr std::string_view name = "SearchPageArgs";
  static constexpr auto fields = std::tuple{json::required("query", &SearchPageArgs::query, json::handler_refuses_nul()),
                                            json::required("offset", &SearchPageArgs::offset),
                                            json::required("limit", &SearchPageArgs::limit)};
};
template <>
struct json::Record<SearchArgs> {
  static constexpr std::string_view name = "SearchArgs";
  static constexpr auto fields = std::tuple{json::required("query", &SearchArgs::query, json::handler_refuses_nul())};
};
template <>
struct json::Record<CountArgs> {
  static constexpr std::string_view name = "CountArgs";
  static constexpr auto fields = std::tuple{json::required("limit", &CountArgs::limit)};
};
template <>
struct json::Record<ArtistArgs> {
  static constexpr std::string_view name = "ArtistArgs";
  static constexpr auto fields = std::tuple{json::required("artist", &ArtistArgs::artist, json::handler_refuses_nul())};
};
template <>
struct json::Record<AlbumArgs> {
  static constexpr std::string_view name = "AlbumArgs";
  static constexpr auto fields = std::tuple{json::required("artist", &AlbumArgs::artist, json::handler_refuses_nul()),
                                            json::required("album", &AlbumArgs::album, json::handler_refuses_nul())};
};
template <>
struct json::Record<QueryTrackArgs> {
  static constexpr std::string_view name = "QueryTrackArgs";
  static constexpr auto fields = std::tuple{json::required("id", &QueryTrackArgs::id)};
};
template <>
struct json::Record<TrackIdsArgs> {
  static constexpr std::string_view name = "TrackIdsArgs";
  static constexpr auto fields = std::tuple{
      json::required("ids", &TrackIdsArgs::ids, json::at_most(kMaxIdsPerCall, "IPC: demasiados id").each_text(kMaxIdBytes))};
};

namespace cmd {
namespace {

constexpr std::uint64_t kMaxPageLimit = 500;
constexpr std::uint64_t kMaxRecentLimit = 200;
constexpr std::size_t kMaxNameBytes = 512;
constexpr std::string_view kZeroLimit = "IPC: limit debe ser ≥ 1";

Status check_limit(std::uint64_t limit) {
  if (limit == 0) return fail(std::string(kZeroLimit));
  return {};
}

// An artist or album name: trimmed, at most 512 bytes, no NUL; empty passes.
Result<std::string> check_name(std::string_view name, std::string_view value) {
  const std::string_view trimmed = trim_white_space(value);
  if (trimmed.size() > kMaxNameBytes) return fail("IPC: " + std::string(name) + " demasiado largo");
  if (trimmed.find('\0') != std::string_view::npos) return fail("IPC: " + std::string(name) + " inválido");
  return std::string(trimmed);
}

// Runs `read` with the library database locked; a poisoned lock is "poisoned lock: another task failed inside".
template <class F>
auto with_library(AppState& state, F&& read) -> decltype(read(std::declval<Database&>())) {
  auto db = TRY(state.db->lock());
  return read(*db);
}

// `read` under the lock with the vault's filter asked first under the same lock (null: nothing hidden).
template <class F>
auto with_vault_filter(AppState& state, F&& read) {
  return with_library(state, [&](Database& db) -> decltype(read(db, static_cast<const TrackFilter*>(nullptr))) {
    const auto filter = TRY(vault_filter_for(state, db));
    return read(db, filter.get());
  });
}

std::string tracks_json(const std::vector<Track>& tracks) { return serialize_tracks(tracks); }

// What a track's object takes beside its texts, and the texts; a page is written without growing its buffer.
std::size_t written_size_guess(std::span<const Track> tracks) {
  std::size_t n = 64;
  for (const auto& t : tracks) n += 900 + t.title.size() + t.file_path.size();
  return n;
}

std::string page_json(std::span<const Track> tracks, const TracksPage& page) {
  json::Writer w;
  w.reserve(written_size_guess(tracks));
  w.begin_object();
  w.key("tracks");
  w.begin_array();
  for (const auto& t : tracks) write_track(w, t);
  w.end_array();
  w.key("total");
  w.uinteger(page.total);
  w.key("offset");
  w.uinteger(page.offset);
  w.key("limit");
  w.uinteger(page.limit);
  w.end_object();
  return w.take();
}

template <class T>
bool failed(Invocation& in, const Result<T>& r) {
  if (r) return false;
  in.fail_text(r.error().to_string());
  return true;
}

// A list read under the lock, then passed through the vault's filter with the lock taken again.
template <class F>
void answer_filtered_list(Invocation& in, AppState& state, F&& read) {
  auto tracks = with_library(state, read);
  if (failed(in, tracks)) return;
  auto kept = filter_hidden_tracks(state, std::move(*tracks));
  if (failed(in, kept)) return;
  in.ok_json(tracks_json(*kept));
}

// A list whose limit is of what the vault leaves: read with the vault's filter inside the query, under the same lock.
template <class F>
void answer_list_hidden_in(Invocation& in, AppState& state, F&& read) {
  auto tracks = with_vault_filter(state, [&](Database& db, const TrackFilter* filter) -> Result<std::vector<Track>> {
    return read(db, filter);
  });
  if (failed(in, tracks)) return;
  in.ok_json(tracks_json(*tracks));
}

// A page with its tracks, and the library it came from. While the vault hides tracks the page is of the visible ones
// alone (filtered in the query, before the offset and the limit), read afresh: the cache holds the library's pages.
struct LibraryPageRead {
  SharedTracksPage page;
  bool filtered = false;
  std::filesystem::path library;
};

Result<LibraryPageRead> read_library_page_in_sight(AppState& state, Database& db, std::uint64_t offset, std::uint64_t limit,
                                                   PageRead read) {
  const auto filter = TRY(vault_filter_for(state, db));
  if (filter)
    return LibraryPageRead{.page = std::make_shared<const TracksPage>(TRY(get_visible_library_page(db, offset, limit, *filter))),
                           .filtered = true,
                           .library = db.path};
  auto page = read == PageRead::OwnHandle ? TRY(get_shared_library_page_on_own_handle(db, offset, limit))
                                          : TRY(get_shared_library_page(db, offset, limit));
  return LibraryPageRead{.page = std::move(page), .filtered = false, .library = db.path};
}

void answer_library_page(Invocation& in, const LibraryPageRead& read, std::uint64_t offset, std::uint64_t limit) {
  // The neighbours the cache warms are the library's; a filtered page has none to warm.
  if (!read.filtered) start_page_prefetch(PagePrefetch{.library = read.library, .offset = offset, .limit = limit});
  in.ok_json(page_json(read.page->tracks, *read.page));
  note_library_page_answered();
}

// A page of summaries: offset and limit (at least 1, at most 500), read with the vault's filter under the
// same lock so that while the vault is locked the summaries hide what the track lists hide.
template <class F>
void answer_summaries(Invocation& in, F&& read) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<PageArgs>();
  if (!args) return;
  if (auto st = check_limit(args->limit); !st) return in.fail_text(st.error().message());
  const std::uint64_t limit = std::min(args->limit, kMaxPageLimit);
  auto summaries = with_vault_filter(*state, [&](Database& db, const TrackFilter* filter) {
    return read(db, args->offset, limit, filter);
  });
  if (failed(in, summaries)) return;
  in.ok(*summaries);
}

} // namespace

void get_tracks_page(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<PageArgs>();
  if (!args) return;
  if (auto st = check_limit(args->limit); !st) return in.fail_text(st.error().message());
  const std::uint64_t limit = std::min(args->limit, kMaxPageLimit);
  // Without waiting behind long work's turns of the library when a handle of its own serves: the vault's filter is
  // read there too. Under the lock otherwise.
  if (state->library_readers) {
    auto own = state->library_readers->read(
        [&](Database& db) { return read_library_page_in_sight(*state, db, args->offset, limit, PageRead::OwnHandle); });
    if (own && *own) return answer_library_page(in, **own, args->offset, limit);
  }
  auto read = with_library(*state, [&](Database& db) {
    // The file the lock holds, for the next pages (at the start; a profile switch publishes its own).
    if (state->library_readers && state->library_readers->published() != db.path) (void)state->library_readers->publish(db.path);
    return read_library_page_in_sight(*state, db, args->offset, limit, PageRead::UnderLibraryLock);
  });
  if (failed(in, read)) return;
  answer_library_page(in, *read, args->offset, limit);
}

void search_tracks_page(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<SearchPageArgs>();
  if (!args) return;
  auto query = validate_ipc_query(args->query);
  if (!query) return in.fail_text(query.error().message());
  if (auto st = check_limit(args->limit); !st) return in.fail_text(st.error().message());
  const std::uint64_t limit = std::min(args->limit, kMaxPageLimit);
  // The vault's tracks are no match: hidden inside the search, before the page is cut and counted.
  auto page = with_vault_filter(*state, [&](Database& db, const TrackFilter* filter) {
    return search_library_tracks(db, *query, args->offset, limit, filter);
  });
  if (failed(in, page)) return;
  in.ok_json(page_json(page->tracks, *page));
}

void start_search_memo_warm_up(const std::shared_ptr<AppState>& state) {
  if (!state || !state->db) return;
  spawn_async_task([db = state->db] {
    // A search meanwhile reads the library itself, as it did before; a failed read leaves the memo to it too.
    if (auto warmed = warm_search_memo(*db); !warmed) record_breadcrumb("search_memo", warmed.error().to_string());
  });
}

void get_tracks(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  answer_filtered_list(in, *state, [](Database& db) { return list_library_tracks(db); });
  note_library_page_answered();
}

void search_tracks(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<SearchArgs>();
  if (!args) return;
  auto query = validate_ipc_query(args->query);
  if (!query) return in.fail_text(query.error().message());
  // The list's cap of 250 is of what the vault leaves: hidden inside the search (the whole library, for an empty
  // query, is filtered as a list).
  answer_list_hidden_in(in, *state, [&](Database& db, const TrackFilter* filter) -> Result<std::vector<Track>> {
    auto tracks = TRY(search_track_list(db, *query, filter));
    if (trim_white_space(*query).empty()) return drop_filtered_tracks(db, filter, std::move(tracks));
    return tracks;
  });
}

void get_recently_played_tracks(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<CountArgs>();
  if (!args) return;
  const auto limit = static_cast<std::int64_t>(std::min<std::uint64_t>(args->limit, std::numeric_limits<std::int64_t>::max()));
  answer_list_hidden_in(in, *state,
                        [&](Database& db, const TrackFilter* filter) { return list_recently_played_tracks(db, limit, filter); });
}

void get_recent_tracks(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<CountArgs>();
  if (!args) return;
  if (auto st = check_limit(args->limit); !st) return in.fail_text(st.error().message());
  const std::uint64_t limit = std::min(args->limit, kMaxRecentLimit);
  answer_list_hidden_in(in, *state,
                        [&](Database& db, const TrackFilter* filter) { return list_recent_tracks(db, limit, filter); });
}

void get_tracks_by_artist(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<ArtistArgs>();
  if (!args) return;
  auto artist = check_name("artist", args->artist);
  if (!artist) return in.fail_text(artist.error().message());
  std::filesystem::path library;
  auto tracks = with_library(*state, [&](Database& db) {
    library = db.path;
    return get_cached_artist_tracks(db, *artist);
  });
  if (failed(in, tracks)) return;
  start_artist_prefetch(ArtistPrefetch{.library = std::move(library), .artist = *artist});
  auto kept = filter_hidden_tracks(*state, std::move(*tracks));
  if (failed(in, kept)) return;
  in.ok_json(tracks_json(*kept));
}

void get_album_summaries(Invocation& in) {
  answer_summaries(in, [](Database& db, std::uint64_t offset, std::uint64_t limit, const TrackFilter* filter) {
    return get_cached_album_summaries_page(db, offset, limit, filter);
  });
}

void get_track(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<QueryTrackArgs>();
  if (!args) return;
  auto id = validate_ipc_id("id", args->id);
  if (!id) return in.fail_text(id.error().message());
  auto track = with_vault_filter(*state, [&](Database& db, const TrackFilter* filter) -> Result<std::optional<Track>> {
    auto found = TRY(get_track_by_id(db, *id));
    if (!found || filter == nullptr) return found;
    const auto hidden = TRY(list_hidden_track_ids(db, *filter));
    if (hidden.contains(found->id)) return std::optional<Track>{};
    return found;
  });
  if (failed(in, track)) return;
  in.ok_json(serialize_track(*track));
}

void get_artist_summaries(Invocation& in) {
  answer_summaries(in, [](Database& db, std::uint64_t offset, std::uint64_t limit, const TrackFilter* filter) {
    return list_artist_summaries(db, offset, limit, filter);
  });
}

void get_track_count(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto count = with_vault_filter(*state,
                                 [](Database& db, const TrackFilter* filter) { return get_cached_track_count(db, filter); });
  if (failed(in, count)) return;
  in.ok_json(std::to_string(*count));
}

void get_playback_state(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto saved = with_library(*state, [](Database& db) { return read_playback_state_row(db); });
  if (failed(in, saved)) return;
  in.ok(*saved);
}

void get_tracks_by_ids(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<TrackIdsArgs>();
  if (!args) return;
  for (const auto& id : args->ids) {
    if (auto checked = validate_ipc_id("id", id); !checked) return in.fail_text(checked.error().message());
  }
  answer_filtered_list(in, *state, [&](Database& db) { return get_tracks_by_id_list(db, args->ids); });
}

void get_tracks_by_album(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<AlbumArgs>();
  if (!args) return;
  auto artist = check_name("artist", args->artist);
  if (!artist) return in.fail_text(artist.error().message());
  auto album = check_name("album", args->album);
  if (!album) return in.fail_text(album.error().message());
  const auto album_tracks = [&]() -> Result<std::vector<Track>> {
    auto tracks = TRY(with_library(*state, [&](Database& db) { return get_album_tracks(db, *artist, *album); }));
    return filter_hidden_tracks(*state, std::move(tracks));
  };
  auto kept = album_tracks();
  if (failed(in, kept)) return;
  // Tracks imported before their release was kept get it now, from one read of their files' tags: the
  // album's, and every other of its title, whose album artist may file it with them.
  auto ids = with_library(*state, [&](Database& db) { return list_album_title_track_ids(db, *album); });
  if (failed(in, ids)) return;
  for (const auto& t : *kept) ids->push_back(t.id);
  auto renumbered = read_missing_track_releases(state->db, *ids);
  if (failed(in, renumbered)) return;
  if (*renumbered) {
    kept = album_tracks();
    if (failed(in, kept)) return;
  }
  auto numbers = with_library(*state, [&](Database& db) { return read_track_numbers(db, *kept); });
  if (failed(in, numbers)) return;
  // In album order, each track with its numbers: the player queues the album as it comes.
  json::Writer w;
  w.begin_array();
  for (const auto& t : *kept) {
    const auto it = numbers->find(t.id);
    const TrackNumbers n = it == numbers->end() ? TrackNumbers{} : it->second;
    w.begin_object();
    write_track_members(w, t);
    w.key("disc_number");
    if (n.disc) w.integer(*n.disc);
    else w.null();
    w.key("track_number");
    if (n.track) w.integer(*n.track);
    else w.null();
    w.end_object();
  }
  w.end_array();
  in.ok_json(w.take());
}

} // namespace cmd
} // namespace vornix
