// Reading a distributable back: the same walk the stub makes, but every record
// is read and summed, and anything the stub would stumble over is reported
// with the entry and the file offset where it happens.
#include <algorithm>

#include "pack/build/deflate.h"
#include "pack/host/host.h"
#include "pack/packer.h"
#include "pack/read/where.h"
#include "pack/image/pe_image.h"
#include "pack/image/resources.h"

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

using reading::At;

// The InflatedSize of an entry of a compressed payload and what it says of
// the data; damage when the record cannot hold what it declares.
void ReadInflatedSize(InputFile& in, StoredEntry& e) {
  const payload::i32 dataSize = e.header.DataSize;
  e.size = 0;
  if (dataSize < payload::kInflatedSizeSize) {
    e.damage = "its data, " + std::to_string(dataSize) + " bytes, has no room for the file's size";
    return;
  }
  u8 field[payload::kInflatedSizeSize];
  in.ReadAt(e.dataOffset, field, sizeof field);
  const payload::i32 inflated = payload::i32(payload::ReadU32(field));
  e.contentOffset = e.dataOffset + payload::kInflatedSizeSize;
  if (!payload::InflatedSizeFits(dataSize, inflated)) {
    e.damage = "declares " + std::to_string(inflated) + " bytes, which cannot be held in " +
               std::to_string(dataSize - payload::kInflatedSizeSize) + " stored bytes";
    return;
  }
  e.size = std::uint64_t(inflated);
  e.deflated = payload::HoldsBlocks(dataSize, inflated);
}

// The launch record, when the payload starts with one: pos moves past it, and
// what it says (or what the stub refuses in it) goes into result. One that
// runs past the end of the file is taken for no record, and the walk of the
// entries tells of the damage.
void ReadLaunchRecord(InputFile& in, std::uint64_t& pos, Distributable& result) {
  u8 start[payload::kLaunchRecordFixedSize];
  if (!in.ReadAt(pos, start, sizeof start) || !payload::StartsLaunchRecord(start)) return;
  const std::uint64_t dataSize = payload::ReadU32(start + payload::kDataSizeOffset);
  const std::uint64_t size = RecordSize(payload::kLaunchRecordNameLength, dataSize);
  if (in.Size() - pos < size) return;
  result.launchOffset = pos;
  pos += size;
  const std::string where = "the launch record at offset " + std::to_string(result.launchOffset);
  if (dataSize > std::uint64_t(payload::kLaunchDataLimit)) {
    result.launchProblem = where + ": " + std::to_string(dataSize) + " bytes of data, more than the " +
                           std::to_string(payload::kLaunchDataLimit) + " the stub reads";
    if (in.summing) {
      std::vector<std::uint8_t> buffer(std::size_t(1) << 20);
      in.SumStretch(result.launchOffset, size, buffer);
    }
    return;
  }
  std::vector<std::uint8_t> record(static_cast<std::size_t>(size));
  in.ReadSummed(result.launchOffset, record.data(), record.size());
  const std::span<const std::uint8_t> data(record.data() + payload::kLaunchRecordFixedSize, std::size_t(dataSize));
  const std::uint32_t sum = payload::ByteSum(record.data() + payload::kEntryHeaderSize,
                                             payload::i32(payload::kLaunchRecordNameLength + dataSize));
  if (payload::ReadU32(record.data() + record.size() - payload::kChecksumSize) != ~sum) {
    result.launchProblem = where + ": its checksum is not the one a launch record has (damaged)";
  } else {
    try {
      result.launch = DecodeLaunchData(data);
    } catch (const Error& e) {
      result.launchProblem = where + ": " + e.what();
    }
  }
}

}  // namespace

std::string ReadEntryFile(const ReadAt& readAt, const StoredEntry& e, const Deliver& deliver) {
  const auto readFully = [&readAt](std::uint64_t at, std::uint8_t* buffer, std::size_t count) {
    if (!readAt(at, buffer, count)) throw Error("the file became shorter while it was being read");
  };
  std::vector<std::uint8_t> in;
  if (!e.deflated) {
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
    if (length > end - pos)
      return which + ": its length, " + std::to_string(length) + " bytes, reaches past the record (" +
             std::to_string(end - pos) + " bytes left)";
    if (in.size() < length) in.resize(length);
    readFully(pos, in.data(), length);
    pos += length;
    const std::size_t expected = std::size_t(std::min<std::uint64_t>(payload::kCopyChunkSize, left));
    const std::string problem = inflater.Inflate(in.data(), length, out.data(), expected);
    if (!problem.empty()) return which + ": " + problem;
    deliver(out.data(), expected);
    left -= expected;
  }
  if (pos != end) return std::to_string(end - pos) + " bytes after the last block, at offset " + std::to_string(pos);
  return "";
}

Distributable ReadDistributable(const std::filesystem::path& file) {
  Distributable result = ReadDistributablePartly(file);
  if (!result.damage.empty()) throw Error(host::PathText(file) + ": " + result.damage);
  return result;
}

namespace {

// One walk over a distributable, as the stub makes it: where the image ends,
// the launch record, the deflate mark, then the records one by one to the
// terminator; the image checksum is summed over every byte on the way.
class Walk {
 public:
  explicit Walk(const std::filesystem::path& file)
      : in_(file), readAt_([this](std::uint64_t offset, std::uint8_t* b, std::size_t count) {
          return in_.ReadAt(offset, b, count);
        }) {}

  Distributable Read() {
    result_.fileSize = in_.Size();
    FindPayload();
    ReadHeaders();
    std::uint64_t pos = result_.payloadStart;
    ReadLaunchRecord(in_, pos, result_);
    pos = ReadDeflateMark(pos);
    for (std::size_t index = 1;; ++index) {
      const std::optional<std::uint64_t> next = ReadRecord(index, pos);
      if (!next) return std::move(result_);  // damaged: no image described
      if (*next == pos) break;                // the terminator
      pos = *next;
    }
    if (sawRun_) {
      result_.programKnown = true;
      if (const std::uint64_t field = FindSubsystemField(programHead_); field && field + 2 <= programHead_.size())
        result_.programSubsystem = payload::ReadU16(programHead_.data() + field);
    }
    if (headers_) result_.image = DescribeTheImage();
    return std::move(result_);
  }

 private:
  // Where the image ends is where the payload starts, which must leave room for one.
  void FindPayload() {
    if (in_.Size() >= payload::kFileSizeLimit)
      in_.Fail(std::to_string(in_.Size()) + " bytes: a distributable is smaller than 2 GiB, so this is none");
    result_.payloadStart = FindImageEndAt(readAt_);
    if (result_.payloadStart == 0) in_.Fail("not a Windows executable (no section table with raw data)");
    if (result_.payloadStart > in_.Size())
      in_.Fail("truncated: the executable image ends at offset " + std::to_string(result_.payloadStart) +
               " but the file has only " + std::to_string(in_.Size()) + " bytes");
    if (result_.payloadStart == in_.Size())
      in_.Fail("holds no runpack payload (the file ends where its executable image ends, at offset " +
               std::to_string(result_.payloadStart) + ")");
  }

  // The personality, and the headers' part of the image checksum.
  void ReadHeaders() {
    if (const std::uint64_t field = FindSubsystemFieldAt(readAt_)) {
      u8 subsystem[2];
      in_.ReadAt(field, subsystem, 2);
      result_.subsystem = payload::ReadU16(subsystem);
    }
    headers_ = pe::ReadHeaders(readAt_);
    in_.summing = headers_ && headers_->checksumOffset + std::uint64_t(4) <= result_.payloadStart;
    if (in_.summing) {
      // The CheckSum field counts as zero.
      in_.SumStretch(0, headers_->checksumOffset, buffer_);
      in_.SumStretch(headers_->checksumOffset + 4, result_.payloadStart - headers_->checksumOffset - 4, buffer_);
    }
  }

  // Where the first record starts: after the deflate mark of a compressed payload.
  std::uint64_t ReadDeflateMark(std::uint64_t pos) {
    if (in_.Size() - pos >= std::uint64_t(payload::kDeflateMarkSize)) {
      u8 mark[payload::kDeflateMarkSize];
      in_.ReadAt(pos, mark, sizeof mark);
      result_.compressed = payload::SameAsDeflateMark(mark, 0, payload::kDeflateMarkSize);
      if (result_.compressed) {
        in_.ReadSummed(pos, mark, sizeof mark);  // for the image checksum
        pos += sizeof mark;
      }
    }
    return pos;
  }

  // The record at pos, entry number index: where the next one starts (pos
  // itself for the terminator), or nullopt with the damage noted.
  std::optional<std::uint64_t> ReadRecord(std::size_t index, std::uint64_t pos) {
    // Where the walk cannot go on. At the very first record, what follows
    // the image is most likely no payload at all: a plain program's own data.
    const auto stop = [&](const std::string& what) -> std::optional<std::uint64_t> {
      result_.damage = index > 1 ? what
                                 : "holds no runpack payload (the " + std::to_string(in_.Size() - pos) +
                                       " bytes after its executable image, from offset " + std::to_string(pos) +
                                       ", are no entry record: " + what + ")";
      return std::nullopt;
    };
    const std::uint64_t left = in_.Size() - pos;
    if (left == 0) return stop("no terminator record: " + At(index, pos) + " would start at the end of the file");
    if (left < std::uint64_t(payload::kEntryHeaderSize))
      return stop(At(index, pos) + ": the file ends inside its header (" + std::to_string(left) + " of " +
                  std::to_string(payload::kEntryHeaderSize) + " bytes)");
    u8 header[payload::kEntryHeaderSize];
    in_.ReadSummed(pos, header, sizeof header);
    StoredEntry e;
    e.offset = pos;
    e.header = payload::DecodeEntryHeader(header);
    if (payload::IsTerminator(e.header)) {
      result_.terminatorOffset = pos;
      result_.bytesAfterTerminator = left - payload::kTerminatorSize;
      return pos;
    }
    if (e.header.NameLength < 0)
      return stop(At(index, pos) + ": negative name length " + std::to_string(e.header.NameLength));
    if (e.header.DataSize < 0)
      return stop(At(index, pos) + ": negative data size " + std::to_string(e.header.DataSize));
    const std::uint64_t record = RecordSize(std::uint64_t(e.header.NameLength), std::uint64_t(e.header.DataSize));
    if (record > left)
      return stop(At(index, pos) + ": the record needs " + std::to_string(record) + " bytes but the file has only " +
                  std::to_string(left) + " left");
    ReadEntry(e);
    result_.entries.push_back(std::move(e));
    return pos + record;
  }

  // The name, the data and the checksum of a record that fits in the file.
  void ReadEntry(StoredEntry& e) {
    const std::uint64_t pos = e.offset;
    e.name.resize(std::size_t(e.header.NameLength));
    e.computedChecksum = in_.ReadSummed(pos + payload::kEntryHeaderSize, e.name.data(), e.name.size());
    e.dataOffset = pos + payload::kEntryHeaderSize + e.name.size();
    e.contentOffset = e.dataOffset;
    e.size = std::uint64_t(e.header.DataSize);
    const bool program = e.header.RunFlag && !sawRun_;
    sawRun_ = sawRun_ || e.header.RunFlag;
    if (result_.compressed) {
      // The file's bytes come from the blocks; the record's own bytes go into the image checksum.
      ReadInflatedSize(in_, e);
      if (e.damage.empty())
        e.damage = ReadEntryFile(readAt_, e, [&](const std::uint8_t* bytes, std::size_t count) {
          e.computedChecksum += payload::ByteSum(bytes, i32(count));
          if (program && programHead_.size() < kProgramHead)
            programHead_.insert(programHead_.end(), bytes, bytes + std::min(count, kProgramHead - programHead_.size()));
        });
      if (in_.summing) in_.SumStretch(e.dataOffset, std::uint64_t(e.header.DataSize), buffer_);
    } else {
      for (std::uint64_t done = 0; done < std::uint64_t(e.header.DataSize);) {
        const std::size_t n =
            std::size_t(std::min<std::uint64_t>(buffer_.size(), std::uint64_t(e.header.DataSize) - done));
        e.computedChecksum += in_.ReadSummed(e.dataOffset + done, buffer_.data(), n);
        if (program && done == 0) programHead_.assign(buffer_.begin(), buffer_.begin() + std::min(n, kProgramHead));
        done += n;
      }
    }
    u8 checksum[payload::kChecksumSize];
    in_.ReadSummed(e.dataOffset + std::uint64_t(e.header.DataSize), checksum, sizeof checksum);
    e.storedChecksum = payload::ReadU32(checksum);
  }

  // The checksums, with what follows the terminator summed in, and the resources.
  ImageInfo DescribeTheImage() {
    ImageInfo info;
    info.storedChecksum = headers_->checksum;
    if (in_.summing) {
      in_.SumStretch(result_.terminatorOffset + payload::kTerminatorSize, result_.bytesAfterTerminator, buffer_);
      info.computedChecksum = pe::ImageChecksum(in_.sum, in_.Size());
    }
    DescribeImage(*headers_, readAt_, in_.Size(), info);
    return info;
  }

  InputFile in_;
  const pe::ReadAt readAt_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(std::size_t(1) << 20);
  std::optional<pe::Headers> headers_;
  Distributable result_;
  // The first bytes of the program to run, where its Subsystem field is.
  static constexpr std::size_t kProgramHead = 64 << 10;
  std::vector<std::uint8_t> programHead_;
  bool sawRun_ = false;
};

}  // namespace

Distributable ReadDistributablePartly(const std::filesystem::path& file) { return Walk(file).Read(); }

int NamesCodePage(const Distributable& archive, int codePage) {
  return archive.launch && archive.launch->utf8Names ? kUtf8CodePage : codePage;
}

}  // namespace runpack
