#include "vornix/base/thread.hpp"

#include <pthread.h>

#include <system_error>

namespace vornix {
namespace {
thread_local std::string t_name = "main";
}

std::string_view current_thread_name() { return t_name; }

void set_current_thread_name(std::string_view name) {
  t_name.assign(name);
  std::string os(name.substr(0, 15));
  pthread_setname_np(pthread_self(), os.c_str());
}

Result<std::jthread> spawn_named(std::string name, std::function<void(std::stop_token)> body) {
  try {
    return std::jthread([name = std::move(name), body = std::move(body)](std::stop_token st) {
      set_current_thread_name(name);
      body(st);
    });
  } catch (const std::system_error& e) {
    return fail(Error::from_code(e.code(), "crear hilo"));
  }
}

} // namespace vornix
