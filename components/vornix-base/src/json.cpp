/*
 * Holds a JSON tree with source positions, and reads, compares, trims and writes it. Parsing runs
 * nlohmann's SAX parser over an iterator that counts lines and columns in a Cursor; DomBuilder
 * reads that same Cursor to stamp every value with where it ended. Those positions travel into
 * Fail objects when a codec meets the wrong type, and to_error turns them into text. Writing goes
 * the other way: Writer walks a Value, tracks commas and indentation on a stack, and uses the
 * float and quoting helpers for its leaves. Members stay in source order and duplicate keys
 * survive parsing, so lookups search from the end and the last one wins.
 */
#include "vornix/base/json.hpp"

#include "vornix/base/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <unordered_set>

namespace vornix::json {

// ---- Value ----------------------------------------------------------------------------------

Value Value::array() { return array(std::vector<Value>{}); }

Value Value::object() { return object(std::vector<std::pair<std::string, Value>>{}); }

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind = Kind::Array;
  v.items = std::move(items);
  return v;
}

Value Value::object(std::vector<std::pair<std::string, Value>> members) {
  Value v;
  v.kind = Kind::Object;
  // Keys are taken as given, duplicates included; the position is left at its default because
  // these members come from no text.
  for (auto& [k, x] : members) v.members.push_back({std::move(k), std::move(x), {}});
  return v;
}

// Searches backwards so that the last of several equal keys is found. The pointer refers into this
// value's own members, and a missing key gives nullptr.
const Value* Value::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

Value* Value::find(std::string_view key) {
  // Shares the const search; casting const away is valid because this object itself is not const.
  return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

// Replaces the member that find reports, keeping its place in the order, or appends a new one.
// With duplicate keys only the last is replaced and the earlier ones stay. A value that is not an
// object is discarded and becomes an empty object first.
Value& Value::set(std::string_view key, Value v) {
  if (kind != Kind::Object) {
    *this = object();
  }
  if (auto* existing = find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  members.push_back({std::string(key), std::move(v), {}});
  return members.back().value;
}

// Removes every member with the key, duplicates included; otherwise an earlier duplicate would
// become visible to find.
bool Value::erase(std::string_view key) {
  auto before = members.size();
  std::erase_if(members, [&](const Member& m) { return m.key == key; });
  return members.size() != before;
}

// Drops shadowed duplicates at every level, keeping the survivors in their order: a, b, a becomes
// b, a with the second value of a. Afterwards each key occurs once per object.
void keep_last_members(Value& v) {
  if (v.is_array()) {
    for (auto& item : v.items) keep_last_members(item);
    return;
  }
  if (!v.is_object()) return;
  // From the end: the first time a key is met is its last occurrence.
  std::vector<bool> keep(v.members.size());
  {
    // The set holds views into the member keys, so it must be gone before the loop below moves
    // members and their strings.
    std::unordered_set<std::string_view> seen;
    seen.reserve(v.members.size());
    // insert reports true only for a key not seen yet, so keep marks exactly one position per key.
    for (std::size_t i = v.members.size(); i-- > 0;) keep[i] = seen.insert(v.members[i].key).second;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < v.members.size(); ++i) {
    if (!keep[i]) continue;
    // Compacts in place; the index test avoids moving a member onto itself.
    if (kept != i) v.members[kept] = std::move(v.members[i]);
    ++kept;
  }
  v.members.erase(v.members.begin() + static_cast<std::ptrdiff_t>(kept), v.members.end());
  // Recursion waits until the duplicates are gone, so no work goes into values that are dropped.
  for (auto& m : v.members) keep_last_members(m.value);
}

namespace detail {

// Gives the largest element or member count of any single container in the tree, not a total. An
// object with one member holding an array of three gives max(1, 3) = 3; a scalar gives 0.
std::size_t widest_container(const Value& v) {
  std::size_t widest = 0;
  if (v.is_array()) {
    widest = v.items.size();
    for (const auto& item : v.items) widest = std::max(widest, widest_container(item));
  } else if (v.is_object()) {
    widest = v.members.size();
    for (const auto& m : v.members) widest = std::max(widest, widest_container(m.value));
  }
  return widest;
}

// Looks at member keys as well as string values, at every depth, and stops at the first hit.
bool holds_nul(const Value& v) {
  if (v.kind == Value::Kind::String) return v.text.find('\0') != std::string::npos;
  if (v.is_array()) return std::ranges::any_of(v.items, [](const Value& item) { return holds_nul(item); });
  if (v.is_object())
    return std::ranges::any_of(v.members, [](const Value::Member& m) {
      return m.key.find('\0') != std::string::npos || holds_nul(m.value);
    });
  return false;
}

// Shortens each array and object to its first cap entries, then descends into what remains, so
// widest_container is at most cap afterwards. Cutting first avoids walking entries about to be
// dropped.
void cut_containers(Value& v, std::size_t cap) {
  if (v.is_array()) {
    if (v.items.size() > cap) v.items.resize(cap);
    for (auto& item : v.items) cut_containers(item, cap);
  } else if (v.is_object()) {
    if (v.members.size() > cap) v.members.resize(cap);
    for (auto& m : v.members) cut_containers(m.value, cap);
  }
}

} // namespace detail

// Picks the message by precedence: a ready-made text wins, then a NUL fault, then excess length in
// bytes, and last an excess count.
std::string too_many_text(const CapFault& fault) {
  if (!fault.text.empty()) return std::string(fault.text);
  if (fault.nul) return "IPC: " + std::string(fault.key) + " inválido";
  if (fault.too_long)
    return "IPC: " + std::string(fault.key) + " demasiado largo: el máximo es " + std::to_string(fault.limit) + " bytes";
  return "IPC: demasiados " + std::string(fault.key) + ": el máximo es " + std::to_string(fault.limit);
}

// Numbers compare by value across kinds, so integer 1 equals float 1.0; otherwise the kinds must
// match. Source positions play no part.
bool operator==(const Value& a, const Value& b) {
  using K = Value::Kind;
  auto numeric = [](const Value& v) { return v.is_number(); };
  if (numeric(a) && numeric(b)) {
    // One float is enough to compare both sides as doubles, where integers beyond 2^53 may be
    // rounded.
    if (a.kind == K::Float || b.kind == K::Float) {
      auto as_double = [](const Value& v) {
        return v.kind == K::Float ? v.number : v.kind == K::Int ? static_cast<double>(v.integer) : static_cast<double>(v.uinteger);
      };
      return as_double(a) == as_double(b);
    }
    if (a.kind == b.kind) return a.kind == K::Int ? a.integer == b.integer : a.uinteger == b.uinteger;
    const Value& s = a.kind == K::Int ? a : b;
    const Value& u = a.kind == K::Int ? b : a;
    // The sign is tested before the cast, or -1 would equal the largest unsigned 64-bit value.
    return s.integer >= 0 && static_cast<std::uint64_t>(s.integer) == u.uinteger;
  }
  if (a.kind != b.kind) return false;
  switch (a.kind) {
  case K::Null: return true;
  case K::Bool: return a.boolean == b.boolean;
  case K::String: return a.text == b.text;
  case K::Array: return a.items == b.items;
  case K::Object:
    // Member order matters: the same keys and values in another order compare unequal.
    if (a.members.size() != b.members.size()) return false;
    for (std::size_t i = 0; i < a.members.size(); ++i)
      if (a.members[i].key != b.members[i].key || !(a.members[i].value == b.members[i].value)) return false;
    return true;
  default: return false;
  }
}

// ---- parsing --------------------------------------------------------------------------------

namespace {

// Counts lines and columns of the characters the lexer has taken, so that every value can carry the
// position of its last character (the lexer reads one character past a number or literal).
struct Cursor {
  // Lines count from 1. The column is that of the last character taken, so it is 0 before the
  // first character and just after a newline.
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  // Position before the latest character was taken, which is one step of undo for the lexer's
  // lookahead.
  std::uint32_t prev_line = 1;
  std::uint32_t prev_column = 0;
  std::size_t consumed = 0;
};

// Input iterator over the text that records each advance in a Cursor it does not own. Copies share
// that Cursor, so advancing any of them counts; the text must be walked once, front to back.
class CountingIterator {
public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, Cursor* c) : p_(p), c_(c) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    // Saved before the update, so a number followed by a newline still ends on its own line.
    c_->prev_line = c_->line;
    c_->prev_column = c_->column;
    ++c_->consumed;
    if (*p_ == '\n') {
      ++c_->line;
      c_->column = 0;
    } else {
      ++c_->column;
    }
    ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  // Compares pointers only, which is all the parser needs to detect the end.
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.p_ == b.p_; }
  friend bool operator!=(const CountingIterator& a, const CountingIterator& b) { return a.p_ != b.p_; }

private:
  const char* p_ = nullptr;
  Cursor* c_ = nullptr;
};

// SAX handler that assembles the tree. stack_ holds the containers still open, outermost first; a
// finished value goes into the innermost one, or into root when none is open. A callback that
// returns false stops the parse.
class DomBuilder {
public:
  explicit DomBuilder(const Cursor& cursor) : cursor_(cursor) {}

  bool null() { return put(Value{}, false); }
  bool boolean(bool b) { return put(Value(b), false); }
  bool number_integer(std::int64_t v) { return put(Value(v), true); }
  // The parser reports non-negative integers here. Those that fit are stored as signed, so only
  // values above 2^63 - 1 remain unsigned and 5 has one representation.
  bool number_unsigned(std::uint64_t v) {
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return put(Value(static_cast<std::int64_t>(v)), true);
    return put(Value(v), true);
  }
  bool number_float(double v, const std::string&) { return put(Value(v), true); }
  bool string(std::string& s) { return put(Value(std::move(s)), false); }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    Value v;
    v.kind = Value::Kind::Object;
    return open(std::move(v));
  }
  bool key(std::string& k) {
    auto& obj = stack_.back();
    // The member is added with a null value at once, and place fills it in later. The position
    // recorded is that of the key's closing quote.
    obj.members.push_back({std::move(k), Value{}, here(false)});
    // Needed only for the top-level object: with a deeper one open, take_prefix drops the last
    // top-level member anyway.
    if (stack_.size() == 1) top_value_pending_ = true;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    Value v;
    v.kind = Value::Kind::Array;
    return open(std::move(v));
  }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    // Cuts the library's bracketed exception prefix when the text contains "parse error"; other
    // messages stay whole.
    if (auto pos = error_.find("parse error"); pos != std::string::npos) error_ = error_.substr(pos);
    return false;
  }

  Value root;
  std::string error_;

  // After a failed parse: the top-level object with the members that were read whole.
  std::optional<Value> take_prefix() {
    // No open container means that the top-level value had closed and something followed it, or
    // that none was ever opened; root is still null in the latter case.
    if (stack_.empty()) return root.is_object() ? std::optional<Value>(std::move(root)) : std::nullopt;
    Value top = std::move(stack_.front());
    if (top.kind != Value::Kind::Object) return std::nullopt;
    // A member whose value was still being read (a nested value open, or a key without its value) is cut off.
    if ((stack_.size() > 1 || top_value_pending_) && !top.members.empty()) top.members.pop_back();
    return top;
  }

private:
  // For [12] the lexer has taken the closing bracket at column 4 when it reports 12, so the
  // previous position, column 3, is used. Strings, literals and brackets end on the character just
  // taken.
  Pos here(bool lookahead) const {
    // A number ends one character before the one the lexer stopped on (unless the text ended).
    if (lookahead && !at_end()) return {cursor_.prev_line, cursor_.prev_column};
    return {cursor_.line, cursor_.column};
  }
  // True when the number just read ended the text, so no character after it was taken.
  bool at_end() const { return cursor_.consumed == text_.size() && !text_.empty() && text_.back() >= '0' && text_.back() <= '9'; }

public:
  // Must be set to the parsed text before parsing starts, as at_end compares the consumed count
  // against it.
  std::string_view text_;

private:
  bool put(Value v, bool lookahead) {
    v.end = here(lookahead);
    place(std::move(v));
    return true;
  }
  bool open(Value v) {
    // Every later walk over the tree (reading, writing, freeing) recurses once per level.
    if (stack_.size() >= kMaxNestingDepth) {
      const Pos at = here(false);
      error_ = "recursion limit exceeded at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
      return false;
    }
    stack_.push_back(std::move(v));
    return true;
  }
  // The container leaves the stack before place runs, so it lands in its parent and not in itself.
  // Its end is the closing bracket.
  bool close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    v.end = here(false);
    place(std::move(v));
    return true;
  }
  void place(Value v) {
    // One open container means this value belongs to the top level, so the key waiting there now
    // has its value.
    if (stack_.size() == 1) top_value_pending_ = false;
    if (stack_.empty()) {
      root = std::move(v);
    } else if (stack_.back().kind == Value::Kind::Array) {
      stack_.back().items.push_back(std::move(v));
    } else {
      // key() has already added the member, so the value belongs to the last one.
      stack_.back().members.back().value = std::move(v);
    }
  }

  const Cursor& cursor_;
  std::vector<Value> stack_;
  bool top_value_pending_ = false;
};

} // namespace

// Parses one complete JSON text; the flags demand that nothing but whitespace follows the value
// and that comments are errors. On failure the error carries the builder's message.
Result<Value> parse(std::string_view text) {
  Cursor cursor;
  DomBuilder builder(cursor);
  builder.text_ = text;
  CountingIterator first(text.data(), &cursor), last(text.data() + text.size(), &cursor);
  bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  if (!ok) {
    // Covers a callback that refused without leaving a message.
    if (builder.error_.empty()) builder.error_ = "JSON no válido";
    return fail(builder.error_);
  }
  return std::move(builder.root);
}

// Salvages the top-level object from text that may break off. From {"a":1,"b":[2 it returns only
// a, because the array in b was still open. Complete text must also be an object, else the result
// is nullopt.
std::optional<Value> parse_object_prefix(std::string_view text) {
  Cursor cursor;
  DomBuilder builder(cursor);
  builder.text_ = text;
  CountingIterator first(text.data(), &cursor), last(text.data() + text.size(), &cursor);
  if (nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false))
    return builder.root.is_object() ? std::optional<Value>(std::move(builder.root)) : std::nullopt;
  return builder.take_prefix();
}

// ---- faults ---------------------------------------------------------------------------------

std::string describe(const Value& v) {
  switch (v.kind) {
  case Value::Kind::Null: return "null";
  case Value::Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
  case Value::Kind::Int: return "integer `" + std::to_string(v.integer) + "`";
  case Value::Kind::UInt: return "integer `" + std::to_string(v.uinteger) + "`";
  case Value::Kind::Float: return "floating point `" + format_f64(v.number) + "`";
  case Value::Kind::String: return "string " + quote(v.text);
  case Value::Kind::Array: return "sequence";
  case Value::Kind::Object: return "map";
  }
  return "value";
}

// The fault points at v.end, the last character of the offending value.
Fail invalid_type(const Value& v, std::string_view expecting) {
  return {"invalid type: " + describe(v) + ", expected " + std::string(expecting), v.end};
}
Fail invalid_value(const Value& v, std::string_view expecting) {
  return {"invalid value: " + describe(v) + ", expected " + std::string(expecting), v.end};
}
Fail invalid_length(std::size_t len, std::string_view expecting, Pos pos) {
  return {"invalid length " + std::to_string(len) + ", expected " + std::string(expecting), pos};
}
Fail missing_field(std::string_view key, Pos pos) { return {"missing field `" + std::string(key) + "`", pos}; }
Fail duplicate_field(std::string_view key, Pos pos) { return {"duplicate field `" + std::string(key) + "`", pos}; }
Fail custom_fail(std::string message, Pos pos) { return {std::move(message), pos}; }

Error to_error(const Fail& f) {
  if (f.pos.line == 0) return Error(f.message);
  return Error(f.message + " at line " + std::to_string(f.pos.line) + " column " + std::to_string(f.pos.column));
}

// ---- leaf codecs ----------------------------------------------------------------------------

bool Codec<bool>::read(const Value& v, bool& out, Fail& f) {
  if (v.kind != Value::Kind::Bool) {
    f = invalid_type(v, expecting());
    return false;
  }
  out = v.boolean;
  return true;
}

bool Codec<std::string>::read(const Value& v, std::string& out, Fail& f) {
  if (v.kind != Value::Kind::String) {
    f = invalid_type(v, expecting());
    return false;
  }
  out = v.text;
  return true;
}

// Checks an integer against lo and hi and hands it back in s or u, depending on whether its kind
// is Int or UInt. Floats are a type fault even when whole. With lo 0 and hi 255, both -1 and 256
// are value faults.
bool read_integer(const Value& v, std::int64_t lo, std::uint64_t hi, std::string_view expecting, Fail& f, std::int64_t& s,
                  std::uint64_t& u) {
  if (v.kind == Value::Kind::Int) {
    s = v.integer;
    // hi is unsigned, so a negative number skips that test; cast to unsigned it would look huge
    // and fail.
    bool fits = s >= lo && (s < 0 || static_cast<std::uint64_t>(s) <= hi);
    if (!fits) f = invalid_value(v, expecting);
    return fits;
  }
  if (v.kind == Value::Kind::UInt) {
    u = v.uinteger;
    if (u > hi) {
      f = invalid_value(v, expecting);
      return false;
    }
    return true;
  }
  f = invalid_type(v, expecting);
  return false;
}

namespace {
// Accepts any numeric kind, rounding integers a double cannot hold exactly. out is written only on
// success.
bool read_number(const Value& v, double& out) {
  switch (v.kind) {
  case Value::Kind::Int: out = static_cast<double>(v.integer); return true;
  case Value::Kind::UInt: out = static_cast<double>(v.uinteger); return true;
  case Value::Kind::Float: out = v.number; return true;
  default: return false;
  }
}
} // namespace

bool Codec<float>::read(const Value& v, float& out, Fail& f) {
  double d = 0;
  if (!read_number(v, d)) {
    f = invalid_type(v, expecting());
    return false;
  }
  // Beyond f32 the value would become infinite here and null in the file at the next save.
  if (!(std::fabs(d) <= static_cast<double>(std::numeric_limits<float>::max()))) {
    f = invalid_value(v, expecting());
    return false;
  }
  out = static_cast<float>(d);
  return true;
}

bool Codec<double>::read(const Value& v, double& out, Fail& f) {
  if (!read_number(v, out)) {
    f = invalid_type(v, expecting());
    return false;
  }
  return true;
}

// ---- float text -----------------------------------------------------------------------------

namespace {

// Lays out shortest round-trip digits the way the reference writer does: plain decimals while the
// decimal point stays within `max_int_digits` digits and not far right of the first digit,
// exponent form ("1e-7", "1.5e20") otherwise; whole values keep ".0".
template <class F>
std::string format_float(F v, int max_int_digits) {
  // JSON has no spelling for infinity or NaN.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same value, for
  // instance 1.2345e+03 for 1234.5. Digits and exponent are then taken apart and laid out anew.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = !sci.empty() && sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  // from_chars accepts a minus but not a plus, so a plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int length = static_cast<int>(digits.size());
  int point = exp10 + 1; // digits before the decimal point
  std::string out = negative ? "-" : "";
  // Zero keeps its sign, so negative zero is written as -0.0.
  if (digits == "0") return out + "0.0";
  // Whole number: 100 has the digit 1 and point 3, so two zeros and .0 follow, giving 100.0.
  if (point >= length && point <= max_int_digits) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    // The suffix keeps the value a float when the text is read again; a bare 100 would come back
    // as an integer.
    out += ".0";
  } else if (point > 0 && point <= max_int_digits) {
    // The point falls inside the digits: 12345 with point 4 becomes 1234.5.
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // Small fractions: 0.001 has point -2, so two zeros go between the decimal point and the
    // digit. The smallest power of ten written this way is 0.00001.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // Exponent form, with one digit before the point: 1e-7 has point -6 and is written with
    // exponent point - 1 = -7.
    out += digits.substr(0, 1);
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

} // namespace

// The limits decide where exponents begin: as f32, 1e12 is written out in full and 1e13 is not;
// for f64 the same step lies between 1e15 and 1e16.
std::string format_f32(float v) { return format_float(v, 13); }
std::string format_f64(double v) { return format_float(v, 16); }

namespace {

// Where the bytes from `i` on stop being printable ASCII other than a quote and a backslash, 32 at a time (a
// fingerprint's text is thousands of them); at most 31 bytes before that point are left to the caller's loop.
std::size_t plain_run_end(std::string_view s, std::size_t i) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  const auto stop = [](const Bytes& v) {
    // Byte-wise subtraction wraps, so one comparison catches both ends: 0x0a becomes 0xea and 0x80
    // becomes 0x60, both at or above 0x60.
    const Bytes shifted = v - static_cast<unsigned char>(0x20);
    return (shifted >= static_cast<unsigned char>(0x60)) | (v == static_cast<unsigned char>('"')) |
           (v == static_cast<unsigned char>('\\'));
  };
  while (i + 32 <= s.size()) {
    Bytes a, b;
    // memcpy because the text has no guaranteed alignment.
    std::memcpy(&a, s.data() + i, 16);
    std::memcpy(&b, s.data() + i + 16, 16);
    const auto any = stop(a) | stop(b);
    std::uint64_t halves[2];
    std::memcpy(halves, &any, 16);
    // A matching byte is all ones in the mask, so any nonzero half means that this block needs the
    // slower loops.
    if ((halves[0] | halves[1]) != 0) break;
    i += 32;
  }
  return i;
}

// Appends `s` as a JSON string when its bytes are UTF-8, else appends nothing and gives false. Runs of bytes that
// need no escape go in whole: track pages carry megabytes of text.
bool append_quoted(std::string& out, std::string_view s) {
  // Remembered so that a failure can take back everything appended, the opening quote included.
  const std::size_t start = out.size();
  out.reserve(start + s.size() + 2);
  out.push_back('"');
  // Start of the bytes scanned but not yet copied. For a"b the run a is copied when the quote is
  // met, then the escape, and b is copied after the loop.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size();) {
    i = plain_run_end(s, i);
    // Eight bytes at a time while none is a control byte, a quote, a backslash or past ASCII.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
    while (i + 8 <= s.size()) {
      std::uint64_t w = 0;
      std::memcpy(&w, s.data() + i, 8);
      // Sets a high bit when some byte is zero; XOR with a repeated character makes equal bytes
      // zero. A borrow can mark further bytes, but only beside a real match, and only zero or
      // nonzero matters here.
      const auto has_zero = [&](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
      const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
      if ((w & kHighs) != 0 || below_space != 0 || has_zero(w ^ (kOnes * '"')) != 0 || has_zero(w ^ (kOnes * '\\')) != 0) break;
      i += 8;
    }
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_length(s.substr(i));
      if (n == 0) {
        out.resize(start);
        return false;
      }
      // A valid sequence stays in the current run and is copied unescaped.
      i += n;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
    }
    // The next run starts after the escaped byte, which has already been written in its new form.
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
  return true;
}

// JSON text is UTF-8: bytes that are not (a Latin-1 file name kept byte-exact) are shown replaced.
void append_text(std::string& out, std::string_view s) {
  // The failed first attempt left out as it was, so the second starts clean and no half-written
  // string remains.
  if (!append_quoted(out, s)) (void)append_quoted(out, utf8_lossy(s));
}

} // namespace

std::string quote(std::string_view s) {
  std::string out;
  append_text(out, s);
  return out;
}

// ---- writer ---------------------------------------------------------------------------------

void Writer::newline() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

// Runs before every key and value to put the separator in place. A value after its key needs none,
// because the key has already written the comma and the colon; a top-level value has no container
// to separate it in.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  auto& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (pretty_) newline();
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back({true});
}

void Writer::end_object() {
  bool empty = stack_.back().empty;
  // Popped before the newline, so that the closing brace is indented like the line that opened the
  // object. An empty object stays {} on one line.
  stack_.pop_back();
  if (pretty_ && !empty) newline();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({false});
}

void Writer::end_array() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (pretty_ && !empty) newline();
  out_.push_back(']');
}

void Writer::key(std::string_view k) {
  before_value();
  append_text(out_, k);
  out_ += pretty_ ? ": " : ":";
  // Tells before_value that the next value belongs to this key; exactly one value must follow.
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}
void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}
void Writer::integer(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
}
void Writer::uinteger(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
}
void Writer::f32(float v) {
  before_value();
  out_ += format_f32(v);
}
void Writer::f64(double v) {
  before_value();
  out_ += format_f64(v);
}
void Writer::string(std::string_view s) {
  before_value();
  append_text(out_, s);
}

// Writes a whole tree through the same calls a hand-driven caller uses, recursing once per nesting
// level. Members go out in stored order, duplicates included, unless keep_last_members was run
// first.
void Writer::value(const Value& v) {
  switch (v.kind) {
  case Value::Kind::Null: null(); break;
  case Value::Kind::Bool: boolean(v.boolean); break;
  case Value::Kind::Int: integer(v.integer); break;
  case Value::Kind::UInt: uinteger(v.uinteger); break;
  case Value::Kind::Float: f64(v.number); break;
  case Value::Kind::String: string(v.text); break;
  case Value::Kind::Array:
    begin_array();
    for (const auto& x : v.items) value(x);
    end_array();
    break;
  case Value::Kind::Object:
    begin_object();
    for (const auto& m : v.members) {
      key(m.key);
      value(m.value);
    }
    end_object();
    break;
  }
}

} // namespace vornix::json
