// GTK's dialogs. They are made, run and destroyed on the default main context's thread, the window's loop.

#include <gtk/gtk.h>

#include <future>

#include "vornix/dialogs/dialogs.hpp"

namespace vornix::dialogs {
namespace fs = std::filesystem;

namespace {

// The window the dialog belongs to: the first visible top-level one that is not itself a dialog.
GtkWindow* parent_window() {
  // The caller owns the list but not the windows in it, so only the list is freed. With no visible
  // window that fits, the result is null and the dialog opens without a parent.
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* it = windows; it != nullptr && found == nullptr; it = it->next) {
    auto* w = GTK_WINDOW(it->data);
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && !GTK_IS_DIALOG(w)) found = w;
  }
  g_list_free(windows);
  return found;
}

// Runs fn where GTK may be used and returns its result to the calling thread. A worker queues the
// job on the default context and blocks until it has run, so that context's loop must be turning
// for the call to return.
template <class T>
Result<T> on_main_loop(std::function<Result<T>()> fn) {
  // The loop's own thread calls fn directly. If it queued the job and waited, it would block the
  // very loop that has to run it.
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  // std::function needs a copyable callable and a promise can only be moved, so the lambda holds
  // it through a shared_ptr.
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto answer = promise->get_future();
  auto* job = new std::function<void()>([promise, fn = std::move(fn)] { promise->set_value(fn()); });
  // The source runs once. GLib calls the last function when it drops the source, and that frees
  // the job. The default priority puts it ahead of ordinary idle work.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  // The user takes as long as they like.
  return answer.get();
}

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
  case MessageKind::Warning: return GTK_MESSAGE_WARNING;
  case MessageKind::Error: return GTK_MESSAGE_ERROR;
  case MessageKind::Info: break;
  }
  return GTK_MESSAGE_INFO;
}

// True only for the OK and Yes buttons. Closing the window gives another response code and so
// counts as false, even on a box that has just an OK button.
Result<bool> run_message(const MessageRequest& request) {
  // The text goes in as an argument of "%s", so a message such as "100% listo" is shown as it is
  // and not read as a format.
  GtkWidget* box = gtk_message_dialog_new(parent_window(), GTK_DIALOG_MODAL, message_type(request.kind), GTK_BUTTONS_NONE, "%s",
                                          request.message.c_str());
  gtk_window_set_title(GTK_WINDOW(box), request.title.empty() ? "Vornix" : request.title.c_str());
  switch (request.buttons) {
  case MessageButtons::Ok: gtk_dialog_add_button(GTK_DIALOG(box), "Aceptar", GTK_RESPONSE_OK); break;
  case MessageButtons::OkCancel:
    gtk_dialog_add_buttons(GTK_DIALOG(box), "Cancelar", GTK_RESPONSE_CANCEL, "Aceptar", GTK_RESPONSE_OK, nullptr);
    break;
  case MessageButtons::YesNo:
    gtk_dialog_add_buttons(GTK_DIALOG(box), "No", GTK_RESPONSE_NO, "Sí", GTK_RESPONSE_YES, nullptr);
    break;
  }
  const gint response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  return response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
}

// A cancelled or closed chooser gives an empty list, not an error, so callers tell the two
// outcomes apart by size.
Result<std::vector<fs::path>> run_chooser(const PickRequest& request) {
  const GtkFileChooserAction action = request.kind == PickKind::Save     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : request.kind == PickKind::Folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                         : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = request.kind == PickKind::Save ? "Guardar" : request.kind == PickKind::Folder ? "Elegir" : "Abrir";
  GtkWidget* dialog = gtk_file_chooser_dialog_new(request.title.empty() ? nullptr : request.title.c_str(), parent_window(),
                                                  action, "Cancelar", GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // GTK does not allow multiple selection in save mode, so the request's flag is ignored there.
  gtk_file_chooser_set_select_multiple(chooser, request.multiple && request.kind != PickKind::Save);
  if (request.kind == PickKind::Save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  for (const auto& filter : request.filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    // Extensions come without the dot: "mp3" becomes the pattern "*.mp3".
    for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, f); // takes the floating reference
  }
  if (!request.default_path.empty()) {
    std::error_code ec;
    // With the error_code overload, a path that is missing or cannot be read counts as no folder
    // instead of throwing.
    if (fs::is_directory(request.default_path, ec)) {
      gtk_file_chooser_set_current_folder(chooser, request.default_path.c_str());
    } else if (request.kind == PickKind::Save) {
      // For a save, "/m/lista.m3u" opens "/m" and proposes "lista.m3u". A bare "lista.m3u" has no
      // parent, so only the name is set.
      if (request.default_path.has_parent_path())
        gtk_file_chooser_set_current_folder(chooser, request.default_path.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, request.default_path.filename().c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, request.default_path.c_str());
    }
  }
  std::vector<fs::path> chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    // Each name is copied into a path before the list and its strings are freed.
    for (GSList* it = names; it != nullptr; it = it->next) chosen.emplace_back(static_cast<const char*>(it->data));
    g_slist_free_full(names, g_free);
  }
  // gtk_dialog_run leaves the dialog alive, and the chooser is that same widget, so it is
  // destroyed only after the names have been read.
  gtk_widget_destroy(dialog);
  return chosen;
}

class GtkDialogHost final : public DialogHost {
public:
  Result<bool> message(const MessageRequest& request) override {
    return on_main_loop<bool>([request] { return run_message(request); });
  }
  Result<std::vector<fs::path>> pick(const PickRequest& request) override {
    return on_main_loop<std::vector<fs::path>>([request] { return run_chooser(request); });
  }
};

} // namespace

std::shared_ptr<DialogHost> make_gtk_dialog_host() { return std::make_shared<GtkDialogHost>(); }

} // namespace vornix::dialogs
