// The Windows layer's threads, since the C++ library of the cross build has
// no std::thread: slim reader/writer locks, condition variables and CreateThread.
#include "pack/host/windows/layer.h"

#include <functional>
#include <memory>
#include <utility>

namespace runpack::host {

unsigned CoreCount() {
  const DWORD count = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  // A count of 0 means the call failed; one core is then assumed.
  return count > 0 ? unsigned(count) : 1u;
}

struct Monitor::State {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE condition = CONDITION_VARIABLE_INIT;
};

Monitor::Monitor() : state_(std::make_unique<State>()) {}
Monitor::~Monitor() = default;
void Monitor::Lock() { AcquireSRWLockExclusive(&state_->lock); }
void Monitor::Unlock() { ReleaseSRWLockExclusive(&state_->lock); }
// The caller must hold the lock: it is released during the sleep and held again on return. Wakes
// can be spurious, so the awaited condition needs checking again.
void Monitor::Wait() { SleepConditionVariableSRW(&state_->condition, &state_->lock, INFINITE, 0); }
void Monitor::NotifyAll() { WakeAllConditionVariable(&state_->condition); }

struct Thread::State {
  std::function<void()> work;
  HANDLE handle = nullptr;
};

namespace {

DWORD WINAPI RunThread(void* state) {
  static_cast<std::function<void()>*>(state)->operator()();
  return 0;
}

}  // namespace

Thread::Thread(std::function<void()> work) : state_(std::make_unique<State>()) {
  // Stored before the thread starts, because RunThread gets the address of this copy in the
  // heap-allocated State.
  state_->work = std::move(work);
  state_->handle = CreateThread(nullptr, 0, RunThread, &state_->work, 0, nullptr);
  // Throwing from the constructor skips the destructor, so no wait on a null handle follows.
  if (state_->handle == nullptr) throw Error("cannot start a thread: " + std::to_string(GetLastError()));
}

Thread::~Thread() {
  // The wait comes first: work lives in state_, which must outlast the thread running it.
  WaitForSingleObject(state_->handle, INFINITE);
  CloseHandle(state_->handle);
}

}  // namespace runpack::host
