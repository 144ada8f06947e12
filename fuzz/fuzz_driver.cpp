// A small mutation driver: g++ has no libFuzzer, and the sanitizers catch what a run finds.
//
//   <target> [-runs=N] [-seed=S] [-max_len=L] <corpus file or folder>...
//
// Replays every input, then feeds N mutations of them (bit flips, byte edits, cut and repeated runs,
// splices between inputs, tokens that break parsers). The seed makes a run repeatable; a failing
// input is written to "crash-<run>" in the working folder before the entry point runs it.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_driver.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void save(const std::string& name, const Bytes& b) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

bool flag(std::string_view arg, std::string_view name, std::uint64_t& out) {
  if (!arg.starts_with(name)) return false;
  arg.remove_prefix(name.size());
  return std::from_chars(arg.data(), arg.data() + arg.size(), out).ec == std::errc{};
}

constexpr std::string_view kTokens[] = {
    "{",
    "}",
    "[",
    "]",
    ",",
    ":",
    "\"",
    "\\",
    "\\u0000",
    "\\ud800",
    "null",
    "true",
    "false",
    "-0",
    "1e39",
    "-1e39",
    "1e400",
    "3.4028235e38",
    "18446744073709551616",
    "-9223372036854775809",
    "0.1",
    "\"\":",
    "\xff",
    "\xc3\x28",
    "\xed\xa0\x80",
    "\"schema_version\":",
    "\"music_root\":",
    "\"cleanShutdown\":",
    "\"volume\":",
};

constexpr std::string_view kNumbers[] = {
    "0",
    "-0",
    "-1",
    "0.1",
    "1e-46",
    "1e39",
    "-1e39",
    "3.4028235e38",
    "3.4028236e38",
    "1e308",
    "1e400",
    "255",
    "256",
    "4294967295",
    "4294967296",
    "9223372036854775808",
    "18446744073709551616",
    "-9223372036854775809",
};

class Mutator {
public:
  Mutator(std::uint64_t seed, std::size_t max_len) : rng_(seed), max_len_(max_len) {}

  Bytes mutate(const Bytes& base, const std::vector<Bytes>& corpus) {
    Bytes b = base;
    const int edits = 1 + static_cast<int>(below(4));
    for (int i = 0; i < edits; ++i) edit(b, corpus);
    if (b.size() > max_len_) b.resize(max_len_);
    return b;
  }

private:
  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  void edit(Bytes& b, const std::vector<Bytes>& corpus) {
    const std::size_t at = below(b.size() + 1);
    switch (below(9)) {
    case 0: // flip a bit
      if (!b.empty()) b[below(b.size())] ^= static_cast<std::uint8_t>(1U << below(8));
      break;
    case 1: // set a byte
      if (!b.empty()) b[below(b.size())] = static_cast<std::uint8_t>(below(256));
      break;
    case 2: { // erase a run
      if (b.empty()) break;
      const std::size_t from = below(b.size());
      b.erase(b.begin() + static_cast<std::ptrdiff_t>(from),
              b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), from + 1 + below(16))));
      break;
    }
    case 3: { // insert a token
      const auto t = kTokens[below(std::size(kTokens))];
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), t.begin(), t.end());
      break;
    }
    case 4: { // repeat an opening bracket many times
      const std::uint8_t c = below(2) == 0 ? '[' : '{';
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), 1 + below(600), c);
      break;
    }
    case 5: { // splice in part of another input
      const Bytes& other = corpus[below(corpus.size())];
      if (other.empty()) break;
      const std::size_t from = below(other.size());
      const std::size_t len = 1 + below(other.size() - from);
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), other.begin() + static_cast<std::ptrdiff_t>(from),
               other.begin() + static_cast<std::ptrdiff_t>(from + len));
      break;
    }
    case 6: // cut the tail
      b.resize(at);
      break;
    case 7: { // replace the next number by an edge value, or the next word by a token
      auto word = [](std::uint8_t c) { return std::isalnum(c) != 0 || c == '.' || c == '-' || c == '+'; };
      const bool number = below(2) == 0;
      auto starts = [&](std::size_t i) {
        return word(b[i]) && (i == 0 || !word(b[i - 1])) && (!number || std::isdigit(b[i]) != 0 || b[i] == '-');
      };
      std::size_t from = at;
      while (from < b.size() && !starts(from)) ++from;
      std::size_t to = from;
      while (to < b.size() && word(b[to])) ++to;
      if (from == to) break;
      const auto t = number ? kNumbers[below(std::size(kNumbers))] : kTokens[below(std::size(kTokens))];
      b.erase(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(from), t.begin(), t.end());
      break;
    }
    default: { // duplicate a run
      if (b.empty()) break;
      const std::size_t from = below(b.size());
      const std::size_t len = 1 + below(std::min<std::size_t>(b.size() - from, 64));
      Bytes run(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + len));
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), run.begin(), run.end());
      break;
    }
    }
  }

  std::mt19937_64 rng_;
  std::size_t max_len_;
};

} // namespace

int main(int argc, char** argv) {
  std::uint64_t runs = 0, seed = 1, max_len = 64 * 1024;
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (flag(arg, "-runs=", runs) || flag(arg, "-seed=", seed) || flag(arg, "-max_len=", max_len)) continue;
    if (arg.starts_with("-")) {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      for (const auto& e : fs::directory_iterator(arg))
        if (e.is_regular_file()) inputs.push_back(e.path());
    } else {
      inputs.emplace_back(arg);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  std::vector<Bytes> corpus;
  for (const auto& p : inputs) corpus.push_back(read_all(p));
  if (corpus.empty()) corpus.emplace_back();

  for (const auto& b : corpus) LLVMFuzzerTestOneInput(b.data(), b.size());
  Mutator mutator(seed, max_len);
  for (std::uint64_t run = 0; run < runs; ++run) {
    Bytes b = mutator.mutate(corpus[run % corpus.size()], corpus);
    // Kept until the input has passed, so that a crash leaves it behind.
    const std::string name = "crash-" + std::to_string(seed) + "-" + std::to_string(run);
    save(name, b);
    LLVMFuzzerTestOneInput(b.data(), b.size());
    std::error_code ec;
    fs::remove(name, ec);
  }
  std::printf("%zu inputs replayed, %llu mutations run\n", corpus.size(), static_cast<unsigned long long>(runs));
  return 0;
}
