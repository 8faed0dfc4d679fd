// The console personality of the stub: the same run without a window, for
// command-line programs. It reports on standard error instead of in a box,
// leaves Ctrl+C to the program it runs, and cleans up when its console closes.
#include "run/run.h"

namespace {


// A value inherited from a distributable that started this one must not stay,
// so a value that cannot be had removes the variable.
void Publish(const WideChar* name, const WideChar* value) {
  if (!os::SetEnvironmentVariable(name, value) && value) FailSelfFile(LastErrorOr(kErrorNotEnoughMemory));
}

}  // namespace

RUNPACK_OUT_OF_LINE void ChoosePersonality() {
  ConsoleMode = os::GetImageSubsystem() == payload::kSubsystemConsole;
  // Without the window's functions nothing can be shown: the run goes on
  // without a window, as a console one does.
  if (!ConsoleMode && !os::LoadWindowFunctions()) ConsoleMode = true;
  if (ConsoleMode) os::SetConsoleControlHandler(ConsoleControl);
}

i32 RUNPACK_CALLBACK ConsoleControl(u32 event) {
  bool closing = event != os::kCtrlC && event != os::kCtrlBreak;
  // Said before looking, as the main thread sets the program before it looks
  // whether the console closes: one of the two always sees the other.
  if (closing) __atomic_store_n(&ConsoleClosing, true, __ATOMIC_SEQ_CST);
  if (!__atomic_load_n(&LaunchedProcess, __ATOMIC_SEQ_CST)) {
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

RUNPACK_OUT_OF_LINE void EndIfCancelled() {
  if (CancelRequested) FailSelfFile(kErrorCancelled);
}

void WriteFailureLine(Text& message) {
  Handle error = os::GetStandardHandle(os::kStandardError);
  if (error == os::kInvalidHandle) return;
  TextAppendZ(message, "\r\n");
  const char* bytes = TextBytes(message);
  // A console shows UTF-16 as it is, where ANSI bytes would be read in its
  // OEM code page; a file or pipe, which refuses it, gets the bytes the box
  // would have shown. A message holds at most two paths and the system's text.
  static WideChar line[2 * kWidePathSize + 512];
  u32 units = os::WidenText(bytes, line, sizeof line / sizeof *line);
  if (units > 1 && os::WriteConsole(error, line, units - 1)) return;
  u32 moved;
  os::WriteFile(error, bytes, u32(message.length), &moved);
}

void PublishOrigin() {
  static WideChar folder[kWidePathSize];
  u32 length = os::GetCurrentFolder(kWidePathSize, folder);
  const WideChar* self = FetchSelfModulePath();
  Publish(u"RUNPACK_EXE", *self ? self : nullptr);
  Publish(u"RUNPACK_CWD", length > 0 && length < kWidePathSize ? folder : nullptr);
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
