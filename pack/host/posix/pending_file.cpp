// The POSIX layer's outputs: a build's file, written under a temporary name
// beside its target that is renamed over it once complete, or straight into a
// device or pipe; and the temporaries that killed builds left behind.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "pack/host/interrupts.h"
#include "pack/host/posix/kernel_copy.h"
#include "pack/host/posix/layer.h"
#include "pack/host/temporaries.h"

namespace runpack::host {

using posix::FailErrno;

namespace {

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
    const std::string owner(TemporaryOwner<char>(name, prefix, 6));
    if (owner.empty()) continue;
    const long pid = std::strtol(owner.c_str(), nullptr, 10);
    if (pid <= 0 || pid == long(getpid()) || kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
    const int at = dirfd(dir.get());
    struct stat seen, st;
    if (fstatat(at, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode) ||
        seen.st_mtim.tv_sec > now - time_t(kStaleSeconds))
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
    NoteWritingStraight(true);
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
  NotePendingFile(temp);
}

PendingFile::~PendingFile() {
  kernel_.reset();
  if (direct_) NoteWritingStraight(false);
  if (committed_) return;
  if (open_) close(int(handle_));
  if (direct_) return;
  unlink(temporary_.c_str());
  ForgetPendingFile();
}

// Failures name the output as given: the temporary file is no name the user knows.
void PendingFile::Write(const void* bytes, std::size_t count) {
  posix::WriteAll(int(handle_), bytes, count, std::nullopt, shown_);
  size_ += count;
}

void PendingFile::WriteAt(std::uint64_t offset, const void* bytes, std::size_t count) {
  if (direct_) Fail(shown_, "cannot go back to rewrite bytes of a device or pipe");
  posix::WriteAll(int(handle_), bytes, count, offset, shown_);
}

void PendingFile::Truncate(std::uint64_t size) {
  if (ftruncate(int(handle_), off_t(size)) != 0 || lseek(int(handle_), off_t(size), SEEK_SET) < 0)
    FailErrno(shown_, "cannot cut back", errno);
  size_ = size;
}

void PendingFile::Commit(bool executable) {
  kernel_.reset();
  if (direct_) {
    open_ = false;
    committed_ = true;
    if (close(int(handle_)) != 0) FailErrno(shown_, "cannot write", errno);
    return;
  }
  if (fchmod(int(handle_), executable ? 0755 : 0644) != 0) FailErrno(shown_, "cannot set permissions", errno);
  open_ = false;
  if (close(int(handle_)) != 0) FailErrno(shown_, "cannot write", errno);
  if (rename(temporary_.c_str(), target_.c_str()) != 0)
    FailErrno(shown_, "cannot rename the finished file to it", errno);
  committed_ = true;
  ForgetPendingFile();
}

void RemovePendingFiles() noexcept {
  if (const char* path = TakePendingFile()) unlink(path);
}

}  // namespace runpack::host
