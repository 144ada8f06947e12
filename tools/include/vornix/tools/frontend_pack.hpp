#pragma once

// Packing the front-end's build output into the program: every file Brotli-compressed, a content
// security hash per script, the exact-match index, and the C++ source that carries it all.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vornix/assets/path_index.hpp"
#include "vornix/base/error.hpp"

namespace vornix::tools {

struct PackedFile {
  std::string path; // "/" + the path inside the output folder
  std::string mime;
  std::vector<std::uint8_t> brotli;
  std::size_t size = 0;
};

struct PackedFrontend {
  std::vector<PackedFile> files;      // ordered by path
  assets::PathIndex index;
  std::vector<std::string> script_hashes; // of the ".js" files, ordered by path without regard to case
  std::vector<std::string> pages;         // the ".html" paths
};

// Quality 11 with a window of up to 22 bits (the encoder narrows it for small files).
[[nodiscard]] std::vector<std::uint8_t> brotli_compress(std::string_view bytes);
// "'sha256-" + Base64(SHA-256(bytes)) + "'".
[[nodiscard]] std::string policy_hash_source(std::string_view bytes);

// Files given as (path inside the output folder, bytes).
[[nodiscard]] Result<PackedFrontend> pack_files(std::vector<std::pair<std::string, std::string>> files);
// Every regular file under `folder`; a missing folder packs nothing.
[[nodiscard]] Result<PackedFrontend> pack_folder(const std::filesystem::path& folder);

// The C++ source defining vornix::assets::embedded_frontend().
[[nodiscard]] std::string generate_table_source(const PackedFrontend& packed);

} // namespace vornix::tools
