#pragma once

// The dialog plug-in: message boxes and the open, save and folder choosers the page asks for.
//
// A host shows them and waits for the answer: GTK's file chooser on the window's main loop, or, under the
// test bridge while VORNIX_E2E is 1, a script of answers queued by the test. One host is installed for the
// process; without one every dialog fails with kNoDialogHost. Every path the user picks is registered with
// the path guard before it is handed back, so the page may read the picked file afterwards.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/core/path_guard.hpp"

namespace vornix::dialogs {

inline constexpr std::string_view kNoDialogHost = "No hay ventana para mostrar el diálogo";

enum class MessageKind : std::uint8_t { Info, Warning, Error };
enum class MessageButtons : std::uint8_t { Ok, OkCancel, YesNo };

struct MessageRequest {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  MessageButtons buttons = MessageButtons::Ok;
};

enum class PickKind : std::uint8_t { Open, Save, Folder };

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions; // without the dot: "mp3", "m3u8"
};

struct PickRequest {
  PickKind kind = PickKind::Open;
  std::string title;
  std::vector<FileFilter> filters;
  bool multiple = false;              // open and folder only
  std::filesystem::path default_path; // a folder to start in, or (save) a suggested file
};

[[nodiscard]] std::string_view pick_kind_name(PickKind kind); // "open", "save", "folder"
// The kind the path guard keeps with the pick: what the picked path may then be used for.
[[nodiscard]] vornix::PickKind guard_pick_kind(PickKind kind);

// Shows one dialog and waits for it. Any thread; each host carries the work to where it must run.
class DialogHost {
public:
  virtual ~DialogHost() = default;
  // True for OK or Yes; false for Cancel, No or a box closed without an answer.
  [[nodiscard]] virtual Result<bool> message(const MessageRequest& request) = 0;
  // The chosen paths, absolute; empty when the user cancelled.
  [[nodiscard]] virtual Result<std::vector<std::filesystem::path>> pick(const PickRequest& request) = 0;
};

// Process-wide. A null host removes the installed one.
void install_dialog_host(std::shared_ptr<DialogHost> host);
[[nodiscard]] std::shared_ptr<DialogHost> installed_dialog_host();

// GTK's message dialog and file chooser, shown over the window on the default main context's loop. A call
// from another thread waits there until the user answers; a call on the loop's thread runs a nested loop.
[[nodiscard]] std::shared_ptr<DialogHost> make_gtk_dialog_host();

// One answer a test prepares for the next dialog.
struct ScriptedAnswer {
  std::string kind;                         // "message", "open", "save" or "folder"
  bool accept = true;                       // message: OK/Yes; a pick: false cancels it
  std::vector<std::filesystem::path> paths; // a pick's answer
};

// Answers dialogs from a queue, first in first out. A message with nothing queued is accepted (a notice
// needs no script); a pick with nothing queued, or an answer prepared for another kind of dialog, fails
// with a text that names both, so a test that forgot to prepare it sees why.
class ScriptedDialogHost final : public DialogHost {
public:
  void push(ScriptedAnswer answer);
  [[nodiscard]] std::size_t pending() const;
  [[nodiscard]] Result<bool> message(const MessageRequest& request) override;
  [[nodiscard]] Result<std::vector<std::filesystem::path>> pick(const PickRequest& request) override;

private:
  [[nodiscard]] std::optional<ScriptedAnswer> take();
  mutable std::mutex mutex_;
  std::deque<ScriptedAnswer> answers_;
};

// Reads a test's answer: {"kind":"folder","paths":["/abs/dir"]}, {"kind":"message","accept":false},
// {"kind":"open","accept":false}. Paths must be absolute.
[[nodiscard]] Result<ScriptedAnswer> parse_scripted_answer(std::string_view json_text);

// The plug-in's operations through the installed host.
[[nodiscard]] Result<bool> show_message(const MessageRequest& request);
// Registers every chosen path with `guard` (PathGuard::register_picked_path, with the dialog's kind) and returns them with their
// tokens; a path the guard refuses fails the whole pick with the guard's text and registers nothing further.
struct Pick {
  std::filesystem::path path;
  std::string token;
};
[[nodiscard]] Result<std::vector<Pick>> pick_paths(Guarded<PathGuard>& guard, const PickRequest& request);
[[nodiscard]] Result<std::vector<Pick>> pick_paths(DialogHost& host, Guarded<PathGuard>& guard, const PickRequest& request);

} // namespace vornix::dialogs
