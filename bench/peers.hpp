#pragma once

// The peers a benchmark measures beside its own figures (nginx, wrk), and wrk's count of the answers.
//
// A missing peer is installed through apt. A package whose service would start on install gets, while it
// installs, a policy-rc.d that refuses every start, written only where the system has none and removed
// afterwards: a policy the system has is never touched (as scripts/setup.sh does). Where systemd runs,
// the new unit is masked so that it never starts with the machine either. A peer that cannot be had ends
// the benchmark loudly: no figure stands in for it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "bench_util.hpp"

namespace vornix::bench {

inline std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n = 0; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// dpkg-query says "install ok installed" only for a package that is fully there. Names are the
// benchmark's own constants, never outside input.
inline bool package_installed(std::string_view name) {
  return shell_output(fmt::format("dpkg-query -W -f='${{Status}}' '{}' 2>/dev/null", name)) == "install ok installed";
}

inline bool program_on_path(std::string_view name) {
  return std::system(fmt::format("command -v '{}' >/dev/null 2>&1", name).c_str()) == 0;
}

// Installs the missing ones of `packages`, `services` kept from starting; exits with 2 when one is still
// missing after apt.
inline void install_peers(const std::vector<std::string_view>& packages, const std::vector<std::string_view>& services = {}) {
  std::string missing;
  for (auto p : packages)
    if (!package_installed(p)) missing += fmt::format(" '{}'", p);
  if (missing.empty()) return;
  fmt::print("installing{} through apt{}\n", missing, services.empty() ? "" : ", services kept from starting");
  const std::filesystem::path policy = "/usr/sbin/policy-rc.d";
  std::error_code ec;
  const bool made_policy = !services.empty() && !std::filesystem::exists(std::filesystem::symlink_status(policy, ec));
  if (made_policy) {
    const int fd = ::open(policy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    constexpr std::string_view kRefuse = "#!/bin/sh\nexit 101\n";
    const bool written = fd >= 0 && ::write(fd, kRefuse.data(), kRefuse.size()) == static_cast<ssize_t>(kRefuse.size());
    if (fd >= 0) ::close(fd);
    if (!written) {
      (void)std::filesystem::remove(policy, ec);
      fmt::print(stderr, "{}: {} could not be written; nothing installed\n", program, policy.native());
      std::exit(2);
    }
  }
  if (!services.empty() && std::filesystem::is_directory("/run/systemd/system")) {
    for (auto s : services) (void)std::system(fmt::format("systemctl mask '{}.service' >/dev/null 2>&1", s).c_str());
  }
  const int rc = std::system(fmt::format("DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends{} "
                                         ">/dev/null 2>&1",
                                         missing)
                                 .c_str());
  if (made_policy) (void)std::filesystem::remove(policy, ec);
  for (auto p : packages) {
    if (!package_installed(p)) {
      fmt::print(stderr, "{}: the peer package {} could not be installed (apt-get exited with {}); no figures\n", program, p, rc);
      std::exit(2);
    }
  }
}

// One wrk run: the answers counted by their status, not by their number.
struct WrkRun {
  long answers = 0; // every complete answer, whatever its status
  long not_2xx = 0; // the answers with a status of 400 or more (wrk's "Non-2xx or 3xx")
  long socket_errors = 0;
  double seconds = 0;
  std::string output;

  // The answers that served the request, per second.
  [[nodiscard]] double served_per_s() const { return seconds > 0 ? static_cast<double>(answers - not_2xx) / seconds : 0; }
};

inline std::optional<WrkRun> parse_wrk(std::string output) {
  WrkRun run;
  std::smatch m;
  if (!std::regex_search(output, m, std::regex(R"((\d+) requests in ([0-9.]+)(us|ms|s|m|h),)"))) return std::nullopt;
  run.answers = std::stol(m[1]);
  const double scale = m[3] == "us" ? 1e-6 : m[3] == "ms" ? 1e-3 : m[3] == "m" ? 60 : m[3] == "h" ? 3600 : 1;
  run.seconds = std::stod(m[2]) * scale;
  if (std::regex_search(output, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))"))) run.not_2xx = std::stol(m[1]);
  if (std::regex_search(output, m, std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))")))
    run.socket_errors = std::stol(m[1]) + std::stol(m[2]) + std::stol(m[3]) + std::stol(m[4]);
  run.output = std::move(output);
  return run;
}

// wrk against `url`; exits with 2 when wrk gives no count, when any answer was refused or failed (a request
// without its token answers 401 quickly: it measures nothing), or when nothing was served.
inline WrkRun must_wrk(const std::string& what, const std::string& options, const std::string& url) {
  auto run = parse_wrk(shell_output(fmt::format("wrk {} {} 2>&1", options, url)));
  if (!run) {
    fmt::print(stderr, "{}: {}: wrk gave no count\n", program, what);
    std::exit(2);
  }
  fmt::print("{}: {} answers in {:.2f} s, {} not 2xx, {} socket errors\n", what, run->answers, run->seconds, run->not_2xx,
             run->socket_errors);
  if (run->not_2xx > 0 || run->answers == 0) {
    fmt::print(stderr, "{}: {}: {} of {} answers did not serve the request; no figure\n{}", program, what, run->not_2xx,
               run->answers, run->output);
    std::exit(2);
  }
  return *run;
}

} // namespace vornix::bench
