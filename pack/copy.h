// Copying a mapped input file into the output while summing it, safe against
// the input becoming shorter under the mapping.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "pack/host.h"

namespace runpack {

// While alive, a SIGBUS raised by a mapped read inside SumAndWriteMapped ends
// that copy instead of the process; any other SIGBUS still does.
class BusErrorGuard {
 public:
  BusErrorGuard();
  ~BusErrorGuard();
  BusErrorGuard(const BusErrorGuard&) = delete;
  BusErrorGuard& operator=(const BusErrorGuard&) = delete;

 private:
  struct sigaction previous_;
};

struct MappedCopy {
  bool shortened = false;  // bytes of the mapping were gone when read
  int writeError = 0;      // errno of a failed write, 0 if none
  std::uint32_t sum = 0;   // ByteSum of the bytes, when neither of the above
};

// Sums and writes size bytes from map to the file descriptor out, in pieces
// of kCopyBufferSize, calling tick (when set) with the length of each piece
// once it is written. Needs a live BusErrorGuard.
MappedCopy SumAndWriteMapped(int out, const std::uint8_t* map, std::uint64_t size,
                             const std::function<void(std::uint64_t)>& tick = {});

}  // namespace runpack
