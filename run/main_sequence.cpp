// The stub's one straight run, from start-up to the end of the process.
#include "archive/archive.h"
#include "progress/progress.h"
#include "run/run.h"

void RunExtractor() {
  os::RestrictLibrarySearch();
  os::LookUpFreeSpaceQuery();
  ReadDecimalSeparator();

  ChoosePersonality();
  if (!ConsoleMode) {
    ChooseLanguage();
    CreateProgressWindow();
    PumpMessages();
  }

  CreateWorkFolder();

  OpenSelfFile();
  PayloadStart = FindPayloadStart();
  if (PayloadStart == 0) RejectPayload();
  ScanPayload(PayloadStart);
  CheckFreeSpace();
  ExtractEntries();
  CloseSelfFile();

  LaunchPackagedProgram();
}
