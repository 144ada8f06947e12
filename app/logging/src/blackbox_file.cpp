#include "vornix/logging/blackbox_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "vornix/base/file_ops.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kTailBlock = 65'536;

std::mutex& file_lock() {
  static std::mutex m;
  return m;
}

class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  // Closes now; false when the close reports a failed write.
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

private:
  int fd_;
};

bool read_at(int fd, std::string& into, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < into.size()) {
    const auto n = ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The file's last kBlackboxKeptLines lines (the line feeds at its end left out), read block by block from
// its end: only the part that stays is read, however large the file grew.
std::optional<std::string> last_lines(int fd, std::uint64_t size) {
  std::string tail; // the file's bytes from `from` to its end
  std::uint64_t from = size;
  std::uint64_t end = size; // where the kept text ends
  bool in_text = false;
  std::size_t feeds = 0;
  while (from > 0) {
    std::string block(static_cast<std::size_t>(std::min(kTailBlock, from)), '\0');
    if (!read_at(fd, block, from - block.size())) return std::nullopt;
    from -= block.size();
    tail.insert(0, block);
    for (std::uint64_t i = block.size(); i-- > 0;) {
      if (block[i] != '\n') {
        in_text = true;
        continue;
      }
      const std::uint64_t at = from + i;
      if (!in_text) {
        end = at;
      } else if (++feeds == kBlackboxKeptLines) {
        return tail.substr(at + 1 - from, end - (at + 1));
      }
    }
  }
  return tail.substr(0, end);
}

// Replaces the file by its last lines and `line`: a new file beside it, renamed over it, so that a process
// that dies midway leaves the old file or the new one, each whole. Like the appends, the cut is not flushed
// to the device; a power cut can lose what the page cache held. False when nothing was replaced.
bool cut_and_append(const fs::path& file, int fd, const struct stat& st, std::string_view line) {
  auto kept = last_lines(fd, static_cast<std::uint64_t>(st.st_size));
  if (!kept) return false;
  if (!kept->empty()) *kept += '\n';
  *kept += line;
  *kept += '\n';
  std::string temp = file.native() + ".XXXXXX";
  Fd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (out.get() < 0) return false;
  const bool written = ::fchmod(out.get(), st.st_mode & 07777) == 0 && write_all(out.get(), *kept);
  if (!out.close() || !written || ::rename(temp.c_str(), file.c_str()) != 0) {
    (void)::unlink(temp.c_str());
    return false;
  }
  return true;
}

} // namespace

void append_blackbox_file_line(const fs::path& folder, std::string_view line) {
  const fs::path file = folder / std::string(kBlackboxLogFileName);
  std::lock_guard lock(file_lock());
  if (Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)); fd.get() >= 0) {
    struct stat st {};
    const bool found = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
    // One an older version made open to others is narrowed; a cut keeps the mode it has.
    if (found && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 0700) == 0)
      st.st_mode &= ~static_cast<mode_t>(077);
    if (found && static_cast<std::uint64_t>(st.st_size) > kBlackboxRotateBytes && cut_and_append(file, fd.get(), st, line))
      return;
  }
  // A file within the limit, or a cut that failed: the line is appended all the same.
  std::string text(line);
  text += '\n';
  (void)append_to_file(file, text);
}

} // namespace vornix
