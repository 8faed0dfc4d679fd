// A file that becomes shorter while it is mapped raises SIGBUS on the first
// page past its new end; the copy catches that and reports the file instead
// of the process dying. Nothing between the jump point and the copy loop has
// a destructor, so leaving the loop by siglongjmp skips no clean-up; the tick
// never touches the mapping, so no fault can leave from inside it.
#include "pack/copy.h"

#include <setjmp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "archive/payload_layout.h"

namespace runpack {

namespace {

thread_local sigjmp_buf* busErrorJump = nullptr;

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

MappedCopy SumAndWriteMapped(int out, const std::uint8_t* map, std::uint64_t size,
                             const std::function<void(std::uint64_t)>& tick) {
  MappedCopy result;
  sigjmp_buf jump;
  if (sigsetjmp(jump, 1) != 0) {
    busErrorJump = nullptr;
    result.shortened = true;
    return result;
  }
  busErrorJump = &jump;
  std::uint32_t sum = 0;
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t n = std::size_t(std::min<std::uint64_t>(size - done, kCopyBufferSize));
    sum += payload::ByteSum(map + done, payload::i32(n));
    for (std::size_t written = 0; written < n;) {
      const ssize_t w = write(out, map + done + written, n - written);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        busErrorJump = nullptr;
        // The kernel reports a missing page of the source as EFAULT.
        if (errno == EFAULT) result.shortened = true;
        else result.writeError = errno;
        return result;
      }
      written += std::size_t(w);
    }
    done += n;
    if (tick) tick(n);
  }
  busErrorJump = nullptr;
  result.sum = sum;
  return result;
}

}  // namespace runpack
