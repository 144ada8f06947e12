#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vornix {

// An error value: the innermost cause plus the context phrases added on the way up.
// Printed outermost first, "contexto: causa". An operating-system error keeps its
// error_code so that callers can tell "not found" or a sharing failure from the rest.
class Error {
public:
  Error() = default;
  explicit Error(std::string message) : chain_{std::move(message)} {}
  Error(std::string message, std::error_code code) : chain_{std::move(message)}, code_(code) {}

  // The error of a failed system call; `what` names the operation or path when given.
  static Error from_errno(int errnum, std::string_view what = {});
  static Error from_code(std::error_code code, std::string_view what = {});

  // Adds a context phrase in front: "ctx: <previous>".
  [[nodiscard]] Error context(std::string phrase) const&;
  [[nodiscard]] Error context(std::string phrase) &&;

  // The outermost phrase alone (what the front-end shows where only that is wanted).
  [[nodiscard]] const std::string& message() const { return chain_.front(); }
  // The innermost cause alone.
  [[nodiscard]] const std::string& root() const { return chain_.back(); }
  // The whole chain, "contexto: causa".
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }

  [[nodiscard]] std::error_code code() const { return code_; }
  [[nodiscard]] bool is(std::errc e) const { return code_ == std::make_error_code(e); }
  [[nodiscard]] bool not_found() const { return is(std::errc::no_such_file_or_directory); }

  friend bool operator==(const Error& a, const Error& b) { return a.chain_ == b.chain_ && a.code_ == b.code_; }

private:
  std::vector<std::string> chain_{std::string{}};
  std::error_code code_;
};

// A full disk (ENOSPC, EDQUOT) as the user reads it, wherever the system's own words would stand.
inline constexpr std::string_view kDiskFullText = "el disco está lleno: libera espacio para que Vornix pueda guardar";
[[nodiscard]] bool is_disk_full_code(std::error_code code);
[[nodiscard]] inline bool is_disk_full(const Error& e) { return is_disk_full_code(e.code()); }
// The system's text of an error code; kDiskFullText for a full disk.
[[nodiscard]] std::string system_error_text(std::error_code code);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

namespace try_detail {
template <class T>
[[nodiscard]] T take_value(std::expected<T, Error>&& r) {
  return std::move(*r);
}
template <class T>
[[nodiscard]] T take_value(const std::expected<T, Error>& r) {
  return *r;
}
inline void take_value(std::expected<void, Error>&&) {}
inline void take_value(const std::expected<void, Error>&) {}
} // namespace try_detail

// Adds a context phrase to the error of a result, keeping its value.
template <class T>
[[nodiscard]] Result<T> with_context(Result<T> r, std::string phrase) {
  if (!r) return std::unexpected(std::move(r.error()).context(std::move(phrase)));
  return r;
}

} // namespace vornix

// `auto v = TRY(expr);` gives the value of a Result (nothing for a Status); on failure the enclosing
// function returns the error. TRY_CTX puts a phrase in front of it ("phrase: cause"). An expression
// naming a variable is consumed. Uses a g++ statement expression; unique names keep nested uses apart.
#define VORNIX_TRY_CAT2(a, b) a##b
#define VORNIX_TRY_CAT(a, b) VORNIX_TRY_CAT2(a, b)
#define VORNIX_TRY_IMPL(name, expr, ...)                                                                                         \
  ({                                                                                                                             \
    auto&& name = (expr);                                                                                                        \
    if (!name) return ::std::unexpected(::std::move(name.error()) __VA_ARGS__);                                                  \
    ::vornix::try_detail::take_value(::std::move(name));                                                                         \
  })
#define TRY(expr) VORNIX_TRY_IMPL(VORNIX_TRY_CAT(vornix_try_, __COUNTER__), expr)
#define TRY_CTX(phrase, expr) VORNIX_TRY_IMPL(VORNIX_TRY_CAT(vornix_try_, __COUNTER__), expr, .context(phrase))
