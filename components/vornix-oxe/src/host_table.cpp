/*
 * Turns a backend name into a host through a constant table, and keeps one process-wide host and
 * log sink under a shared mutex. make_audio_host only builds a host; install_audio_host makes one
 * current, and current_audio_host falls back to PortAudio when none is set.
 */
#include <array>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "hosts.hpp"
#include "vornix/oxe/output_virtual.hpp"

namespace vornix {

namespace {

using HostFactory = std::shared_ptr<AudioHost> (*)(const BackendOptions&);

struct BackendEntry {
  std::string_view name;
  HostFactory make;
};

std::shared_ptr<AudioHost> portaudio(const BackendOptions&) { return make_portaudio_host(); }
std::shared_ptr<AudioHost> null_host(const BackendOptions&) { return make_null_host(); }
// An empty capture_dir leaves the option unset, and make_file_host then picks the system's
// temporary directory.
std::shared_ptr<AudioHost> file_host(const BackendOptions& o) {
  VirtualHostOptions v;
  v.pacing = Pacing::RealTime;
  if (!o.capture_dir.empty()) v.capture_dir = o.capture_dir;
  return make_file_host(std::move(v));
}
std::shared_ptr<AudioHost> faulty_host(const BackendOptions&) { return make_faulty_host(); }

constexpr std::array<BackendEntry, 4> kBackends{{
    {"portaudio", &portaudio},
    {"null", &null_host},
    {"file", &file_host},
    {"faulty", &faulty_host},
}};

struct Installed {
  std::mutex lock;
  std::shared_ptr<AudioHost> host;
  std::function<void(std::string_view)> log;
};

Installed& installed() {
  static Installed i;
  return i;
}

} // namespace

Result<std::shared_ptr<AudioHost>> make_audio_host(std::string_view backend, const BackendOptions& options) {
  for (const auto& e : kBackends)
    if (e.name == backend) return e.make(options);
  return fail(fmt::format("salida de audio desconocida: {}", backend));
}

std::vector<std::string_view> audio_backend_names() {
  std::vector<std::string_view> out;
  for (const auto& e : kBackends) out.push_back(e.name);
  return out;
}

void set_audio_log_sink(std::function<void(std::string_view)> sink) {
  std::lock_guard g(installed().lock);
  installed().log = std::move(sink);
}

// The sink is copied under the lock and called after its release, so it may itself call
// set_audio_log_sink without deadlocking. Without a sink the line goes to stderr.
void audio_log(std::string_view line) {
  std::function<void(std::string_view)> sink;
  {
    std::lock_guard g(installed().lock);
    sink = installed().log;
  }
  if (sink) sink(line);
  else std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

void install_audio_host(std::shared_ptr<AudioHost> host) {
  std::lock_guard g(installed().lock);
  installed().host = std::move(host);
}

// Also recreates the default after a null host was installed. Building it under the lock works
// because PortAudioHost's constructor does not log, which would take the same mutex again.
std::shared_ptr<AudioHost> current_audio_host() {
  std::lock_guard g(installed().lock);
  if (!installed().host) installed().host = make_portaudio_host();
  return installed().host;
}

} // namespace vornix
