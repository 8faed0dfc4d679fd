// Reading a distributable back: the same walk the stub makes, but every record
// is read and summed, and anything the stub would stumble over is reported
// with the entry and the file offset where it happens.
#include <algorithm>

#include "pack/host.h"
#include "pack/packer.h"
#include "pack/pe_image.h"
#include "pack/resources.h"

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

  // Reads bytes that lie inside the file and adds them to the sums of the
  // whole file, for the image checksum; their ByteSum.
  std::uint32_t ReadSummed(std::uint64_t offset, void* buffer, std::size_t count) {
    if (!ReadAt(offset, buffer, count)) Fail("became shorter while it was being read");
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    if (!summing) return payload::ByteSum(bytes, payload::i32(count));
    const WordSum part = SumWords(offset, bytes, count);
    sum += part;
    return part.ByteSum();
  }

  // The same for a stretch of the file of any length.
  void SumStretch(std::uint64_t offset, std::uint64_t count, std::vector<std::uint8_t>& buffer) {
    for (std::uint64_t done = 0; done < count;) {
      const std::size_t n = std::size_t(std::min<std::uint64_t>(buffer.size(), count - done));
      ReadSummed(offset + done, buffer.data(), n);
      done += n;
    }
  }

  bool summing = false;
  WordSum sum;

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
  const pe::ReadAt readAt = [&in](std::uint64_t offset, std::uint8_t* b, std::size_t count) {
    return in.ReadAt(offset, b, count);
  };
  if (const std::uint64_t field = FindSubsystemFieldAt(readAt)) {
    u8 subsystem[2];
    in.ReadAt(field, subsystem, 2);
    result.subsystem = payload::ReadU16(subsystem);
  }
  const std::optional<pe::Headers> headers = pe::ReadHeaders(readAt);
  in.summing = headers && headers->checksumOffset + std::uint64_t(4) <= result.payloadStart;
  if (in.summing) {
    // The CheckSum field counts as zero.
    in.SumStretch(0, headers->checksumOffset, buffer);
    in.SumStretch(headers->checksumOffset + 4, result.payloadStart - headers->checksumOffset - 4, buffer);
  }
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
    in.ReadSummed(pos, header, sizeof header);
    StoredEntry e;
    e.offset = pos;
    e.header = payload::DecodeEntryHeader(header);
    if (payload::IsTerminator(e.header)) {
      result.terminatorOffset = pos;
      result.bytesAfterTerminator = left - payload::kTerminatorSize;
      break;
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
    e.computedChecksum = in.ReadSummed(pos + payload::kEntryHeaderSize, e.name.data(), e.name.size());
    e.dataOffset = pos + payload::kEntryHeaderSize + e.name.size();
    for (std::uint64_t done = 0; done < std::uint64_t(e.header.DataSize);) {
      const std::size_t n = std::size_t(std::min<std::uint64_t>(buffer.size(), std::uint64_t(e.header.DataSize) - done));
      e.computedChecksum += in.ReadSummed(e.dataOffset + done, buffer.data(), n);
      done += n;
    }
    u8 checksum[payload::kChecksumSize];
    in.ReadSummed(e.dataOffset + std::uint64_t(e.header.DataSize), checksum, sizeof checksum);
    e.storedChecksum = payload::ReadU32(checksum);
    result.entries.push_back(std::move(e));
    pos += record;
  }
  if (headers) {
    ImageInfo info;
    info.storedChecksum = headers->checksum;
    if (in.summing) {
      in.SumStretch(result.terminatorOffset + payload::kTerminatorSize, result.bytesAfterTerminator, buffer);
      info.computedChecksum = pe::ImageChecksum(in.sum, in.Size());
    }
    DescribeImage(*headers, readAt, info);
    result.image = std::move(info);
  }
  return result;
}

}  // namespace runpack
