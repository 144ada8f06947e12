#pragma once

// What the start has to tell the user but could not show: set-up runs before the page listens, so an event sent
// then is lost. The page asks for these once it runs (get_start_notices_cmd) and shows each; they stay for the
// whole run, since what they tell stays true. Any thread.

#include <string>
#include <tuple>
#include <vector>

#include "vornix/base/json.hpp"

namespace vornix {

// The form of the page's user notices: level "warn" or "info", the text in Spanish, and what it is about.
struct StartNotice {
  std::string level = "warn";
  std::string message;
  std::string source;

  friend bool operator==(const StartNotice&, const StartNotice&) = default;
};

// Kept once: the same notice again is not added.
void hold_start_notice(StartNotice notice);
[[nodiscard]] std::vector<StartNotice> start_notices();
// Forgets them all (a test's next start).
void clear_start_notices();

} // namespace vornix

template <>
struct vornix::json::Record<vornix::StartNotice> {
  static constexpr std::string_view name = "StartNotice";
  static constexpr auto fields = std::tuple{json::required("level", &StartNotice::level),
                                            json::required("message", &StartNotice::message),
                                            json::required("source", &StartNotice::source)};
};
