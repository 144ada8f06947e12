#pragma once

// Reads of the active library that need not hold its lock: a read-only handle of the library file is kept for
// them, so a long read (the phones' views, the health census) never keeps the desktop's pages waiting. The
// handle sees committed rows only and is opened again when the library is another file (a profile switch, a
// restored file in the same place). Readers take turns on it. Any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "vornix/base/error.hpp"

namespace vornix {

struct AppState;
struct Database;

struct LibraryRead {
  Database& db;
  // Changes whenever the handle is opened anew; 0 when the read runs under the library lock instead.
  std::uint64_t handle = 0;
};

// Runs `read` on the kept handle; under the library lock when no such handle opens (a library in memory).
// A failed read drops the handle, so the next read opens it again.
[[nodiscard]] Status read_active_library(AppState& state, const std::function<Status(LibraryRead&)>& read);

// How long an answer made from the library may be served again while the library file is unchanged: files
// come and go beside the library (covers, audio), and only a new read sees that.
inline constexpr std::chrono::seconds kKeptLibraryAnswerTtl{60};

// What `library` shows of the library at this moment: the handle and SQLite's data version, which moves with
// every commit. An answer made from this read is current while the stamp is the same; empty when the read
// runs under the lock (nothing made then is kept). Take it before the rows, so a commit in between makes
// the answer stale rather than missed.
[[nodiscard]] Result<std::string> library_stamp(LibraryRead& library);

} // namespace vornix
