// Summing bytes through a mapping, safe against the file becoming shorter
// under it.
#pragma once

#include <csignal>
#include <cstdint>
#include <optional>

#include "pack/image/word_sum.h"

namespace runpack {

// While alive, a SIGBUS raised by a mapped read inside SumMapped on this
// thread ends that sum instead of the process; any other SIGBUS still does.
class BusErrorGuard {
 public:
  BusErrorGuard();
  ~BusErrorGuard();
  BusErrorGuard(const BusErrorGuard&) = delete;
  BusErrorGuard& operator=(const BusErrorGuard&) = delete;

 private:
  struct sigaction previous_;
};

// The sums of size mapped bytes that lie at file offset `offset`; nullopt when
// some of them were gone when read. Needs a live BusErrorGuard.
std::optional<WordSum> SumMapped(const std::uint8_t* map, std::uint64_t offset, std::uint64_t size);

}  // namespace runpack
