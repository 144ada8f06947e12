/*
 * Turns update manifests into JSON text and back. Emitter builds both written forms, with
 * write_manifest fixing the member order, while reading goes through the JSON parser and then
 * read_value. The compact patch list and the number format also feed the text that manifests are
 * signed over, so a change in their output changes that text and breaks existing signatures.
 */
#include "vornix/update/manifest.hpp"

#include <cmath>
#include <cstdio>

namespace vornix::update {
namespace {

// The layout both written forms share; pretty adds a line feed and two spaces per level.
class Emitter {
public:
  explicit Emitter(bool pretty) : pretty_(pretty) {}
  void open(char c) {
    out_.push_back(c);
    first_.push_back(true);
  }
  void close(char c) {
    const bool empty = first_.back();
    first_.pop_back();
    // Runs after the pop, so the bracket lines up with the parent's level. An empty container
    // skips the line feed and stays "[]" or "{}" in the pretty form too.
    if (pretty_ && !empty) newline();
    out_.push_back(c);
  }
  void item() {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
    if (pretty_) newline();
  }
  // Calls item itself, so object members must not call it again or a second comma appears.
  void key(std::string_view k) {
    item();
    out_ += json::quote(k);
    out_ += pretty_ ? ": " : ":";
  }
  void raw(std::string_view s) { out_ += s; }
  void text(std::string_view s) { out_ += json::quote(s); }
  // An absent value is written as null and its key stays, so the set of members in the output is
  // the same for each manifest.
  void opt_text(const std::optional<std::string>& s) { s ? text(*s) : raw("null"); }
  void number(double v) { out_ += format_manifest_number(v); }
  void boolean(bool b) { raw(b ? "true" : "false"); }
  void texts(const std::vector<std::string>& list) {
    open('[');
    for (const auto& s : list) {
      item();
      text(s);
    }
    close(']');
  }
  // std::map iterates in key order, so equal maps give equal text. An absent map is null, an empty
  // one "{}".
  void text_map(const std::optional<std::map<std::string, std::string>>& m) {
    if (!m) return raw("null");
    open('{');
    for (const auto& [k, v] : *m) {
      key(k);
      text(v);
    }
    close('}');
  }
  void changelog(const std::optional<UpdateChangelog>& c) {
    if (!c) return raw("null");
    open('{');
    key("features");
    texts(c->features);
    key("improvements");
    texts(c->improvements);
    key("fixes");
    texts(c->fixes);
    close('}');
  }
  // Writes the patches in the order given; sorting is up to the caller. Key order and null
  // handling here are part of what gets hashed for the signature.
  void patches(const std::vector<UpdatePatchArtifact>& list) {
    open('[');
    for (const auto& p : list) {
      item();
      open('{');
      key("from_version");
      text(p.from_version);
      key("url");
      text(p.url);
      key("size_mb");
      number(p.size_mb);
      key("sha256");
      opt_text(p.sha256);
      key("output_sha256");
      opt_text(p.output_sha256);
      key("target");
      opt_text(p.target);
      key("format");
      opt_text(p.format);
      close('}');
    }
    close(']');
  }
  std::string take() { return std::move(out_); }

private:
  void newline() {
    out_.push_back('\n');
    // Two spaces for each open container: inside a patch object three are open (manifest, list,
    // patch), which gives six.
    out_.append(first_.size() * 2, ' ');
  }
  bool pretty_;
  std::string out_;
  std::vector<bool> first_;
};

// Writes all 21 members in a fixed order, the same count that the length error in read_value
// names.
std::string write_manifest(const UpdateManifest& m, bool pretty) {
  Emitter e(pretty);
  auto opt_bool = [&](const std::optional<bool>& b) { b ? e.boolean(*b) : e.raw("null"); };
  e.open('{');
  e.key("version");
  e.text(m.version);
  e.key("channel");
  e.text(m.channel);
  e.key("critical");
  e.boolean(m.critical);
  e.key("size_mb");
  e.number(m.size_mb);
  e.key("release_date");
  e.text(m.release_date);
  e.key("notes");
  e.texts(m.notes);
  e.key("changelog");
  e.changelog(m.changelog);
  e.key("download_url");
  e.opt_text(m.download_url);
  e.key("simulate_download");
  opt_bool(m.simulate_download);
  e.key("differential_url");
  e.opt_text(m.differential_url);
  e.key("differential_size_mb");
  m.differential_size_mb ? e.number(*m.differential_size_mb) : e.raw("null");
  e.key("base_version");
  e.opt_text(m.base_version);
  e.key("native_install");
  opt_bool(m.native_install);
  e.key("updater_json_url");
  e.opt_text(m.updater_json_url);
  e.key("updater_pubkey");
  e.opt_text(m.updater_pubkey);
  e.key("sha256");
  e.opt_text(m.sha256);
  e.key("download_urls");
  e.text_map(m.download_urls);
  e.key("sha256_by_locale");
  e.text_map(m.sha256_by_locale);
  e.key("patches");
  m.patches ? e.patches(*m.patches) : e.raw("null");
  e.key("signature");
  e.opt_text(m.signature);
  e.key("manifest_sig");
  e.opt_text(m.manifest_sig);
  e.close('}');
  return e.take();
}

// The positional form needs version to release_date; the length error names the table position of
// the first required member left without a value.
Result<UpdateManifest> read_value(const json::Value& v, bool with_positions) {
  if (v.is_array() && v.items.size() < 5) {
    // Position 2, critical, is left out because it is not required. An array of two items passes 0
    // and 1 and stops at 3, so the error names 3; an empty array names 0.
    constexpr std::size_t kRequiredAt[] = {0, 1, 3, 4};
    std::size_t missing = 4;
    for (std::size_t at : kRequiredAt)
      if (at >= v.items.size()) {
        missing = at;
        break;
      }
    json::Fail f = json::invalid_length(missing, "struct UpdateManifest with 21 elements", v.end);
    // A value handed over already parsed has no source text to point into, so its position is
    // cleared.
    if (!with_positions) f.pos = {};
    return fail(json::to_error(f));
  }
  UpdateManifest out;
  json::Fail f;
  if (!json::Codec<UpdateManifest>::read(v, out, f)) {
    if (!with_positions) f.pos = {};
    return fail(json::to_error(f));
  }
  return out;
}

} // namespace

std::string format_manifest_number(double v) {
  // JSON has no infinity or NaN, so these become null.
  if (!std::isfinite(v)) return "null";
  std::string s = json::format_f64(v);
  // Puts a plus sign into a positive exponent: "1e21" becomes "1e+21", while "1e-7" and numbers
  // without an exponent stay as they are.
  if (auto e = s.find('e'); e != std::string::npos && e + 1 < s.size() && s[e + 1] != '-') s.insert(e + 1, 1, '+');
  return s;
}

Result<UpdateManifest> read_update_manifest(std::string_view text) {
  // The general parser skips a byte-order mark; a manifest must not start with one.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  auto v = json::parse(text);
  if (!v) {
    // Text after the document is named as such, with the parser's position.
    const std::string& msg = v.error().message();
    unsigned line = 0, column = 0;
    // Relies on the wording of the parser's message. Unless both numbers are read, the parser's
    // own error is returned unchanged.
    if (msg.find("expected end of input") != std::string::npos &&
        std::sscanf(msg.c_str(), "parse error at line %u, column %u", &line, &column) == 2)
      return fail("trailing characters at line " + std::to_string(line) + " column " + std::to_string(column));
    return fail(v.error());
  }
  return read_value(*v, true);
}

Result<UpdateManifest> update_manifest_from_json_value(const json::Value& value) { return read_value(value, false); }

std::string write_update_manifest_pretty(const UpdateManifest& m) { return write_manifest(m, true); }
std::string write_update_manifest_compact(const UpdateManifest& m) { return write_manifest(m, false); }

// Always compact, because build_manifest_signing_text hashes exactly these bytes.
std::string write_patch_list_json(const std::vector<UpdatePatchArtifact>& patches) {
  Emitter e(false);
  e.patches(patches);
  return e.take();
}

} // namespace vornix::update
