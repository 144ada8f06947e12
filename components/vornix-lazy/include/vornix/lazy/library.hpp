#pragma once

// A shared library opened with its first call rather than at start (what a delay-loaded library is elsewhere):
// the library's own functions are defined in our program under their own names and forward to the library's,
// bound by name once it is open.

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"

namespace vornix::lazy {

// True when `soname` (lib<name>.so.<major>) names version `major`: the build's file is the headers' library.
constexpr bool soname_major_is(std::string_view soname, int major) {
  const auto at = soname.rfind(".so.");
  if (at == std::string_view::npos || at + 4 == soname.size()) return false;
  int n = 0;
  for (const char c : soname.substr(at + 4)) {
    if (c == '.') break;
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n == major;
}

class Library {
public:
  // `file` is what the loader is given: the library's soname, or a path.
  constexpr explicit Library(const char* file) noexcept : file_(file) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Opens the library, once for the process: callers racing the first open wait for it, and every later call
  // gets the same outcome. The error names the library and what the loader said.
  [[nodiscard]] Status open();
  // The address of `name` in the library, opening it first. A library that cannot be opened, or lacks the name,
  // ends the process with that error: callers that can report it check open() before the first call.
  [[nodiscard]] void* address(const char* name);
  [[nodiscard]] const char* file() const noexcept { return file_; }

private:
  void open_once();

  const char* file_;
  std::once_flag once_;
  std::atomic<bool> opened_{false};
  void* handle_ = nullptr;
  const std::string* error_ = nullptr; // set once, never freed: a call may still fail while the process exits
};

} // namespace vornix::lazy

// Defines `name`, declared by the library's header as `ret name params`, to forward `args` to the library's own
// function: bound on its first call, checked by the compiler against the header's declaration.
#define VORNIX_LAZY_FUNCTION(library, ret, name, params, args)                                                                   \
  extern "C" ret name params {                                                                                                   \
    static const auto bound = reinterpret_cast<decltype(&::name)>((library).address(#name));                                     \
    return bound args;                                                                                                           \
  }
