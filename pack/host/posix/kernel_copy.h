// What a pending file keeps for copying inside the kernel: the pipe the
// pages pass through, and the thread that reads each copy back from the
// output for its sums (see kernel_copy.cpp).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pack/host/host.h"

namespace runpack::host {

struct PendingFile::KernelCopy {
  struct Range {
    std::uint64_t offset, count;
  };

  int pipe[2] = {-1, -1};
  // Pieces end on multiples of this in the output, so that the page cache
  // takes them in large pages; half the pipe, so a piece that starts inside a
  // page still fits.
  std::uint64_t piece = 0;
  bool spliceOut = true;

  std::thread reader;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Range> ranges;
  std::vector<WordSum> sums;
  bool closing = false;
  std::string failure;

  // Stops the reader, dropping the ranges it has not summed yet.
  ~KernelCopy();
  // Lets the reader finish the ranges asked of it, and waits for it.
  void Stop();

  // Moves up to count bytes from the pipe to the end of fd; fewer only where
  // fd takes no spliced pages, and from then on none.
  std::size_t SpliceOut(int fd, std::size_t count, const fs::path& path);
  // The next count bytes in the pipe.
  std::vector<std::uint8_t> ReadPipe(std::size_t count, const fs::path& path);
  // Runs on the thread of its own; path names the file in a failure.
  void ReadBack(int fd, const fs::path& path);

  static WordSum SumRange(int fd, Range range, const fs::path& path);
  // The same through reads, for a file that cannot be mapped.
  static WordSum SumRead(int fd, std::uint64_t offset, std::uint64_t count, const fs::path& path);
};

}  // namespace runpack::host
