#include "vornix/mobile/audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"
#include "vornix/base/unique_fd.hpp"
#include "vornix/party/routes.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;

// At most kPartyAuditTextBytes, cut at a character boundary.
std::string cut(std::string_view text) { return std::string(cut_at_character(text, kPartyAuditTextBytes)); }

std::optional<std::string> cut(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return cut(*text);
}

// The last lines of the file, newest first, until `wanted` of them count; read backwards in blocks.
std::vector<std::string> tail_lines(const fs::path& file, std::uint32_t wanted) {
  std::vector<std::string> lines;
  // Without blocking, and only a regular file: a pipe in its place must not hold the reader.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.open()) return lines;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return lines;
  off_t end = st.st_size;
  std::string carry; // the part of a line whose start is further back
  std::uint32_t counted = 0;
  bool first = true; // the text after the last line feed is a line too (a partial last line)
  const auto take = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) return;
    lines.push_back(std::move(line));
    ++counted;
  };
  std::string block;
  while (end > 0 && counted < wanted) {
    const off_t size = std::min<off_t>(end, 8192);
    block.resize(static_cast<std::size_t>(size));
    if (::pread(fd.get(), block.data(), block.size(), end - size) != size) break;
    end -= size;
    carry.insert(0, block);
    if (carry.size() > (1u << 20)) break; // no line is this long: a damaged file ends the reading here
    std::size_t nl;
    while (counted < wanted && (nl = carry.rfind('\n')) != std::string::npos) {
      std::string line = carry.substr(nl + 1);
      carry.resize(nl);
      if (first && line.empty()) {
        first = false;
        continue; // the file's final line feed ends the last line; nothing follows it
      }
      first = false;
      take(std::move(line));
    }
  }
  if (end == 0 && counted < wanted && !(first && carry.empty())) take(std::move(carry));
  return lines;
}

} // namespace

std::string write_party_audit_entry(const PartyAuditEntry& entry) { return json::to_text(entry); }

void append_party_audit(const fs::path& base_dir, std::string_view remote_addr, std::string_view action,
                        std::optional<std::string_view> track_title, std::optional<std::string_view> track_artist,
                        std::optional<std::string_view> device_hint) {
  const PartyAuditEntry entry{.at = rfc3339(std::chrono::system_clock::now()),
                              .remote_addr = cut(remote_addr),
                              .action = cut(action),
                              .track_title = cut(track_title),
                              .track_artist = cut(track_artist),
                              .device_hint = cut(device_hint)};
  const std::string line = write_party_audit_entry(entry) + "\n";
  const fs::path file = base_dir / kPartyAuditFile;
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (!ec && size >= kPartyAuditRotateBytes) fs::rename(file, base_dir / kPartyAuditOldFile, ec);
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd.open()) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // One write per line, so concurrent appends never interleave inside a line.
  (void)!::write(fd.get(), line.data(), line.size());
}

std::uint32_t party_audit_limit(std::optional<std::uint32_t> limit) {
  if (!limit) return 50;
  return std::clamp<std::uint32_t>(*limit, 1, 500);
}

std::vector<PartyAuditEntry> read_party_audit_log(const fs::path& base_dir, std::uint32_t limit) {
  std::vector<PartyAuditEntry> out;
  for (const auto& line : tail_lines(base_dir / kPartyAuditFile, limit)) {
    if (auto entry = json::from_text<PartyAuditEntry>(line)) out.push_back(std::move(*entry));
  }
  return out;
}

void install_party_audit_sink() {
  party::set_party_audit_sink([](Application& app, const party::PartyAuditLine& line) {
    auto state = app.try_state();
    if (!state) return;
    append_party_audit(state->data_dir, line.remote_addr, line.action, line.track_title, line.track_artist, line.device_hint);
  });
}

} // namespace vornix
