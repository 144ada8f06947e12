#pragma once

// Two small outlets of the ingest pipeline: the user's post-ingest script and the notices about
// background work the user did not watch ("vornix-user-notice").

#include <filesystem>
#include <string>
#include <string_view>

#include "vornix/base/json.hpp"

namespace vornix {

class Application;
class EventSink;

inline constexpr std::string_view kUserNoticeEvent = "vornix-user-notice";

struct UserNotice {
  std::string level = "warn";
  std::string message;
  std::string source = "ingest";
};

template <>
struct json::Record<UserNotice> {
  static constexpr std::string_view name = "UserNotice";
  static constexpr auto fields = std::tuple{json::required("level", &UserNotice::level),
                                            json::required("message", &UserNotice::message),
                                            json::required("source", &UserNotice::source)};
};

// Starts the configured script with the audio file as its one argument and does not wait: the script
// is run directly (no shell, no PATH search) in a session of its own with its output going to
// /dev/null; a thread of ours reaps it. Nothing configured: nothing happens, nothing is logged.
// Never fails; a missing path and a failed start are logged.
void run_post_ingest_script(const std::filesystem::path& data_dir, const std::string& audio_file);

// Any thread; never fails.
void emit_user_notice(Application& app, std::string message);
void emit_user_notice(EventSink& events, std::string message);

} // namespace vornix
