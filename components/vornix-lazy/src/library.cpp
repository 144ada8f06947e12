/*
 * Loads a shared library on first use and finds its functions by name. address() goes through
 * open(), which runs dlopen once. A failed load is an error from open() but ends the process in
 * address().
 */
#include "vornix/lazy/library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace vornix::lazy {

void Library::open_once() {
  std::call_once(once_, [this] {
    // Its symbols stay its own: nothing else in the process resolves to them by accident.
    handle_ = ::dlopen(file_, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = ::dlerror();
      error_ = new std::string(std::string("No se pudo cargar ") + file_ + ": " + (why != nullptr ? why : "error desconocido"));
    }
    // Set after a failure too, so the load is not retried; the release publishes handle_ and
    // error_ to threads that skip open_once().
    opened_.store(true, std::memory_order_release);
  });
}

Status Library::open() {
  if (!opened_.load(std::memory_order_acquire)) open_once();
  if (error_ != nullptr) return fail(*error_);
  return {};
}

void* Library::address(const char* name) {
  const auto opened = open();
  if (!opened) {
    std::fprintf(stderr, "vornix: %s\n", opened.error().to_string().c_str());
    std::abort();
  }
  ::dlerror();
  void* found = ::dlsym(handle_, name);
  // A symbol whose value is null also ends here, and dlerror() then has no text.
  if (found == nullptr) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "vornix: %s no tiene %s: %s\n", file_, name, why != nullptr ? why : "no está");
    std::abort();
  }
  return found;
}

} // namespace vornix::lazy
