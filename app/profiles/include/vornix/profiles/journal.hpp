#pragma once

// The switch journal {data folder}/core/active_profile.log: one compact JSON line per phase a profile
// switch reached. A finished switch deletes it, so a journal found at start-up is an interrupted switch.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

inline constexpr std::string_view kSwitchJournalFileName = "active_profile.log";
inline constexpr std::string_view kJournalLastLineContext = "parsear última línea del journal de perfil";

struct TransitionPhase {
  struct Start {
    std::optional<std::string> from_profile_id;
    std::string to_profile_id;
    friend bool operator==(const Start&, const Start&) = default;
  };
  struct AudioCleaned {
    friend bool operator==(const AudioCleaned&, const AudioCleaned&) = default;
  };
  struct VaultWiped {
    friend bool operator==(const VaultWiped&, const VaultWiped&) = default;
  };
  struct DbMounted {
    std::string profile_id;
    friend bool operator==(const DbMounted&, const DbMounted&) = default;
  };
  struct Complete {
    std::string profile_id;
    friend bool operator==(const Complete&, const Complete&) = default;
  };
  using Kind = std::variant<Start, AudioCleaned, VaultWiped, DbMounted, Complete>;
  Kind kind;

  friend bool operator==(const TransitionPhase&, const TransitionPhase&) = default;
};

// "start", "audio_cleaned", "vault_wiped", "db_mounted", "complete".
[[nodiscard]] std::string_view transition_phase_name(const TransitionPhase& phase);

struct ProfileJournalEntry {
  std::string at; // RFC 3339, UTC
  TransitionPhase phase;

  friend bool operator==(const ProfileJournalEntry&, const ProfileJournalEntry&) = default;
};

// {data folder}/core/active_profile.log
[[nodiscard]] std::filesystem::path switch_journal_path(const std::filesystem::path& data_dir);

// One line of the journal (without its line feed) as an entry; the JSON reader's message on failure.
[[nodiscard]] Result<ProfileJournalEntry> parse_journal_line(std::string_view line);

// Creates core/, stamps `at` with the clock's now and appends the compact line and "\n" in one write.
// Open failure: "abrir journal {path}" around the cause.
[[nodiscard]] Status append_switch_journal(const std::filesystem::path& data_dir, const TransitionPhase& phase,
                                           const Clock& clock = system_clock());
// Deletes the journal when it exists.
[[nodiscard]] Status clear_switch_journal(const std::filesystem::path& data_dir);
// The last non-blank line as an entry; none for a missing or blank journal. A last line that does not
// parse fails with "parsear última línea del journal de perfil" around the reader's message.
[[nodiscard]] Result<std::optional<ProfileJournalEntry>> read_last_journal_entry(const std::filesystem::path& data_dir);

// An interrupted switch as the journal tells it.
struct GhostRecovery {
  std::string target_profile_id;
  std::string last_phase; // the last entry's phase name, "unknown" when it could not be read again
  std::optional<std::string> from_profile_id;

  friend bool operator==(const GhostRecovery&, const GhostRecovery&) = default;
};

// The ghost-recovery rule: none for no journal, a blank one or one that ends with "complete"; the
// target of the switch otherwise. Fails as read_last_journal_entry does. Reads only.
[[nodiscard]] Result<std::optional<GhostRecovery>> detect_ghost_recovery(const std::filesystem::path& data_dir);

// "transición incompleta detectada hacia {target} (fase: {last phase})", the breadcrumb's text.
[[nodiscard]] std::string ghost_recovery_breadcrumb(const GhostRecovery& ghost);

} // namespace vornix

namespace vornix::json {

template <>
struct Codec<TransitionPhase> {
  static std::string_view expecting() { return "enum TransitionPhase"; }
  static bool read(const Value& v, TransitionPhase& out, Fail& f);
  static void write(Writer& w, const TransitionPhase& phase);
};

template <>
struct Record<ProfileJournalEntry> {
  static constexpr std::string_view name = "ProfileJournalEntry";
  static constexpr auto fields =
      std::tuple{required("at", &ProfileJournalEntry::at), required("phase", &ProfileJournalEntry::phase)};
};

} // namespace vornix::json
