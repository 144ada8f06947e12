#pragma once

// The lyrics' own worker. Every lyrics task that may wait on the network (a fetch the page asked for, the
// prefetch, the idle worker's jobs) runs on this one thread, never on the commands' shared runtime, so that
// no command waits behind a lyrics source that accepts a connection and never answers. The queue is bounded
// in each lane; the page's lane goes first.

#include <cstddef>
#include <memory>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/lyrics/prefetch.hpp"

namespace vornix {

class Application;

inline constexpr std::size_t kLyricsPageQueueLimit = 16;
inline constexpr std::size_t kLyricsBackgroundQueueLimit = 256;
// What a page's fetch answers when its lane is full or the worker has stopped.
inline constexpr std::string_view kLyricsBusyText = "Demasiadas búsquedas de letras en curso; inténtalo de nuevo en un momento";

// Starts the worker (thread "vornix-lyrics"), kept by `app` so that it is stopped and joined with the
// application's other threads, and installs it as the lyrics task spawner, which takes every task: a task past
// its lane's bound, or one still queued when the worker stops, is refused. Any thread; a second call while a
// worker runs does nothing.
[[nodiscard]] Status start_lyrics_worker(Application& app);

} // namespace vornix
