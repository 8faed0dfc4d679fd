// The operating-system seam of the stub. run/, archive/ and progress/ reach the
// system only through these functions; platform/win32 implements them with one
// Win32 call each (a few with fixed arguments filled in), and platform/double
// implements them over in-memory data for the host tests.
//
// The stub's 8-bit texts (paths, messages) are in one code page, the texts' code
// page: the system's ANSI code page, or UTF-8 from UseUtf8Texts on. Every such
// text goes to the system, and comes from it, through its UTF-16 functions,
// converted from and to that code page here. The window's texts are the
// exception: they are drawn as the ANSI bytes they are.
#pragma once

#include "archive/payload_layout.h"

// On a function where the stub is smaller with a call instruction at each place
// that calls it than with the body copied there: one that many places call, or
// one whose body makes its caller's code larger than its own (measured).
#define RUNPACK_OUT_OF_LINE __attribute__((noinline))

// A build whose payloads carry no launch record reads none, and has no unpack cache;
// the system calls that only those need are left out of its import table.
#ifndef RUNPACK_LAUNCH_RECORD
#define RUNPACK_LAUNCH_RECORD 1
#endif

#if defined(_WIN32)
#define RUNPACK_CALLBACK __attribute__((stdcall, force_align_arg_pointer))
#else
#define RUNPACK_CALLBACK
#endif

typedef payload::u8 u8;
typedef payload::u16 u16;
typedef payload::i32 i32;
typedef payload::u32 u32;
typedef long long i64;
typedef unsigned long long u64;
typedef __INTPTR_TYPE__ iptr;
typedef __UINTPTR_TYPE__ uptr;
// The system's wide characters: UTF-16 code units.
typedef char16_t WideChar;

typedef void* Handle;
typedef void* Window;
typedef void* Font;
typedef void* DeviceContext;
typedef void* Instance;

typedef iptr(RUNPACK_CALLBACK* WindowProcedure)(Window, u32, uptr, iptr);
// Called by the system on a thread of its own for each console event; true: handled.
typedef i32(RUNPACK_CALLBACK* ConsoleHandler)(u32 event);

// Laid out as the system's own records, so the Win32 side passes them through.
struct FileTime { u32 low, high; };
struct Rect { i32 left, top, right, bottom; };
struct Size { i32 cx, cy; };
struct Message { Window window; u32 message; uptr wParam; iptr lParam; u32 time; i32 x, y; };
struct PaintRecord { DeviceContext dc; i32 erase; Rect paint; i32 restore, incUpdate; u8 reserved[32]; };
struct FoundEntry { u32 attributes; char name[3 * 260]; };  // the name in the texts' code page

namespace os {

// What the file and search operations give when they fail.
constexpr Handle kInvalidHandle = nullptr;
constexpr u32 kInvalidAttributes = 0xFFFFFFFFu;

constexpr u32 kAttributeHidden = 0x02;
constexpr u32 kAttributeSystem = 0x04;
constexpr u32 kAttributeVolumeLabel = 0x08;
constexpr u32 kAttributeDirectory = 0x10;
constexpr u32 kAttributeReparsePoint = 0x400;  // a symbolic link, junction or mount point

constexpr u32 kWmPaint = 0x000F;
constexpr u32 kWmClose = 0x0010;

// --- process, memory, texts ------------------------------------------------

// Nothing; from now on libraries load only from the system folder, where the system offers that.
void RestrictLibrarySearch();
// The process's whole command line as the system keeps it, in UTF-16.
const WideChar* GetCommandLine();
// Nothing; from now on the texts' code page is UTF-8.
void UseUtf8Texts();
// The character after the one at p in the texts' code page (a double-byte character of an ANSI
// code page counts as one; in UTF-8 every byte does, as no part of a character is ASCII); p
// itself at the end.
const char* CharNext(const char* p);
// The length of the running module's path written into buffer (size units, cut to fit), 0 on failure.
u32 GetModuleFileName(WideChar* buffer, u32 size);
// The length of the short (8.3) form of path written into buffer, or the size it needs; 0 on failure.
u32 GetShortPathName(const WideChar* path, WideChar* buffer, u32 size);
// The length of the long form of path (each short name of it long) written into buffer, or the
// size it needs; 0 on failure.
u32 GetLongPathName(const WideChar* path, WideChar* buffer, u32 size);
// The length of text (texts' code page, NUL included) written into wide as UTF-16 with its NUL; 0 on failure.
u32 WidenText(const char* text, WideChar* wide, u32 size);
// The same for a UTF-8 text, whatever the texts' code page.
u32 WidenUtf8(const char* text, WideChar* wide, u32 size);
// The length of wide (NUL included) written into text in the texts' code page with its NUL, no
// look-alikes used for what the code page lacks; 0 on failure.
u32 NarrowText(const WideChar* wide, char* text, u32 size);
// The length of the user's temporary-folder path written into buffer (size units), or the
// size it needs; 0 on failure.
u32 GetTempPath(u32 size, WideChar* buffer);
// The system's folders by their shell ids (CSIDL).
constexpr u32 kSystemFolder = 0x25, kWindowsFolder = 0x24, kProgramFilesFolder = 0x26, kLocalAppDataFolder = 0x1C;
// The length of the folder's path (no trailing backslash) written into buffer (size units, at
// least 260), as the system's own call for it gives it; 0 on failure.
u32 GetSystemFolder(u32 folder, WideChar* buffer, u32 size);
// The length of the environment variable's value written into buffer (size units), the size it
// needs when it does not fit, or 0 when it is not set.
u32 GetEnvironmentVariable(const WideChar* name, WideChar* buffer, u32 size);
// True when the process runs elevated (its token's TokenElevation); false where the system cannot say.
bool IsElevated();
// A number no other process can foresee (from the system's random source where there is one).
u32 RandomNumber();
// The process id.
u32 GetCurrentProcessId();
// The calling thread's last-error code.
u32 GetLastError();
// Bytes of the system's message text for code, at most 256 characters, written into buffer (size
// bytes, texts' code page, inserts kept); 0 if none or it does not fit.
u32 FormatSystemMessage(u32 code, char* buffer, u32 size);
// The language identifier of the user's interface language.
u16 GetUserUiLanguage();
// A block of size bytes from the process heap, or null.
void* AllocateMemory(u32 size);
// The block grown (or moved) to size bytes with its contents kept, or null (block unchanged).
void* ReallocateMemory(void* block, u32 size);
// Nothing; the block goes back to the process heap.
void FreeMemory(void* block);
// Nothing; returns after about milliseconds.
void Sleep(u32 milliseconds);
// Never returns: ends the process with the exit code.
[[noreturn]] void ExitProcess(u32 exitCode);

// --- files and folders -----------------------------------------------------

// The stub's own file opened for reading (others may read and write it), or kInvalidHandle.
Handle OpenSelfFile(const WideChar* path);
// An empty file at path for reading and writing (an existing one truncated), or kInvalidHandle.
Handle CreateOutputFile(const char* path);
// True when the call succeeded; *moved tells how many bytes it read (fewer at the end of the file).
bool ReadFile(Handle file, void* buffer, u32 count, u32* moved);
// True when the call succeeded; *moved tells how many bytes it wrote.
bool WriteFile(Handle file, const void* buffer, u32 count, u32* moved);
// True when the position is now offset from the start (a negative offset is refused).
bool SeekFile(Handle file, i32 offset);
// True when *position holds the current position.
bool GetFilePosition(Handle file, i32* position);
// True when *size holds the file's length (its low 32 bits).
bool GetFileSize(Handle file, i32* size);
// True when a file, process or search handle was closed.
bool CloseHandle(Handle handle);
// True when date and time were turned into *fileTime (same zone); false for an invalid DOS value.
bool DosDateTimeToFileTime(u16 dosDate, u16 dosTime, FileTime* fileTime);
// True when the local *local was turned into UTC with the offset in force now.
bool LocalFileTimeToFileTime(const FileTime* local, FileTime* utc);
// True when the open file's last-write time (only) was set.
bool SetLastWriteTime(Handle file, const FileTime* lastWrite);
// The attribute bits of path, or kInvalidAttributes when it cannot be asked.
u32 GetFileAttributes(const char* path);
// True when the attributes of path were set.
bool SetFileAttributes(const char* path, u32 attributes);
// True when the file was deleted.
bool DeleteFile(const char* path);
// True when the one folder was created (default security).
bool CreateDirectory(const char* path);
// True when the one folder was created with access for the current user only, or with
// administrators (only Administrators and SYSTEM), inherited below it.
bool CreatePrivateDirectory(const char* path, bool administrators);
// True when the empty folder was removed.
bool RemoveDirectory(const char* path);
// A search handle with the first match in *found, or kInvalidHandle when there is none.
Handle FindFirstFile(const char* pattern, FoundEntry* found);
// True with the next match in *found; false when there is none or the search failed.
bool FindNextFile(Handle search, FoundEntry* found);
// Nothing; ends the search.
void FindClose(Handle search);

// --- the launched program --------------------------------------------------

// True when file was started by its type's default action (no shell error UI), with the
// parameters as they stand, in directory (null: the current folder); *process is the started
// process's handle, or null when none was started.
bool ShellExecute(const WideChar* file, const WideChar* parameters, const WideChar* directory, Handle* process);
// Nothing; returns when the process has ended.
void WaitForProcess(Handle process);
// Nothing; writes the ended process's exit code into *exitCode (left alone on failure).
void GetExitCodeProcess(Handle process, i32* exitCode);

// --- the progress window ---------------------------------------------------

// The stub's own module handle.
Instance GetModuleHandle();
// Nothing; registers a class with no styles, icon or cursor and the given background colour index + 1.
void RegisterWindowClass(const char* className, WindowProcedure procedure, Instance instance, uptr background);
// The screen metric with this index (0 width, 1 height).
i32 GetSystemMetrics(i32 index);
// The new window's handle, or null.
Window CreateWindow(u32 exStyle, const char* className, u32 style, i32 x, i32 y, i32 width, i32 height,
                    Instance instance);
// A normal-weight font of the face with this cell height and character set, or null.
Font CreateFont(i32 height, const char* face, u8 charset);
// True when a message was removed from the thread's queue into *message; never waits.
bool PeekMessage(Message* message);
// Nothing; hands the message to its window's procedure.
void DispatchMessage(const Message* message);
// The default handling's result for the message.
iptr DefWindowProc(Window window, u32 message, uptr wParam, iptr lParam);
// Nothing; adds the rectangle to the window's update region without an erase.
void InvalidateRect(Window window, const Rect* rect);
// Nothing; the window is destroyed (a null handle is refused).
void DestroyWindow(Window window);
// Nothing; the font is deleted (a null handle is refused).
void DeleteObject(Font font);
// Nothing; shows the modal error box (no owner, OK and the error icon) until it is closed, with the
// caption, or the system's default one when it is null.
void ShowErrorBox(const char* text, const WideChar* caption);

// --- painting --------------------------------------------------------------

// A device context clipped to the window's update region, which is now valid.
DeviceContext BeginPaint(Window window, PaintRecord* paint);
// Nothing; releases the device context of BeginPaint.
void EndPaint(Window window, const PaintRecord* paint);
// Nothing; the font is selected for the following text.
void SelectFont(DeviceContext dc, Font font);
// The colour of the system colour index.
u32 GetSysColor(i32 index);
// Nothing; sets the background colour of following text.
void SetBkColor(DeviceContext dc, u32 colour);
// Nothing; sets the colour of following text.
void SetTextColor(DeviceContext dc, u32 colour);
// The extent of the text's first length UTF-16 units in the selected font ({0, 0} on failure).
Size GetTextExtent(DeviceContext dc, const WideChar* text, i32 length);
// Nothing; draws length UTF-16 units of text with its top left corner at (x, y).
void TextOut(DeviceContext dc, i32 x, i32 y, const WideChar* text, i32 length);
// Nothing; fills rect with the background colour and draws the text clipped to it.
void ExtTextOutOpaqueClipped(DeviceContext dc, i32 x, i32 y, const Rect* rect, const WideChar* text, i32 length);
// Nothing; draws a 3D edge of the kind on all four sides of rect.
void DrawEdge(DeviceContext dc, const Rect* rect, u32 edge);
// The length in UTF-16 units of string resource id copied into buffer (0 when it is missing).
i32 LoadString(u32 id, WideChar* buffer, i32 size);

// --- free space ------------------------------------------------------------

// Nothing; looks up the extended free-space query once (it is missing on old systems).
void LookUpFreeSpaceQuery();
// True with the bytes free to the caller on the drive of root (null: the current drive).
bool GetFreeBytes(const char* root, i64* freeBytes);
// The locale's decimal separator as one byte, or 0 when the locale gives none that fits.
char GetDecimalSeparator();

// --- the console personality -----------------------------------------------

constexpr u32 kForever = 0xFFFFFFFFu;
constexpr u32 kStandardInput = u32(-10), kStandardOutput = u32(-11), kStandardError = u32(-12);
constexpr u32 kCtrlC = 0, kCtrlBreak = 1, kCtrlClose = 2, kCtrlLogoff = 5, kCtrlShutdown = 6;

// True when the functions of the window, its painting and the message box were loaded
// (a console run never loads them).
bool LoadWindowFunctions();
// The Subsystem field of the running image's optional header (2 windowed, 3 console).
u16 GetImageSubsystem();
// Nothing; handler is told of Ctrl+C, Ctrl+Break and the console's closing from now on.
void SetConsoleControlHandler(ConsoleHandler handler);
// The standard handle (kStandardInput, ...), or kInvalidHandle when the process has none.
Handle GetStandardHandle(u32 which);
// True when the count UTF-16 units were written to the console (a file or pipe refuses them).
bool WriteConsole(Handle console, const WideChar* text, u32 count);
// The current folder's length written into buffer (capacity units), the size it needs
// with its NUL when it does not fit, or 0 on failure (the longest path always fits).
u32 GetCurrentFolder(u32 capacity, WideChar* buffer);
// True when the variable was set (value null: removed) for this process and what it starts.
bool SetEnvironmentVariable(const WideChar* name, const WideChar* value);
// Nothing; returns when the process has ended or after milliseconds, whichever comes first.
void WaitForProcessAtMost(Handle process, u32 milliseconds);
// True when the handle will be inherited by a program started from now on.
bool MakeInheritable(Handle handle);
// True when the program that commandLine names first (quoted) was started with it, on this
// console and in this process group, in directory (null: the current folder), inheriting the
// inheritable handles, with input, output and error as its standard handles; *process is its handle.
bool CreateProcess(WideChar* commandLine, Handle input, Handle output, Handle error, const WideChar* directory,
                   Handle* process);

// --- the unpack cache ------------------------------------------------------

// What a folder listing tells of an entry, without opening it.
struct FileFacts {
  u32 attributes;
  u32 sizeLow, sizeHigh;
  FileTime lastWrite;
};
// True with the attributes, size and last-write time of path in *facts.
bool GetFileFacts(const char* path, FileFacts* facts);
// The file at path opened for reading, others may read it too (exclusive: no one else may
// open it while this handle is open, and the open fails while anyone has it open), or kInvalidHandle.
Handle OpenInputFile(const char* path, bool exclusive);
// True when the folder from was renamed to to, which did not exist (it is never replaced).
bool MoveFolder(const char* from, const char* to);
// True when the folder's owner is the current user and no one but that user, SYSTEM and
// the administrators may write to it or change who may; false where it cannot be asked.
bool IsPrivateFolder(const char* path);
// Nothing; *now is the current time (UTC).
void CurrentFileTime(FileTime* now);
}  // namespace os
