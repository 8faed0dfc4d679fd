// What the packer needs from the system it runs on, behind one interface, so
// that everything else is the same code on Linux and on Windows: file
// metadata, reading, writing through a temporary file, the local time zone,
// code page conversions and the console. The layers in posix/ and windows/
// implement it, file for file in the same shape, and what both do alike lives
// once beside this header (interrupts, temporaries); every failure is an
// Error that names the path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pack/image/word_sum.h"
#include "pack/packer.h"

namespace runpack {

// Files move in pieces of this size, through one buffer of this size.
constexpr std::size_t kCopyBufferSize = std::size_t(1) << 20;

}  // namespace runpack

namespace runpack::host {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// Paths and names in messages and in the library are UTF-8 (on Linux, the
// bytes as they are).
std::string PathText(const fs::path& path);
fs::path PathFromUtf8(std::string_view text);

// An Error about subject: "PATH: what".
[[noreturn]] inline void Fail(const fs::path& subject, const std::string& what) {
  throw Error(PathText(subject) + ": " + what);
}

struct FileId {
  std::uint64_t volume = 0, index = 0;
  bool operator==(const FileId&) const = default;
};

enum class Kind { kFile, kFolder, kOther };

struct Metadata {
  Kind kind = Kind::kOther;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // seconds since 1970-01-01 UTC, rounded down
  bool readOnly = false;
  FileId id;
};

// Through symbolic links. A missing file, a dangling link or a loop of links
// is an Error whose message tells them apart.
Metadata StatFollowing(const fs::path& path);
// The same, but nothing at the path is no error.
std::optional<Metadata> StatIfPresent(const fs::path& path);

// What is at a path itself, links not followed.
enum class Presence { kMissing, kFile, kFolder, kLink, kOther };
Presence LookAt(const fs::path& path);

// The names in a folder, without "." and "..", sorted by their bytes.
std::vector<std::string> FolderNames(const fs::path& folder);

// A file open for reading.
class Reader {
 public:
  explicit Reader(const fs::path& path);  // an Error unless it is a file that can be read
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const Metadata& Info() const { return info_; }
  // Up to count bytes at offset: fewer only where the file ends.
  std::size_t ReadAt(std::uint64_t offset, void* buffer, std::size_t count);
  // Tells the system the file is read once from start to end.
  void ExpectSequential();
  const fs::path& Path() const { return path_; }
  std::intptr_t Native() const { return handle_; }

 private:
  fs::path path_;
  std::intptr_t handle_;
  Metadata info_;
};

// Called with the number of bytes just copied.
using CopyTick = std::function<void(std::uint64_t bytes)>;

// A new file that takes the place of `target` only when committed. Until then
// it lives under a temporary name beside the target, held locked (so that no
// other build takes it for a leftover), which a failure, the destructor or
// RemovePendingFiles (from a signal) removes. A target that is a symbolic
// link is written through (as FollowLinks allows): the file beside the link's
// target replaces that, and the link stays. A character device or a pipe (and
// "-", standard output) is written straight, since it cannot be replaced;
// anything else that is no file is an Error. Temporary files that builds of
// the same target left when they were killed are removed first: those no
// build holds, over a minute old.
class PendingFile {
 public:
  explicit PendingFile(const fs::path& target);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  void Write(const void* bytes, std::size_t count);
  // Appends the input's first size bytes, copied inside the kernel without
  // passing through this process; returns how many, fewer than size (often
  // none) only where the system cannot copy that way, and the caller writes
  // the rest. An input that ends early is an Error.
  std::uint64_t CopyInKernel(Reader& in, std::uint64_t size, const CopyTick& tick);
  // Has the sums of count bytes written at offset taken by reading them
  // back, on a thread of its own while writing goes on; only for bytes that
  // CopyInKernel moved (there is none where it moves nothing).
  void SumLater(std::uint64_t offset, std::uint64_t count);
  // Waits for the sums asked of SumLater, in the order asked.
  std::vector<WordSum> TakeLateSums();
  // Overwrites bytes written earlier, at offset; the end stays where it is.
  void WriteAt(std::uint64_t offset, const void* bytes, std::size_t count);
  // Cuts the file back to size bytes (no more than written); writing goes on from there.
  void Truncate(std::uint64_t size);
  // The bytes written so far.
  std::uint64_t Size() const { return size_; }
  // Closes the file and renames it over the target.
  void Commit(bool executable);
  // Empty when the target is written straight.
  const fs::path& TemporaryPath() const { return temporary_; }
  // Whether it is written straight (a device or pipe): nothing written can be
  // gone back to.
  bool Straight() const { return direct_; }

 private:
  struct KernelCopy;  // what the host needs for CopyInKernel and SumLater

  fs::path shown_;  // the target as given, for messages
  fs::path target_, temporary_;
  bool direct_ = false;
  std::intptr_t handle_;
  std::uint64_t size_ = 0;
  std::unique_ptr<KernelCopy> kernel_;
  bool open_ = true, committed_ = false;
};

// Removes the pending file of a write in progress; async-signal-safe.
void RemovePendingFiles() noexcept;

// The folder target lies in ("." for a bare name): where its temporary files go.
inline fs::path FolderOf(const fs::path& target) {
  return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

// How the names of the temporary files and folders written beside target
// begin: ".NAME.runpack-", so that each build knows those of earlier ones.
inline fs::path TemporaryNamePrefix(const fs::path& target) {
  fs::path prefix(".");
  prefix += target.filename();
  prefix += ".runpack-";
  return prefix;
}

// The path a chain of symbolic links at path ends at (which may not exist);
// path itself when it is no link. A link of another user in a folder anyone
// can write to but only owners delete from (sticky, such as /tmp) is an Error
// unless the folder's owner made it: the rule the Linux kernel applies to the
// links it follows (protected_symlinks), applied whatever the system's setting.
fs::path FollowLinks(const fs::path& path);

// ---------------------------------------------------------------------------
// Writing a tree of files, for extraction, through folders held open: each
// name is looked up once, in the folder held, and never through a link, so
// that a folder swapped for a link meanwhile cannot send a write elsewhere.

class NewFile;

class Folder {
 public:
  // The folder at path, which may itself be reached through links.
  explicit Folder(const fs::path& path);
  ~Folder();
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&&) = delete;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // The folder name inside this one: made first if make and missing, else
  // nullopt when missing. A link there, or a file, is an Error.
  std::optional<Folder> Enter(const fs::path& name, bool make) const;
  // A new empty folder inside, named after target's name as TemporaryNamePrefix
  // says, that nothing else uses; private to this user until OpenUp. Gives its name.
  fs::path MakeTemporary(const fs::path& target) const;
  // Gives the folder the permissions a new folder gets, once it is complete.
  void OpenUp() const;
  // Applies the Windows attribute bits to the file name inside: on Windows as
  // they are, elsewhere the read-only bit as the lack of write permission.
  void ApplyAttributes(const fs::path& name, std::uint32_t attributes) const;
  // Renames name inside this folder to toName inside to: a file over a file,
  // or a folder to a name that is missing or an empty folder.
  void Move(const fs::path& name, const Folder& to, const fs::path& toName) const;
  // The folder as named, for messages.
  const fs::path& Path() const { return path_; }

 private:
  friend class NewFile;
  Folder(fs::path path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}

  fs::path path_;
  std::intptr_t handle_;
};

// Creates or truncates a file inside a folder, never through a link.
class NewFile {
 public:
  NewFile(const Folder& folder, const fs::path& name);
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  void Write(const void* bytes, std::size_t count);
  // Sets the last-write time (when given) and closes the file.
  void Finish(std::optional<std::int64_t> modified);

 private:
  fs::path path_;
  std::intptr_t handle_;
};
// Removes a tree we made, whatever its attributes; never fails.
void RemoveTree(const fs::path& path) noexcept;

// ---------------------------------------------------------------------------
// Threads, for deflating on every core (the C++ library of the Windows build
// has no std::thread).

unsigned CoreCount();

// A lock with one condition to wait on.
class Monitor {
 public:
  Monitor();
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  void Lock();
  void Unlock();
  // Holding the lock: lets go of it until NotifyAll (or spuriously), then holds it again.
  void Wait();
  void NotifyAll();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Holds a Monitor's lock while alive.
class Locked {
 public:
  explicit Locked(Monitor& monitor) : monitor_(monitor) { monitor_.Lock(); }
  ~Locked() { monitor_.Unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Monitor& monitor_;
};

// A thread running work; the destructor waits for it to end.
class Thread {
 public:
  explicit Thread(std::function<void()> work);
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---------------------------------------------------------------------------
// The local time zone of this machine, with the rules for each date.

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
std::optional<LocalTime> ToLocalTime(std::int64_t seconds);
std::optional<std::int64_t> FromLocalTime(const LocalTime& local);

// ---------------------------------------------------------------------------
// Code pages. nullopt when some character has no form on the other side.

std::optional<std::string> Utf8ToCodePage(std::string_view utf8, int codePage);
std::optional<std::string> CodePageToUtf8(std::string_view bytes, int codePage);

// ---------------------------------------------------------------------------
// The console.

// The arguments after the program name, in UTF-8.
std::vector<std::string> CommandLineArguments(int argc, char** argv);
// stream 1 is standard output, 2 standard error.
void WriteText(int stream, std::string_view utf8);
// Where the library's warnings go when the caller names no place for them.
inline void WarnOnStandardError(const std::string& message) { WriteText(2, "runpack: warning: " + message + "\n"); }
bool IsTerminal(int stream);
// The width of the terminal on the stream in columns; 0 when unknown.
int TerminalWidth(int stream);
// Whether the terminal has changed its size since the last call (the first
// call starts watching).
bool TerminalResized();
// On Ctrl+C and the like: remove pending files, say "interrupted; nothing was
// written" and exit with 128 + the signal's number (130, 143).
void RemovePendingFilesOnInterrupt();

// While one lives, Ctrl+C and the like only take note, so that the work can
// stop where it checks and clean up after itself.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
};
// The interrupt noted since the guard was made, 0 if none.
int PendingInterrupt();
// Ends the process with the status a shell gives for that interrupt: 128 +
// its number (130 for Ctrl+C, 143 for a termination request).
[[noreturn]] void RaiseInterrupt(int interrupt);

}  // namespace runpack::host
