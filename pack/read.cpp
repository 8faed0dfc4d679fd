// Reading a distributable back: the same walk the stub makes, but every record
// is read and summed, and anything the stub would stumble over is reported
// with the entry and the file offset where it happens.
#include <algorithm>

#include "pack/deflate.h"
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
    // Compares by subtraction, after the offset is known to lie within the size: offset + count
    // could wrap for a very large offset.
    if (offset > Size() || Size() - offset < count) return false;
    // A read that comes back short although the range fits the size throws, so that false keeps
    // its one meaning: the range reaches past the end of the file.
    if (reader_.ReadAt(offset, buffer, count) != count) Fail("became shorter while it was being read");
    return true;
  }

  [[noreturn]] void Fail(const std::string& what) const { throw Error(host::PathText(reader_.Path()) + ": " + what); }

  // Reads bytes that lie inside the file and adds them to the sums of the
  // whole file, for the image checksum; their ByteSum.
  std::uint32_t ReadSummed(std::uint64_t offset, void* buffer, std::size_t count) {
    // Callers pass ranges they have already checked against the size, so here even a false from
    // ReadAt is a failure.
    if (!ReadAt(offset, buffer, count)) Fail("became shorter while it was being read");
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    // SumWords is also given the offset, because the image checksum adds 16-bit words: whether a
    // byte is the low or the high half depends on its place in the file.
    if (!summing) return payload::ByteSum(bytes, payload::i32(count));
    const WordSum part = SumWords(offset, bytes, count);
    sum += part;
    return part.ByteSum();
  }

  // The same for a stretch of the file of any length.
  void SumStretch(std::uint64_t offset, std::uint64_t count, std::vector<std::uint8_t>& buffer) {
    // Works in pieces of at most the buffer's size, so the buffer must not be empty or the loop
    // would not advance. With a 1 MiB buffer, 2.5 MiB are read as 1, 1 and 0.5 MiB. The byte sums
    // that ReadSummed returns are dropped; what counts is the addition to `sum`.
    for (std::uint64_t done = 0; done < count;) {
      const std::size_t n = std::size_t(std::min<std::uint64_t>(buffer.size(), count - done));
      ReadSummed(offset + done, buffer.data(), n);
      done += n;
    }
  }

  // While this is set, ReadSummed adds what it reads to `sum`. A byte must pass through it once
  // and no more, which is why bytes that are looked at early or read again for inflating go
  // through ReadAt instead.
  bool summing = false;
  WordSum sum;

 private:
  host::Reader reader_;
};

std::string At(std::size_t entry, std::uint64_t offset) {
  return "entry " + std::to_string(entry) + " at offset " + std::to_string(offset);
}

// The InflatedSize of an entry of a compressed payload and what it says of
// the data; damage when the record cannot hold what it declares.
void ReadInflatedSize(InputFile& in, StoredEntry& e) {
  const payload::i32 dataSize = e.header.DataSize;
  // Stays 0 on the damaged paths, so such an entry claims no content.
  e.size = 0;
  if (dataSize < payload::kInflatedSizeSize) {
    e.damage = "its data, " + std::to_string(dataSize) + " bytes, has no room for the file's size";
    return;
  }
  u8 field[payload::kInflatedSizeSize];
  // The caller has checked that the whole record lies inside the file, and the test above that the
  // data has room for this field.
  in.ReadAt(e.dataOffset, field, sizeof field);
  const payload::i32 inflated = payload::i32(payload::ReadU32(field));
  e.contentOffset = e.dataOffset + payload::kInflatedSizeSize;
  if (!payload::InflatedSizeFits(dataSize, inflated)) {
    e.damage = "declares " + std::to_string(inflated) + " bytes, which cannot be held in " +
               std::to_string(dataSize - payload::kInflatedSizeSize) + " stored bytes";
    return;
  }
  // Widened after InflatedSizeFits has accepted the number: a stored value above 2147483647 is
  // negative as an i32 and would become an enormous size here.
  e.size = std::uint64_t(inflated);
  e.deflated = payload::HoldsBlocks(dataSize, inflated);
}

}  // namespace

// Hands the file's bytes to `deliver` in order and returns "" or what is wrong with the blocks. A
// problem may come after earlier blocks were delivered, so a caller must not take the delivered
// bytes for the whole file until "" is returned. A failing read throws instead.
std::string ReadEntryFile(const ReadAt& readAt, const StoredEntry& e, const Deliver& deliver) {
  const auto readFully = [&readAt](std::uint64_t at, std::uint8_t* buffer, std::size_t count) {
    if (!readAt(at, buffer, count)) throw Error("the file became shorter while it was being read");
  };
  std::vector<std::uint8_t> in;
  if (!e.deflated) {
    // At most 1 MiB, and no larger than the file itself. An empty file gives an empty buffer, but
    // then the loop does not run.
    in.resize(std::size_t(std::min<std::uint64_t>(std::uint64_t(1) << 20, e.size)));
    for (std::uint64_t done = 0; done < e.size;) {
      const std::size_t n = std::size_t(std::min<std::uint64_t>(in.size(), e.size - done));
      readFully(e.contentOffset + done, in.data(), n);
      deliver(in.data(), n);
      done += n;
    }
    return "";
  }
  Inflater inflater;
  std::vector<std::uint8_t> out(payload::kCopyChunkSize);
  std::uint64_t pos = e.contentOffset;
  // The blocks must fill the record's data exactly up to here. `pos` does not pass `end`, because
  // each advance is checked first, so `end - pos` cannot wrap.
  const std::uint64_t end = e.dataOffset + std::uint64_t(e.header.DataSize);
  std::uint64_t left = e.size;
  for (std::uint64_t block = 1; left > 0; ++block) {
    const std::string which = "block " + std::to_string(block) + " at offset " + std::to_string(pos);
    if (end - pos < std::uint64_t(payload::kPackedLengthSize))
      return which + ": the record ends before its length, with " + std::to_string(left) + " bytes of the file to go";
    u8 field[payload::kPackedLengthSize];
    readFully(pos, field, sizeof field);
    pos += sizeof field;
    const std::uint32_t length = payload::ReadU32(field);
    // Checked before the buffer grows, so a wrong length cannot ask for more memory than the
    // record has bytes.
    if (length > end - pos)
      return which + ": its length, " + std::to_string(length) + " bytes, reaches past the record (" +
             std::to_string(end - pos) + " bytes left)";
    if (in.size() < length) in.resize(length);
    readFully(pos, in.data(), length);
    pos += length;
    // A block inflates to kCopyChunkSize bytes, except that the last holds what remains: a file of
    // two chunks and 5 bytes has three blocks, the third expected to give 5.
    const std::size_t expected = std::size_t(std::min<std::uint64_t>(payload::kCopyChunkSize, left));
    const std::string problem = inflater.Inflate(in.data(), length, out.data(), expected);
    if (!problem.empty()) return which + ": " + problem;
    deliver(out.data(), expected);
    left -= expected;
  }
  // Once the declared size is reached, the blocks must also have used up the record; leftover
  // bytes are reported as damage.
  if (pos != end) return std::to_string(end - pos) + " bytes after the last block, at offset " + std::to_string(pos);
  return "";
}

// The strict form: damage that ends the walk becomes an exception. Damage inside a single entry
// does not throw; it stays in that entry's `damage` for the caller to look at.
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

  const pe::ReadAt readAt = [&in](std::uint64_t offset, std::uint8_t* b, std::size_t count) {
    return in.ReadAt(offset, b, count);
  };
  result.payloadStart = FindImageEndAt(readAt);
  if (result.payloadStart == 0) in.Fail("not a Windows executable (no section table with raw data)");
  if (result.payloadStart > in.Size())
    in.Fail("truncated: the executable image ends at offset " + std::to_string(result.payloadStart) +
            " but the file has only " + std::to_string(in.Size()) + " bytes");
  if (result.payloadStart == in.Size())
    in.Fail("holds no runpack payload (the file ends where its executable image ends, at offset " +
            std::to_string(result.payloadStart) + ")");

  std::vector<std::uint8_t> buffer(std::size_t(1) << 20);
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
  if (in.Size() - pos >= std::uint64_t(payload::kDeflateMarkSize)) {
    u8 mark[payload::kDeflateMarkSize];
    in.ReadAt(pos, mark, sizeof mark);
    result.compressed = payload::SameAsDeflateMark(mark, 0, payload::kDeflateMarkSize);
    if (result.compressed) {
      in.ReadSummed(pos, mark, sizeof mark);  // for the image checksum
      pos += sizeof mark;
    }
  }
  // The first bytes of the program to run, where its Subsystem field is.
  constexpr std::size_t kProgramHead = 64 << 10;
  std::vector<std::uint8_t> programHead;
  bool sawRun = false;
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
    e.contentOffset = e.dataOffset;
    e.size = std::uint64_t(e.header.DataSize);
    const bool program = e.header.RunFlag && !sawRun;
    sawRun = sawRun || e.header.RunFlag;
    if (result.compressed) {
      // The file's bytes come from the blocks; the record's own bytes go into the image checksum.
      ReadInflatedSize(in, e);
      if (e.damage.empty())
        e.damage = ReadEntryFile(readAt, e, [&](const std::uint8_t* bytes, std::size_t count) {
          e.computedChecksum += payload::ByteSum(bytes, i32(count));
          if (program && programHead.size() < kProgramHead)
            programHead.insert(programHead.end(), bytes, bytes + std::min(count, kProgramHead - programHead.size()));
        });
      if (in.summing) in.SumStretch(e.dataOffset, std::uint64_t(e.header.DataSize), buffer);
    } else {
      for (std::uint64_t done = 0; done < std::uint64_t(e.header.DataSize);) {
        const std::size_t n =
            std::size_t(std::min<std::uint64_t>(buffer.size(), std::uint64_t(e.header.DataSize) - done));
        e.computedChecksum += in.ReadSummed(e.dataOffset + done, buffer.data(), n);
        if (program && done == 0) programHead.assign(buffer.begin(), buffer.begin() + std::min(n, kProgramHead));
        done += n;
      }
    }
    u8 checksum[payload::kChecksumSize];
    in.ReadSummed(e.dataOffset + std::uint64_t(e.header.DataSize), checksum, sizeof checksum);
    e.storedChecksum = payload::ReadU32(checksum);
    result.entries.push_back(std::move(e));
    pos += record;
  }
  if (sawRun) {
    result.programKnown = true;
    if (const std::uint64_t field = FindSubsystemField(programHead); field && field + 2 <= programHead.size())
      result.programSubsystem = payload::ReadU16(programHead.data() + field);
  }
  if (headers) {
    ImageInfo info;
    info.storedChecksum = headers->checksum;
    if (in.summing) {
      in.SumStretch(result.terminatorOffset + payload::kTerminatorSize, result.bytesAfterTerminator, buffer);
      info.computedChecksum = pe::ImageChecksum(in.sum, in.Size());
    }
    DescribeImage(*headers, readAt, in.Size(), info);
    result.image = std::move(info);
  }
  return result;
}

}  // namespace runpack
