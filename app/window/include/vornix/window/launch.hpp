#pragma once

// The desktop program's command line. A flag counts only as a whole argument, letter case and all,
// anywhere on the line (the program-name position included). Other words (a vornix:// link, a file the
// desktop hands over) are the start-up's to read; an option nobody knows is refused before anything starts.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/command_line.hpp"

namespace vornix {

inline constexpr std::string_view kSmokeCheckFlag = "--vornix-smoke-check";
inline constexpr std::string_view kAlreadyRunningFlag = "--already-running";
inline constexpr std::string_view kTestBridgeFlag = "--test-bridge";
inline constexpr std::string_view kNoWindowFlag = "--no-window";
// The window lets WebKit's WebDriver drive its own view (started by the driver, which names the inspector
// address in WEBKIT_INSPECTOR_SERVER). Never on without the flag.
inline constexpr std::string_view kAutomationFlag = "--automation";

struct LaunchFlags {
  bool smoke_check = false;
  bool already_running = false;
  bool test_bridge = false;
  bool no_window = false;
  bool automation = false;
  bool help = false;                  // "--help", "-h"
  bool version = false;               // "--version"
  std::optional<std::string> unknown; // the first option of no meaning here (never the program-name position)
  // The files the start was handed, as paths or file:// URIs (the desktop entry's %U): absolute, existing
  // regular files only, in their order; other words are not files (a vornix:// link is the start-up's).
  std::vector<std::filesystem::path> files;
};

[[nodiscard]] LaunchFlags parse_launch_flags(std::span<const std::string> args);

inline constexpr std::string_view kLaunchUsage =
    "Vornix — biblioteca y reproductor de música\n"
    "\n"
    "Uso: vornix [--test-bridge] [--no-window] [--automation] [vornix://ENLACE] [ARCHIVO...]\n"
    "\n"
    "--test-bridge           sirve también la interfaz en 127.0.0.1 para un navegador de pruebas\n"
    "--no-window             sin ventana ni pantalla (con --test-bridge)\n"
    "--automation            la ventana, conducida por el WebDriver de WebKit\n"
    "--vornix-uri=ENLACE     abre un enlace vornix:// al arrancar\n"
    "ARCHIVO...              añade esos archivos de audio (rutas o URI file://) a la biblioteca\n"
    "--already-running       la ventana de aviso de un segundo arranque\n"
    "--vornix-smoke-check    escribe la versión y termina\n"
    "--version               escribe «vornix VERSIÓN» y termina\n"
    "--help                  esta ayuda\n";

// What the command line answers before anything starts (after the smoke check, which comes first):
// --help, --version, or an unknown option refused; none when the program is to run.
[[nodiscard]] std::optional<ProgramAnswer> launch_command_line_answer(const LaunchFlags& flags, std::string_view version);

// The message for a machine without a display.
inline constexpr std::string_view kNoDisplayMessage =
    "no display: set DISPLAY or run under xvfb-run; --test-bridge --no-window serves the interface on 127.0.0.1";

} // namespace vornix
