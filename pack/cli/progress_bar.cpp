#include "pack/cli/progress_bar.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace runpack {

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
  const auto total = static_cast<unsigned long long>(seconds + 0.5);
  char text[32];
  if (total >= 3600)
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", total / 3600, total / 60 % 60, total % 60);
  else
    std::snprintf(text, sizeof text, "%llu:%02llu", total / 60, total % 60);
  return text;
}

}  // namespace

std::string ProgressBar::Line(const BuildProgress& p, double seconds, std::size_t width) {
  constexpr std::size_t kBarCells = 16, kFewestCells = 4;
  const double fraction = p.bytesTotal == 0 ? (p.filesTotal == 0 ? 1.0 : double(p.filesDone) / double(p.filesTotal))
                                            : double(p.bytesDone) / double(p.bytesTotal);
  char percent[16];
  std::snprintf(percent, sizeof percent, "%3d%%", int(fraction * 100));
  const std::string bytes = " " + FormatBytes(p.bytesDone) + "/" + FormatBytes(p.bytesTotal);
  const std::string files = ", " + std::to_string(p.filesDone) + "/" + std::to_string(p.filesTotal) + " files";
  // A rate over less than a second says little; the time left follows from it.
  std::string rate, left;
  if (seconds >= 1.0 && p.bytesDone > 0) {
    const double perSecond = double(p.bytesDone) / seconds;
    rate = ", " + FormatBytes(std::uint64_t(perSecond)) + "/s";
    if (p.bytesDone < p.bytesTotal)
      left = ", " + FormatDuration(double(p.bytesTotal - p.bytesDone) / perSecond) + " left";
  }
  const auto bar = [fraction](std::size_t cells) {
    if (cells == 0) return std::string();
    const std::size_t filled = std::size_t(fraction * double(cells));
    return " [" + std::string(filled, '#') + std::string(cells - filled, '.') + "]";
  };
  const std::string tails[] = {bytes + files + rate + left, bytes + files + rate, bytes + files, bytes};
  for (const std::string& tail : tails) {
    const std::string line = std::string(percent) + bar(kBarCells) + tail;
    if (line.size() <= width) return line;
  }
  // The bar shrinks to what is left beside the bytes, then goes, then they do.
  const std::size_t fixed = std::strlen(percent) + bytes.size() + 3;
  if (width >= fixed + kFewestCells) return percent + bar(std::min(kBarCells, width - fixed)) + bytes;
  std::string line = std::string(percent) + (std::strlen(percent) + bytes.size() <= width ? bytes : "");
  if (line.size() > width) line.resize(width);
  return line;
}

std::string ProgressBar::Update(const BuildProgress& progress, Clock::time_point now) {
  if (now - start_ < kFirstDraw) return "";
  if (drawn_ && now - last_ < kInterval) return "";
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const std::string line = Line(progress, seconds, width_);
  std::string out = "\r" + line;
  // Blanks over the rest of a longer line drawn before, but never past the
  // width, which would wrap.
  const std::size_t cover = std::min(lastLength_, width_);
  if (line.size() < cover) out += std::string(cover - line.size(), ' ');
  drawn_ = true;
  last_ = now;
  lastLength_ = line.size();
  return out;
}

std::string ProgressBar::Clear() {
  if (!drawn_) return "";
  drawn_ = false;
  const std::string out = "\r" + std::string(std::min(lastLength_, width_), ' ') + "\r";
  lastLength_ = 0;
  return out;
}

}  // namespace runpack
