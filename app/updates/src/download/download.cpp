/*
 * Downloads one update file into the pending folder and records it in the update state.
 * download_update_file finds where to start, lets PartialTransfer add the pieces to a ".partial"
 * file, moves that to its final name, verifies full and native packages, and marks the result
 * ready unless it is a patch. Meanwhile events go to the EventSink, and a heartbeat file tells a
 * later start when the transfer last moved. Two process-wide atomic flags carry cancel requests.
 * The backup functions at the end run a callback on another thread and later wait for it, turning
 * its failure into a message on stderr.
 */
#include "vornix/updates/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <future>
#include <limits>

#include "vornix/base/json.hpp"
#include "vornix/base/private_folders.hpp"
#include "vornix/base/time.hpp"
#include "vornix/base/unique_fd.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/emit/payloads.hpp"
#include "vornix/update/update_state.hpp"
#include "vornix/updates/boot_guard.hpp"
#include "vornix/updates/installer.hpp"
#include "vornix/updates/package_managed.hpp"
#include "vornix/updates/transfer.hpp"

namespace vornix::updates {

namespace fs = std::filesystem;

namespace {

// Sizes given in MB count 1024 * 1024 bytes each, not a million.
constexpr double kMiB = 1'048'576.0;
constexpr std::string_view kHeartbeatFile = "update.progress.json";

// A clock set before 1970 gives a negative count, which would wrap to a huge unsigned value, so it
// becomes 0.
std::uint64_t now_unix_ms() {
  const auto ms = unix_millis(std::chrono::system_clock::now());
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The partial file is written through a buffer of its own; the last piece reaches the disk at flush.
class BufferedFile {
public:
  // With append the file keeps its bytes and grows at the end, which a resumed transfer needs;
  // without it the old content is cut off at once. O_NOFOLLOW makes the open fail when the last
  // path component is a symbolic link. Nothing flushes on destruction, so dropping the object
  // without flush() loses the buffered tail.
  static Result<BufferedFile> open(const fs::path& path, bool append) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
    UniqueFd fd(::open(path.c_str(), flags, 0600));
    if (!fd.open()) return fail(Error::from_errno(errno, path.string()));
    BufferedFile f;
    f.fd_ = std::move(fd);
    f.path_ = path;
    f.buffer_.reserve(kDownloadWriteBuffer);
    return f;
  }
  // Pieces are gathered until the next one would overflow the buffer. Old bytes are flushed before
  // new ones are stored or written, so the file keeps the order of arrival.
  Status write(std::string_view data) {
    if (buffer_.size() + data.size() > kDownloadWriteBuffer) TRY(flush());
    // The buffer is empty at this point, either from the start or through the flush above, so a
    // piece that would fill it alone can go straight to the file.
    if (data.size() >= kDownloadWriteBuffer) return write_all(data);
    buffer_.append(data);
    return {};
  }
  // The buffer is emptied even when the write fails, so that a second flush, such as the one in
  // PartialTransfer::failed, does not write the same bytes again.
  Status flush() {
    auto ok = write_all(buffer_);
    buffer_.clear();
    return ok;
  }
  void close() { fd_.reset(); }

private:
  Status write_all(std::string_view data) {
    while (!data.empty()) {
      // The system may take fewer bytes than offered: if it accepts 4,096 of 10,000, the loop goes
      // on with the remaining 5,904.
      const ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::from_errno(errno, path_.string()));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  UniqueFd fd_;
  fs::path path_;
  std::string buffer_;
};

// symlink_status looks at the link itself, so a link to a regular file gives false. A missing path
// or a failed lookup gives false too.
bool is_regular_no_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// A version becomes part of a file name: it may not reach into another folder.
bool fits_file_name(std::string_view version) {
  // A NUL would end the path early once it is passed on as a C string. "1.2.0" fits and "../x"
  // does not; ".." fits because the callers put "vornix-" in front of it.
  return version.find('/') == std::string_view::npos && version.find('\0') == std::string_view::npos;
}

} // namespace

// The text goes into progress events and into the saved pending_download_kind, so a changed word
// changes both. A value outside the enum gives "full".
std::string_view download_kind_text(DownloadKind kind) {
  switch (kind) {
  case DownloadKind::simulated: return "simulated";
  case DownloadKind::differential: return "differential";
  case DownloadKind::full: return "full";
  case DownloadKind::native: return "native";
  }
  return "full";
}

// The extension is part of both the complete and the partial name, so full and native downloads of
// one version share the same path, for example "vornix-1.2.0.zip".
std::string_view download_kind_extension(DownloadKind kind) {
  switch (kind) {
  case DownloadKind::simulated: return "pkg";
  case DownloadKind::differential: return "patch";
  case DownloadKind::full:
  case DownloadKind::native: return "zip";
  }
  return "zip";
}

// The flag is created on first use and shared by all callers. download_update_file clears it when
// it begins and on_chunk reads it for each piece, so a cancel takes effect when the next piece
// arrives.
std::atomic<bool>& download_cancel_requested() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Kept apart from the flag above so that starting one kind of download does not wipe out a cancel
// meant for the other.
std::atomic<bool>& native_cancel_requested() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Sets both flags, so the caller need not know which download is running. A request made while
// none runs has no lasting effect, as each download clears its own flag at its start.
void cancel_update_download() {
  download_cancel_requested().store(true);
  native_cancel_requested().store(true);
}

// The fraction of a byte is dropped: 1.5 gives 1,572,864. NaN, zero and negative sizes give 0.
std::uint64_t mb_to_bytes(double mb) {
  const double bytes = mb * kMiB;
  if (std::isnan(bytes) || bytes <= 0) return 0;
  // As a double this literal is 2^64. Converting a value that large to a 64-bit integer is
  // undefined, so the limit is returned before the cast.
  if (bytes >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

fs::path updates_dir(const fs::path& data_dir) { return data_dir / "vornix-updates"; }
// Complete and partial downloads lie here; the heartbeat sits one level up, in updates_dir.
fs::path pending_dir(const fs::path& data_dir) { return updates_dir(data_dir) / "pending"; }

// Elapsed time comes from the steady clock, so setting the wall clock during a download does not
// distort it. The result of the emit is dropped: a lost event must not end the transfer.
void emit_download_progress(EventSink& app, std::string_view version, std::uint64_t downloaded, std::uint64_t total,
                            std::chrono::steady_clock::time_point start, DownloadKind kind, std::string_view phase) {
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = now > start ? std::chrono::duration<double>(now - start).count() : 0.0;
  (void)emit_update_download_progress(app,
                                      make_update_download_progress(std::string(version), downloaded, total, elapsed,
                                                                    std::string(download_kind_text(kind)), std::string(phase)));
}

// Used for steps that have no byte count of their own, such as "verifying" at 98 percent and
// "ready" at 100. The phase text fills download_kind as well, unlike in emit_download_progress.
void emit_download_phase(EventSink& app, std::string_view version, double size_mb, std::string_view phase, double percent) {
  UpdateDownloadProgress p;
  p.version = std::string(version);
  p.total_bytes = mb_to_bytes(size_mb);
  p.percent = percent;
  p.download_kind = std::string(phase);
  p.phase = std::string(phase);
  (void)emit_update_download_progress(app, p);
}

std::optional<std::string> expected_package_sha256(const update::UpdateManifest& m) { return m.sha256; }

// Makes the file the pending update and clears what earlier failures left: their count, the pause
// and the last error. The digest is taken from the file on disk before the state is touched. For a
// link or an unreadable file it stays empty and the update is marked ready all the same.
Status mark_update_ready(const fs::path& data_dir, std::string_view version, const fs::path& file, DownloadKind kind) {
  std::optional<std::string> digest;
  if (is_regular_no_link(file))
    if (auto d = sha256_file_hex(file)) digest = *d;
  return update::update_update_state(data_dir, [&](update::VornixUpdateState& s) {
    s.pending_version = std::string(version);
    s.pending_installer_path = file.string();
    s.pending_download_kind = std::string(download_kind_text(kind));
    s.pending_native_install = kind == DownloadKind::native;
    s.pending_sha256 = digest;
    s.phase = update::UpdatePhase::Ready;
    s.consecutive_download_failures = 0;
    s.update_paused_until.reset();
    s.last_download_error.reset();
  });
}

std::string write_download_heartbeat_json(const UpdateProgressHeartbeat& h) { return json::to_text(h, json::Style::Pretty); }

// Replaces the whole file on each call and creates the folder if needed, so it does not depend on
// download_update_file having made it.
Status write_download_heartbeat(const fs::path& data_dir, const UpdateProgressHeartbeat& h) {
  std::error_code ec;
  make_private_directories(updates_dir(data_dir), ec);
  if (ec) return fail(Error::from_code(ec, updates_dir(data_dir).string()));
  const fs::path path = updates_dir(data_dir) / kHeartbeatFile;
  auto file = TRY(BufferedFile::open(path, false));
  TRY(file.write(write_download_heartbeat_json(h)));
  // The JSON may still sit in the buffer, and this puts it on disk. Its status is what the caller
  // gets.
  return file.flush();
}

// The error code is ignored, so this may be called when there is no heartbeat.
void clear_download_heartbeat(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(updates_dir(data_dir) / kHeartbeatFile, ec);
}

// Gives true when an abandoned download was cleaned up, false when there is no heartbeat or it is
// still recent, and an error when it cannot be read. A running transfer keeps renewing the time
// stamp, which protects its partial file from removal here.
Result<bool> clear_stale_download_heartbeat(const fs::path& data_dir) {
  const fs::path path = updates_dir(data_dir) / kHeartbeatFile;
  if (!is_regular_no_link(path)) return false;
  std::string text;
  {
    // O_NOFOLLOW repeats the link test at the moment of opening, since the path may have changed
    // after the check above.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.open()) return fail(Error::from_errno(errno, path.string()).context("leer heartbeat"));
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::from_errno(errno, path.string()).context("leer heartbeat"));
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  // These values stay when the text does not parse. Time 0 makes the age as large as the present
  // time, so a damaged heartbeat counts as stale.
  UpdateProgressHeartbeat h{.version = "", .downloaded_bytes = 0, .total_bytes = 0, .phase = "unknown", .updated_at_unix_ms = 0};
  if (auto parsed = json::from_text<UpdateProgressHeartbeat>(text)) h = std::move(*parsed);
  const std::uint64_t now = now_unix_ms();
  // A time stamp ahead of the clock gives age 0 instead of a wrapped difference: written at 5,000
  // and read at 4,000, it counts as fresh.
  const std::uint64_t age = now > h.updated_at_unix_ms ? now - h.updated_at_unix_ms : 0;
  if (age <= kHeartbeatStaleMs) return false;
  clear_download_heartbeat(data_dir);
  // Only a version that stays inside the folder names a partial file to remove.
  if (fits_file_name(h.version)) {
    std::error_code ec;
    fs::remove(pending_dir(data_dir) / ("vornix-" + h.version + ".zip.partial"), ec);
  }
  return true;
}

namespace {

struct DownloadFiles {
  fs::path complete;
  fs::path partial;
};
// A patch for 1.2.0 gives "vornix-1.2.0.patch" and "vornix-1.2.0.patch.partial". Both lie in one
// folder, so the final move is normally a plain rename.
DownloadFiles download_files(const fs::path& dir, std::string_view version, DownloadKind kind) {
  const fs::path complete = dir / fmt::format("vornix-{}.{}", version, download_kind_extension(kind));
  return {.complete = complete, .partial = fs::path(complete.string() + ".partial")};
}

// Where the transfer starts: the partial file's end, or nothing to fetch when the complete file is already there
// (a patch as it stands; a package only while it matches the signed digest, else it goes and is fetched anew).
struct DownloadStart {
  std::uint64_t offset = 0;
  std::optional<fs::path> reused;
};
Result<DownloadStart> download_start(const fs::path& data_dir, const update::UpdateManifest& m, std::string_view version,
                                     DownloadKind kind, const DownloadFiles& files) {
  std::error_code ec;
  // A partial file takes precedence over a complete one, and its size is the offset to resume
  // from. When the size cannot be read, offset 0 makes on_head truncate the file and begin again.
  if (is_regular_no_link(files.partial)) {
    const auto size = fs::file_size(files.partial, ec);
    return DownloadStart{.offset = ec ? 0 : size, .reused = {}};
  }
  if (!is_regular_no_link(files.complete)) return DownloadStart{};
  if (kind == DownloadKind::differential) return DownloadStart{.offset = 0, .reused = files.complete};
  const auto digest = expected_package_sha256(m);
  if (is_msi_package(files.complete) && digest && verify_installer_sha256(files.complete, *digest).has_value()) {
    // The state is written here because download_update_file returns at once with a reused file
    // and never reaches its own marking.
    TRY(mark_update_ready(data_dir, version, files.complete, kind));
    return DownloadStart{.offset = 0, .reused = files.complete};
  }
  // A failed removal can be ignored, as move_partial_into_place later replaces a file of this
  // name.
  fs::remove(files.complete, ec);
  return DownloadStart{};
}

// The most the answer's body may carry: the announced size and some slack, less what the partial file holds.
std::uint64_t download_body_cap(std::uint64_t announced, std::uint64_t offset) {
  // The sum is tested before it is made, so an announced size near the 64-bit limit gives that
  // limit instead of wrapping to a tiny cap.
  const std::uint64_t cap = announced > std::numeric_limits<std::uint64_t>::max() - kDownloadSlackBytes
                                ? std::numeric_limits<std::uint64_t>::max()
                                : announced + kDownloadSlackBytes;
  // With 1,000 bytes announced and 400 on disk, the body may have 600 bytes plus the slack. Once
  // the partial file reaches the cap the subtraction would wrap, so the slack alone is allowed.
  return cap > offset ? cap - offset : kDownloadSlackBytes;
}

// A progress event is due at the end, after the interval, or after the byte step.
bool progress_event_due(std::uint64_t downloaded, std::uint64_t total, std::uint64_t last_count,
                        std::chrono::steady_clock::duration since_last) {
  const std::uint64_t step = downloaded > last_count ? downloaded - last_count : 0;
  // After downloaded reaches total, each further piece is due as well; a total of 0 is reached
  // from the start.
  return downloaded >= total || since_last >= kProgressInterval || step >= kProgressByteStep;
}

// One transfer into the partial file: its state is filled from the answer's head, and each piece is written,
// counted and reported.
class PartialTransfer {
public:
  // data_dir is kept by reference and version as a view, so both must outlive this object.
  PartialTransfer(EventSink& app, const fs::path& data_dir, std::string_view version, DownloadKind kind, fs::path partial,
                  std::uint64_t offset, std::uint64_t announced)
      : app_(app), data_dir_(data_dir), version_(version), kind_(kind), partial_(std::move(partial)), offset_(offset),
        announced_(announced) {}

  // Must run before the first piece, since on_chunk writes through the file opened here. The open
  // waits for the answer because the status decides between appending and truncating.
  Status on_head(const UpdateResponseHead& head) {
    const bool resumed = offset_ > 0 && head.status == 206;
    if (offset_ > 0 && head.status == 200) {
      // The server ignored the range: start from zero.
      offset_ = 0;
      std::error_code ec;
      fs::remove(partial_, ec);
    }
    // A 206 answer states the length of the remainder: 400 bytes on disk and a length of 600 make
    // a total of 1,000. A 200 answer states the whole length. With no length, the announced size
    // is used.
    total_ = head.content_length ? *head.content_length + (resumed ? offset_ : 0) : announced_;
    // Restarted here so that waiting for the server does not count as transfer time.
    start_ = std::chrono::steady_clock::now();
    auto opened = BufferedFile::open(partial_, resumed);
    if (!opened) {
      write_error_ = opened.error();
      return fail(opened.error());
    }
    file_.emplace(std::move(*opened));
    // Bytes from an earlier run count as downloaded. The event counter below starts from the same
    // value, or the first byte step would include them.
    downloaded_ = offset_;
    last_event_ = std::chrono::steady_clock::now();
    last_event_count_ = downloaded_;
    return {};
  }

  Status on_chunk(std::string_view piece) {
    if (download_cancel_requested().load()) {
      cancelled_ = true;
      return fail("descarga cancelada");
    }
    if (piece.empty()) return {};
    if (auto ok = file_->write(piece); !ok) {
      // Kept so that failed() can report the disk error itself rather than the one the transfer
      // hands back.
      write_error_ = ok.error();
      return ok;
    }
    downloaded_ += piece.size();
    const auto now = std::chrono::steady_clock::now();
    const bool event_due = progress_event_due(downloaded_, total_, last_event_count_, now - last_event_);
    if (event_due) {
      emit_download_progress(app_, version_, downloaded_, total_, start_, kind_, "downloading");
      last_event_ = now;
      last_event_count_ = downloaded_;
    }
    // The heartbeat goes with the first chunk and the events: a file rewrite per network chunk would
    // cost more than the transfer, and a crash is judged by minutes.
    if (event_due || !beat_written_) {
      // Set before the write, whose result is dropped: a heartbeat that cannot be written neither
      // stops the download nor is tried again with each piece.
      beat_written_ = true;
      (void)write_download_heartbeat(data_dir_, {.version = std::string(version_),
                                                 .downloaded_bytes = downloaded_,
                                                 .total_bytes = total_,
                                                 .phase = "downloading",
                                                 .updated_at_unix_ms = now_unix_ms()});
    }
    return {};
  }

  // The error a failed transfer ends with: the request's, a cancel, a write that failed, else the chunk's. What
  // arrived stays in the partial file.
  Error failed(const TransferError& failure) {
    // The buffer has to reach the disk because the next run takes its resume offset from the file
    // size. There is no file when the transfer failed before on_head could open one.
    if (file_) {
      (void)file_->flush();
      file_->close();
    }
    if (failure.stage == TransferStage::request) return failure.error.context("descarga update");
    if (cancelled_) return Error("descarga cancelada");
    if (write_error_) return *write_error_;
    return failure.error.context("chunk descarga");
  }

  // The last piece flushed and the file closed; a 2xx answer without a body still makes the (empty) partial file.
  Status finish() {
    if (!file_) file_.emplace(TRY(BufferedFile::open(partial_, false)));
    emit_download_progress(app_, version_, downloaded_, total_, start_, kind_, "downloading");
    // Has to come before the move, or the complete file could lack the bytes still in the buffer.
    TRY(file_->flush());
    file_->close();
    return {};
  }

private:
  EventSink& app_;
  const fs::path& data_dir_;
  std::string_view version_;
  DownloadKind kind_;
  fs::path partial_;
  std::uint64_t offset_;
  std::uint64_t announced_;
  // Empty until on_head opens the file; failed() and finish() test for that.
  std::optional<BufferedFile> file_;
  std::uint64_t total_ = 0;
  std::uint64_t downloaded_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // Copied from start_, which must stay declared above it, because members are initialised in the
  // order of their declaration.
  std::chrono::steady_clock::time_point last_event_ = start_;
  std::uint64_t last_event_count_ = 0;
  bool cancelled_ = false;
  bool beat_written_ = false;
  std::optional<Error> write_error_;
};

// The partial file renamed to its complete name (copied when the rename cannot be made).
Status move_partial_into_place(const DownloadFiles& files) {
  std::error_code ec;
  // A rename replaces the target in one step, so no half-written file shows up under the complete
  // name. The copy below is the fallback and lacks that property.
  fs::rename(files.partial, files.complete, ec);
  if (!ec) return {};
  std::error_code copy_ec;
  fs::copy_file(files.partial, files.complete, fs::copy_options::overwrite_existing, copy_ec);
  if (copy_ec) return fail(Error::from_code(copy_ec, files.complete.string()));
  // remove also gives false when the file is already gone, so it is the error code that decides.
  if (!fs::remove(files.partial, copy_ec) && copy_ec) return fail(Error::from_code(copy_ec, files.partial.string()));
  return {};
}

// A package checked against its signed digest before it counts as ready; a patch is checked when it is applied.
Status verify_package(EventSink& app, const update::UpdateManifest& m, std::string_view version, double size_mb,
                      DownloadKind kind, const fs::path& complete) {
  if (kind != DownloadKind::full && kind != DownloadKind::native) return {};
  emit_download_phase(app, version, size_mb, "verifying", 98);
  const auto digest = expected_package_sha256(m);
  // preflight_installer accepts a missing digest and then checks the format alone, so the absence
  // has to be refused here.
  if (!digest) return fail(Error("sin sha256 firmado para el paquete").context("verificación del paquete ZIP"));
  TRY_CTX("verificación del paquete ZIP", preflight_installer(complete, digest));
  return {};
}

} // namespace

Result<std::string> download_update_file(EventSink& app, const fs::path& data_dir, const update::UpdateManifest& m,
                                         std::string_view version, std::string_view url, double size_mb, DownloadKind kind,
                                         const UpdateSettings& settings) {
  // Drops a cancel left from an earlier download. One that comes after this line is seen by
  // on_chunk.
  download_cancel_requested().store(false);
  const fs::path program = settings.program_path.empty() ? TRY(current_executable()) : settings.program_path;
  // A program that belongs to an installed system package is not updated from here; the call ends
  // before it creates a folder or file.
  if (auto package = owning_package(program, settings.package_lists)) return fail(package_managed_text(*package));
  if (!fits_file_name(version)) return fail("descarga update: versión no válida como nombre de archivo");
  const fs::path dir = pending_dir(data_dir);
  std::error_code ec;
  make_private_directories(dir, ec);
  if (ec) return fail(Error::from_code(ec, dir.string()));

  const DownloadFiles files = download_files(dir, version, kind);
  const DownloadStart begin = TRY(download_start(data_dir, m, version, kind, files));
  if (begin.reused) return begin.reused->string();

  const std::uint64_t announced = mb_to_bytes(size_mb);
  PartialTransfer transfer(app, data_dir, version, kind, files.partial, begin.offset, announced);
  UpdateGet get;
  get.url = std::string(url);
  get.resume_from = begin.offset;
  get.max_body = download_body_cap(announced, begin.offset);
  get.on_head = [&transfer](const UpdateResponseHead& head) { return transfer.on_head(head); };
  get.on_chunk = [&transfer](std::string_view piece) { return transfer.on_chunk(piece); };
  // The callbacks hold transfer by reference and have filled its state by now. On failure,
  // failed() flushes what arrived and picks the error to report.
  if (auto head = update_http_get(get, settings); !head) return fail(transfer.failed(head.error()));
  TRY(transfer.finish());
  TRY(move_partial_into_place(files));
  // A failed transfer returns earlier and keeps its heartbeat, so that
  // clear_stale_download_heartbeat can find it later.
  clear_download_heartbeat(data_dir);

  if (kind == DownloadKind::differential) return files.complete.string();
  // When this fails, the file stays under its complete name but is not marked ready. The next call
  // meets it in download_start, finds that the digest does not match and fetches it anew.
  TRY(verify_package(app, m, version, size_mb, kind, files.complete));
  TRY(mark_update_ready(data_dir, version, files.complete, kind));
  emit_download_phase(app, version, size_mb, "ready", 100);
  return files.complete.string();
}

// ---- pre-update backup ------------------------------------------------------------------------

class BackupTask {
public:
  // A future from std::async waits for its thread on destruction, so dropping the last pointer to
  // the task blocks until the backup has ended.
  std::future<Status> result;
};

// True when the first backup in the list is for this version and younger than
// kRecentBackupSeconds. An unreadable state, an empty list or a malformed date gives false, which
// leads to a new backup rather than to none.
bool has_recent_pre_update_backup(const fs::path& data_dir, std::string_view version) {
  auto state = update::load_update_state(data_dir);
  if (!state || state->backups.empty()) return false;
  const auto& newest = state->backups.front();
  if (newest.app_version != version) return false;
  const auto created = parse_rfc3339(newest.created_at);
  if (!created) return false;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - *created).count();
  return age < kRecentBackupSeconds;
}

// A null result means that there is nothing to wait for, and finish_pre_update_backup accepts it.
std::shared_ptr<BackupTask> start_pre_update_backup(const fs::path& data_dir, std::string_view version,
                                                    const std::optional<std::string>& settings_json,
                                                    const PreUpdateBackup& create) {
  if (!create || has_recent_pre_update_backup(data_dir, version)) return nullptr;
  auto task = std::make_shared<BackupTask>();
  // The lambda holds copies, since the thread may run on after the caller's arguments are gone; a
  // captured view of version could dangle.
  task->result = std::async(std::launch::async, [create, data_dir, v = std::string(version), settings_json] {
    return create(data_dir, v, settings_json);
  });
  return task;
}

// Blocks until the backup is done. Neither a failed nor a throwing backup is passed on, so the
// update can continue without one.
void finish_pre_update_backup(const std::shared_ptr<BackupTask>& task) {
  if (!task) return;
  try {
    // get() rethrows what the callback threw, hence the try block. It empties the future, so call
    // this once per task.
    auto done = task->result.get();
    if (!done) std::fprintf(stderr, "Vornix Update: respaldo pre-actualización omitido (%s)\n", done.error().message().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Vornix Update: respaldo pre-actualización interrumpido (%s)\n", e.what());
  }
}

} // namespace vornix::updates
