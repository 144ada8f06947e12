#pragma once

// A fake "yt-dlp" first in the lookup, for the platform-only cases: a shell script that numbers its
// calls, writes each call's arguments one per line to call<N>, then runs the test's behaviour, which
// sees the call number as $n.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vornix/sidecar/sidecar.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix::testing {

class FakeYtdlp {
public:
  explicit FakeYtdlp(std::filesystem::path dir) : dir_(std::move(dir)) { std::filesystem::create_directories(dir_ / "bin"); }

  void behave(const std::string& body) {
    const auto script = dir_ / "bin" / "yt-dlp";
    write_file(script, "#!/bin/sh\nD='" + dir_.string() +
                           "'\nn=$(cat \"$D/count\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$D/count\"\n"
                           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$D/call$n\"\n" +
                           body + "\n");
    ::chmod(script.c_str(), 0755);
  }
  [[nodiscard]] SidecarLookup lookup() const {
    const char* path = std::getenv("PATH");
    return SidecarLookup{.binaries_dir = {}, .search_path = (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")};
  }
  [[nodiscard]] int calls() const {
    std::ifstream in(dir_ / "count");
    int n = 0;
    in >> n;
    return n;
  }
  [[nodiscard]] std::vector<std::string> argv(int call) const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / ("call" + std::to_string(call)));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

private:
  std::filesystem::path dir_;
};

} // namespace vornix::testing
