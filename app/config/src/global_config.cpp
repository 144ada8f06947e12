#include "vornix/config/global_config.hpp"

#include <fmt/format.h>

#include <cstdio>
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

FileEnv once(const FileEnv& env) {
  FileEnv one = env;
  one.attempts = 1;
  return one;
}

// What reading global.json gave: a missing file is the defaults, the rest tells a file that could
// not be read from one that was read and does not parse.
struct GlobalRead {
  enum class Outcome { Ok, Unreadable, Invalid };
  Outcome outcome = Outcome::Ok;
  Result<GlobalConfig> config;
};

GlobalRead read_global(const std::filesystem::path& root_data_dir, const FileEnv& env) {
  const FileOps& ops = ops_of(env);
  const auto path = global_config_path(root_data_dir);
  if (!ops.metadata(path)) return {.outcome = GlobalRead::Outcome::Ok, .config = GlobalConfig{}};

  (void)make_file_private(path);
  auto bytes = ops.read_file(path);
  if (!bytes)
    return {.outcome = GlobalRead::Outcome::Unreadable,
            .config = std::unexpected(std::move(bytes.error()).context("leer " + path.string()))};
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text))
    return {.outcome = GlobalRead::Outcome::Invalid,
            .config = std::unexpected(
                Error("stream did not contain valid UTF-8", std::make_error_code(std::errc::illegal_byte_sequence))
                    .context("leer " + path.string()))};

  auto config = json::from_text<GlobalConfig>(text);
  if (!config)
    return {.outcome = GlobalRead::Outcome::Invalid,
            .config = std::unexpected(std::move(config.error()).context("parsear " + path.string()))};
  return {.outcome = GlobalRead::Outcome::Ok, .config = std::move(config)};
}

// A file that does not parse is copied aside; true when the copy exists, so the file may be replaced.
bool keep_aside(const std::filesystem::path& root_data_dir, const FileEnv& env) {
  const auto path = global_config_path(root_data_dir);
  auto copy = keep_damaged_file_aside(path, env);
  if (!copy) {
    fmt::print(stderr, "[config] no se pudo copiar {}: {}\n", path.string(), copy.error().to_string());
    return false;
  }
  fmt::print(stderr, "[config] copia de {} en {}\n", path.string(), copy->string());
  return true;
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
  return read_global(root_data_dir, env).config;
}

Status save_global_config(const std::filesystem::path& root_data_dir, const GlobalConfig& config, const FileEnv& env) {
  const FileOps& ops = ops_of(env);
  const auto dir = root_data_dir / kCoreDir;
  const auto target = dir / kFileName;
  const std::string context = "escribir " + target.string();

  // A file that exists but cannot be read is never replaced unseen.
  if (auto current = ops.read_file(target); !current && !current.error().not_found())
    return std::unexpected(std::move(current.error()).context(context));
  TRY_CTX(context, create_private_directories(dir));
  TRY_CTX(context, ops.create_directories(dir));
  const std::string text = json::to_text(config, json::Style::Pretty);
  TRY_CTX(context, write_json_atomic(target, text, once(env)));
  return {};
}

GlobalConfig load_global_config_or_default(const std::filesystem::path& root_data_dir, const FileEnv& env) {
  auto read = read_global(root_data_dir, env);
  if (read.config) return std::move(*read.config);
  if (read.outcome == GlobalRead::Outcome::Invalid) (void)keep_aside(root_data_dir, env);
  fmt::print(stderr, "[config] {}; se usan los valores por defecto\n", read.config.error().to_string());
  return GlobalConfig{};
}

Result<GlobalConfig> ensure_global_config(const std::filesystem::path& root_data_dir, const FileEnv& env) {
  if (!ops_of(env).metadata(global_config_path(root_data_dir))) {
    GlobalConfig defaults;
    TRY(save_global_config(root_data_dir, defaults, env));
    return defaults;
  }
  auto read = read_global(root_data_dir, env);
  if (read.config) return std::move(*read.config);
  fmt::print(stderr, "[config] {}; se usan los valores por defecto\n", read.config.error().to_string());
  // Only a file that was read and kept aside is replaced; one that cannot be read stays as it is.
  if (read.outcome == GlobalRead::Outcome::Invalid && keep_aside(root_data_dir, env)) {
    if (auto s = write_json_atomic(global_config_path(root_data_dir), json::to_text(GlobalConfig{}, json::Style::Pretty),
                                   once(env));
        !s)
      fmt::print(stderr, "[config] {} no reemplazado: {}\n", global_config_path(root_data_dir).string(), s.error().to_string());
  }
  return GlobalConfig{};
}

} // namespace vornix
