// The one way every run ends, after a failure or after the launched program.
#include "progress/progress.h"
#include "run/run.h"

namespace {

constexpr i32 kSystemTextBufferSize = 256;
constexpr u32 kCleanUpPauseMilliseconds = 100;
constexpr i32 kCleanUpAttempts = 20;  // about two seconds of pauses in all

}  // namespace

// True when no folder on the way from WorkFolder (itself included) down to the
// file at path is a link: the launched program, or anyone who can write there,
// may have put one in, and a delete through it would reach outside the run.
// The folder of the previous path, known to be free of them, is not asked again.
bool ReachedWithoutLinks(char* path, i32 folderLength, const char* previous, i32 previousLength, i32 workLength) {
  if (previous && folderLength == previousLength && BytesEqual(path, previous, folderLength)) return true;
  for (i32 pos = workLength > 0 ? workLength - 1 : 0; pos <= folderLength; pos = CharEnd(path, pos)) {
    if (path[pos] != '\\') continue;  // where a character starts, a backslash is all of it
    path[pos] = 0;
    u32 attributes = FolderAttributes(path);
    path[pos] = '\\';
    if (attributes & os::kAttributeReparsePoint) return false;
  }
  return true;
}

namespace {

// Each path is handed to the system in place, its CR briefly turned into the
// terminating NUL, so the clean-up needs no memory of its own.
void DeleteExtractedFiles() {
  char* list = ExtractedList.bytes;
  const i32 listLength = ExtractedList.length, workLength = WorkFolder.length;
  const char* checked = nullptr;
  i32 checkedLength = 0;
  for (i32 start = 0, end; start < listLength; start = end + 1) {
    for (end = start; end < listLength && list[end] != '\r'; ++end) {
    }
    if (end == listLength) break;
    list[end] = 0;
    char* path = list + start;
    i32 folderLength = LastBackslash(path, end - start);
    if (ReachedWithoutLinks(path, folderLength, checked, checkedLength, workLength)) {
      checked = path;
      checkedLength = folderLength;
      // Only a read-only file refuses the delete, so the attributes are cleared
      // only then: under Wine every attribute call costs an open and a close.
      if (!os::DeleteFile(path)) {
        os::SetFileAttributes(path, 0);
        if (!os::DeleteFile(path)) NoteFailure();
      }
    }
    list[end] = '\r';
  }
}

}  // namespace

// A file of the run can stay busy for a moment after the launched program has
// ended (a console host, a virus scanner), so a clean-up that leaves the folder
// behind because of one is tried again for a short while before it gives up.
// What the program made and left stays at once: waiting would not move it. A
// folder the cache keeps stays.
void RemoveExtractedFiles() {
  if (CacheKept) {
    TidyCache();
    return;
  }
  const char* work = TextBytes(WorkFolder);
  for (i32 attempt = 1;; ++attempt) {
    TreeHeldForNow = false;
    DeleteExtractedFiles();
    if (RemoveFolderTree(work) || !TreeHeldForNow || attempt == kCleanUpAttempts) break;
    os::Sleep(kCleanUpPauseMilliseconds);
  }
  RemoveFoldersMadeAbove();
}

namespace {

// Windows refuses to delete an open file, so the entry being written is closed first.
void CloseOutputFile() {
  if (OutputFile == os::kInvalidHandle) return;
  os::CloseHandle(OutputFile);
  OutputFile = os::kInvalidHandle;
}

void ReportFailure(const char* subject, u32 code) {
  Text message{};
  // A console line has no room for the empty line a box puts under the subject.
  BuildFailureMessage(subject, code, ConsoleMode ? ": " : "\r\n\r\n", message);
  if (ConsoleMode) {
    WriteFailureLine(message);
  } else {
    // Titled with the product's name where the distributable carries one.
    WideChar caption[payload::kCreditBufferSize];
    bool named = os::LoadString(payload::kCaptionTextId, caption, payload::kCreditBufferSize) > 0;
    os::ShowErrorBox(TextBytes(message), named ? caption : nullptr);
    ReleaseProgressWindow();
  }
  ProcessExitCode = -1;
}

}  // namespace

RUNPACK_OUT_OF_LINE void SystemErrorText(u32 code, Text& text) {
  // An ANSI text fits 256 bytes or is none, as the ANSI call for it has it; the
  // 256 characters in UTF-8 may take three bytes each.
  char buffer[3 * kSystemTextBufferSize];
  u32 n = os::FormatSystemMessage(code, buffer, Utf8Names ? sizeof buffer : kSystemTextBufferSize);
  if (n > sizeof buffer) n = 0;
  while (n > 0 && (u8(buffer[n - 1]) < 0x21 || buffer[n - 1] == '.')) --n;
  TextClear(text);
  TextAppend(text, buffer, i32(n));
}

void BuildFailureMessage(const char* subject, u32 code, const char* separator, Text& message) {
  Text system{};
  SystemErrorText(code, system);
  const char* s = TextBytes(system);
  i32 insert = -1;
  for (i32 i = 0; i + 1 < system.length && insert < 0; ++i)
    if (s[i] == '%' && s[i + 1] == '1') insert = i;
  TextClear(message);
  if (insert >= 0) {
    TextAppend(message, s, insert);
    TextAppendZ(message, subject);
    TextAppend(message, s + insert + 2, system.length - insert - 2);
  } else {
    TextAppendZ(message, subject);
    TextAppendZ(message, separator);
    TextAppend(message, s, system.length);
  }
  TextRelease(system);
}

void FinishRun(const char* subject, u32 code) {
  // A failure inside the ending itself (no memory for the message, say) starts
  // no second report; the clean-up, which needs no memory, still runs.
  if (RunEnding) {
    ProcessExitCode = -1;
  } else {
    RunEnding = true;
    CloseOutputFile();
    if (code != 0) ReportFailure(subject, code);
  }
  RemoveExtractedFiles();
  os::ExitProcess(u32(ProcessExitCode));
}
