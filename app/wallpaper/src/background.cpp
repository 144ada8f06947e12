/*
 * Runs an external program over a picture and returns the bytes that it writes. remove_background
 * stores the input under a fresh name, tries "rembg" first, falls back to run_script when that
 * yields no output file, and reads the result back. ExchangeFiles owns both paths for the length
 * of the call, so the result must be in memory before it goes out of scope. A run counts as
 * successful only when it reports success and the output file exists.
 */
#include "vornix/wallpaper/background.hpp"

#include <charconv>
#include <cstdlib>
#include <system_error>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/private_folders.hpp"
#include "vornix/base/text.hpp"
#include "vornix/wallpaper/store.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

// Follows links, and an error while looking counts as "no file" instead of throwing.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Removes both exchange files on every way out of a call.
struct ExchangeFiles {
  fs::path in;
  fs::path out;
  // The error_code overloads keep the destructor from throwing, and removing a file that was never
  // created is no error.
  ~ExchangeFiles() {
    std::error_code ec;
    fs::remove(in, ec);
    fs::remove(out, ec);
  }
};

std::chrono::milliseconds limit_setting() {
  const char* text = std::getenv("VORNIX_REMBG_LIMIT_SECS");
  if (text == nullptr) return kRembgLimit;
  const std::string_view t = trim_ascii_space(text);
  unsigned secs = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), secs);
  // The whole trimmed text must be a number from 1 to 3600: " 90 " gives 90 s, while "90s", "-5",
  // "0" and "3601" fall back to the default.
  if (ec != std::errc{} || end != t.data() + t.size() || secs == 0 || secs > 3600) return kRembgLimit;
  return std::chrono::seconds(secs);
}

// "python3" only where "python" is missing or fails; Linux has no "py" launcher.
Status run_script(const BackgroundRemoval& setup, const fs::path& script, const ExchangeFiles& files) {
  std::string last_error;
  const std::vector<std::string> args{script.string(), files.in.string(), files.out.string()};
  for (std::string_view interpreter : {"python", "python3"}) {
    // Each interpreter gets the full limit. With the "rembg" run before it, one call can wait for
    // three limits, 360 s by default.
    auto run = run_sidecar(setup.lookup, interpreter, args, SidecarRunOptions{.limit = setup.limit});
    if (!run) {
      last_error = run.error().message();
      continue;
    }
    if (run->success && is_file(files.out)) return {};
    // Replaces the earlier interpreter's cause, so the final error carries the text of the last
    // one tried.
    last_error = utf8_lossy(run->stderr_bytes);
  }
  return fail(std::string(kRembgPythonFailed) + last_error);
}

} // namespace

BackgroundRemoval BackgroundRemoval::for_data_dir(const fs::path& data_dir) {
  BackgroundRemoval setup{.lookup = SidecarLookup::for_data_dir(data_dir), .limit = limit_setting()};
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return setup;
  // For an executable /opt/app/bin/x the candidates are /opt/app/bin/scripts, then
  // /opt/app/scripts. The first that holds the script wins; with neither, scripts_dir stays empty.
  for (const fs::path& dir : {exe.parent_path() / "scripts", exe.parent_path().parent_path() / "scripts"}) {
    if (is_file(dir / kRembgScriptName)) {
      setup.scripts_dir = dir;
      break;
    }
  }
  return setup;
}

Result<std::vector<std::uint8_t>> remove_background(const fs::path& data_dir, std::span<const std::uint8_t> png,
                                                    const BackgroundRemoval& setup) {
  const fs::path folder = data_dir / kWallpaperFolder;
  std::error_code ec;
  make_private_directories(folder, ec);
  if (ec) return fail(Error::from_code(ec, path_to_text(folder)).message());
  const std::string id = uuid_v4();
  // Built before the input is written, so a write that fails halfway is cleaned up too. Absolute
  // paths stay valid whatever working directory the child has.
  const ExchangeFiles files{.in = fs::absolute(folder / (id + "_in.png"), ec),
                            .out = fs::absolute(folder / (id + "_out.png"), ec)};
  if (auto st = write_file_with_retry(files.in, png); !st) return fail(st.error().message());

  const std::vector<std::string> args{path_to_text(files.in), path_to_text(files.out)};
  auto rembg = run_sidecar_via_shell(setup.lookup, "rembg", args, {}, setup.limit);
  if (!rembg || !rembg->success || !is_file(files.out)) {
    const std::optional<fs::path> script = setup.scripts_dir && is_file(*setup.scripts_dir / kRembgScriptName)
                                               ? std::optional(*setup.scripts_dir / kRembgScriptName)
                                               : std::nullopt;
    // Without a script this text is the answer even when "rembg" was found and its run failed.
    if (!script) return fail(std::string(kRembgUnavailable));
    TRY(run_script(setup, *script, files));
  }
  auto bytes = read_file_with_retry(files.out);
  if (!bytes) return fail(std::string(kRembgReadFailed));
  return std::move(*bytes);
}

} // namespace vornix
