// The stub's one straight run, from start-up to the end of the process.
#include "archive/archive.h"
#include "progress/progress.h"
#include "run/run.h"

namespace {

// The launch settings say where the working folder goes and what the window
// shows, so they are read before either is made.
void FindPayload() {
  OpenSelfFile();
  PayloadStart = FindPayloadStart();
  if (PayloadStart == 0) RejectPayload();
  ReadLaunchRecord();
}

void ShowProgressWindow() {
  if (ConsoleMode || (LaunchFields >> payload::kLaunchNoWindow & 1)) return;
  ChooseLanguage();
  CreateProgressWindow();
  PumpMessages();
}

}  // namespace

void RunExtractor() {
  os::RestrictLibrarySearch();
  os::LookUpFreeSpaceQuery();
  ReadDecimalSeparator();

  ChoosePersonality();
  FindPayload();
  if (!StartFromCache()) {
    ShowProgressWindow();
    if (!MakeCacheWorkFolder()) CreateWorkFolder();
    ScanPayload(PayloadStart);
    CheckFreeSpace();
    ExtractEntries();
    KeepUnpacked();
  }
  CloseSelfFile();

  LaunchPackagedProgram();
}
