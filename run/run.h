// Run control: the run state shared by every stage, the main sequence, the
// working folder, the one way a run ends, and the launch of the packaged program.
#pragma once

#include "archive/payload_layout.h"
#include "platform/platform.h"
#include "run/text.h"

// The longest path the system takes, in characters (without the NUL).
constexpr i32 kLongestPath = 32767;
constexpr u32 kWidePathSize = kLongestPath + 1;
// Room for such a path in the texts' code page, whose characters take at most three
// bytes for each UTF-16 unit (UTF-8; a double-byte code page two).
constexpr u32 kTextPathSize = 3 * kWidePathSize;

// --- run state: process-wide, one of each, alive until the process ends ----

extern u8 LanguageIndex;
extern Window ProgressWindow;
extern Font TextFont;
extern Font SmallFont;
extern Text WorkFolder;        // ends with a backslash once set
extern Handle SelfFile;        // kInvalidHandle while not open
extern i32 PayloadStart;       // where the entries start: the image's end, or past the launch record
extern payload::EntryHeader CurrentHeader;
extern i32 TotalBytes;
extern i32 DoneBytes;
extern Text EntryPath;         // the entry file being extracted
extern Text RunTarget;
extern Text ExtractedList;     // every extracted path, each followed by one CR
extern const WideChar* RunParameters;  // the command line's tail after the program name
extern i32 ProcessExitCode;
extern Handle OutputFile;     // the entry file being written, kInvalidHandle otherwise
extern char DecimalSeparator;     // of the size texts, read at start-up
extern bool RunEnding;         // FinishRun has begun
extern bool ConsoleMode;       // the image is a console program: no window, failures on standard error
extern volatile bool CancelRequested;   // set by the console's control handler before the program runs
extern Handle volatile LaunchedProcess;  // the running program, for the control handler
extern bool ConsoleClosing;              // the control handler was told that the console closes
extern bool ProgramEndClaimed;  // the main thread or the control handler has begun the end after the program
extern i32 ShortestFolderMade;  // the length of the first (so the shortest) folder path this run made, 0 for none
// The first name tried for WorkFolder (no backslash), when this run made folders above it; else empty.
extern char FirstWorkFolderName[kTextPathSize];
extern bool Elevated;           // the process runs elevated: what the run makes is for administrators only

// The launch settings, from the launch record (archive/launch_record.cpp); all 0 without one.
#if RUNPACK_LAUNCH_RECORD
extern u32 LaunchFields;        // bit n set: the record gave the field with tag n
extern u8 SystemRoot;                               // 0, or the root of the system program to start
extern u8 StartFolder;          // 0: the personality's own; else kStartInUnpacked or kStartInCaller
extern u8 UnpackRoot;                               // 0, or the root of the folder to unpack under
// The stored names are UTF-8, and so are the stub's texts from then on (os::UseUtf8Texts).
extern bool Utf8Names;
extern u8 CacheMode;            // 0: unpack for this run alone; else payload::kCacheChecked or kCacheVerified
#else
constexpr u32 LaunchFields = 0;
constexpr u8 SystemRoot = 0, StartFolder = 0, UnpackRoot = 0, CacheMode = 0;
constexpr bool Utf8Names = false;
#endif
extern WideChar LaunchArguments[kWidePathSize];     // the command-line template
extern WideChar SystemProgramRest[kWidePathSize];   // its path after the root
extern WideChar UnpackRest[kWidePathSize];          // its path after the root
// The key's digits, then the keys' folder name, with a NUL.
extern char CacheName[payload::kCacheKeyLength + payload::kCacheAppLimit + 1];
extern u8 WindowText[payload::kLaunchDataLimit + 1];  // the window text field as stored, then a 0 never written

// Back to the state a process starts with (the host tests run many runs in one process).
void ResetRunState();

// --- main sequence ----------------------------------------------------------

[[noreturn]] void RunExtractor();

// The running executable's full path as the system reports it, never cut or converted.
const WideChar* FetchSelfModulePath();
// SelfPath, the subject of the stub's messages: the module path in the texts' code page
// (exact, or its short form when that is exact, else a lossy form for display only).
const char* FetchSelfPath();

// The operations on the stub's own file. Each completes in full or ends the run
// with the stub's path as subject.
void OpenSelfFile();
void ReadSelfFile(void* buffer, i32 count);
// The next four bytes of the stub's own file as a little-endian signed 32-bit number.
i32 ReadSelfI32();
void SeekSelfFile(i32 offset);
void SkipSelfFile(i32 count);
i32 SelfFilePosition();
i32 SelfFileSize();
void CloseSelfFile();

// Ends the run as for a damaged payload: the stub's path with code 193.
[[noreturn]] void RejectPayload();
// Ends the run with the stub's own path as the subject and code.
[[noreturn]] void FailSelfFile(u32 code);

// The code of a failure that the system may not have given one (a short read
// or write, for instance): its last error, or fallback when that is 0.
u32 LastErrorOr(u32 fallback);

constexpr u32 kErrorNotEnoughMemory = 8;
constexpr u32 kErrorWriteFault = 29;
constexpr u32 kErrorDiskFull = 112;
constexpr u32 kErrorFilenameTooLong = 206;
constexpr u32 kErrorBadExeFormat = 193;

// --- working folder ---------------------------------------------------------

// Where the working folder may go, tried in this order.
enum UnpackChoice { kUnpackOverride, kUnpackBuildBase, kUnpackTemp };
// The working folder's path under the choice's folder, ending with a backslash; false when
// the choice does not apply or its folder cannot be had (the last choice ends the run then).
bool BuildWorkFolderPath(i32 choice, Text& path);
// Builds the working folder's path and creates it (with its parents), under
// another name when it is taken, or under the next choice when it cannot be made;
// WorkFolder holds it afterwards.
void CreateWorkFolder();
// Creates the folder with its missing parents; privately: each for the run alone (see Elevated).
bool CreateFolderPath(const char* path, i32 length, bool privately = false);
// True when path names an existing folder.
bool IsExistingFolder(const char* path);
// The attribute bits of the folder at path; 0 when it is no folder or cannot be asked.
u32 FolderAttributes(const char* path);
// Removes the folder tree at path, entering and removing no link in it, path itself
// included. True once there is nothing more to try: the tree went, or path is a link
// or no folder (or was not answered for, and was tried once).
bool RemoveFolderTree(const char* path);
// Set by the clean-up when what keeps the tree may go after a pause: a listed file or
// a folder of the tree refused as in use (a sharing violation; access denied, as for a
// program file still mapped), or any other failure the system does not call settled.
// Settled: the entry is gone, the listing has ended, or the folder is not empty because
// of what is not the run's to delete (what the launched program made and left stays,
// and waiting would not change that).
extern bool TreeHeldForNow;
// Sets TreeHeldForNow unless the last error says that the failed step is settled.
void NoteFailure();
// Removes, innermost first, those of the folders above WorkFolder that this run made
// (for its base, or the temporary folder, when they did not exist) that are empty.
void RemoveFoldersMadeAbove();

// --- finishing --------------------------------------------------------------

// True when no folder on the way from the first workLength bytes of path (the
// folder that ends there included) down to path[0..folderLength) is a link;
// the folders of previous[0..previousLength), known to be free of them, are not asked again.
bool ReachedWithoutLinks(char* path, i32 folderLength, const char* previous, i32 previousLength, i32 workLength);
// Deletes what was extracted and removes the working folder's tree (and the levels made above it).
void RemoveExtractedFiles();

// Ends the run: reports a nonzero code, deletes what was extracted, exits.
[[noreturn]] void FinishRun(const char* subject, u32 code);
// The system's message for code with trailing spaces, controls and full stops cut.
void SystemErrorText(u32 code, Text& text);
// The message shown for a failure: the system's text with the subject put in.
// Without an insert the subject stands before the text, with separator between.
void BuildFailureMessage(const char* subject, u32 code, const char* separator, Text& message);

// --- console personality --------------------------------------------------

// Reads the personality from the stub's own image; a console program also
// takes over the console's control events.
void ChoosePersonality();
// The console's control events: Ctrl+C and Ctrl+Break are left to the program
// once it runs (and stop the unpacking before); the console's closing waits a
// little for the program and then ends the run.
i32 RUNPACK_CALLBACK ConsoleControl(u32 event);
// Ends the run as cancelled when a control event asked for it.
void EndIfCancelled();
// Writes the failure message as one line to standard error, if there is one.
void WriteFailureLine(Text& message);
// Tells the program where it came from: RUNPACK_CWD, the folder the stub was started in.
void PublishOrigin();
// Ends the run once the program has ended; of the main thread and the control
// handler, the first to come ends it and the other waits for the process to end.
[[noreturn]] void EndAfterProgram(bool closeProcess);

constexpr u32 kErrorCancelled = 1223;
constexpr u32 kCloseWaitMilliseconds = 4000;  // the system ends a closing console's processes after 5 s

// --- the unpack cache -------------------------------------------------------

#if RUNPACK_LAUNCH_RECORD
extern bool CacheKept;  // WorkFolder is the cache's folder for the key: it stays
void ResetCacheState();
// True when the folder a run of this build kept is sound: WorkFolder and RunTarget are
// then its own, and nothing needs unpacking. A folder that is not is put aside.
bool StartFromCache();
// True when WorkFolder became a new folder beside the key's, where this run unpacks.
bool MakeCacheWorkFolder();
// True when WorkFolder was the cache's new folder, which is removed: the run then makes a
// working folder as without the cache.
bool LeaveCacheFolder();
// After the unpacking: the folder gets its stamp and the key's name, or the winner's is taken.
void KeepUnpacked();
// Best effort, after the program: removes other keys no copy runs from, and old leftovers.
void TidyCache();
#else
// Without launch records there is no cache key, and every run unpacks for itself.
constexpr bool CacheKept = false;
inline void ResetCacheState() {}
inline bool StartFromCache() { return false; }
inline bool MakeCacheWorkFolder() { return false; }
inline bool LeaveCacheFolder() { return false; }
inline void KeepUnpacked() {}
inline void TidyCache() {}
#endif

// --- launch -----------------------------------------------------------------

[[noreturn]] void LaunchPackagedProgram();
// True for a target that is an .exe or .com file, which a console run starts itself.
bool IsPeProgram(const Text& target);
// Starts WideRunTarget with RunParameters on the caller's console and handles, in folder
// (null: the caller's).
bool StartConsoleProgram(const WideChar* folder, Handle* process);
// What follows the program name on the command line, passed on unchanged: the name is
// split off as the system's own parser does for argv[0] (up to the closing quote when it
// starts with one, else up to the first space or tab), then the blanks after it are skipped.
const WideChar* CommandLineTail(const WideChar* commandLine);
// RunTarget and WorkFolder in UTF-16 for the start, a system program found in its folder
// (RunTarget then names it); a failure ends the run naming RunTarget.
extern WideChar WideRunTarget[kWidePathSize];
extern WideChar WideWorkFolder[kWidePathSize];
void WidenLaunchPaths();
