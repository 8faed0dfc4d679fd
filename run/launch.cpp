// Starting the marked program with the stub's own arguments, and waiting for it.
#include "progress/progress.h"
#include "run/run.h"

const char* SplitCommandLine(const char* at, Text& argument) {
  TextClear(argument);
  for (;;) {
    u8 c = u8(*at);
    if (c >= 1 && c <= 32) at = os::CharNext(at);
    else if (c == '"' && at[1] == '"') at = os::CharNext(os::CharNext(at));
    else break;
  }
  bool quoted = false;
  while (*at) {
    u8 c = u8(*at);
    const char* next = os::CharNext(at);
    if (c == '"') quoted = !quoted;
    else if (!quoted && c <= 32) break;
    else TextAppend(argument, at, i32(next - at));
    at = next;
  }
  return at;
}

void BuildRunParameters(const char* commandLine, Text& parameters) {
  Text argument{};
  const char* at = SplitCommandLine(commandLine, argument);
  for (;;) {
    at = SplitCommandLine(at, argument);
    if (argument.length == 0) break;
    TextAppendZ(parameters, " \"");
    TextAppend(parameters, TextBytes(argument), argument.length);
    TextAppendByte(parameters, '"');
  }
  TextRelease(argument);
}

void LaunchPackagedProgram() {
  if (RunTarget.length == 0) RejectPayload();
  CloseProgressWindow();
  BuildRunParameters(os::GetCommandLine(), RunParameters);
  PublishOrigin();
  EndIfCancelled();
  ProcessExitCode = 0;
  Handle process = nullptr;
  if (!os::ShellExecute(TextBytes(RunTarget), TextBytes(RunParameters), TextBytes(WorkFolder), &process))
    FinishRun(TextBytes(RunTarget), LastErrorOr(kErrorWriteFault));
  if (process) {
    LaunchedProcess = process;
    os::WaitForProcess(process);
  }
  EndAfterProgram(true);
}
