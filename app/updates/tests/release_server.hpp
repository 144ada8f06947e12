#pragma once

// The stand-in update server: a release folder made at test time by the real release tools
// (vornix-manifest-tool keygen and sign, vornix-delta-tool bsdiff), served from 127.0.0.1 over HTTP
// or HTTPS. It can ignore Range, fail a number of requests, redirect, cut a body short or throttle.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "update_fixtures.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/testing/http_stand_in.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/update/manifest.hpp"

namespace vornix::updates::testing {

inline bool run_quietly(const std::string& command) {
  const int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

struct ServeOptions {
  bool honour_range = true;
  int fail_first = 0;                         // answer 503 to this many requests first
  std::optional<std::size_t> cut_first_after; // cut the first body after so many bytes
  std::size_t throttle_chunk = 0;             // send the body in pieces with a pause
  std::chrono::milliseconds throttle_pause{0};
};

class ReleaseServer {
public:
  // Files of the installed 0.1.86 and of the 0.1.87 release (name → content).
  ReleaseServer(std::map<std::string, std::string> old_files, std::map<std::string, std::string> new_files, bool https = false)
      : server_(https), old_(std::move(old_files)), new_(std::move(new_files)) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_ / "releases/update");
    fs::create_directories(dir_ / "releases/linux-x86_64/patches");
    fs::create_directories(dir_ / "old");
    fs::create_directories(dir_ / "new");
    // The release key, made by the tool; its public half comes on standard output.
    EXPECT_TRUE(run_quietly(std::string(VORNIX_MANIFEST_TOOL) + " keygen " + quoted(dir_ / "release.key") + " > " +
                            quoted(dir_ / "keygen.out")));
    const std::string out = vornix::testing::read_file(dir_ / "keygen.out");
    const std::string tag = "VORNIX_MANIFEST_PUBKEY_HEX=";
    public_hex_ = out.substr(out.find(tag) + tag.size(), 64);
    for (const auto& [name, content] : old_) vornix::testing::write_file(dir_ / "old" / name, content);
    for (const auto& [name, content] : new_) vornix::testing::write_file(dir_ / "new" / name, content);

    // The package keeps the files' modes (the program stays executable): Info-ZIP's zip makes it.
    std::vector<std::uint8_t> padding(600 * 1024);
    std::uint32_t x = 88172645u;
    for (auto& b : padding) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(x >> 24);
    }
    vornix::testing::write_file(dir_ / "new/share.dat", as_text(padding));
    ::chmod((dir_ / "new/vornix").c_str(), 0755);
    EXPECT_TRUE(run_quietly("cd " + quoted(dir_ / "new") + " && zip -q -X " + quoted(dir_ / "package.zip") + " *"));
    package_ = vornix::testing::read_file(dir_ / "package.zip");
    vornix::testing::write_file(dir_ / "releases/linux-x86_64/vornix-0.1.87.zip", package_);

    server_.route("GET", "/releases/update/stable.json",
                  [this](const auto& r) { return answer(r, "releases/update/stable.json"); });
    server_.route("GET", "/releases/linux-x86_64/vornix-0.1.87.zip",
                  [this](const auto& r) { return answer(r, "releases/linux-x86_64/vornix-0.1.87.zip"); });
    server_.route("GET", "/moved/vornix-0.1.87.zip", [this](const auto&) {
      return vornix::testing::HttpResponse{.status = 301,
                                           .headers = {{"Location", url("/releases/linux-x86_64/vornix-0.1.87.zip")}},
                                           .body = ""};
    });
  }

  // Patches of every file from 0.1.86 to 0.1.87 by vornix-delta-tool; a manifest of the release
  // (patches, or the full package) signed by vornix-manifest-tool.
  update::UpdateManifest publish(bool with_patches, bool with_package) {
    update::UpdateManifest m = base_manifest("0.1.87");
    m.size_mb = static_cast<double>(package_.size()) / 1'048'576.0;
    if (with_package) {
      m.download_url = url("/releases/linux-x86_64/vornix-0.1.87.zip");
      m.sha256 = sha256_hex(std::string_view(package_));
    }
    if (with_patches) {
      std::vector<update::UpdatePatchArtifact> patches;
      for (const auto& [name, content] : new_) {
        const std::string rel = "releases/linux-x86_64/patches/0.1.86-to-0.1.87-" + name + ".bspatch";
        EXPECT_TRUE(run_quietly(std::string(VORNIX_DELTA_TOOL) + " bsdiff " + quoted(dir_ / "old" / name) + " " +
                                quoted(dir_ / "new" / name) + " " + quoted(dir_ / rel) + " >/dev/null 2>&1"));
        const std::string patch = vornix::testing::read_file(dir_ / rel);
        server_.route("GET", "/" + rel, [this, rel](const auto& r) { return answer(r, rel); });
        patches.push_back({.from_version = "0.1.86",
                           .url = url("/" + rel),
                           .size_mb = static_cast<double>(patch.size()) / 1'048'576.0,
                           .sha256 = sha256_hex(std::string_view(patch)),
                           .output_sha256 = sha256_hex(std::string_view(content)),
                           .target = name,
                           .format = "bsdiff"});
      }
      m.patches = patches;
    }
    const auto path = dir_ / "releases/update/stable.json";
    vornix::testing::write_file(path, update::write_update_manifest_pretty(m));
    const std::string seed_line = vornix::testing::read_file(dir_ / "release.key");
    const std::string seed = seed_line.substr(seed_line.find('=') + 1, 64);
    EXPECT_TRUE(run_quietly("VORNIX_MANIFEST_SECRET_KEY_HEX=" + seed + " " + std::string(VORNIX_MANIFEST_TOOL) + " sign " +
                            quoted(path) + " >/dev/null 2>&1"));
    return *update::read_update_manifest(vornix::testing::read_file(path));
  }

  void set_options(const ServeOptions& o) {
    std::lock_guard lock(mutex_);
    options_ = o;
    failures_left_ = o.fail_first;
    cut_pending_ = o.cut_first_after.has_value();
  }
  // The published manifests name files under `base` instead of this server (another server of the same
  // folder, such as the update gateway); call before publish().
  void serve_from(std::string base) { base_ = std::move(base); }
  [[nodiscard]] std::string url(const std::string& path) const { return base_ ? *base_ + path : server_.url(path); }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  [[nodiscard]] const std::string& public_hex() const { return public_hex_; }
  [[nodiscard]] const std::string& package() const { return package_; }
  [[nodiscard]] std::string ca_file() const { return server_.ca_file(); }
  [[nodiscard]] std::vector<vornix::testing::HttpRequest> requests() const { return server_.requests(); }

private:
  vornix::testing::HttpResponse answer(const vornix::testing::HttpRequest& req, const std::string& rel) {
    std::lock_guard lock(mutex_);
    if (failures_left_ > 0) {
      --failures_left_;
      return {.status = 503, .headers = {}, .body = "busy"};
    }
    vornix::testing::HttpResponse r{.status = 200, .headers = {}, .body = vornix::testing::read_file(dir_ / rel)};
    if (auto range = req.headers.find("range"); range != req.headers.end() && options_.honour_range) {
      const auto from = std::stoull(range->second.substr(6));
      r.status = 206;
      r.body = r.body.substr(std::min<std::size_t>(from, r.body.size()));
    }
    if (cut_pending_ && rel.ends_with(".zip")) {
      cut_pending_ = false;
      r.cut_after = options_.cut_first_after;
    }
    r.chunk = options_.throttle_chunk;
    r.pause = options_.throttle_pause;
    return r;
  }

  vornix::testing::TempDir dir_holder_;
  std::filesystem::path dir_ = dir_holder_.path();
  vornix::testing::HttpStandIn server_;
  std::map<std::string, std::string> old_;
  std::map<std::string, std::string> new_;
  std::string public_hex_;
  std::string package_;
  std::optional<std::string> base_;
  std::mutex mutex_;
  ServeOptions options_;
  int failures_left_ = 0;
  bool cut_pending_ = false;
};

} // namespace vornix::updates::testing
