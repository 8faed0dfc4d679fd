// Reading a distributable back: the same walk the stub makes, but every record
// is read and summed, and anything the stub would stumble over is reported
// with the entry and the file offset where it happens.
#include <algorithm>

#include "pack/host.h"
#include "pack/packer.h"

namespace runpack {

namespace {

using payload::i32;
using payload::u8;

// The distributable being read; every failure names it.
class InputFile {
 public:
  explicit InputFile(const std::filesystem::path& path) : reader_(path) {}

  std::uint64_t Size() const { return reader_.Info().size; }

  // False when the file ends first.
  bool ReadAt(std::uint64_t offset, void* buffer, std::size_t count) {
    if (offset > Size() || Size() - offset < count) return false;
    if (reader_.ReadAt(offset, buffer, count) != count) Fail("became shorter while it was being read");
    return true;
  }

  [[noreturn]] void Fail(const std::string& what) const { throw Error(host::PathText(reader_.Path()) + ": " + what); }

 private:
  host::Reader reader_;
};

std::string At(std::size_t entry, std::uint64_t offset) {
  return "entry " + std::to_string(entry) + " at offset " + std::to_string(offset);
}

}  // namespace

Distributable ReadDistributable(const std::filesystem::path& file) {
  Distributable result = ReadDistributablePartly(file);
  if (!result.damage.empty()) throw Error(host::PathText(file) + ": " + result.damage);
  return result;
}

Distributable ReadDistributablePartly(const std::filesystem::path& file) {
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
    in.Fail("holds no runpack payload (the file ends where its executable image ends, at offset " +
            std::to_string(result.payloadStart) + ")");

  std::vector<std::uint8_t> buffer(std::size_t(1) << 20);
  std::uint64_t pos = result.payloadStart;
  for (std::size_t index = 1;; ++index) {
    // Where the walk cannot go on. At the very first record, what follows
    // the image is most likely no payload at all: a plain program's own data.
    const auto stop = [&](const std::string& what) {
      result.damage = index > 1 ? what
                                : "holds no runpack payload (the " + std::to_string(in.Size() - pos) +
                                      " bytes after its executable image, from offset " + std::to_string(pos) +
                                      ", are no entry record: " + what + ")";
      return result;
    };
    const std::uint64_t left = in.Size() - pos;
    if (left == 0) return stop("no terminator record: " + At(index, pos) + " would start at the end of the file");
    if (left < std::uint64_t(payload::kEntryHeaderSize))
      return stop(At(index, pos) + ": the file ends inside its header (" + std::to_string(left) + " of " +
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
      return stop(At(index, pos) + ": negative name length " + std::to_string(e.header.NameLength));
    if (e.header.DataSize < 0)
      return stop(At(index, pos) + ": negative data size " + std::to_string(e.header.DataSize));
    const std::uint64_t record = RecordSize(std::uint64_t(e.header.NameLength), std::uint64_t(e.header.DataSize));
    if (record > left)
      return stop(At(index, pos) + ": the record needs " + std::to_string(record) + " bytes but the file has only " +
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

}  // namespace runpack
