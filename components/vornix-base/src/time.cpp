/*
 * Converts system times to and from RFC 3339 and SQLite text, and to file name stamps and Unix
 * counts. The UTC writers split a time into a date and a time of day; the parsers read fixed digit
 * positions with digits() and build the result through from_fields(), which checks ranges. Text of
 * the wrong shape yields an empty optional. rfc3339_local() reuses the UTC writer on a shifted
 * time.
 */
#include "vornix/base/time.hpp"

#include "vornix/base/local_time.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <charconv>
#include <ctime>

namespace vornix {
namespace {

using namespace std::chrono;

struct Parts {
  date::year_month_day ymd;
  hh_mm_ss<nanoseconds> hms;
};

Parts split(SysTime t) {
  auto ns = time_point_cast<nanoseconds>(t);
  // floor rounds down before 1970 too: one second before the epoch becomes 1969-12-31 23:59:59,
  // not a negative time of day.
  auto day = floor<days>(ns);
  return {date::year_month_day{day}, hh_mm_ss<nanoseconds>{ns - day}};
}

// Takes exactly n ASCII digits, without sign or blank, and writes out only on success.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

std::optional<SysTime> from_fields(int y, int mo, int d, int h, int mi, int s, std::int64_t frac_ns) {
  date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)}, date::day{static_cast<unsigned>(d)}};
  // Second 60 passes and rolls over: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  return SysTime{duration_cast<system_clock::duration>(date::sys_days{ymd}.time_since_epoch() + hours{h} + minutes{mi} +
                                                       seconds{s} + nanoseconds{frac_ns})};
}

} // namespace

std::string rfc3339(SysTime t) {
  auto [ymd, hms] = split(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  auto ns = hms.subseconds().count();
  // Picks the shortest of three widths that loses nothing: 500 ms gives ".500", 1,500,000 ns gives
  // ".001500".
  if (ns != 0) {
    if (ns % 1'000'000 == 0) out += fmt::format(".{:03}", ns / 1'000'000);
    else if (ns % 1'000 == 0) out += fmt::format(".{:06}", ns / 1'000);
    else out += fmt::format(".{:09}", ns);
  }
  out += "+00:00";
  return out;
}

std::string rfc3339_local(SysTime t) {
  const std::time_t secs = system_clock::to_time_t(t);
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return rfc3339(t);
  const long offset = tm.tm_gmtoff;
  // The wall time written as if it were UTC, then its "+00:00" replaced by the real offset.
  std::string text = rfc3339(t + seconds(offset));
  // The sign is written apart from the size: -12600 seconds is 210 minutes, hence "-03:30".
  const long mins = (offset < 0 ? -offset : offset) / 60;
  text.replace(text.size() - 6, 6, fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', mins / 60, mins % 60));
  return text;
}

std::optional<SysTime> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The length test comes before the direct indexing, which relies on at least 19 characters.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  std::size_t pos = 19;
  std::int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // The scale reaches zero after nine digits, so further ones are accepted but add nothing; ".5"
    // gives 500,000,000.
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_min = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om)) return std::nullopt;
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  auto t = from_fields(y, mo, d, h, mi, sec, frac);
  if (!t) return std::nullopt;
  // The offset is subtracted to reach UTC: 12:00 at -03:30 has offset_min -210 and becomes 15:30.
  return *t - minutes{offset_min};
}

std::string sqlite_time(SysTime t) {
  auto [ymd, hms] = split(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// Reads the shape sqlite_time() writes, as UTC, and refuses a fraction or zone.
std::optional<SysTime> parse_sqlite_time(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (s.size() != 19 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d) ||
      s[10] != ' ' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  return from_fields(y, mo, d, h, mi, sec, 0);
}

// Keeps the first 19 characters, so a stored offset is cut off, not applied; results are
// comparable only between values stored with the same offset. The column text goes in as raw SQL.
std::string sql_normalized_time(std::string_view column) {
  return fmt::format("datetime(replace(substr({}, 1, 19), 'T', ' '))", column);
}

std::string file_stamp(SysTime t) {
  auto [ymd, hms] = split(t);
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// The cast truncates toward zero, so 1.5 seconds before the epoch gives -1.
std::int64_t unix_seconds(SysTime t) { return duration_cast<seconds>(t.time_since_epoch()).count(); }
std::int64_t unix_millis(SysTime t) { return duration_cast<milliseconds>(t.time_since_epoch()).count(); }

} // namespace vornix
