// The progress line that `runpack build` keeps redrawing on a terminal. It is
// told the time rather than reading a clock, so that what it draws, and when,
// follows from its inputs alone.
#pragma once

#include <chrono>
#include <string>

#include "pack/packer.h"

namespace runpack {

class ProgressBar {
 public:
  using Clock = std::chrono::steady_clock;
  // Nothing is drawn before this much time has passed, so that a quick build
  // shows no bar at all, nor more often than every kInterval.
  static constexpr Clock::duration kFirstDraw = std::chrono::milliseconds(500);
  static constexpr Clock::duration kInterval = std::chrono::milliseconds(100);
  static constexpr std::size_t kWidth = 79;  // fits a classic terminal without wrapping

  // columns: the terminal's width (0 when unknown: a classic 80). The line
  // keeps off the last column, where some terminals wrap.
  explicit ProgressBar(Clock::time_point start, std::size_t columns = 0) : start_(start) { SetColumns(columns); }
  void SetColumns(std::size_t columns) { width_ = columns == 0 ? kWidth : columns - 1; }

  // What to write to the terminal for this state: a carriage return and the
  // new line, or "" when no redraw is due.
  std::string Update(const BuildProgress& progress, Clock::time_point now);
  // Erases the line, if one was drawn, leaving the cursor at its start.
  std::string Clear();

  // The line itself, after `seconds` of writing, at most width characters:
  // the time left, the rate, the file count, then the bar's cells and the
  // byte count give way in turn.
  static std::string Line(const BuildProgress& progress, double seconds, std::size_t width = kWidth);

 private:
  std::size_t width_ = kWidth;
  Clock::time_point start_, last_{};
  bool drawn_ = false;
  std::size_t lastLength_ = 0;
};

// "1.5 MiB" and the like: one decimal from KiB on.
std::string FormatBytes(std::uint64_t bytes);

}  // namespace runpack
