// A file that becomes shorter while it is mapped raises SIGBUS on the first
// page past its new end; the sum catches that and reports it instead of the
// process dying. Nothing between the jump point and the summing loop has a
// destructor, so leaving the loop by siglongjmp skips no clean-up.
#include "pack/host/posix/mapped_sum.h"

#include <setjmp.h>

#include <algorithm>

#include "archive/payload_layout.h"

namespace runpack {

namespace {

// volatile: the stores around the summing loop must stay even though nothing
// in the loop reads them.
thread_local sigjmp_buf* volatile busErrorJump = nullptr;

void OnBusError(int signal) {
  if (busErrorJump != nullptr) siglongjmp(*busErrorJump, 1);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

BusErrorGuard::BusErrorGuard() {
  struct sigaction action {};
  action.sa_handler = OnBusError;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &previous_);
}

BusErrorGuard::~BusErrorGuard() { sigaction(SIGBUS, &previous_, nullptr); }

std::optional<WordSum> SumMapped(const std::uint8_t* map, std::uint64_t offset, std::uint64_t size) {
  sigjmp_buf jump;
  if (sigsetjmp(jump, 1) != 0) {
    busErrorJump = nullptr;
    return std::nullopt;
  }
  busErrorJump = &jump;
  WordSum sum;
  constexpr std::uint64_t kPiece = std::uint64_t(1) << 30;
  for (std::uint64_t done = 0; done < size; done += kPiece)
    sum += SumWords(offset + done, map + done, std::size_t(std::min(size - done, kPiece)));
  busErrorJump = nullptr;
  return sum;
}

}  // namespace runpack
