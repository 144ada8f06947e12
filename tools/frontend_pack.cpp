#include "vornix/tools/frontend_pack.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include <brotli/encode.h>
#include <fmt/format.h>

#include "vornix/assets/mime.hpp"
#include "vornix/base/ids.hpp"

namespace vornix::tools {
namespace fs = std::filesystem;
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A C++ string literal of arbitrary bytes; octal escapes are always three digits so that a digit
// that follows is never taken into the escape.
void append_literal(std::string& out, std::string_view bytes) {
  out += '"';
  std::size_t column = 0;
  for (unsigned char c : bytes) {
    if (column >= 96) {
      out += "\"\n    \"";
      column = 0;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      column += 2;
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
      ++column;
    } else {
      out += fmt::format("\\{:03o}", c);
      column += 4;
    }
  }
  out += '"';
}

} // namespace

std::vector<std::uint8_t> brotli_compress(std::string_view bytes) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data())) {
    return {};
  }
  out.resize(size);
  return out;
}

std::string policy_hash_source(std::string_view bytes) {
  const auto hex = sha256_hex(bytes);
  std::vector<std::uint8_t> digest;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) digest.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return "'sha256-" + base64_encode(digest) + "'";
}

Result<PackedFrontend> pack_files(std::vector<std::pair<std::string, std::string>> files) {
  std::sort(files.begin(), files.end());
  PackedFrontend packed;
  std::vector<std::pair<std::string, std::string>> scripts; // (lower-case path, hash)
  for (auto& [name, bytes] : files) {
    PackedFile f;
    f.path = "/" + name;
    f.mime = std::string(assets::mime_for_path(name));
    f.size = bytes.size();
    f.brotli = brotli_compress(bytes);
    if (f.brotli.empty()) return fail(fmt::format("no se pudo comprimir {}", f.path));
    if (ends_with(lower(name), ".js")) scripts.emplace_back(lower(f.path), policy_hash_source(bytes));
    if (ends_with(lower(name), ".html")) packed.pages.push_back(f.path);
    packed.files.push_back(std::move(f));
  }
  std::stable_sort(scripts.begin(), scripts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& s : scripts) packed.script_hashes.push_back(std::move(s.second));
  std::vector<std::string_view> keys;
  for (const auto& f : packed.files) keys.push_back(f.path);
  auto index = assets::build_path_index(keys);
  if (!index) return fail("no se pudo generar el índice de rutas");
  packed.index = std::move(*index);
  return packed;
}

Result<PackedFrontend> pack_folder(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return pack_files({});
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) return fail(fmt::format("leer {}", it->path().string()));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    files.emplace_back(fs::relative(it->path(), folder).generic_string(), std::move(bytes));
  }
  if (ec) return fail(Error::from_code(ec, folder.string()));
  return pack_files(std::move(files));
}

std::string generate_table_source(const PackedFrontend& packed) {
  std::string out;
  out += "// Generated at build time from the front-end's build output. Do not edit.\n";
  out += "#include <array>\n#include <cstdint>\n\n#include \"vornix/assets/frontend.hpp\"\n\n";
  out += "namespace vornix::assets {\nnamespace {\n\n";
  for (std::size_t i = 0; i < packed.files.size(); ++i) {
    const auto& f = packed.files[i];
    out += fmt::format("const char kData{}[] =\n    ", i);
    append_literal(out, std::string_view(reinterpret_cast<const char*>(f.brotli.data()), f.brotli.size()));
    out += ";\n";
  }
  out += "\n";
  const auto span_of = [](std::string_view name, std::size_t count) {
    return count == 0 ? std::string("{}") : fmt::format("{{{}, {}}}", name, count);
  };
  out += fmt::format("const std::array<StoredFile, {}> kFiles{{{{\n", packed.files.size());
  for (std::size_t i = 0; i < packed.files.size(); ++i) {
    const auto& f = packed.files[i];
    std::string path, mime;
    append_literal(path, f.path);
    append_literal(mime, f.mime);
    out += fmt::format("    {{{}, {}, {{reinterpret_cast<const std::uint8_t*>(kData{}), {}}}, {}}},\n", path, mime, i,
                       f.brotli.size(), f.size);
  }
  out += "}};\n\n";
  out += fmt::format("const std::array<std::int32_t, {}> kSlots{{{{", packed.index.slots.size());
  for (std::size_t i = 0; i < packed.index.slots.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", packed.index.slots[i]);
  out += "}};\n\n";
  out += fmt::format("const std::array<PolicyHash, {}> kHashes{{{{\n", packed.script_hashes.size());
  for (const auto& h : packed.script_hashes) out += fmt::format("    {{PolicyHashKind::Script, \"{}\"}},\n", h);
  out += "}};\n\n";
  out += fmt::format("const std::array<PagePolicy, {}> kPages{{{{\n", packed.pages.size());
  for (const auto& p : packed.pages) {
    std::string path;
    append_literal(path, p);
    out += fmt::format("    {{{}, {{}}}},\n", path);
  }
  out += "}};\n\n} // namespace\n\n";
  out += "const FrontendFileTable& embedded_frontend() {\n";
  out += fmt::format("  static const FrontendFileTable table(FrontendTableData{{\n"
                     "      .files = {},\n      .seed = {}u,\n      .slots = {},\n      .global_hashes = {},\n"
                     "      .pages = {}}});\n",
                     span_of("kFiles.data()", packed.files.size()), packed.index.seed,
                     span_of("kSlots.data()", packed.index.slots.size()),
                     span_of("kHashes.data()", packed.script_hashes.size()),
                     span_of("kPages.data()", packed.pages.size()));
  out += "  return table;\n}\n\n} // namespace vornix::assets\n";
  return out;
}

} // namespace vornix::tools
