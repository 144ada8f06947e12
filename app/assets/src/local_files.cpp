/*
 * Decides which local files the page may view, read, write or hand to a command, and shapes the
 * HTTP answers for them. asset_request_path turns a URL into a path but grants nothing;
 * PageFileRules::admit makes the decision and returns the resolved path to use. plan_range then
 * picks the bytes to send, and asset_answer_headers carries its content range. The rules object
 * resolves its folders once, when it is built, and asks the two callbacks anew at each decision.
 */
#include "vornix/assets/local_files.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <vector>

#include "vornix/assets/mime.hpp"
#include "vornix/base/text.hpp"
#include "vornix/core/path_guard.hpp"

namespace vornix::assets {
namespace fs = std::filesystem;
namespace {

// Compares whole path components, so "/data" holds "/data/x" and "/data" itself but not
// "/data2/x". The test is purely textual: links and ".." must be resolved beforehand. An empty
// root would hold every path, which is why callers check for an empty folder first.
bool inside(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue; // a trailing separator
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// The whole text must be digits. A sign, a trailing character or a value beyond 64 bits gives an
// empty optional.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The canonical form of a folder that exists; empty otherwise, and for "/" (which would hold everything).
fs::path canonical_folder(const fs::path& folder) {
  // An empty result means "this source does not exist" to the rules, so a relative, missing or
  // unreadable folder grants nothing.
  if (folder.empty() || !folder.is_absolute()) return {};
  std::error_code ec;
  auto canonical = fs::canonical(folder, ec);
  if (ec || canonical == canonical.root_path() || !fs::is_directory(canonical, ec)) return {};
  return canonical;
}

constexpr std::string_view kStyleSheet[] = {".css"};
// Text the page may read or write when the user picked the file.
constexpr std::string_view kTextFiles[] = {".txt", ".lrc", ".css", ".json", ".m3u", ".m3u8", ".csv", ".md"};

template <std::size_t N>
bool has_extension(const fs::path& file, const std::string_view (&extensions)[N]) {
  // The file's extension is lowered before the comparison, so the lists must hold lower-case
  // entries; "A.CSS" matches ".css".
  const std::string ext = ascii_lower(file.extension().string());
  return std::ranges::find(extensions, ext) != std::end(extensions);
}

bool is_text_file(const fs::path& file) { return has_extension(file, kTextFiles); }

// A file of the base folder's profile/, or of a profile folder's root or profile/ (profiles/<id>/…): where the
// profile cards of the identity gate find every profile's avatar before any profile is active.
bool is_profile_picture(const fs::path& base, const fs::path& file) {
  // Looks at the place alone; the caller checks that the file is an image. Below the base,
  // "profiles/bea/avatar.webp" has three parts and passes, "profiles/bea/profile/avatar.png"
  // passes by its third part, and "profiles/bea/cache/x.png" fails.
  if (!inside(base, file)) return false;
  const fs::path rel = file.lexically_relative(base);
  std::vector<fs::path> parts(rel.begin(), rel.end());
  if (parts.size() >= 2 && parts[0] == "profile") return true;
  if (parts.size() < 3 || parts[0] != "profiles") return false;
  return parts.size() == 3 || parts[2] == "profile";
}

// Optional white space of an HTTP header value.
std::string_view trim(std::string_view s) { return trim_chars(s, " \t"); }

} // namespace

// Judges by name alone, so the file need not exist and its folder matters only for ".locks". A
// true result overrides lists and picks in admit. New entries in the name list must be lower case,
// because the file name is lowered before it is compared.
bool is_protected_state_file(const fs::path& path) {
  // Names (and their temporary, backup and database companions: "<name>.tmp", "<name>-wal", …).
  static constexpr std::string_view kNames[] = {"vault.json",
                                                "profiles.json",
                                                "profile.json",
                                                "manifest.vornix",
                                                "vornix_config.json",
                                                "vornix-config.json",
                                                "global.json",
                                                "vornix-identity.json",
                                                "identity.json",
                                                "cross-db-journal.json",
                                                "active_profile.log",
                                                "vornix.instance.lock",
                                                "vornix.data.lock",
                                                "vornix-runtime.json",
                                                "vornix-health.json",
                                                "telemetry-state.json",
                                                "vornix-update-state.json",
                                                "cookies.txt",
                                                "vornix-settings.json",
                                                "pin-gate.json",
                                                "safe-mode.flag",
                                                ".profiles-migration.json",
                                                "oxe-output-profiles.json",
                                                "crash_log.txt",
                                                "crash_log_tail.txt",
                                                "pending-crash.json",
                                                ".vornix-crash.json",
                                                "update-journal.json",
                                                "delta-install.json",
                                                "install-failed.flag",
                                                "install-success.json",
                                                "update-install.log",
                                                "updater.log",
                                                "update.progress.json",
                                                "external-update-progress.json",
                                                "session_heartbeat.flag",
                                                "boot_failure_count.json",
                                                "playback-state.json",
                                                ".db-auto-healed.json",
                                                ".vornix-checkpoint.json",
                                                "blackbox.log",
                                                "peripheral.log",
                                                "telemetry-install-id",
                                                "sentinel-health.json",
                                                "optimizations.json",
                                                "tiv-cache.json",
                                                "engine_health.json",
                                                "ytdlp-health.json",
                                                "sqlite_stats.json",
                                                "system_resources.json"};
  for (const auto& part : path) {
    if (part == ".locks") return true;
  }
  const std::string name = ascii_lower(path.filename().string());
  for (std::string_view n : kNames) {
    if (name == n) return true;
    // An exact match has already returned, so a name that starts with the entry has at least one
    // more character to look at. "pin-gate.json.tmp" matches through its dot, while
    // "pin-gates.json" does not start with the entry.
    if (name.starts_with(n) && (name[n.size()] == '.' || name[n.size()] == '-')) return true;
  }
  // Databases of any name, with their journals, restore copies and backups.
  static constexpr std::string_view kDbMarks[] = {".db", ".sqlite", ".sqlite3"};
  for (std::string_view mark : kDbMarks) {
    // Searches on after a failed hit, so "a.dbx.db" is caught by its second mark. For "a.sqlite3"
    // the mark ".sqlite" is followed by "3" and fails, hence the separate ".sqlite3" entry.
    for (std::size_t at = name.find(mark); at != std::string::npos; at = name.find(mark, at + 1)) {
      const std::size_t after = at + mark.size();
      if (after == name.size() || name[after] == '.' || name[after] == '-') return true;
    }
  }
  return false;
}

PageFileRules::PageFileRules(PageFileSources sources) : sources_(std::move(sources)) {
  // The folders are read from the member, as the parameter has been moved from. A folder created
  // after this point stays unknown until new rules are built.
  base_ = canonical_folder(sources_.base_data_dir);
  active_ = canonical_folder(sources_.active_data_dir);
  music_ = canonical_folder(sources_.music_root);
  state_ = canonical_folder(sources_.state_dir);
}

bool PageFileRules::in_data_folder(const fs::path& file) const {
  // The emptiness checks matter: inside() with an empty root is true for any path.
  return (!base_.empty() && inside(base_, file)) || (!active_.empty() && inside(active_, file));
}

bool PageFileRules::in_state_folder(const fs::path& file) const { return !state_.empty() && inside(state_, file); }

// Works in a fixed order: resolve the path, refuse by kind, name and place, and only then consult
// picks and lists. Keep the refusals first, since the later branches return as soon as one of them
// matches. The result is the resolved path, which can differ from the one asked for.
std::optional<fs::path> PageFileRules::admit(const fs::path& path, PageUse use) const {
  if (path.empty() || !path.is_absolute() || path.native().find('\0') != std::string::npos) return std::nullopt;
  // Both forms are kept: asked is the path with "." and ".." folded, file has its links resolved
  // as well. The refusals below test both, so neither a link's name nor its target can slip past
  // them.
  const fs::path asked = path.lexically_normal();
  const bool writes = use == PageUse::WriteText || use == PageUse::Save;
  const bool folders = use == PageUse::Source || use == PageUse::Folder;
  std::error_code ec;
  fs::path file = fs::canonical(asked, ec);
  if (ec) {
    // Only a write may name a file that is yet to be made: its folder must exist, and a dangling link in
    // its place could carry the write elsewhere.
    if (!writes || !asked.has_filename()) return std::nullopt;
    // The parent is resolved instead of the missing file, so the new file's place is judged by its
    // real folder.
    auto parent = fs::canonical(asked.parent_path(), ec);
    if (ec || !fs::is_directory(parent, ec)) return std::nullopt;
    file = parent / asked.filename();
    // canonical() also fails for a dangling link, so a failure does not prove that the name is
    // free. symlink_status looks at the link itself, without following it.
    if (fs::is_symlink(fs::symlink_status(file, ec)) || fs::exists(file, ec)) return std::nullopt;
  } else if (fs::is_directory(file, ec) ? !folders : (use == PageUse::Folder || !fs::is_regular_file(file, ec))) {
    // An existing folder passes only for Source and Folder. Folder takes nothing else, and the
    // remaining uses need a regular file, which leaves out devices and pipes.
    return std::nullopt;
  }
  // The resolved path catches a harmless name that links to a state file, such as "leak.css" to
  // "profiles.json". The asked path catches a link that itself bears a protected name.
  if (is_system_path(file) || is_protected_state_file(file) || is_protected_state_file(asked)) return std::nullopt;
  // Where it is decides before any list or pick: the state folder is never the page's, and the data folders never
  // receive what the page writes or takes in.
  if (in_state_folder(file) || in_state_folder(asked)) return std::nullopt;
  const bool in_data = in_data_folder(file) || in_data_folder(asked);
  // The one place of a data folder the page writes: its own style sheets, never anything picked.
  const bool own_sheet = !base_.empty() && inside(base_ / "themes", file) && has_extension(file, kStyleSheet);
  // Within a data folder, writing and taking in stop here even for a picked path. The exception is
  // WriteText on a ".css" file under the base folder's themes, which may also be a file not yet
  // made.
  if (in_data && (writes || folders) && !(use == PageUse::WriteText && own_sheet)) return std::nullopt;

  // An unset callback counts as "not picked". The question is put with the resolved path, so the
  // callback has to know picks in that form.
  const auto picked = [&](PickKind kind) { return sources_.picked_by_user && sources_.picked_by_user(file, kind); };
  // A pick in a data folder counts only in the places below: a command's error or a view would show the page a
  // state file's bytes. The program's own backups are taken in from there.
  const bool opened = !in_data && picked(PickKind::Open);
  // Being in the backups folder is not enough; the user must also have picked the file to open.
  const bool own_backup = in_data && picked(PickKind::Open) &&
                          ((!base_.empty() && inside(base_ / "backups", file)) ||
                           (!active_.empty() && inside(active_ / "backups", file)));
  // The uses of commands and writes end in this switch. View and ReadText leave it and go on to
  // the lists below.
  switch (use) {
  case PageUse::Open: return opened || own_backup ? std::optional(file) : std::nullopt;
  case PageUse::Save: return picked(PickKind::Save) ? std::optional(file) : std::nullopt;
  case PageUse::WriteText:
    // The page's own style sheet needs no pick. Anything else needs a Save pick and an extension
    // from the text list.
    return own_sheet || (picked(PickKind::Save) && is_text_file(file)) ? std::optional(file) : std::nullopt;
  // Files and folders under the music root need no pick here. A music root that lies within a data
  // folder gives nothing, because the place check above has already refused it.
  case PageUse::Source:
    return opened || picked(PickKind::Folder) || (!music_.empty() && inside(music_, file)) ? std::optional(file) : std::nullopt;
  case PageUse::Folder: return picked(PickKind::Folder) ? std::optional(file) : std::nullopt;
  case PageUse::View:
  case PageUse::ReadText: break;
  }

  // Only View and ReadText get this far, so text means ReadText.
  const bool text = use != PageUse::View;
  if (!base_.empty() && inside(base_ / "themes", file) && has_extension(file, kStyleSheet)) return file;
  if (opened && (!text || is_text_file(file))) return file;
  // What follows is for viewing alone: playlists, wallpapers, profile pictures and library files
  // are not handed out as text.
  if (text) return std::nullopt;

  if (!base_.empty() && inside(base_ / "playlists", file)) return file;
  // The type is taken from the path, so a picture is whatever has a picture's name; the bytes are
  // not read.
  const std::string_view mime = mime_for_path(file.native());
  const bool picture = mime.starts_with("image/");
  // A wallpaper may also be a video the page plays behind the window.
  if (!active_.empty() && inside(active_ / "wallpaper", file) && (picture || mime.starts_with("video/"))) return file;
  // The active profile's "profile" folder is checked at any depth, the other profiles only through
  // is_profile_picture. A video passes as wallpaper but not here.
  if (picture && ((!active_.empty() && inside(active_ / "profile", file)) || (!base_.empty() && is_profile_picture(base_, file))))
    return file;
  if (sources_.named_by_library) {
    // The resolved path is tried first. The protected names and the state folder were refused
    // earlier, so a row naming such a file does not open it.
    if (sources_.named_by_library(file)) return file;
    // A row may name the file through a linked folder above it; never through a link that is the file.
    if (asked != file && !fs::is_symlink(fs::symlink_status(asked, ec)) &&
        fs::weakly_canonical(asked.parent_path(), ec) / asked.filename() == file && sources_.named_by_library(asked))
      return file;
  }
  return std::nullopt;
}

// Gives a path in normal form, not a permission: "/%2Fhome%2F..%2Fetc%2Fpasswd" becomes
// "/etc/passwd", and admit has to judge it.
std::optional<fs::path> asset_request_path(std::string_view url_path) {
  std::string decoded;
  decoded.reserve(url_path.size());
  for (std::size_t i = 0; i < url_path.size(); ++i) {
    char c = url_path[i];
    // Two more characters must follow the percent sign. A cut-off or non-hexadecimal escape stays
    // in the text as it is.
    if (c == '%' && i + 2 < url_path.size()) {
      unsigned v = 0;
      const auto [end, ec] = std::from_chars(url_path.data() + i + 1, url_path.data() + i + 3, v, 16);
      if (ec == std::errc{} && end == url_path.data() + i + 3) {
        c = static_cast<char>(v);
        i += 2;
      }
    }
    decoded.push_back(c);
  }
  // Checked after decoding, because "%00" turns into a zero byte only there.
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  // "/" + encodeURIComponent("/home/x") decodes to "//home/x".
  std::string_view p = decoded;
  while (p.size() > 1 && p[0] == '/' && p[1] == '/') p.remove_prefix(1);
  if (p.empty() || p.front() != '/' || p == "/") return std::nullopt;
  return fs::path(std::string(p)).lexically_normal();
}

// A header that is absent, malformed or in another unit gives the whole file with status 200; a
// well-formed range that selects nothing gives 416. The chunk limit shortens 206 answers only, and
// 0 turns it off. Offsets are inclusive at both ends, hence the + 1 in the length.
RangePlan plan_range(std::optional<std::string_view> range_header, std::uint64_t size, std::uint64_t max_chunk) {
  const RangePlan whole{.status = 200, .offset = 0, .length = size};
  if (!range_header) return whole;
  auto h = trim(*range_header);
  if (h.substr(0, 6) != "bytes=") return whole;
  h = trim(h.substr(6));
  if (h.find(',') != std::string_view::npos) return whole; // several ranges: the whole file instead
  const auto dash = h.find('-');
  if (dash == std::string_view::npos) return whole;
  const auto first_text = trim(h.substr(0, dash));
  const auto last_text = trim(h.substr(dash + 1));
  std::uint64_t first = 0, last = 0;
  const RangePlan unsatisfiable{.status = 416, .offset = 0, .length = 0,
                                .content_range = "bytes */" + std::to_string(size)};
  // The suffix form asks for the last n bytes: "bytes=-30" of 100 gives 70 to 99. A suffix longer
  // than the file starts at 0 instead of wrapping below zero.
  if (first_text.empty()) {
    const auto n = parse_u64(last_text);
    if (!n) return whole;
    if (*n == 0 || size == 0) return unsatisfiable;
    first = *n >= size ? 0 : size - *n;
    last = size - 1;
  } else {
    const auto f = parse_u64(first_text);
    if (!f) return whole;
    first = *f;
    if (last_text.empty()) {
      // For an empty file size - 1 would wrap around, so 0 stands in; the check on first below
      // then answers 416.
      last = size == 0 ? 0 : size - 1;
    } else {
      const auto l = parse_u64(last_text);
      if (!l || *l < first) return whole;
      // An end past the file is cut back: "50-500" of 100 becomes 50 to 99.
      last = std::min(*l, size == 0 ? 0 : size - 1);
    }
    if (first >= size) return unsatisfiable;
  }
  // The shortened end also goes into Content-Range, which tells the client where to continue. With
  // a limit of 4 MiB, "bytes=0-" on 10 MiB ends at 4194303.
  if (max_chunk > 0 && last - first + 1 > max_chunk) last = first + max_chunk - 1;
  return RangePlan{.status = 206,
                   .offset = first,
                   .length = last - first + 1,
                   .content_range = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                    std::to_string(size)};
}

// Allowing the Range request header lets a cross-origin preflight pass, and exposing Content-Range
// lets script read the answer. Content-Range is added when the plan has one, so a plain 200 goes
// without it.
HeaderList asset_answer_headers(std::string_view app_origin, const std::optional<std::string>& content_range) {
  HeaderList headers{{"Access-Control-Allow-Origin", std::string(app_origin)},
                     {"Access-Control-Allow-Methods", "GET, HEAD, OPTIONS"},
                     {"Access-Control-Allow-Headers", "Range"},
                     {"Access-Control-Expose-Headers", "Accept-Ranges, Content-Length, Content-Range"},
                     {"Vary", "Origin"},
                     {"Accept-Ranges", "bytes"}};
  if (content_range) headers.emplace_back("Content-Range", *content_range);
  return headers;
}

} // namespace vornix::assets
