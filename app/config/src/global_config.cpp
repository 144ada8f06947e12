#include "vornix/config/global_config.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <span>
#include <system_error>
#include <utility>

namespace vornix {
namespace {

// The general record reader on the same members, with the one default that reading has of its own.
struct GlobalConfigFields : GlobalConfig {
  GlobalConfigFields() { gpu_acceleration = false; }
};

constexpr std::string_view kCoreDir = "core";
constexpr std::string_view kFileName = "global.json";
constexpr std::string_view kTempName = "global.json.tmp";
constexpr std::string_view kCorruptName = "global.json.corrupt.bak";

// Saves share one temporary file; two of them writing it at once could rename a torn file into place.
std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

const FileOps& ops_of(const FileEnv& env) { return env.ops != nullptr ? *env.ops : real_file_ops(); }

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

} // namespace
} // namespace vornix

namespace vornix::json {

template <>
struct Record<GlobalConfigFields> {
  static constexpr std::string_view name = "GlobalConfig";
  static constexpr auto fields = std::tuple{
      required("schema_version", &GlobalConfig::schema_version),
      member("audio", &GlobalConfig::audio),
      member("gpu_acceleration", &GlobalConfig::gpu_acceleration),
      member("ingest", &GlobalConfig::ingest),
      member("dual_onboarding_complete", &GlobalConfig::dual_onboarding_complete),
      member("last_profile_maintenance_at", &GlobalConfig::last_profile_maintenance_at)};
};

bool Codec<GlobalConfig>::read(const Value& v, GlobalConfig& out, Fail& f) {
  // Unlike the other records, the file's root has no array form.
  if (!v.is_object()) {
    f = invalid_type(v, expecting());
    return false;
  }
  GlobalConfigFields config;
  if (!Codec<GlobalConfigFields>::read(v, config, f)) return false;
  out = std::move(static_cast<GlobalConfig&>(config));
  return true;
}

void Codec<GlobalConfig>::write(Writer& w, const GlobalConfig& config) {
  GlobalConfigFields fields;
  static_cast<GlobalConfig&>(fields) = config;
  Codec<GlobalConfigFields>::write(w, fields);
}

} // namespace vornix::json

namespace vornix {

std::filesystem::path global_config_path(const std::filesystem::path& root_data_dir) {
  return root_data_dir / kCoreDir / kFileName;
}

Result<GlobalConfig> load_global_config(const std::filesystem::path& root_data_dir, const FileEnv& env) {
  const FileOps& ops = ops_of(env);
  const auto path = global_config_path(root_data_dir);
  if (!ops.metadata(path)) return GlobalConfig{};

  auto bytes = ops.read_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()).context("leer " + path.string()));
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text))
    return std::unexpected(Error("stream did not contain valid UTF-8", std::make_error_code(std::errc::illegal_byte_sequence))
                               .context("leer " + path.string()));

  auto config = json::from_text<GlobalConfig>(text);
  if (!config) return std::unexpected(std::move(config.error()).context("parsear " + path.string()));
  return config;
}

Status save_global_config(const std::filesystem::path& root_data_dir, const GlobalConfig& config, const FileEnv& env) {
  const FileOps& ops = ops_of(env);
  const auto dir = root_data_dir / kCoreDir;
  const auto target = dir / kFileName;
  const auto temp = dir / kTempName;
  const std::string context = "escribir " + target.string();

  if (auto s = ops.create_directories(dir); !s) return std::unexpected(std::move(s.error()).context(context));
  const std::string text = json::to_text(config, json::Style::Pretty);
  const std::lock_guard lock(save_mutex());
  // Flushed before the rename, so that a crash right after it cannot leave an empty global.json.
  if (auto s = ops.write_file(temp, as_bytes(text), /*sync=*/true); !s)
    return std::unexpected(std::move(s.error()).context(context));
  if (auto s = ops.rename(temp, target); !s) return std::unexpected(std::move(s.error()).context(context));
  return {};
}

GlobalConfig load_global_config_or_default(const std::filesystem::path& root_data_dir, const FileEnv& env) {
  auto loaded = load_global_config(root_data_dir, env);
  if (loaded) return std::move(*loaded);

  const auto path = global_config_path(root_data_dir);
  const auto backup = path.parent_path() / kCorruptName;
  if (auto copied = ops_of(env).copy_file(path, backup); !copied) {
    fmt::print(stderr, "[config] no se pudo copiar {} a {}: {}\n", path.string(), backup.string(),
               copied.error().to_string());
  }
  fmt::print(stderr, "[config] {}; se usan los valores por defecto\n", loaded.error().to_string());
  return GlobalConfig{};
}

Result<GlobalConfig> ensure_global_config(const std::filesystem::path& root_data_dir, const FileEnv& env) {
  if (!ops_of(env).metadata(global_config_path(root_data_dir))) {
    GlobalConfig defaults;
    if (auto s = save_global_config(root_data_dir, defaults, env); !s) return std::unexpected(std::move(s.error()));
    return defaults;
  }
  return load_global_config(root_data_dir, env);
}

} // namespace vornix
