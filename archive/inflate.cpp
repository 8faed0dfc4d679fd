// Compressed payloads, in the stub that inflates (the stub that does not
// has the stand-ins in archive.h). The blocks go through
// the same chunk loop as stored data: one block is read and inflated into
// CopyBuffer, then written, summed and shown like any chunk. zlib's
// inflateBack decodes each block, one raw deflate stream per call, through
// its window; it is less than half the code of inflate, which keeps the stub small.
#include <zlib.h>

#include "archive/archive.h"
#include "run/run.h"

using namespace payload;

namespace {

constexpr u32 kErrorNotEnoughMemory = 8;
constexpr i32 kPackedPieceSize = 65536;
constexpr int kWindowBits = 15;

z_stream Stream;
u8 Window[1 << kWindowBits];
u8 PackedPiece[kPackedPieceSize];

// The block being inflated: its bytes still to be read, and how far CopyBuffer is filled.
i32 PackedLeft;
i32 Filled;
i32 ChunkSize;

// Read through a volatile pointer, so that the mark stays in the image as the
// bytes themselves, where the packer looks for them.
bool SameAsMark(const u8* bytes, i32 from, i32 to) {
  const volatile u8* mark = kDeflateMark.bytes;
  for (i32 i = from; i < to; ++i)
    if (bytes[i] != mark[i]) return false;
  return true;
}

// inflate's state comes from the process heap; without memory the run ends here.
voidpf AllocateForInflate(voidpf, uInt items, uInt size) {
  void* block = os::AllocateMemory(items * size);
  if (!block) FinishRun(FetchSelfPath(), kErrorNotEnoughMemory);
  return block;
}

void FreeForInflate(voidpf, voidpf block) { os::FreeMemory(block); }

// Once per run, on the first deflated entry.
void PrepareStream() {
  if (InflateReady) return;
  Stream.zalloc = AllocateForInflate;
  Stream.zfree = FreeForInflate;
  Stream.opaque = nullptr;
  if (inflateBackInit(&Stream, kWindowBits, Window) != Z_OK) FinishRun(FetchSelfPath(), kErrorNotEnoughMemory);
  InflateReady = true;
}

// inflateBack's input: the next piece of the block, none once it is all read.
unsigned ReadPackedPiece(void*, z_const unsigned char** bytes) {
  i32 piece = PackedLeft < kPackedPieceSize ? PackedLeft : kPackedPieceSize;
  if (piece > 0) ReadSelfFile(PackedPiece, piece);
  PackedLeft -= piece;
  *bytes = PackedPiece;
  return unsigned(piece);
}

// inflateBack's output: into CopyBuffer, refused (ending the inflating) where
// the block would decode to more than its chunk.
int TakeInflated(void*, unsigned char* bytes, unsigned count) {
  if (count > unsigned(ChunkSize - Filled)) return 1;
  __builtin_memcpy(CopyBuffer + Filled, bytes, count);
  Filled += i32(count);
  return 0;
}

i32 ReadI32FromSelf() {
  u8 bytes[4];
  ReadSelfFile(bytes, 4);
  return i32(ReadU32(bytes));
}

// Inflates one block of packedLength bytes into CopyBuffer; it must come out
// as exactly chunk bytes and end where its bytes end.
void InflateBlock(i32 packedLength, i32 chunk) {
  PackedLeft = packedLength;
  Filled = 0;
  ChunkSize = chunk;
  Stream.next_in = nullptr;
  Stream.avail_in = 0;
  if (inflateBack(&Stream, ReadPackedPiece, nullptr, TakeInflated, nullptr) != Z_STREAM_END) RejectPayload();
  if (Filled != chunk || Stream.avail_in != 0 || PackedLeft != 0) RejectPayload();
}

// The blocks of a deflated file: recordLeft bytes of the record, fileLeft bytes of the file.
u32 InflateBlocks(i32 recordLeft, i32 fileLeft) {
  PrepareStream();
  u32 sum = 0;
  while (fileLeft > 0) {
    i32 chunk = fileLeft < kCopyChunkSize ? fileLeft : kCopyChunkSize;
    if (recordLeft < kPackedLengthSize) RejectPayload();
    u32 length = u32(ReadI32FromSelf());
    recordLeft -= kPackedLengthSize;
    if (length > u32(recordLeft)) RejectPayload();
    recordLeft -= i32(length);
    InflateBlock(i32(length), chunk);
    sum += DeliverChunk(chunk);
    fileLeft -= chunk;
  }
  if (recordLeft != 0) RejectPayload();
  return sum;
}

}  // namespace

bool PayloadDeflated;

bool ReadDeflateMark() {
  u8 record[kDeflateMarkSize];
  EncodeEntryHeader(CurrentHeader, record);
  PayloadDeflated = false;
  if (!SameAsMark(record, 0, kEntryHeaderSize)) return false;
  ReadSelfFile(record + kEntryHeaderSize, kDeflateMarkSize - kEntryHeaderSize);
  PayloadDeflated = SameAsMark(record, kEntryHeaderSize, kDeflateMarkSize);
  if (!PayloadDeflated) SkipSelfFile(kEntryHeaderSize - kDeflateMarkSize);
  return PayloadDeflated;
}

i32 ScannedFileSize(i32 dataPosition) {
  if (!PayloadDeflated) return CurrentHeader.DataSize;
  if (CurrentHeader.DataSize < kInflatedSizeSize) RejectPayload();
  SeekSelfFile(dataPosition);
  i32 inflated = ReadI32FromSelf();
  if (!InflatedSizeFits(CurrentHeader.DataSize, inflated)) RejectPayload();
  return inflated;
}

u32 ExtractEntryFile() {
  if (!PayloadDeflated) return CopyEntryData(CurrentHeader.DataSize);
  if (CurrentHeader.DataSize < kInflatedSizeSize) RejectPayload();
  i32 inflated = ReadI32FromSelf();
  if (!InflatedSizeFits(CurrentHeader.DataSize, inflated) || inflated > TotalBytes - DoneBytes) RejectPayload();
  if (!HoldsBlocks(CurrentHeader.DataSize, inflated)) return CopyEntryData(inflated);
  return InflateBlocks(CurrentHeader.DataSize - kInflatedSizeSize, inflated);
}
