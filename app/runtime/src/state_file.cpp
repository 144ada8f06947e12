#include "state_file.hpp"

#include <cerrno>

namespace vornix::state_file {
namespace fs = std::filesystem;

Result<std::string> read_once(const fs::path &path, const RuntimeEnv &env) {
  auto bytes = ops_of(env).read_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text))
    return std::unexpected(Error("stream did not contain valid UTF-8", std::make_error_code(std::errc::illegal_byte_sequence)));
  return text;
}

void keep_corrupt_copy(const fs::path &path, const RuntimeEnv &env) {
  fs::path copy = path;
  copy.replace_extension("json.corrupt.bak");
  (void)ops_of(env).copy_file(path, copy);
}

void rewrite_once(const fs::path &path, std::string_view bytes, const RuntimeEnv &env) {
  const FileOps &ops = ops_of(env);
  fs::path tmp = path;
  tmp += ".tmp";
  if (!ops.write_file(tmp, as_bytes(bytes), true)) return;
  (void)ops.rename(tmp, path);
}

} // namespace vornix::state_file
