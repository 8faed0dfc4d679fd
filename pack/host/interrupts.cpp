// Plain storage and lock-free atomics only: the handlers that read these run
// inside a signal on POSIX and on a thread of their own on Windows.
#include "pack/host/interrupts.h"

#include <atomic>
#include <cstring>

namespace runpack::host {

namespace {

// PATH_MAX on Linux; the longest path the wide functions take on Windows.
constexpr std::size_t kPendingPathSize = kWindows ? 32768 : 4096;
fs::path::value_type pendingPath[kPendingPathSize];
std::atomic<int> pendingSet{0};
std::atomic<int> writingStraight{0};
std::atomic<int> noted{0};

static_assert(std::atomic<int>::is_always_lock_free, "what a signal handler reads must be lock-free");

}  // namespace

void NotePendingFile(const fs::path& temporary) {
  const fs::path::string_type& text = temporary.native();
  if (text.size() >= kPendingPathSize) return;
  std::memcpy(pendingPath, text.c_str(), (text.size() + 1) * sizeof(fs::path::value_type));
  pendingSet = 1;
}

void ForgetPendingFile() { pendingSet = 0; }

const fs::path::value_type* TakePendingFile() noexcept { return pendingSet.exchange(0) == 1 ? pendingPath : nullptr; }

void NoteWritingStraight(bool straight) { writingStraight = straight ? 1 : 0; }

const char* InterruptedText() noexcept {
  return writingStraight ? "runpack: interrupted\n" : "runpack: interrupted; nothing was written\n";
}

void NoteInterrupt(int interrupt) noexcept { noted = interrupt; }

int PendingInterrupt() { return noted; }

}  // namespace runpack::host
