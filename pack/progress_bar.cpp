#include "pack/progress_bar.h"

#include <cstdio>

namespace runpack {

// 1536 gives "1.5 KiB". Values beyond the last unit stay in TiB and simply grow.
std::string FormatBytes(std::uint64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = double(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) value /= 1024, ++unit;
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

namespace {

std::string FormatDuration(double seconds) {
  // Rounds to the nearest second before splitting, so 59.6 becomes "1:00" and not "0:60"; 3725
  // gives "1:02:05".
  const auto total = static_cast<unsigned long long>(seconds + 0.5);
  char text[32];
  if (total >= 3600)
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", total / 3600, total / 60 % 60, total % 60);
  else
    std::snprintf(text, sizeof text, "%llu:%02llu", total / 60, total % 60);
  return text;
}

}  // namespace

std::string ProgressBar::Line(const BuildProgress& p, double seconds) {
  constexpr int kBarCells = 16;
  const double fraction = p.bytesTotal == 0 ? (p.filesTotal == 0 ? 1.0 : double(p.filesDone) / double(p.filesTotal))
                                            : double(p.bytesDone) / double(p.bytesTotal);
  const int percent = int(fraction * 100);
  const int filled = int(fraction * kBarCells);
  char head[16];
  std::snprintf(head, sizeof head, "%3d%% [", percent);
  std::string line = head;
  line += std::string(std::size_t(filled), '#') + std::string(std::size_t(kBarCells - filled), '.') + "] ";
  line += FormatBytes(p.bytesDone) + "/" + FormatBytes(p.bytesTotal);
  line += ", " + std::to_string(p.filesDone) + "/" + std::to_string(p.filesTotal) + " files";
  // A rate over less than a second says little; the time left follows from
  // it. Both give way when the line would be too wide.
  std::string rate, left;
  if (seconds >= 1.0 && p.bytesDone > 0) {
    const double perSecond = double(p.bytesDone) / seconds;
    rate = ", " + FormatBytes(std::uint64_t(perSecond)) + "/s";
    if (p.bytesDone < p.bytesTotal)
      left = ", " + FormatDuration(double(p.bytesTotal - p.bytesDone) / perSecond) + " left";
  }
  if (line.size() + rate.size() + left.size() <= kWidth)
    line += rate + left;
  else if (line.size() + rate.size() <= kWidth)
    line += rate;
  if (line.size() > kWidth) line.resize(kWidth);
  return line;
}

std::string ProgressBar::Update(const BuildProgress& progress, Clock::time_point now) {
  if (now - start_ < kFirstDraw) return "";
  if (drawn_ && now - last_ < kInterval) return "";
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const std::string line = Line(progress, seconds);
  std::string out = "\r" + line;
  if (line.size() < lastLength_) out += std::string(lastLength_ - line.size(), ' ');
  drawn_ = true;
  last_ = now;
  lastLength_ = line.size();
  return out;
}

std::string ProgressBar::Clear() {
  if (!drawn_) return "";
  drawn_ = false;
  const std::string out = "\r" + std::string(lastLength_, ' ') + "\r";
  lastLength_ = 0;
  return out;
}

}  // namespace runpack
