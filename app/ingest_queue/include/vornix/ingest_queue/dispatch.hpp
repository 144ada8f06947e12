#pragma once

// The entry into the ingest queue's workers. Whoever creates ingest jobs calls ingest_dispatch
// afterwards, without holding the database lock; it never fails towards the caller.
//
// The download workers are installed by the queue's own set-up through set_ingest_dispatcher. Until
// one is installed, ingest_dispatch does nothing and the pending jobs wait in the table, where the
// workers claim them when they start.

#include <functional>

namespace vornix {

class Application;

using IngestDispatcher = std::function<void(Application&)>;

// Starts queued ingest jobs through the installed dispatcher. Any thread. Its failures are logged.
void ingest_dispatch(Application& app);
// Replaces the process-wide dispatcher; an empty one removes it.
void set_ingest_dispatcher(IngestDispatcher dispatcher);

} // namespace vornix
