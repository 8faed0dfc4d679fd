// The stub's system calls: one Win32 call per operation, with the fixed
// arguments that the stub always uses filled in here.
#include <windows.h>
#include <shellapi.h>

// windows.h maps these names to their A or W forms; the seam uses them as its own.
#undef GetCommandLine
#undef GetModuleFileName
#undef GetShortPathName
#undef GetLongPathName
#undef GetTempPath
#undef CreateFile
#undef GetFileAttributes
#undef SetFileAttributes
#undef DeleteFile
#undef CreateDirectory
#undef RemoveDirectory
#undef FindFirstFile
#undef FindNextFile
#undef ShellExecute
#undef GetModuleHandle
#undef CreateWindow
#undef CreateFont
#undef PeekMessage
#undef DispatchMessage
#undef DefWindowProc
#undef TextOut
#undef LoadString
#undef CharNext
#undef WriteConsole
#undef SetEnvironmentVariable
#undef CreateProcess
#undef GetEnvironmentVariable

#include "platform/platform.h"

// Implements the os functions by passing arguments on to the system and turning its results into
// the seam's plain types, with null as the failed handle. Kernel calls are imported directly,
// while window, drawing, shell and security functions are found by name at run time, so their
// libraries load only when needed. RestrictLibrarySearch therefore has to run before the first
// such look-up, and LoadWindowFunctions has to succeed before anything that calls through W. The
// shared state is two sets of function addresses: the window table and the optional free-space
// query. Apart from these, results go straight back to the caller, which owns the handles and
// memory it receives.
static_assert(sizeof(Message) == sizeof(MSG), "Message is laid out as MSG");
// The seam's records are handed to the system by pointer cast, so a smaller record would let the
// system write past its end. These checks compare sizes only; the order of the fields has to be
// kept by hand.
static_assert(sizeof(PaintRecord) == sizeof(PAINTSTRUCT), "PaintRecord is laid out as PAINTSTRUCT");
static_assert(sizeof(FileTime) == sizeof(FILETIME), "FileTime is laid out as FILETIME");
static_assert(sizeof(Rect) == sizeof(RECT), "Rect is laid out as RECT");
static_assert(sizeof(WideChar) == sizeof(WCHAR), "WideChar is the system's WCHAR");

namespace {

// The seam's failed handle is null; the system's is INVALID_HANDLE_VALUE.
RUNPACK_OUT_OF_LINE Handle Opened(HANDLE handle) { return handle == INVALID_HANDLE_VALUE ? nullptr : handle; }

// char16_t and the system's wide character are distinct types of the same size, so only the
// pointer type changes. No text is copied, and null stays null.
LPCWSTR Wide(const WideChar* text) { return reinterpret_cast<LPCWSTR>(text); }
LPWSTR Wide(WideChar* text) { return reinterpret_cast<LPWSTR>(text); }

// One copy of the look-up; each caller casts the address to its function's type. The
// system adds ".dll" to a library name without an extension.
RUNPACK_OUT_OF_LINE FARPROC LookUpAddress(const char* library, const char* name) {
  // Asking for an already loaded module avoids a second load. A library loaded here is not freed
  // again, so the addresses taken from it stay valid until the process ends. A missing library and
  // a missing export both give null.
  HMODULE module = ::GetModuleHandleA(library);
  if (!module) module = ::LoadLibraryA(library);
  return module ? ::GetProcAddress(module, name) : nullptr;
}

template <typename Function>
Function LookUp(const char* library, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(LookUpAddress(library, name)));
}

// kernel32's functions, but for the few that find the others, are looked up by name
// at the start rather than imported: a name alone takes fewer bytes than an import's
// entry. They go into a page of their own, which is then made read-only, as the
// loaders leave the import address table.
#define RUNPACK_KERNEL32_RUN(F) \
  F(CloseHandle) F(CreateDirectoryW) F(CreateFileW) F(CreateProcessW) F(DeleteFileW) F(DosDateTimeToFileTime) \
  F(FindClose) F(FindFirstFileW) F(FindNextFileW) F(FormatMessageW) F(GetCommandLineW) F(GetCurrentDirectoryW) \
  F(GetCurrentProcess) F(GetCurrentProcessId) F(GetDiskFreeSpaceW) F(GetEnvironmentVariableW) F(GetExitCodeProcess) \
  F(GetFileAttributesW) F(GetFileSizeEx) F(GetLastError) F(GetLocaleInfoA) F(GetLongPathNameW) F(GetModuleFileNameW) \
  F(GetShortPathNameW) F(GetStdHandle) F(GetTempPathW) F(GetThreadLocale) F(GetUserDefaultUILanguage) \
  F(IsDBCSLeadByte) F(LocalAlloc) F(LocalFileTimeToFileTime) F(LocalFree) F(LocalReAlloc) F(MultiByteToWideChar) \
  F(QueryPerformanceCounter) F(ReadFile) F(RemoveDirectoryW) F(SetConsoleCtrlHandler) F(SetEnvironmentVariableW) \
  F(SetFileAttributesW) F(SetFilePointer) F(SetFileTime) F(SetHandleInformation) F(Sleep) F(WaitForSingleObject) \
  F(WideCharToMultiByte) F(WriteConsoleW) F(WriteFile)
#if RUNPACK_LAUNCH_RECORD
#define RUNPACK_KERNEL32_CACHE(F) \
  F(GetFileAttributesExW) F(GetSystemDirectoryW) F(GetSystemTimeAsFileTime) F(GetSystemWindowsDirectoryW) \
  F(MoveFileExW)
#else
#define RUNPACK_KERNEL32_CACHE(F)
#endif
#define RUNPACK_KERNEL32(F) RUNPACK_KERNEL32_RUN(F) RUNPACK_KERNEL32_CACHE(F)
#define RUNPACK_MEMBER(name) decltype(&::name) name;
#define RUNPACK_NAME(name) #name "\0"
#define RUNPACK_ONE(name) +1

constexpr u32 kPageSize = 4096;
constexpr int kKernelFunctions = 0 RUNPACK_KERNEL32(RUNPACK_ONE);
union alignas(kPageSize) KernelFunctions {
  struct {
    RUNPACK_KERNEL32(RUNPACK_MEMBER)
  } named;
  FARPROC inOrder[kKernelFunctions];
  u8 page[kPageSize];
};
constexpr char kKernelNamesInFull[] = RUNPACK_KERNEL32(RUNPACK_NAME);

KernelFunctions Kernel;
const auto& K = Kernel.named;

// The token's functions live in advapi32, which is loaded when the first
// working folder is made, after the library search is restricted. They are
// looked up in a loop over kSecurityNames, whose order is that of the members.
union SecurityFunctions {
  struct {
    decltype(&::OpenProcessToken) openProcessToken;
    decltype(&::GetTokenInformation) getTokenInformation;
  } named;
  FARPROC inOrder[2];
};

constexpr char kSecurityNames[] = "OpenProcessToken\0GetTokenInformation";

// The longest function name looked up, with its NUL.
constexpr int kLongestName = 64;

// True when each of the count functions of library named in names (one after
// another, each ending with a NUL) was found and stored in functions. A name may
// start with a byte below 0x20 instead of a letter: it takes that many leading
// characters from the name before it (see SharedPrefixes).
RUNPACK_OUT_OF_LINE bool LookUpAll(const char* library, const char* names, FARPROC* functions, int count) {
  char name[kLongestName];
  for (int i = 0; i < count; ++i) {
    int at = u8(*names) < 0x20 ? *names++ : 0;
    while ((name[at++] = *names++)) {
    }
    functions[i] = LookUp<FARPROC>(library, name);
    if (!functions[i]) return false;
  }
  return true;
}

// A list of names for LookUpAll, each after the first written as the number of leading
// characters it shares with the one before (when there are any) and the rest.
template <int kSize>
struct SharedPrefixes {
  char bytes[kSize];
};
// The count of bytes of the list of names in plain (size bytes, NUL-ended names) that
// SharedPrefixes writes; with into, they are written there.
constexpr int SharePrefixes(const char* plain, int size, char* into = nullptr) {
  int written = 0;
  const char* previous = nullptr;
  for (int at = 0; at < size;) {
    int length = 0;
    while (plain[at + length]) ++length;
    if (length >= kLongestName) return -1;  // no list of that size: the build fails
    int shared = 0;
    while (previous && shared < 0x1F && shared < length && previous[shared] == plain[at + shared]) ++shared;
    if (shared > 0 && into) into[written] = char(shared);
    written += shared > 0;
    for (int i = shared; i <= length; ++i, ++written)
      if (into) into[written] = plain[at + i];
    previous = plain + at;
    at += length + 1;
  }
  return written;
}
template <int kSize, int kPlainSize>
constexpr SharedPrefixes<kSize> WithSharedPrefixes(const char (&plain)[kPlainSize]) {
  SharedPrefixes<kSize> list{};
  SharePrefixes(plain, kPlainSize - 1, list.bytes);
  return list;
}

}  // namespace

namespace win32 {

void LoadKernelFunctions() {
  static_assert(sizeof Kernel.named == sizeof Kernel.inOrder, "one name per member");
  static_assert(sizeof Kernel == kPageSize, "the functions have their page to themselves");
  DWORD previous;
  // Many of their names start alike, and every name stored costs file bytes.
  static constexpr auto kKernelNames =
      WithSharedPrefixes<SharePrefixes(kKernelNamesInFull, sizeof kKernelNamesInFull - 1)>(kKernelNamesInFull);
  if (!LookUpAll("kernel32", kKernelNames.bytes, Kernel.inOrder, kKernelFunctions) ||
      !::VirtualProtect(&Kernel, sizeof Kernel, PAGE_READONLY, &previous))
    ::ExitProcess(ERROR_PROC_NOT_FOUND);
}

}  // namespace win32

namespace {

// True when every security function was found and stored in f.
RUNPACK_OUT_OF_LINE bool LookUpSecurityFunctions(SecurityFunctions& f) {
  static_assert(sizeof f.named == sizeof f.inOrder, "one name per member");
  return LookUpAll("advapi32", kSecurityNames, f.inOrder, 2);
}

// True when the process token's information of the class was written into buffer.
RUNPACK_OUT_OF_LINE bool QueryProcessToken(const SecurityFunctions& f, TOKEN_INFORMATION_CLASS what, void* buffer,
                                           DWORD size) {
  HANDLE token;
  if (!f.named.openProcessToken(K.GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD length = 0;
  BOOL ok = f.named.getTokenInformation(token, what, buffer, size, &length);
  K.CloseHandle(token);
  return ok;
}

// S-1-5-32-544 (Administrators) and S-1-5-18 (SYSTEM), laid out as SIDs.
alignas(4) constexpr u8 kAdministratorsSid[16] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
alignas(4) constexpr u8 kSystemSid[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};

// The window, its painting and the message box live in user32 and gdi32, whose
// loading alone costs a console program most of its start-up under Wine. They are
// not imported but looked up by LoadWindowFunctions, for a windowed run only, in
// two loops over the names, whose order is that of the members.
union WindowFunctions {
  struct {
    decltype(&::BeginPaint) beginPaint;
    decltype(&::CreateWindowExA) createWindowEx;
    decltype(&::DefWindowProcA) defWindowProc;
    decltype(&::DestroyWindow) destroyWindow;
    decltype(&::DispatchMessageA) dispatchMessage;
    decltype(&::DrawEdge) drawEdge;
    decltype(&::EndPaint) endPaint;
    decltype(&::GetSysColor) getSysColor;
    decltype(&::GetSystemMetrics) getSystemMetrics;
    decltype(&::InvalidateRect) invalidateRect;
    decltype(&::LoadStringW) loadString;
    decltype(&::MessageBoxW) messageBox;
    decltype(&::PeekMessageA) peekMessage;
    decltype(&::RegisterClassExA) registerClassEx;
    // gdi32
    decltype(&::CreateFontA) createFont;
    decltype(&::DeleteObject) deleteObject;
    decltype(&::ExtTextOutW) extTextOut;
    decltype(&::GetTextExtentPoint32W) getTextExtentPoint32;
    decltype(&::SelectObject) selectObject;
    decltype(&::SetBkColor) setBkColor;
    decltype(&::SetTextColor) setTextColor;
    decltype(&::TextOutW) textOut;
  } named;
  FARPROC inOrder[22];
};
// The first 14 members come from user32 and the remaining 8 from gdi32. A new user32 function goes
// before this boundary and raises both this number and the total of 22.
constexpr int kUser32Functions = 14;

constexpr char kUser32Names[] =
    "BeginPaint\0CreateWindowExA\0DefWindowProcA\0DestroyWindow\0DispatchMessageA\0DrawEdge\0EndPaint\0"
    "GetSysColor\0GetSystemMetrics\0InvalidateRect\0LoadStringW\0MessageBoxW\0PeekMessageA\0RegisterClassExA";
constexpr char kGdi32Names[] =
    "CreateFontA\0DeleteObject\0ExtTextOutW\0GetTextExtentPoint32W\0SelectObject\0SetBkColor\0SetTextColor\0"
    "TextOutW";

// Starts out all null, being static, and is filled by LoadWindowFunctions.
WindowFunctions Windowing;
// Read-only view for the callers below. It refers to a fixed static address, so it needs no
// start-up code, which matters in a program without a C runtime. A call through it before the
// table is filled would jump to null.
const auto& W = Windowing.named;

typedef BOOL(WINAPI* FreeSpaceExQuery)(LPCWSTR, PULARGE_INTEGER, PULARGE_INTEGER, PULARGE_INTEGER);
FreeSpaceExQuery QueryFreeSpaceEx;

// The texts' code page (CP_ACP is 0: the stub has no initialised data).
UINT TextCodePage = CP_ACP;

// The longest path the system takes, with its NUL.
constexpr u32 kPathUnits = 32768;

// The text in UTF-16 in buffer (size units), for the one call it is made for; empty
// when it does not fit, which that call then refuses or shows as nothing.
RUNPACK_OUT_OF_LINE LPCWSTR Widened(const char* text, WCHAR* buffer, u32 size) {
  if (!os::WidenText(text, reinterpret_cast<WideChar*>(buffer), size)) buffer[0] = 0;
  return buffer;
}

LPCWSTR WidePath(const char* path) {
  static WCHAR wide[kPathUnits];
  return Widened(path, wide, kPathUnits);
}

}  // namespace

namespace os {

void RestrictLibrarySearch() {
  typedef BOOL(WINAPI * SetDefaultDllDirectoriesFunction)(DWORD);
  auto restrict = LookUp<SetDefaultDllDirectoriesFunction>("kernel32", "SetDefaultDllDirectories");
  if (restrict) restrict(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

const WideChar* GetCommandLine() { return reinterpret_cast<const WideChar*>(K.GetCommandLineW()); }

void UseUtf8Texts() { TextCodePage = CP_UTF8; }

// As CharNextA steps through an ANSI text, without the user32 that a console run never loads.
const char* CharNext(const char* p) {
  return *p ? p + (TextCodePage == CP_ACP && K.IsDBCSLeadByte(u8(*p)) && p[1] ? 2 : 1) : p;
}

bool LoadWindowFunctions() {
  static_assert(sizeof Windowing.named == sizeof Windowing.inOrder, "one name per member");
  static constexpr auto kUser32 = WithSharedPrefixes<SharePrefixes(kUser32Names, sizeof kUser32Names - 1)>(kUser32Names);
  static constexpr auto kGdi32 = WithSharedPrefixes<SharePrefixes(kGdi32Names, sizeof kGdi32Names - 1)>(kGdi32Names);
  return LookUpAll("user32", kUser32.bytes, Windowing.inOrder, kUser32Functions) &&
         LookUpAll("gdi32", kGdi32.bytes, Windowing.inOrder + kUser32Functions, 22 - kUser32Functions);
}
u32 GetModuleFileName(WideChar* buffer, u32 size) { return K.GetModuleFileNameW(nullptr, Wide(buffer), size); }
u32 GetShortPathName(const WideChar* path, WideChar* buffer, u32 size) {
  return K.GetShortPathNameW(Wide(path), Wide(buffer), size);
}
u32 GetLongPathName(const WideChar* path, WideChar* buffer, u32 size) {
  return K.GetLongPathNameW(Wide(path), Wide(buffer), size);
}
static u32 Widen(u32 codePage, const char* text, WideChar* wide, u32 size) {
  return K.MultiByteToWideChar(codePage, 0, text, -1, Wide(wide), int(size));
}
RUNPACK_OUT_OF_LINE u32 WidenText(const char* text, WideChar* wide, u32 size) { return Widen(TextCodePage, text, wide, size); }
u32 WidenUtf8(const char* text, WideChar* wide, u32 size) { return Widen(CP_UTF8, text, wide, size); }
// UTF-8 has a form for every character, and takes no flag against look-alikes.
RUNPACK_OUT_OF_LINE u32 NarrowText(const WideChar* wide, char* text, u32 size) {
  return K.WideCharToMultiByte(TextCodePage, TextCodePage == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS, Wide(wide), -1, text,
                               int(size), nullptr, nullptr);
}
u32 GetTempPath(u32 size, WideChar* buffer) { return K.GetTempPathW(size, Wide(buffer)); }

// SHGetFolderPathW is in shell32, which is loaded by name only (see ShellExecute).
// Without launch records only the local application data folder is asked for.
u32 GetSystemFolder(u32 folder, WideChar* buffer, [[maybe_unused]] u32 size) {
#if RUNPACK_LAUNCH_RECORD
  if (folder == kSystemFolder) return K.GetSystemDirectoryW(Wide(buffer), size);
  if (folder == kWindowsFolder) return K.GetSystemWindowsDirectoryW(Wide(buffer), size);
#endif
  typedef HRESULT(WINAPI * GetFolderPath)(HWND, int, HANDLE, DWORD, LPWSTR);
  auto getFolderPath = LookUp<GetFolderPath>("shell32", "SHGetFolderPathW");
  if (!getFolderPath || getFolderPath(nullptr, int(folder), nullptr, 0, Wide(buffer)) != S_OK) return 0;
  u32 length = 0;
  while (buffer[length]) ++length;
  return length;
}

u32 GetEnvironmentVariable(const WideChar* name, WideChar* buffer, u32 size) {
  return K.GetEnvironmentVariableW(Wide(name), Wide(buffer), size);
}

bool IsElevated() {
  SecurityFunctions functions;
  TOKEN_ELEVATION elevation = {0};
  return LookUpSecurityFunctions(functions) &&
         QueryProcessToken(functions, TokenElevation, &elevation, sizeof elevation) && elevation.TokenIsElevated;
}

// RtlGenRandom, exported by advapi32 under this name since Windows XP.
u32 RandomNumber() {
  typedef BOOLEAN(WINAPI * GenRandom)(PVOID, ULONG);
  u32 number = 0;
  auto generate = LookUp<GenRandom>("advapi32", "SystemFunction036");
  if (!generate || !generate(&number, sizeof number)) {
    LARGE_INTEGER counter;
    K.QueryPerformanceCounter(&counter);
    number = counter.LowPart;
  }
  return number;
}
u32 GetCurrentProcessId() { return K.GetCurrentProcessId(); }
RUNPACK_OUT_OF_LINE u32 GetLastError() { return K.GetLastError(); }

u32 FormatSystemMessage(u32 code, char* buffer, u32 size) {
  WCHAR text[256];
  u32 units = K.FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                               nullptr, code, 0, text, 256, nullptr);
  return units ? K.WideCharToMultiByte(TextCodePage, 0, text, int(units), buffer, int(size), nullptr, nullptr) : 0;
}

u16 GetUserUiLanguage() { return K.GetUserDefaultUILanguage(); }
// The local heap is the process heap, and its calls need no heap handle.
void* AllocateMemory(u32 size) { return K.LocalAlloc(LMEM_FIXED, size); }
// A fixed block may move when it grows only with LMEM_MOVEABLE; it stays fixed.
void* ReallocateMemory(void* block, u32 size) { return K.LocalReAlloc(block, size, LMEM_MOVEABLE); }
void FreeMemory(void* block) { K.LocalFree(block); }
void Sleep(u32 milliseconds) { K.Sleep(milliseconds); }
void ExitProcess(u32 exitCode) { ::ExitProcess(exitCode); }

Handle OpenSelfFile(const WideChar* path) {
  return Opened(K.CreateFileW(Wide(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

Handle CreateOutputFile(const char* path) {
  return Opened(K.CreateFileW(WidePath(path), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool ReadFile(Handle file, void* buffer, u32 count, u32* moved) {
  DWORD done = 0;
  BOOL ok = K.ReadFile(file, buffer, count, &done, nullptr);
  *moved = done;
  return ok;
}

bool WriteFile(Handle file, const void* buffer, u32 count, u32* moved) {
  DWORD done = 0;
  BOOL ok = K.WriteFile(file, buffer, count, &done, nullptr);
  *moved = done;
  return ok;
}

bool SeekFile(Handle file, i32 offset) { return K.SetFilePointer(file, offset, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER; }

bool GetFilePosition(Handle file, i32* position) {
  DWORD at = K.SetFilePointer(file, 0, nullptr, FILE_CURRENT);
  *position = i32(at);
  return at != INVALID_SET_FILE_POINTER;
}

bool GetFileSize(Handle file, i32* size) {
  LARGE_INTEGER length;
  if (!K.GetFileSizeEx(file, &length)) return false;
  *size = i32(length.LowPart);
  return true;
}

RUNPACK_OUT_OF_LINE bool CloseHandle(Handle handle) { return K.CloseHandle(handle); }

bool DosDateTimeToFileTime(u16 dosDate, u16 dosTime, FileTime* fileTime) {
  return K.DosDateTimeToFileTime(dosDate, dosTime, reinterpret_cast<FILETIME*>(fileTime));
}

bool LocalFileTimeToFileTime(const FileTime* local, FileTime* utc) {
  return K.LocalFileTimeToFileTime(reinterpret_cast<const FILETIME*>(local), reinterpret_cast<FILETIME*>(utc));
}

bool SetLastWriteTime(Handle file, const FileTime* lastWrite) {
  return K.SetFileTime(file, nullptr, nullptr, reinterpret_cast<const FILETIME*>(lastWrite));
}

RUNPACK_OUT_OF_LINE u32 GetFileAttributes(const char* path) { return K.GetFileAttributesW(WidePath(path)); }
RUNPACK_OUT_OF_LINE bool SetFileAttributes(const char* path, u32 attributes) {
  return K.SetFileAttributesW(WidePath(path), attributes);
}
bool DeleteFile(const char* path) { return K.DeleteFileW(WidePath(path)); }
RUNPACK_OUT_OF_LINE bool CreateDirectory(const char* path) { return K.CreateDirectoryW(WidePath(path), nullptr); }
RUNPACK_OUT_OF_LINE bool RemoveDirectory(const char* path) { return K.RemoveDirectoryW(WidePath(path)); }

// An elevated run's folders leave out the user's own SID: a process of the same
// user without elevation (whose token has it too) could otherwise swap a file
// between the unpacking and the program's start.
RUNPACK_OUT_OF_LINE bool CreatePrivateDirectory(const char* path, bool administrators) {
  // Looked up anew at each of the few calls: after the first the library is
  // loaded, and the function addresses stay off the image's relocation list.
  SecurityFunctions functions;
  if (!LookUpSecurityFunctions(functions)) return CreateDirectory(path);  // a system without access control
  union {
    TOKEN_USER user;
    u8 bytes[256];
  } owner;
  const u8* granted[2] = {kAdministratorsSid, kSystemSid};
  if (!administrators) {
    if (!QueryProcessToken(functions, TokenUser, &owner, sizeof owner)) return false;
    granted[0] = static_cast<const u8*>(owner.user.User.Sid);
    granted[1] = nullptr;
  }
  // The descriptor in its self-relative form, laid out as the system defines it: the
  // header, then the DACL it points to, whose ACEs allow everything to each SID and
  // are inherited by files and folders, and which takes nothing from the folder above.
  constexpr u32 kHeaderSize = 20, kAclHeaderSize = 8, kAceHeaderSize = 8;
  alignas(4) u8 descriptor[kHeaderSize + 256] = {};
  descriptor[0] = SECURITY_DESCRIPTOR_REVISION;
  payload::WriteU16(descriptor + 2, SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_DACL_PROTECTED);
  descriptor[16] = kHeaderSize;  // where the DACL starts
  u8* acl = descriptor + kHeaderSize;
  acl[0] = ACL_REVISION;
  u32 size = kAclHeaderSize;
  for (const u8* sid : granted) {
    if (!sid) continue;
    u8* ace = acl + size;
    const u32 sidSize = 8 + 4 * u32(sid[1]);
    ace[0] = ACCESS_ALLOWED_ACE_TYPE;
    ace[1] = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    payload::WriteU16(ace + 2, u16(kAceHeaderSize + sidSize));
    payload::WriteU32(ace + 4, GENERIC_ALL);
    for (u32 i = 0; i < sidSize; ++i) ace[kAceHeaderSize + i] = sid[i];
    size += kAceHeaderSize + sidSize;
    ++acl[4];  // the ACE count
  }
  payload::WriteU16(acl + 2, u16(size));
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
  return K.CreateDirectoryW(WidePath(path), &attributes);
}

// A name that has no form in the texts' code page comes out with look-alikes or '?', as
// the ANSI functions give it, and names nothing then.
RUNPACK_OUT_OF_LINE static void CopyFound(const WIN32_FIND_DATAW& data, FoundEntry* found) {
  found->attributes = data.dwFileAttributes;
  if (!K.WideCharToMultiByte(TextCodePage, 0, data.cFileName, -1, found->name, sizeof found->name, nullptr, nullptr))
    found->name[0] = 0;
}

Handle FindFirstFile(const char* pattern, FoundEntry* found) {
  WIN32_FIND_DATAW data;
  Handle search = Opened(K.FindFirstFileW(WidePath(pattern), &data));
  if (search) CopyFound(data, found);
  return search;
}

bool FindNextFile(Handle search, FoundEntry* found) {
  WIN32_FIND_DATAW data;
  if (!K.FindNextFileW(search, &data)) return false;
  CopyFound(data, found);
  return true;
}

void FindClose(Handle search) { K.FindClose(search); }

// shell32 is loaded by name only now, after the library search was restricted: in the
// import table, it and its own dependencies would be resolved before the stub's first
// instruction, from the stub's folder (a Downloads folder, say) first.
bool ShellExecute(const WideChar* file, const WideChar* parameters, const WideChar* directory, Handle* process) {
  *process = nullptr;
  auto shellExecuteEx = LookUp<decltype(&::ShellExecuteExW)>("shell32", "ShellExecuteExW");
  if (!shellExecuteEx) return false;
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.lpFile = Wide(file);
  info.lpParameters = Wide(parameters);
  info.lpDirectory = Wide(directory);
  info.nShow = SW_SHOWNORMAL;
  BOOL ok = shellExecuteEx(&info);
  *process = info.hProcess;
  return ok;
}

void WaitForProcess(Handle process) { K.WaitForSingleObject(process, INFINITE); }

void GetExitCodeProcess(Handle process, i32* exitCode) {
  K.GetExitCodeProcess(process, reinterpret_cast<DWORD*>(exitCode));
}

RUNPACK_OUT_OF_LINE Instance GetModuleHandle() { return ::GetModuleHandleA(nullptr); }

void RegisterWindowClass(const char* className, WindowProcedure procedure, Instance instance, uptr background) {
  WNDCLASSEXA windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = reinterpret_cast<WNDPROC>(procedure);
  windowClass.hInstance = static_cast<HINSTANCE>(instance);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(background);
  windowClass.lpszClassName = className;
  W.registerClassEx(&windowClass);
}

i32 GetSystemMetrics(i32 index) { return W.getSystemMetrics(index); }

Window CreateWindow(u32 exStyle, const char* className, u32 style, i32 x, i32 y, i32 width, i32 height,
                    Instance instance) {
  // The system calls the window procedure during this call, before the handle is returned, so
  // whatever the procedure uses has to be ready by now.
  return W.createWindowEx(exStyle, className, nullptr, style, x, y, width, height, nullptr, nullptr,
                           static_cast<HINSTANCE>(instance), nullptr);
}

Font CreateFont(i32 height, const char* face, u8 charset) {
  return W.createFont(height, 0, 0, 0, FW_NORMAL, 0, 0, 0, charset, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                       DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face);
}

// Removal does not apply to a paint message: it keeps coming back until BeginPaint has validated
// the window's update region. A loop that runs until this returns false would otherwise not end.
bool PeekMessage(Message* message) { return W.peekMessage(reinterpret_cast<MSG*>(message), nullptr, 0, 0, PM_REMOVE); }
void DispatchMessage(const Message* message) { W.dispatchMessage(reinterpret_cast<const MSG*>(message)); }

RUNPACK_OUT_OF_LINE iptr DefWindowProc(Window window, u32 message, uptr wParam, iptr lParam) {
  return W.defWindowProc(static_cast<HWND>(window), message, wParam, lParam);
}

void InvalidateRect(Window window, const Rect* rect) {
  // FALSE skips the background erase, which avoids flicker; the painting code has to cover the old
  // contents itself, as ExtTextOutOpaqueClipped does for its rectangle.
  W.invalidateRect(static_cast<HWND>(window), reinterpret_cast<const RECT*>(rect), FALSE);
}

void DestroyWindow(Window window) { W.destroyWindow(static_cast<HWND>(window)); }
RUNPACK_OUT_OF_LINE void DeleteObject(Font font) { W.deleteObject(font); }
void ShowErrorBox(const char* text, const WideChar* caption) {
  // A message holds at most two paths and the system's text.
  static WCHAR wide[2 * kPathUnits + 512];
  W.messageBox(nullptr, Widened(text, wide, sizeof wide / sizeof *wide), Wide(caption), MB_OK | MB_ICONERROR);
}

DeviceContext BeginPaint(Window window, PaintRecord* paint) {
  return W.beginPaint(static_cast<HWND>(window), reinterpret_cast<PAINTSTRUCT*>(paint));
}

void EndPaint(Window window, const PaintRecord* paint) {
  W.endPaint(static_cast<HWND>(window), reinterpret_cast<const PAINTSTRUCT*>(paint));
}

// The previously selected font is not returned. A font must not be deleted while a device context
// still holds it, so delete it only after EndPaint.
void SelectFont(DeviceContext dc, Font font) { W.selectObject(static_cast<HDC>(dc), font); }
u32 GetSysColor(i32 index) { return W.getSysColor(index); }
void SetBkColor(DeviceContext dc, u32 colour) { W.setBkColor(static_cast<HDC>(dc), colour); }
void SetTextColor(DeviceContext dc, u32 colour) { W.setTextColor(static_cast<HDC>(dc), colour); }

RUNPACK_OUT_OF_LINE Size GetTextExtent(DeviceContext dc, const WideChar* text, i32 length) {
  SIZE size = {0, 0};
  W.getTextExtentPoint32(static_cast<HDC>(dc), Wide(text), length, &size);
  return {size.cx, size.cy};
}

void TextOut(DeviceContext dc, i32 x, i32 y, const WideChar* text, i32 length) {
  W.textOut(static_cast<HDC>(dc), x, y, Wide(text), length);
}

void ExtTextOutOpaqueClipped(DeviceContext dc, i32 x, i32 y, const Rect* rect, const WideChar* text, i32 length) {
  W.extTextOut(static_cast<HDC>(dc), x, y, ETO_CLIPPED | ETO_OPAQUE, reinterpret_cast<const RECT*>(rect), Wide(text),
                u32(length), nullptr);
}

// Without BF_ADJUST the system leaves the rectangle as it is, so a constant
// one is passed as it stands.
void DrawEdge(DeviceContext dc, const Rect* rect, u32 edge) {
  W.drawEdge(static_cast<HDC>(dc), const_cast<RECT*>(reinterpret_cast<const RECT*>(rect)), edge, BF_RECT);
}

i32 LoadString(u32 id, WideChar* buffer, i32 size) {
  return W.loadString(static_cast<HINSTANCE>(GetModuleHandle()), id, Wide(buffer), size);
}


void LookUpFreeSpaceQuery() { QueryFreeSpaceEx = LookUp<FreeSpaceExQuery>("kernel32", "GetDiskFreeSpaceExW"); }

bool GetFreeBytes(const char* root, i64* freeBytes) {
  LPCWSTR wideRoot = root ? WidePath(root) : nullptr;
  if (QueryFreeSpaceEx) {
    ULARGE_INTEGER available, total;
    if (!QueryFreeSpaceEx(wideRoot, &available, &total, nullptr)) return false;
    *freeBytes = i64(available.QuadPart);
    return true;
  }
  DWORD sectorsPerCluster, bytesPerSector, freeClusters, clusters;
  if (!K.GetDiskFreeSpaceW(wideRoot, &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters)) return false;
  *freeBytes = i64(u32(sectorsPerCluster * bytesPerSector)) * i64(freeClusters);
  return true;
}

char GetDecimalSeparator() {
  char separator[2] = {0, 0};
  if (K.GetLocaleInfoA(K.GetThreadLocale(), LOCALE_SDECIMAL, separator, sizeof separator) == 0) return 0;
  return separator[0];
}

u16 GetImageSubsystem() {
  const u8* image = static_cast<const u8*>(static_cast<const void*>(::GetModuleHandleA(nullptr)));
  // The module handle is the address at which the image is mapped, so its headers are read
  // directly from memory. The header at the start gives the distance to the PE signature, from
  // which the Subsystem field is reached.
  const u8* signature = image + payload::ReadU32(image + payload::kSignatureOffsetField);
  return payload::ReadU16(signature + payload::kSubsystemOffset);
}

void SetConsoleControlHandler(ConsoleHandler handler) {
  K.SetConsoleCtrlHandler(reinterpret_cast<PHANDLER_ROUTINE>(handler), TRUE);
}

RUNPACK_OUT_OF_LINE Handle GetStandardHandle(u32 which) { return Opened(K.GetStdHandle(which)); }

bool WriteConsole(Handle console, const WideChar* text, u32 count) {
  DWORD written = 0;
  return K.WriteConsoleW(console, text, count, &written, nullptr) && written == count;
}

u32 GetCurrentFolder(u32 capacity, WideChar* buffer) {
  return K.GetCurrentDirectoryW(capacity, Wide(buffer));
}

bool SetEnvironmentVariable(const WideChar* name, const WideChar* value) {
  return K.SetEnvironmentVariableW(Wide(name), Wide(value));
}

void WaitForProcessAtMost(Handle process, u32 milliseconds) { K.WaitForSingleObject(process, milliseconds); }

bool MakeInheritable(Handle handle) { return K.SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT); }

bool CreateProcess(WideChar* commandLine, Handle input, Handle output, Handle error, const WideChar* directory,
                   Handle* process) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error;
  PROCESS_INFORMATION started;
  BOOL ok = K.CreateProcessW(nullptr, Wide(commandLine), nullptr, nullptr, TRUE, 0, nullptr,
                             Wide(directory), &startup, &started);
  *process = ok ? started.hProcess : nullptr;
  if (ok) K.CloseHandle(started.hThread);
  return ok;
}

#if RUNPACK_LAUNCH_RECORD
// The unpack cache's calls.
bool GetFileFacts(const char* path, FileFacts* facts) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!K.GetFileAttributesExW(WidePath(path), GetFileExInfoStandard, &data)) return false;
  facts->attributes = data.dwFileAttributes;
  facts->sizeLow = data.nFileSizeLow;
  facts->sizeHigh = data.nFileSizeHigh;
  facts->lastWrite = {data.ftLastWriteTime.dwLowDateTime, data.ftLastWriteTime.dwHighDateTime};
  return true;
}

Handle OpenInputFile(const char* path, bool exclusive) {
  return Opened(K.CreateFileW(WidePath(path), GENERIC_READ, exclusive ? 0 : FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Two paths: the second goes into a buffer of its own.
bool MoveFolder(const char* from, const char* to) {
  static WCHAR wideTo[kPathUnits];
  return K.MoveFileExW(WidePath(from), Widened(to, wideTo, kPathUnits), 0);
}

// The descriptor is read in its self-relative form and walked here, which
// needs one function of advapi32 besides the token's.
bool IsPrivateFolder(const char* path) {
  typedef BOOL(WINAPI * GetFileSecurity)(LPCWSTR, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, DWORD, LPDWORD);
  SecurityFunctions functions;
  auto getFileSecurity = LookUp<GetFileSecurity>("advapi32", "GetFileSecurityW");
  union {
    TOKEN_USER user;
    u8 bytes[256];
  } owner;
  alignas(4) static u8 descriptor[8192];
  DWORD needed = 0;
  if (!getFileSecurity || !LookUpSecurityFunctions(functions) ||
      !QueryProcessToken(functions, TokenUser, &owner, sizeof owner) ||
      !getFileSecurity(WidePath(path), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, descriptor,
                       sizeof descriptor, &needed))
    return false;
  const u8* user = static_cast<const u8*>(owner.user.User.Sid);
  auto sidLength = [](const u8* sid) { return 8 + 4 * u32(sid[1]); };
  auto sameSid = [&](const u8* a, const u8* b) {
    u32 n = sidLength(a);
    if (n != sidLength(b)) return false;
    for (u32 i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  };
  const u32 ownerAt = payload::ReadU32(descriptor + 4), daclAt = payload::ReadU32(descriptor + 16);
  const u16 control = payload::ReadU16(descriptor + 2);
  // Self-relative, with an owner and a DACL (a missing one lets everyone in).
  if (!(control & SE_SELF_RELATIVE) || !(control & SE_DACL_PRESENT) || !ownerAt || !daclAt ||
      ownerAt >= needed || daclAt >= needed || !sameSid(descriptor + ownerAt, user))
    return false;
  const u8* acl = descriptor + daclAt;
  const u8* ace = acl + 8;
  constexpr u32 kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                               FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL | GENERIC_WRITE;
  for (u32 i = 0, count = payload::ReadU16(acl + 4); i < count; ++i, ace += payload::ReadU16(ace + 2)) {
    if (ace + 8 > descriptor + needed) return false;
    if (ace[0] != ACCESS_ALLOWED_ACE_TYPE || !(payload::ReadU32(ace + 4) & kWriteRights)) continue;
    const u8* sid = ace + 8;
    if (!sameSid(sid, user) && !sameSid(sid, kSystemSid) && !sameSid(sid, kAdministratorsSid)) return false;
  }
  return true;
}

void CurrentFileTime(FileTime* now) { K.GetSystemTimeAsFileTime(reinterpret_cast<FILETIME*>(now)); }
#endif

}  // namespace os
