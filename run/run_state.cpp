#include "archive/archive.h"
#include "run/run.h"

u8 LanguageIndex;
Window ProgressWindow;
Font TextFont;
Font SmallFont;
Text WorkFolder;
Handle SelfFile;
i32 PayloadStart;
payload::EntryHeader CurrentHeader;
i32 TotalBytes;
i32 DoneBytes;
Text EntryPath;
Text RunTarget;
Text ExtractedList;
const WideChar* RunParameters;
i32 ProcessExitCode;
Handle OutputFile;
char DecimalSeparator;
bool RunEnding;
bool ConsoleMode;
volatile bool CancelRequested;
Handle volatile LaunchedProcess;
bool ConsoleClosing;
bool ProgramEndClaimed;
i32 ShortestFolderMade;
char FirstWorkFolderName[kTextPathSize];
bool Elevated;
#if RUNPACK_LAUNCH_RECORD
u32 LaunchFields;
u8 SystemRoot;
u8 StartFolder;
u8 UnpackRoot;
bool Utf8Names;
u8 CacheMode;
#endif
WideChar LaunchArguments[kWidePathSize];
WideChar SystemProgramRest[kWidePathSize];
WideChar UnpackRest[kWidePathSize];
char CacheName[payload::kCacheKeyLength + payload::kCacheAppLimit + 1];
u8 WindowText[payload::kLaunchDataLimit + 1];

void ResetRunState() {
  LanguageIndex = 0;
  ProgressWindow = nullptr;
  TextFont = nullptr;
  SmallFont = nullptr;
  TextRelease(WorkFolder);
  SelfFile = os::kInvalidHandle;
  PayloadStart = 0;
  CurrentHeader = payload::EntryHeader{};
  TotalBytes = 0;
  DoneBytes = 0;
  TextRelease(EntryPath);
  TextRelease(RunTarget);
  TextRelease(ExtractedList);
  RunParameters = nullptr;
  ProcessExitCode = 0;
  OutputFile = os::kInvalidHandle;
  DecimalSeparator = '.';
  RunEnding = false;
  ConsoleMode = false;
  CancelRequested = false;
  LaunchedProcess = nullptr;
  ConsoleClosing = false;
  ProgramEndClaimed = false;
  ShortestFolderMade = 0;
  FirstWorkFolderName[0] = 0;
  Elevated = false;
#if RUNPACK_LAUNCH_RECORD
  LaunchFields = 0;
  SystemRoot = 0;
  StartFolder = 0;
  UnpackRoot = 0;
  Utf8Names = false;
  CacheMode = 0;
#endif
  LaunchArguments[0] = 0;
  SystemProgramRest[0] = 0;
  UnpackRest[0] = 0;
  CacheName[0] = 0;
  ResetCacheState();
  for (u8& byte : WindowText) byte = 0;
#if RUNPACK_INFLATE
  PayloadDeflated = false;
#endif
}
