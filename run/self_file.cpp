// The stub's own file. Every operation either completes in full or ends the
// run with the stub's path and the system's code; a read that comes up short
// carries no code of its own and reports the payload as damaged.
#include "run/run.h"

void FailSelfFile(u32 code) { FinishRun(FetchSelfPath(), code); }

void RejectPayload() { FailSelfFile(kErrorBadExeFormat); }

// The buffers hold the longest path the system has, so the module path is never cut,
// and a failure report needs no memory for it.
const WideChar* FetchSelfModulePath() {
  static WideChar path[kWidePathSize];
  u32 length = os::GetModuleFileName(path, kWidePathSize);
  path[length < kWidePathSize ? length : 0] = 0;
  return path;
}

// The ANSI functions would map the wide path with look-alikes ("ｓｅｔｕｐ.exe" to
// "setup.exe"), naming another file; the path is only converted here for the messages.
const char* FetchSelfPath() {
  static char path[kTextPathSize];
  ExactTextPath(FetchSelfModulePath(), path, sizeof path);
  return path;
}

RUNPACK_OUT_OF_LINE u32 LastErrorOr(u32 fallback) {
  u32 code = os::GetLastError();
  return code ? code : fallback;
}

void OpenSelfFile() {
  SelfFile = os::OpenSelfFile(FetchSelfModulePath());
  if (SelfFile == os::kInvalidHandle) FailSelfFile(LastErrorOr(kErrorWriteFault));
}

void ReadSelfFile(void* buffer, i32 count) {
  u32 moved = 0;
  if (!os::ReadFile(SelfFile, buffer, u32(count), &moved)) FailSelfFile(LastErrorOr(kErrorBadExeFormat));
  if (moved != u32(count)) FailSelfFile(kErrorBadExeFormat);
}

i32 ReadSelfI32() {
  u8 bytes[4];
  ReadSelfFile(bytes, 4);
  return i32(payload::ReadU32(bytes));
}

void SeekSelfFile(i32 offset) {
  if (!os::SeekFile(SelfFile, offset)) FailSelfFile(LastErrorOr(kErrorWriteFault));
}

i32 SelfFilePosition() {
  i32 position = 0;
  if (!os::GetFilePosition(SelfFile, &position)) FailSelfFile(LastErrorOr(kErrorWriteFault));
  return position;
}

void SkipSelfFile(i32 count) { SeekSelfFile(i32(u32(SelfFilePosition()) + u32(count))); }

i32 SelfFileSize() {
  i32 size = 0;
  if (!os::GetFileSize(SelfFile, &size)) FailSelfFile(LastErrorOr(kErrorWriteFault));
  return size;
}

void CloseSelfFile() {
  if (!os::CloseHandle(SelfFile)) FailSelfFile(LastErrorOr(kErrorWriteFault));
  SelfFile = os::kInvalidHandle;
}
