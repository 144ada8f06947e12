#pragma once

// Background work over a large library without holding it: reads go through read-only connections of
// their own (WAL readers see what is committed), and the shared lock is taken only to write, in short turns.

#include <chrono>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "vornix/db/database.hpp"

namespace vornix {

class LibraryReader {
public:
  // Connections of its own on the library's file; when they cannot be opened, each read takes the lock.
  explicit LibraryReader(Guarded<Database>& library) : library_(&library) {
    std::filesystem::path path;
    if (auto db = lock_db(library)) path = (*db)->path;
    if (!path.empty())
      if (auto own = open_database_for_reading(path)) own_.emplace(std::move(*own));
  }
  // For a caller that already holds the lock.
  explicit LibraryReader(Database& held) : held_(&held) {}

  // f(Database&) returns a Result.
  template <class F>
  auto read(F&& f) -> decltype(f(std::declval<Database&>())) {
    if (own_) return f(*own_);
    if (held_ != nullptr) return f(*held_);
    auto db = TRY(lock_db(*library_));
    return f(*db);
  }

private:
  Guarded<Database>* library_ = nullptr;
  Database* held_ = nullptr;
  std::optional<Database> own_;
};

// One short hold of the library for f, then a pause: the mutex hands nothing over, so without it the
// next turn takes the lock back before a waiting page has woken.
// `library` is a Guarded<Database> or a SharedDatabase (whatever lock_db takes).
template <class Library, class F>
auto library_turn(Library& library, F&& f) -> Result<std::invoke_result_t<F, Database&>> {
  auto done = [&]() -> Result<std::invoke_result_t<F, Database&>> {
    auto db = TRY(lock_db(library));
    return f(*db);
  }();
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  return done;
}

} // namespace vornix
