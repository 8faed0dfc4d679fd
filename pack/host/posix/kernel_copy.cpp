// Copying inside the kernel. The input's pages go into a pipe by reference
// and from there into the output's page cache, so each byte is copied once,
// as cat does, instead of into this process and out again. The ByteSum still
// needs every byte: a thread of its own reads each copy back from the output
// through a mapping while the next ones are made, so the checksum is taken
// from the very bytes written and the copying never waits for it.
#include "pack/host/posix/kernel_copy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <optional>
#include <utility>

#include "pack/host/posix/layer.h"
#include "pack/host/posix/mapped_sum.h"

namespace runpack::host {

using posix::FailErrno;

namespace {

bool CannotSplice(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// Blocks the signals a thread need not take, for the life of the object, so
// that a thread started meanwhile leaves them to the others.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    for (const int fault : {SIGBUS, SIGSEGV, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) sigdelset(&all, fault);
    pthread_sigmask(SIG_BLOCK, &all, &previous_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

}  // namespace

PendingFile::KernelCopy::~KernelCopy() {
  {
    const std::lock_guard<std::mutex> lock(mutex);
    ranges.clear();
  }
  Stop();
  if (pipe[0] >= 0) close(pipe[0]);
  if (pipe[1] >= 0) close(pipe[1]);
}

void PendingFile::KernelCopy::Stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex);
    closing = true;
  }
  wake.notify_one();
  if (reader.joinable()) reader.join();
}

std::size_t PendingFile::KernelCopy::SpliceOut(int fd, std::size_t count, const fs::path& path) {
  std::size_t moved = 0;
  while (moved < count && spliceOut) {
    const ssize_t put = splice(pipe[0], nullptr, fd, nullptr, count - moved, SPLICE_F_MOVE);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && CannotSplice(errno)) spliceOut = false;
    else if (put < 0) FailErrno(path, "cannot write", errno);
    else moved += std::size_t(put);
  }
  return moved;
}

std::vector<std::uint8_t> PendingFile::KernelCopy::ReadPipe(std::size_t count, const fs::path& path) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t done = 0; done < count;) {
    const ssize_t n = read(pipe[0], bytes.data() + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) FailErrno(path, "cannot write", n < 0 ? errno : EIO);
    done += std::size_t(n);
  }
  return bytes;
}

void PendingFile::KernelCopy::ReadBack(int fd, const fs::path& path) {
  const BusErrorGuard guard;
  for (;;) {
    Range range;
    {
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait(lock, [this] { return closing || !ranges.empty(); });
      if (ranges.empty() || !failure.empty()) return;
      range = ranges.front();
      ranges.pop_front();
    }
    WordSum sum;
    std::string failed;
    try {
      sum = SumRange(fd, range, path);
    } catch (const std::exception& e) {
      failed = e.what();
    }
    const std::lock_guard<std::mutex> lock(mutex);
    if (failed.empty()) sums.push_back(sum);
    else failure = failed;
  }
}

WordSum PendingFile::KernelCopy::SumRange(int fd, Range range, const fs::path& path) {
  // Mapped in pieces, so that a large file needs no address space to match.
  constexpr std::uint64_t kMapPiece = std::uint64_t(64) << 20;
  const std::uint64_t page = std::uint64_t(sysconf(_SC_PAGESIZE));
  WordSum sum;
  for (std::uint64_t done = 0; done < range.count;) {
    const std::uint64_t at = range.offset + done, start = at - at % page;
    const std::uint64_t count = std::min(range.count - done, kMapPiece), length = count + (at - start);
    void* map = mmap(nullptr, std::size_t(length), PROT_READ, MAP_SHARED, fd, off_t(start));
    if (map == MAP_FAILED) {
      sum += SumRead(fd, at, count, path);
    } else {
      const std::optional<WordSum> part = SumMapped(static_cast<const std::uint8_t*>(map) + (at - start), at, count);
      munmap(map, std::size_t(length));
      if (!part) Fail(path, "was cut short while it was being written");
      sum += *part;
    }
    done += count;
  }
  return sum;
}

WordSum PendingFile::KernelCopy::SumRead(int fd, std::uint64_t offset, std::uint64_t count, const fs::path& path) {
  std::vector<std::uint8_t> buffer(std::size_t(256) * 1024);
  WordSum sum;
  for (std::uint64_t done = 0; done < count;) {
    const std::size_t want = std::size_t(std::min<std::uint64_t>(count - done, buffer.size()));
    const ssize_t n = pread(fd, buffer.data(), want, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) FailErrno(path, "cannot read back", errno);
    if (n == 0) Fail(path, "was cut short while it was being written");
    sum += SumWords(offset + done, buffer.data(), std::size_t(n));
    done += std::uint64_t(n);
  }
  return sum;
}

std::uint64_t PendingFile::CopyInKernel(Reader& in, std::uint64_t size, const CopyTick& tick) {
  // Sums are read back from the output, which a device or pipe cannot give.
  if (direct_) return 0;
  if (!kernel_) {
    auto k = std::make_unique<KernelCopy>();
    if (pipe2(k->pipe, O_CLOEXEC) != 0) return 0;
    fcntl(k->pipe[1], F_SETPIPE_SZ, 1 << 20);
    const int pipeSize = fcntl(k->pipe[1], F_GETPIPE_SZ);
    if (pipeSize < 2 * 4096) return 0;
    k->piece = std::uint64_t(pipeSize) / 2;
    kernel_ = std::move(k);
  }
  KernelCopy& k = *kernel_;
  std::uint64_t done = 0;
  while (done < size && k.spliceOut) {
    loff_t from = loff_t(done);
    const std::uint64_t want = std::min(size - done, k.piece - size_ % k.piece);
    const ssize_t got = splice(int(in.Native()), &from, k.pipe[1], nullptr, std::size_t(want), SPLICE_F_MOVE);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && done == 0 && CannotSplice(errno)) break;
    if (got < 0) FailErrno(in.Path(), "cannot read", errno);
    if (got == 0) Fail(in.Path(), "became shorter while it was being packed");
    const std::size_t moved = k.SpliceOut(int(handle_), std::size_t(got), shown_);
    size_ += moved;
    if (moved < std::size_t(got)) {
      // The file takes no spliced pages: what is in the pipe is written as usual.
      const std::vector<std::uint8_t> rest = k.ReadPipe(std::size_t(got) - moved, shown_);
      Write(rest.data(), rest.size());
    }
    done += std::uint64_t(got);
    if (tick) tick(std::uint64_t(got));
  }
  return done;
}

void PendingFile::SumLater(std::uint64_t offset, std::uint64_t count) {
  if (!kernel_) Fail(temporary_, "nothing was copied to sum later");
  KernelCopy& k = *kernel_;
  if (!k.reader.joinable()) {
    const SignalsBlocked blocked;
    k.closing = false;
    k.reader = std::thread([&k, fd = int(handle_), path = shown_] { k.ReadBack(fd, path); });
  }
  {
    const std::lock_guard<std::mutex> lock(k.mutex);
    k.ranges.push_back({offset, count});
  }
  k.wake.notify_one();
}

std::vector<WordSum> PendingFile::TakeLateSums() {
  if (!kernel_) return {};
  KernelCopy& k = *kernel_;
  k.Stop();
  if (!k.failure.empty()) throw Error(k.failure);
  return std::exchange(k.sums, {});
}

}  // namespace runpack::host
