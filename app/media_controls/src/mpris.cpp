// MPRIS2 over GDBus, on a thread of its own with its own main context.

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "vornix/emit/playback_state_updated.hpp"
#include "vornix/media_controls/mpris.hpp"
#include "vornix/session_bus/session_bus.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {
namespace {

// Serves the MPRIS player on the session bus and keeps a copy of what it shows. start() connects,
// then a worker thread exports the objects, takes a bus name and runs the loop that answers calls
// and property reads. Presses, seeks and volume changes leave through the callbacks in the
// options; their results come back through apply() and set_now_playing(), which announce what
// changed. The mutex guards the shown state and must be free before a press or a signal, since
// both can lock it again on the same thread.
constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";

// export_player() registers the first two interfaces listed here, and call(), property() and set()
// tell members apart by name, so a member added here needs its branch there.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" name="Offset" type="x"/></method>
    <method name="SetPosition"><arg direction="in" name="TrackId" type="o"/><arg direction="in" name="Position" type="x"/></method>
    <method name="OpenUri"><arg direction="in" name="Uri" type="s"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="LoopStatus" type="s" access="readwrite"/>
    <property name="Rate" type="d" access="readwrite"/>
    <property name="Shuffle" type="b" access="readwrite"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="readwrite"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)";

// GVariant texts must be UTF-8; anything else is mended, never handed over as it is.
GVariant* utf8_string(const std::string& s) {
  // The C string handed over would end at an embedded NUL, so such a text takes the mending path
  // as well.
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr) && s.find('\0') == std::string::npos)
    return g_variant_new_string(s.c_str());
  gchar* valid = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string cleaned(valid);
  g_free(valid);
  return g_variant_new_string(cleaned.c_str());
}

constexpr std::string_view kNoTrack = "/org/mpris/MediaPlayer2/TrackList/NoTrack";

// An empty optional leaves its key out of the published metadata. Comparison covers all fields,
// which is how set_now_playing() finds out whether to announce a change.
struct Metadata {
  std::string track_path = std::string(kNoTrack);
  std::string title;
  std::string artist;
  std::optional<std::string> album;
  std::optional<std::int64_t> length_us;
  std::optional<std::string> art_url;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

using SteadyClock = std::chrono::steady_clock;

// The player's state as clients see it, guarded by Impl::mutex. apply() writes playing, shuffle
// and repeat; set_now_playing() writes the metadata, the stopped flag and the page's clock.
struct Shown {
  bool playing = false;
  bool stopped = false; // the page's last report said it stopped
  bool shuffle = false;
  std::string repeat = "off";
  Metadata metadata;
  // The page's last report of the position, when it came and whether the page was playing then.
  std::int64_t position_us = 0;
  SteadyClock::time_point position_at{};
  bool position_moving = false;
  double volume = 1.0;

  // The two flags come from different reports and can both be true for a while; playing wins.
  [[nodiscard]] const char* status() const { return playing ? "Playing" : stopped ? "Stopped" : "Paused"; }
  [[nodiscard]] bool can_seek(bool has_seek) const {
    // A true result also guarantees that length_us holds a value, which set_position_call() relies
    // on.
    return has_seek && metadata.track_path != kNoTrack && metadata.length_us.value_or(0) > 0;
  }
  // Where the page's clock stands now: its last report moved on while it plays, never past the end.
  [[nodiscard]] std::int64_t page_position(SteadyClock::time_point now) const {
    std::int64_t p = position_us;
    // A report of 30 s that came 2.5 s ago gives 32.5 s while playing and 30 s while paused; with
    // a length of 32 s the first is cut to 32 s.
    if (position_moving && playing) p += std::chrono::duration_cast<std::chrono::microseconds>(now - position_at).count();
    if (metadata.length_us) p = std::min(p, *metadata.length_us);
    return std::max<std::int64_t>(0, p);
  }
};

std::int64_t micros(double secs) {
  // NaN, infinity, zero and negative times all become 0.
  if (!std::isfinite(secs) || secs <= 0) return 0;
  // The limit lies just below what fits: 9.2e12 s are 9.2e18 µs, still under INT64_MAX, so the
  // cast below cannot overflow.
  if (secs > 9.2e12) return INT64_MAX;
  return static_cast<std::int64_t>(secs * 1'000'000);
}

} // namespace

std::string mpris_track_path(const std::optional<std::string>& track_id) {
  if (!track_id || track_id->empty()) return std::string(kNoTrack);
  std::string out = "/com/lumdo/vornix/track/t";
  // Hex keeps any byte legal in an object path: the id "a/1" ends in "t612f31". The unsigned char
  // stops bytes from 0x80 up from turning negative.
  for (unsigned char c : *track_id) out += fmt::format("{:02x}", c);
  return out;
}

std::string_view mpris_loop_status(std::string_view repeat) {
  if (repeat == "one") return "Track";
  if (repeat == "all") return "Playlist";
  return "None";
}

bool is_position_jump(std::int64_t expected_us, std::int64_t reported_us) {
  // Exactly one second apart is not yet a jump, in either direction.
  return std::llabs(reported_us - expected_us) > 1'000'000;
}

int loop_steps(std::string_view from_repeat, std::string_view to_loop_status) {
  const auto index = [](std::string_view loop) { return loop == "Track" ? 1 : loop == "Playlist" ? 2 : 0; };
  // An unknown status asks for no presses, where index() alone would have treated it as "None".
  if (to_loop_status != "None" && to_loop_status != "Track" && to_loop_status != "Playlist") return 0;
  // The added 3 keeps the remainder from going negative: "all" to "None" is (0 - 2 + 3) % 3 = 1
  // press, "off" to "Playlist" is 2, the same status 0.
  return (index(to_loop_status) - index(mpris_loop_status(from_repeat)) + 3) % 3;
}

struct MprisService::Impl {
  MprisOptions options;
  std::mutex mutex;
  Shown shown;
  // Written by the worker before start() gets its result, and not changed afterwards, so
  // bus_name() reads it without the lock.
  std::string owned_name;
  GDBusConnection* connection = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  // 0 stands for "not registered", which lets stop() run twice.
  guint registrations[2] = {0, 0};
  std::jthread thread;

  ~Impl() {
    // The thread must end first, as it uses the loop and the context released below. The null
    // checks serve a start() that failed halfway.
    stop_thread();
    if (loop != nullptr) g_main_loop_unref(loop);
    if (context != nullptr) g_main_context_unref(context);
    if (connection != nullptr) g_object_unref(connection);
  }

  void stop_thread() {
    // Makes a second call, or one without a thread, do nothing. This must not run on the player's
    // own thread, which cannot join itself.
    if (!thread.joinable()) return;
    quit_loop_from_outside(loop, context);
    thread.join();
  }

  void press(int id) const {
    if (options.press) options.press(id);
  }

  GVariant* metadata_variant(const Metadata& m) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "mpris:trackid", g_variant_new_object_path(m.track_path.c_str()));
    // Nothing playing: no title or artist at all, not empty ones that desktop widgets would show as a track.
    if (!m.title.empty()) g_variant_builder_add(&b, "{sv}", "xesam:title", utf8_string(m.title));
    if (!m.artist.empty()) {
      GVariant* artist = utf8_string(m.artist);
      // MPRIS defines the artist as a list of strings, so the one text is wrapped in an array.
      g_variant_builder_add(&b, "{sv}", "xesam:artist", g_variant_new_array(G_VARIANT_TYPE_STRING, &artist, 1));
    }
    if (m.album) g_variant_builder_add(&b, "{sv}", "xesam:album", utf8_string(*m.album));
    if (m.length_us) g_variant_builder_add(&b, "{sv}", "mpris:length", g_variant_new_int64(*m.length_us));
    if (m.art_url) g_variant_builder_add(&b, "{sv}", "mpris:artUrl", utf8_string(*m.art_url));
    return g_variant_builder_end(&b);
  }

  // With `mutex` held. The engine's own position while it plays a track, else the page's clock.
  std::int64_t position_locked() const {
    if (options.engine_position) {
      // Called with the mutex held: the callback must not come back into this service. No value
      // means the page's clock is used instead.
      if (const auto secs = options.engine_position()) {
        std::int64_t p = micros(*secs);
        if (shown.metadata.length_us) p = std::min(p, *shown.metadata.length_us);
        return p;
      }
    }
    return shown.page_position(SteadyClock::now());
  }

  void emit_seeked(std::int64_t position_us) {
    // The null destination sends the signal to everyone who listens, not to one client.
    g_dbus_connection_emit_signal(connection, nullptr, kObjectPath, kPlayerInterface, "Seeked", g_variant_new("(x)", position_us),
                                  nullptr);
  }

  // The page is asked to seek; the position shown moves there at once, as a client expects after Seeked.
  void seek_to(std::int64_t position_us) {
    {
      std::lock_guard lock(mutex);
      // Stored before the request and the signal, so a client that reads the position on Seeked
      // and gets the page's clock finds the new one. It also prevents a second Seeked: after a
      // seek to 90 s, a page report of 90.2 s is within a second of the expected position.
      shown.position_us = position_us;
      shown.position_at = SteadyClock::now();
      shown.position_moving = true;
    }
    options.seek(static_cast<double>(position_us) / 1e6);
    emit_seeked(position_us);
  }

  void seek_call(GVariant* params) {
    std::int64_t target = 0;
    std::optional<std::int64_t> length;
    {
      std::lock_guard lock(mutex);
      // Without a track, a length or a seek callback the call is quietly ignored; the client still
      // gets its reply.
      if (!shown.can_seek(static_cast<bool>(options.seek))) return;
      gint64 offset = 0;
      g_variant_get(params, "(x)", &offset);
      const std::int64_t now = position_locked();
      // Saturating: an offset near the range's ends must not wrap round.
      if (offset > 0 && now > INT64_MAX - offset) target = INT64_MAX;
      else if (offset < 0 && now < INT64_MIN - offset) target = 0;
      else target = now + offset;
      // Read under the same lock as the position. In a 200 s track, 15 s forward from 190 s gives
      // 205 s and presses next; 15 s back from 10 s gives -5 s and seeks to 0.
      length = shown.metadata.length_us;
    }
    // Past the end is the next track; before the start is the start.
    if (length && target > *length) return press(kMediaNext);
    seek_to(std::max<std::int64_t>(0, target));
  }

  void set_position_call(GVariant* params) {
    const gchar* track = nullptr;
    gint64 position = 0;
    // The "&" borrows the path from params without a copy, so it must not be freed.
    g_variant_get(params, "(&ox)", &track, &position);
    {
      std::lock_guard lock(mutex);
      // Must precede the comparison below, which reads the length without checking that there is
      // one. A position equal to the length is accepted.
      if (!shown.can_seek(static_cast<bool>(options.seek))) return;
      // A position for another track than the current one, before the start or past the end: nothing.
      if (shown.metadata.track_path != track || position < 0 || position > *shown.metadata.length_us) return;
    }
    seek_to(position);
  }

  GVariant* property(const gchar* interface, const gchar* name) {
    // Locks for itself, so callers such as emit_changed() must not hold the mutex.
    std::lock_guard lock(mutex);
    const std::string_view n = name;
    if (std::string_view(interface) == kRootInterface) {
      if (n == "CanQuit" || n == "HasTrackList") return g_variant_new_boolean(FALSE);
      if (n == "CanRaise") return g_variant_new_boolean(TRUE);
      if (n == "Identity") return g_variant_new_string("Vornix");
      if (n == "DesktopEntry") return g_variant_new_string("com.lumdo.vornix"); // the entry's name, without ".desktop"
      if (n == "SupportedUriSchemes") {
        const gchar* schemes[] = {"vornix", nullptr};
        return g_variant_new_strv(schemes, -1);
      }
      if (n == "SupportedMimeTypes") return g_variant_new_strv(nullptr, 0);
      return nullptr;
    }
    if (n == "PlaybackStatus") return g_variant_new_string(shown.status());
    if (n == "LoopStatus") return g_variant_new_string(std::string(mpris_loop_status(shown.repeat)).c_str());
    if (n == "Shuffle") return g_variant_new_boolean(shown.shuffle);
    if (n == "Metadata") return metadata_variant(shown.metadata);
    // Worked out at each read. It is not among the properties announced as changed; clients learn
    // of jumps through Seeked.
    if (n == "Position") return g_variant_new_int64(position_locked());
    if (n == "Volume") return g_variant_new_double(shown.volume);
    if (n == "Rate" || n == "MinimumRate" || n == "MaximumRate") return g_variant_new_double(1.0);
    if (n == "CanSeek") return g_variant_new_boolean(shown.can_seek(static_cast<bool>(options.seek)));
    if (n == "CanGoNext" || n == "CanGoPrevious" || n == "CanPlay" || n == "CanPause" || n == "CanControl")
      return g_variant_new_boolean(TRUE);
    return nullptr;
  }

  void emit_changed(const std::vector<const char*>& names) {
    if (names.empty()) return;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    for (const char* n : names) {
      // The value is read at sending time, so the signal carries the newest state even if it moved
      // on since the change was noticed.
      if (GVariant* v = property(kPlayerInterface, n)) g_variant_builder_add(&b, "{sv}", n, v);
    }
    // Any thread: GDBus serialises the send itself.
    g_dbus_connection_emit_signal(connection, nullptr, kObjectPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", kPlayerInterface, &b, nullptr), nullptr);
  }

  void call(const gchar* interface, const gchar* method, GVariant* params, GDBusMethodInvocation* invocation) {
    const std::string_view m = method;
    bool playing = false;
    {
      std::lock_guard lock(mutex);
      // Copied so that the lock is gone before the press: click() calls apply() on this same
      // thread, which locks the mutex again.
      playing = shown.playing;
    }
    if (std::string_view(interface) == kRootInterface) {
      if (m == "Raise" && options.raise) options.raise();
    } else if (m == "Stop") {
      press(kMediaStop); // paused or not: a stop goes back to the start
    } else if (m == "PlayPause" || (m == "Play" && !playing) || (m == "Pause" && playing)) {
      press(kMediaPlayPause);
    } else if (m == "Next") {
      press(kMediaNext);
    } else if (m == "Previous") {
      press(kMediaPrevious);
    } else if (m == "Seek") {
      seek_call(params);
    } else if (m == "SetPosition") {
      set_position_call(params);
    } else if (m == "OpenUri") {
      return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                        "Vornix no abre direcciones por MPRIS");
    }
    // Calls that changed nothing, such as Quit or a Play while playing, get this empty reply too.
    // An invocation may be answered once, hence the early return for OpenUri.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  gboolean set(const gchar* name, GVariant* value) {
    const std::string_view n = name;
    std::string repeat;
    bool shuffle = false;
    {
      std::lock_guard lock(mutex);
      repeat = shown.repeat;
      shuffle = shown.shuffle;
    }
    if (n == "Shuffle" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      // The shown value is not flipped here; it follows when the page reports its new state.
      if ((g_variant_get_boolean(value) != FALSE) != shuffle) press(kMediaShuffle);
    } else if (n == "LoopStatus" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      const int steps = loop_steps(repeat, g_variant_get_string(value, nullptr));
      // The count is fixed before the first press, so answers arriving in between do not alter it.
      // From "off" to "Playlist" takes two presses.
      for (int i = 0; i < steps; ++i) press(kMediaRepeat);
    } else if (n == "Volume" && g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE) && options.set_volume) {
      // Below 0 is silence; the player goes no louder than its full volume.
      const double asked = g_variant_get_double(value);
      // Clamping alone would let NaN through. A request for 2.5 becomes 1, NaN or infinity becomes
      // 0.
      const double volume = std::isfinite(asked) ? std::clamp(asked, 0.0, 1.0) : 0.0;
      bool changed = false;
      {
        std::lock_guard lock(mutex);
        changed = shown.volume != volume;
        // Stored before the page hears of it, so a report giving back the same volume is not
        // announced as a change.
        shown.volume = volume;
      }
      options.set_volume(volume);
      if (changed) emit_changed({"Volume"});
    }
    // Writes that are not acted on, such as Rate or a value of the wrong type, are accepted
    // without an error.
    return TRUE;
  }

  // Runs on the worker after its context became the thread's default: GDBus delivers the calls to
  // the context that was current at registration.
  Status export_player() {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (node == nullptr) return fail_with(error, "MPRIS");
    // The lambdas get the Impl as a plain pointer that keeps nothing alive, so stop() unregisters
    // the objects before the Impl goes.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method, GVariant* params,
           GDBusMethodInvocation* invocation,
           gpointer self) { static_cast<Impl*>(self)->call(interface, method, params, invocation); },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* name, GError**,
           gpointer self) -> GVariant* { return static_cast<Impl*>(self)->property(interface, name); },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* value, GError**,
           gpointer self) -> gboolean { return static_cast<Impl*>(self)->set(name, value); },
        {}};
    for (int i = 0; i < 2; ++i) {
      registrations[i] = g_dbus_connection_register_object(connection, kObjectPath, node->interfaces[i], &vtable, this, nullptr,
                                                           &error);
      if (registrations[i] == 0) {
        g_dbus_node_info_unref(node);
        return fail_with(error, "MPRIS");
      }
    }
    g_dbus_node_info_unref(node);
    // Another player of ours already holds the name: this one takes a name of its own.
    for (const std::string& name : {options.bus_name, fmt::format("{}.instance{}", options.bus_name, ::getpid())}) {
      GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      if (reply == nullptr) return fail_with(error, "MPRIS: RequestName");
      guint32 code = 0;
      g_variant_get(reply, "(u)", &code);
      g_variant_unref(reply);
      if (code == 1 || code == 4) { // primary owner, or already ours
        owned_name = name;
        return {};
      }
    }
    return fail("MPRIS: el nombre del bus está ocupado");
  }

  static std::unexpected<Error> fail_with(GError* error, std::string_view what) {
    // The message is copied before the error is freed; the caller must not use the error
    // afterwards. Null is allowed.
    std::string text = fmt::format("{}: {}", what, error != nullptr ? error->message : "error desconocido");
    if (error != nullptr) g_error_free(error);
    return fail(std::move(text));
  }
};

MprisService::MprisService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// May wait for the thread to finish, so the last reference must not be dropped on the player's own
// thread.
MprisService::~MprisService() { stop(); }

void MprisService::stop() {
  if (!impl_) return;
  if (impl_->connection != nullptr) {
    // Unregistered while the thread still exists, and the ids are cleared so that a second stop()
    // skips them.
    for (guint& id : impl_->registrations) {
      if (id != 0) g_dbus_connection_unregister_object(impl_->connection, id);
      id = 0;
    }
  }
  impl_->stop_thread();
}

Result<std::shared_ptr<MprisService>> MprisService::start(MprisOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // Started by a page command: a bus that does not answer costs that command its bound, never the queue.
  auto connected = connect_session_bus(impl->options.bus_address);
  if (!connected) return fail(connected.error().context("MPRIS"));
  // From here on the Impl owns the connection, and its destructor releases it on each failure
  // below.
  impl->connection = *connected;
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  // Lives on this stack and is captured by reference; that holds because start() waits for the
  // value before it returns.
  std::promise<Status> ready;
  auto exported = ready.get_future();
  Impl* raw = impl.get();
  impl->thread = TRY(spawn_worker_thread("vornix-mpris", [raw, &ready](std::stop_token) {
    g_main_context_push_thread_default(raw->context);
    // Handed over before the loop runs, or start() would wait for ever. If the export failed the
    // loop still starts, and the Impl's destructor ends it.
    ready.set_value(raw->export_player());
    g_main_loop_run(raw->loop);
    g_main_context_pop_thread_default(raw->context);
  }));
  TRY(exported.get());
  return std::shared_ptr<MprisService>(new MprisService(std::move(impl)));
}

std::string MprisService::bus_name() const { return impl_->owned_name; }

// The button table and the add flag are ignored: MPRIS has no icons or tooltips, and the first
// sending is compared like any other.
Status MprisService::apply(const MediaControlsView& view, const std::array<MediaButton, 7>&, bool) {
  const std::string repeat = view.repeat.empty() ? "off" : view.repeat;
  bool playing_changed = false;
  bool shuffle_changed = false;
  bool loop_changed = false;
  {
    std::lock_guard lock(impl_->mutex);
    const char* status = impl_->shown.status();
    impl_->shown.playing = view.playing;
    // Compares the text clients see, not the flag, so a status that reads the same is not
    // announced.
    playing_changed = std::string_view(status) != impl_->shown.status();
    shuffle_changed = impl_->shown.shuffle != view.shuffle;
    // Compares loop statuses rather than the stored texts: two unknown texts both count as "None"
    // and send nothing.
    loop_changed = mpris_loop_status(impl_->shown.repeat) != mpris_loop_status(repeat);
    impl_->shown.shuffle = view.shuffle;
    impl_->shown.repeat = repeat;
  }
  // One signal carrying what changed; nothing when nothing did.
  std::vector<const char*> changed;
  if (playing_changed) changed.push_back("PlaybackStatus");
  if (shuffle_changed) changed.push_back("Shuffle");
  if (loop_changed) changed.push_back("LoopStatus");
  // Outside the block above, because collecting the values locks the mutex again.
  impl_->emit_changed(changed);
  return {};
}

void MprisService::set_now_playing(const PlaybackStateUpdated& state) {
  Metadata m;
  m.track_path = mpris_track_path(state.track_id);
  m.title = state.title;
  m.artist = state.artist;
  m.album = state.album;
  // A duration of zero, below zero or not finite leaves the length out; seeking is then off and
  // the page's clock has no upper end.
  if (const auto us = micros(state.duration_secs); us > 0) m.length_us = us;
  // Without a cover_allowed callback no cover is published. The callback runs before the lock is
  // taken.
  if (state.cover_path && !state.cover_path->empty() && impl_->options.cover_allowed &&
      impl_->options.cover_allowed(*state.cover_path)) {
    gchar* uri = g_filename_to_uri(state.cover_path->c_str(), nullptr, nullptr);
    if (uri != nullptr) {
      m.art_url = uri;
      g_free(uri);
    }
  }
  const bool has_seek = static_cast<bool>(impl_->options.seek);
  const auto now = SteadyClock::now();
  std::vector<const char*> changed;
  std::optional<std::int64_t> seeked;
  {
    std::lock_guard lock(impl_->mutex);
    Shown& shown = impl_->shown;
    const bool same_track = shown.metadata.track_path == m.track_path;
    const bool could_seek = shown.can_seek(has_seek);
    // Must be worked out before the fields below are overwritten. With a report of 30 s five
    // seconds ago, the expected position is 35 s: a new report of 35.4 s is the clock moving on,
    // one of 90 s is a jump.
    const std::int64_t expected = shown.page_position(now);
    const std::int64_t reported = micros(state.position_secs);
    // A new track that starts elsewhere is not a jump; its Metadata change tells clients enough.
    if (same_track && m.track_path != kNoTrack && is_position_jump(expected, reported)) seeked = reported;
    shown.position_us = reported;
    shown.position_at = now;
    shown.position_moving = state.is_playing;
    const std::string_view status = shown.status();
    // The playing flag itself is left to apply(); a report that says both playing and stopped
    // counts as not stopped.
    shown.stopped = state.stopped.value_or(false) && !state.is_playing;
    if (status != shown.status()) changed.push_back("PlaybackStatus");
    if (!(shown.metadata == m)) {
      shown.metadata = std::move(m);
      changed.push_back("Metadata");
    }
    // A track gaining or losing its length or id can switch seeking on or off, so it is compared
    // after the metadata is replaced.
    if (shown.can_seek(has_seek) != could_seek) changed.push_back("CanSeek");
    // A report without a volume, or with one that is not finite, keeps the current one.
    if (state.volume && std::isfinite(*state.volume)) {
      const double volume = std::clamp(*state.volume, 0.0, 1.0);
      if (volume != shown.volume) changed.push_back("Volume");
      shown.volume = volume;
    }
  }
  impl_->emit_changed(changed);
  // Sent after the changed properties, so that clients already know the state the new position
  // belongs to.
  if (seeked) impl_->emit_seeked(*seeked);
}

} // namespace vornix
