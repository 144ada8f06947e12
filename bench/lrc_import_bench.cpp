// The memory a hostile LRC file costs through the real import path: import_lrc_file through the dispatcher, on a
// real library, from a file the user picked. Each shape is a line carrying thousands of time stamps over a long
// text, the kind that once made every stamp a copy of the line. The figure is the growth of the process's peak
// resident set over the call (the peak reset just before it), and the size of the answer the page receives.
//
//   lrc_import_bench [--shape all|120kb|1mib|1mib_long_lines|1mib_short_lines|1mib_words]
//
// 120kb: one line of 2,000 stamps and 100 KB of text; 1mib_*: the import's limit filled with such lines, with
// short stamped lines, or with one-letter word stamps; 1mib: the three of them. The headline
// lrc_hostile_1mib_peak_extra_mb (the worst of the 1mib files run) is always printed: 120kb runs the three too.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_util.hpp"
#include "command_bench.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/lyrics/manual.hpp"

namespace fs = std::filesystem;
using namespace vornix;
using namespace vornix::bench;

namespace {

// One line: `stamps` stamps a hundredth of a second apart, then `text_bytes` of text.
std::string stamped_line(std::size_t stamps, std::size_t text_bytes) {
  std::string line;
  for (std::size_t i = 0; i < stamps; ++i) line += fmt::format("[{:02}:{:02}.{:02}]", i / 6000, (i / 100) % 60, i % 100);
  return line + std::string(text_bytes, 'a') + "\n";
}

// As many copies of `line` as fit in `limit` bytes.
std::string filled(const std::string& line, std::size_t limit) {
  std::string out;
  while (out.size() + line.size() <= limit) out += line;
  return out;
}

// One line of `words` word stamps of one letter each.
std::string word_stamped_line(std::size_t words) {
  std::string line = "[00:01.00]";
  for (std::size_t i = 0; i < words; ++i) line += fmt::format("<{:02}:{:02}.{:02}>a ", i / 6000, (i / 100) % 60, i % 100);
  return line + "\n";
}

double status_mb(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
  return 0;
}

struct ImportFigures {
  double peak_extra_mb = 0;
  double answer_mb = 0;
  bool ok = false;
};

ImportFigures import_once(const std::shared_ptr<AppState>& state, const fs::path& file) {
  if (auto guard = state->path_guard.lock(); !guard || !(**guard).register_picked_path(file, PickKind::Open)) {
    fmt::print(stderr, "{}: cannot pick {}\n", program, file.string());
    std::exit(2);
  }
  // The peak resident set starts again from the current one.
  std::ofstream("/proc/self/clear_refs") << "5";
  const double before = status_mb("VmRSS:");
  ImportFigures f;
  std::size_t answer = 0;
  dispatch_command(state,
                   CommandCall{.name = "import_lrc_file",
                               .args_json = fmt::format(R"({{"trackId":"t1","filePath":"{}"}})", file.string())},
                   [&](bool ok, std::string json) {
                     f.ok = ok;
                     answer = json.size();
                   });
  f.peak_extra_mb = status_mb("VmHWM:") - before;
  f.answer_mb = static_cast<double>(answer) / (1024.0 * 1024.0);
  return f;
}

} // namespace

int main(int argc, char** argv) {
  program = "lrc_import_bench";
  std::string shape = "all";
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "--shape") shape = argv[++i];

  const fs::path dir = fs::temp_directory_path() / fmt::format("vornix-lrc-import-bench-{}", ::getpid());
  fs::create_directories(dir / "music");
  auto state = make_seeded_state(dir, 0);
  {
    Track t;
    t.id = "t1";
    t.title = "Pista";
    t.artist = "Artista";
    t.duration_secs = 240;
    t.file_path = (dir / "music" / "pista.flac").string();
    t.created_at = "2026-01-01T00:00:00Z";
    auto db = must(lock_db(state->db), "db");
    must(upsert_track(*db, t), "track");
  }
  std::ofstream(dir / "music" / "pista.flac") << "audio";

  const struct {
    std::string_view name;
    std::string text;
  } shapes[] = {
      {"120kb", stamped_line(2000, 100 * 1024)},
      // The import's limit filled three ways: long lines of many stamps, many short stamped lines, word stamps.
      {"1mib_long_lines", filled(stamped_line(2000, 100 * 1024), kMaxLrcFileBytes)},
      {"1mib_short_lines", filled("[00:01.00]a\n", kMaxLrcFileBytes)},
      {"1mib_words", filled(word_stamped_line(5000), kMaxLrcFileBytes)},
  };
  const auto chosen = [&](std::string_view name) {
    return shape == "all" || shape == name || (shape == "1mib" && name.starts_with("1mib"));
  };
  // The headline needs the files at the import's limit: when the shape chosen is none of them, all three run too.
  const bool limit_chosen = std::ranges::any_of(shapes,
                                                [&](const auto& s) { return s.name.starts_with("1mib") && chosen(s.name); });
  double worst_1mib = 0;
  for (const auto& s : shapes) {
    if (!chosen(s.name) && !(s.name.starts_with("1mib") && !limit_chosen)) continue;
    const fs::path file = dir / fmt::format("hostile-{}.lrc", s.name);
    std::ofstream(file, std::ios::binary) << s.text;
    const ImportFigures f = import_once(state, file);
    fmt::print("{:<46} {:.1f} MB peak growth, {:.2f} MB answer, {}\n",
               fmt::format("import of a {}-byte hostile LRC", s.text.size()), f.peak_extra_mb, f.answer_mb,
               f.ok ? "imported" : "refused");
    fmt::print("RESULT lrc_hostile_{}_peak_extra_mb={:.1f} MB\n", s.name, f.peak_extra_mb);
    fmt::print("RESULT lrc_hostile_{}_answer_mb={:.2f} MB\n", s.name, f.answer_mb);
    if (s.name.starts_with("1mib")) worst_1mib = std::max(worst_1mib, f.peak_extra_mb);
  }
  // The headline, whatever its value: the worst of the files at the import's limit.
  fmt::print("RESULT lrc_hostile_1mib_peak_extra_mb={:.1f} MB\n", worst_1mib);
  state.reset();
  fs::remove_all(dir);
  return 0;
}
