#pragma once

// The stored front-end: every file of the front-end's build output, Brotli-compressed into the
// program at build time and decompressed anew on every request. The build tool (tools/) writes the
// table; embedded_frontend() is the one the program carries.
//
// Immutable and static: any thread may use a table at any time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornix::assets {

enum class PolicyHashKind : std::uint8_t { Script, Style };

// A content-security source: "'sha256-" + 44 Base64 characters + "'".
struct PolicyHash {
  PolicyHashKind kind = PolicyHashKind::Script;
  std::string_view source;
  friend bool operator==(const PolicyHash&, const PolicyHash&) = default;
};

struct StoredFile {
  std::string_view path; // "/index.html", "/assets/main-x.js": absolute, compared byte for byte
  std::string_view mime;
  std::span<const std::uint8_t> brotli; // one complete Brotli stream
  std::size_t size = 0;                 // bytes once decompressed
};

// The hash list of one page (its own inline scripts and styles; empty for a built page).
struct PagePolicy {
  std::string_view page;
  std::span<const PolicyHash> hashes;
};

struct FrontendTableData {
  std::span<const StoredFile> files;
  std::uint32_t seed = 0;               // of path_hash
  std::span<const std::int32_t> slots;  // power-of-two size, -1 for an empty slot
  std::span<const PolicyHash> global_hashes;
  std::span<const PagePolicy> pages;
};

class FrontendFileTable {
public:
  FrontendFileTable() = default;
  explicit FrontendFileTable(FrontendTableData data) : data_(data) {}

  // The stored entry of an exact path, or nothing.
  [[nodiscard]] const StoredFile* find(std::string_view path) const;
  // The served bytes of the file stored under `path`, in a buffer of the caller's; nothing for a
  // path that is not stored or a stream that does not decompress.
  [[nodiscard]] std::optional<std::string> get(std::string_view path) const;
  // Every entry once, in the table's slot order, still compressed.
  [[nodiscard]] std::span<const StoredFile> iterate() const { return data_.files; }
  // The global hashes in their order, then the page's own.
  [[nodiscard]] std::vector<PolicyHash> policy_hashes(std::string_view page) const;
  [[nodiscard]] bool empty() const { return data_.files.empty(); }
  [[nodiscard]] std::size_t size() const { return data_.files.size(); }

private:
  FrontendTableData data_;
};

// The front-end built into this program (empty when the build had no front-end).
[[nodiscard]] const FrontendFileTable& embedded_frontend();

// A whole Brotli stream; nothing when it is damaged or does not end. `size_hint` sizes the buffer.
[[nodiscard]] std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream,
                                                           std::size_t size_hint = 0);

} // namespace vornix::assets
