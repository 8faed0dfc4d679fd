// The POSIX layer's tree of new files, for extraction: folders held open by
// descriptor, each name looked up with openat() and O_NOFOLLOW in the one
// above, so that no link met on the way is followed.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "pack/host/posix/layer.h"

namespace runpack::host {

using posix::FailErrno;

// Without O_NOFOLLOW, unlike Enter: the starting folder may itself be reached through a link.
Folder::Folder(const fs::path& path)
    : path_(path), handle_(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (handle_ < 0) FailErrno(path, "cannot open the folder", errno);
}

// The moved-from folder is left with -1, which its destructor skips, so the descriptor is closed
// once.
Folder::Folder(Folder&& other) noexcept : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

Folder::~Folder() {
  if (handle_ >= 0) close(int(handle_));
}

std::optional<Folder> Folder::Enter(const fs::path& name, bool make) const {
  const fs::path path = path_ / name;
  // EEXIST is no failure here: whatever has the name already, folder or not, is judged by the
  // openat below.
  if (make && mkdirat(int(handle_), name.c_str(), 0777) != 0 && errno != EEXIST)
    FailErrno(path, "cannot create the folder", errno);
  const int fd = openat(int(handle_), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return Folder(path, fd);
  const int error = errno;
  // An empty result means only that the folder is missing and was not to be made; other failures
  // throw.
  if (error == ENOENT && !make) return std::nullopt;
  // Linux says ENOTDIR for a link as for a file.
  struct stat st;
  if (error == ELOOP || (error == ENOTDIR && fstatat(int(handle_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISLNK(st.st_mode)))
    Fail(path, "is a symbolic link; runpack does not write through links");
  if (error == ENOTDIR) Fail(path, "cannot create the folder: a file of that name is in the way");
  FailErrno(path, "cannot open the folder", error);
}

// Returns the bare name, to be used relative to this folder, not a full path.
fs::path Folder::MakeTemporary(const fs::path& target) const {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint8_t random[6];
    if (getrandom(random, sizeof random, 0) != ssize_t(sizeof random))
      FailErrno(path_, "cannot choose a temporary name", errno);
    std::string name = TemporaryNamePrefix(target).string();
    // The array's size includes the closing NUL, hence the minus one: 62 letters, so a random byte
    // of 200 picks index 14, 'O'.
    for (const std::uint8_t r : random) name += kLetters[r % (sizeof kLetters - 1)];
    // Private (0700): nobody else looks in while it fills.
    if (mkdirat(int(handle_), name.c_str(), 0700) == 0) return name;
    // Only a name already taken is worth another try; other errors would just repeat.
    if (errno != EEXIST) FailErrno(path_ / target, "cannot create a temporary folder in " + PathText(path_), errno);
  }
  Fail(path_ / target, "cannot create a temporary folder in " + PathText(path_) + ": every name tried is taken");
}

void Folder::OpenUp() const {
  // It becomes the target, so it gets the permissions a new folder would.
  const mode_t mask = umask(0);
  // The umask can be read through this call only by setting it, so it is put back at once. With
  // 022 the folder ends up 0755.
  umask(mask);
  if (fchmod(int(handle_), 0777 & ~mask) != 0) FailErrno(path_, "cannot set permissions", errno);
}

void Folder::ApplyAttributes(const fs::path& name, std::uint32_t attributes) const {
  if ((attributes & kAttributeReadOnly) == 0) return;
  struct stat st;
  if (fstatat(int(handle_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) FailErrno(path_ / name, "cannot read", errno);
  if (!S_ISREG(st.st_mode)) Fail(path_ / name, "is no longer the file extracted there");
  // The mask clears the three write bits and keeps the rest: 0644 becomes 0444, and 0755 becomes
  // 0555.
  if (fchmodat(int(handle_), name.c_str(), st.st_mode & 07555, 0) != 0)
    FailErrno(path_ / name, "cannot make it read-only", errno);
}

// Both names are resolved from the open descriptors, so the move still works if a folder above was
// renamed. A file already at the new name is replaced.
void Folder::Move(const fs::path& name, const Folder& to, const fs::path& toName) const {
  if (renameat(int(handle_), name.c_str(), int(to.handle_), toName.c_str()) != 0)
    FailErrno(to.path_ / toName, "cannot rename " + PathText(path_ / name) + " to it", errno);
}

// An existing file is emptied and reused, but a link under that name makes the open fail.
NewFile::NewFile(const Folder& folder, const fs::path& name)
    : path_(folder.Path() / name),
      handle_(openat(int(folder.handle_), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666)) {
  if (handle_ < 0) FailErrno(path_, "cannot create", errno);
}

// Closes a file that never reached Finish, without reporting errors; the file itself stays on
// disk.
NewFile::~NewFile() {
  if (handle_ >= 0) close(int(handle_));
}

void NewFile::Write(const void* bytes, std::size_t count) { posix::WriteAll(int(handle_), bytes, count, std::nullopt, path_); }

void NewFile::Finish(std::optional<std::int64_t> modified) {
  if (modified) {
    // The first entry is the access time, left as it is; the second is the modification time, in
    // whole seconds. Set after the last Write, which would otherwise update it again.
    const timespec times[2] = {{0, UTIME_OMIT}, {time_t(*modified), 0}};
    if (futimens(int(handle_), times) != 0) FailErrno(path_, "cannot set the last-write time", errno);
  }
  const int fd = int(handle_);
  // Cleared before closing: if the failure below throws, the destructor must not close the same
  // number again.
  handle_ = -1;
  // Some file systems report a failed write only at close, so its result counts as one.
  if (close(fd) != 0) FailErrno(path_, "cannot write", errno);
}

// Links inside the tree are removed themselves, not what they point to.
void RemoveTree(const fs::path& path) noexcept {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace runpack::host
