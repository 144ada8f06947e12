#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vornix::testing {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

private:
  std::filesystem::path path_;
};

// Sets environment variables for its lifetime and restores the old values after.
class ScopedEnv {
public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// A temporary home: HOME and the XDG folders point inside a TempDir, so nothing touches a real home.
class TempHome {
public:
  TempHome();
  [[nodiscard]] const std::filesystem::path& home() const { return dir_.path(); }

private:
  TempDir dir_;
  ScopedEnv env_;
};

void write_file(const std::filesystem::path& p, std::string_view content);
[[nodiscard]] std::string read_file(const std::filesystem::path& p);

} // namespace vornix::testing
