// The progress window on Dear ImGui over GLFW and OpenGL 3.
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <atomic>
#include <thread>
#include <utility>

#include "vornix/updater/updater_ui.hpp"

namespace vornix::updater {
namespace fs = std::filesystem;

namespace {

// The toolkit's own font has no em dash or ellipsis; DejaVu has both and the Spanish letters.
constexpr const char* kFontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// Pairs of first and last code point, ended by a zero: the Latin letters, then the dash and the
// ellipsis as ranges of one. ImGui keeps the pointer until the font atlas is built, so the array
// must outlive load_fonts.
constexpr ImWchar kGlyphs[] = {0x0020, 0x00FF, 0x2014, 0x2014, 0x2026, 0x2026, 0};

std::string g_glfw_error; // written by GLFW's error callback on the main thread

void remember_glfw_error(int, const char* text) { g_glfw_error = text ? text : "error desconocido"; }

struct Fonts {
  ImFont* body = nullptr;
  ImFont* heading = nullptr;
  ImFont* small = nullptr;
};

// All three sizes come from the one font file or none does: if the file is missing or one size
// fails to load, body, heading and small all point to ImGui's built-in font. The returned pointers
// are therefore set in either case.
Fonts load_fonts(ImGuiIO& io) {
  Fonts f;
  if (FILE* probe = std::fopen(kFontFile, "rbe")) {
    std::fclose(probe);
    f.body = io.Fonts->AddFontFromFileTTF(kFontFile, 15.0F, nullptr, kGlyphs);
    f.heading = io.Fonts->AddFontFromFileTTF(kFontFile, 21.0F, nullptr, kGlyphs);
    f.small = io.Fonts->AddFontFromFileTTF(kFontFile, 12.0F, nullptr, kGlyphs);
  }
  if (f.body == nullptr || f.heading == nullptr || f.small == nullptr) f = {};
  if (f.body == nullptr) f.body = f.heading = f.small = io.Fonts->AddFontDefault();
  return f;
}

// Draws the panel over the whole viewport, between NewFrame and Render. ImGui keeps fonts, colours
// and windows on stacks, so each Push here needs its Pop and Begin needs its End on every path.
void draw_progress_panel(const ProgressPanel& p, const Fonts& fonts) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  constexpr ImGuiWindowFlags kPanel = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                      ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::Begin("##vornix-update", nullptr, kPanel);
  ImGui::PushFont(fonts.heading);
  ImGui::TextUnformatted(p.heading.c_str());
  ImGui::PopFont();
  ImGui::Dummy(ImVec2(0, 8));
  ImGui::TextUnformatted(p.phase_line.c_str());
  ImGui::Dummy(ImVec2(0, 6));
  ImGui::ProgressBar(p.fraction);
  ImGui::Dummy(ImVec2(0, 8));
  ImGui::PushFont(fonts.small);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  ImGui::TextUnformatted(p.phase_small.c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  if (p.error) {
    ImGui::Dummy(ImVec2(0, 8));
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(255 / 255.0F, 120 / 255.0F, 100 / 255.0F, 1.0F));
    // Passed through "%s" because the error is data: a percent sign in it would otherwise be taken
    // as a format.
    ImGui::TextWrapped("%s", p.error->c_str());
    ImGui::PopStyleColor();
  } else if (p.restart_notice) {
    ImGui::Dummy(ImVec2(0, 8));
    ImGui::TextUnformatted(p.restart_notice->c_str());
  }
  ImGui::End();
}

// Has to run before the buffers are swapped, since the content of the back buffer is undefined
// afterwards.
FramePixels read_frame(GLFWwindow* window) {
  FramePixels px;
  glfwGetFramebufferSize(window, &px.width, &px.height);
  std::vector<std::uint8_t> bottom_up(static_cast<std::size_t>(px.width) * px.height * 3);
  // By default OpenGL pads rows to four bytes: at a width of 461 a row of 1383 bytes would take
  // 1384 and overrun the buffer sized above.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, px.width, px.height, GL_RGB, GL_UNSIGNED_BYTE, bottom_up.data());
  px.rgb.resize(bottom_up.size());
  const std::size_t row = static_cast<std::size_t>(px.width) * 3;
  // OpenGL delivers the bottom row first, so with a height of 180 output row 0 is copied from row
  // 179.
  for (int y = 0; y < px.height; ++y) std::copy_n(bottom_up.data() + (px.height - 1 - y) * row, row, px.rgb.data() + y * row);
  return px;
}

// The toolkit and its window, torn down in reverse order whatever way the loop ends.
struct Toolkit {
  GLFWwindow* window = nullptr;
  bool imgui = false;
  // The drawing goes before the window whose context it uses, and the window before GLFW.
  // glfwTerminate runs without a condition, so a Toolkit is made only once glfwInit has succeeded.
  ~Toolkit() {
    if (imgui) {
      ImGui_ImplOpenGL3_Shutdown();
      ImGui_ImplGlfw_Shutdown();
      ImGui::DestroyContext();
    }
    if (window != nullptr) glfwDestroyWindow(window);
    glfwTerminate();
  }
};

} // namespace

// Blocks until both the window and the install have ended, and has to be called on the main
// thread, as GLFW requires for windows and events. A failure before the window is up returns
// without calling install at all. Afterwards install runs on another thread, so it must bring its
// own copies of what it uses.
Status run_update_window(const fs::path& data_dir, const InstallRun& install, const UpdateWindowOptions& options) {
  glfwSetErrorCallback(remember_glfw_error);
  g_glfw_error.clear();
  if (glfwInit() == GLFW_FALSE) return fail("ventana updater: " + g_glfw_error);
  Toolkit kit;
  kit.window = glfwCreateWindow(460, 180, "Vornix Update", nullptr, nullptr);
  if (kit.window == nullptr) return fail("ventana updater: " + g_glfw_error);
  glfwMakeContextCurrent(kit.window);
  glfwSwapInterval(1);
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  kit.imgui = true;
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr; // nothing written beside whatever folder the updater was started in
  io.LogFilename = nullptr;
  const Fonts fonts = load_fonts(io);
  if (!ImGui_ImplGlfw_InitForOpenGL(kit.window, true) || !ImGui_ImplOpenGL3_Init(nullptr))
    return fail("ventana updater: no se pudo iniciar el dibujo OpenGL");

  // The window is up: from here on the install runs, on its own thread, to its end.
  auto state = std::make_shared<Guarded<UpdaterUiState>>(initial_ui_state());
  // Kept apart from the state's done, which stays false if the worker cannot take the lock; this
  // flag is set in that case as well, so the wait at the end still finishes.
  auto worker_ended = std::make_shared<std::atomic<bool>>(false);
  std::thread([state, worker_ended, install] {
    run_install_worker(state, install);
    worker_ended->store(true);
  }).detach();

  UpdaterWindowModel model(data_dir, state);
  std::optional<std::string> failure;
  Status outcome;
  for (;;) {
    glfwWaitEventsTimeout(0.2); // the repaint 200 ms on: the progress file is read again
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    auto frame = model.frame(std::chrono::steady_clock::now());
    if (!frame) {
      outcome = std::unexpected(frame.error());
      // NewFrame has already been called, so the ImGui frame must be ended before the loop is
      // left.
      ImGui::EndFrame();
      break;
    }
    draw_progress_panel(layout_progress_panel(frame->snapshot), fonts);
    ImGui::Render();
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(kit.window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(0.06F, 0.06F, 0.06F, 1.0F);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    // The hook gets the pixels of the frame just drawn. Returning true only asks for a close,
    // which then follows the same rule as the user's own.
    if (options.after_frame && options.after_frame(frame->snapshot, read_frame(kit.window)))
      glfwSetWindowShouldClose(kit.window, GLFW_TRUE);
    glfwSwapBuffers(kit.window);
    // Copied out because the snapshot is gone after the loop. Error and done are published
    // together, so leaving on done carries the error along.
    failure = frame->snapshot.error;
    if (frame->close) break;
    // A close while the install runs would leave it halfway: the window stays until it has ended.
    if (glfwWindowShouldClose(kit.window) == GLFW_TRUE) {
      if (frame->snapshot.done) break;
      glfwSetWindowShouldClose(kit.window, GLFW_FALSE);
    }
  }
  while (!worker_ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A failed frame is reported ahead of an install error, and both only after the worker has
  // ended.
  if (!outcome) return outcome;
  if (failure) return fail(*failure);
  return {};
}

} // namespace vornix::updater
