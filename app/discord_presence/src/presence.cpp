// What the presence shows: the records, the texts cut for Discord and the activity.

#include <cmath>
#include <limits>

#include "vornix/base/text.hpp"
#include "vornix/discord_presence/presence.hpp"

#ifndef VORNIX_DISCORD_CLIENT_ID
#define VORNIX_DISCORD_CLIENT_ID ""
#endif

namespace vornix {

// A blank compiled-in id is replaced by the placeholder, which discord_client_id_usable refuses,
// so the worker waits instead of connecting with it.
std::string builtin_discord_client_id() {
  const std::string_view id = VORNIX_DISCORD_CLIENT_ID;
  return trim_white_space(id).empty() ? std::string(kDiscordPlaceholderClientId) : std::string(id);
}

bool discord_client_id_usable(std::string_view id) {
  const std::string_view t = trim_white_space(id);
  return !t.empty() && t != kDiscordPlaceholderClientId;
}

Result<DiscordPresence> parse_discord_presence(std::string_view payload) { return json::from_text<DiscordPresence>(payload); }

Result<DiscordConfigPayload> parse_discord_config(std::string_view payload) {
  return json::from_text<DiscordConfigPayload>(payload);
}

bool is_blank_text(std::string_view text) { return trim_white_space(text).empty(); }

// The limit counts code points, not bytes. 128 "é" (256 bytes) pass whole; 129 become 127 plus the
// ellipsis, which is 128 again.
std::string truncate_presence_text(std::string_view text) {
  constexpr std::size_t kMax = 128;
  if (first_code_points(text, kMax).size() == text.size()) return std::string(text);
  return std::string(first_code_points(text, kMax - 1)) + "\u2026";
}

// Decides whether an update counts as new. Position, duration, album and profile are left out, so
// a change in those alone waits for the next refresh. The separators keep a key from ever being
// empty, so a cleared key matches no track.
std::string presence_activity_key(const DiscordPresence& p) {
  return p.title + "|" + p.artist + "|" + (p.is_playing ? "true" : "false");
}

namespace {

// Whole seconds, stopping at the largest signed 64-bit value; not-a-number and negatives are 0.
std::int64_t whole_seconds(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  // Converting a double beyond the 64-bit range is undefined, so values just short of 2^63, and
  // infinity, stop here.
  if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::int64_t>::max() : out;
}

} // namespace

DiscordActivity build_discord_activity(const DiscordPresence& p, std::int64_t unix_now, bool with_assets) {
  DiscordActivity a;
  a.details = truncate_presence_text(p.title);
  const std::string artist = truncate_presence_text(p.artist);
  // The joined text is cut again because the suffix can push it past the limit; a very long artist
  // can therefore crowd out the profile name.
  a.state = p.profile_slug && !p.profile_slug->empty() ? truncate_presence_text(artist + " \u00B7 @" + *p.profile_slug) : artist;
  // A paused track gets no times, as Discord would keep counting. A NaN duration fails the
  // comparison and gets none either.
  if (p.is_playing && p.duration_secs > 1.0) {
    // With now at 1700000000, position 30.7 and duration 200.9, start is 1699999970 and end is
    // 1700000170.
    a.start = unix_now - whole_seconds(p.position_secs);
    a.end = saturating_add(*a.start, whole_seconds(p.duration_secs));
  }
  if (with_assets) {
    a.large_image = "vornix_logo";
    a.large_text = p.album && !p.album->empty() ? truncate_presence_text(*p.album) : std::string("Vornix");
  }
  return a;
}

json::Value activity_json(const DiscordActivity& a) {
  auto out = json::Value::object({{"details", json::Value(a.details)}, {"state", json::Value(a.state)}});
  // The times go out as a pair or not at all.
  if (a.start && a.end) {
    out.set("timestamps", json::Value::object({{"start", json::Value(*a.start)}, {"end", json::Value(*a.end)}}));
  }
  if (a.large_image) {
    out.set("assets", json::Value::object({{"large_image", json::Value(*a.large_image)},
                                           {"large_text", json::Value(a.large_text.value_or(""))}}));
  }
  return out;
}

std::int64_t presence_refresh_interval(int tier, bool low_battery_profile) {
  // Tier 0 keeps its 12 seconds even in the low-battery profile; the other tiers drop to 60.
  if (low_battery_profile && tier != 0) return 60;
  switch (tier) {
  case 0: return 12;
  case 1: return 20;
  default: return 60;
  }
}

} // namespace vornix
