/*
 * Decides for each drag over the web view whether the program or the page gets it, by reading the
 * drag's URI list before WebKit hears of the drag. The first motion asks the source for the list,
 * the data handler turns it into a plan and names an owner, and the drop then either hands the
 * plan to the callback or goes on to WebKit. The four signal handlers share one state object that
 * lives as long as the view. WebKit's handlers stay blocked except while a signal is being passed
 * on to them.
 */
#include "file_drop.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <string>

#include "gobject_ptr.hpp"
#include "vornix/assets/mime.hpp"
#include "vornix/logging/log.hpp"

namespace vornix::window {
namespace fs = std::filesystem;

std::optional<fs::path> local_path_from_uri(std::string_view uri) {
  if (!uri.starts_with("file:")) return std::nullopt;
  const std::string text(uri);
  gchar* host = nullptr;
  gchar* name = g_filename_from_uri(text.c_str(), &host, nullptr);
  const bool local = name != nullptr && (host == nullptr || std::string_view(host) == "localhost");
  std::optional<fs::path> path;
  if (local) path = fs::path(name);
  g_free(name);
  g_free(host);
  return path;
}

DropPlan plan_file_drop(std::string_view uri_list) {
  DropPlan plan;
  bool other_than_pictures = false;
  while (!uri_list.empty()) {
    const auto end = uri_list.find('\n');
    std::string_view line = uri_list.substr(0, end);
    // The rest moves past the newline before the line is looked at, so each continue below still
    // advances. A last line without a newline empties the rest and ends the loop.
    uri_list = end == std::string_view::npos ? std::string_view{} : uri_list.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    auto path = local_path_from_uri(line);
    if (!path || !path->is_absolute()) {
      plan.left_out.push_back({.path = std::string(line), .reason = std::string(kDroppedNotAFile)});
      continue;
    }
    *path = path->lexically_normal();
    // "/m/Disco/" has an empty filename and becomes "/m/Disco", so a folder reads the same with or
    // without its final slash. The root "/" has nothing below it to strip and stays as it is.
    if (!path->has_filename() && path->relative_path().has_parent_path()) *path = path->parent_path(); // "…/Disco/"
    std::error_code ec;
    // One such entry is enough: "a.png" with "b.mp3" is taken and both go into files. A path that
    // cannot be examined counts as no folder, without throwing, and is judged by its MIME type
    // alone.
    if (fs::is_directory(*path, ec) || !assets::mime_for_path(path->string()).starts_with("image/")) other_than_pictures = true;
    plan.files.push_back(std::move(*path));
  }
  // Lines left out do not count here, so a list of web addresses alone, or an empty one, stays
  // with the page.
  plan.take = other_than_pictures;
  return plan;
}

namespace {

// The four drag signals of a drop site, in the order the handlers below are kept.
enum Signal { Motion, Leave, Drop, DataReceived, kSignals };
// Indexed by Signal, as is the webkit array, so the names must keep the order of the enum.
constexpr std::array<const char*, kSignals> kSignalNames{"drag-motion", "drag-leave", "drag-drop", "drag-data-received"};

// One drag at a time: the one being decided (its URI list asked for), the program's, or the page's.
struct DropSite {
  enum class Owner { Deciding, Program, Page };

  GtkWidget* view = nullptr;
  std::function<void(DropPlan)> open;
  // WebKit's own handlers, kept blocked: a drag reaches them only when it is the page's.
  std::array<gulong, kSignals> webkit{};
  // True while a signal is emitted again for WebKit. That emission also reaches the handlers of
  // this site, which return at once on seeing it; without it they would forward without end.
  bool forwarding = false;

  // The reference held here keeps the context alive, so its address cannot be reused by another
  // drag and comparing pointers is enough to tell drags apart.
  GObjectPtr<GdkDragContext> drag;
  Owner owner = Owner::Page;
  DropPlan plan;
  // The last motion of a drag still being decided, given to WebKit when it turns out to be the page's.
  gint x = 0;
  gint y = 0;
  guint time = 0;
  // Dropped before its URI list arrived: finished once it has.
  std::optional<guint> drop_time;

  void reset() {
    drag.reset();
    owner = Owner::Page;
    plan = {};
    drop_time.reset();
  }

  // The signal as it came, to WebKit's handler alone.
  template <typename... Args>
  void forward(Signal signal, Args... args) {
    // The emission is synchronous: WebKit's handler has run by the time it is blocked again, and a
    // pointer to a local result passed in args stays valid throughout.
    forwarding = true;
    g_signal_handler_unblock(view, webkit[signal]);
    g_signal_emit_by_name(view, kSignalNames[signal], args...);
    g_signal_handler_block(view, webkit[signal]);
    forwarding = false;
  }

  // A copy, never a move: the source would delete the user's file after a moved drop.
  static GdkDragAction copy_action(GdkDragContext* context) {
    // An offer of copy and move gives copy, link and move gives link, and move alone gives
    // private.
    const GdkDragAction offered = gdk_drag_context_get_actions(context);
    if (offered & GDK_ACTION_COPY) return GDK_ACTION_COPY;
    if (offered & GDK_ACTION_LINK) return GDK_ACTION_LINK;
    return GDK_ACTION_PRIVATE;
  }

  // Order matters: the log counts the plan before it is moved out, the context is finished before
  // reset drops its reference, and open runs last, when the site is ready for another drag.
  void finish_program_drop(guint when) {
    log_info("window", fmt_dropped());
    gtk_drag_finish(drag.get(), TRUE, FALSE, when);
    auto taken = std::move(plan);
    reset();
    if (open) open(std::move(taken));
  }

  [[nodiscard]] std::string fmt_dropped() const {
    return std::to_string(plan.files.size()) + " archivos soltados en la ventana" +
           (plan.left_out.empty() ? std::string() : ", " + std::to_string(plan.left_out.size()) + " sin archivo");
  }

  gboolean on_motion(GdkDragContext* context, gint at_x, gint at_y, guint when) {
    if (forwarding) return FALSE;
    // A context not seen before starts a new decision and discards whatever an earlier drag left
    // behind.
    if (context != drag.get()) {
      reset();
      drag = retain(context);
      const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
      if (g_list_find(gdk_drag_context_list_targets(context), uri_list) == nullptr) {
        owner = Owner::Page;
      } else {
        owner = Owner::Deciding;
        x = at_x;
        y = at_y;
        time = when;
        // The answer comes through drag-data-received to on_data, so the owner and the position
        // are stored before asking.
        gtk_drag_get_data(view, context, uri_list, when);
        return TRUE; // the source waits for the answer until the list is read
      }
    }
    switch (owner) {
    case Owner::Deciding:
      x = at_x;
      y = at_y;
      time = when;
      return TRUE;
    case Owner::Program: gdk_drag_status(context, copy_action(context), when); return TRUE;
    case Owner::Page: break;
    }
    gboolean handled = FALSE;
    forward(Motion, context, at_x, at_y, when, &handled);
    return handled;
  }

  void on_data(GdkDragContext* context, gint at_x, gint at_y, GtkSelectionData* data, guint info, guint when) {
    if (forwarding) return;
    if (context == drag.get() && owner == Owner::Deciding) {
      // While deciding, only the list asked for settles the owner; data of another type is
      // ignored.
      if (gtk_selection_data_get_target(data) != gdk_atom_intern_static_string("text/uri-list")) return;
      gint length = 0;
      const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
      // Missing data or a length of zero or less is read as an empty list, which makes the drag
      // the page's.
      plan = plan_file_drop(bytes && length > 0 ? std::string_view(reinterpret_cast<const char*>(bytes), length)
                                                : std::string_view{});
      if (plan.take) {
        owner = Owner::Program;
        // The drop came first, so it is finished with the time on_drop kept, not with the time of
        // this data.
        if (drop_time) return finish_program_drop(*drop_time);
        gdk_drag_status(context, copy_action(context), when);
        return;
      }
      owner = Owner::Page;
      if (drop_time) {
        // Dropped before the page was asked: it cannot be given a drop it never saw coming.
        gtk_drag_finish(context, FALSE, FALSE, *drop_time);
        reset();
        return;
      }
      // The motions answered while deciding never reached WebKit, so the last one is replayed to
      // let the page learn of the drag.
      gboolean handled = FALSE;
      forward(Motion, context, x, y, time, &handled);
      return;
    }
    // Once a drag is the page's, data that WebKit requests for it arrives here too and has to be
    // passed on.
    if (context != drag.get() || owner == Owner::Page) forward(DataReceived, context, at_x, at_y, data, info, when);
  }

  void on_leave(GdkDragContext* context, guint when) {
    if (forwarding) return;
    // GTK tells of a leave before every drop: the program's drag stays until its drop or the next drag.
    if (context != drag.get() || owner == Owner::Page) forward(Leave, context, when);
  }

  gboolean on_drop(GdkDragContext* context, gint at_x, gint at_y, guint when) {
    if (forwarding) return FALSE;
    if (context == drag.get() && owner == Owner::Program) {
      finish_program_drop(when);
      return TRUE;
    }
    if (context == drag.get() && owner == Owner::Deciding) {
      // The drop is claimed but left open: on_data calls gtk_drag_finish for it once the list has
      // been read.
      drop_time = when;
      return TRUE;
    }
    gboolean handled = FALSE;
    forward(Drop, context, at_x, at_y, when, &handled);
    if (context == drag.get()) reset();
    return handled;
  }
};

} // namespace

void take_file_drops(WebKitWebView* web_view, std::function<void(DropPlan)> open) {
  auto* view = GTK_WIDGET(web_view);
  auto site = std::make_unique<DropSite>();
  site->view = view;
  site->open = std::move(open);
  for (int s = 0; s < kSignals; ++s) {
    const guint id = g_signal_lookup(kSignalNames[s], GTK_TYPE_WIDGET);
    // Searched before this site connects its own handlers, since the match is by signal alone and
    // could otherwise find one of those.
    site->webkit[s] = g_signal_handler_find(view, G_SIGNAL_MATCH_ID, id, 0, nullptr, nullptr, nullptr);
    if (site->webkit[s] == 0) {
      log_error("window",
                std::string("WebKit no atiende ") + kSignalNames[s] + " en la vista: los archivos soltados son de la página");
      return;
    }
  }
  // Reached only when all four handlers were found, so an early return above leaves WebKit's
  // handling untouched and frees the site.
  for (const gulong handler : site->webkit) g_signal_handler_block(view, handler);
  // Stays valid after release() below, as the view's data then owns the same object.
  auto* self = site.get();
  g_signal_connect(view, "drag-motion",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gint x, gint y, guint t, gpointer p) -> gboolean {
                     return static_cast<DropSite*>(p)->on_motion(c, x, y, t);
                   }),
                   self);
  g_signal_connect(view, "drag-leave", G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, guint t, gpointer p) {
                     static_cast<DropSite*>(p)->on_leave(c, t);
                   }),
                   self);
  g_signal_connect(view, "drag-drop",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gint x, gint y, guint t, gpointer p) -> gboolean {
                     return static_cast<DropSite*>(p)->on_drop(c, x, y, t);
                   }),
                   self);
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gint x, gint y, GtkSelectionData* d, guint i, guint t,
                                  gpointer p) { static_cast<DropSite*>(p)->on_data(c, x, y, d, i, t); }),
                   self);
  // The site goes with the view.
  g_object_set_data_full(G_OBJECT(view), "vornix-file-drop", site.release(),
                         [](gpointer p) { delete static_cast<DropSite*>(p); });
}

} // namespace vornix::window
