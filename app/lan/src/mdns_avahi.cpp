/*
 * Publishes services and browses for them through Avahi, whose callbacks run on a poll thread.
 * Announcement and browser each own a session with that thread and the client; both open it,
 * register their Avahi objects and start the thread last, so the setup needs no poll lock. From
 * then on callbacks hand results over under a mutex: the announcement keeps its latest problem
 * text, the browser a queue that next() drains. A newly seen name starts a resolver, whose answer
 * becomes the queued service.
 */
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <fmt/format.h>

#include "vornix/lan/mdns.hpp"
#include "vornix/logging/log.hpp"

namespace vornix::lan {

namespace {

// daemon_missing recognises an error by this exact text, so it must stay as Avahi words it.
Error avahi_error(int code) { return Error(avahi_strerror(code)); }

// Avahi names service types without the domain.
std::string bare_type(std::string_view type) {
  for (std::string_view suffix : {".local.", ".local"}) {
    if (type.ends_with(suffix)) return std::string(type.substr(0, type.size() - suffix.size()));
  }
  return std::string(type);
}

std::string without_final_dot(std::string_view name) {
  while (name.ends_with('.')) name.remove_suffix(1);
  return std::string(name);
}

// The poll thread and the client, torn down in the one order Avahi allows: stop the thread, free the
// client (which frees its groups, browsers and resolvers), then free the poll.
class AvahiSession {
public:
  AvahiSession() = default;
  AvahiSession(const AvahiSession&) = delete;
  AvahiSession& operator=(const AvahiSession&) = delete;
  // The checks cover a session that got only part of the way: open may fail with a poll and no
  // client, and the thread may never have started.
  ~AvahiSession() {
    if (poll_ != nullptr && started_) avahi_threaded_poll_stop(poll_);
    if (client_ != nullptr) avahi_client_free(client_);
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
  }

  // Avahi first calls the callback from inside avahi_client_new, before client_ is set, so a
  // callback must work from its user pointer alone. On failure the destructor frees whatever was
  // made.
  Status open(AvahiClientCallback callback, void* user) {
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) return fail("mDNS: no se pudo crear el bucle de Avahi");
    int error = 0;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), callback, user, &error);
    if (client_ == nullptr) return fail(avahi_error(error));
    // A missing daemon already fails above, as no flag asks to wait for it. A client in any state
    // but running, such as while the daemon registers its host name, ends here.
    if (avahi_client_get_state(client_) != AVAHI_CLIENT_S_RUNNING) return fail("try again");
    return {};
  }

  Status start() {
    if (avahi_threaded_poll_start(poll_) < 0) return fail("mDNS: no se pudo iniciar el hilo de Avahi");
    started_ = true;
    return {};
  }

  [[nodiscard]] AvahiClient* client() const { return client_; }
  [[nodiscard]] Error last_error() const { return avahi_error(avahi_client_errno(client_)); }

  void lock() { avahi_threaded_poll_lock(poll_); }
  void unlock() { avahi_threaded_poll_unlock(poll_); }

private:
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  bool started_ = false;
};

// ---- announcement ---------------------------------------------------------------------------------

class AvahiAnnouncement final : public MdnsAnnouncement {
public:
  ~AvahiAnnouncement() override = default;

  // Avahi keeps `this` for the callbacks, so the object must stay at one address from here on. The
  // group belongs to the client, which frees it even when a later step fails.
  Status publish(const MdnsService& s) {
    TRY(session_.open(&AvahiAnnouncement::on_client, this));
    AvahiEntryGroup* group = avahi_entry_group_new(session_.client(), &AvahiAnnouncement::on_group, this);
    if (group == nullptr) return fail(session_.last_error());
    const std::string host = without_final_dot(s.host_name);
    AvahiAddress address{};
    address.proto = AVAHI_PROTO_INET;
    std::memcpy(&address.data.ipv4.address, s.address.octets.data(), 4);
    if (int rc = avahi_entry_group_add_address(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE, host.c_str(),
                                               &address);
        rc < 0) {
      return fail(avahi_error(rc));
    }
    AvahiStringList* txt = nullptr;
    for (const auto& [key, value] : s.txt) txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
    const std::string type = bare_type(s.type);
    // The service names the host added above; a null host would mean the machine's own name. The
    // port goes in host byte order, and the null domain is Avahi's default one.
    const int rc = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                                        s.instance_name.c_str(), type.c_str(), nullptr, host.c_str(), s.port,
                                                        txt);
    // Freed before rc is looked at, so the failure path does not leak the list.
    avahi_string_list_free(txt);
    if (rc < 0) return fail(avahi_error(rc));
    // Nothing is published before the commit. A name conflict can still come up later, and then
    // reaches on_group rather than this result.
    if (int c = avahi_entry_group_commit(group); c < 0) return fail(avahi_error(c));
    return session_.start();
  }

  std::string problem() const override {
    std::lock_guard g(mutex_);
    return problem_;
  }

private:
  static void on_client(AvahiClient*, AvahiClientState state, void* user) {
    if (state == AVAHI_CLIENT_FAILURE) static_cast<AvahiAnnouncement*>(user)->note("el demonio mDNS se detuvo");
  }
  static void on_group(AvahiEntryGroup*, AvahiEntryGroupState state, void* user) {
    auto* self = static_cast<AvahiAnnouncement*>(user);
    if (state == AVAHI_ENTRY_GROUP_COLLISION) self->note("nombre mDNS en conflicto");
    if (state == AVAHI_ENTRY_GROUP_FAILURE) self->note("el anuncio mDNS falló");
  }
  // Runs on Avahi's thread once that is started, while problem() may be called from another, hence
  // the lock. A later problem replaces the text, and nothing clears it.
  void note(std::string text) {
    log_info("mdns", text);
    std::lock_guard g(mutex_);
    problem_ = std::move(text);
  }

  mutable std::mutex mutex_;
  std::string problem_;
  AvahiSession session_; // last: torn down first, so no callback outlives the members above
};

// ---- browse -----------------------------------------------------------------------------------------

class AvahiBrowser final : public MdnsBrowser {
public:
  ~AvahiBrowser() override = default;

  Status start(std::string_view type) {
    type_ = bare_type(type);
    TRY(session_.open(&AvahiBrowser::on_client, this));
    if (avahi_service_browser_new(session_.client(), AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type_.c_str(), nullptr,
                                  AvahiLookupFlags(0), &AvahiBrowser::on_browse, this) == nullptr) {
      return fail(session_.last_error());
    }
    return session_.start();
  }

  BrowseEvent next(std::chrono::milliseconds wait) override {
    std::unique_lock l(mutex_);
    if (!ready_.wait_for(l, wait, [&] { return !events_.empty() || closed_; })) return BrowseTimeout{};
    // Events queued before the close are handed out first. The close is reported once the queue is
    // empty, and then on each call, since closed_ is never reset.
    if (events_.empty()) return BrowseClosed{close_reason_};
    BrowseEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

private:
  void push(BrowseEvent e) {
    {
      std::lock_guard g(mutex_);
      // The first close wins: its reason stays, and whatever arrives after it is dropped.
      if (closed_) return;
      if (auto* c = std::get_if<BrowseClosed>(&e)) {
        closed_ = true;
        close_reason_ = c->reason;
      } else {
        events_.push_back(std::move(e));
      }
    }
    ready_.notify_all();
  }

  static void on_client(AvahiClient*, AvahiClientState state, void* user) {
    if (state == AVAHI_CLIENT_FAILURE) static_cast<AvahiBrowser*>(user)->push(BrowseClosed{"el demonio mDNS se detuvo"});
  }

  static void on_browse(AvahiServiceBrowser* b, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
                        const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* user) {
    auto* self = static_cast<AvahiBrowser*>(user);
    switch (event) {
    // A new name comes without address or port, so a resolver asks for them on the same interface
    // and protocol. If none can be made, only this service is lost and the browse goes on.
    case AVAHI_BROWSER_NEW:
      // The resolver frees itself in its callback; the client frees any left when the browse ends.
      if (avahi_service_resolver_new(avahi_service_browser_get_client(b), iface, proto, name, type, domain, AVAHI_PROTO_INET,
                                     AvahiLookupFlags(0), &AvahiBrowser::on_resolve, self) == nullptr) {
        self->push(BrowseOther{});
      }
      return;
    case AVAHI_BROWSER_FAILURE:
      self->push(BrowseClosed{avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(b)))});
      return;
    // Removals land here, as do Avahi's notices that the cache or the first round is done; they
    // wake next() without ending the browse.
    default: self->push(BrowseOther{}); return;
    }
  }

  static void on_resolve(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char* name,
                         const char* type, const char* domain, const char* host_name, const AvahiAddress* a, std::uint16_t port,
                         AvahiStringList* txt, AvahiLookupResultFlags, void* user) {
    auto* self = static_cast<AvahiBrowser*>(user);
    if (event != AVAHI_RESOLVER_FOUND) {
      self->push(BrowseOther{});
      // A resolver left alive would go on reporting changes, so both paths free it after one
      // answer.
      avahi_service_resolver_free(r);
      return;
    }
    ResolvedMdnsService s;
    s.instance_name = name != nullptr ? name : "";
    s.type = type != nullptr ? type : "";
    s.domain = domain != nullptr ? domain : "";
    s.host_name = host_name != nullptr ? host_name : "";
    s.port = port;
    if (a != nullptr && a->proto == AVAHI_PROTO_INET) {
      Ipv4Address ip;
      std::memcpy(ip.octets.data(), &a->data.ipv4.address, 4);
      s.addresses.push_back(ip);
    }
    for (AvahiStringList* l = txt; l != nullptr; l = avahi_string_list_get_next(l)) {
      char* key = nullptr;
      char* value = nullptr;
      std::size_t size = 0;
      if (avahi_string_list_get_pair(l, &key, &value, &size) < 0) continue;
      std::optional<std::string> v;
      // "flag" gives no value, "id=" an empty one. The size is passed because a value may hold
      // zero bytes.
      if (value != nullptr) v = std::string(value, size);
      s.txt.emplace_back(key != nullptr ? key : "", std::move(v));
      avahi_free(key);
      avahi_free(value);
    }
    avahi_service_resolver_free(r);
    self->push(std::move(s));
  }

  std::string type_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<BrowseEvent> events_;
  bool closed_ = false;
  std::string close_reason_;
  AvahiSession session_; // last: stopped first
};

} // namespace

std::string ResolvedMdnsService::full_name() const {
  const std::string_view d = domain.empty() ? std::string_view("local") : std::string_view(domain);
  // "Sala", "_vornix-identity._tcp" and "local" give "Sala._vornix-identity._tcp.local."; a domain
  // of "local." gives the same, as its dot is stripped first.
  return fmt::format("{}.{}.{}.", instance_name, type, without_final_dot(d));
}

const std::pair<std::string, std::optional<std::string>>* ResolvedMdnsService::property(std::string_view key) const {
  // The pointer looks into txt: it holds while this object lives and the list is unchanged.
  for (const auto& p : txt)
    if (p.first == key) return &p;
  return nullptr;
}

Result<std::unique_ptr<MdnsAnnouncement>> announce_mdns_service(const MdnsService& service) {
  auto a = std::make_unique<AvahiAnnouncement>();
  // The object is on the heap before Avahi learns its address. If publishing fails, `a` is
  // destroyed on return, which takes down the session and anything registered so far.
  TRY(a->publish(service));
  return std::unique_ptr<MdnsAnnouncement>(std::move(a));
}

Result<std::unique_ptr<MdnsBrowser>> browse_mdns_services(std::string_view type) {
  auto b = std::make_unique<AvahiBrowser>();
  TRY(b->start(type));
  return std::unique_ptr<MdnsBrowser>(std::move(b));
}

// avahi_error keeps the text and not the code, so the error's root is compared with Avahi's own
// wording for a missing daemon.
bool daemon_missing(const Error& error) { return error.root() == avahi_strerror(AVAHI_ERR_NO_DAEMON); }

} // namespace vornix::lan
