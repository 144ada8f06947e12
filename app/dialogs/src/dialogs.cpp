/*
 * Sends dialog requests to the installed host and turns the paths it returns into picks with
 * tokens from the path guard. The host sits in one process-wide slot behind a mutex; show_message
 * and the shorter pick_paths fetch it from there and fail when it is empty. For tests,
 * parse_scripted_answer checks a JSON answer, which is then pushed to a ScriptedDialogHost and
 * used up from the front of its queue by message and pick.
 */
#include "vornix/dialogs/dialogs.hpp"

#include <fmt/format.h>

#include "vornix/base/json.hpp"

namespace vornix::dialogs {
namespace fs = std::filesystem;

namespace {

// The answer as it stands in the JSON, with paths still plain strings; parse_scripted_answer
// checks it and converts it.
struct AnswerText {
  std::string kind;
  bool accept = true;
  std::vector<std::string> paths;
};

struct HostSlot {
  std::mutex mutex;
  std::shared_ptr<DialogHost> host;
};

// A static inside the function is created on first use, and the language makes that creation
// thread-safe, so hosts can be installed at any point of start-up.
HostSlot& slot() {
  static HostSlot s;
  return s;
}

bool is_known_kind(std::string_view kind) { return kind == "message" || kind == "open" || kind == "save" || kind == "folder"; }

} // namespace
} // namespace vornix::dialogs

template <>
struct vornix::json::Record<vornix::dialogs::AnswerText> {
  using T = vornix::dialogs::AnswerText;
  static constexpr std::string_view name = "DialogAnswer";
  // Only "kind" must be present; without the others the defaults hold, so {"kind":"message"} is an
  // accepted message.
  static constexpr auto fields = std::tuple{json::required("kind", &T::kind), json::member("accept", &T::accept),
                                            json::member("paths", &T::paths)};
};

namespace vornix::dialogs {

vornix::PickKind guard_pick_kind(PickKind kind) {
  switch (kind) {
  case PickKind::Open: return vornix::PickKind::Open;
  case PickKind::Save: return vornix::PickKind::Save;
  case PickKind::Folder: return vornix::PickKind::Folder;
  }
  // Reached only for a value outside the enumeration.
  return vornix::PickKind::Open;
}

std::string_view pick_kind_name(PickKind kind) {
  switch (kind) {
  case PickKind::Open: return "open";
  case PickKind::Save: return "save";
  case PickKind::Folder: return "folder";
  }
  return "open";
}

void install_dialog_host(std::shared_ptr<DialogHost> host) {
  std::lock_guard lock(slot().mutex);
  slot().host = std::move(host);
}

// Hands out a shared copy, so the slot is not locked while a dialog is open, and a host replaced
// meanwhile lives until its caller is done.
std::shared_ptr<DialogHost> installed_dialog_host() {
  std::lock_guard lock(slot().mutex);
  return slot().host;
}

// ---- the script -------------------------------------------------------------------------------

void ScriptedDialogHost::push(ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

std::size_t ScriptedDialogHost::pending() const {
  std::lock_guard lock(mutex_);
  return answers_.size();
}

// Locks the mutex itself, so it must not be called with the lock held: std::mutex is not
// recursive. That is why message closes its block first.
std::optional<ScriptedAnswer> ScriptedDialogHost::take() {
  std::lock_guard lock(mutex_);
  if (answers_.empty()) return std::nullopt;
  ScriptedAnswer front = std::move(answers_.front());
  answers_.pop_front();
  return front;
}

Result<bool> ScriptedDialogHost::message(const MessageRequest&) {
  {
    std::lock_guard lock(mutex_);
    // A notice the test did not prepare is simply accepted; a prepared pick stays for its own dialog.
    if (answers_.empty() || answers_.front().kind != "message") return true;
  }
  return take()->accept;
}

Result<std::vector<fs::path>> ScriptedDialogHost::pick(const PickRequest& request) {
  const std::string_view wanted = pick_kind_name(request.kind);
  auto answer = take();
  if (!answer) return fail(fmt::format("ninguna respuesta preparada para el diálogo «{}»", wanted));
  // The answer has already left the queue here, so a mismatch uses it up.
  if (answer->kind != wanted)
    return fail(fmt::format("la respuesta preparada es para el diálogo «{}», no para «{}»", answer->kind, wanted));
  if (!answer->accept) return std::vector<fs::path>{};
  // A single pick keeps the first path and drops the rest without an error.
  if (!request.multiple && answer->paths.size() > 1) answer->paths.resize(1);
  return std::move(answer->paths);
}

Result<ScriptedAnswer> parse_scripted_answer(std::string_view json_text) {
  auto text = TRY_CTX("respuesta de diálogo", json::from_text<AnswerText>(json_text));
  if (!is_known_kind(text.kind)) return fail(fmt::format("tipo de diálogo desconocido: {}", text.kind));
  ScriptedAnswer answer{.kind = std::move(text.kind), .accept = text.accept, .paths = {}};
  for (auto& p : text.paths) {
    fs::path path(p);
    if (!path.is_absolute()) return fail(fmt::format("la ruta de la respuesta debe ser absoluta: {}", p));
    answer.paths.push_back(std::move(path));
  }
  // Without this check, pick would return an empty list for an accepted answer, which means a
  // cancelled dialog.
  if (answer.accept && answer.kind != "message" && answer.paths.empty())
    return fail("una respuesta aceptada necesita al menos una ruta");
  return answer;
}

// ---- the operations ---------------------------------------------------------------------------

Result<bool> show_message(const MessageRequest& request) {
  auto host = installed_dialog_host();
  if (!host) return fail(std::string(kNoDialogHost));
  return host->message(request);
}

Result<std::vector<Pick>> pick_paths(DialogHost& host, Guarded<PathGuard>& guard, const PickRequest& request) {
  auto chosen = TRY(host.pick(request));
  std::vector<Pick> picks;
  picks.reserve(chosen.size());
  for (auto& path : chosen) {
    // The guard is locked for one registration at a time, and only after the host has returned, so
    // it is not held while the user is choosing.
    auto locked = TRY(guard.lock());
    auto token = locked->register_picked_path(path, guard_pick_kind(request.kind));
    // Paths registered in earlier rounds stay registered, though the caller receives only the
    // error.
    if (!token) return fail(token.error().text());
    picks.push_back(Pick{.path = std::move(path), .token = std::move(*token)});
  }
  return picks;
}

Result<std::vector<Pick>> pick_paths(Guarded<PathGuard>& guard, const PickRequest& request) {
  auto host = installed_dialog_host();
  if (!host) return fail(std::string(kNoDialogHost));
  return pick_paths(*host, guard, request);
}

} // namespace vornix::dialogs
