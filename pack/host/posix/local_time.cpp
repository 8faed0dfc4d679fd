// The POSIX layer's local time zone: the C library's, from TZ or the system's.
#include <cerrno>
#include <ctime>

#include "pack/host/host.h"

namespace runpack::host {

std::optional<LocalTime> ToLocalTime(std::int64_t seconds) {
  static_assert(sizeof(std::time_t) >= sizeof(std::int64_t), "64-bit time_t");
  const std::time_t t = std::time_t(seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  return LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

std::optional<std::int64_t> FromLocalTime(const LocalTime& l) {
  std::tm local{};
  local.tm_year = l.year - 1900;
  local.tm_mon = l.month - 1;
  local.tm_mday = l.day;
  local.tm_hour = l.hour;
  local.tm_min = l.minute;
  local.tm_sec = l.second;
  local.tm_isdst = -1;  // whatever applies on that date
  errno = 0;
  const std::time_t t = std::mktime(&local);
  if (t == std::time_t(-1) && errno != 0) return std::nullopt;
  return std::int64_t(t);
}

}  // namespace runpack::host
