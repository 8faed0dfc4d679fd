// The POSIX layer's threads: the C++ library's.
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "pack/host/host.h"

namespace runpack::host {

unsigned CoreCount() { return std::max(1u, std::thread::hardware_concurrency()); }

struct Monitor::State {
  std::mutex mutex;
  std::condition_variable_any condition;
};

Monitor::Monitor() : state_(std::make_unique<State>()) {}
Monitor::~Monitor() = default;
void Monitor::Lock() { state_->mutex.lock(); }
void Monitor::Unlock() { state_->mutex.unlock(); }
void Monitor::Wait() { state_->condition.wait(state_->mutex); }
void Monitor::NotifyAll() { state_->condition.notify_all(); }

struct Thread::State {
  std::thread thread;
};

Thread::Thread(std::function<void()> work) : state_(std::make_unique<State>()) {
  state_->thread = std::thread(std::move(work));
}

Thread::~Thread() { state_->thread.join(); }

}  // namespace runpack::host
