// The host tests' stand-in for the system: data plus logs. Files and folders
// live in an in-memory map, faults are fields (fail this operation, or its Nth
// call, or the Nth call of the whole run, with this code; move fewer bytes),
// and everything the stub touches or draws is logged for the test to read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace fake {

// Windows file names compare without regard to ASCII letter case.
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
// ... nor, in UTF-16, to the case of the letters of Latin-1, Greek and Cyrillic.
struct NameLess {
  bool operator()(const std::u16string& a, const std::u16string& b) const;
};

struct Node {
  bool folder = false;
  std::string data;
  u32 attributes = 0x20;
  std::optional<uint64_t> lastWrite;  // FILETIME in UTC, when one was set
  bool privateAccess = false;         // made for the run alone: the current user only, or
  bool administratorsOnly = false;    // ... with privateAccess: only Administrators and SYSTEM
  std::u16string linkTarget = u"";    // a folder link (symbolic link, junction) to this path
  std::string owner = "";             // "" the current user, else another's name
};

// One fault: the matching call fails with error (or, with shortBy, succeeds
// but moves that many bytes fewer). op "" matches every operation.
struct Fault {
  std::string op;
  int nth = 0;          // 1-based call of op; 0 fails every call of op
  u32 error = 5;
  int64_t shortBy = -1; // >= 0: a short read or write instead of a failure
  std::string pathContains;  // only calls whose path holds this text count
};

struct Call {
  std::string op;
  std::string detail;
};

struct DrawCall {
  std::string op;              // SelectFont, SetBkColor, SetTextColor, TextOut, ExtTextOut, DrawEdge, ...
  std::vector<int64_t> values; // coordinates, colours, flags, font ids, as the operation takes them
  std::string text;            // bytes drawn or measured
};

struct WindowRecord {
  u32 exStyle = 0, style = 0;
  std::string className;
  i32 x = 0, y = 0, width = 0, height = 0;
  bool alive = true;
  bool updatePending = true;  // a new visible window needs its first paint
  // What is pending: the bounds of the rectangles invalidated since the last paint,
  // or the whole window (a new window, or one a test uncovers).
  bool wholePending = true;
  Rect pending{};
};

struct ClassRecord {
  std::string className;
  WindowProcedure procedure = nullptr;
  Instance instance = nullptr;
  uptr background = 0;
};

struct Launch {
  std::string file, directory;  // in the ANSI code page; directory "(current)": the current folder
  std::u16string parameters;
  // A console program's start: its whole command line (UTF-8), standard handles, and which
  // of them could be inherited; file is then the program the command line names first,
  // and parameters what follows it.
  bool created = false;
  std::string commandLine;
  Handle input = nullptr, output = nullptr, error = nullptr;
  std::set<Handle> inheritable;
};

struct FontRecord {
  i32 height;
  std::string face;
  u8 charset;
};

struct ErrorBox {
  std::string text;
  bool progressWindowAlive = false;
  std::optional<std::string> caption;  // in UTF-8; none: the system's default
};

// Thrown by ExitProcess, so a test sees the end of a run.
struct RunEnded {
  u32 exitCode;
};

// Thrown by a sleep without end: the calling thread is held until another ends the process.
struct Held {};

// What a standard handle of the stub is.
enum class Stream { kNone, kConsole, kFile };

struct System {
  // Settings.
  std::string tempPath = "C:\\TEMP\\";  // in the ANSI code page
  std::u16string wideTempPath;         // when not empty, the temporary path instead
  u32 tempPathResult = 0;  // 0: the length of the path
  u32 randomState = 0x2545F491;  // the state of RandomNumber's sequence
  u32 processId = 0x1F;
  std::u16string commandLine = u"\"C:\\Downloads\\app.exe\"";
  std::string modulePath = "C:\\Downloads\\app.exe";  // in the ANSI code page
  std::u16string wideModulePath;  // when not empty, the module path instead (its file: FileKey)
  std::map<std::u16string, std::u16string> shortPaths;  // a path missing here is its own short form
  int codePage = 1252;  // 932 and 936 have double-byte characters
  i32 screenWidth = 1024, screenHeight = 768;
  u16 langId = 0x0409;
  std::map<u32, std::string> messages;   // the system's message texts by code
  std::map<u32, std::string> strings;    // string resources by id, in UTF-8
  int64_t localOffsetMinutes = 0;        // local time = UTC + this, now
  std::map<std::string, int64_t, CaseInsensitiveLess> freeBytes;  // by root "C:\"; missing: query fails
  char decimalSeparator = '.';
  bool hasFreeSpaceQuery = true;
  iptr defWindowProcResult = 0x5EED;
  u16 imageSubsystem = 2;                 // of the stub's own image: 2 windowed, 3 console
  Stream standardError = Stream::kConsole;
  bool hasStandardInput = true, hasStandardOutput = true;
  std::u16string currentFolder = u"C:\\Work";
  std::map<std::u16string, std::u16string> environment;  // read and set by the stub
  bool elevated = false;  // the process token's TokenElevation
  // The system's folders by their shell ids (os::kSystemFolder, ...); a missing one cannot be had.
  std::map<u32, std::u16string> systemFolders;
  u32 newFileAttributes = 0x20;  // what a new file gets from its folder
  uint64_t now = 134000000000000000ull;  // FILETIME in UTC of CurrentFileTime

  // What the launched program does.
  bool launchStartsProcess = true;
  u32 childExitCode = 0;
  std::function<void()> onLaunch;   // runs when the program "starts", to look at the files
  std::function<void()> onErrorBox; // runs while the error box is up
  std::function<void()> whileWaiting;  // runs while the stub waits for the program
  std::function<void(const Call&)> onCall;  // runs as each logged call begins, before its faults apply

  // Faults.
  std::vector<Fault> faults;
  int64_t failCallIndex = -1;  // fail the call with this index (0-based) of the run
  u32 failCallError = 5;
  bool failCallShort = false;  // with failCallIndex on a read or write: move one byte fewer
  // Files that are busy: DeleteFile/RemoveDirectory on them fail with 32 this many more times.
  std::map<std::string, int, CaseInsensitiveLess> busy;

  // State.
  bool utf8Texts = false;  // the stub's texts are UTF-8 (UseUtf8Texts), else in the ANSI code page
  std::map<std::u16string, Node, NameLess> nodes;  // paths without a trailing backslash
  bool hasLinks = false;
  u32 lastError = 0;
  uint64_t sleptMilliseconds = 0;
  std::vector<Message> queue;  // posted messages, taken before paints

  // Logs.
  std::vector<Call> calls;
  std::vector<DrawCall> draws;
  std::vector<ErrorBox> boxes;
  std::vector<Launch> launches;
  std::vector<ClassRecord> classes;
  std::map<Window, WindowRecord> windows;
  std::vector<FontRecord> fonts;                   // in creation order (font n is Font(n+1))
  std::vector<std::string> refusedReleases;        // DestroyWindow/DeleteObject on null
  // Paths as FileKey gives them.
  std::set<std::string, CaseInsensitiveLess> touched;  // every path created, written, changed or deleted
  std::map<Handle, std::string> openFiles;          // file handles still open, by path
  ConsoleHandler controlHandler = nullptr;
  std::u16string consoleText;   // written to the console (WriteConsole)
  std::string consoleBytes;     // written to the console as bytes of its code page (WriteFile)
  std::string errorFileBytes;   // written to standard error as a file or pipe
  std::set<Handle> inheritable; // handles made inheritable
  int paintsPerPump = 0;
};

// The system the double's operations act on; Reset gives a fresh one with a
// C:\ drive, the stub's own file and the usual message texts.
System& Sys();
void Reset();

// The paths tests give and get as strings are in FileKey's form (the ANSI one, where it is exact).
// Lays down a file (and its folders) or a folder.
void PutFile(const std::u16string& path, const std::string& data, u32 attributes = 0x20);
void PutFile(const std::string& path, const std::string& data, u32 attributes = 0x20);
void PutFolder(const std::u16string& path, u32 attributes = 0x10);
void PutFolder(const std::string& path, u32 attributes = 0x10);
// Lays down a folder link at path that leads to target: paths through it reach the target,
// while the link itself is asked, listed and removed as an entry of its own (attributes 0x410).
void PutLink(const std::string& path, const std::string& target);
bool Exists(const std::u16string& path);
bool Exists(const std::string& path);
// The node at path, made empty where there is none, and its removal, for a test to change the disk.
Node& NodeAt(const std::string& path);
void Erase(const std::string& path);
const Node* Find(const std::u16string& path);
const Node* Find(const std::string& path);
// Every path below folder (files and folders), sorted, as FileKey gives them.
std::vector<std::string> ListTree(const std::string& folder);
// The calls logged with this op, in order.
std::vector<Call> CallsOf(const std::string& op);
// Index in the call log of the first call of op whose detail contains text; -1 if none.
int IndexOfCall(const std::string& op, const std::string& detail = "");

// The handles the double gives for standard error as a console and as a file.
constexpr uintptr_t kConsoleError = 0xE000, kFileError = 0xE004, kStandardInput = 0xE008,
                    kStandardOutput = 0xE00C;

// The double's ANSI code page: 1252 as Windows has it; in 932 and 936 each double-byte
// character stands for a code point of its own (not the real tables, but reversible).
std::u16string Widen(const std::string& ansi);
// The ANSI form of wide; *exact is false when some character had no form ('?' then).
std::string Narrow(const std::u16string& wide, bool* exact = nullptr);
std::string Utf8(const std::u16string& wide);
std::u16string FromUtf8(const std::string& utf8);
// The map's key for the file at a wide path: its ANSI form when that is exact, else its UTF-8 bytes.
std::string FileKey(const std::u16string& wide);

// FILETIME of a civil date and time.
uint64_t FileTimeOf(int year, int month, int day, int hour, int minute, int second);

// Runs the whole stub against the double; returns its exit code.
u32 RunStub();

}  // namespace fake
