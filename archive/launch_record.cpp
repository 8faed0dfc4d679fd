// The launch record at the start of the payload: read once, before the working
// folder is made, into the run state that the working folder and the launch use.
#include "archive/archive.h"
#include "run/run.h"

#if RUNPACK_LAUNCH_RECORD

using namespace payload;

namespace {

// Copies count bytes of UTF-16 text into to with a NUL; an odd count, a NUL of
// its own, or a text longer than a path is refused.
void TakeText(WideChar* to, const u8* from, u32 count) {
  if ((count & 1) || count >= 2 * kWidePathSize) RejectPayload();
  for (u32 i = 0; i < count / 2; ++i)
    if (!(to[i] = ReadU16(from + 2 * i))) RejectPayload();
  to[count / 2] = 0;
}

// A mode, then the key's digits and the keys' folder, which name folders: only
// 0-9 and a-f, and the bytes IsCacheAppByte allows.
void TakeCacheKey(const u8* value, u32 length) {
  const u32 appLength = length - 1 - kCacheKeyLength;
  if (appLength - 1 >= u32(kCacheAppLimit) || u8(value[0] - 1) >= kCacheVerified) RejectPayload();
  CacheMode = value[0];
  for (u32 i = 0; i < length - 1; ++i) {
    const u8 c = value[1 + i];
    const bool ok = i < u32(kCacheKeyLength) ? (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')
                                            : IsCacheAppByte(c, i == u32(kCacheKeyLength));
    if (!ok) RejectPayload();
    CacheName[i] = char(c);
  }
  CacheName[length - 1] = 0;
}

}  // namespace

// The record is known by its fixed bytes; a first record without them is an
// entry like any other, which the scan reads from its start again.
void ReadLaunchRecord() {
  u8* record = CopyBuffer;
  SeekSelfFile(PayloadStart);
  ReadSelfFile(record, kLaunchRecordFixedSize);
  if (!StartsLaunchRecord(record)) return;
  i32 size = i32(ReadU32(record + kDataSizeOffset));
  if (u32(size) > u32(kLaunchDataLimit)) RejectPayload();
  u8* data = record + kLaunchRecordFixedSize;
  ReadSelfFile(data, size + kChecksumSize);
  if (ReadU32(data + size) != ~ByteSum(record + kEntryHeaderSize, kLaunchRecordNameLength + size)) RejectPayload();
  PayloadStart += kLaunchRecordFixedSize + size + kChecksumSize;
  for (i32 at = 0; at < size;) {
    if (size - at < kLaunchFieldHeaderSize) RejectPayload();
    u32 tag = ReadU16(data + at), length = ReadU32(data + at + 2);
    const u8* value = data + (at += kLaunchFieldHeaderSize);
    if (length > u32(size - at) || !IsKnownLaunchTag(tag) || (LaunchFields >> tag & 1)) RejectPayload();
    LaunchFields |= 1u << tag;
    at += i32(length);
    // From here on every text the stub hands to the system is UTF-8.
    if (tag == kLaunchUtf8Names) {
      if (!SameAsMark(value - kLaunchFieldHeaderSize, kUtf8NamesField, 0, kUtf8NamesFieldSize)) RejectPayload();
      Utf8Names = true;
      os::UseUtf8Texts();
      continue;
    }
    if (tag == kLaunchArguments) {
      TakeText(LaunchArguments, value, length);
      continue;
    }
    if (tag == kLaunchCacheKey) {
      TakeCacheKey(value, length);
      continue;
    }
    // Kept as stored: a character set, then the first line to its NUL and the
    // second from there to the next. The buffer's bytes past the field are 0 and
    // the last is never written, so both lines end inside it whatever the field
    // holds between its ends; a line too long to widen is drawn as nothing.
    if (tag == kLaunchWindowText) {
      if (length < 3 || value[length - 1]) RejectPayload();
      CopyBytes(WindowText, value, i32(length));
      continue;
    }
    // No window has no value.
    if (tag == kLaunchNoWindow) {
      if (length) RejectPayload();
      continue;
    }
    // The others are one byte, 1 and up, and for a path its text after it.
    u8 byte = length ? value[0] : 0;
    if (u8(byte - 1) >= (tag == kLaunchStartFolder ? kStartInCaller : kLastRoot)) RejectPayload();
    if (tag == kLaunchStartFolder) {
      if (length != 1) RejectPayload();
      StartFolder = byte;
    } else if (tag == kLaunchSystemProgram) {
      SystemRoot = byte;
      TakeText(SystemProgramRest, value + 1, length - 1);
    } else {
      UnpackRoot = byte;
      TakeText(UnpackRest, value + 1, length - 1);
    }
  }
}

#else

// Read as far as the stubs that take launch records read it: a payload too short
// for one fails here as it does there, before the window and the working folder.
void ReadLaunchRecord() {
  SeekSelfFile(PayloadStart);
  ReadSelfFile(CopyBuffer, payload::kLaunchRecordFixedSize);
}

#endif
