/*
 * Reads, sets aside and rewrites the raw text of state files for the loading code.
 */
#include "state_file.hpp"

#include <cerrno>

namespace vornix::state_file {
namespace fs = std::filesystem;

Result<std::string> read_once(const fs::path &path, const RuntimeEnv &env) {
  (void)make_file_private(path); // one an older version left open to others is the user's alone now
  auto bytes = TRY(ops_of(env).read_file(path));
  std::string text(bytes.begin(), bytes.end());
  // Checked before parsing, so badly encoded text is reported as a read error and the file is not
  // treated as damaged JSON.
  if (!is_valid_utf8(text))
    return std::unexpected(Error("stream did not contain valid UTF-8", std::make_error_code(std::errc::illegal_byte_sequence)));
  return text;
}

void keep_corrupt_copy(const fs::path& path, const RuntimeEnv& env) { (void)keep_damaged_file_aside(path, env.files); }

void rewrite_once(const fs::path &path, std::string_view bytes, const RuntimeEnv &env) {
  FileEnv once = env.files;
  // One attempt is enough: the loader returns the salvaged state whether or not this write
  // succeeds.
  once.attempts = 1;
  (void)write_json_atomic(path, bytes, once);
}

} // namespace vornix::state_file
