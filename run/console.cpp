// The console personality of the stub: the same run without a window, for
// command-line programs. It reports on standard error instead of in a box,
// leaves Ctrl+C to the program it runs, and cleans up when its console closes.
#include "run/run.h"

namespace {

constexpr u32 kErrorNotEnoughMemory = 8;

// The current folder as NUL-terminated UTF-16 in folder's bytes; false when
// the system gives none.
bool ReadCurrentFolder(Text& folder) {
  for (u32 capacity = 0;;) {
    TextClear(folder);
    char16_t* buffer = reinterpret_cast<char16_t*>(TextExtend(folder, i32(capacity * 2)));
    u32 length = os::GetCurrentFolder(capacity, buffer);
    if (length == 0) return false;
    if (length < capacity) return true;
    capacity = length;  // the size it needs, with its NUL
  }
}

}  // namespace

void ChoosePersonality() {
  ConsoleMode = os::GetImageSubsystem() == payload::kSubsystemConsole;
  if (ConsoleMode) os::SetConsoleControlHandler(ConsoleControl);
}

i32 RUNPACK_CALLBACK ConsoleControl(u32 event) {
  bool closing = event != os::kCtrlC && event != os::kCtrlBreak;
  if (!LaunchedProcess) {
    // The main thread is unpacking; it ends the run at its next step, and a
    // closing console is held off until that end has cleaned up.
    CancelRequested = true;
    if (closing) for (;;) os::Sleep(os::kForever);
    return true;
  }
  // The program got the key too, and decides what it means.
  if (!closing) return true;
  // The system ends every process of a closing console a few seconds after
  // telling them, so the program gets a little time and then the clean-up runs.
  os::WaitForProcessAtMost(LaunchedProcess, kCloseWaitMilliseconds);
  EndAfterProgram(false);
}

void EndIfCancelled() {
  if (CancelRequested) FinishRun(FetchSelfPath(), kErrorCancelled);
}

void WriteFailureLine(Text& message) {
  Handle error = os::GetStandardHandle(os::kStandardError);
  if (error == os::kInvalidHandle) return;
  TextAppendZ(message, "\r\n");
  const char* bytes = TextBytes(message);
  // A console shows UTF-16 as it is, where ANSI bytes would be read in its
  // OEM code page; a file or pipe gets the bytes the box would have shown.
  if (os::IsConsole(error)) {
    i32 units = os::WidenAnsi(bytes, message.length, nullptr, 0);
    Text wide{};
    char16_t* text = reinterpret_cast<char16_t*>(TextExtend(wide, units * 2));
    bool written = units > 0 && os::WidenAnsi(bytes, message.length, text, units) == units &&
                   os::WriteConsole(error, text, u32(units));
    TextRelease(wide);
    if (written) return;
  }
  u32 moved;
  os::WriteFile(error, bytes, u32(message.length), &moved);
}

void PublishOrigin() {
  // A value inherited from a distributable that started this one must not
  // stay, so a folder that cannot be read removes the variable.
  Text folder{};
  const char16_t* value = ReadCurrentFolder(folder) ? reinterpret_cast<const char16_t*>(folder.bytes) : nullptr;
  if (!os::SetEnvironmentVariable(u"RUNPACK_CWD", value) && value)
    FinishRun(FetchSelfPath(), LastErrorOr(kErrorNotEnoughMemory));
  TextRelease(folder);
}

void EndAfterProgram(bool closeProcess) {
  if (__atomic_exchange_n(&ProgramEndClaimed, true, __ATOMIC_SEQ_CST))
    for (;;) os::Sleep(os::kForever);  // the other one ends the process
  Handle process = LaunchedProcess;
  if (process) {
    os::GetExitCodeProcess(process, &ProcessExitCode);
    // The control handler may still be waiting on the handle: it leaves it open.
    if (closeProcess) os::CloseHandle(process);
  }
  FinishRun("", 0);
}
