/*
 * Runs outside programs for the tests and makes audio files with them. One helper waits for the
 * exit code, the other also collects standard output through a pipe; both look the program up on
 * the PATH and reap the child before returning its result. Tag probing parses the text ffprobe
 * prints, and fixture making has ffmpeg synthesise a file and throws when that fails.
 */
#include "vornix/testing/audio_fixtures.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cctype>
#include <cerrno>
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
  // A signal can interrupt the wait (EINTR); asking again keeps the child from being left
  // unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // An exit code of 3 comes back as 3; a child ended by a signal gives -1, like one that did not
  // start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<std::string> program_output(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  if (spawned == 0) {
    char buf[4096];
    // Drains the pipe before waiting: a child with more output than the pipe holds would block on
    // its write and not exit. End of file comes because our own write end is already closed.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fds[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::map<std::string, std::string> probe_file_tags(const std::filesystem::path& file) {
  std::map<std::string, std::string> tags;
  const auto text = program_output(
      {"ffprobe", "-v", "error", "-show_entries", "format_tags:stream_tags", "-of", "default=nw=1", file.string()});
  if (!text) return tags;
  std::size_t pos = 0;
  while (pos < text->size()) {
    auto end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    auto line = text->substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with("TAG:")) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // "TAG:TITLE=a=b" has its first "=" at 9, so the name is the 5 characters from 4, "TITLE", and
    // the value keeps the second "=": "a=b".
    auto name = line.substr(4, eq - 4);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A name printed twice, say by the stream and the format, keeps its first value.
    tags.try_emplace(name, line.substr(eq + 1));
  }
  return tags;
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
