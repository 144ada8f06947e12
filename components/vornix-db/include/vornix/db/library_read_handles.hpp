#pragma once

// Read-only handles of the active library file for reads that never wait for the library's lock (the window's
// pages while an import holds it in turns). Whoever puts another file's handle in the lock (a profile switch)
// publishes that file while holding it, and a reader under the lock that finds another file published (or none, at
// the start) publishes the one it holds. A read takes a handle of the file published last that no other thread uses
// meanwhile, and counts only if that file is still the one published when the read ends: a page is never read from
// a library the lock no longer holds. Any thread.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "vornix/base/error.hpp"
#include "vornix/db/database.hpp"

namespace vornix {

class LibraryReadHandles {
public:
  // Under the library's lock, as the handle in it becomes `path`'s. What it returns holds the former file's handles:
  // dropped once the lock is given up, they close there (or at the end of a read still running on one).
  [[nodiscard]] std::shared_ptr<void> publish(std::filesystem::path path);
  // The file published last; empty before any.
  [[nodiscard]] std::filesystem::path published() const;

  // `read(Database&)`, which returns a Result, on a handle of the published file. Nothing when there is none, when
  // its handle does not open or is of another file than the one published (a file put in its place), or when another
  // file was published before the read ended: the caller reads under the lock. A failed read drops its handle.
  template <class F>
  auto read(F&& f) -> std::optional<std::invoke_result_t<F, Database&>> {
    auto lease = take();
    if (!lease) return std::nullopt;
    auto done = f(*lease->handle);
    if (!give_back(std::move(*lease), done.has_value())) return std::nullopt;
    return done;
  }

private:
  struct File;
  struct Lease {
    std::shared_ptr<File> file;
    std::unique_ptr<Database> handle;
  };
  [[nodiscard]] std::optional<Lease> take();
  // False when the lease's file is no longer the published one.
  bool give_back(Lease lease, bool keep);

  mutable std::mutex mutex_;
  std::shared_ptr<File> current_;
};

} // namespace vornix
