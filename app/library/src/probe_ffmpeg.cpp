// The in-process probe: TagLib reads the tags, and FFmpeg opens the file through our own reader, so that
// a slow file system cannot hold the caller past the time limit, to tell whether it holds sound (and,
// for the callers that want it, describe it the way the ffmpeg program prints its input). Only regular
// files are opened: a FIFO waits for a writer and a device may act on being opened.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <time.h>

#include "vornix/base/text.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/lazy/ffmpeg.hpp"
#include "vornix/library/audio_probe.hpp"
#include "vornix/oxe/ffmpeg_handles.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {
namespace {

using SteadyClock = std::chrono::steady_clock;

using av::CodecPtr;
using av::DictPtr;
using av::FormatPtr;
using av::FramePtr;
using av::PacketPtr;

std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The time limit of one probe, shared by the reader and FFmpeg's interrupt callback: the processor time
// of the probing thread, so that a machine busy with other work (the probe runs in the idle class) never
// makes a probe give up; and ten times as much of the clock's, for a file system that answers slowly.
struct Deadline {
  static constexpr int kClockFactor = 10;
  std::chrono::nanoseconds cpu_limit;
  std::chrono::nanoseconds cpu_start = thread_cpu_time();
  SteadyClock::time_point at = SteadyClock::now() + cpu_limit * kClockFactor;
  bool expired = false;

  bool passed() {
    if (!expired && (thread_cpu_time() - cpu_start >= cpu_limit || SteadyClock::now() >= at)) expired = true;
    return expired;
  }
  static int interrupt(void* opaque) { return static_cast<Deadline*>(opaque)->passed() ? 1 : 0; }
};

// A regular file, opened for our own reader. Opened without blocking, so that a FIFO put in the
// file's place after it was looked at is refused instead of waited on.
class ProbeInput {
public:
  static constexpr int kBufferSize = 65536;
  ProbeInput(Deadline& deadline) : deadline_(deadline) {}
  ProbeInput(const ProbeInput&) = delete;
  ProbeInput& operator=(const ProbeInput&) = delete;
  ~ProbeInput() {
    if (io_ != nullptr) {
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // Nothing when the file is open for reading; otherwise why it was not opened.
  std::optional<ProbeVerdict> open(const char* path) {
    // Looked at before opening: anything but a regular file (links followed) is never opened.
    struct stat st {};
    if (::stat(path, &st) != 0) return errno == EACCES ? ProbeVerdict::Unreadable : ProbeVerdict::NotAFile;
    if (!S_ISREG(st.st_mode)) return ProbeVerdict::NotAFile;
    fd_ = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) return ProbeVerdict::Unreadable;
    if (::fstat(fd_, &st) != 0) return ProbeVerdict::Unreadable;
    if (!S_ISREG(st.st_mode)) return ProbeVerdict::NotAFile;
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    // FFmpeg is opened with the first file it is to read; without it no file can be read.
    if (!lazy::open_ffmpeg()) return ProbeVerdict::Unreadable;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    if (buffer == nullptr) return ProbeVerdict::Unreadable;
    io_ = avio_alloc_context(buffer, kBufferSize, 0, this, &ProbeInput::read, nullptr, &ProbeInput::seek);
    if (io_ == nullptr) {
      av_free(buffer);
      return ProbeVerdict::Unreadable;
    }
    return std::nullopt;
  }
  [[nodiscard]] AVIOContext* context() const { return io_; }

private:
  static int read(void* opaque, std::uint8_t* buf, int size) {
    auto* self = static_cast<ProbeInput*>(opaque);
    while (true) {
      if (self->deadline_.passed()) return AVERROR_EXIT;
      const ssize_t n = ::read(self->fd_, buf, static_cast<std::size_t>(size));
      if (n > 0) return static_cast<int>(n);
      if (n == 0) return AVERROR_EOF;
      if (errno == EINTR || errno == EAGAIN) continue;
      return AVERROR(errno);
    }
  }
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<ProbeInput*>(opaque);
    if (whence == AVSEEK_SIZE) {
      struct stat st {};
      return ::fstat(self->fd_, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : AVERROR(errno);
    }
    const off_t r = ::lseek(self->fd_, offset, whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : static_cast<std::int64_t>(r);
  }

  Deadline& deadline_;
  int fd_ = -1;
  AVIOContext* io_ = nullptr;
};

void append_format(std::string& out, const char* fmt, auto... args) {
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, fmt, args...);
  if (n > 0) out.append(buf, static_cast<std::size_t>(std::min<int>(n, sizeof buf - 1)));
}

// As the ffmpeg program prints a dictionary: a lone "language" entry is not shown; a value's line
// breaks continue on lines with an empty key, carriage returns show as blanks, and each piece
// between breaks is cut at 255 bytes.
void append_metadata(std::string& out, const AVDictionary* m, const char* indent) {
  if (m == nullptr || (av_dict_count(m) == 1 && av_dict_get(m, "language", nullptr, 0) != nullptr)) return;
  append_format(out, "%sMetadata:\n", indent);
  const AVDictionaryEntry* tag = nullptr;
  while ((tag = av_dict_get(m, "", tag, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    if (std::string_view(tag->key) == "language") continue;
    append_format(out, "%s  %-16s: ", indent, tag->key);
    std::string_view p = tag->value;
    while (!p.empty()) {
      const std::size_t len = std::min(p.find_first_of("\x8\xa\xb\xc\xd"), p.size());
      out.append(p.substr(0, std::min<std::size_t>(255, len)));
      p.remove_prefix(len);
      if (p.empty()) break;
      if (p.front() == '\xd') out += ' ';
      if (p.front() == '\xa') append_format(out, "\n%s  %-16s: ", indent, "");
      p.remove_prefix(1);
    }
    out += '\n';
  }
}

void append_duration_line(std::string& out, const AVFormatContext& ic) {
  out += "  Duration: ";
  if (ic.duration != AV_NOPTS_VALUE) {
    const std::int64_t duration = ic.duration + (ic.duration <= INT64_MAX - 5000 ? 5000 : 0);
    std::int64_t secs = duration / AV_TIME_BASE;
    const std::int64_t us = duration % AV_TIME_BASE;
    std::int64_t mins = secs / 60;
    secs %= 60;
    const std::int64_t hours = mins / 60;
    mins %= 60;
    append_format(out, "%02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%02" PRId64, hours, mins, secs, (100 * us) / AV_TIME_BASE);
  } else {
    out += "N/A";
  }
  if (ic.start_time != AV_NOPTS_VALUE) {
    const auto secs = static_cast<long long>(std::llabs(ic.start_time / AV_TIME_BASE));
    const auto us = static_cast<long long>(std::llabs(ic.start_time % AV_TIME_BASE));
    append_format(out, ", start: %s%lld.%06lld", ic.start_time >= 0 ? "" : "-", secs, us);
  }
  out += ", bitrate: ";
  if (ic.bit_rate != 0) append_format(out, "%" PRId64 " kb/s", ic.bit_rate / 1000);
  else out += "N/A";
  out += '\n';
}

void append_fps(std::string& out, double d, const char* postfix) {
  const auto v = static_cast<std::uint64_t>(std::lrint(d * 100));
  if (v == 0) append_format(out, "%1.4f %s", d, postfix);
  else if (v % 100 != 0) append_format(out, "%3.2f %s", d, postfix);
  else if (v % (100 * 1000) != 0) append_format(out, "%1.0f %s", d, postfix);
  else append_format(out, "%1.0fk %s", d / 1000, postfix);
}

void append_stream_line(std::string& out, const AVFormatContext& ic, const AVStream& st, unsigned index) {
  append_format(out, "  Stream #0:%u", index);
  if ((ic.iformat->flags & AVFMT_SHOW_IDS) != 0) append_format(out, "[0x%x]", st.id);
  if (const AVDictionaryEntry* lang = av_dict_get(st.metadata, "language", nullptr, 0)) append_format(out, "(%s)", lang->value);
  char buf[256] = "";
  if (CodecPtr avctx{avcodec_alloc_context3(nullptr)}; avctx && avcodec_parameters_to_context(avctx.get(), st.codecpar) >= 0)
    avcodec_string(buf, sizeof buf, avctx.get(), 0);
  append_format(out, ": %s", buf);
  if (st.codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
    const bool fps = st.avg_frame_rate.den != 0 && st.avg_frame_rate.num != 0;
    const bool tbr = st.r_frame_rate.den != 0 && st.r_frame_rate.num != 0;
    const bool tbn = st.time_base.den != 0 && st.time_base.num != 0;
    if (fps || tbr || tbn) out += ", ";
    if (fps) append_fps(out, av_q2d(st.avg_frame_rate), tbr || tbn ? "fps, " : "fps");
    if (tbr) append_fps(out, av_q2d(st.r_frame_rate), tbn ? "tbr, " : "tbr");
    if (tbn) append_fps(out, 1 / av_q2d(st.time_base), "tbn");
  }
  static constexpr std::pair<int, const char*> kDispositions[] = {
      {AV_DISPOSITION_DEFAULT, " (default)"},
      {AV_DISPOSITION_DUB, " (dub)"},
      {AV_DISPOSITION_ORIGINAL, " (original)"},
      {AV_DISPOSITION_COMMENT, " (comment)"},
      {AV_DISPOSITION_LYRICS, " (lyrics)"},
      {AV_DISPOSITION_KARAOKE, " (karaoke)"},
      {AV_DISPOSITION_FORCED, " (forced)"},
      {AV_DISPOSITION_HEARING_IMPAIRED, " (hearing impaired)"},
      {AV_DISPOSITION_VISUAL_IMPAIRED, " (visual impaired)"},
      {AV_DISPOSITION_CLEAN_EFFECTS, " (clean effects)"},
      {AV_DISPOSITION_ATTACHED_PIC, " (attached pic)"},
      {AV_DISPOSITION_TIMED_THUMBNAILS, " (timed thumbnails)"},
      {AV_DISPOSITION_CAPTIONS, " (captions)"},
      {AV_DISPOSITION_DESCRIPTIONS, " (descriptions)"},
      {AV_DISPOSITION_METADATA, " (metadata)"},
      {AV_DISPOSITION_DEPENDENT, " (dependent)"},
      {AV_DISPOSITION_STILL_IMAGE, " (still image)"},
  };
  for (const auto& [flag, text] : kDispositions)
    if ((st.disposition & flag) != 0) out += text;
  out += '\n';
  append_metadata(out, st.metadata, "    ");
}

std::string describe(const AVFormatContext& ic, const std::string& url) {
  std::string out;
  append_format(out, "Input #0, %s, from '%s':\n", ic.iformat->name, url.c_str());
  append_metadata(out, ic.metadata, "  ");
  append_duration_line(out, ic);
  for (unsigned i = 0; i < ic.nb_chapters; ++i) {
    const AVChapter& ch = *ic.chapters[i];
    append_format(out, "    Chapter #0:%u: start %f, end %f\n", i, ch.start * av_q2d(ch.time_base),
                  ch.end * av_q2d(ch.time_base));
    append_metadata(out, ch.metadata, "      ");
  }
  for (unsigned i = 0; i < ic.nb_streams; ++i) append_stream_line(out, ic, *ic.streams[i], i);
  return out;
}

// The first 0.08 s of the main audio stream, decoded and dropped, as `-t 0.08 -f null -` does.
// Whether the audio stream gave a packet: an empty or cut-off file still gets a stream from a demuxer that trusts its
// extension (an empty .flac), but holds no sound.
bool decode_opening(AVFormatContext& ic, Deadline& deadline) {
  const int index = av_find_best_stream(&ic, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) return false;
  for (unsigned i = 0; i < ic.nb_streams; ++i)
    if (static_cast<int>(i) != index) ic.streams[i]->discard = AVDISCARD_ALL;
  // A stream no decoder here opens is still looked at for a packet.
  const AVCodec* codec = avcodec_find_decoder(ic.streams[index]->codecpar->codec_id);
  CodecPtr dec{codec != nullptr ? avcodec_alloc_context3(codec) : nullptr};
  const bool decoding = dec && avcodec_parameters_to_context(dec.get(), ic.streams[index]->codecpar) >= 0 &&
                        avcodec_open2(dec.get(), codec, nullptr) >= 0;
  PacketPtr pkt{av_packet_alloc()};
  FramePtr frame{av_frame_alloc()};
  if (!pkt || !frame) return true;
  const int rate = decoding && dec->sample_rate > 0 ? dec->sample_rate : 44100;
  const std::int64_t wanted = rate * 8 / 100;
  std::int64_t decoded = 0;
  bool heard = false;
  for (int packets = 0; decoded < wanted && packets < 1000 && !deadline.passed() && (decoding || !heard); ++packets) {
    if (av_read_frame(&ic, pkt.get()) < 0) break;
    const bool ours = pkt->stream_index == index;
    heard = heard || (ours && pkt->size > 0);
    const int sent = ours && decoding ? avcodec_send_packet(dec.get(), pkt.get()) : 0;
    av_packet_unref(pkt.get());
    if (!ours || !decoding || (sent < 0 && sent != AVERROR(EAGAIN))) continue;
    while (avcodec_receive_frame(dec.get(), frame.get()) >= 0) {
      decoded += frame->nb_samples;
      av_frame_unref(frame.get());
    }
  }
  return heard || deadline.passed();
}

} // namespace

namespace {

// The file opened by FFmpeg through `input` (only the "file" protocol, also for anything the container names), or why
// it was not: a refusal of the reader, or NoAudio / TimedOut when FFmpeg could not open it.
std::expected<FormatPtr, ProbeVerdict> open_probe_input(const std::filesystem::path& path, ProbeInput& input,
                                                        Deadline& deadline) {
  if (const auto refused = input.open(path.c_str())) return std::unexpected(*refused);
  // FFmpeg's own warnings would reach the terminal; the probe reports through its listing only.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });

  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) return std::unexpected(ProbeVerdict::Unreadable);
  raw->pb = input.context();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->interrupt_callback = AVIOInterruptCB{.callback = &Deadline::interrupt, .opaque = &deadline};
  // A container may name further resources (playlists, references); only local files may be opened.
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  DictPtr opts_owner;
  const std::string url = path.string();
  const int opened = avformat_open_input(&raw, url.c_str(), nullptr, &opts); // frees raw on failure
  opts_owner.reset(opts);
  // Nothing FFmpeg knows how to read: no sound to play.
  if (opened < 0) return std::unexpected(deadline.passed() ? ProbeVerdict::TimedOut : ProbeVerdict::NoAudio);
  return FormatPtr{raw};
}

} // namespace

namespace {

// The verdict, the duration and, when `describe_input`, the ffmpeg program's description of the input.
ProbeListing inspect_audio_input(const std::filesystem::path& path, const ProbeOptions& options, bool describe_input) {
  Deadline deadline{.cpu_limit = options.time_limit};
  ProbeListing out;
  ProbeInput input(deadline);
  auto opened = open_probe_input(path, input, deadline);
  if (!opened) {
    out.timed_out = opened.error() == ProbeVerdict::TimedOut;
    out.verdict = opened.error();
    return out;
  }
  FormatPtr ic = std::move(*opened);
  (void)avformat_find_stream_info(ic.get(), nullptr);
  if (describe_input) out.text = describe(*ic, path.string());
  if (ic->duration != AV_NOPTS_VALUE && ic->duration > 0) out.duration_secs = static_cast<double>(ic->duration) / AV_TIME_BASE;
  bool audio = false;
  for (unsigned i = 0; i < ic->nb_streams; ++i) audio = audio || ic->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
  const bool heard = audio && decode_opening(*ic, deadline);
  out.timed_out = deadline.passed();
  out.verdict = out.timed_out ? ProbeVerdict::TimedOut : heard ? ProbeVerdict::Audio : ProbeVerdict::NoAudio;
  return out;
}

} // namespace

ProbeListing describe_audio_input(const std::filesystem::path& path, const ProbeOptions& options) {
  return inspect_audio_input(path, options, true);
}

std::optional<EmbeddedPicture> read_embedded_picture(const std::filesystem::path& path, const ProbeOptions& /*options*/) {
  auto front = read_front_cover(path);
  if (!front) return std::nullopt;
  const std::string mime = picture_mime(front->bytes);
  if (mime != "image/jpeg" && mime != "image/png") return std::nullopt;
  return EmbeddedPicture{.bytes = std::move(front->bytes), .extension = mime == "image/png" ? "png" : "jpg"};
}

EmbeddedTags embedded_tags_of(const FileTags& t) {
  EmbeddedTags out{.title = t.title,
                   .artist = t.artist ? t.artist : t.album_artist,
                   .album = t.album,
                   .year = t.year,
                   .genre = t.genre,
                   .musical_key = t.musical_key,
                   .bpm = t.bpm,
                   .duration_secs = t.duration_secs,
                   .lyrics = t.lyrics,
                   .track_number = t.track_number,
                   .disc_number = t.disc_number};
  out.track_total = t.track_total;
  out.disc_total = t.disc_total;
  out.album_artist = t.album_artist;
  out.compilation = t.compilation;
  out.artists = t.artists;
  out.original_year = t.original_year;
  out.synced_lyrics = t.synced_lyrics;
  out.title_sort = t.title_sort;
  out.artist_sort = t.artist_sort;
  out.album_sort = t.album_sort;
  out.album_artist_sort = t.album_artist_sort;
  out.musicbrainz_track_id = t.musicbrainz_track_id;
  out.replaygain = t.replaygain;
  out.pictures = t.pictures;
  return out;
}

ProbeReport probe_audio_file(const std::filesystem::path& path, const ProbeOptions& options) {
  const auto clock = [] { return SteadyClock::now(); };
  const auto add = [&](std::atomic<std::uint64_t> ProbeTimes::*field, SteadyClock::time_point since) {
    if (options.times != nullptr)
      (options.times->*field) += static_cast<std::uint64_t>(std::chrono::nanoseconds(clock() - since).count());
  };
  // The tags first, with no time limit: what the file says never depends on how busy the machine is.
  const auto read_start = clock();
  const TagReading read = read_file_tags(path);
  add(&ProbeTimes::tag_read_ns, read_start);
  ProbeReport out;
  if (read.status == TagReadStatus::NotAFile) return out;
  if (read.status == TagReadStatus::Read) out.tags = embedded_tags_of(read.tags);
  // A container TagLib read whole, with an audio stream of a rate and a length, holds sound: FFmpeg is asked
  // only what TagLib cannot tell (another format, a damaged or an empty file).
  if (read.status == TagReadStatus::Read && read.tags.sample_rate && read.tags.channels &&
      read.tags.duration_secs.value_or(0) > 0) {
    out.verdict = ProbeVerdict::Audio;
    return out;
  }
  const auto probe_start = clock();
  const ProbeListing listing = inspect_audio_input(path, options, false);
  add(&ProbeTimes::probe_ns, probe_start);
  out.verdict = listing.verdict;
  // The decoder's view of the length where it has one; TagLib's from the headers otherwise.
  if (listing.duration_secs) out.tags.duration_secs = listing.duration_secs;
  if (listing.verdict == ProbeVerdict::TimedOut && read.status == TagReadStatus::Read && read.tags.sample_rate &&
      read.tags.duration_secs)
    out.verdict = ProbeVerdict::Audio;
  return out;
}

unsigned usable_processors() {
  cpu_set_t set{};
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

EmbeddedTags probe_audio_decodes(const std::filesystem::path& path, const ProbeOptions& options) {
  return probe_audio_file(path, options).tags;
}

std::vector<EmbeddedTags> probe_audio_decodes_many(std::span<const std::filesystem::path> paths,
                                                   const ProbeManyOptions& options) {
  return probe_audio_decodes_many(paths, options, ProbeProgress{});
}

std::vector<EmbeddedTags> probe_audio_decodes_many(std::span<const std::filesystem::path> paths, const ProbeManyOptions& options,
                                                   const ProbeProgress& progress) {
  std::vector<ProbeReport> reports = probe_audio_files_many(paths, options, progress);
  std::vector<EmbeddedTags> out;
  out.reserve(reports.size());
  for (ProbeReport& r : reports) out.push_back(std::move(r.tags));
  return out;
}

std::vector<ProbeReport> probe_audio_files_many(std::span<const std::filesystem::path> paths, const ProbeManyOptions& options,
                                                const ProbeProgress& progress) {
  std::vector<ProbeReport> out(paths.size());
  unsigned workers = options.parallel != 0 ? options.parallel : usable_processors();
  workers = static_cast<unsigned>(std::min<std::size_t>(workers, paths.size()));
  const std::size_t step = std::max<std::size_t>(progress.step, 1);
  std::size_t reported = 0;
  // Each step reached is reported once, in order, however the files finish.
  const auto report_up_to = [&](std::size_t finished) {
    while (reported < paths.size() && std::min(reported + step, paths.size()) <= finished) {
      reported = std::min(reported + step, paths.size());
      progress.report(reported);
    }
  };

  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t finished = 0;
  const auto work = [&](std::stop_token) {
    // Below the window's commands: a folder of thousands keeps every core busy for seconds.
    apply_thread_class(kProbeThreadName);
    for (std::size_t i = next++; i < paths.size(); i = next++) {
      out[i] = probe_audio_file(paths[i], options.probe);
      {
        std::lock_guard lock(mutex);
        ++finished;
      }
      changed.notify_one();
    }
  };
  std::vector<std::jthread> threads;
  // With one file at a time the calling thread probes alone; otherwise it only reports.
  for (unsigned w = 0; w < workers && workers > 1; ++w) {
    auto t = spawn_named(std::string(kProbeThreadName), work);
    if (!t) break;
    threads.push_back(std::move(*t));
  }
  if (threads.empty()) {
    for (std::size_t i = next++; i < paths.size(); i = next++) {
      out[i] = probe_audio_file(paths[i], options.probe);
      if (progress.report) report_up_to(i + 1);
    }
    return out;
  }
  std::unique_lock lock(mutex);
  while (progress.report && reported < paths.size()) {
    changed.wait(lock, [&] { return finished >= std::min(reported + step, paths.size()); });
    const std::size_t now = finished;
    lock.unlock();
    report_up_to(now);
    lock.lock();
  }
  lock.unlock();
  threads.clear(); // joins, before the results are handed over
  return out;
}

} // namespace vornix
