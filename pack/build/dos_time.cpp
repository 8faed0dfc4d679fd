// Last-write times as MS-DOS dates and times. The stub reads the stored value
// as local time on the user's machine, so the packer stores the local time of
// the machine it runs on, as a Windows archiver would; a reproducible build
// stores UTC instead, so that its bytes do not depend on where it ran.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "pack/host/host.h"
#include "pack/packer.h"

namespace runpack {

namespace {

// The calendar date and time of a POSIX time in UTC.
std::optional<host::LocalTime> ToUtc(std::int64_t seconds) {
  using namespace std::chrono;
  // Far beyond the years std::chrono::year holds; DOS clamps long before.
  constexpr std::int64_t kLimit = std::int64_t(30000) * 366 * 86400;
  if (seconds < -kLimit || seconds > kLimit) return std::nullopt;
  const sys_seconds t{std::chrono::seconds(seconds)};
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss<std::chrono::seconds> time{t - day};
  return host::LocalTime{int(date.year()), int(unsigned(date.month())), int(unsigned(date.day())),
                         int(time.hours().count()), int(time.minutes().count()), int(time.seconds().count())};
}

}  // namespace

DosDateTime ToDosDateTime(std::int64_t seconds, std::optional<std::int64_t> sourceDateEpoch, TimeZone zone) {
  if (sourceDateEpoch && seconds > *sourceDateEpoch) seconds = *sourceDateEpoch;

  DosDateTime result;
  const std::optional<host::LocalTime> local = zone == TimeZone::kUtc ? ToUtc(seconds) : host::ToLocalTime(seconds);
  if (!local) {
    // Beyond what the system can break down: far outside DOS years either way.
    result.clamp = seconds < 0 ? DosDateTime::kRaisedTo1980 : DosDateTime::kLoweredTo2107;
  } else if (local->year < 1980) {
    result.clamp = DosDateTime::kRaisedTo1980;
  } else if (local->year > 2107) {
    result.clamp = DosDateTime::kLoweredTo2107;
  }
  switch (result.clamp) {
    case DosDateTime::kRaisedTo1980:
      result.value = kEarliestDosDateTime;
      return result;
    case DosDateTime::kLoweredTo2107:
      result.value = kLatestDosDateTime;
      return result;
    case DosDateTime::kExact:
      break;
  }
  const unsigned second = unsigned(local->second > 59 ? 59 : local->second);  // a leap second has no DOS form
  const std::uint32_t date =
      std::uint32_t(local->year - 1980) << 9 | std::uint32_t(local->month) << 5 | std::uint32_t(local->day);
  const std::uint32_t time = std::uint32_t(local->hour) << 11 | std::uint32_t(local->minute) << 5 | second / 2;
  result.value = date << 16 | time;
  return result;
}

std::optional<std::int64_t> SourceDateEpochFromEnvironment() {
  const char* text = std::getenv("SOURCE_DATE_EPOCH");
  // CI systems often leave it set but empty, meaning "not reproducible".
  if (text == nullptr || *text == '\0') return std::nullopt;
  bool digits = *text != '\0';
  for (const char* p = text; *p; ++p) digits = digits && *p >= '0' && *p <= '9';
  errno = 0;
  const long long value = digits ? std::strtoll(text, nullptr, 10) : 0;
  if (!digits || errno == ERANGE)
    throw Error(std::string("SOURCE_DATE_EPOCH is \"") + text + "\", not a number of seconds since 1970");
  return std::int64_t(value);
}

std::string FormatDosDateTime(std::uint32_t value) {
  const unsigned date = value >> 16, time = value & 0xFFFF;
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", (date >> 9) + 1980, (date >> 5) & 15, date & 31,
                time >> 11, (time >> 5) & 63, (time & 31) * 2);
  return text;
}

bool IsValidDosDateTime(std::uint32_t value) {
  const unsigned date = value >> 16, time = value & 0xFFFF;
  const unsigned year = (date >> 9) + 1980, month = (date >> 5) & 15, day = date & 31;
  const unsigned hour = time >> 11, minute = (time >> 5) & 63, halfSeconds = time & 31;
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || halfSeconds > 29) return false;
  static const unsigned kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] && !(month == 2 && day == 29 && !leap);
}

std::optional<std::int64_t> DosDateTimeToSeconds(std::uint32_t value) {
  if (!IsValidDosDateTime(value)) return std::nullopt;
  const unsigned date = value >> 16, time = value & 0xFFFF;
  host::LocalTime local;
  local.year = int(date >> 9) + 1980;
  local.month = int((date >> 5) & 15);
  local.day = int(date & 31);
  local.hour = int(time >> 11);
  local.minute = int((time >> 5) & 63);
  local.second = int(time & 31) * 2;
  return host::FromLocalTime(local);
}

}  // namespace runpack
