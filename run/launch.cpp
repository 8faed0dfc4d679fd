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

// The wide text being built (a system program's path, the expanded
// arguments), and where its next character goes.
WideChar* Built;
i32 BuiltLength;

void Put(WideChar c) {
  if (BuiltLength >= kLongestPath) FinishRun(TextBytes(RunTarget), kErrorFilenameTooLong);
  Built[BuiltLength++] = c;
}

void PutText(const WideChar* text) {
  while (*text) Put(*text++);
}

// The roots of a system program as the system's folders.
constexpr u8 kSystemRootFolders[payload::kLastRoot] = {os::kSystemFolder, os::kWindowsFolder, os::kProgramFilesFolder};

// A system program is taken from where the system's own call says its folder
// is: never from the environment, which the caller sets, and never by a search
// of PATH or the current folder, where a planted program would be found first.
// RunTarget names it in the messages.
void ResolveSystemProgram() {
  static char text[kTextPathSize];
  Built = WideRunTarget;
  BuiltLength = i32(os::GetSystemFolder(kSystemRootFolders[SystemRoot - 1], WideRunTarget, kWidePathSize));
  if (u32(BuiltLength) - 1 >= kWidePathSize - 1) FailSelfFile(LastErrorOr(kErrorFilenameTooLong));
  PutText(SystemProgramRest);
  Put(0);
  ExactTextPath(WideRunTarget, text, sizeof text);
  TextClear(RunTarget);
  TextAppendZ(RunTarget, text);
}

WideChar Parameters[kWidePathSize];

// The template with its tokens put in, in UTF-16 and by text alone: nothing
// goes through a command interpreter. Without %* the caller's tail, if there
// is one, follows after one space.
const WideChar* ExpandArguments(const WideChar* tail) {
  bool tailPut = false;
  Built = Parameters;
  BuiltLength = 0;
  for (const WideChar* at = LaunchArguments; *at; ++at) {
    if (*at != '%') {
      Put(*at);
      continue;
    }
    WideChar token = *++at;
    if (token == 'D') {
      PutText(WideWorkFolder);
      --BuiltLength;  // its trailing backslash
    } else if (token == 'E') {
      PutText(FetchSelfModulePath());
    } else if (token == '*') {
      PutText(tail);
      tailPut = true;
    } else if (token == '%') {
      Put('%');
    } else {
      RejectPayload();
    }
  }
  if (!tailPut && *tail) {
    if (BuiltLength) Put(' ');
    PutText(tail);
  }
  Put(0);
  return Parameters;
}

}  // namespace

// RunTarget is set first, since every failure here names it. With ANSI texts
// the working folder may be known by its short form; the program gets the long one (in
// %D and as the folder it starts in), as it sees its own path.
RUNPACK_OUT_OF_LINE void WidenLaunchPaths() {
  if (SystemRoot) ResolveSystemProgram();
  else if (!os::WidenText(TextBytes(RunTarget), WideRunTarget, kWidePathSize)) FailLaunch();
  if (!os::WidenText(TextBytes(WorkFolder), WideWorkFolder, kWidePathSize)) FailLaunch();
  if (os::GetLongPathName(WideWorkFolder, Parameters, kWidePathSize) - 1 < kWidePathSize - 1)
    for (u32 i = 0; (WideWorkFolder[i] = Parameters[i]); ++i) {
    }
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
bool StartConsoleProgram(const WideChar* folder, Handle* process) {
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
  return os::CreateProcess(commandLine, standard[0], standard[1], standard[2], folder, process);
}

// A payload runs either a packed program or a system program, never both.
// The program starts in the unpacked folder, or in the caller's where the
// build asks for it or a console program is started on the caller's console.
void LaunchPackagedProgram() {
  if ((RunTarget.length == 0) == (SystemRoot == 0)) RejectPayload();
  if (!ConsoleMode) CloseProgressWindow();
  WidenLaunchPaths();
  RunParameters = CommandLineTail(os::GetCommandLine());
  if (LaunchFields >> payload::kLaunchArguments & 1) RunParameters = ExpandArguments(RunParameters);
  PublishOrigin();
  EndIfCancelled();
  ProcessExitCode = 0;
  Handle process = nullptr;
  bool onConsole = ConsoleMode && IsPeProgram(RunTarget);
  bool inCaller = StartFolder ? StartFolder == payload::kStartInCaller : onConsole;
  const WideChar* folder = inCaller ? nullptr : WideWorkFolder;
  bool started = onConsole ? StartConsoleProgram(folder, &process)
                           : os::ShellExecute(WideRunTarget, RunParameters, folder, &process);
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
