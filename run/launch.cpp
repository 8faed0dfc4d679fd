// Starting the marked program with the stub's own arguments, and waiting for it.
#include "progress/progress.h"
#include "run/run.h"

WideChar WideRunTarget[kWidePathSize];
WideChar WideWorkFolder[kWidePathSize];

// The tail goes on as the caller wrote it: split and quoted again, an empty argument,
// a backslash before a quote or a character outside the ANSI code page would change.
const WideChar* CommandLineTail(const WideChar* at) {
  if (*at == '"') {
    do ++at;
    while (*at && *at != '"');
    if (*at) ++at;
  } else {
    while (*at && *at != ' ' && *at != '\t') ++at;
  }
  while (*at == ' ' || *at == '\t') ++at;
  return at;
}

namespace {

[[noreturn]] RUNPACK_OUT_OF_LINE void FailLaunch() { FinishRun(TextBytes(RunTarget), LastErrorOr(kErrorWriteFault)); }

}  // namespace

void WidenLaunchPaths() {
  if (!os::WidenText(TextBytes(RunTarget), WideRunTarget, kWidePathSize) ||
      !os::WidenText(TextBytes(WorkFolder), WideWorkFolder, kWidePathSize))
    FailLaunch();
}

// What CreateProcess starts by itself: the loader's own formats. Anything else
// (a script, a document) goes by its type's default action as in a windowed run.
bool IsPeProgram(const Text& target) {
  if (target.length < 4) return false;
  // The extension's four bytes as one value, its letters in lower case.
  u32 extension = payload::ReadU32(reinterpret_cast<const u8*>(TextBytes(target) + target.length - 4)) | 0x20202000u;
  return extension == 0x6578652Eu || extension == 0x6D6F632Eu;  // ".exe", ".com"
}

// A console program gets the caller's console, standard handles and current
// folder, none of which the shell's start hands on, and the tail unchanged
// after its quoted path, so that it sees the argv it would see started directly.
bool StartConsoleProgram(Handle* process) {
  static WideChar commandLine[2 * kWidePathSize + 3];
  WideChar* at = commandLine;
  *at++ = '"';
  for (const WideChar* c = WideRunTarget; *c;) *at++ = *c++;
  *at++ = '"';
  if (*RunParameters) *at++ = ' ';
  for (const WideChar* c = RunParameters; *c;) *at++ = *c++;
  *at = 0;
  Handle standard[3];
  for (u32 i = 0; i < 3; ++i) {
    standard[i] = os::GetStandardHandle(os::kStandardInput - i);
    os::MakeInheritable(standard[i]);
  }
  return os::CreateProcess(commandLine, standard[0], standard[1], standard[2], process);
}

void LaunchPackagedProgram() {
  if (RunTarget.length == 0) RejectPayload();
  if (!ConsoleMode) CloseProgressWindow();
  WidenLaunchPaths();
  RunParameters = CommandLineTail(os::GetCommandLine());
  PublishOrigin();
  EndIfCancelled();
  ProcessExitCode = 0;
  Handle process = nullptr;
  bool started = ConsoleMode && IsPeProgram(RunTarget)
                     ? StartConsoleProgram(&process)
                     : os::ShellExecute(WideRunTarget, RunParameters, WideWorkFolder, &process);
  if (!started) FailLaunch();
  bool closing = false;
  if (process) {
    __atomic_store_n(&LaunchedProcess, process, __ATOMIC_SEQ_CST);
    // A console that closed while the program was being started found no
    // program to wait for; that short wait is made here instead.
    closing = __atomic_load_n(&ConsoleClosing, __ATOMIC_SEQ_CST);
    if (closing)
      os::WaitForProcessAtMost(process, kCloseWaitMilliseconds);
    else
      os::WaitForProcess(process);
  }
  // The control handler may then be waiting on the handle too: it stays open.
  EndAfterProgram(!closing);
}
