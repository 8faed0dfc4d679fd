// The Windows layer's interrupts: Ctrl+C, Ctrl+Break and the console's close
// either end the process at once, removing the pending file, or, while an
// InterruptGuard lives, are only noted for the work to see. The console calls
// its handlers on a thread of their own.
#include "pack/host/windows/layer.h"

#include <cstring>

#include "pack/host/interrupts.h"

namespace runpack::host {

namespace {

BOOL WINAPI OnConsoleEvent(DWORD) {
  RemovePendingFiles();
  const char* text = InterruptedText();
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, DWORD(std::strlen(text)), &written, nullptr);
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace

void RemovePendingFilesOnInterrupt() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

namespace {

// Runs on a thread of its own; the work sees the note at its next check.
BOOL WINAPI NoteConsoleEvent(DWORD event) {
  NoteInterrupt(int(event) + 1);
  return TRUE;
}

}  // namespace

InterruptGuard::InterruptGuard() {
  NoteInterrupt(0);
  SetConsoleCtrlHandler(NoteConsoleEvent, TRUE);
}

InterruptGuard::~InterruptGuard() { SetConsoleCtrlHandler(NoteConsoleEvent, FALSE); }

void RaiseInterrupt(int) { ExitProcess(STATUS_CONTROL_C_EXIT); }

}  // namespace runpack::host
