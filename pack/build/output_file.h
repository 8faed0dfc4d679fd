// The distributable as it is written: through one buffer, so that many small
// files still leave in large writes; small files are read straight into the
// buffer. Large files are copied inside the kernel where the host can: their
// checksums are then summed from the output as written, on another thread,
// and put into their places at the end. The sums of every byte written make
// the image checksum, which goes into the CheckSum field last.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "pack/host/host.h"
#include "pack/packer.h"

namespace runpack {

class OutputFile {
 public:
  OutputFile(host::PendingFile& file, const std::function<void(const BuildProgress&)>& progress,
             BuildProgress& state)
      : file_(file), buffer_(kCopyBufferSize), progress_(progress), state_(state) {}

  void Put(const void* bytes, std::size_t count);
  void PutU32(std::uint32_t value);
  // Copies exactly size bytes of an open input, then the checksum: nameSum
  // plus their ByteSum.
  void PutData(host::Reader& in, std::uint64_t size, std::uint32_t nameSum);
  // Writes what is left in the buffer, the checksums summed later, and the
  // image checksum over all of it into the CheckSum field at checksumAt (0:
  // none), which was counted with the value stub holds there.
  void Finish(std::uint32_t checksumAt, std::span<const std::uint8_t> stub);
  void Flush();

  // Counts bytes of file data as done and tells the progress.
  void Advance(std::uint64_t bytes);
  void FileDone();

  std::uint64_t Position() const { return file_.Size() + fill_; }

  // Starts a record that may be dropped again (Rewind) and whose placeholders
  // of zeros may be filled in later (Fill). A record that might not fit in
  // the buffer's room starts on an empty buffer, so that dropping it only
  // cuts the file back to where the sum of its bytes stood.
  void BeginRecord(std::uint64_t mostBytes);
  // Puts bytes over zeros put earlier in the record, in the buffer or in the file.
  void Fill(std::uint64_t at, const std::uint8_t* bytes, std::size_t count);
  // Drops the record begun last, as if it had never been put, progress included.
  void Rewind(std::uint64_t dataBytes);

 private:
  struct LateChecksum {
    std::uint64_t at;
    std::uint32_t sum;  // of the name and of the bytes not read back
  };

  // Reads the input from offset done to size through the buffer; the
  // ByteSum of those bytes.
  std::uint32_t CopyRead(host::Reader& in, std::uint64_t done, std::uint64_t size);

  host::PendingFile& file_;
  std::vector<std::uint8_t> buffer_;
  std::size_t fill_ = 0;
  std::vector<LateChecksum> lateChecksums_;
  WordSum sum_;  // of every byte written, the late checksums as 0
  std::uint64_t recordStart_ = 0;
  bool recordOnFlush_ = false;
  WordSum recordSum_;
  const std::function<void(const BuildProgress&)>& progress_;
  BuildProgress& state_;
};

}  // namespace runpack
