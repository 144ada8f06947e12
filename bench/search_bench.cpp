// The global search commands (JSON and binary) through the dispatcher on a synthetic library of 100,000
// tracks ("Track N" by "Artist N mod 500" on "Album N mod 120"): one- and two-letter prefixes, a broad prefix,
// narrow prefixes, a settings word and a query no track matches (the LIKE fallback). Beside them, the paged
// search's first page of six alone, which counts and ranks every match. Prints the cost of the first search
// (which reads the library into the search memo) and the memo's size first.
//
//   build/dev/bench/search_bench [tracks=100000] [runs=30]

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_util.hpp"
#include "command_bench.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/search.hpp"

namespace fs = std::filesystem;
using namespace vornix;
using namespace vornix::bench;

namespace {

// The goal for the first page of a prefix query.
constexpr double kPrefixBudgetMs = 5;

struct Query {
  std::string label;
  std::string key; // figure name
  std::string query;
};

} // namespace

int main(int argc, char** argv) {
  program = "search_bench";
  const std::uint64_t tracks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 30;
  const fs::path dir = fs::temp_directory_path() / fmt::format("vornix-search-bench-{}", ::getpid());
  fs::create_directories(dir);
  auto state = make_seeded_state(dir, tracks);
  {
    // The first search of the process reads the library into the search memo.
    const auto start = std::chrono::steady_clock::now();
    call(state, "global_search_cmd", R"({"query":"artist 4"})");
    fmt::print("the first global search: {:.2f} ms\n", ms_since(start));
    auto db = must(state->db->lock(), "lock");
    const SearchMemoFacts memo = search_memo_facts(*db);
    fmt::print("search memo: {} tracks, {} terms, {:.1f} MB\n", memo.tracks, memo.terms,
               static_cast<double>(memo.bytes) / (1024.0 * 1024.0));
  }

  const std::vector<Query> queries = {
      {"one letter \"a\"", "one_letter", "a"},
      {"one letter \"t\"", "one_letter_t", "t"},
      {"two letters \"tr\"", "two_letters", "tr"},
      {"broad \"artist 4\"", "broad", "artist 4"},
      {"narrow \"1234\"", "narrow", "1234"},
      {"narrow with a word every track has \"track 1234\"", "narrow_common", "track 1234"},
      {"settings word \"ecualizador\"", "settings_word", "ecualizador"},
      {"no track matches \"zqxj\"", "no_match", "zqxj"},
  };
  std::vector<std::pair<std::string, Figures>> out;
  for (const auto& q : queries) {
    for (const std::string command : {"global_search_cmd", "global_search_bin_cmd"}) {
      const std::string args = fmt::format(R"({{"query":"{}"}})", q.query);
      call(state, command, args); // the first read of the file's pages is not part of the figure
      const Figures f = measure(runs, [&] { call(state, command, args); });
      report(fmt::format("{} {}", command, q.label), runs, f,
             q.key == "no_match" || q.key == "settings_word" ? 0 : kPrefixBudgetMs);
      out.emplace_back(fmt::format("search_{}_{}", q.key, command == "global_search_cmd" ? "json" : "bin"), f);
    }
  }
  // The track group alone: the paged search's first page, with its count and every match ranked.
  for (const std::string query : {"artist 4", "track 1234", "a"}) {
    auto db = must(state->db->lock(), "lock");
    (void)must(search_library_tracks(*db, query, 0, 6), "paged search");
    const Figures f = measure(runs, [&] { (void)must(search_library_tracks(*db, query, 0, 6), "paged search"); });
    report(fmt::format("search_library_tracks \"{}\" (0, 6)", query), runs, f);
    out.emplace_back(fmt::format("paged_search_{}", query == "artist 4" ? "broad"
                                                    : query == "a"      ? "one_letter"
                                                                        : "narrow_common"),
                     f);
  }

  // The longest query the paged search takes (64 words, every one a prefix of many tokens), through the memo.
  {
    std::string words;
    for (int i = 0; i < 64; ++i) words += fmt::format("{}{}", i == 0 ? "" : " ", i % 2 == 0 ? "track" : "artist");
    auto db = must(state->db->lock(), "lock");
    (void)must(search_library_tracks(*db, words, 0, 50), "64 words");
    const Figures f = measure(runs, [&] { (void)must(search_library_tracks(*db, words, 0, 50), "64 words"); });
    report("search_library_tracks of 64 words (0, 50)", runs, f);
    out.emplace_back("paged_search_64_words", f);
  }
  // The memo read at the start, beside the library: the whole read, and the longest wait of a page for the library's
  // lock meanwhile.
  {
    auto fresh = share_database(must(open_database(state->db->lock().value()->path), "open"));
    std::atomic<bool> done{false};
    double longest_wait_ms = 0;
    std::thread probe([&] {
      while (!done.load()) {
        const auto asked = std::chrono::steady_clock::now();
        { auto held = must(fresh->lock(), "lock"); }
        longest_wait_ms = std::max(longest_wait_ms, ms_since(asked));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    must(warm_search_memo(*fresh), "warm");
    const double warm_ms = ms_since(start);
    done = true;
    probe.join();
    fmt::print("search memo read beside the library: {:.1f} ms, a page waited for the lock {:.2f} ms at most\n", warm_ms,
               longest_wait_ms);
    fmt::print("RESULT search_memo_warm_ms={:.1f} ms\n", warm_ms);
    fmt::print("RESULT search_memo_warm_longest_lock_wait_ms={:.2f} ms\n", longest_wait_ms);
  }

  for (const auto& [name, f] : out) {
    fmt::print("RESULT {}_p50_ms={:.2f} ms\n", name, f.p50);
    fmt::print("RESULT {}_p95_ms={:.2f} ms\n", name, f.p95);
  }
  auto worst = [&](std::string_view key) {
    double p95 = 0;
    for (const auto& [name, f] : out) {
      if (name == fmt::format("search_{}_json", key) || name == fmt::format("search_{}_bin", key)) p95 = std::max(p95, f.p95);
    }
    return p95;
  };
  state.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  fmt::print("RESULT search_prefix_p95_ms={:.2f} ms\n", worst("narrow"));
  fmt::print("RESULT search_broad_p95_ms={:.2f} ms\n", worst("broad"));
  fmt::print("RESULT search_one_letter_p95_ms={:.2f} ms\n", worst("one_letter"));
  return 0;
}
