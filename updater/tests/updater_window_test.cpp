/*
 * Checks the updater's progress window from its text rules up to real pixels. The first two tests
 * feed tables to the pure parts: the layout of a snapshot into panel lines, and the parser that
 * accepts or refuses the progress text. The third joins them in the window model, where a progress
 * file on disk and the worker's shared state merge into one snapshot per frame, with the time
 * passed in by the test. The last opens real windows on a private X display and judges the
 * install's returned status and the drawn frames by counting coloured pixels.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "virtual_display.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/update/journal.hpp"
#include "vornix/updater/updater_ui.hpp"

using namespace vornix;
using namespace vornix::updater;
using namespace std::chrono_literals;
using vornix::testing::TempDir;
using vornix::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Must name the same file that write_external_update_progress replaces and the model reads. The
// test plants refused text here and expects no change, so a different path would let that check
// pass without testing anything.
fs::path progress_file(const fs::path& data) { return data / "vornix-updates" / "external-update-progress.json"; }

// The fixed "t" fills the last progress text, which no expected panel line shows.
UpdaterUiState with(std::string phase, std::uint8_t percent, std::string message, std::optional<std::string> error = {},
                    bool done = false) {
  return UpdaterUiState{.progress = {std::move(phase), percent, std::move(message), "t"},
                        .error = std::move(error),
                        .done = done};
}

// Pixels near the colour: glyph edges are blended with the background, their cores are not far off.
std::size_t count_pixels(const FramePixels& px, int r, int g, int b) {
  std::size_t n = 0;
  // Testing i + 2 < size, rather than i < size - 2, keeps an empty buffer from wrapping the
  // unsigned subtraction, and it skips an incomplete last triple. The three channel differences
  // are summed: for 255,120,100 the pixel 235,100,80 is exactly 60 away and counts, while
  // 234,100,80 does not.
  for (std::size_t i = 0; i + 2 < px.rgb.size(); i += 3)
    if (std::abs(px.rgb[i] - r) + std::abs(px.rgb[i + 1] - g) + std::abs(px.rgb[i + 2] - b) <= 60) ++n;
  return n;
}

void save_ppm(const FramePixels& px, const fs::path& path) {
  std::ofstream f(path, std::ios::binary);
  // A P6 picture is a text header followed by raw bytes, three to a pixel with 255 as the highest
  // value, so the stream is opened as binary to keep those bytes unchanged.
  f << "P6\n" << px.width << " " << px.height << "\n255\n";
  f.write(reinterpret_cast<const char*>(px.rgb.data()), static_cast<std::streamsize>(px.rgb.size()));
}

} // namespace

TEST(UpdaterWindow, PanelLinesFollowTheSnapshot) {
  struct Case {
    const char* name;
    UpdaterUiState state;
    std::string phase_line;
    float fraction;
    std::string small;
    // An empty optional means that the panel has no such line, which differs from a line with
    // empty text.
    std::optional<std::string> error;
    std::optional<std::string> notice;
  };
  // Keys match exactly, so "Failed" falls back to "En curso" although "failed" has a label of its
  // own. A message of spaces only drops the dash as well, yet " a " keeps its spaces and gives two
  // after the dash. The fraction is percent / 100 held at 1, so 150 gives 1.0. The restart notice
  // needs done without an error: the rolled_back row is done too but shows only its error.
  const Case cases[] = {
      {"before the first read", initial_ui_state(), "Inicio — Preparando actualización…", 0.0F, "Fase: Inicio", {}, {}},
      {"phase of the driver",
       with("installing", 40, "Swap atomico"),
       "Instalación — Swap atomico",
       0.4F,
       "Fase: Instalación",
       {},
       {}},
      {"key in other letter case", with("Failed", 10, "x"), "En curso — x", 0.1F, "Fase: En curso", {}, {}},
      {"empty key", with("", 0, "x"), "En curso — x", 0.0F, "Fase: En curso", {}, {}},
      {"message of spaces only", with("verifying", 90, "   "), "Verificación", 0.9F, "Fase: Verificación", {}, {}},
      {"message kept untrimmed", with("backup", 20, " a "), "Respaldo —  a ", 0.2F, "Fase: Respaldo", {}, {}},
      {"percent above 100 fills the bar",
       with("relaunching", 150, "y"),
       "Relanzamiento — y",
       1.0F,
       "Fase: Relanzamiento",
       {},
       {}},
      {"failed install",
       with("rolled_back", 0, "Restaurado desde vornix.bak", "verificacion post-instalacion fallo", true),
       "Revertido — Restaurado desde vornix.bak",
       0.0F,
       "Fase: Revertido",
       "verificacion post-instalacion fallo",
       {}},
      {"successful end",
       with("completed", 100, "Completado", {}, true),
       "Completado — Completado",
       1.0F,
       "Fase: Completado",
       {},
       "Vornix se reiniciará en unos segundos…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgressPanel p = layout_progress_panel(c.state);
    EXPECT_EQ(p.heading, "Vornix Update");
    EXPECT_EQ(p.phase_line, c.phase_line);
    EXPECT_FLOAT_EQ(p.fraction, c.fraction);
    EXPECT_EQ(p.phase_small, c.small);
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(p.restart_notice, c.notice);
  }
  // Several keys may share one label. The last two entries pin the exact match again: a trailing
  // space or capitals lead to the fallback.
  const std::pair<const char*, const char*> labels[] = {{"started", "Inicio"},         {"starting", "Inicio"},
                                                        {"backup", "Respaldo"},        {"backing_up", "Respaldo"},
                                                        {"stopping_app", "Cierre"},    {"installing", "Instalación"},
                                                        {"verifying", "Verificación"}, {"relaunching", "Relanzamiento"},
                                                        {"completed", "Completado"},   {"rolled_back", "Revertido"},
                                                        {"failed", "Error"},           {"started ", "En curso"},
                                                        {"FAILED", "En curso"}};
  for (const auto& [key, label] : labels) EXPECT_EQ(phase_label(key), label) << key;
}

TEST(UpdaterWindow, ProgressFileAcceptance) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // The accepted range for percent is whole numbers from 0 to 255, not 0 to 100; the layout is
  // what limits values above 100. The rows with real line breaks, tabs or the byte 0xff use
  // ordinary literals, because a raw string would keep those escapes as plain characters.
  const Case cases[] = {
      {"the driver's form", R"({"phase":"installing","percent":40,"message":"m","updated_at":"t"})", true},
      {"other keys skipped, white space after",
       " {\"extra\":[1],\"phase\":\"x\",\"percent\":255,\"message\":\"\",\"updated_at\":\"t\"}\n\t ", true},
      {"percent 256", R"({"phase":"x","percent":256,"message":"m","updated_at":"t"})", false},
      {"percent -1", R"({"phase":"x","percent":-1,"message":"m","updated_at":"t"})", false},
      {"percent 12.5", R"({"phase":"x","percent":12.5,"message":"m","updated_at":"t"})", false},
      {"percent as text", R"({"phase":"x","percent":"4","message":"m","updated_at":"t"})", false},
      {"missing key", R"({"phase":"x","percent":4,"message":"m"})", false},
      {"key twice", R"({"phase":"x","phase":"y","percent":4,"message":"m","updated_at":"t"})", false},
      {"message not text", R"({"phase":"x","percent":4,"message":null,"updated_at":"t"})", false},
      {"something after the object", R"({"phase":"x","percent":4,"message":"m","updated_at":"t"} x)", false},
      {"an array of the values", R"(["x",4,"m","t"])", false},
      {"not UTF-8", "{\"phase\":\"x\xff\",\"percent\":4,\"message\":\"m\",\"updated_at\":\"t\"}", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_progress_text(c.text).has_value(), c.accepted);
  }
}

TEST(UpdaterWindow, FramesMergeTheFileAndCloseTwoSecondsAfterSuccess) {
  TempDir dir;
  auto state = std::make_shared<Guarded<UpdaterUiState>>(initial_ui_state());
  UpdaterWindowModel model(dir.path(), state);
  // Frames take their time as an argument, so the test steps through two seconds, and later an
  // hour, without sleeping.
  const auto t0 = std::chrono::steady_clock::now();

  // No file yet: the initial state.
  auto f = model.frame(t0);
  // Stops the test here on an empty result, since the next lines dereference it.
  ASSERT_TRUE(f);
  EXPECT_EQ(f->snapshot.progress.phase, "starting");
  EXPECT_FALSE(f->close);

  // A file left from an earlier install rules until replaced; a bad one changes nothing.
  ASSERT_TRUE(update::write_external_update_progress(dir.path(), "installing", 55, "Swap atomico"));
  f = model.frame(t0);
  EXPECT_EQ(f->snapshot.progress.percent, 55);
  EXPECT_EQ(f->snapshot.progress.message, "Swap atomico");
  write_file(progress_file(dir.path()), R"({"phase":"x","percent":256,"message":"m","updated_at":"t"})");
  f = model.frame(t0);
  // The refused text carries phase "x"; still seeing "installing" shows that the last accepted
  // values are kept.
  EXPECT_EQ(f->snapshot.progress.phase, "installing");

  // The worker succeeds: its 100 and message show only while the file is not accepted.
  run_install_worker(state, [] { return Status{}; });
  // The refused file is still on disk, so the worker's own values show instead of the earlier 55.
  // This is also the first frame to see done, and the two seconds count from its t0: still open at
  // 1999 ms, closing at 2 s. Without this frame the count would begin later and the last check
  // would fail.
  f = model.frame(t0);
  EXPECT_TRUE(f->snapshot.done);
  EXPECT_EQ(f->snapshot.progress.percent, 100);
  EXPECT_EQ(f->snapshot.progress.message, "Actualización completada");
  EXPECT_FALSE(f->close);
  // An accepted file takes over the texts again but does not undo done: the window closes on time
  // although the phase is "relaunching" at 95.
  ASSERT_TRUE(update::write_external_update_progress(dir.path(), "relaunching", 95, "Relanzando"));
  EXPECT_EQ(model.frame(t0 + 1s)->snapshot.progress.message, "Relanzando");
  EXPECT_FALSE(model.frame(t0 + 1999ms)->close);
  EXPECT_TRUE(model.frame(t0 + 2s)->close);

  // A failed install never closes by itself; the red line is the outermost message.
  auto failed = std::make_shared<Guarded<UpdaterUiState>>(initial_ui_state());
  run_install_worker(failed, [] { return Status(fail(Error("causa").context("verificacion post-instalacion fallo"))); });
  UpdaterWindowModel failed_model(dir.path(), failed);
  EXPECT_FALSE(failed_model.frame(t0)->close);
  // The directory still holds the accepted file of the successful run, so this also shows that the
  // worker's error, not the file's phase, keeps the window open.
  const auto later = failed_model.frame(t0 + 1h);
  EXPECT_FALSE(later->close);
  // Only the added context is expected, without "causa". An empty optional never equals a text, so
  // this proves as well that an error was set.
  EXPECT_EQ(later->snapshot.error, "verificacion post-instalacion fallo");
}

TEST(UpdaterWindow, DrawsOnAVirtualDisplayAndReportsTheInstall) {
  // Declared first and so destroyed last: the server outlives both windows and ends with the test.
  auto display = updater::testing::VirtualDisplay::start();
  ASSERT_TRUE(display) << "Xvfb did not start: scripts/setup.sh installs xvfb";
  vornix::testing::ScopedEnv env;
  // Has to come before the first window opens, or that window would go to the display of the
  // surrounding session.
  env.set("DISPLAY", display->name());
  TempDir dir;
  const fs::path artifacts = fs::path(VORNIX_UPDATER_ARTIFACTS);
  // Succeeds when the directory is already there. It is needed because an output stream does not
  // create missing directories.
  fs::create_directories(artifacts);

  // A failed install: the red line shows, the window stays until closed, and the failure comes back.
  std::optional<FramePixels> failed_shot;
  int frames_after_done = 0;
  const Status failed = run_update_window(dir.path(),
                                          [&] {
                                            (void)update::write_external_update_progress(dir.path(), "rolled_back", 0,
                                                                                         "Restaurado desde vornix.bak");
                                            return Status(fail("verificacion post-instalacion fallo"));
                                          },
                                          {.after_frame = [&](const UpdaterUiState& s, const FramePixels& px) {
                                            // Returning false lets the window go on. The fifth
                                            // frame that sees done is the one kept, and its true
                                            // asks for the close, without which this failed
                                            // install would keep the window open for good.
                                            if (!s.done) return false;
                                            // A few frames after the end, so that the window has settled.
                                            if (++frames_after_done < 5) return false;
                                            // A copy, because the picture is examined after
                                            // run_update_window has returned.
                                            failed_shot = px;
                                            return true;
                                          }});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "verificacion post-instalacion fallo");
  ASSERT_TRUE(failed_shot);
  EXPECT_EQ(failed_shot->width, 460);
  EXPECT_EQ(failed_shot->height, 180);
  save_ppm(*failed_shot, artifacts / "updater-window-failed.ppm");
  EXPECT_GT(count_pixels(*failed_shot, 255, 120, 100), 100U) << "the error line in red";

  // A successful install: the bar fills, the restart notice shows and the window closes by itself.
  std::optional<FramePixels> done_shot;
  const Status ok = run_update_window(dir.path(),
                                      [&] {
                                        return update::write_external_update_progress(dir.path(), "completed", 100, "Completado");
                                      },
                                      {.after_frame = [&](const UpdaterUiState& s, const FramePixels& px) {
                                        // Overwritten on each finished frame, so the last one
                                        // before the window closes remains.
                                        if (s.done) done_shot = px;
                                        // Asks for a close on each frame until the install is
                                        // done, then stops asking, so the window must end by
                                        // itself. If an early request were obeyed, done_shot could
                                        // stay empty and the assertion below would stop the test.
                                        return !s.done; // a close while the install runs is held back
                                      }});
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // success.
  EXPECT_TRUE(ok) << ok.error().to_string();
  ASSERT_TRUE(done_shot);
  save_ppm(*done_shot, artifacts / "updater-window-done.ppm");
  // The bar cannot be mistaken for red: 230,179,0 differs from 255,120,100 by 25 + 59 + 100 = 184,
  // far above the limit of 60.
  EXPECT_EQ(count_pixels(*done_shot, 255, 120, 100), 0U);
  EXPECT_GT(count_pixels(*done_shot, 230, 179, 0), 2000U) << "the full progress bar, in the toolkit's colour";
}
