#pragma once

// Small helpers of the update core's tests: running a program with its output captured, and bytes.

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "vornix/testing/temp_dir.hpp"

namespace vornix::update::testing {

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs argv through the shell with both streams captured; `env` is a prefix such as "A=1 ".
inline RunResult run(const std::vector<std::string>& argv, const std::filesystem::path& scratch, const std::string& env = "") {
  std::string cmd = env;
  for (const auto& a : argv) cmd += shell_quote(a) + " ";
  const auto out = scratch / "run.out", err = scratch / "run.err";
  cmd += "> " + shell_quote(out.string()) + " 2> " + shell_quote(err.string());
  const int status = std::system(cmd.c_str());
  RunResult r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = vornix::testing::read_file(out);
  r.err = vornix::testing::read_file(err);
  return r;
}

inline std::vector<std::uint8_t> random_bytes_seeded(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

inline std::string as_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }
inline std::vector<std::uint8_t> as_bytes(std::string_view s) { return {s.begin(), s.end()}; }

} // namespace vornix::update::testing
