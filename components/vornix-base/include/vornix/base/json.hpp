#pragma once

// Strict JSON records.
//
// A record type declares its members once, in writing order:
//
//   template <> struct json::Record<WatchedPlaylist> {
//     static constexpr std::string_view name = "WatchedPlaylist";
//     static constexpr auto fields = std::tuple{
//         json::required("id", &WatchedPlaylist::id),
//         json::member("enabled", &WatchedPlaylist::enabled),   // absent: keeps the default
//         json::member("lastCheckedAt", &WatchedPlaylist::last_checked_at, json::kOmitEmpty)};
//   };
//
// Reading follows one set of rules for every record: keys match byte for byte, unknown keys are
// skipped, a known key given twice is an error, types are strict (integers are range-checked), an
// absent member keeps the value the record's default constructor gave it, a std::optional member is
// empty when absent or null, and a missing required member is an error. A record may also be given as
// an array of its values in member order (a shorter array leaves the rest at their defaults unless a
// required one is missing; a longer one is an error). Errors read like the reference reader's:
// "invalid type: string \"x\", expected struct WatchedPlaylist at line 1 column 9". A list member may
// declare its cap (json::at_most): reading keeps its first entries, and over_cap finds a list past it.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix::json {

// Line and column (1-based) of the last character of a value in its source text; 0 when built in code.
struct Pos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// A parsed JSON value. Objects keep their members in source order, duplicates included, so that the
// record reader can tell a repeated key.
class Value {
public:
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };
  struct Member;

  // Defined below, where Member is complete (clang instantiates vector<Member>'s members early).
  Value();
  Value(std::nullptr_t);
  Value(bool b);
  Value(int v);
  Value(std::int64_t v);
  Value(std::uint64_t v);
  Value(double v);
  Value(const char* s);
  Value(std::string s);
  Value(std::string_view s);
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();
  // Overloads rather than default arguments: a default `{}` here would need Member complete (clang).
  static Value array();
  static Value array(std::vector<Value> items);
  static Value object();
  static Value object(std::vector<std::pair<std::string, Value>> members);

  [[nodiscard]] bool is_null() const { return kind == Kind::Null; }
  [[nodiscard]] bool is_object() const { return kind == Kind::Object; }
  [[nodiscard]] bool is_array() const { return kind == Kind::Array; }
  [[nodiscard]] bool is_string() const { return kind == Kind::String; }
  [[nodiscard]] bool is_number() const { return kind == Kind::Int || kind == Kind::UInt || kind == Kind::Float; }

  // The last member with this key, or nullptr.
  [[nodiscard]] const Value* find(std::string_view key) const;
  [[nodiscard]] Value* find(std::string_view key);
  // Replaces the member with this key, or appends it.
  Value& set(std::string_view key, Value v);
  bool erase(std::string_view key);

  friend bool operator==(const Value& a, const Value& b);

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t uinteger = 0;
  double number = 0;
  std::string text;
  std::vector<Value> items;
  std::vector<Member> members;
  Pos end;
};

struct Value::Member {
  std::string key;
  Value value;
  Pos key_end;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : kind(Kind::Bool), boolean(b) {}
inline Value::Value(int v) : kind(Kind::Int), integer(v) {}
inline Value::Value(std::int64_t v) : kind(Kind::Int), integer(v) {}
inline Value::Value(std::uint64_t v) : kind(Kind::UInt), uinteger(v) {}
inline Value::Value(double v) : kind(Kind::Float), number(v) {}
inline Value::Value(const char* s) : kind(Kind::String), text(s) {}
inline Value::Value(std::string s) : kind(Kind::String), text(std::move(s)) {}
inline Value::Value(std::string_view s) : kind(Kind::String), text(s) {}
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

// Keeps, in this object and in every object inside the value, only the last member of each key, so a
// record reader takes a repeated key as its last value. In place; time linear in the value's size.
void keep_last_members(Value& v);

// Arrays and objects nested deeper than this are refused when parsing.
inline constexpr std::size_t kMaxNestingDepth = 128;

// Parses JSON text; a syntax error names its line and column, and so does nesting past
// kMaxNestingDepth ("recursion limit exceeded"). A number too large for a double is a syntax error.
[[nodiscard]] Result<Value> parse(std::string_view text);

// The members of a top-level object that were read whole before the text broke off or went wrong: what a
// damaged file still says. Whole text that parses gives its object. Nothing when the text does not begin as
// an object.
[[nodiscard]] std::optional<Value> parse_object_prefix(std::string_view text);

// ---- reading faults -------------------------------------------------------------------------

struct Fail {
  std::string message;
  Pos pos;
};

[[nodiscard]] std::string describe(const Value& v); // "string \"x\"", "integer `5`", "map", ...
[[nodiscard]] Fail invalid_type(const Value& v, std::string_view expecting);
[[nodiscard]] Fail invalid_value(const Value& v, std::string_view expecting);
[[nodiscard]] Fail invalid_length(std::size_t len, std::string_view expecting, Pos pos);
[[nodiscard]] Fail missing_field(std::string_view key, Pos pos);
[[nodiscard]] Fail duplicate_field(std::string_view key, Pos pos);
[[nodiscard]] Fail custom_fail(std::string message, Pos pos);
// The fault as an error, " at line L column C" appended when the position is known.
[[nodiscard]] Error to_error(const Fail& f);

// ---- writing --------------------------------------------------------------------------------

// Writes JSON text: compact, or pretty with two-space indents. Floats are the shortest text that
// reads back to the same value (32-bit fields through their own precision), whole values keep ".0",
// and non-finite values are written null.
class Writer {
public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void null();
  void boolean(bool b);
  void integer(std::int64_t v);
  void uinteger(std::uint64_t v);
  void f32(float v);
  void f64(double v);
  void string(std::string_view s);
  void value(const Value& v);
  // Room for `bytes` of output, for a caller that knows about how much it writes.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  [[nodiscard]] std::string take() { return std::move(out_); }

private:
  void before_value();
  void newline();
  std::string out_;
  bool pretty_;
  struct Level {
    bool object;
    bool empty = true;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

[[nodiscard]] std::string format_f32(float v); // "0.1", "200.0", "1e-7"
[[nodiscard]] std::string format_f64(double v);
[[nodiscard]] std::string quote(std::string_view s); // a JSON string literal

// ---- codecs ---------------------------------------------------------------------------------

template <class T, class Enable = void>
struct Codec; // read(const Value&, T&, Fail&) -> bool; write(Writer&, const T&); expecting() -> text

template <class T>
struct Record; // specialised per record type: name, fields

template <class T>
concept IsRecord = requires {
  Record<T>::name;
  Record<T>::fields;
};

inline constexpr unsigned kRequired = 1;  // reading fails when absent
inline constexpr unsigned kOmitEmpty = 2; // an empty optional (or empty text/list) is not written

// A list that holds more entries than its member's cap: the member's key, the cap and its own text.
struct CapFault {
  std::string_view key;
  std::size_t limit = 0;
  std::string_view text;
  bool too_long = false; // a text past the member's byte cap, not a list past its item cap
  bool nul = false;      // a text (or a map's key) with a NUL inside, which a file name or a C string would cut
};
// The fault's text, or "IPC: demasiados {key}: el máximo es {limit}" ("IPC: {key} demasiado largo: el máximo es
// {limit} bytes" for a text, "IPC: {key} inválido" for a NUL).
[[nodiscard]] std::string too_many_text(const CapFault& fault);

// The most entries a list member may hold: items of an array (std::vector), members of an object
// (std::map), and for a json::Value member every array and object inside it. Lists inside a capped list
// (a list of lists) take the same cap. Readers of stored files keep the first `items` entries and drop
// the rest; command arguments refuse the whole call (Invocation::args) with `text`, or with
// "IPC: demasiados {key}: el máximo es {items}" when `text` is empty. A json::Value member that is read
// later as a record may name that record's caps instead (read_as).
//
// A text member, or the texts of a list member (the keys too, for a map), may also declare the most bytes each
// text holds (`bytes`): command arguments refuse a longer one with "IPC: {key} demasiado largo: el máximo es
// {bytes} bytes"; readers of stored files leave it to their callers. No text of a command's arguments holds a NUL
// (binary data comes as byte lists): over_cap finds one in any text, capped or not, and the call is refused with
// "IPC: {key} inválido" — unless the handler refuses it in words and an order of its own (handler_refuses_nul).
struct Cap {
  std::size_t items = 0; // 0: none declared
  std::string_view text = {};
  std::optional<CapFault> (*shape)(const Value&) = nullptr;
  std::size_t bytes = 0; // 0: none declared
  bool nul_by_handler = false;
  // Whether shape is set, for the compile-time checks: with the null sanitizer the compiler no longer takes a
  // function's address as non-null while it compiles.
  bool shaped = false;
  // The same cap, with every text inside it at most `most` bytes.
  [[nodiscard]] constexpr Cap each_text(std::size_t most) const {
    Cap c = *this;
    c.bytes = most;
    return c;
  }
};
constexpr Cap at_most(std::size_t items, std::string_view text = {}) { return {items, text, nullptr}; }
// A text member whose handler refuses a NUL itself, after checks that come first (its length, an earlier argument).
constexpr Cap handler_refuses_nul() { return {0, {}, nullptr, 0, true}; }
// A text member of at most `bytes` bytes.
constexpr Cap text_at_most(std::size_t bytes) { return {0, {}, nullptr, bytes}; }

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  unsigned flags = 0;
  Cap cap = {};
};

template <class C, class M>
constexpr Field<C, M> member(std::string_view key, M C::*m, unsigned flags = 0) {
  return {key, m, flags};
}
template <class C, class M>
constexpr Field<C, M> member(std::string_view key, M C::*m, Cap cap) {
  return {key, m, 0, cap};
}
template <class C, class M>
constexpr Field<C, M> member(std::string_view key, M C::*m, unsigned flags, Cap cap) {
  return {key, m, flags, cap};
}
template <class C, class M>
constexpr Field<C, M> required(std::string_view key, M C::*m, unsigned flags = 0) {
  return {key, m, flags | kRequired};
}
template <class C, class M>
constexpr Field<C, M> required(std::string_view key, M C::*m, Cap cap) {
  return {key, m, kRequired, cap};
}
template <class C, class M>
constexpr Field<C, M> required(std::string_view key, M C::*m, unsigned flags, Cap cap) {
  return {key, m, flags | kRequired, cap};
}

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <class M>
bool is_empty(const M& m) {
  if constexpr (is_optional_v<M>) return !m.has_value();
  else if constexpr (requires { m.empty(); }) return m.empty();
  else return false;
}

template <class T>
std::string expecting() {
  return std::string(Codec<T>::expecting());
}

template <class T>
struct unwrap_optional {
  using type = T;
};
template <class T>
struct unwrap_optional<std::optional<T>> {
  using type = T;
};
template <class T>
using unwrap_optional_t = typename unwrap_optional<T>::type;

// The list members a cap applies to, and their entries' type.
template <class T>
struct list_traits {
  static constexpr bool is_list = false;
};
template <class T>
struct list_traits<std::vector<T>> {
  static constexpr bool is_list = true;
  using element = T;
};
template <class T>
struct list_traits<std::map<std::string, T>> {
  static constexpr bool is_list = true;
  using element = T;
};
template <>
struct list_traits<Value> {
  static constexpr bool is_list = true;
};
template <class T>
inline constexpr bool is_list_v = list_traits<T>::is_list;

// The most entries of any array or object in v, v itself included.
[[nodiscard]] std::size_t widest_container(const Value& v);
// Keeps the first `cap` entries of every array and object in v.
void cut_containers(Value& v, std::size_t cap);
// Whether a text of v, or a key of an object in it, holds a NUL.
[[nodiscard]] bool holds_nul(const Value& v);
} // namespace detail

template <>
struct Codec<bool> {
  static std::string_view expecting() { return "a boolean"; }
  static bool read(const Value& v, bool& out, Fail& f);
  static void write(Writer& w, bool b) { w.boolean(b); }
};

template <>
struct Codec<std::string> {
  static std::string_view expecting() { return "a string"; }
  static bool read(const Value& v, std::string& out, Fail& f);
  static void write(Writer& w, const std::string& s) { w.string(s); }
};

bool read_integer(const Value& v, std::int64_t lo, std::uint64_t hi, std::string_view expecting, Fail& f, std::int64_t& s,
                  std::uint64_t& u);

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  static std::string_view expecting() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
  }
  static bool read(const Value& v, T& out, Fail& f) {
    std::int64_t s = 0;
    std::uint64_t u = 0;
    if (!read_integer(v, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                      static_cast<std::uint64_t>(std::numeric_limits<T>::max()), expecting(), f, s, u))
      return false;
    out = v.kind == Value::Kind::UInt ? static_cast<T>(u) : static_cast<T>(s);
    return true;
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) w.integer(v);
    else w.uinteger(v);
  }
};

template <>
struct Codec<float> {
  static std::string_view expecting() { return "f32"; }
  static bool read(const Value& v, float& out, Fail& f);
  static void write(Writer& w, float v) { w.f32(v); }
};

template <>
struct Codec<double> {
  static std::string_view expecting() { return "f64"; }
  static bool read(const Value& v, double& out, Fail& f);
  static void write(Writer& w, double v) { w.f64(v); }
};

// Any JSON value, kept as it is.
template <>
struct Codec<Value> {
  static std::string_view expecting() { return "any valid JSON value"; }
  static bool read(const Value& v, Value& out, Fail&) {
    out = v;
    return true;
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::string expecting() { return detail::expecting<T>(); }
  static bool read(const Value& v, std::optional<T>& out, Fail& f) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T inner{};
    if (!Codec<T>::read(v, inner, f)) return false;
    out = std::move(inner);
    return true;
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string_view expecting() { return "a sequence"; }
  static bool read(const Value& v, std::vector<T>& out, Fail& f) {
    if (v.kind != Value::Kind::Array) {
      f = invalid_type(v, expecting());
      return false;
    }
    out.clear();
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
      T x{};
      if (!Codec<T>::read(item, x, f)) return false;
      out.push_back(std::move(x));
    }
    return true;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& x : v) Codec<T>::write(w, x);
    w.end_array();
  }
};

// A map keyed by text; a repeated key keeps the later value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string_view expecting() { return "a map"; }
  static bool read(const Value& v, std::map<std::string, T>& out, Fail& f) {
    if (v.kind != Value::Kind::Object) {
      f = invalid_type(v, expecting());
      return false;
    }
    out.clear();
    for (const auto& m : v.members) {
      T x{};
      if (!Codec<T>::read(m.value, x, f)) return false;
      out.insert_or_assign(m.key, std::move(x));
    }
    return true;
  }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, x] : v) {
      w.key(k);
      Codec<T>::write(w, x);
    }
    w.end_object();
  }
};

namespace detail {

template <class M>
bool read_capped(const Value& v, M& out, std::size_t cap, Fail& f);

// An entry of a capped list: a list again takes the same cap.
template <class E>
bool read_capped_entry(const Value& v, E& out, std::size_t cap, Fail& f) {
  if constexpr (is_list_v<unwrap_optional_t<E>>) return read_capped(v, out, cap, f);
  else return Codec<E>::read(v, out, f);
}

// Reads a list member keeping at most `cap` entries (0: all of them).
template <class M>
bool read_capped(const Value& v, M& out, std::size_t cap, Fail& f) {
  if (cap == 0) return Codec<M>::read(v, out, f);
  if constexpr (is_optional_v<M>) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    typename M::value_type inner{};
    if (!read_capped(v, inner, cap, f)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (std::is_same_v<M, Value>) {
    out = v;
    cut_containers(out, cap);
    return true;
  } else if constexpr (is_list_v<M>) {
    using E = typename list_traits<M>::element;
    if constexpr (requires { out.push_back(std::declval<E>()); }) {
      if (v.kind != Value::Kind::Array) return Codec<M>::read(v, out, f);
      const std::size_t n = std::min(v.items.size(), cap);
      out.clear();
      out.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        E x{};
        if (!read_capped_entry(v.items[i], x, cap, f)) return false;
        out.push_back(std::move(x));
      }
    } else {
      if (v.kind != Value::Kind::Object) return Codec<M>::read(v, out, f);
      const std::size_t n = std::min(v.members.size(), cap);
      out.clear();
      for (std::size_t i = 0; i < n; ++i) {
        E x{};
        if (!read_capped_entry(v.members[i].value, x, cap, f)) return false;
        out.insert_or_assign(v.members[i].key, std::move(x));
      }
    }
    return true;
  } else {
    return Codec<M>::read(v, out, f);
  }
}

// The first list in v, read as a member of type M under `key` and `cap`, that holds more entries than
// its cap; records are walked member by member, so a list deep inside an argument is found before any
// of it is decoded. A value of the wrong type is left to the reader to refuse.
template <class M>
std::optional<CapFault> over_cap(const Value& v, std::string_view key, const Cap& cap) {
  using B = unwrap_optional_t<M>;
  const CapFault nul{.key = key, .limit = 0, .text = {}, .too_long = false, .nul = true};
  if constexpr (std::is_same_v<B, std::string>) {
    if (v.kind != Value::Kind::String) return std::nullopt;
    if (cap.bytes != 0 && v.text.size() > cap.bytes)
      return CapFault{.key = key, .limit = cap.bytes, .text = {}, .too_long = true};
    if (!cap.nul_by_handler && v.text.find('\0') != std::string::npos) return nul;
    return std::nullopt;
  } else if constexpr (std::is_same_v<B, Value>) {
    if (cap.items != 0 && widest_container(v) > cap.items) return CapFault{key, cap.items, cap.text};
    if (cap.shape != nullptr) {
      if (auto fault = cap.shape(v)) return fault;
    }
    if (holds_nul(v)) return nul;
    return std::nullopt;
  } else if constexpr (is_list_v<B>) {
    using E = typename list_traits<B>::element;
    const bool array = v.kind == Value::Kind::Array;
    if constexpr (requires(B b) { b.push_back(std::declval<E>()); }) {
      if (!array) return std::nullopt;
    } else {
      if (v.kind != Value::Kind::Object) return std::nullopt;
    }
    const std::size_t n = array ? v.items.size() : v.members.size();
    if (cap.items != 0 && n > cap.items) return CapFault{key, cap.items, cap.text};
    if (!array) {
      for (const auto& m : v.members) {
        if (cap.bytes != 0 && m.key.size() > cap.bytes)
          return CapFault{.key = key, .limit = cap.bytes, .text = {}, .too_long = true};
        if (m.key.find('\0') != std::string::npos) return nul;
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (auto fault = over_cap<E>(array ? v.items[i] : v.members[i].value, key, cap)) return fault;
    }
    return std::nullopt;
  } else if constexpr (IsRecord<B>) {
    return Codec<B>::over_cap(v);
  } else if constexpr (requires { Codec<B>::over_cap(v); }) {
    // A codec of its own reads what it likes of v; none of it may hold a NUL.
    if (auto fault = Codec<B>::over_cap(v)) return fault;
    if (holds_nul(v)) return nul;
    return std::nullopt;
  } else {
    // Enums, numbers, flags: a text among them is refused by their reader, a NUL with it.
    return std::nullopt;
  }
}

template <class T>
constexpr bool lists_capped();

template <class B>
constexpr bool entries_capped() {
  if constexpr (std::is_same_v<B, Value>) {
    return true;
  } else {
    using E = unwrap_optional_t<typename list_traits<B>::element>;
    if constexpr (is_list_v<E>) return entries_capped<E>();
    else return lists_capped<E>();
  }
}

template <class C, class M>
constexpr bool field_capped(const Field<C, M>& field) {
  using B = unwrap_optional_t<M>;
  if constexpr (std::is_same_v<B, Value>) return field.cap.items != 0 || field.cap.shaped;
  else if constexpr (is_list_v<B>) return field.cap.items != 0 && entries_capped<B>();
  else return lists_capped<B>();
}

// Whether every list a value of T can hold has a cap: each list member of a record and of the records
// inside it declares one. A type with a codec of its own says so with `lists_capped` in its codec (and
// bounds its lists in its reader and in an `over_cap` of its own); plain values hold no list.
template <class T>
constexpr bool lists_capped() {
  if constexpr (IsRecord<T>) {
    return std::apply([](const auto&... field) { return (field_capped(field) && ...); }, Record<T>::fields);
  } else if constexpr (requires { Codec<T>::lists_capped; }) {
    return Codec<T>::lists_capped;
  } else {
    return std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::string>;
  }
}

} // namespace detail

template <IsRecord T>
struct Codec<T> {
  static constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

  static std::string expecting() { return "struct " + std::string(Record<T>::name); }

  static bool read(const Value& v, T& out, Fail& f) {
    if (v.kind == Value::Kind::Object) return read_object(v, out, f);
    if (v.kind == Value::Kind::Array) return read_array(v, out, f);
    f = invalid_type(v, expecting());
    return false;
  }

  // The first list of v, read as T, past its member's cap.
  static std::optional<CapFault> over_cap(const Value& v) {
    std::optional<CapFault> fault;
    if (v.kind == Value::Kind::Object) {
      for (const auto& m : v.members) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
          (void)((std::get<I>(Record<T>::fields).key == m.key ? (fault = member_over_cap<I>(m.value), true) : false) || ...);
        }
        (std::make_index_sequence<kCount>{});
        if (fault) return fault;
      }
    } else if (v.kind == Value::Kind::Array) {
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)(((I < v.items.size() && (fault = member_over_cap<I>(v.items[I])).has_value())) || ...);
      }
      (std::make_index_sequence<kCount>{});
    }
    return fault;
  }

  static void write(Writer& w, const T& value) {
    w.begin_object();
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                const auto& m = value.*(field.member);
                if ((field.flags & kOmitEmpty) && detail::is_empty(m)) return;
                w.key(field.key);
                Codec<std::remove_cvref_t<decltype(m)>>::write(w, m);
              }(),
              ...);
        },
        Record<T>::fields);
    w.end_object();
  }

private:
  template <std::size_t I>
  static std::optional<CapFault> member_over_cap(const Value& v) {
    const auto& field = std::get<I>(Record<T>::fields);
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*(field.member))>;
    return detail::over_cap<M>(v, field.key, field.cap);
  }

  template <class M>
  static constexpr bool may_be_absent(unsigned flags) {
    return detail::is_optional_v<M> || (flags & kRequired) == 0;
  }

  static bool read_object(const Value& v, T& out, Fail& f) {
    std::array<bool, kCount> seen{};
    for (const auto& m : v.members) {
      bool ok = true;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((std::get<I>(Record<T>::fields).key == m.key
                    ? (ok = read_member<I>(m, seen[I], out, f), true)
                    : false) ||
               ...);
      }(std::make_index_sequence<kCount>{});
      if (!ok) return false;
    }
    bool ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((check_present<I>(seen[I], v.end, f) ? false : (ok = false, true)) || ...);
    }(std::make_index_sequence<kCount>{});
    return ok;
  }

  template <std::size_t I>
  static bool read_member(const Value::Member& m, bool& seen, T& out, Fail& f) {
    const auto& field = std::get<I>(Record<T>::fields);
    if (seen) {
      f = duplicate_field(field.key, m.key_end);
      return false;
    }
    seen = true;
    return detail::read_capped(m.value, out.*(field.member), field.cap.items, f);
  }

  template <std::size_t I>
  static bool check_present(bool seen, Pos end, Fail& f) {
    const auto& field = std::get<I>(Record<T>::fields);
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*(field.member))>;
    if (seen || may_be_absent<M>(field.flags)) return true;
    f = missing_field(field.key, end);
    return false;
  }

  // Members are read in order first, so a bad value is reported before a surplus one.
  static bool read_array(const Value& v, T& out, Fail& f) {
    bool ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((read_element<I>(v, out, f) ? false : (ok = false, true)) || ...);
    }(std::make_index_sequence<kCount>{});
    if (ok && v.items.size() > kCount) {
      f = invalid_length(v.items.size(), "fewer elements in array", v.end);
      return false;
    }
    return ok;
  }

  template <std::size_t I>
  static bool read_element(const Value& v, T& out, Fail& f) {
    const auto& field = std::get<I>(Record<T>::fields);
    using M = std::remove_cvref_t<decltype(out.*(field.member))>;
    if (I < v.items.size()) return detail::read_capped(v.items[I], out.*(field.member), field.cap.items, f);
    if (may_be_absent<M>(field.flags)) return true;
    f = invalid_length(v.items.size(), expecting() + " with " + std::to_string(kCount) + " elements", v.end);
    return false;
  }
};

// ---- entry points ---------------------------------------------------------------------------

// Whether every list of T declares its cap (see Cap); command arguments must.
template <class T>
inline constexpr bool lists_capped_v = detail::lists_capped<T>();

// The first list of v, read as a T, that holds more entries than its cap allows; nothing when none does
// (or when v is not shaped as a T at all, which reading then refuses).
template <class T>
[[nodiscard]] std::optional<CapFault> over_cap(const Value& v) {
  return detail::over_cap<T>(v, {}, {});
}

// ---- shapes ---------------------------------------------------------------------------------

// What a value of a type looks like as its declarations say: kinds, integer ranges, caps, record members.
// Tools that make inputs from the declarations walk it (the command-argument sweep).
struct Shape {
  enum class Kind : std::uint8_t { Bool, Integer, Float, Text, List, Map, Record, Any, Other };
  struct Field;
  Kind kind = Kind::Other;
  std::int64_t min = 0;  // Integer
  std::uint64_t max = 0; // Integer
  std::size_t cap = 0;   // List, Map and Any: the declared cap (0: none)
  std::string_view cap_text;
  std::string_view name;     // Record
  std::vector<Field> fields; // Record
  std::vector<Shape> entry;  // List and Map: the one shape of their entries
};
struct Shape::Field {
  std::string_view key;
  bool required = false;
  Shape shape;
};

template <class T>
Shape shape_of(const Cap& cap = {});

namespace detail {
template <class T>
Shape record_shape() {
  Shape s{.kind = Shape::Kind::Record, .name = Record<T>::name};
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              using M = std::remove_cvref_t<decltype(std::declval<T&>().*(field.member))>;
              const bool required = !is_optional_v<M> && (field.flags & kRequired) != 0;
              s.fields.push_back(Shape::Field{.key = field.key, .required = required, .shape = shape_of<M>(field.cap)});
            }(),
            ...);
      },
      Record<T>::fields);
  return s;
}
} // namespace detail

// Lists inside a capped list take its cap, as when reading.
template <class T>
Shape shape_of(const Cap& cap) {
  if constexpr (detail::is_optional_v<T>) {
    return shape_of<typename T::value_type>(cap);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Shape{.kind = Shape::Kind::Bool};
  } else if constexpr (std::is_integral_v<T>) {
    return Shape{.kind = Shape::Kind::Integer,
                 .min = static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                 .max = static_cast<std::uint64_t>(std::numeric_limits<T>::max())};
  } else if constexpr (std::is_floating_point_v<T>) {
    return Shape{.kind = Shape::Kind::Float};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Shape{.kind = Shape::Kind::Text};
  } else if constexpr (std::is_same_v<T, Value>) {
    return Shape{.kind = Shape::Kind::Any, .cap = cap.items, .cap_text = cap.text};
  } else if constexpr (detail::is_list_v<T>) {
    const bool array = requires(T t) { t.push_back(std::declval<typename detail::list_traits<T>::element>()); };
    Shape s{.kind = array ? Shape::Kind::List : Shape::Kind::Map, .cap = cap.items, .cap_text = cap.text};
    s.entry.push_back(shape_of<typename detail::list_traits<T>::element>(cap));
    return s;
  } else if constexpr (IsRecord<T>) {
    return detail::record_shape<T>();
  } else {
    return Shape{.kind = Shape::Kind::Other};
  }
}

// The cap of a json::Value member that is read later as a T: the caps T declares.
template <class T>
constexpr Cap read_as() {
  static_assert(lists_capped_v<T>, "a value read as a record takes that record's caps, so it must declare them");
  return Cap{.items = 0, .text = {}, .shape = &over_cap<T>, .shaped = true};
}

template <class T>
[[nodiscard]] Result<T> read(const Value& v) {
  T out{};
  Fail f;
  if (!Codec<T>::read(v, out, f)) return std::unexpected(to_error(f));
  return out;
}

template <class T>
[[nodiscard]] Result<T> from_text(std::string_view text) {
  auto v = TRY(parse(text));
  return read<T>(v);
}

enum class Style { Compact, Pretty };

template <class T>
[[nodiscard]] std::string to_text(const T& value, Style style = Style::Compact) {
  Writer w(style == Style::Pretty);
  Codec<T>::write(w, value);
  return w.take();
}

template <class T>
[[nodiscard]] Value to_value(const T& value) {
  auto v = parse(to_text(value));
  return v ? std::move(*v) : Value{};
}

} // namespace vornix::json
