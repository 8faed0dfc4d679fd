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

void LaunchPackagedProgram() {
  if (RunTarget.length == 0) RejectPayload();
  CloseProgressWindow();
  WidenLaunchPaths();
  RunParameters = CommandLineTail(os::GetCommandLine());
  ProcessExitCode = 0;
  Handle process = nullptr;
  if (!os::ShellExecute(WideRunTarget, RunParameters, WideWorkFolder, &process)) FailLaunch();
  if (process) {
    os::WaitForProcess(process);
    os::GetExitCodeProcess(process, &ProcessExitCode);
    os::CloseHandle(process);
  }
  FinishRun("", 0);
}
