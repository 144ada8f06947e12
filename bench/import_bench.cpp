// The import probe: the in-process probe (FFmpeg libraries, one file at a time and several at once)
// beside one ffmpeg process per file, over the same generated files.
//
//   import_bench [files=200] [seconds per file=30] [work folder=system temp]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "vornix/library/audio_probe.hpp"

// Handed to posix_spawnp so that the child gets this process's environment.
extern char** environ;

namespace vornix {
namespace {

namespace fs = std::filesystem;
using bench::ms_since;

// Runs a program and gives its standard error, or nothing when it could not start.
std::optional<std::string> run_capturing_stderr(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the started program; the copy that dup2 puts on its
  // standard error doesn't carry the flag and stays open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With input and output on /dev/null the program can neither wait for a key nor write into the
  // bench's own figures.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The list must end with a null pointer. The entries point into the strings of `argv`, which
  // outlive the call.
  args.push_back(nullptr);
  pid_t pid = 0;
  // Searches the PATH for the program and returns the error number itself, so rc is tested against
  // 0 and errno is not consulted.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[8192];
  // A read gives 0 once all copies of the write end are closed, which is why the parent closed its
  // own first; otherwise this loop would never end.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // Waits after the pipe is drained: a child blocked on a full pipe would never exit. The exit
  // status is not passed on, so callers judge by the text or by the file made.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

// Each fixture gets its own tone, 220 + 40 × n Hz, so 220, 260, 300 and 340 for the four kinds,
// and its own title. The other tags are the same for all.
void make_fixture(const fs::path& out, double secs, std::vector<std::string> codec, int n) {
  std::vector<std::string> argv = {
      "ffmpeg",    "-hide_banner",
      "-loglevel", "error",
      "-nostdin",  "-y",
      "-f",        "lavfi",
      "-i",        fmt::format("sine=frequency={}:sample_rate=44100:duration={}", 220 + 40 * n, secs)};
  // ffmpeg applies options to the file named after them, so codec and metadata go between the
  // input and the output path.
  argv.insert(argv.end(), codec.begin(), codec.end());
  for (std::string tag : {fmt::format("title=Bench {}", n), std::string("artist=Bench Artist"), std::string("album=Bench"),
                          std::string("date=2020"), std::string("genre=Test")}) {
    argv.push_back("-metadata");
    argv.push_back(std::move(tag));
  }
  argv.push_back(out.string());
  // A returned text proves just that ffmpeg started, so the file is looked for as well.
  if (!run_capturing_stderr(argv) || !fs::exists(out)) {
    fmt::print(stderr, "{}: ffmpeg could not make {}\n", bench::program, out.string());
    std::exit(2);
  }
}

} // namespace
} // namespace vornix

int main(int argc, char** argv) {
  using namespace vornix;
  bench::program = "import_bench";
  // Text that isn't a number becomes 0 and is raised to 1, which keeps the per-file divisions at
  // the end away from zero.
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const double secs = argc > 2 ? std::max(1.0, std::strtod(argv[2], nullptr)) : 30.0;
  // The process id gives each run a folder of its own below the chosen one. The clean-up removes
  // that subfolder and leaves the chosen folder in place.
  const fs::path root = (argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path()) /
                        fmt::format("vornix-import-bench-{}", ::getpid());
  fs::create_directories(root);

  // A few files encoded by ffmpeg, then copies up to the count, so that encoding does not dominate.
  struct Kind {
    const char* ext;
    std::vector<std::string> codec;
  };
  const Kind kinds[] = {{"mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}},
                        {"flac", {"-c:a", "flac"}},
                        {"m4a", {"-c:a", "aac", "-b:a", "160k"}},
                        {"ogg", {"-c:a", "libvorbis"}}};
  std::vector<fs::path> bases;
  for (int k = 0; k < 4; ++k) {
    bases.push_back(root / fmt::format("base{}.{}", k, kinds[k].ext));
    make_fixture(bases.back(), secs, kinds[k].codec, k);
  }
  std::vector<fs::path> paths;
  for (int i = 0; i < files; ++i) {
    // Goes round the four kinds: file 5 is a copy of base 1 and is named f0005.flac. With 200
    // files each kind gets 50.
    const fs::path& base = bases[static_cast<std::size_t>(i) % bases.size()];
    paths.push_back(root / fmt::format("f{:04}{}", i, base.extension().string()));
    fs::copy_file(base, paths.back(), fs::copy_options::overwrite_existing);
  }
  fmt::print("fixtures: {} files of {} s (mp3, flac, m4a, ogg), in {}\n", files, secs, root.string());

  // Warm the page cache and the libraries once, so every variant reads the same warm files.
  (void)probe_audio_decodes_many(paths, {.parallel = 1});

  auto start = std::chrono::steady_clock::now();
  const auto sequential = probe_audio_decodes_many(paths, {.parallel = 1});
  const double in_process_ms = ms_since(start);

  start = std::chrono::steady_clock::now();
  const auto parallel = probe_audio_decodes_many(paths, {});
  const double in_process_parallel_ms = ms_since(start);

  start = std::chrono::steady_clock::now();
  std::vector<EmbeddedTags> external;
  for (const fs::path& p : paths) {
    // The listing comes on standard error at ffmpeg's normal log level, so no -loglevel is set
    // here. Only 0.08 s is decoded, into the null output. A program that did not start leaves
    // empty tags, so `external` stays in step with `paths`.
    auto report = run_capturing_stderr(
        {"ffmpeg", "-hide_banner", "-nostdin", "-protocol_whitelist", "file", "-i", p.string(), "-t", "0.08", "-f", "null", "-"});
    external.push_back(report ? parse_ffmpeg_tag_listing(*report) : EmbeddedTags{});
  }
  const double process_ms = ms_since(start);

  std::size_t agree = 0;
  // Adds 1 when both in-process results equal the external one. All three lists are compared by
  // index, so they must keep the order of `paths`.
  for (std::size_t i = 0; i < paths.size(); ++i) agree += sequential[i] == external[i] && parallel[i] == external[i] ? 1 : 0;
  fmt::print("same facts as the ffmpeg program: {} of {} files\n", agree, paths.size());
  fmt::print("in-process, one at a time:  {:9.1f} ms  ({:.2f} ms per file)\n", in_process_ms, in_process_ms / files);
  fmt::print("in-process, several at once:{:9.1f} ms  ({:.2f} ms per file)\n", in_process_parallel_ms,
             in_process_parallel_ms / files);
  fmt::print("one ffmpeg process per file:{:9.1f} ms  ({:.2f} ms per file)\n", process_ms, process_ms / files);

  fmt::print("RESULT probe_inprocess_{}_ms={:.1f} ms\n", files, in_process_ms);
  fmt::print("RESULT probe_inprocess_parallel_{}_ms={:.1f} ms\n", files, in_process_parallel_ms);
  fmt::print("RESULT probe_ffmpeg_process_{}_ms={:.1f} ms\n", files, process_ms);
  fmt::print("RESULT probe_process_vs_inprocess_ratio={:.1f} x\n", process_ms / in_process_ms);
  fmt::print("RESULT probe_same_facts_files={} files\n", agree);

  std::error_code ec;
  // The error_code form doesn't throw, so a failed clean-up can't change the exit code.
  fs::remove_all(root, ec);
  // Success needs agreement on all files, as a speed comparison between differing results would
  // say little.
  return agree == paths.size() ? 0 : 1;
}
