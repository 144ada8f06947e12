// oxe-decode: decodes a file the way the engine does and prints what it sees.
//   oxe-decode FILE [--seek SECS] [--index] [--fingerprint SECS]
//   oxe-decode --devices [--backend NAME]
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vornix/base/command_line.hpp"
#include "vornix/oxe/decoder.hpp"
#include "vornix/oxe/output.hpp"
#include "vornix/update/version.hpp"

namespace {

constexpr std::string_view kUsage = "uso: oxe-decode FILE [--seek SECS] [--index] [--fingerprint SECS]\n"
                                    "     oxe-decode --devices [--backend portaudio|null|file|faulty]\n";

const vornix::ProgramText& program() {
  static const vornix::ProgramText text{.name = "oxe-decode", .version = vornix::update::CURRENT_VERSION, .usage = kUsage};
  return text;
}

int usage(std::string_view message = {}) { return vornix::print_program_answer(vornix::refuse_command_line(program(), message)); }

int error(const vornix::Error& e) {
  fmt::print(stderr, "oxe-decode: {}\n", e.to_string());
  return 1;
}

// Listing takes no host argument, so the chosen one has to be installed first.
int devices(std::string_view backend) {
  auto host = vornix::make_audio_host(backend);
  if (!host) return error(host.error());
  vornix::install_audio_host(*host);
  auto list = vornix::list_output_devices();
  if (!list) return error(list.error());
  for (const auto& d : *list) {
    fmt::print("{}\t{}{}\t{}\n", d.id, d.name, d.is_default ? " (default)" : "",
               d.sample_rate_hz ? fmt::format("{} Hz", *d.sample_rate_hz) : "sin configuración");
  }
  fmt::print("latencia medida: {:.2f} ms\n", vornix::measured_output_latency_ms());
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  // Standard options are looked for in a pass of their own, so one anywhere on the line is
  // answered before other arguments are parsed or refused.
  for (int i = 1; i < argc; ++i)
    if (const auto option = vornix::standard_option(argv[i]); option != vornix::StandardOption::None)
      return vornix::print_program_answer(vornix::answer_standard_option(option, program()));
  if (argc < 2) return usage();
  std::string file;
  // Below 0 means not asked for, which keeps 0 usable as a real value.
  double seek = -1;
  double fingerprint = -1;
  bool index = false;
  std::string backend = "portaudio";
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // A value option that comes last has no value to take and falls through to the option check
    // below. atof gives 0 for text that is not a number. Of several file names the last one stays.
    if (a == "--seek" && i + 1 < argc) seek = std::atof(argv[++i]);
    else if (a == "--fingerprint" && i + 1 < argc) fingerprint = std::atof(argv[++i]);
    else if (a == "--index") index = true;
    else if (a == "--devices") list = true;
    else if (a == "--backend" && i + 1 < argc) backend = argv[++i];
    else if (vornix::is_option_text(a)) return usage(vornix::unknown_argument_line(program(), a));
    else file = a;
  }
  // The listing wins over a file name, and needs none.
  if (list) return devices(backend);
  if (file.empty()) return usage();

  // Stays null without --index, and the decoder is then opened with no index to seek by.
  std::shared_ptr<const vornix::SeekIndex> shared;
  if (index) {
    auto built = vornix::build_seek_index(file);
    if (!built) return error(built.error());
    fmt::print("índice: {}\n", vornix::serialize_seek_index(*built));
    shared = std::make_shared<const vornix::SeekIndex>(std::move(*built));
  }
  auto d = vornix::open_audio_decoder(file, shared);
  if (!d) return error(d.error());
  fmt::print("códec {} · pista {} · {} Hz · {} canales · {} tramas declaradas ({:.3f} s)\n", d->codec_name(),
             d->track_id(), d->sample_rate(), d->channels(),
             d->total_frames() ? std::to_string(*d->total_frames()) : "?", d->duration_secs());
  // The fingerprint ends the run: a --seek on the same line is not carried out, and finding no
  // fingerprint still exits with 0.
  if (fingerprint >= 0) {
    auto fp = vornix::compute_acoustic_fingerprint(*d, fingerprint);
    fmt::print("huella: {}\n", fp ? *fp : "(ninguna)");
    return 0;
  }
  if (seek >= 0) {
    if (auto s = vornix::seek_decoder(*d, seek); !s) return error(s.error());
    fmt::print("seek {:.3f} s → trama {}\n", seek, d->position());
  }
  std::uint64_t samples = 0;
  // Holds squares in double, since a float total would lose small samples as it grows.
  double sum = 0;
  float peak = 0;
  for (;;) {
    // Zero samples ends the loop normally, while an error returns 1 without printing the totals.
    auto n = vornix::read_samples(*d, 4096);
    if (!n) return error(n.error());
    if (*n == 0) break;
    for (float s : d->samples().first(*n)) {
      sum += static_cast<double>(s) * s;
      peak = std::max(peak, std::fabs(s));
    }
    samples += *n;
    d->consume(*n);
  }
  // Samples count every channel: 88,200 in stereo are 44,100 frames. The floor of 1 channel and
  // the test for no samples keep both divisions from dividing by 0.
  fmt::print("{} muestras · {} tramas · posición final {} · pico {:.4f} · RMS {:.4f}\n", samples,
             samples / std::max<std::uint16_t>(d->channels(), 1), d->position(), peak,
             samples ? std::sqrt(sum / static_cast<double>(samples)) : 0.0);
  return 0;
}
