// The host layer on Linux and other POSIX systems: file descriptors, stat(),
// iconv for the code pages, and copies of large inputs inside the kernel.
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "archive/payload_layout.h"
#include "pack/copy.h"
#include "pack/host.h"
#include "pack/packer.h"

namespace runpack::host {

namespace {

// Every failure leaves this layer as an Error of the form "PATH: what", so callers need no error
// codes of their own.
[[noreturn]] void Fail(const fs::path& subject, const std::string& what) {
  throw Error(PathText(subject) + ": " + what);
}

// The system's text for the error; safe on any thread, unlike strerror.
[[noreturn]] void FailErrno(const fs::path& subject, const std::string& doing, int error) {
  Fail(subject, doing + ": " + std::generic_category().message(error));
}

// Writes all count bytes to fd, at offset when given, else where it stands.
void WriteAll(int fd, const void* bytes, std::size_t count, std::optional<std::uint64_t> offset,
              const fs::path& path) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = offset ? pwrite(fd, p + done, count - done, off_t(*offset + done))
                             : write(fd, p + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) FailErrno(path, "cannot write", errno);
    done += std::size_t(n);
  }
}

Metadata FromStat(const struct stat& st) {
  Metadata m;
  m.kind = S_ISREG(st.st_mode) ? Kind::kFile : S_ISDIR(st.st_mode) ? Kind::kFolder : Kind::kOther;
  m.size = std::uint64_t(st.st_size);
  // The nanoseconds in st_mtim are never negative, so dropping them rounds down before 1970 as
  // well: half a second before the epoch is -1 second plus 500000000 ns and gives -1.
  m.modified = std::int64_t(st.st_mtim.tv_sec);
  // Only the owner's write bit counts here, not whether this process could write the file.
  m.readOnly = (st.st_mode & S_IWUSR) == 0;
  m.id = {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
  return m;
}

// The one pending file, kept where a signal handler can reach it without
// allocating.
char pendingPath[4096];
volatile std::sig_atomic_t pendingSet = 0;

// The path is copied first and the flag set last, since the handler takes the flag as word that
// the path is complete. A path that does not fit with its terminating zero is not registered; then
// only the PendingFile destructor removes the file.
void SetPending(const std::string& path) {
  if (path.size() >= sizeof pendingPath) return;
  std::memcpy(pendingPath, path.c_str(), path.size() + 1);
  pendingSet = 1;
}

void ClearPending() { pendingSet = 0; }

// Whether the write in progress goes straight to a device or pipe, which
// may have taken some of it.
volatile std::sig_atomic_t writingStraight = 0;

// Runs inside a signal handler, so it keeps to async-signal-safe calls: unlink, write and _exit,
// with message lengths fixed at compile time. For SIGINT, which is 2, the status is 130.
void OnSignal(int signal) {
  RemovePendingFiles();
  static const char kNothing[] = "runpack: interrupted; nothing was written\n";
  static const char kSome[] = "runpack: interrupted\n";
  if (writingStraight) {
    if (write(2, kSome, sizeof kSome - 1) < 0) {}
  } else if (write(2, kNothing, sizeof kNothing - 1) < 0) {
  }
  _exit(128 + signal);
}

// A build's temporary file is no one else's to remove for as long as that
// build has it open: it holds a lock on it (an open file description's own,
// seen by every process on the machine and, through the file system, by
// other machines sharing the folder) until it is renamed or removed.
bool LockWhole(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Younger than this, a temporary file that no lock holds may still be a build's
// that has not locked it yet, or one on a file system whose locks do not reach here.
constexpr time_t kStaleSeconds = 60;

// The temporary files that builds of target left when they were killed:
// ".NAME.runpack-PID-XXXXXX" beside it that no build holds locked, untouched
// for a minute, whose PID runs no process here (which also spares a build of
// an earlier runpack that took no lock).
void RemoveStaleTemporaries(const fs::path& target) {
  const fs::path folder = FolderOf(target);
  const std::string prefix = TemporaryNamePrefix(target).string();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return;  // the temporary file's creation will say why
  const time_t now = time(nullptr);
  while (const dirent* d = readdir(dir.get())) {
    const std::string name = d->d_name;
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    const std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos || rest.size() != dash + 7 ||
        rest.find_first_not_of("0123456789") != dash)
      continue;
    const long pid = std::strtol(rest.c_str(), nullptr, 10);
    if (pid <= 0 || pid == long(getpid()) || kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
    const int at = dirfd(dir.get());
    struct stat seen, st;
    if (fstatat(at, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode) ||
        seen.st_mtim.tv_sec > now - kStaleSeconds)
      continue;
    const int fd = openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // A read lock is refused while a build holds its write lock.
    if (fstat(fd, &st) == 0 && st.st_dev == seen.st_dev && st.st_ino == seen.st_ino && LockWhole(fd, F_RDLCK))
      unlinkat(at, name.c_str(), 0);
    close(fd);
  }
}

}  // namespace

std::string PathText(const fs::path& path) { return path.string(); }

fs::path PathFromUtf8(std::string_view text) { return fs::path(std::string(text)); }

Metadata StatFollowing(const fs::path& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return FromStat(st);
  // Kept at once, because the lstat below overwrites errno and the last message must give the
  // reason of the first call.
  const int error = errno;
  struct stat link;
  if (error == ELOOP) Fail(path, "symbolic link loop (too many levels of symbolic links)");
  // stat reports ENOENT both for a missing file and for a link to nowhere; lstat, which looks at
  // the link itself, tells the two apart.
  if (error == ENOENT && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
    Fail(path, "symbolic link to a file that does not exist");
  FailErrno(path, "cannot read", error);
}

std::optional<Metadata> StatIfPresent(const fs::path& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return FromStat(st);
  // A link to nowhere gives ENOENT too and so counts as absent. Any other failure goes through
  // StatFollowing for its wording, which asks the system again.
  if (errno == ENOENT) return std::nullopt;
  return StatFollowing(path);
}

Presence LookAt(const fs::path& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is no folder, so nothing can exist at the path
    // itself.
    if (errno == ENOENT || errno == ENOTDIR) return Presence::kMissing;
    FailErrno(path, "cannot read", errno);
  }
  if (S_ISLNK(st.st_mode)) return Presence::kLink;
  if (S_ISDIR(st.st_mode)) return Presence::kFolder;
  if (S_ISREG(st.st_mode)) return Presence::kFile;
  return Presence::kOther;
}

std::vector<std::string> FolderNames(const fs::path& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) FailErrno(folder, "cannot open folder", errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno untouched at the end;
    // clearing it before each call is what tells them apart.
    errno = 0;
    const dirent* d = readdir(dir.get());
    if (d == nullptr) {
      if (errno != 0) FailErrno(folder, "cannot read folder", errno);
      break;
    }
    const std::string name = d->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------

Reader::Reader(const fs::path& path) : path_(path), handle_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (handle_ < 0) FailErrno(path, "cannot open", errno);
  struct stat st;
  // Asked of the open descriptor, not of the path, so the metadata describes the very file that
  // will be read even if the path is replaced meanwhile. The destructor does not run when a
  // constructor throws, hence the close before each Fail below.
  if (fstat(int(handle_), &st) != 0) {
    const int error = errno;
    close(int(handle_));
    FailErrno(path, "cannot read", error);
  }
  info_ = FromStat(st);
  if (info_.kind != Kind::kFile) {
    close(int(handle_));
    Fail(path, "not a file");
  }
}

Reader::~Reader() { close(int(handle_)); }

std::size_t Reader::ReadAt(std::uint64_t offset, void* buffer, std::size_t count) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    // pread takes its position as an argument and leaves the descriptor's own alone, so reads need
    // not be in order. An offset at or past the end returns 0 bytes.
    const ssize_t n = pread(int(handle_), p + done, count - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) FailErrno(path_, "cannot read", errno);
    if (n == 0) break;
    done += std::size_t(n);
  }
  return done;
}

// A length of 0 stands for the whole file. This is only a hint, so its result is ignored.
void Reader::ExpectSequential() { posix_fadvise(int(handle_), 0, 0, POSIX_FADV_SEQUENTIAL); }

// ---------------------------------------------------------------------------

namespace {

// The rule the kernel applies to links it follows (protected_symlinks): in a
// folder anyone may write to and only owners may delete from (sticky, as /tmp
// is), a link is followed only for its owner or when the folder's owner made
// it. The packer follows the output's links itself, so it applies the rule
// itself, whatever the system's setting: otherwise another user could plant
// a link under the output's name and have a build replace any file of ours.
void CheckLinkOwner(const fs::path& link, const struct stat& st, const fs::path& shown) {
  if (st.st_uid == geteuid()) return;
  struct stat folder;
  if (stat(FolderOf(link).c_str(), &folder) != 0) FailErrno(FolderOf(link), "cannot read", errno);
  const bool shared = (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
  if (!shared || folder.st_uid == st.st_uid) return;
  Fail(shown, (link == shown ? std::string("is a symbolic link") : "leads through the symbolic link " + PathText(link)) +
                  " of another user (uid " + std::to_string(st.st_uid) + ") in " + PathText(FolderOf(link)) +
                  ", a folder anyone can write to (sticky and world-writable); runpack does not write through "
                  "a link someone else may have planted (remove it or write elsewhere)");
}

}  // namespace

fs::path FollowLinks(const fs::path& path) {
  fs::path at = path;
  for (int level = 0; level < 40; ++level) {
    struct stat st;
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    CheckLinkOwner(at, st, path);
    std::string target(std::size_t(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = readlink(at.c_str(), target.data(), target.size());
    if (n < 0) FailErrno(path, "cannot read the symbolic link", errno);
    target.resize(std::size_t(n));
    at = target[0] == '/' ? fs::path(target) : at.parent_path() / target;
  }
  Fail(path, "symbolic link loop (too many levels of symbolic links)");
}

PendingFile::PendingFile(const fs::path& target) : shown_(target), target_(target) {
  // Through a link to where the file is, so that the link stays a link.
  if (target != "-") target_ = FollowLinks(target);
  struct stat st;
  const bool present = target != "-" && stat(target_.c_str(), &st) == 0;
  if (target == "-" || (present && !S_ISREG(st.st_mode))) {
    if (present && S_ISDIR(st.st_mode)) Fail(target, "is a folder");
    if (present && !S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode))
      Fail(target, "is neither a file nor a character device or pipe, which are all runpack writes to");
    // Written in place: a device or pipe cannot be replaced, and must not be.
    const int fd = target == "-" ? fcntl(1, F_DUPFD_CLOEXEC, 3)
                                 : open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) FailErrno(target, "cannot open", errno);
    handle_ = fd;
    direct_ = true;
    writingStraight = 1;
    return;
  }
  RemoveStaleTemporaries(target_);
  const fs::path folder = FolderOf(target_);
  std::string temp = (folder / (TemporaryNamePrefix(target_).string() + std::to_string(getpid()) + "-XXXXXX")).string();
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) FailErrno(target, "cannot create a temporary file in " + folder.string(), errno);
  // Where the file system keeps no locks, its age and name still guard it.
  LockWhole(fd, F_WRLCK);
  handle_ = fd;
  temporary_ = temp;
  SetPending(temp);
}

PendingFile::~PendingFile() {
  // Joins the read-back thread first: it uses the descriptor number, which the system may give to
  // another file once it is closed.
  kernel_.reset();
  if (direct_) writingStraight = 0;
  if (committed_) return;
  if (open_) close(int(handle_));
  if (direct_) return;
  // Also reached when Commit closed the file but could not rename it: open_ is false then, so the
  // descriptor is not closed twice, and the temporary file still goes.
  unlink(temporary_.c_str());
  ClearPending();
}

// Failures name the output as given: the temporary file is no name the user knows.
void PendingFile::Write(const void* bytes, std::size_t count) {
  WriteAll(int(handle_), bytes, count, std::nullopt, shown_);
  size_ += count;
}

// ---------------------------------------------------------------------------
// Copying inside the kernel. The input's pages go into a pipe by reference
// and from there into the output's page cache, so each byte is copied once,
// as cat does, instead of into this process and out again. The ByteSum still
// needs every byte: a thread of its own reads each copy back from the output
// through a mapping while the next ones are made, so the checksum is taken
// from the very bytes written and the copying never waits for it.

namespace {

// These errors say that this kind of file cannot be spliced, not that reading or writing failed,
// so the caller can fall back to ordinary writes.
bool CannotSplice(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// Blocks the signals a thread need not take, for the life of the object, so
// that a thread started meanwhile leaves them to the others.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    // Faults are raised on the thread that causes them and must stay deliverable; SIGBUS above
    // all, which reading a mapping raises when the file has become shorter.
    for (const int fault : {SIGBUS, SIGSEGV, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) sigdelset(&all, fault);
    // A new thread inherits the mask of the thread that starts it, so blocking here, around the
    // start, covers it from its first instruction. The destructor puts back the earlier mask,
    // whatever it was.
    pthread_sigmask(SIG_BLOCK, &all, &previous_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

}  // namespace

// Shared by the writing thread and the read-back thread. The mutex guards ranges, sums, closing
// and failure while the thread runs; pipe, piece and spliceOut belong to the writing thread alone.
// The thread holds a reference to this object, so it must stay at one address until Stop has
// joined.
struct PendingFile::KernelCopy {
  struct Range {
    std::uint64_t offset, count;
  };

  int pipe[2] = {-1, -1};
  // Pieces end on multiples of this in the output, so that the page cache
  // takes them in large pages; half the pipe, so a piece that starts inside a
  // page still fits.
  std::uint64_t piece = 0;
  // Turns false for good once the output refuses spliced pages; CopyInKernel then moves nothing
  // more.
  bool spliceOut = true;

  std::thread reader;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Range> ranges;
  std::vector<WordSum> sums;
  bool closing = false;
  std::string failure;

  ~KernelCopy() {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      // On destruction the sums are no longer wanted: dropping the waiting ranges means that Stop
      // waits only for the one being read.
      ranges.clear();
    }
    Stop();
    if (pipe[0] >= 0) close(pipe[0]);
    if (pipe[1] >= 0) close(pipe[1]);
  }

  // Lets the thread finish the ranges still queued, then joins it; without a running thread it
  // does nothing more than set the flag.
  void Stop() {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      closing = true;
    }
    wake.notify_one();
    if (reader.joinable()) reader.join();
  }

  // Moves up to count bytes from the pipe to the end of fd; fewer only where
  // fd takes no spliced pages, and from then on none.
  std::size_t SpliceOut(int fd, std::size_t count, const fs::path& path) {
    std::size_t moved = 0;
    while (moved < count && spliceOut) {
      // With a null offset the output's own position is used and moved on, so an ordinary Write
      // afterwards continues exactly where the splice stopped.
      const ssize_t put = splice(pipe[0], nullptr, fd, nullptr, count - moved, SPLICE_F_MOVE);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && CannotSplice(errno)) spliceOut = false;
      else if (put < 0) FailErrno(path, "cannot write", errno);
      else moved += std::size_t(put);
    }
    return moved;
  }

  // The next count bytes in the pipe.
  std::vector<std::uint8_t> ReadPipe(std::size_t count, const fs::path& path) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t done = 0; done < count;) {
      const ssize_t n = read(pipe[0], bytes.data() + done, count - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) FailErrno(path, "cannot write", n < 0 ? errno : EIO);
      done += std::size_t(n);
    }
    return bytes;
  }

  // Runs on the thread of its own; path names the file in a failure.
  void ReadBack(int fd, const fs::path& path) {
    const BusErrorGuard guard;
    for (;;) {
      Range range;
      {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [this] { return closing || !ranges.empty(); });
        // While closing, the thread still works through what is queued and leaves only when that
        // is empty. After a failure it stops early, since TakeLateSums throws and the remaining
        // sums have no use.
        if (ranges.empty() || !failure.empty()) return;
        range = ranges.front();
        ranges.pop_front();
      }
      WordSum sum;
      std::string failed;
      // Done without the lock, so SumLater never waits for a read. An exception leaving a thread
      // would end the process, so its text is kept for TakeLateSums to throw on the caller's
      // thread.
      try {
        sum = SumRange(fd, range, path);
      } catch (const std::exception& e) {
        failed = e.what();
      }
      const std::lock_guard<std::mutex> lock(mutex);
      // One thread takes the ranges from the front and appends here, which keeps the sums in the
      // order they were asked for.
      if (failed.empty()) sums.push_back(sum);
      else failure = failed;
    }
  }

  static WordSum SumRange(int fd, Range range, const fs::path& path) {
    // Mapped in pieces, so that a large file needs no address space to match.
    constexpr std::uint64_t kMapPiece = std::uint64_t(64) << 20;
    const std::uint64_t page = std::uint64_t(sysconf(_SC_PAGESIZE));
    WordSum sum;
    for (std::uint64_t done = 0; done < range.count;) {
      // mmap needs an offset on a page boundary. With pages of 4096, at = 10000 gives start 8192;
      // the mapping is 1808 bytes longer than count, and those are skipped below.
      const std::uint64_t at = range.offset + done, start = at - at % page;
      const std::uint64_t count = std::min(range.count - done, kMapPiece), length = count + (at - start);
      void* map = mmap(nullptr, std::size_t(length), PROT_READ, MAP_SHARED, fd, off_t(start));
      if (map == MAP_FAILED) {
        sum += SumRead(fd, at, count, path);
      } else {
        const std::optional<WordSum> part = SumMapped(static_cast<const std::uint8_t*>(map) + (at - start), at, count);
        // Unmapped before the result is looked at, so that the throw below leaves no mapping
        // behind.
        munmap(map, std::size_t(length));
        if (!part) Fail(path, "was cut short while it was being written");
        sum += *part;
      }
      done += count;
    }
    return sum;
  }

  // The same through reads, for a file that cannot be mapped.
  static WordSum SumRead(int fd, std::uint64_t offset, std::uint64_t count, const fs::path& path) {
    std::vector<std::uint8_t> buffer(std::size_t(256) * 1024);
    WordSum sum;
    for (std::uint64_t done = 0; done < count;) {
      const std::size_t want = std::size_t(std::min<std::uint64_t>(count - done, buffer.size()));
      // The descriptor is shared with the thread that is appending; pread does not move its
      // position, where read would shift the place of the next write.
      const ssize_t n = pread(fd, buffer.data(), want, off_t(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) FailErrno(path, "cannot read back", errno);
      if (n == 0) Fail(path, "was cut short while it was being written");
      sum += SumWords(offset + done, buffer.data(), std::size_t(n));
      done += std::uint64_t(n);
    }
    return sum;
  }
};

// Copies in a loop of two steps, input to pipe and pipe to output, and empties the pipe before
// each new round. Where the system cannot do it at all the result is 0. If only the output
// refuses, the piece already in the pipe is written by Write and counted, so the caller resumes at
// the returned offset.
std::uint64_t PendingFile::CopyInKernel(Reader& in, std::uint64_t size, const CopyTick& tick) {
  // Sums are read back from the output, which a device or pipe cannot give.
  if (direct_) return 0;
  if (!kernel_) {
    auto k = std::make_unique<KernelCopy>();
    if (pipe2(k->pipe, O_CLOEXEC) != 0) return 0;
    // Asks for a pipe of 1 MiB; a refusal does no harm, as the size actually in force is read back
    // next.
    fcntl(k->pipe[1], F_SETPIPE_SZ, 1 << 20);
    const int pipeSize = fcntl(k->pipe[1], F_GETPIPE_SZ);
    if (pipeSize < 2 * 4096) return 0;
    k->piece = std::uint64_t(pipeSize) / 2;
    // Stored only once the pipe is ready, so a kernel_ that is set always has a usable pipe and a
    // piece above 0.
    kernel_ = std::move(k);
  }
  KernelCopy& k = *kernel_;
  std::uint64_t done = 0;
  while (done < size && k.spliceOut) {
    loff_t from = loff_t(done);
    // The first piece only reaches the next boundary in the output. With a piece of 524288 and
    // size_ at 100000 it is 424288 bytes, and from then on full pieces until the rest is smaller.
    const std::uint64_t want = std::min(size - done, k.piece - size_ % k.piece);
    const ssize_t got = splice(int(in.Native()), &from, k.pipe[1], nullptr, std::size_t(want), SPLICE_F_MOVE);
    if (got < 0 && errno == EINTR) continue;
    // Only before the first byte does such an error mean that splicing is unsupported here; later
    // the same error is a real failure to read.
    if (got < 0 && done == 0 && CannotSplice(errno)) break;
    if (got < 0) FailErrno(in.Path(), "cannot read", errno);
    // 0 bytes means the end of the input, although size promised more.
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

// Starts the thread on first use, and again after TakeLateSums has ended it. A range is read at
// some later moment, so its bytes must already be written and must not be changed until
// TakeLateSums returns.
void PendingFile::SumLater(std::uint64_t offset, std::uint64_t count) {
  if (!kernel_) Fail(temporary_, "nothing was copied to sum later");
  KernelCopy& k = *kernel_;
  if (!k.reader.joinable()) {
    const SignalsBlocked blocked;
    // No lock needed: no reader thread exists at this point.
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
  // After the join nothing else touches failure or sums, so both are read without the lock. The
  // exchange leaves an empty list for the next round.
  k.Stop();
  if (!k.failure.empty()) throw Error(k.failure);
  return std::exchange(k.sums, {});
}

void PendingFile::WriteAt(std::uint64_t offset, const void* bytes, std::size_t count) {
  if (direct_) Fail(shown_, "cannot go back to rewrite bytes of a device or pipe");
  WriteAll(int(handle_), bytes, count, offset, shown_);
}

void PendingFile::Truncate(std::uint64_t size) {
  // ftruncate does not move the write position; without the lseek the next Write would go to the
  // old end and leave a gap of zeros.
  if (ftruncate(int(handle_), off_t(size)) != 0 || lseek(int(handle_), off_t(size), SEEK_SET) < 0)
    FailErrno(shown_, "cannot cut back", errno);
  size_ = size;
}

void PendingFile::Commit(bool executable) {
  kernel_.reset();
  if (direct_) {
    open_ = false;
    // Set before the close, so that the destructor does not close the descriptor a second time
    // when this one fails.
    committed_ = true;
    if (close(int(handle_)) != 0) FailErrno(shown_, "cannot write", errno);
    return;
  }
  // mkostemp creates the file for its owner alone (0600), so the final permissions are set here,
  // whatever the umask.
  if (fchmod(int(handle_), executable ? 0755 : 0644) != 0) FailErrno(shown_, "cannot set permissions", errno);
  open_ = false;
  // Some file systems report a failed write only at close, so it comes before the rename: the old
  // target is replaced only by a file known to have closed well.
  if (close(int(handle_)) != 0) FailErrno(shown_, "cannot write", errno);
  if (rename(temporary_.c_str(), target_.c_str()) != 0)
    FailErrno(shown_, "cannot rename the finished file to it", errno);
  committed_ = true;
  ClearPending();
}

void RemovePendingFiles() noexcept {
  if (pendingSet) {
    unlink(pendingPath);
    pendingSet = 0;
  }
}

// ---------------------------------------------------------------------------

Folder::Folder(const fs::path& path)
    : path_(path), handle_(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (handle_ < 0) FailErrno(path, "cannot open the folder", errno);
}

Folder::Folder(Folder&& other) noexcept : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

Folder::~Folder() {
  if (handle_ >= 0) close(int(handle_));
}

std::optional<Folder> Folder::Enter(const fs::path& name, bool make) const {
  const fs::path path = path_ / name;
  if (make && mkdirat(int(handle_), name.c_str(), 0777) != 0 && errno != EEXIST)
    FailErrno(path, "cannot create the folder", errno);
  const int fd = openat(int(handle_), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return Folder(path, fd);
  const int error = errno;
  if (error == ENOENT && !make) return std::nullopt;
  // Linux says ENOTDIR for a link as for a file.
  struct stat st;
  if (error == ELOOP || (error == ENOTDIR && fstatat(int(handle_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISLNK(st.st_mode)))
    Fail(path, "is a symbolic link; runpack does not write through links");
  if (error == ENOTDIR) Fail(path, "cannot create the folder: a file of that name is in the way");
  FailErrno(path, "cannot open the folder", error);
}

fs::path Folder::MakeTemporary(const fs::path& target) const {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint8_t random[6];
    if (getrandom(random, sizeof random, 0) != ssize_t(sizeof random))
      FailErrno(path_, "cannot choose a temporary name", errno);
    std::string name = TemporaryNamePrefix(target).string();
    for (const std::uint8_t r : random) name += kLetters[r % (sizeof kLetters - 1)];
    // Private (0700): nobody else looks in while it fills.
    if (mkdirat(int(handle_), name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) FailErrno(path_ / target, "cannot create a temporary folder in " + PathText(path_), errno);
  }
  Fail(path_ / target, "cannot create a temporary folder in " + PathText(path_) + ": every name tried is taken");
}

void Folder::OpenUp() const {
  // It becomes the target, so it gets the permissions a new folder would.
  const mode_t mask = umask(0);
  umask(mask);
  if (fchmod(int(handle_), 0777 & ~mask) != 0) FailErrno(path_, "cannot set permissions", errno);
}

void Folder::ApplyAttributes(const fs::path& name, std::uint32_t attributes) const {
  if ((attributes & kAttributeReadOnly) == 0) return;
  struct stat st;
  if (fstatat(int(handle_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) FailErrno(path_ / name, "cannot read", errno);
  if (!S_ISREG(st.st_mode)) Fail(path_ / name, "is no longer the file extracted there");
  if (fchmodat(int(handle_), name.c_str(), st.st_mode & 07555, 0) != 0)
    FailErrno(path_ / name, "cannot make it read-only", errno);
}

void Folder::Move(const fs::path& name, const Folder& to, const fs::path& toName) const {
  if (renameat(int(handle_), name.c_str(), int(to.handle_), toName.c_str()) != 0)
    FailErrno(to.path_ / toName, "cannot rename " + PathText(path_ / name) + " to it", errno);
}

NewFile::NewFile(const Folder& folder, const fs::path& name)
    : path_(folder.Path() / name),
      handle_(openat(int(folder.handle_), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666)) {
  if (handle_ < 0) FailErrno(path_, "cannot create", errno);
}

NewFile::~NewFile() {
  if (handle_ >= 0) close(int(handle_));
}

void NewFile::Write(const void* bytes, std::size_t count) { WriteAll(int(handle_), bytes, count, std::nullopt, path_); }

void NewFile::Finish(std::optional<std::int64_t> modified) {
  if (modified) {
    // Must come after the last Write, which would set the time anew. The first entry, the access
    // time, is left as it is.
    const timespec times[2] = {{0, UTIME_OMIT}, {time_t(*modified), 0}};
    if (futimens(int(handle_), times) != 0) FailErrno(path_, "cannot set the last-write time", errno);
  }
  const int fd = int(handle_);
  // Cleared before the close, so that a failure there does not make the destructor close the
  // number again.
  handle_ = -1;
  if (close(fd) != 0) FailErrno(path_, "cannot write", errno);
}

void RemoveTree(const fs::path& path) noexcept {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// ---------------------------------------------------------------------------

std::optional<LocalTime> ToLocalTime(std::int64_t seconds) {
  static_assert(sizeof(std::time_t) >= sizeof(std::int64_t), "64-bit time_t");
  const std::time_t t = std::time_t(seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  return LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

std::optional<std::int64_t> FromLocalTime(const LocalTime& l) {
  std::tm local{};
  // struct tm counts years from 1900 and months from 0. mktime carries fields that are out of
  // range over instead of refusing them: 31 April becomes 1 May.
  local.tm_year = l.year - 1900;
  local.tm_mon = l.month - 1;
  local.tm_mday = l.day;
  local.tm_hour = l.hour;
  local.tm_min = l.minute;
  local.tm_sec = l.second;
  local.tm_isdst = -1;  // whatever applies on that date
  errno = 0;
  const std::time_t t = std::mktime(&local);
  // -1 is also a valid time, one second before 1970 UTC, so only errno, cleared above, marks a
  // failure.
  if (t == std::time_t(-1) && errno != 0) return std::nullopt;
  return std::int64_t(t);
}

// ---------------------------------------------------------------------------

namespace {

// One open conversion per direction and code page, kept for the process:
// opening one costs more than converting a name.
class Converters {
 public:
  ~Converters() {
    for (const auto& [key, handle] : open_) iconv_close(handle);
  }
  iconv_t Get(int codePage, bool toUtf8) {
    const auto key = std::make_pair(codePage, toUtf8);
    const auto it = open_.find(key);
    if (it != open_.end()) return it->second;
    const std::string page = "CP" + std::to_string(codePage);
    const iconv_t handle = toUtf8 ? iconv_open("UTF-8", page.c_str()) : iconv_open(page.c_str(), "UTF-8");
    if (handle == reinterpret_cast<iconv_t>(-1))
      throw Error("this system's iconv cannot convert between UTF-8 and " + page);
    open_.emplace(key, handle);
    return handle;
  }

 private:
  std::map<std::pair<int, bool>, iconv_t> open_;
};

iconv_t Converter(int codePage, bool toUtf8) {
  static Converters converters;
  return converters.Get(codePage, toUtf8);
}

std::optional<std::string> Convert(iconv_t handle, std::string_view in) {
  // Puts the kept handle back into its initial state, since an earlier conversion may have stopped
  // halfway.
  iconv(handle, nullptr, nullptr, nullptr, nullptr);
  std::string out(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t srcLeft = in.size();
  char* dst = out.data();
  std::size_t dstLeft = out.size();
  while (srcLeft > 0) {
    if (iconv(handle, &src, &srcLeft, &dst, &dstLeft) == std::size_t(-1)) {
      // E2BIG only means that the output is full. Anything else is input that is malformed, cut
      // off or without a form on the other side, and gives nullopt.
      if (errno != E2BIG) return std::nullopt;
      const std::size_t used = std::size_t(dst - out.data());
      out.resize(out.size() * 2);
      // The resize may have moved the buffer, so the output pointer is worked out again from the
      // bytes used.
      dst = out.data() + used;
      dstLeft = out.size() - used;
    }
  }
  // A call without input writes whatever closing sequence an encoding with shift states needs;
  // other encodings add nothing.
  if (iconv(handle, nullptr, nullptr, &dst, &dstLeft) == std::size_t(-1)) return std::nullopt;
  out.resize(std::size_t(dst - out.data()));
  return out;
}

}  // namespace

std::optional<std::string> Utf8ToCodePage(std::string_view utf8, int codePage) {
  return Convert(Converter(codePage, false), utf8);
}

std::optional<std::string> CodePageToUtf8(std::string_view bytes, int codePage) {
  return Convert(Converter(codePage, true), bytes);
}

// ---------------------------------------------------------------------------

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

void WriteText(int stream, std::string_view utf8) {
  std::size_t done = 0;
  while (done < utf8.size()) {
    const ssize_t n = write(stream, utf8.data() + done, utf8.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Errors are dropped on purpose, and a result of 0 ends the loop too, which would otherwise
    // never finish.
    if (n <= 0) return;  // nowhere left to say anything
    done += std::size_t(n);
  }
}

bool IsTerminal(int stream) { return isatty(stream) == 1; }

int TerminalWidth(int stream) {
  struct winsize size {};
  if (ioctl(stream, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

namespace {

volatile std::sig_atomic_t resized = 0;

void OnResize(int) { resized = 1; }

}  // namespace

bool TerminalResized() {
  // A static's initializer runs once, so the handler is installed on the first call only.
  // SA_RESTART lets system calls that a resize interrupts carry on.
  static const bool watching = [] {
    struct sigaction action {};
    action.sa_handler = OnResize;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGWINCH, &action, nullptr) == 0;
  }();
  if (!watching || !resized) return false;
  // Several resizes between two calls count as one.
  resized = 0;
  return true;
}

void RemovePendingFilesOnInterrupt() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
}

namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};
volatile std::sig_atomic_t noted = 0;
// The handlers found by InterruptGuard, put back when it goes. There is one set for the process,
// so guards must not nest: an inner one would store Note over the real handlers.
struct sigaction previous[std::size(kInterrupts)];

void Note(int signal) { noted = signal; }

}  // namespace

InterruptGuard::InterruptGuard() {
  noted = 0;
  struct sigaction action {};
  action.sa_handler = Note;
  sigemptyset(&action.sa_mask);
  // Without SA_RESTART a blocking call may return EINTR; the read and write loops above repeat it,
  // so work stops only where it asks PendingInterrupt.
  for (std::size_t i = 0; i < std::size(kInterrupts); ++i) sigaction(kInterrupts[i], &action, &previous[i]);
}

InterruptGuard::~InterruptGuard() {
  for (std::size_t i = 0; i < std::size(kInterrupts); ++i) sigaction(kInterrupts[i], &previous[i], nullptr);
}

int PendingInterrupt() { return noted; }

// _exit runs no destructors and flushes no stdio buffers, so cleaning up has to be finished before
// this call.
void RaiseInterrupt(int interrupt) { _exit(128 + interrupt); }

// ---------------------------------------------------------------------------

unsigned CoreCount() { return std::max(1u, std::thread::hardware_concurrency()); }

struct Monitor::State {
  std::mutex mutex;
  // The _any kind can wait on a bare mutex, as Wait does; std::condition_variable would demand a
  // std::unique_lock.
  std::condition_variable_any condition;
};

Monitor::Monitor() : state_(std::make_unique<State>()) {}
// Defined here because State is an incomplete type in the header, and the unique_ptr needs the
// full one to delete it.
Monitor::~Monitor() = default;
void Monitor::Lock() { state_->mutex.lock(); }
void Monitor::Unlock() { state_->mutex.unlock(); }
void Monitor::Wait() { state_->condition.wait(state_->mutex); }
void Monitor::NotifyAll() { state_->condition.notify_all(); }

struct Thread::State {
  std::thread thread;
};

Thread::Thread(std::function<void()> work) : state_(std::make_unique<State>()) {
  // An exception that escapes work ends the process, so work has to catch its own.
  state_->thread = std::thread(std::move(work));
}

// Blocks until work returns; whatever work waits for must be signalled before the Thread is
// destroyed, and what it refers to must outlive it.
Thread::~Thread() { state_->thread.join(); }

}  // namespace runpack::host
