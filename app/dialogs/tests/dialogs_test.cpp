/*
 * Tests dialogs from the scripted answer's text up to real GTK windows. The scripted cases queue
 * answers in a host and check what message and pick return, then send picks through pick_paths and
 * look in the path guard for the resulting registrations. The GTK cases reverse the threads: a
 * worker asks and blocks, while the test thread runs the main loop and presses the dialog's
 * buttons from a timer. The installed dialog host is shared by the process, so the test that sets
 * it also clears it.
 */
#include "vornix/dialogs/dialogs.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "vornix/base/ids.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix::dialogs {
namespace {

namespace fs = std::filesystem;
using vornix::testing::TempDir;

// Gives each test its own folder tree. The guard is built from "data" and "Music", and the picked
// files and folders lie in "Descargas", outside both, so access to them has to come from the pick.
class Picks : public ::testing::Test {
protected:
  void SetUp() override {
    // Resolves symbolic links in the temporary folder's path, so the expected paths are already in
    // canonical form when compared.
    root = fs::canonical(dir.path());
    fs::create_directories(root / "data");
    fs::create_directories(root / "Music");
    fs::create_directories(root / "Descargas/discos");
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // test uses it.
    std::ofstream(root / "Descargas/lista.m3u") << "#EXTM3U\n";
  }
  Guarded<PathGuard> guard() { return Guarded<PathGuard>(create_path_guard(root / "data", root / "Music")); }

  TempDir dir;
  fs::path root;
};

// Each row is parsed alone, and a refusal must match its whole message. Accepted answers need at
// least one path, paths must be absolute, and a refusal with "accept" false needs none.
TEST(ScriptedAnswers, AreReadStrictly) {
  struct Case {
    std::string_view text;
    std::string error; // empty: accepted
  };
  const Case cases[] = {
      {R"({"kind":"folder","paths":["/tmp/a"]})", ""},
      {R"({"kind":"open","accept":false})", ""},
      {R"({"kind":"message","accept":false})", ""},
      {R"({"kind":"save","paths":["relativo.m3u"]})", "la ruta de la respuesta debe ser absoluta: relativo.m3u"},
      {R"({"kind":"open"})", "una respuesta aceptada necesita al menos una ruta"},
      {R"({"kind":"alert"})", "tipo de diálogo desconocido: alert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto answer = parse_scripted_answer(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(answer.has_value()) << answer.error().to_string();
    } else {
      // Stops the test here if the answer was accepted, since the next line reads an error that
      // would not exist.
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().to_string(), c.error);
    }
  }
  // Broken JSON only has to fail; its message is not pinned.
  EXPECT_FALSE(parse_scripted_answer("{").has_value());
}

// The queue answers in order; a notice needs no script, a pick does, and an answer meant for another kind
// of dialog is not spent on the wrong one.
TEST(ScriptedAnswers, AnswerInOrderAndNameWhatIsMissing) {
  ScriptedDialogHost host;
  EXPECT_EQ(host.message({.message = "hola"}), true);
  auto missing = host.pick({.kind = PickKind::Folder});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "ninguna respuesta preparada para el diálogo «folder»");

  host.push({.kind = "open", .accept = true, .paths = {"/x/a.mp3", "/x/b.mp3"}});
  host.push({.kind = "message", .accept = false, .paths = {}});
  host.push({.kind = "save", .accept = false, .paths = {}});
  // A notice does not take a pick's answer.
  EXPECT_EQ(host.message({.message = "antes"}), true);
  // The front answer is "open", so this save fails. Three answers were pushed and the next two
  // calls use the "message" and "save" ones, so the final pending() of 0 requires the "open" one
  // to be gone too.
  auto wrong = host.pick({.kind = PickKind::Save});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().to_string(), "la respuesta preparada es para el diálogo «open», no para «save»");
  EXPECT_EQ(host.message({.message = "¿Seguro?", .buttons = MessageButtons::YesNo}), false);
  // A scripted cancel is a success with no paths, unlike the missing or mismatched answers above.
  EXPECT_EQ(host.pick({.kind = PickKind::Save}), std::vector<fs::path>{});
  EXPECT_EQ(host.pending(), 0u);

  // One path for a single pick, all of them for a multiple one.
  host.push({.kind = "open", .accept = true, .paths = {"/x/a.mp3", "/x/b.mp3"}});
  EXPECT_EQ(host.pick({.kind = PickKind::Open}), std::vector<fs::path>{"/x/a.mp3"});
  host.push({.kind = "open", .accept = true, .paths = {"/x/a.mp3", "/x/b.mp3"}});
  // The extra parentheses keep the comma between the two paths from splitting the macro's
  // arguments.
  EXPECT_EQ(host.pick({.kind = PickKind::Open, .multiple = true}), (std::vector<fs::path>{"/x/a.mp3", "/x/b.mp3"}));
}

TEST_F(Picks, EveryPickIsRegisteredWithThePathGuard) {
  auto g = guard();
  ScriptedDialogHost host;
  host.push({.kind = "open", .accept = true, .paths = {root / "Descargas/lista.m3u"}});
  host.push({.kind = "folder", .accept = true, .paths = {root / "Descargas/discos"}});
  host.push({.kind = "save", .accept = true, .paths = {root / "Descargas/nueva.m3u"}});
  // The kinds follow the order in which the answers were pushed; another order would fail on a
  // mismatched kind.
  for (PickKind kind : {PickKind::Open, PickKind::Folder, PickKind::Save}) {
    SCOPED_TRACE(pick_kind_name(kind));
    auto picks = pick_paths(host, g, {.kind = kind});
    ASSERT_TRUE(picks.has_value()) << picks.error().to_string();
    ASSERT_EQ(picks->size(), 1u);
    const Pick& pick = picks->front();
    // The lock lasts until the end of this turn, so it is released before the next pick_paths call
    // uses the guard.
    auto locked = g.lock();
    ASSERT_TRUE(locked);
    EXPECT_TRUE((**locked).holds_pick(pick.path, guard_pick_kind(kind)));
    EXPECT_EQ(guard_resolve_handle(**locked, pick.token), pick.path);
  }
  auto locked = g.lock();
  // One token for each of the three picks, still held after the loop.
  EXPECT_EQ((**locked).token_count(), 3u);
}

// The first pick takes the cancel and the second takes "/etc". The count of 0 at the end shows
// that neither left a token behind.
TEST_F(Picks, ACancelRegistersNothingAndARefusedPathFailsThePick) {
  auto g = guard();
  ScriptedDialogHost host;
  host.push({.kind = "open", .accept = false, .paths = {}});
  host.push({.kind = "open", .accept = true, .paths = {"/etc"}});
  EXPECT_EQ(pick_paths(host, g, {.kind = PickKind::Open}).value().size(), 0u);
  auto refused = pick_paths(host, g, {.kind = PickKind::Open});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "acceso denegado: Ruta del sistema no permitida");
  EXPECT_EQ((**g.lock()).token_count(), 0u);
}

TEST_F(Picks, WithoutAHostTheDialogSaysSo) {
  // Clears the process-wide host first, so the result does not depend on what ran before.
  install_dialog_host(nullptr);
  auto g = guard();
  EXPECT_EQ(show_message({.message = "x"}).error().to_string(), kNoDialogHost);
  EXPECT_EQ(pick_paths(g, {.kind = PickKind::Folder}).error().to_string(), kNoDialogHost);
  auto host = std::make_shared<ScriptedDialogHost>();
  host->push({.kind = "folder", .accept = true, .paths = {root / "Descargas/discos"}});
  install_dialog_host(host);
  auto picked = pick_paths(g, {.kind = PickKind::Folder});
  // Removed before the assertions, because a failed ASSERT returns at once and would leave this
  // host installed for later tests.
  install_dialog_host(nullptr);
  ASSERT_TRUE(picked.has_value()) << picked.error().to_string();
  EXPECT_EQ(picked->front().path, root / "Descargas/discos");
}

// GTK's own chooser, on a real display (the xvfb-run entry of this test); answered by pressing its buttons
// from the loop while another thread waits, as a command does.
class GtkDialogs : public Picks {
protected:
  void SetUp() override {
    // Run by dialogs.gtk_chooser_xvfb under Xvfb; the plain run leaves these cases out.
    ASSERT_TRUE(std::getenv("DISPLAY") != nullptr && gtk_init_check(nullptr, nullptr)) << "sin pantalla";
    Picks::SetUp();
  }

  // Runs `ask` on a worker while the loop runs here; `answer` is called with the dialog on each turn of the
  // loop until it says it has answered (the chooser loads a folder in the background).
  template <class T>
  T ask_on_worker(std::function<T()> ask, std::function<bool(GtkWidget*)> answer) {
    // Written by the worker and read here only after join, so it needs no lock.
    std::optional<T> result;
    // A null context means the default one. This thread owns it while the loop runs, so the host
    // called from the worker queues its dialog here.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread worker([&] {
      result = ask();
      // The quit is posted to the loop, not called from the worker: a quit that came before
      // g_main_loop_run would be lost and the loop would never end.
      g_idle_add(
          [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop);
    });
    // The answer function and whether it has finished. It lives on the heap for the timer's use
    // and is deleted below once the timer is gone.
    auto* state = new std::pair<std::function<bool(GtkWidget*)>, bool>(std::move(answer), false);
    // gtk_dialog_run turns the same default context in a nested loop, so this timer goes on firing
    // while the dialog is open and can answer it.
    const guint poll = g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          auto* s = static_cast<std::pair<std::function<bool(GtkWidget*)>, bool>*>(data);
          // The timer stays alive after the answer, so that the g_source_remove below still finds
          // its source. The flag prevents a second press.
          if (s->second) return G_SOURCE_CONTINUE;
          GList* windows = gtk_window_list_toplevels();
          for (GList* it = windows; it != nullptr; it = it->next) {
            if (GTK_IS_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
              s->second = s->first(GTK_WIDGET(it->data));
              break;
            }
          }
          g_list_free(windows);
          return G_SOURCE_CONTINUE;
        },
        state);
    // Returns once the worker has its result and its quit has run. The timer is removed before its
    // state is deleted, since another tick would read it.
    g_main_loop_run(loop);
    worker.join();
    g_source_remove(poll);
    delete state;
    g_main_loop_unref(loop);
    return *result;
  }
};

TEST_F(GtkDialogs, TheChooserPicksAFolderAndTheBoxAnswers) {
  auto host = make_gtk_dialog_host();
  auto g = guard();
  const fs::path folder = root / "Descargas/discos";
  // The chooser starts in "Descargas" and has to be moved to "discos". The first ticks set the
  // folder and return false; once the chooser reports that folder, accept is pressed.
  auto picked = ask_on_worker<Result<std::vector<Pick>>>(
      [&] {
        return pick_paths(*host, g, {.kind = PickKind::Folder, .title = "Importar carpeta", .default_path = root / "Descargas"});
      },
      [folder](GtkWidget* dialog) {
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        // Null while the chooser has no folder to report; otherwise a new string that must be
        // freed.
        gchar* shown = gtk_file_chooser_get_current_folder(chooser);
        const bool there = shown != nullptr && folder == shown;
        g_free(shown);
        // A folder chooser with nothing selected answers the folder it shows.
        if (!there) {
          gtk_file_chooser_set_current_folder(chooser, folder.c_str());
          return false;
        }
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        return true;
      });
  ASSERT_TRUE(picked.has_value()) << picked.error().to_string();
  ASSERT_EQ(picked->size(), 1u);
  EXPECT_EQ(picked->front().path, folder);
  // The guard has its own PickKind in the outer namespace. Unqualified, the name here would mean
  // the dialogs' enum.
  EXPECT_TRUE((**g.lock()).holds_pick(folder, vornix::PickKind::Folder));

  // A cancel in the real chooser must give the same as a scripted one: success with an empty list.
  auto cancelled = ask_on_worker<Result<std::vector<Pick>>>([&] { return pick_paths(*host, g, {.kind = PickKind::Open}); },
                                                            [](GtkWidget* dialog) {
                                                              gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
                                                              return true;
                                                            });
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(cancelled->empty());

  auto yes = ask_on_worker<Result<bool>>([&] { return host->message({.message = "¿Borrar?", .buttons = MessageButtons::YesNo}); },
                                         [](GtkWidget* dialog) {
                                           gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
                                           return true;
                                         });
  EXPECT_EQ(yes, true);
}

} // namespace
} // namespace vornix::dialogs
