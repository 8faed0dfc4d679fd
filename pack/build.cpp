// Building a distributable: decide everything from the inputs' metadata first,
// so that any refusal comes before a byte is written, then stream the files
// into a temporary file beside the output and rename it into place.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>

#include "pack/copy.h"
#include "pack/packer.h"

namespace runpack {

namespace {

using payload::i32;
using payload::u8;


std::string SystemText(int error) { return std::strerror(error); }

[[noreturn]] void Fail(const std::filesystem::path& subject, const std::string& what) {
  throw Error(subject.string() + ": " + what);
}

[[noreturn]] void FailErrno(const std::filesystem::path& subject, const std::string& doing, int error) {
  Fail(subject, doing + ": " + SystemText(error));
}

// Closes a file descriptor at the end of its scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct FileId {
  std::uint64_t device, inode;
  bool operator==(const FileId&) const = default;
};

FileId IdOf(const struct stat& st) { return {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)}; }

// A file or folder found among the inputs, with its metadata as stat() gives
// it through any symbolic links.
struct Found {
  std::filesystem::path source;
  std::string hostName;
  struct stat st;
};

// stat() through symbolic links, with messages that tell a dangling link and
// a loop of links apart from a missing file.
struct stat StatFollowing(const std::filesystem::path& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return st;
  const int error = errno;
  struct stat link;
  if (error == ELOOP) Fail(path, "symbolic link loop (too many levels of symbolic links)");
  if (error == ENOENT && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
    Fail(path, "symbolic link to a file that does not exist");
  FailErrno(path, "cannot read", error);
}

void CollectFolder(const std::filesystem::path& folder, const std::string& prefix, std::vector<FileId>& chain,
                   std::vector<Found>& found) {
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
  dir.reset();
  std::sort(names.begin(), names.end());  // messages about the inputs come in a stable order

  for (const std::string& name : names) {
    const std::filesystem::path path = folder / name;
    const std::string hostName = prefix.empty() ? name : prefix + "/" + name;
    const struct stat st = StatFollowing(path);
    if (S_ISDIR(st.st_mode)) {
      if (std::find(chain.begin(), chain.end(), IdOf(st)) != chain.end())
        Fail(path, "symbolic link loop (leads back to a folder that contains it)");
      chain.push_back(IdOf(st));
      CollectFolder(path, hostName, chain, found);
      chain.pop_back();
    } else if (S_ISREG(st.st_mode)) {
      found.push_back({path, hostName, st});
    } else {
      Fail(path, "neither a file nor a folder (a device, pipe or socket cannot be packed)");
    }
  }
}

std::vector<Found> CollectInputs(const std::vector<std::filesystem::path>& inputs) {
  std::vector<Found> found;
  for (const std::filesystem::path& input : inputs) {
    const struct stat st = StatFollowing(input);
    if (S_ISDIR(st.st_mode)) {
      std::vector<FileId> chain{IdOf(st)};
      CollectFolder(input, "", chain, found);
    } else if (S_ISREG(st.st_mode)) {
      std::string name = input.filename().string();
      found.push_back({input, name, st});
    } else {
      Fail(input, "neither a file nor a folder (a device, pipe or socket cannot be packed)");
    }
  }
  return found;
}

std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& path, std::uint64_t limit) {
  const Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) FailErrno(path, "cannot open", errno);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) FailErrno(path, "cannot read", errno);
  if (!S_ISREG(st.st_mode)) Fail(path, "not a file");
  if (std::uint64_t(st.st_size) >= limit) Fail(path, "too large for a stub (" + std::to_string(st.st_size) + " bytes)");
  std::vector<std::uint8_t> bytes(std::size_t(st.st_size));
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) FailErrno(path, "cannot read", errno);
    if (n == 0) Fail(path, "became shorter while it was being read");
    done += std::size_t(n);
  }
  return bytes;
}

// The stub's image, and nothing after it: a payload goes right where the
// image ends, and whatever followed (an older payload, a signature) would sit
// between the image and the payload.
std::vector<std::uint8_t> LoadStub(const BuildOptions& options) {
  std::vector<std::uint8_t> bytes;
  std::string subject;
  if (options.stub) {
    bytes = ReadWholeFile(*options.stub, payload::kFileSizeLimit);
    subject = options.stub->string();
  } else {
    if (options.stubImage.empty()) throw Error("no stub: this runpack carries none; give one with --stub");
    bytes.assign(options.stubImage.begin(), options.stubImage.end());
    subject = "the built-in stub";
  }
  const std::uint32_t end = FindImageEnd(bytes);
  if (end == 0) throw Error(subject + ": not a Windows executable (no section table with raw data)");
  if (end > bytes.size())
    throw Error(subject + ": truncated: its sections end at offset " + std::to_string(end) + " but it has only " +
                std::to_string(bytes.size()) + " bytes");
  if (end < bytes.size())
    throw Error(subject + ": has " + std::to_string(bytes.size() - end) +
                " bytes after its executable image (which ends at offset " + std::to_string(end) +
                "); it is already packed or signed. Give the bare stub");
  return bytes;
}

void DefaultWarn(const std::string& message) { std::cerr << "runpack: warning: " << message << "\n"; }

// The folders a stored name lies in, as prefixes ending before each backslash.
std::vector<std::string> FolderPrefixes(const std::string& stored, int codePage) {
  std::vector<std::string> prefixes;
  const auto* bytes = reinterpret_cast<const u8*>(stored.data());
  const i32 length = i32(stored.size());
  for (i32 pos = 0; pos < length;) {
    const i32 end = CharEnd(codePage, bytes, pos, length);
    if (end == pos + 1 && bytes[pos] == '\\') prefixes.push_back(stored.substr(0, std::size_t(pos)));
    pos = end;
  }
  return prefixes;
}

// Windows holds one file per name, whatever the letter case, and a name
// cannot be a file and a folder at once.
void CheckNamesAreDistinct(const std::vector<PlannedEntry>& entries, int codePage) {
  std::map<std::string, const PlannedEntry*> byKey;
  for (const PlannedEntry& e : entries) {
    const auto [it, added] = byKey.emplace(CaseKey(e.name, codePage), &e);
    if (added) continue;
    const PlannedEntry& other = *it->second;
    if (other.name == e.name)
      throw Error(other.source.string() + " and " + e.source.string() + " would both be stored as \"" + e.hostName +
                  "\"");
    throw Error(other.source.string() + " and " + e.source.string() + ": \"" + other.hostName + "\" and \"" +
                e.hostName + "\" differ only in letter case, which Windows does not tell apart");
  }
  for (const PlannedEntry& e : entries) {
    for (const std::string& folder : FolderPrefixes(e.name, codePage)) {
      const auto it = byKey.find(CaseKey(folder, codePage));
      if (it != byKey.end())
        throw Error(it->second->source.string() + " and " + e.source.string() + ": \"" + it->second->hostName +
                    "\" would be both a file and the folder of \"" + e.hostName + "\"");
    }
  }
}

void MarkRunTarget(std::vector<PlannedEntry>& entries, const std::string& run, int codePage) {
  if (run.empty()) throw Error("no program to run was named");
  std::string hostForm = run;
  std::replace(hostForm.begin(), hostForm.end(), '\\', '/');
  std::optional<std::string> key;
  try {
    key = CaseKey(ToStoredName(hostForm, codePage), codePage);
  } catch (const Error&) {
    // Not a name that could be stored, so it names no entry.
  }
  for (PlannedEntry& e : entries) {
    if (key && CaseKey(e.name, codePage) == *key) {
      e.run = true;
      return;
    }
  }
  std::string message = "the program to run, \"" + run + "\", is not among the packed files";
  constexpr std::size_t kShown = 10;
  message += entries.size() <= kShown ? "; they are:" : "; the first of them are:";
  for (std::size_t i = 0; i < entries.size() && i < kShown; ++i) message += " \"" + entries[i].hostName + "\"";
  throw Error(message);
}

// ---------------------------------------------------------------------------
// The temporary output, removable from a signal handler.

char pendingPath[4096];
volatile std::sig_atomic_t pendingSet = 0;

void SetPending(const std::string& path) {
  if (path.size() >= sizeof pendingPath) return;
  std::memcpy(pendingPath, path.c_str(), path.size() + 1);
  pendingSet = 1;
}

void ClearPending() { pendingSet = 0; }

// Writes through one buffer, so that many small files still leave in large
// writes; small files are read straight into the buffer. Large files are
// mapped and written from the mapping, which saves copying every byte into
// the buffer first.
class OutputFile {
 public:
  OutputFile(int fd, std::filesystem::path name) : fd_(fd), name_(std::move(name)), buffer_(kCopyBufferSize) {}

  void Put(const void* bytes, std::size_t count) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    while (count > 0) {
      if (fill_ == buffer_.size()) Flush();
      const std::size_t n = std::min(count, buffer_.size() - fill_);
      std::memcpy(buffer_.data() + fill_, p, n);
      fill_ += n;
      p += n;
      count -= n;
    }
  }

  void PutU32(std::uint32_t value) {
    std::uint8_t b[4];
    payload::WriteU32(b, value);
    Put(b, 4);
  }

  // Copies exactly size bytes of an open input and returns their ByteSum.
  std::uint32_t CopyFrom(int in, std::uint64_t size, const std::filesystem::path& source) {
    std::uint32_t sum = 0;
    if (size < kCopyBufferSize || !CopyMapped(in, size, source, sum)) sum = CopyRead(in, size, source);
    std::uint8_t extra;
    ssize_t n;
    while ((n = pread(in, &extra, 1, off_t(size))) < 0 && errno == EINTR) {
    }
    if (n > 0) Fail(source, "became longer while it was being packed");
    return sum;
  }

  void Flush() {
    std::size_t done = 0;
    while (done < fill_) {
      const ssize_t n = write(fd_, buffer_.data() + done, fill_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) FailErrno(name_, "cannot write", errno);
      done += std::size_t(n);
    }
    fill_ = 0;
  }

 private:
  std::uint32_t CopyRead(int in, std::uint64_t size, const std::filesystem::path& source) {
    std::uint32_t sum = 0;
    std::uint64_t left = size;
    while (left > 0) {
      if (fill_ == buffer_.size()) Flush();
      const std::size_t want = std::size_t(std::min<std::uint64_t>(left, buffer_.size() - fill_));
      const ssize_t n = pread(in, buffer_.data() + fill_, want, off_t(size - left));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) FailErrno(source, "cannot read", errno);
      if (n == 0) Fail(source, "became shorter while it was being packed");
      sum += payload::ByteSum(buffer_.data() + fill_, i32(n));
      fill_ += std::size_t(n);
      left -= std::uint64_t(n);
    }
    return sum;
  }

  // False when the file cannot be mapped; the caller then reads it.
  bool CopyMapped(int in, std::uint64_t size, const std::filesystem::path& source, std::uint32_t& sum) {
    void* map = mmap(nullptr, std::size_t(size), PROT_READ, MAP_SHARED, in, 0);
    if (map == MAP_FAILED) return false;
    madvise(map, std::size_t(size), MADV_SEQUENTIAL);
    Flush();
    const MappedCopy copy = SumAndWriteMapped(fd_, static_cast<const std::uint8_t*>(map), size);
    munmap(map, std::size_t(size));
    if (copy.shortened) Fail(source, "became shorter while it was being packed");
    if (copy.writeError != 0) FailErrno(name_, "cannot write", copy.writeError);
    sum = copy.sum;
    return true;
  }

  int fd_;
  std::filesystem::path name_;
  std::vector<std::uint8_t> buffer_;
  std::size_t fill_ = 0;
};

void WriteEntries(OutputFile& out, const Plan& plan) {
  for (const PlannedEntry& e : plan.entries) {
    const Descriptor input(open(e.source.c_str(), O_RDONLY | O_CLOEXEC));
    const int in = input.get();
    if (in < 0) FailErrno(e.source, "cannot open", errno);
    struct stat st;
    if (fstat(in, &st) != 0) FailErrno(e.source, "cannot read", errno);
    if (std::uint64_t(st.st_dev) != e.device || std::uint64_t(st.st_ino) != e.inode ||
        std::uint64_t(st.st_size) != e.size)
      Fail(e.source, "changed while the files were being packed");
    posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);

    payload::EntryHeader h{};
    h.RunFlag = e.run ? payload::kRunFlagSet : 0;
    h.NameLength = i32(e.name.size());
    h.DataSize = i32(e.size);
    h.FileDateTime = e.fileDateTime;
    h.FileAttributes = e.attributes;
    std::uint8_t header[payload::kEntryHeaderSize];
    payload::EncodeEntryHeader(h, header);
    out.Put(header, sizeof header);
    out.Put(e.name.data(), e.name.size());
    const std::uint32_t nameSum = payload::ByteSum(reinterpret_cast<const u8*>(e.name.data()), h.NameLength);
    const std::uint32_t dataSum = out.CopyFrom(in, e.size, e.source);
    out.PutU32(nameSum + dataSum);
  }
  const std::uint8_t terminator[payload::kTerminatorSize] = {};
  out.Put(terminator, sizeof terminator);
}

}  // namespace

void RemovePendingOutput() noexcept {
  if (pendingSet) {
    unlink(pendingPath);
    pendingSet = 0;
  }
}

Plan PlanDistributable(const BuildOptions& options) {
  const auto warn = options.warn ? options.warn : DefaultWarn;
  const int codePage = options.codePage;
  if (!IsSupportedCodePage(codePage)) throw Error("code page " + std::to_string(codePage) + " is not supported");
  if (options.output.empty()) throw Error("no output file was named");
  if (options.inputs.empty()) throw Error("no input files or folders were named");

  std::optional<FileId> outputId;
  struct stat outSt;
  if (stat(options.output.c_str(), &outSt) == 0) {
    if (S_ISDIR(outSt.st_mode)) Fail(options.output, "is a folder");
    outputId = IdOf(outSt);
  }

  Plan plan;
  plan.stub = LoadStub(options);
  if (options.stub && outputId) {
    struct stat stubSt;
    if (stat(options.stub->c_str(), &stubSt) == 0 && IdOf(stubSt) == *outputId)
      Fail(options.output, "is also the stub; write the output elsewhere");
  }

  const std::optional<std::int64_t> sourceDateEpoch = SourceDateEpochFromEnvironment();
  for (const Found& f : CollectInputs(options.inputs)) {
    if (outputId && IdOf(f.st) == *outputId)
      Fail(f.source, "is the output file itself; write the output outside the inputs");
    PlannedEntry e;
    e.source = f.source;
    e.hostName = f.hostName;
    try {
      e.name = ToStoredName(f.hostName, codePage);
    } catch (const Error& error) {
      Fail(f.source, error.what());
    }
    e.size = std::uint64_t(f.st.st_size);
    if (e.size >= payload::kFileSizeLimit)
      Fail(f.source, std::to_string(e.size) + " bytes: too large, a distributable must stay below 2 GiB");
    const DosDateTime time = ToDosDateTime(std::int64_t(f.st.st_mtim.tv_sec), sourceDateEpoch);
    e.fileDateTime = time.value;
    if (time.clamp == DosDateTime::kRaisedTo1980)
      warn(f.source.string() + ": last-write time is before 1980; stored as " + FormatDosDateTime(time.value));
    if (time.clamp == DosDateTime::kLoweredTo2107)
      warn(f.source.string() + ": last-write time is after 2107; stored as " + FormatDosDateTime(time.value));
    e.attributes = kAttributeArchive | ((f.st.st_mode & S_IWUSR) ? 0 : kAttributeReadOnly);
    e.device = std::uint64_t(f.st.st_dev);
    e.inode = std::uint64_t(f.st.st_ino);
    plan.entries.push_back(std::move(e));
  }
  if (plan.entries.empty()) throw Error("no files to pack: the input folders hold no files");

  std::sort(plan.entries.begin(), plan.entries.end(),
            [](const PlannedEntry& a, const PlannedEntry& b) { return a.name < b.name; });
  CheckNamesAreDistinct(plan.entries, codePage);
  MarkRunTarget(plan.entries, options.run, codePage);

  std::uint64_t total = plan.stub.size() + payload::kTerminatorSize;
  for (const PlannedEntry& e : plan.entries) {
    plan.dataBytes += e.size;
    total += RecordSize(e.name.size(), e.size);
    if (total >= payload::kFileSizeLimit)
      throw Error("the output would be " + std::to_string(total) +
                  " bytes or more; a distributable must stay below 2 GiB (2147483648 bytes)");
  }
  plan.outputBytes = total;
  if (plan.dataBytes == 0)
    throw Error("all input files are empty; a distributable needs at least one byte of file data");
  for (const PlannedEntry& e : plan.entries)
    if (e.run && e.size == 0) warn("the program to run, \"" + e.hostName + "\", is an empty file");
  return plan;
}

void WriteDistributable(const Plan& plan, const std::filesystem::path& output) {
  const std::filesystem::path folder = output.has_parent_path() ? output.parent_path() : ".";
  std::string temp = (folder / ("." + output.filename().string() + ".runpack-XXXXXX")).string();
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) FailErrno(output, "cannot create a temporary file in " + folder.string(), errno);
  SetPending(temp);
  bool stillOpen = true;
  try {
    const BusErrorGuard guard;
    OutputFile out(fd, temp);
    out.Put(plan.stub.data(), plan.stub.size());
    WriteEntries(out, plan);
    out.Flush();
    if (fchmod(fd, 0755) != 0) FailErrno(temp, "cannot set permissions", errno);
    stillOpen = false;
    if (close(fd) != 0) FailErrno(temp, "cannot write", errno);
    if (rename(temp.c_str(), output.c_str()) != 0) FailErrno(output, "cannot rename the finished file to it", errno);
  } catch (...) {
    if (stillOpen) close(fd);
    unlink(temp.c_str());
    ClearPending();
    throw;
  }
  ClearPending();
}

Plan BuildDistributable(const BuildOptions& options) {
  Plan plan = PlanDistributable(options);
  WriteDistributable(plan, options.output);
  return plan;
}

}  // namespace runpack
