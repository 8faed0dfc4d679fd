// The output file's buffer, its sums, and the records it can still take back.
#include "pack/build/output_file.h"

#include <algorithm>
#include <cstring>

#include "pack/image/pe_image.h"

namespace runpack {

using host::Fail;
using payload::i32;

void OutputFile::Put(const void* bytes, std::size_t count) {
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

void OutputFile::PutU32(std::uint32_t value) {
  std::uint8_t b[4];
  payload::WriteU32(b, value);
  Put(b, 4);
}

void OutputFile::PutData(host::Reader& in, std::uint64_t size, std::uint32_t nameSum) {
  std::uint64_t copied = 0;
  const std::uint64_t start = Position();
  if (size >= kCopyBufferSize) {
    Flush();
    copied = file_.CopyInKernel(in, size, [this](std::uint64_t n) { Advance(n); });
  }
  const std::uint32_t readSum = CopyRead(in, copied, size);
  std::uint8_t extra;
  if (in.ReadAt(size, &extra, 1) > 0) Fail(in.Path(), "became longer while it was being packed");
  if (copied == 0) {
    PutU32(nameSum + readSum);
    return;
  }
  // Only the bytes copied in the kernel are read back; the rest passed
  // through the buffer and were summed there.
  file_.SumLater(start, copied);
  lateChecksums_.push_back({Position(), nameSum + readSum});
  PutU32(0);
}

void OutputFile::Finish(std::uint32_t checksumAt, std::span<const std::uint8_t> stub) {
  Flush();
  const std::vector<WordSum> sums = file_.TakeLateSums();
  if (sums.size() != lateChecksums_.size()) throw Error("internal error: checksums were lost");
  for (std::size_t i = 0; i < sums.size(); ++i) {
    std::uint8_t b[4];
    payload::WriteU32(b, lateChecksums_[i].sum + sums[i].ByteSum());
    file_.WriteAt(lateChecksums_[i].at, b, 4);
    sum_ += sums[i];
    sum_ += SumWords(lateChecksums_[i].at, b, 4);
  }
  if (checksumAt == 0) return;
  const WordSum field = SumWords(checksumAt, stub.data() + checksumAt, 4);
  sum_.even -= field.even;
  sum_.odd -= field.odd;
  std::uint8_t b[4];
  payload::WriteU32(b, pe::ImageChecksum(sum_, file_.Size()));
  file_.WriteAt(checksumAt, b, 4);
}

void OutputFile::Flush() {
  sum_ += SumWords(file_.Size(), buffer_.data(), fill_);
  file_.Write(buffer_.data(), fill_);
  fill_ = 0;
}

void OutputFile::Advance(std::uint64_t bytes) {
  state_.bytesDone += bytes;
  if (progress_) progress_(state_);
}

void OutputFile::FileDone() {
  ++state_.filesDone;
  if (progress_) progress_(state_);
}

void OutputFile::BeginRecord(std::uint64_t mostBytes) {
  if (mostBytes > buffer_.size() - fill_) Flush();
  recordStart_ = Position();
  recordOnFlush_ = fill_ == 0;
  recordSum_ = sum_;
}

void OutputFile::Fill(std::uint64_t at, const std::uint8_t* bytes, std::size_t count) {
  for (; count > 0; ++at, ++bytes, --count) {
    if (at >= file_.Size()) {
      buffer_[std::size_t(at - file_.Size())] = *bytes;
    } else {
      file_.WriteAt(at, bytes, 1);
      sum_ += SumWords(at, bytes, 1);
    }
  }
}

void OutputFile::Rewind(std::uint64_t dataBytes) {
  if (!lateChecksums_.empty() && lateChecksums_.back().at >= recordStart_)
    throw Error("internal error: rewound a checksum");
  if (recordStart_ >= file_.Size()) {
    fill_ = std::size_t(recordStart_ - file_.Size());
  } else {
    if (!recordOnFlush_) throw Error("internal error: a record outgrew the buffer's room");
    fill_ = 0;
    file_.Truncate(recordStart_);
    sum_ = recordSum_;
  }
  state_.bytesDone -= dataBytes;
}

std::uint32_t OutputFile::CopyRead(host::Reader& in, std::uint64_t done, std::uint64_t size) {
  std::uint32_t sum = 0;
  while (done < size) {
    if (fill_ == buffer_.size()) Flush();
    const std::size_t want = std::size_t(std::min<std::uint64_t>(size - done, buffer_.size() - fill_));
    const std::size_t n = in.ReadAt(done, buffer_.data() + fill_, want);
    if (n == 0) Fail(in.Path(), "became shorter while it was being packed");
    sum += payload::ByteSum(buffer_.data() + fill_, i32(n));
    fill_ += n;
    done += n;
    Advance(n);
  }
  return sum;
}

}  // namespace runpack
