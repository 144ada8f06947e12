#include "vornix/pipeline/ytdlp_recovery.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "vornix/base/text.hpp"
#include "vornix/pipeline/work_folder.hpp"
#include "vornix/pipeline/ytdlp_health.hpp"
#include "vornix/pipeline/ytdlp_update.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kAndroidUserAgent = "com.google.android.youtube/19.09.37 (Linux; U; Android 13) gzip";
constexpr std::string_view kTvUserAgent = "Mozilla/5.0 (ChromiumStylePlatform) Cobalt/Version";
constexpr std::string_view kTiktokApiHosts[] = {"api16-normal-c-useast1a.tiktokv.com", "api22-normal-c-useast2a.tiktokv.com",
                                                "api19-normal-c-useast1a.tiktokv.com", "api-h2.tiktokv.com"};

std::optional<double> number_field(std::string_view text) {
  if (text.empty() || text == "NA" || text == "None") return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

// Waits `pause` unless the run is cancelled first; false when it was.
bool pause_unless_cancelled(const YtdlpJobRun& run, std::chrono::milliseconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  for (;;) {
    if (run.stop.stop_requested() || (run.cancelled && run.cancelled())) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
  }
}

std::vector<std::vector<std::string>> rungs_for(IngestPlatform platform) {
  if (platform == IngestPlatform::YouTube) return youtube_fallback_args();
  if (platform == IngestPlatform::TikTok) return tiktok_fallback_args();
  return {};
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

} // namespace

YtdlpEnv ytdlp_env_for(const fs::path& data_dir) {
  YtdlpEnv env;
  env.lookup = SidecarLookup::for_data_dir(data_dir);
  env.data_dir = data_dir;
  env.refresh_program = [data_dir]() -> Result<bool> {
    auto updated = update_ytdlp_binary(YtdlpUpdateSettings::defaults_for(data_dir));
    if (updated && *updated) record_ytdlp_outcome("auto_update", true, "github");
    else if (!updated) record_ytdlp_outcome("auto_update", false, updated.error().to_string());
    return updated;
  };
  return env;
}

YtdlpJobRun ytdlp_job_run_for(const fs::path& data_dir, std::string job_id, Guarded<std::set<std::string>>& cancelled_jobs,
                              Guarded<std::map<std::string, std::uint32_t>>& children,
                              std::function<void(const DownloadLineProgress&)> on_progress) {
  YtdlpJobRun run;
  run.env = ytdlp_env_for(data_dir);
  run.env.refresh_program = nullptr; // no refresh inside a job
  run.job_id = job_id;
  run.on_progress = std::move(on_progress);
  run.cancelled = [&cancelled_jobs, job_id] {
    auto set = cancelled_jobs.lock();
    return set && (*set)->contains(job_id);
  };
  run.on_child = [&children, job_id](int pid) {
    auto registry = children.lock();
    if (!registry) return;
    if (pid > 0) (**registry)[job_id] = static_cast<std::uint32_t>(pid);
    else (*registry)->erase(job_id);
  };
  return run;
}

std::optional<DownloadLineProgress> parse_ytdlp_progress_line(std::string_view line) {
  constexpr std::string_view kTag = "vornix-progress ";
  line = trim_ascii_space(line);
  if (!line.starts_with(kTag)) return std::nullopt;
  line.remove_prefix(kTag.size());
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const auto sp = line.find(' ');
    fields.push_back(line.substr(0, sp));
    line = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
  }
  if (fields.size() != 5) return std::nullopt;
  DownloadLineProgress p;
  const auto done = number_field(fields[0]);
  auto total = number_field(fields[1]);
  if (!total || *total <= 0) total = number_field(fields[2]);
  if (total && *total <= 0) total.reset();
  if (done) p.bytes_downloaded = static_cast<std::uint64_t>(*done);
  if (total) p.bytes_total = static_cast<std::uint64_t>(*total);
  if (done && total) p.percent = std::clamp(*done / *total * 100.0, 0.0, 100.0);
  p.speed_bps = number_field(fields[3]);
  p.eta_secs = number_field(fields[4]);
  return p;
}

std::vector<std::string> ytdlp_cookies_file(const fs::path& data_dir) {
  if (data_dir.empty()) return {};
  const auto cookies = data_dir / "cookies.txt";
  std::error_code ec;
  if (!fs::is_regular_file(cookies, ec)) return {};
  return {"--cookies", utf8_lossy(cookies.native())};
}

bool classify_ytdlp_error(IngestPlatform platform, std::string_view stderr_bytes) {
  const std::string text = unicode_lower(utf8_lossy(stderr_bytes));
  switch (platform) {
  case IngestPlatform::YouTube:
    return contains_any(text, {"http error", "403", "sign in", "bot", "player", "unable to extract", "signature", "cookies",
                               "timed out"});
  case IngestPlatform::TikTok:
    return contains_any(text, {"tiktok", "unable to extract", "extractor", "http error", "403", "404", "429", "signature",
                               "webpage", "cookies", "captcha", "please wait", "empty", "login", "jsondecode", "timed out"});
  case IngestPlatform::SoundCloud:
  case IngestPlatform::Generic: return contains_any(text, {"http error", "403", "timed out", "connection"});
  case IngestPlatform::Instagram:
  case IngestPlatform::Twitter:
  case IngestPlatform::Bandcamp: return false;
  }
  return false;
}

std::vector<std::vector<std::string>> youtube_fallback_args() {
  return {
      {"--extractor-args", "youtube:player_client=android", "--user-agent", std::string(kAndroidUserAgent)},
      {"--extractor-args", "youtube:player_client=web", "--user-agent", std::string(kDesktopUserAgent)},
      {"--extractor-args", "youtube:player_client=tv_embedded", "--user-agent", std::string(kTvUserAgent)},
      {"--retries", "5", "--socket-timeout", "45"},
  };
}

std::vector<std::vector<std::string>> tiktok_fallback_args() {
  std::vector<std::vector<std::string>> out;
  out.push_back({"--extractor-retries", "5", "--socket-timeout", "30", "--user-agent", std::string(kDesktopUserAgent)});
  out.push_back({"--extractor-args", fmt::format("tiktok:api_hostname={}", kTiktokApiHosts[0]), "--user-agent",
                 std::string(kDesktopUserAgent)});
  for (std::size_t i = 1; i < 4; ++i)
    out.push_back({"--extractor-args", fmt::format("tiktok:api_hostname={}", kTiktokApiHosts[i])});
  return out;
}

std::string ytdlp_error_text(std::string_view stderr_bytes) { return std::string(trim_white_space(utf8_lossy(stderr_bytes))); }

Result<SidecarOutput> run_ytdlp(const SidecarLookup& lookup, std::span<const std::string> base,
                                std::span<const std::string> extra, std::string_view link, std::chrono::milliseconds limit,
                                std::stop_token stop) {
  std::vector<std::string> args(base.begin(), base.end());
  args.insert(args.end(), extra.begin(), extra.end());
  args.emplace_back("--"); // a link that starts with "-" stays a link
  args.emplace_back(link);
  return run_sidecar(lookup, "yt-dlp", args, SidecarRunOptions{.limit = limit, .stop = std::move(stop)});
}

Result<SidecarOutput> run_ytdlp_with_recovery(std::span<const std::string> args, const YtdlpJobRun& run,
                                              const LinkPlatform& platform, const fs::path& work_dir) {
  if (args.empty()) return fail("falta URL en args yt-dlp");
  const std::string link = args.back();
  std::vector<std::string> base{"--newline", "--progress-template", fmt::format("download:{}", kYtdlpProgressTemplate)};
  base.insert(base.end(), args.begin(), args.end() - 1);

  SidecarRunOptions options{.limit = run.limit, .stop = run.stop, .on_child = run.on_child};
  options.on_stdout_line = [&run](std::string_view line) {
    if (run.on_progress) {
      if (auto p = parse_ytdlp_progress_line(line)) run.on_progress(*p);
    }
    if (run.on_document && trim_ascii_space(line).starts_with('{')) run.on_document(line);
    return !(run.cancelled && run.cancelled());
  };
  const auto attempt = [&](std::span<const std::string> extra) -> Result<SidecarOutput> {
    std::vector<std::string> full = base;
    full.insert(full.end(), extra.begin(), extra.end());
    // An attempt after one that left part of the download continues it.
    if (!work_dir.empty() && std::ranges::find(full, "--continue") == full.end() && has_partial_download_pieces(work_dir))
      full.emplace_back("--continue");
    full.emplace_back("--");
    full.push_back(link);
    auto out = run_sidecar(run.env.lookup, "yt-dlp", full, options);
    if (!out && run.cancelled && run.cancelled()) return fail("yt-dlp cancelado");
    return out;
  };

  const auto cookies = ytdlp_cookies_file(run.env.data_dir);
  auto first = TRY(attempt(cookies));
  if (first.success) return first;
  const std::string first_error = ytdlp_error_text(first.stderr_bytes);
  if (classify_ytdlp_error(platform.platform, first.stderr_bytes)) {
    bool pause = false;
    for (const auto& rung : rungs_for(platform.platform)) {
      if (pause && !pause_unless_cancelled(run, kYtdlpRungPause)) return fail("yt-dlp cancelado");
      if (!pause && ((run.cancelled && run.cancelled()) || run.stop.stop_requested())) return fail("yt-dlp cancelado");
      pause = true;
      auto out = TRY(attempt(rung));
      if (out.success) return out;
    }
  }
  return fail("yt-dlp: " + first_error);
}

Result<SidecarOutput> run_ytdlp_listing_with_recovery(const YtdlpEnv& env, std::span<const std::string> args,
                                                      const LinkPlatform& platform) {
  if (args.empty()) return fail("falta URL en args yt-dlp");
  const std::string link = args.back();
  const std::span<const std::string> base = args.first(args.size() - 1);

  auto first = TRY(run_ytdlp(env.lookup, base, ytdlp_cookies_file(env.data_dir), link));
  if (first.success) return first;
  const std::string first_error = ytdlp_error_text(first.stderr_bytes);
  if (!classify_ytdlp_error(platform.platform, first.stderr_bytes)) return fail("yt-dlp: " + first_error);
  const auto final_error = [&] {
    return fail(fmt::format("{}: no se pudieron leer metadatos. {}", platform.display_name, first_error));
  };

  const auto rungs = rungs_for(platform.platform);
  for (std::size_t i = 0; i < rungs.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(kYtdlpRungPause);
    auto out = TRY(run_ytdlp(env.lookup, base, rungs[i], link));
    if (out.success) return out;
  }
  if (rungs.empty() || !env.refresh_program) return final_error();
  auto refreshed = env.refresh_program();
  if (!refreshed || !*refreshed) return final_error();
  {
    auto out = TRY(run_ytdlp(env.lookup, base, {}, link));
    if (out.success) return out;
  }
  for (const auto& rung : rungs) {
    auto out = TRY(run_ytdlp(env.lookup, base, rung, link));
    if (out.success) return out;
  }
  return final_error();
}

} // namespace vornix
