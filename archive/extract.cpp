// The second pass over the payload: every entry becomes a file below the
// working folder, verified by its checksum and given its stored time and attributes.
#include "archive/archive.h"
#include "progress/progress.h"
#include "run/run.h"

using namespace payload;

namespace {

[[noreturn]] RUNPACK_OUT_OF_LINE void FailEntry(u32 code) { FinishRun(TextBytes(EntryPath), code); }

// EntryPath in UTF-16, where a UTF-8 name is held to the rules; an ANSI name is
// held to them in its bytes, one to a unit.
WideChar WideEntryPath[kWidePathSize];

// The characters of a name in WideEntryPath: one unit each (no unit of a UTF-16
// character is a separator, a dot or a space), or those of the ANSI bytes.
struct NameStep {
  const char* ansi;
  i32 operator()(const WideChar*, i32 pos, i32 length) const {
    i32 end = ansi ? CharEnd(ansi, pos) : pos + 1;
    return end < length ? end : length;
  }
};

// Whether the name keeps the rules, in the form the system gets a UTF-8 one in.
// A path longer than the stub takes ends the run with the code the system gives.
bool NameKeepsRules(const u8* name, i32 length) {
  WideChar* wide = WideEntryPath;
  i32 units = length;
  if (Utf8Names) {
    i32 folder = DecodeUtf8(reinterpret_cast<const u8*>(TextBytes(WorkFolder)), WorkFolder.length, wide, kLongestPath);
    wide += folder;
    units = DecodeUtf8(name, length, wide, kLongestPath - folder);
  } else if (length <= kLongestPath) {
    for (i32 i = 0; i < length; ++i) wide[i] = name[i];
  } else {
    units = kNoRoom;
  }
  if (units == kNoRoom) FailEntry(kErrorFilenameTooLong);
  const char* ansi = Utf8Names ? nullptr : reinterpret_cast<const char*>(name);
  return units >= 0 && NameStaysInside<true>(wide, units, NameStep{ansi}, CurrentHeader.RunFlag != 0, Utf8Names);
}

// Reads the entry's name into EntryPath after the working folder; returns the
// name's ByteSum. A name that could reach outside the working folder, a
// device instead of a file, or a run target the shell would expand, ends the
// run before anything of it is made.
u32 ReadEntryPath() {
  const i32 length = CurrentHeader.NameLength;
  TextAssign(EntryPath, WorkFolder);
  u8* name = reinterpret_cast<u8*>(TextExtend(EntryPath, length));
  ReadSelfFile(name, length);
  if (!NameKeepsRules(name, length)) RejectPayload();
  return ByteSum(name, length);
}

void CreateOutputFile(const char* path) {
  OutputFile = os::CreateOutputFile(path);
  if (OutputFile == os::kInvalidHandle) FailEntry(LastErrorOr(kErrorWriteFault));
}

void VerifyChecksum(u32 runningSum) {
  u8 stored[kChecksumSize];
  ReadSelfFile(stored, kChecksumSize);
  if (ReadU32(stored) != runningSum) RejectPayload();
}

// The stored time is local time; it is turned into UTC with the offset in force
// now. A value that is no valid DOS date leaves the file with its time of writing.
void SetEntryTime() {
  FileTime local, utc;
  const u32 stamp = CurrentHeader.FileDateTime;
  if (os::DosDateTimeToFileTime(u16(stamp >> 16), u16(stamp), &local) &&
      os::LocalFileTimeToFileTime(&local, &utc))
    os::SetLastWriteTime(OutputFile, &utc);
}

void CloseOutputFile() {
  Handle file = OutputFile;
  OutputFile = os::kInvalidHandle;
  if (!os::CloseHandle(file)) FailSelfFile(LastErrorOr(kErrorWriteFault));
}

// Where the previous entry's path starts in ExtractedList, and the length of its
// folder part (-1 before the first entry).
i32 PreviousStart, PreviousFolder;
// The attributes the system gave the first entry file as it was made, before its own
// were set; kNotAsked until then.
constexpr u32 kNotAsked = 0;
u32 CreationAttributes;

void ExtractEntry() {
  u32 runningSum = ReadEntryPath();
  const char* path = TextBytes(EntryPath);
  i32 length = EntryPath.length;
  if (CurrentHeader.RunFlag) TextAssign(RunTarget, EntryPath);
  const i32 start = ExtractedList.length;
  TextAppend(ExtractedList, path, length);
  TextAppendByte(ExtractedList, '\r');
  // The previous entry's file was made in its folder, so that folder is there:
  // entries of one folder come together, and only the first of them asks.
  const i32 folder = LastBackslash(path, length);
  if (folder != PreviousFolder || !BytesEqual(ExtractedList.bytes + PreviousStart, path, folder))
    CreateFolderPath(path, folder);
  PreviousStart = start;
  PreviousFolder = folder;
  CreateOutputFile(path);
  runningSum += ExtractEntryFile();
  VerifyChecksum(runningSum);
  SetEntryTime();
  CloseOutputFile();
  // Set by path after the close, so a read-only attribute never hinders the
  // writing. A new file may have taken bits from its folder; every folder of the
  // run is made below the working folder and hands down what it had, so the
  // first file tells what creation gives, and only a file whose stored
  // attributes differ from that needs the call (under Wine an open and a close).
  if (CreationAttributes == kNotAsked) CreationAttributes = os::GetFileAttributes(path);
  if (CurrentHeader.FileAttributes != CreationAttributes) os::SetFileAttributes(path, CurrentHeader.FileAttributes);
}

}  // namespace

u8 CopyBuffer[kCopyChunkSize];

u32 DeliverChunk(i32 chunk) {
  u32 written = 0;
  bool ok = os::WriteFile(OutputFile, CopyBuffer, u32(chunk), &written);
  if (!ok || written != u32(chunk)) FailEntry(ok ? kErrorWriteFault : LastErrorOr(kErrorWriteFault));
  DoneBytes += chunk;
  RefreshProgressBar();
  PumpMessages();
  return ByteSum(CopyBuffer, chunk);
}

u32 CopyEntryData(i32 size) {
  u32 sum = 0;
  for (i32 copied = 0; copied < size;) {
    i32 chunk = size - copied;
    if (chunk > kCopyChunkSize) chunk = kCopyChunkSize;
    ReadSelfFile(CopyBuffer, chunk);
    sum += DeliverChunk(chunk);
    copied += chunk;
  }
  return sum;
}

// Others may write the stub's file while it runs, so the records the scan passed
// may have changed since: each one is held to the scan's rules again before
// anything of it is made, and the pass must end on a terminator with every byte
// the scan counted (the end of the file comes as a short read). In a compressed
// payload the file's size comes after the name, and is held to TotalBytes there.
void ExtractEntries() {
  PreviousFolder = -1;
  CreationAttributes = kNotAsked;
  SeekSelfFile(PayloadStart);
  for (bool first = true;; first = false) {
    i32 position = SelfFilePosition();
    if (ReadCurrentHeader()) break;
    if (RecordEnd(position) >= SelfFileSize()) RejectPayload();
    if (first && ReadDeflateMark()) continue;
    if (!PayloadDeflated && i64(DoneBytes) + CurrentHeader.DataSize > TotalBytes) RejectPayload();
    ExtractEntry();
  }
  if (DoneBytes != TotalBytes) RejectPayload();
}
