// The stub's deflate decoder against zlib's on arbitrary streams: it must take
// exactly the streams zlib takes (a whole stream, ending in its last byte, of
// the declared size), give the same bytes for them, and refuse the rest,
// without ever writing past the chunk or reading past the block.
//
// The decoder is compiled into this file with stand-ins for the few stub
// functions it calls, its file pieces made small so that refills meet every
// edge; AddressSanitizer guards what lies past the chunk. The input: two
// bytes that pick a declared size for streams zlib refuses, then the stream.
#include <sanitizer/asan_interface.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#define RUNPACK_INFLATE 1
#define RUNPACK_PACKED_PIECE_SIZE 61
#include "archive/archive.h"

namespace {

const uint8_t* gStream;
size_t gStreamSize, gRead;

struct Refused {};

[[noreturn]] void Broken(const char* what, size_t detail) {
  std::fprintf(stderr, "invariant broken: %s (%zu)\n", what, detail);
  std::abort();
}

}  // namespace

void ReadSelfFile(void* buffer, i32 count) {
  if (count < 0 || gRead + size_t(count) > gStreamSize) Broken("read past the block", gRead + size_t(count));
  std::memcpy(buffer, gStream + gRead, size_t(count));
  gRead += size_t(count);
}
void SkipSelfFile(i32) { Broken("skip", 0); }
i32 ReadSelfI32() {
  u8 bytes[4];
  ReadSelfFile(bytes, 4);
  return i32(payload::ReadU32(bytes));
}
void CopyBytes(void* to, const void* from, i32 count) {
  for (i32 i = 0; i < count; ++i) static_cast<u8*>(to)[i] = static_cast<const u8*>(from)[i];
}
void SeekSelfFile(i32) { Broken("seek", 0); }
[[noreturn]] void RejectPayload() { throw Refused{}; }
[[noreturn]] void FinishRun(const char*, u32 code) { Broken("a run ended", code); }
const char* FetchSelfPath() { return ""; }
payload::EntryHeader CurrentHeader;
i32 TotalBytes, DoneBytes;
u8 CopyBuffer[payload::kCopyChunkSize];
u32 DeliverChunk(i32) { Broken("deliver", 0); }
u32 CopyEntryData(i32) { Broken("copy", 0); }

#include "archive/inflate.cpp"

namespace {

// What zlib makes of the stream: the bytes, or false when it refuses it as one block.
bool ZlibInflates(const uint8_t* stream, size_t size, std::vector<uint8_t>& out) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) std::abort();
  out.resize(payload::kCopyChunkSize + 1);
  z.next_in = const_cast<uint8_t*>(stream);
  z.avail_in = uInt(size);
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  const int status = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  const bool whole = status == Z_STREAM_END && z.avail_in == 0 && !out.empty() &&
                     out.size() <= size_t(payload::kCopyChunkSize);
  inflateEnd(&z);
  return whole;
}

// Whether the stub's decoder takes the stream as a block of chunk bytes.
bool StubInflates(const uint8_t* stream, size_t size, i32 chunk) {
  gStream = stream;
  gStreamSize = size;
  gRead = 0;
  // Poisoned past the chunk, so that AddressSanitizer stops any write there.
  __asan_poison_memory_region(CopyBuffer + chunk, size_t(payload::kCopyChunkSize - chunk));
  bool taken = true;
  try {
    PrepareMeanings();
    InflateBlock(i32(size), chunk);
  } catch (const Refused&) {
    taken = false;
  }
  __asan_unpoison_memory_region(CopyBuffer, size_t(payload::kCopyChunkSize));
  if (taken && gRead != size) Broken("took a block without reading all of it", gRead);
  return taken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const i32 pick = i32(data[0] | data[1] << 8) * 9 + 1;  // 1 to 589,816: some above a chunk
  const uint8_t* stream = data + 2;
  const size_t length = size - 2;
  static std::vector<uint8_t> expected;
  if (ZlibInflates(stream, length, expected)) {
    const i32 chunk = i32(expected.size());
    if (!StubInflates(stream, length, chunk)) Broken("refused a stream zlib takes", length);
    if (std::memcmp(CopyBuffer, expected.data(), expected.size()) != 0) Broken("decoded other bytes", length);
    if (StubInflates(stream, length, chunk - 1)) Broken("took a stream one byte too long", length);
    if (chunk < payload::kCopyChunkSize && StubInflates(stream, length, chunk + 1))
      Broken("took a stream one byte too short", length);
  } else {
    const i32 chunk = pick < payload::kCopyChunkSize ? pick : payload::kCopyChunkSize;
    if (chunk > 0 && StubInflates(stream, length, chunk)) Broken("took a stream zlib refuses", length);
  }
  return 0;
}
