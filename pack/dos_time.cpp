// Last-write times as MS-DOS dates and times. The stub reads the stored value
// as local time on the user's machine, so the packer stores the local time of
// the machine it runs on, as a Windows archiver would.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "pack/packer.h"

namespace runpack {

DosDateTime ToDosDateTime(std::int64_t seconds, std::optional<std::int64_t> sourceDateEpoch) {
  if (sourceDateEpoch && seconds > *sourceDateEpoch) seconds = *sourceDateEpoch;

  DosDateTime result;
  std::tm local{};
  static_assert(sizeof(std::time_t) >= sizeof(std::int64_t), "64-bit time_t");
  const std::time_t t = std::time_t(seconds);
  if (localtime_r(&t, &local) == nullptr) {
    // Beyond what the C library can break down: far outside DOS years either way.
    result.clamp = seconds < 0 ? DosDateTime::kRaisedTo1980 : DosDateTime::kLoweredTo2107;
  } else if (local.tm_year + 1900 < 1980) {
    result.clamp = DosDateTime::kRaisedTo1980;
  } else if (local.tm_year + 1900 > 2107) {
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
  const unsigned second = unsigned(local.tm_sec > 59 ? 59 : local.tm_sec);  // a leap second has no DOS form
  const std::uint32_t date = std::uint32_t(local.tm_year + 1900 - 1980) << 9 | std::uint32_t(local.tm_mon + 1) << 5 |
                             std::uint32_t(local.tm_mday);
  const std::uint32_t time = std::uint32_t(local.tm_hour) << 11 | std::uint32_t(local.tm_min) << 5 | second / 2;
  result.value = date << 16 | time;
  return result;
}

std::optional<std::int64_t> SourceDateEpochFromEnvironment() {
  const char* text = std::getenv("SOURCE_DATE_EPOCH");
  if (text == nullptr) return std::nullopt;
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

}  // namespace runpack
