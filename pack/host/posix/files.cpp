// The POSIX layer's files: metadata by stat(), names in a folder, reading by
// pread(), and the links an output is written through. Paths are the bytes as
// they are; the failures of the whole layer are said here.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "pack/host/posix/layer.h"

namespace runpack::host {

namespace posix {

void FailErrno(const fs::path& subject, const std::string& doing, int error) {
  Fail(subject, doing + ": " + std::generic_category().message(error));
}

void WriteAll(int fd, const void* bytes, std::size_t count, std::optional<std::uint64_t> offset, const fs::path& path) {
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
  m.modified = std::int64_t(st.st_mtim.tv_sec);
  m.readOnly = (st.st_mode & S_IWUSR) == 0;
  m.id = {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
  return m;
}

}  // namespace posix

using posix::FailErrno;
using posix::FromStat;

std::string PathText(const fs::path& path) { return path.string(); }

fs::path PathFromUtf8(std::string_view text) { return fs::path(std::string(text)); }

Metadata StatFollowing(const fs::path& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return FromStat(st);
  const int error = errno;
  struct stat link;
  if (error == ELOOP) Fail(path, "symbolic link loop (too many levels of symbolic links)");
  if (error == ENOENT && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
    Fail(path, "symbolic link to a file that does not exist");
  FailErrno(path, "cannot read", error);
}

std::optional<Metadata> StatIfPresent(const fs::path& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return FromStat(st);
  if (errno == ENOENT) return std::nullopt;
  return StatFollowing(path);
}

Presence LookAt(const fs::path& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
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
    const ssize_t n = pread(int(handle_), p + done, count - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) FailErrno(path_, "cannot read", errno);
    if (n == 0) break;
    done += std::size_t(n);
  }
  return done;
}

void Reader::ExpectSequential() { posix_fadvise(int(handle_), 0, 0, POSIX_FADV_SEQUENTIAL); }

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

}  // namespace runpack::host
