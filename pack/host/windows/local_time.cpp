// The Windows layer's times: file times (100-nanosecond ticks since 1601) as
// seconds since 1970, and the Windows time zone for local times.
#include "pack/host/windows/layer.h"

namespace runpack::host {

namespace windows {

namespace {

constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600;
constexpr std::int64_t kTicksPerSecond = 10000000;

}  // namespace

std::int64_t Seconds(const FILETIME& ft) {
  // The high half is widened before the shift, since shifting a 32-bit DWORD by 32 is undefined.
  const std::int64_t ticks = std::int64_t(std::uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime);
  std::int64_t seconds = ticks / kTicksPerSecond;  // ticks are never negative: floor is truncation
  // 116444736005000000 ticks make 11644473600 whole seconds, the half second dropped, and so give
  // 0.
  return seconds - kSecondsFrom1601To1970;
}

std::optional<FILETIME> FileTimeOf(std::int64_t seconds) {
  // Tested before the addition, which therefore cannot overflow. The upper bound keeps the ticks
  // within a signed 64-bit value: (900000000000 + 11644473600) * 10000000 is about 9.12e18, below
  // 2^63 at about 9.22e18, so Seconds reads them back as non-negative.
  if (seconds < -kSecondsFrom1601To1970 || seconds > 900000000000) return std::nullopt;
  const std::uint64_t ticks = std::uint64_t(seconds + kSecondsFrom1601To1970) * std::uint64_t(kTicksPerSecond);
  FILETIME ft;
  ft.dwLowDateTime = DWORD(ticks);
  ft.dwHighDateTime = DWORD(ticks >> 32);
  return ft;
}

}  // namespace windows

using windows::FileTimeOf;
using windows::Seconds;

std::optional<LocalTime> ToLocalTime(std::int64_t seconds) {
  const std::optional<FILETIME> ft = FileTimeOf(seconds);
  SYSTEMTIME utc, local;
  // ft is tested first because the next call dereferences it; a null zone means the system's
  // current one.
  if (!ft || !FileTimeToSystemTime(&*ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
    return std::nullopt;
  return LocalTime{local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
}

std::optional<std::int64_t> FromLocalTime(const LocalTime& l) {
  // Zeroed so that the milliseconds, which nothing below sets, are 0.
  SYSTEMTIME local{};
  local.wYear = WORD(l.year);
  local.wMonth = WORD(l.month);
  local.wDay = WORD(l.day);
  local.wHour = WORD(l.hour);
  local.wMinute = WORD(l.minute);
  local.wSecond = WORD(l.second);
  SYSTEMTIME utc;
  FILETIME ft;
  if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) || !SystemTimeToFileTime(&utc, &ft)) return std::nullopt;
  return Seconds(ft);
}

}  // namespace runpack::host
