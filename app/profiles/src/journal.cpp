/*
 * Records how far a profile switch has got, one JSON line per phase, and reads the lines back to
 * find a switch that stopped midway. The codec writes phases without data as bare strings and
 * phases with data as one-key objects. Recovery parses the last non-blank line and, unless it is
 * the complete phase, reports the profile the switch was heading for, walking back to a start line
 * when the last phase carries no id. Since it parses what the append step wrote, reading, writing
 * and the phase name table must agree on spelling and order.
 */
#include "vornix/profiles/journal.hpp"

#include <fmt/format.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/private_folders.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"
#include "vornix/platform/folders.hpp"

namespace vornix {

namespace fs = std::filesystem;

namespace {

// Holds the decoded body of a start phase until it has parsed in full; it is then moved into the
// variant, so a failed read leaves the output phase as it was.
struct StartFields {
  // Empty values are written as null by the codec.
  std::optional<std::string> from_profile_id;
  std::string to_profile_id;
};
struct DbMountedFields {
  std::string profile_id;
};
struct CompleteFields {
  std::string profile_id;
};

// Shown in the error for an unknown phase. A new phase has to be added here, in both codec
// directions and in the name table of transition_phase_name.
constexpr std::string_view kVariants = "`start`, `audio_cleaned`, `vault_wiped`, `db_mounted`, `complete`";

} // namespace
} // namespace vornix

namespace vornix::json {

template <>
struct Record<vornix::StartFields> {
  static constexpr std::string_view name = "variant TransitionPhase::Start";
  // Recovery takes its target from to_profile_id, so that field is required, while from_profile_id
  // may be empty.
  static constexpr auto fields = std::tuple{member("from_profile_id", &vornix::StartFields::from_profile_id),
                                            required("to_profile_id", &vornix::StartFields::to_profile_id)};
};
template <>
struct Record<vornix::DbMountedFields> {
  static constexpr std::string_view name = "variant TransitionPhase::DbMounted";
  static constexpr auto fields = std::tuple{required("profile_id", &vornix::DbMountedFields::profile_id)};
};
template <>
struct Record<vornix::CompleteFields> {
  static constexpr std::string_view name = "variant TransitionPhase::Complete";
  static constexpr auto fields = std::tuple{required("profile_id", &vornix::CompleteFields::profile_id)};
};

// Accepts a string for a phase without data, or an object whose one key names the phase.
// "vault_wiped" gives VaultWiped; {"db_mounted":{"profile_id":"a"}} gives DbMounted with id a. On
// false, out is unchanged.
bool Codec<vornix::TransitionPhase>::read(const Value& v, vornix::TransitionPhase& out, Fail& f) {
  using P = vornix::TransitionPhase;
  if (v.is_string()) {
    if (v.text == "audio_cleaned") {
      out.kind = P::AudioCleaned{};
      return true;
    }
    if (v.text == "vault_wiped") {
      out.kind = P::VaultWiped{};
      return true;
    }
    // These phases exist but need a body, so a bare string gets a type error naming the variant
    // instead of "unknown variant".
    if (v.text == "start") f = invalid_type(v, "struct variant TransitionPhase::Start");
    else if (v.text == "db_mounted") f = invalid_type(v, "struct variant TransitionPhase::DbMounted");
    else if (v.text == "complete") f = invalid_type(v, "struct variant TransitionPhase::Complete");
    else f = custom_fail(fmt::format("unknown variant `{}`, expected one of {}", v.text, vornix::kVariants), v.end);
    return false;
  }
  if (!v.is_object()) {
    f = invalid_type(v, expecting());
    return false;
  }
  // An empty object names no phase and two keys would be ambiguous. The check also guarantees that
  // front() below has an element.
  if (v.members.size() != 1) {
    f = invalid_value(v, "map with a single key");
    return false;
  }
  const auto& m = v.members.front();
  if (m.key == "start") {
    vornix::StartFields s;
    if (!Codec<vornix::StartFields>::read(m.value, s, f)) return false;
    out.kind = P::Start{.from_profile_id = std::move(s.from_profile_id), .to_profile_id = std::move(s.to_profile_id)};
    return true;
  }
  if (m.key == "db_mounted") {
    vornix::DbMountedFields s;
    if (!Codec<vornix::DbMountedFields>::read(m.value, s, f)) return false;
    out.kind = P::DbMounted{.profile_id = std::move(s.profile_id)};
    return true;
  }
  if (m.key == "complete") {
    vornix::CompleteFields s;
    if (!Codec<vornix::CompleteFields>::read(m.value, s, f)) return false;
    out.kind = P::Complete{.profile_id = std::move(s.profile_id)};
    return true;
  }
  // Phases without data are also accepted as a key with a null value, such as
  // {"audio_cleaned":null}, although write() emits the bare string.
  if (m.key == "audio_cleaned" || m.key == "vault_wiped") {
    if (m.value.is_null()) {
      // Both arms are wrapped in P::Kind because the two phase structs are different types and the
      // conditional operator needs a common one.
      out.kind = m.key == "audio_cleaned" ? P::Kind{P::AudioCleaned{}} : P::Kind{P::VaultWiped{}};
      return true;
    }
    f = invalid_type(m.value, "unit variant");
    return false;
  }
  f = custom_fail(fmt::format("unknown variant `{}`, expected one of {}", m.key, vornix::kVariants), m.key_end);
  return false;
}

// Inverse of read(). A start phase without a previous profile becomes
// {"start":{"from_profile_id":null,"to_profile_id":"b"}}.
void Codec<vornix::TransitionPhase>::write(Writer& w, const vornix::TransitionPhase& phase) {
  using P = vornix::TransitionPhase;
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        // The branches must be if constexpr: the lambda is instantiated for each alternative, and
        // the fields used further down don't exist in these two.
        if constexpr (std::is_same_v<K, P::AudioCleaned>) w.string("audio_cleaned");
        else if constexpr (std::is_same_v<K, P::VaultWiped>) w.string("vault_wiped");
        else {
          w.begin_object();
          if constexpr (std::is_same_v<K, P::Start>) {
            w.key("start");
            w.begin_object();
            w.key("from_profile_id");
            if (k.from_profile_id) w.string(*k.from_profile_id);
            else w.null();
            w.key("to_profile_id");
            w.string(k.to_profile_id);
            w.end_object();
          } else {
            // DbMounted and Complete share one body shape. A further alternative needs its own
            // branch above, or it would be labelled "complete" here.
            w.key(std::is_same_v<K, P::DbMounted> ? "db_mounted" : "complete");
            w.begin_object();
            w.key("profile_id");
            w.string(k.profile_id);
            w.end_object();
          }
          w.end_object();
        }
      },
      phase.kind);
}

} // namespace vornix::json

namespace vornix {

std::string_view transition_phase_name(const TransitionPhase& phase) {
  // Indexed by the position of the alternative in the variant, so the order here must follow the
  // declaration of Kind; index 2 gives "vault_wiped".
  static constexpr std::string_view names[] = {"start", "audio_cleaned", "vault_wiped", "db_mounted", "complete"};
  return names[phase.kind.index()];
}

fs::path switch_journal_path(const fs::path& data_dir) { return platform::core_dir(data_dir) / kSwitchJournalFileName; }

Result<ProfileJournalEntry> parse_journal_line(std::string_view line) { return json::from_text<ProfileJournalEntry>(line); }

Status append_switch_journal(const fs::path& data_dir, const TransitionPhase& phase, const Clock& clock) {
  const fs::path path = switch_journal_path(data_dir);
  std::error_code ec;
  // The folder is created first so that the append also works before anything else has made it.
  make_private_directories(path.parent_path(), ec);
  if (ec) return fail(Error::from_code(ec, path_to_text(path.parent_path())));
  const ProfileJournalEntry entry{.at = rfc3339(clock.now()), .phase = phase};
  std::string line = json::to_text(entry);
  // The newline is part of the same string as the entry, so each record ends its own line, which
  // is what the backwards reader splits on.
  line.push_back('\n');
  TRY_CTX(fmt::format("abrir journal {}", path_to_text(path)), append_to_file(path, line));
  return {};
}

Status clear_switch_journal(const fs::path& data_dir) {
  const fs::path path = switch_journal_path(data_dir);
  std::error_code ec;
  // symlink_status doesn't follow links, so a dangling link still counts as present and is
  // removed. A journal that isn't there is a success.
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  // remove() returns false with no error code when the file vanished after the check, and that is
  // a success as well.
  if (!fs::remove(path, ec) && ec) return fail(Error::from_code(ec, path_to_text(path)));
  return {};
}

namespace {

// Lines from the last to the first, "\r" before "\n" dropped, blank lines skipped.
std::vector<std::string_view> non_blank_lines_backwards(std::string_view text) {
  // The views point into text, so the caller's buffer has to outlive the result.
  std::vector<std::string_view> out;
  std::size_t end = text.size();
  while (true) {
    // end is the exclusive end of the current line. For "a\nb\n" it goes 4, 3, 1 and yields an
    // empty line (skipped), "b", "a". At end 0, reached when the text starts with a newline, end -
    // 1 would wrap round and search the whole text again, so the loop would not finish.
    const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!trim_ascii_space(line).empty()) out.push_back(line);
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  return out;
}

} // namespace

// A missing file and one with nothing but blank lines both give an empty optional. A last line
// that doesn't parse is an error; no older line is tried in its place.
Result<std::optional<ProfileJournalEntry>> read_last_journal_entry(const fs::path& data_dir) {
  const fs::path path = switch_journal_path(data_dir);
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::optional<ProfileJournalEntry>{};
  auto text = TRY(read_to_string_with_retry(path));
  const auto lines = non_blank_lines_backwards(text);
  if (lines.empty()) return std::optional<ProfileJournalEntry>{};
  auto entry = TRY_CTX(std::string(kJournalLastLineContext), parse_journal_line(lines.front()));
  return std::optional<ProfileJournalEntry>(std::move(entry));
}

// With the lines start (to b) and audio_cleaned, the result has target b and last phase
// "audio_cleaned".
Result<std::optional<GhostRecovery>> detect_ghost_recovery(const fs::path& data_dir) {
  auto last = TRY(read_last_journal_entry(data_dir));
  if (!last) return std::optional<GhostRecovery>{};
  // Refers into last, which therefore has to stay alive and unmoved while phase is in use.
  const TransitionPhase& phase = last->phase;
  GhostRecovery ghost{.target_profile_id = {}, .last_phase = std::string(transition_phase_name(phase)), .from_profile_id = {}};
  // A complete line closes the switch, so nothing is left to recover.
  if (std::holds_alternative<TransitionPhase::Complete>(phase.kind)) return std::optional<GhostRecovery>{};
  if (const auto* start = std::get_if<TransitionPhase::Start>(&phase.kind)) {
    ghost.target_profile_id = start->to_profile_id;
    ghost.from_profile_id = start->from_profile_id;
    return std::optional<GhostRecovery>(std::move(ghost));
  }
  if (const auto* mounted = std::get_if<TransitionPhase::DbMounted>(&phase.kind)) {
    ghost.target_profile_id = mounted->profile_id;
    return std::optional<GhostRecovery>(std::move(ghost));
  }
  // audio_cleaned / vault_wiped: the target is named by the start line before them.
  auto text = read_to_string_with_retry(switch_journal_path(data_dir));
  if (!text) return std::optional<GhostRecovery>{};
  // Newest first, so the start line found is the nearest one and not that of an earlier switch in
  // the same file.
  for (std::string_view line : non_blank_lines_backwards(*text)) {
    auto entry = parse_journal_line(line);
    // An unreadable older line is passed over; the last line has already parsed by this point.
    if (!entry) continue;
    if (const auto* start = std::get_if<TransitionPhase::Start>(&entry->phase.kind)) {
      ghost.target_profile_id = start->to_profile_id;
      return std::optional<GhostRecovery>(std::move(ghost));
    }
  }
  // Without a start line there is no target to name, so no recovery is reported.
  return std::optional<GhostRecovery>{};
}

std::string ghost_recovery_breadcrumb(const GhostRecovery& ghost) {
  return fmt::format("transición incompleta detectada hacia {} (fase: {})", ghost.target_profile_id, ghost.last_phase);
}

} // namespace vornix
