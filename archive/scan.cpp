// The first pass over the stub's own file: headers only, no names or data.
#include "archive/archive.h"
#include "progress/progress.h"
#include "run/run.h"

using namespace payload;

namespace {

u16 ReadU16FromSelf() {
  u8 bytes[2];
  ReadSelfFile(bytes, 2);
  return ReadU16(bytes);
}

}  // namespace

// Sizes below 0 lie outside what a payload can be, so they are refused like
// any other damage, in both passes (the file may change between them).
bool ReadCurrentHeader() {
  u8 bytes[kEntryHeaderSize];
  ReadSelfFile(bytes, kEntryHeaderSize);
  EntryHeader header = DecodeEntryHeader(bytes);
  if (header.NameLength < 0 || header.DataSize < 0) RejectPayload();
  CurrentHeader = header;
  return IsTerminator(header);
}

i32 FindPayloadStart() {
  i32 result = 0;
  if (ReadU16FromSelf() == kDosSignature) {
    SeekSelfFile(kSignatureOffsetField);
    SeekSelfFile(ReadSelfI32());
  }
  if (u32(ReadSelfI32()) != kPeSignature) return 0;
  SkipSelfFile(kNumberOfSectionsOffset - 4);
  u16 numberOfSections = ReadU16FromSelf();
  SkipSelfFile(kSizeOfOptionalHeaderOffset - kNumberOfSectionsOffset - 2);
  u16 sizeOfOptionalHeader = ReadU16FromSelf();
  SkipSelfFile(kSectionTableOffset - kSizeOfOptionalHeaderOffset - 2 + sizeOfOptionalHeader);
  if (numberOfSections == 0) return 0;
  for (u32 section = 0; section < numberOfSections; ++section) {
    SkipSelfFile(kSizeOfRawDataOffset);
    i32 sizeOfRawData = ReadSelfI32();
    i32 pointerToRawData = ReadSelfI32();
    i32 end = i32(u32(sizeOfRawData) + u32(pointerToRawData));
    if (sizeOfRawData > 0 && result < end) result = end;
    SkipSelfFile(kSectionHeaderSize - kPointerToRawDataOffset - 4);
  }
  return result;
}

// Records that reach past 2^31 - 1, where the 32-bit walk would wrap and could
// step backwards or stay in place, are refused as damage.
RUNPACK_OUT_OF_LINE i32 RecordEnd(i32 position) {
  i64 next = i64(position) + kEntryHeaderSize + CurrentHeader.NameLength + CurrentHeader.DataSize + kChecksumSize;
  if (next > 0x7FFFFFFF) RejectPayload();
  return i32(next);
}

// A total past 2^31 - 1 is refused like a record that reaches there. The
// first record may be the deflate mark, which counts no bytes.
void ScanPayload(i32 start) {
  i32 position = start;
  i64 total = 0;
  bool terminated = false;
  while (position >= 0 && SelfFileSize() > position) {
    SeekSelfFile(position);
    if ((terminated = ReadCurrentHeader())) break;
    i32 next = RecordEnd(position);
    if (position == start && ReadDeflateMark()) {
      position = next;
      continue;
    }
    total += ScannedFileSize(position + kEntryHeaderSize + CurrentHeader.NameLength);
    position = next;
    if (total > 0x7FFFFFFF) RejectPayload();
    TotalBytes = i32(total);
    PumpMessages();
  }
  if (TotalBytes == 0) RejectPayload();
  if (!terminated) RejectPayload();
}
