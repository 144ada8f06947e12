#pragma once

// How many connections a server holds and who makes room for a newcomer. The decision is a pure function;
// the table applies it under its lock. Light: no Asio or Beast here.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornix::http_server {

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// Every door is bounded: a flood of one never takes the descriptors the program reads its own files with.
struct ConnectionCaps {
  // What a full server does with a newcomer: turns it away, or drops its oldest waiting connection for it
  // (and when none waits, turns it away or takes it anyway).
  enum class WhenFull { refuse, make_room_or_refuse, make_room_or_admit };

  std::size_t max_open = 64;
  // Past it, the peer's own oldest waiting connection makes room (when the server makes room at all), else the
  // newcomer is turned away. On a loopback door every client is the same peer.
  std::size_t max_per_peer = 48;
  std::size_t max_waiting = 32; // past it, the oldest waiting one makes room
  WhenFull when_full = WhenFull::make_room_or_refuse;
};

// The connections all the servers of this process hold together stay below what the descriptor limit
// (RLIMIT_NOFILE, read each time) leaves once a reserve for the program's own files, pipes and libraries is
// set aside: half the limit, 256 at least.
[[nodiscard]] std::size_t process_connection_budget();
// Takes one of the process's places; false when none is left (said in the log the first time). Any thread.
[[nodiscard]] bool take_process_place();
void give_back_process_place();
[[nodiscard]] std::size_t process_places_taken();

// A connection as the caps see it. Waiting: it has not yet shown what lets it stay (a credential, a whole
// request), or it is idle between requests.
struct OpenConnection {
  std::string_view peer;
  bool waiting = true;
};

struct AdmissionPlan {
  bool admit = false;
  std::optional<std::size_t> drop; // index of the connection that makes room
};

// `open` oldest first.
[[nodiscard]] AdmissionPlan plan_admission(std::span<const OpenConnection> open, std::string_view peer,
                                           const ConnectionCaps& caps);

// The open connections of one server, oldest first, kept within its caps. `Conn` has `void drop()`: the
// connection ends (at once or soon); it is called outside the table's lock, on the thread that admits. A
// dropped connection counts for nothing while it goes. Any thread.
template <class Conn>
class ConnectionTable {
  struct Entry {
    std::weak_ptr<Conn> conn;
    std::string peer;
    bool waiting = true;
    bool dropped = false;
    bool holds_place = false; // one of the process's places (see take_process_place)
  };

public:
  // A connection's place in the table; leaving it (or its end) frees the place.
  class Ticket {
  public:
    Ticket() = default;
    Ticket(ConnectionTable* table, typename std::list<Entry>::iterator it) : table_(table), it_(it) {}
    Ticket(Ticket&& other) noexcept : table_(std::exchange(other.table_, nullptr)), it_(other.it_) {}
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        leave();
        table_ = std::exchange(other.table_, nullptr);
        it_ = other.it_;
      }
      return *this;
    }
    ~Ticket() { leave(); }

    void leave() {
      if (auto* t = std::exchange(table_, nullptr)) t->erase(it_);
    }
    void set_waiting(bool waiting) {
      if (table_) table_->set_waiting(it_, waiting);
    }
    explicit operator bool() const { return table_ != nullptr; }

  private:
    ConnectionTable* table_ = nullptr;
    typename std::list<Entry>::iterator it_;
  };

  explicit ConnectionTable(ConnectionCaps caps = {}) : caps_(caps) {}
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Registers `conn` from `peer` within the caps; nothing: turned away (the caller drops it).
  [[nodiscard]] std::optional<Ticket> admit(const std::shared_ptr<Conn>& conn, std::string peer) {
    std::shared_ptr<Conn> dropped; // let go after the lock: its end takes the lock too
    std::optional<Ticket> ticket;
    {
      std::lock_guard lock(mutex_);
      std::vector<OpenConnection> facts;
      std::vector<typename std::list<Entry>::iterator> where;
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->dropped) continue;
        facts.push_back({it->peer, it->waiting});
        where.push_back(it);
      }
      const AdmissionPlan plan = plan_admission(facts, peer, caps_);
      if (!plan.admit || plan.drop) was_full_ = true;
      if (!plan.admit) return std::nullopt;
      std::optional<std::size_t> drop = plan.drop;
      bool place = take_process_place();
      if (!place) {
        // The process is short of places: this server's oldest waiting connection hands its own over.
        if (!drop && caps_.when_full != ConnectionCaps::WhenFull::refuse) {
          const auto it = std::find_if(facts.begin(), facts.end(), [](const OpenConnection& c) { return c.waiting; });
          if (it != facts.end()) drop = static_cast<std::size_t>(it - facts.begin());
        }
        was_full_ = true;
        if (!drop || !where[*drop]->holds_place) return std::nullopt;
        where[*drop]->holds_place = false;
        place = true;
      }
      if (drop) {
        auto& gone = *where[*drop];
        gone.dropped = true;
        dropped = gone.conn.lock();
      }
      entries_.push_back({conn, std::move(peer), true, false, place});
      ticket.emplace(this, std::prev(entries_.end()));
    }
    if (dropped) dropped->drop();
    return ticket;
  }

  // The open connections, held outside the lock.
  [[nodiscard]] std::vector<std::shared_ptr<Conn>> connections() {
    std::vector<std::shared_ptr<Conn>> out;
    std::lock_guard lock(mutex_);
    for (auto& e : entries_)
      if (auto c = e.conn.lock()) out.push_back(std::move(c));
    return out;
  }

  // Every connection ends; each gets `drop()`.
  void drop_all() {
    for (auto& c : connections()) c->drop();
  }

  // The oldest waiting connection ends (descriptors run short); false when none waits.
  bool drop_oldest_waiting() {
    std::shared_ptr<Conn> dropped;
    {
      std::lock_guard lock(mutex_);
      for (auto& e : entries_) {
        if (e.dropped || !e.waiting) continue;
        e.dropped = true;
        dropped = e.conn.lock();
        break;
      }
    }
    if (dropped) dropped->drop();
    return dropped != nullptr;
  }

  // True once no connection is left, false when `until` came first.
  bool wait_until_empty(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    return empty_.wait_until(lock, until, [&] { return entries_.empty(); });
  }
  void wait_until_empty() {
    std::unique_lock lock(mutex_);
    empty_.wait(lock, [&] { return entries_.empty(); });
  }

  [[nodiscard]] std::size_t size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  // Whether a newcomer has ever been turned away or had another connection make room for it.
  [[nodiscard]] bool was_full() {
    std::lock_guard lock(mutex_);
    return was_full_;
  }

private:
  void erase(typename std::list<Entry>::iterator it) {
    std::lock_guard lock(mutex_);
    if (it->holds_place) give_back_process_place();
    entries_.erase(it);
    if (entries_.empty()) empty_.notify_all();
  }
  void set_waiting(typename std::list<Entry>::iterator it, bool waiting) {
    std::lock_guard lock(mutex_);
    it->waiting = waiting;
  }

  const ConnectionCaps caps_;
  std::mutex mutex_;
  std::condition_variable empty_;
  std::list<Entry> entries_;
  bool was_full_ = false;
};

} // namespace vornix::http_server
