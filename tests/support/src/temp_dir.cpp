/*
 * Gives a test its own directory and environment, and undoes both when the objects go. TempHome
 * builds on the other two: it points HOME and the XDG folders into its TempDir through a
 * ScopedEnv, which puts the earlier values back on destruction. The environment belongs to the
 * whole process, so other threads see these changes too.
 */
#include "vornix/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vornix::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vornix-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, hence the writable string.
  char* made = ::mkdtemp(tmpl.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing; a filesystem_error leaving a
  // destructor would end the test program.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

void ScopedEnv::remember(const std::string& name) {
  // Only the first change of a name records its value: after set("A", "1") and set("A", "2"), the
  // value from before both comes back.
  if (saved_.contains(name)) return;
  const char* old = std::getenv(name.c_str());
  // Copied at once, since a later setenv may invalidate getenv's pointer. nullopt means the
  // variable was unset, which differs from set but empty.
  saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

TempHome::TempHome() {
  env_.set("HOME", dir_.path().string());
  env_.set("XDG_DATA_HOME", (dir_.path() / ".local/share").string());
  env_.set("XDG_STATE_HOME", (dir_.path() / ".local/state").string());
  env_.set("XDG_CONFIG_HOME", (dir_.path() / ".config").string());
  env_.set("XDG_CACHE_HOME", (dir_.path() / ".cache").string());
  env_.unset("XDG_MUSIC_DIR");
}

void write_file(const std::filesystem::path& p, std::string_view content) {
  // A bare file name has no parent path, and create_directories would report an error for an empty
  // one.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  // An empty file sets failbit on `s` here, yet str() still returns the empty text.
  s << in.rdbuf();
  return s.str();
}

} // namespace vornix::testing
