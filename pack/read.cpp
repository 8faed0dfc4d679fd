// Reading a distributable back: the same walk the stub makes, but every record
// is read and summed, and anything the stub would stumble over is reported
// with the entry and the file offset where it happens.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "pack/packer.h"

namespace runpack {

namespace {

using payload::i32;
using payload::u8;

class InputFile {
 public:
  explicit InputFile(const std::filesystem::path& path) : path_(path), fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) Fail("cannot open: " + std::string(std::strerror(errno)));
    struct stat st;
    if (fstat(fd_, &st) != 0) Fail("cannot read: " + std::string(std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) Fail("not a file");
    size_ = std::uint64_t(st.st_size);
  }
  ~InputFile() { close(fd_); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  std::uint64_t Size() const { return size_; }

  // False when the file ends first.
  bool ReadAt(std::uint64_t offset, void* buffer, std::size_t count) {
    if (offset > size_ || size_ - offset < count) return false;
    auto* p = static_cast<std::uint8_t*>(buffer);
    while (count > 0) {
      const ssize_t n = pread(fd_, p, count, off_t(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Fail("cannot read: " + std::string(std::strerror(errno)));
      if (n == 0) Fail("became shorter while it was being read");
      p += n;
      count -= std::size_t(n);
      offset += std::uint64_t(n);
    }
    return true;
  }

  [[noreturn]] void Fail(const std::string& what) const { throw Error(path_.string() + ": " + what); }

 private:
  std::filesystem::path path_;
  int fd_;
  std::uint64_t size_ = 0;
};

std::string At(std::size_t entry, std::uint64_t offset) {
  return "entry " + std::to_string(entry) + " at offset " + std::to_string(offset);
}

}  // namespace

Distributable ReadDistributable(const std::filesystem::path& file) {
  InputFile in(file);
  Distributable result;
  result.fileSize = in.Size();
  if (in.Size() >= payload::kFileSizeLimit)
    in.Fail(std::to_string(in.Size()) + " bytes: a distributable is smaller than 2 GiB, so this is none");

  result.payloadStart = FindImageEndAt(
      [&in](std::uint64_t offset, std::uint8_t* buffer, std::size_t count) { return in.ReadAt(offset, buffer, count); });
  if (result.payloadStart == 0) in.Fail("not a Windows executable (no section table with raw data)");
  if (result.payloadStart > in.Size())
    in.Fail("truncated: the executable image ends at offset " + std::to_string(result.payloadStart) +
            " but the file has only " + std::to_string(in.Size()) + " bytes");
  if (result.payloadStart == in.Size())
    in.Fail("no payload: the file ends where the executable image ends (offset " +
            std::to_string(result.payloadStart) + ")");

  std::vector<std::uint8_t> buffer(std::size_t(1) << 20);
  std::uint64_t pos = result.payloadStart;
  for (std::size_t index = 1;; ++index) {
    const std::uint64_t left = in.Size() - pos;
    if (left == 0)
      in.Fail("no terminator record: " + At(index, pos) + " would start at the end of the file");
    if (left < std::uint64_t(payload::kEntryHeaderSize))
      in.Fail(At(index, pos) + ": the file ends inside its header (" + std::to_string(left) + " of " +
              std::to_string(payload::kEntryHeaderSize) + " bytes)");
    u8 header[payload::kEntryHeaderSize];
    in.ReadAt(pos, header, sizeof header);
    StoredEntry e;
    e.offset = pos;
    e.header = payload::DecodeEntryHeader(header);
    if (payload::IsTerminator(e.header)) {
      result.terminatorOffset = pos;
      result.bytesAfterTerminator = left - payload::kTerminatorSize;
      return result;
    }
    if (e.header.NameLength < 0)
      in.Fail(At(index, pos) + ": negative name length " + std::to_string(e.header.NameLength));
    if (e.header.DataSize < 0) in.Fail(At(index, pos) + ": negative data size " + std::to_string(e.header.DataSize));
    const std::uint64_t record = RecordSize(std::uint64_t(e.header.NameLength), std::uint64_t(e.header.DataSize));
    if (record > left)
      in.Fail(At(index, pos) + ": the record needs " + std::to_string(record) + " bytes but the file has only " +
              std::to_string(left) + " left");

    e.name.resize(std::size_t(e.header.NameLength));
    in.ReadAt(pos + payload::kEntryHeaderSize, e.name.data(), e.name.size());
    e.computedChecksum = payload::ByteSum(reinterpret_cast<const u8*>(e.name.data()), e.header.NameLength);
    e.dataOffset = pos + payload::kEntryHeaderSize + e.name.size();
    for (std::uint64_t done = 0; done < std::uint64_t(e.header.DataSize);) {
      const std::size_t n = std::size_t(std::min<std::uint64_t>(buffer.size(), std::uint64_t(e.header.DataSize) - done));
      in.ReadAt(e.dataOffset + done, buffer.data(), n);
      e.computedChecksum += payload::ByteSum(buffer.data(), i32(n));
      done += n;
    }
    u8 checksum[payload::kChecksumSize];
    in.ReadAt(e.dataOffset + std::uint64_t(e.header.DataSize), checksum, sizeof checksum);
    e.storedChecksum = payload::ReadU32(checksum);
    result.entries.push_back(std::move(e));
    pos += record;
  }
}

std::vector<std::string> FindProblems(const Distributable& archive, int codePage) {
  std::vector<std::string> problems;
  std::uint64_t total = 0;
  bool run = false;
  for (std::size_t i = 0; i < archive.entries.size(); ++i) {
    const StoredEntry& e = archive.entries[i];
    const std::string where = At(i + 1, e.offset) + " (\"" + StoredNameToUtf8(e.name, codePage) + "\")";
    if (e.storedChecksum != e.computedChecksum) {
      char text[96];
      std::snprintf(text, sizeof text, ": checksum mismatch: stored 0x%08X, computed 0x%08X", e.storedChecksum,
                    e.computedChecksum);
      problems.push_back(where + text);
    }
    const auto* bytes = reinterpret_cast<const u8*>(e.name.data());
    const bool inside = payload::NameStaysInside(bytes, e.header.NameLength, [codePage](const u8* n, i32 p, i32 l) {
      return CharEnd(codePage, n, p, l);
    });
    if (e.name.empty()) problems.push_back(where + ": empty name");
    else if (!inside) problems.push_back(where + ": the name leads outside the folder it is extracted to");
    total += std::uint64_t(e.header.DataSize);
    run = run || e.header.RunFlag != 0;
  }
  if (total == 0) problems.push_back("no entry holds any data");
  if (!run) problems.push_back("no entry is marked as the program to run");
  return problems;
}

}  // namespace runpack
