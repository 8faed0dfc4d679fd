// Writing a compressed payload: the entries read in pieces of one chunk,
// deflated on every core, and written in order as the blocks come back.
#include <algorithm>
#include <deque>

#include "pack/build/build_steps.h"
#include "pack/build/deflate.h"

namespace runpack::build {

namespace {

using host::Fail;

// Reads the entries in pieces of one chunk, has them deflated on every core,
// and writes the blocks in order as they come back. Whether an entry is
// smaller deflated is known only after its last block: when it is not, what
// was written of it is dropped and it is written again as it is.
class CompressedWriter {
 public:
  CompressedWriter(OutputFile& out, const Plan& plan)
      : out_(out), plan_(plan), pool_(plan.compressLevel, plan.threads) {}

  void Write() {
    out_.Put(payload::kDeflateMark.bytes, payload::kDeflateMarkSize);
    for (std::size_t i = 0; i < plan_.entries.size(); ++i) Read(i);
    while (!pool_.Empty()) Deliver();
    PutTerminator(out_);
  }

 private:
  struct Tag {
    std::size_t entry;
    bool first, last;
  };

  void Read(std::size_t index) {
    const PlannedEntry& e = plan_.entries[index];
    const std::unique_ptr<host::Reader> in = OpenPlanned(e);
    std::uint64_t done = 0;
    do {
      while (pool_.Full()) Deliver();
      const std::size_t n = std::size_t(std::min<std::uint64_t>(payload::kCopyChunkSize, e.size - done));
      std::vector<std::uint8_t> buffer = pool_.SpareBuffer();
      buffer.resize(n);
      if (n > 0 && in->ReadAt(done, buffer.data(), n) != n) Fail(e.source, "became shorter while it was being packed");
      pool_.Submit(std::move(buffer));
      tags_.push_back({index, done == 0, done + n == e.size});
      done += n;
    } while (done < e.size);
    std::uint8_t extra;
    if (in->ReadAt(e.size, &extra, 1) > 0) Fail(e.source, "became longer while it was being packed");
  }

  void Deliver() {
    const Tag tag = tags_.front();
    tags_.pop_front();
    ParallelDeflate::Piece piece = pool_.TakeOldest();
    const PlannedEntry& e = plan_.entries[tag.entry];
    if (tag.first) {
      // Blocks can come out a little longer than the file when it does not shrink.
      out_.BeginRecord(RecordSize(e.name.size(), payload::kInflatedSizeSize + e.size) + e.size / 64 + 64);
      recordStart_ = out_.Position();
      nameSum_ = PutHeader(out_, e, 0);  // DataSize goes in once the blocks are known
      out_.PutU32(std::uint32_t(e.size));
      packed_ = 0;
      sum_ = 0;
    }
    out_.PutU32(std::uint32_t(piece.packed.size()));
    out_.Put(piece.packed.data(), piece.packed.size());
    packed_ += payload::kPackedLengthSize + piece.packed.size();
    sum_ += piece.sum;
    out_.Advance(piece.input.size());
    pool_.Recycle(std::move(piece));
    if (tag.last) FinishEntry(e);
  }

  void FinishEntry(const PlannedEntry& e) {
    if (packed_ < e.size) {
      std::uint8_t field[4];
      payload::WriteU32(field, std::uint32_t(payload::kInflatedSizeSize + packed_));
      out_.Fill(recordStart_ + payload::kDataSizeOffset, field, sizeof field);
      out_.PutU32(nameSum_ + sum_);
    } else {
      out_.Rewind(e.size);
      const std::unique_ptr<host::Reader> in = OpenPlanned(e);
      const std::uint32_t nameSum = PutHeader(out_, e, payload::kInflatedSizeSize + e.size);
      out_.PutU32(std::uint32_t(e.size));
      out_.PutData(*in, e.size, nameSum);
    }
    out_.FileDone();
  }

  OutputFile& out_;
  const Plan& plan_;
  ParallelDeflate pool_;
  std::deque<Tag> tags_;  // one per piece in the pool, in the same order
  std::uint64_t recordStart_ = 0, packed_ = 0;
  std::uint32_t nameSum_ = 0, sum_ = 0;
};

}  // namespace

void WriteCompressed(OutputFile& out, const Plan& plan) { CompressedWriter(out, plan).Write(); }

}  // namespace runpack::build
