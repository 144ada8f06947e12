#include "vornix/testing/audio_fixtures.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>

extern char** environ;

namespace vornix::testing {

int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::filesystem::path make_audio(const std::filesystem::path& out, const std::string& lavfi_source,
                                 const std::vector<std::string>& output_args) {
  if (out.has_parent_path()) std::filesystem::create_directories(out.parent_path());
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i", lavfi_source};
  argv.insert(argv.end(), output_args.begin(), output_args.end());
  argv.push_back(out.string());
  int rc = run_program(argv);
  if (rc != 0 || !std::filesystem::exists(out))
    throw std::runtime_error("ffmpeg could not make " + out.string() + " (exit " + std::to_string(rc) + ")");
  return out;
}

} // namespace vornix::testing
