// The host layer on Windows: wide-character file functions throughout (a
// name never passes through the ANSI code page of the machine that packs),
// WideCharToMultiByte for the code pages of the stored names, and the
// Windows time zone for local times. Large files are read, not mapped.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// shellapi.h and winternl.h need windows.h first.
#include <shellapi.h>
#include <winternl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "pack/host.h"
#include "pack/packer.h"

namespace runpack::host {

namespace {

// FILETIME counts from the start of 1601, the times of this host layer from 1970: 134774 days lie
// between, times 86400 seconds.
constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600;
// A FILETIME tick is 100 nanoseconds.
constexpr std::int64_t kTicksPerSecond = 10000000;

// Asks for the length first, then converts into a string of just that size. With flags 0 malformed
// UTF-8 is no error: it turns into replacement characters. The empty string returns early because
// MultiByteToWideChar refuses a length of zero.
std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring out(std::size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
  return out;
}

// UTF-8 of a wide string; nullopt when strict and it holds a lone surrogate
// (Windows allows those in file names; UTF-8 has no form for them).
std::optional<std::string> Utf8(std::wstring_view wide, bool strict) {
  // WideCharToMultiByte fails on a length of zero, and that would be mistaken for a name that
  // cannot be converted.
  if (wide.empty()) return std::string();
  // Without the flag a lone surrogate becomes U+FFFD, which is good enough for messages. With it
  // the conversion fails, so that a caller who must find the file again is not given a different
  // name.
  const DWORD flags = strict ? WC_ERR_INVALID_CHARS : 0;
  const int n = WideCharToMultiByte(CP_UTF8, flags, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(std::size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, flags, wide.data(), int(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string ErrorText(DWORD error) {
  wchar_t* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer
  // that receives the text, hence the cast and the LocalFree below. IGNORE_INSERTS leaves marks
  // such as %1 alone, as no arguments are passed for them.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0 && text) out = Utf8(std::wstring_view(text, n), false).value_or("");
  if (text) LocalFree(text);
  // System messages end in a full stop and a line break. "Access is denied.\r\n" becomes "Access
  // is denied", which fits inside a longer line.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  // Covers codes the system has no text for, and texts that were nothing but stops and blanks.
  if (out.empty()) out = "error " + std::to_string(error);
  return out;
}

[[noreturn]] void Fail(const fs::path& subject, const std::string& what) {
  throw Error(PathText(subject) + ": " + what);
}

// The default argument is evaluated where FailLast is called, so no other system call may come
// between the failure and this one. Callers that close handles or look further first save the code
// and pass it in.
[[noreturn]] void FailLast(const fs::path& subject, const std::string& doing, DWORD error = GetLastError()) {
  Fail(subject, doing + ": " + ErrorText(error));
}

// The two halves make one 64-bit tick count; the fraction of a second is dropped.
// 116444736000000000 ticks give 11644473600 seconds, and so 0, the start of 1970.
std::int64_t Seconds(const FILETIME& ft) {
  const std::int64_t ticks = std::int64_t(std::uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime);
  std::int64_t seconds = ticks / kTicksPerSecond;  // ticks are never negative: floor is truncation
  return seconds - kSecondsFrom1601To1970;
}

std::optional<FILETIME> FileTimeOf(std::int64_t seconds) {
  // Below the lower bound the time lies before 1601 and the sum would be negative. At the upper
  // bound the product is about 9.12e18 ticks, still under 2^63 (about 9.22e18), so that the tick
  // count also fits a signed 64-bit number.
  if (seconds < -kSecondsFrom1601To1970 || seconds > 900000000000) return std::nullopt;
  const std::uint64_t ticks = std::uint64_t(seconds + kSecondsFrom1601To1970) * std::uint64_t(kTicksPerSecond);
  FILETIME ft;
  ft.dwLowDateTime = DWORD(ticks);
  ft.dwHighDateTime = DWORD(ticks >> 32);
  return ft;
}

// The handle stays the caller's: it is closed neither on return nor when this throws.
Metadata MetadataOf(HANDLE h, const fs::path& path) {
  // A device or pipe (NUL, CON, ...) has no file information to give.
  const DWORD type = GetFileType(h);
  if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) return Metadata{};
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) FailLast(path, "cannot read");
  Metadata m;
  // The folder bit is tested first, since GetFileType answers FILE_TYPE_DISK for a folder too.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    m.kind = Kind::kFolder;
  else if (GetFileType(h) == FILE_TYPE_DISK)
    m.kind = Kind::kFile;
  else
    m.kind = Kind::kOther;
  m.size = std::uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  m.modified = Seconds(info.ftLastWriteTime);
  m.readOnly = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  // Volume serial number and file index name the file itself and not the path it was opened by, so
  // two paths to one file get the same id.
  m.id = {info.dwVolumeSerialNumber, std::uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
  return m;
}

// The first code means that the last name is absent, the second that a folder on the way to it is.
bool IsMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// Opens for reading metadata only, through links.
HANDLE OpenForInfo(const fs::path& path) {
  // Asking for attributes alone succeeds even where another program has the file open without
  // sharing. FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder.
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Turns a failed OpenForInfo into the message that fits. It takes the error as an argument because
// the lookup below may overwrite the thread's last error.
[[noreturn]] void FailStat(const fs::path& path, DWORD error) {
  if (error == ERROR_CANT_RESOLVE_FILENAME) Fail(path, "symbolic link loop (too many levels of symbolic links)");
  // GetFileAttributesW describes the link and not what it leads to. If the open found nothing and
  // yet the name has attributes with the reparse bit, the link is there and its target is not.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (IsMissing(error) && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    Fail(path, "symbolic link to a file that does not exist");
  FailLast(path, "cannot read", error);
}

// A name in folder, beside target, that no one else is using: the process
// id and a counter, tried until create makes one.
template <typename Create>
fs::path MakeUnique(const fs::path& folder, const fs::path& target, Create create, const char* what) {
  static unsigned counter = GetTickCount();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    wchar_t suffix[40];
    std::swprintf(suffix, 40, L"%lu-%04x", GetCurrentProcessId(), ++counter & 0xFFFF);
    const fs::path name = TemporaryNamePrefix(target).wstring() + suffix;
    if (create(name)) return name;
    if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
      FailLast(target, std::string("cannot create a temporary ") + what + " in " + PathText(folder));
  }
  Fail(target, std::string("cannot create a temporary ") + what + " in " + PathText(folder) + ": every name is taken");
}

// The path the system gives for what an open handle holds, links resolved;
// empty when it gives none.
std::wstring FinalPath(HANDLE h) {
  std::wstring final(32768, L'\0');
  const DWORD n = GetFinalPathNameByHandleW(h, final.data(), DWORD(final.size()), FILE_NAME_NORMALIZED);
  if (n == 0 || n >= final.size()) return {};
  final.resize(n);
  return final;
}

// The one pending file, where the console's interrupt handler can reach it.
wchar_t pendingPath[32768];
// 1 while pendingPath names a file that an interrupt has to delete. The handler runs on another
// thread, so the flag is changed with interlocked operations.
volatile LONG pendingSet = 0;

void SetPending(const fs::path& path) {
  const std::wstring& text = path.native();
  // A path that does not fit together with its NUL is not registered; removing that file is then
  // left to the destructor of PendingFile.
  if (text.size() >= std::size(pendingPath)) return;
  // The whole path must be in place before the flag goes up, or the handler could delete by a
  // half-written name.
  std::wmemcpy(pendingPath, text.c_str(), text.size() + 1);
  InterlockedExchange(&pendingSet, 1);
}

void ClearPending() { InterlockedExchange(&pendingSet, 0); }

// Whether the write in progress goes straight to a device or pipe.
volatile LONG writingStraight = 0;

// The system calls this on a separate thread while the work goes on. The process ends here without
// unwinding that work, so no destructor will remove the temporary file and it has to be done
// first.
BOOL WINAPI OnConsoleEvent(DWORD) {
  RemovePendingFiles();
  static const char kNothing[] = "runpack: interrupted; nothing was written\n";
  static const char kSome[] = "runpack: interrupted\n";
  // Bytes sent to a device or pipe cannot be taken back, so the promise that nothing was written
  // is made for pending files alone.
  const char* text = writingStraight ? kSome : kNothing;
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, DWORD(std::strlen(text)), &written, nullptr);
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

// Younger than this, a temporary file may still be a build's that has only
// just created it.
constexpr std::int64_t kStaleSeconds = 60;

// The temporary files that builds of target left when they were killed:
// ".NAME.runpack-PID-XXXX" beside it that no build has open for writing (its
// own handle shares no writing, and a file server enforces that for every
// machine sharing the folder), untouched for a minute, whose PID runs no
// process here (which also spares what the check of the open cannot see).
void RemoveStaleTemporaries(const fs::path& target) {
  const fs::path folder = FolderOf(target);
  const std::wstring prefix = TemporaryNamePrefix(target).wstring();
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileW((folder / (prefix + L"*")).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = data.cFileName;
    if (name.rfind(prefix, 0) != 0 || (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
      continue;
    const std::wstring rest = name.substr(prefix.size());
    const std::size_t dash = rest.find(L'-');
    if (dash == 0 || dash == std::wstring::npos || rest.size() != dash + 5 ||
        rest.find_first_not_of(L"0123456789") != dash)
      continue;
    const DWORD pid = DWORD(std::wcstoul(rest.c_str(), nullptr, 10));
    if (pid == GetCurrentProcessId() || Seconds(data.ftLastWriteTime) > Seconds(now) - kStaleSeconds) continue;
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process != nullptr) {
      CloseHandle(process);
      continue;
    }
    if (GetLastError() != ERROR_INVALID_PARAMETER) continue;
    // Sharing no writing, this open fails while a build has the file open to write it.
    const HANDLE h = CreateFileW((folder / name).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  } while (FindNextFileW(find, &data));
  FindClose(find);
}

// Writes all count bytes to h where its file pointer stands.
void WriteAll(HANDLE h, const void* bytes, std::size_t count, const fs::path& path) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  while (count > 0) {
    // WriteFile takes a 32-bit count, so the work goes in pieces of at most 1 GiB: 2.5 GiB are
    // three calls.
    const DWORD want = DWORD(std::min<std::size_t>(count, 1u << 30));
    DWORD written = 0;
    // A success that wrote nothing would keep the loop going for ever, so it counts as a failure.
    if (!WriteFile(h, p, want, &written, nullptr) || written == 0) FailLast(path, "cannot write");
    p += written;
    count -= written;
  }
}

HANDLE StreamHandle(int stream) { return GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE); }

}  // namespace

// For messages: the lenient conversion gives a text even for a name that UTF-8 has no form for.
std::string PathText(const fs::path& path) { return Utf8(path.native(), false).value_or(""); }

fs::path PathFromUtf8(std::string_view text) { return fs::path(Wide(text)); }

namespace {

// Takes over the handle and closes it whether the reading succeeds or throws.
Metadata MetadataAndClose(HANDLE h, const fs::path& path) {
  try {
    const Metadata m = MetadataOf(h, path);
    CloseHandle(h);
    return m;
  } catch (...) {
    CloseHandle(h);
    throw;
  }
}

}  // namespace

Metadata StatFollowing(const fs::path& path) {
  const HANDLE h = OpenForInfo(path);
  if (h == INVALID_HANDLE_VALUE) FailStat(path, GetLastError());
  return MetadataAndClose(h, path);
}

// A name that is absent gives nullopt. A link that leads nowhere is something present that cannot
// be read, so it throws through FailStat like the other failures.
std::optional<Metadata> StatIfPresent(const fs::path& path) {
  const HANDLE h = OpenForInfo(path);
  if (h == INVALID_HANDLE_VALUE) {
    // Saved at once, because GetFileAttributesW in the next test sets an error of its own.
    const DWORD error = GetLastError();
    if (IsMissing(error) && GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return std::nullopt;
    FailStat(path, error);
  }
  return MetadataAndClose(h, path);
}

// Looks at the name itself and does not follow links, unlike StatFollowing and StatIfPresent.
Presence LookAt(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (IsMissing(error)) return Presence::kMissing;
    FailLast(path, "cannot read", error);
  }
  // The link bit comes before the folder bit, because a link to a folder carries both.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Presence::kLink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Presence::kFolder;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return Presence::kOther;
  return Presence::kFile;
}

std::vector<std::string> FolderNames(const fs::path& folder) {
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                       FIND_FIRST_EX_LARGE_FETCH);
  std::vector<std::string> names;
  if (find == INVALID_HANDLE_VALUE) {
    // An ordinary folder has at least "." and ".."; the root of an empty drive has neither, and
    // then the search finds nothing at all.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return names;
    FailLast(folder, "cannot open folder");
  }
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    // Strict, since the names are handed on as UTF-8: one with a replacement character in it would
    // no longer lead back to its file.
    const std::optional<std::string> utf8 = Utf8(name, true);
    if (!utf8) {
      FindClose(find);
      Fail(folder / name, "the name is no valid Unicode (it holds a lone surrogate)");
    }
    names.push_back(*utf8);
  } while (FindNextFileW(find, &data));
  // FindNextFileW returns false both at the end and on failure. The code tells them apart and must
  // be read before FindClose can change it.
  const DWORD error = GetLastError();
  FindClose(find);
  if (error != ERROR_NO_MORE_FILES) FailLast(folder, "cannot read folder", error);
  // File systems differ in the order they list names; sorting by the UTF-8 bytes gives the same
  // order everywhere.
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------

Reader::Reader(const fs::path& path) : path_(path) {
  // Shares everything, so other programs may go on writing, renaming or deleting the file while it
  // is read.
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder fails to open with a plain refusal of access;
    // its attributes give the clearer reason.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) Fail(path, "not a file");
    FailLast(path, "cannot open", error);
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
  try {
    info_ = MetadataOf(h, path);
    if (info_.kind != Kind::kFile) Fail(path, "not a file");
  } catch (...) {
    // A constructor that throws gets no destructor call, so the handle is closed here.
    CloseHandle(h);
    throw;
  }
}

Reader::~Reader() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

// Reads on until count bytes are in the buffer or the file ends; the result is less than count
// just when the end was reached. Other failures throw.
std::size_t Reader::ReadAt(std::uint64_t offset, void* buffer, std::size_t count) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    // The handle is synchronous, so ReadFile still waits; the structure merely carries the
    // position. The read thus does not depend on where an earlier one left the file pointer.
    OVERLAPPED at{};
    const std::uint64_t position = offset + done;
    // The position is split into halves: 5 GiB is 0x140000000, so Offset is 0x40000000 and
    // OffsetHigh is 1.
    at.Offset = DWORD(position);
    at.OffsetHigh = DWORD(position >> 32);
    const DWORD want = DWORD(std::min<std::size_t>(count - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), p + done, want, &got, &at)) {
      const DWORD error = GetLastError();
      // With a position given, a read that starts at or past the end fails with this code instead
      // of succeeding with zero bytes.
      if (error == ERROR_HANDLE_EOF) break;
      FailLast(path_, "cannot read", error);
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

void Reader::ExpectSequential() {}  // said when the file was opened

// ---------------------------------------------------------------------------

fs::path FollowLinks(const fs::path& path) {
  // Asked of every existing file, link or not: the system alone knows what
  // a name leads to (Wine does not mark links to files as reparse points).
  const HANDLE h = OpenForInfo(path);
  if (h == INVALID_HANDLE_VALUE) return path;  // a dangling link: replaced, as there is nothing to write through
  const std::wstring final = FinalPath(h);
  CloseHandle(h);
  return final.empty() ? path : fs::path(final);
}

PendingFile::PendingFile(const fs::path& target) : shown_(target), target_(target) {
  HANDLE h = INVALID_HANDLE_VALUE;
  const HANDLE info = target == L"-" ? INVALID_HANDLE_VALUE : OpenForInfo(target);
  DWORD type = FILE_TYPE_DISK;
  if (info != INVALID_HANDLE_VALUE) {
    type = GetFileType(info);
    CloseHandle(info);
  }
  if (target == L"-" || type != FILE_TYPE_DISK) {
    // Written in place: a device or pipe (NUL, CON, \\.\pipe\...) cannot be replaced.
    if (target == L"-") {
      if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), GetCurrentProcess(), &h, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
        FailLast(target, "cannot write to standard output");
    } else {
      h = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) FailLast(target, "cannot open");
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    direct_ = true;
    InterlockedExchange(&writingStraight, 1);
    return;
  }
  // Through a link to where the file is, so that the link stays a link.
  target_ = FollowLinks(target);
  RemoveStaleTemporaries(target_);
  // Open for sharing deletion, so that an interrupt can delete it while it is
  // open, but not writing: while open, it is no earlier build's leftover.
  const fs::path folder = FolderOf(target_);
  temporary_ = folder / MakeUnique(
                            folder, target_,
                            [&h, &folder](const fs::path& name) {
                              h = CreateFileW((folder / name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                              nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
                              return h != INVALID_HANDLE_VALUE;
                            },
                            "file");
  handle_ = reinterpret_cast<std::intptr_t>(h);
  SetPending(temporary_);
}

PendingFile::~PendingFile() {
  if (direct_) InterlockedExchange(&writingStraight, 0);
  if (committed_) return;
  // Commit clears open_ before it closes the handle, so the handle is not closed a second time
  // when Commit fails halfway.
  if (open_) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  if (direct_) return;
  DeleteFileW(temporary_.c_str());
  // Cleared after the deletion: an interrupt in between merely tries to delete a file that is
  // already gone.
  ClearPending();
}

// Failures name the output as given: the temporary file is no name the user knows.
void PendingFile::Write(const void* bytes, std::size_t count) {
  WriteAll(reinterpret_cast<HANDLE>(handle_), bytes, count, shown_);
  size_ += count;
}

// Windows has no copy inside the kernel that would spare the read for the
// checksum, so everything is copied through the packer's own buffer.
struct PendingFile::KernelCopy {};

std::uint64_t PendingFile::CopyInKernel(Reader&, std::uint64_t, const CopyTick&) { return 0; }

void PendingFile::SumLater(std::uint64_t, std::uint64_t) { Fail(temporary_, "nothing was copied to sum later"); }

std::vector<WordSum> PendingFile::TakeLateSums() { return {}; }

// Rewrites bytes written earlier, such as a header whose values are known late. size_ is left as
// it is, so the range must lie within what was written already.
void PendingFile::WriteAt(std::uint64_t offset, const void* bytes, std::size_t count) {
  if (direct_) Fail(shown_, "cannot go back to rewrite bytes of a device or pipe");
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  LARGE_INTEGER at;
  at.QuadPart = LONGLONG(offset);
  if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) FailLast(shown_, "cannot write");
  WriteAll(h, bytes, count, shown_);
  // Back to the end, or the next Write would overwrite what follows the patched bytes.
  at.QuadPart = 0;
  if (!SetFilePointerEx(h, at, nullptr, FILE_END)) FailLast(shown_, "cannot write");
}

void PendingFile::Truncate(std::uint64_t size) {
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  LARGE_INTEGER at;
  at.QuadPart = LONGLONG(size);
  // SetEndOfFile cuts where the file pointer stands, so the seek comes first. The pointer then
  // stands at the new end, where the next Write goes on.
  if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) FailLast(shown_, "cannot cut back");
  size_ = size;
}

void PendingFile::Commit(bool) {
  // Set before closing: if CloseHandle fails and this throws, the destructor must not close the
  // handle again.
  open_ = false;
  if (!CloseHandle(reinterpret_cast<HANDLE>(handle_))) FailLast(shown_, "cannot write");
  if (direct_) {
    committed_ = true;
    return;
  }
  // The target is replaced in one rename once the content is complete. If it fails, committed_ is
  // still false and the destructor removes the temporary file.
  if (!MoveFileExW(temporary_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING))
    FailLast(shown_, "cannot rename the finished file to it");
  committed_ = true;
  ClearPending();
}

void RemovePendingFiles() noexcept {
  // The exchange from 1 to 0 lets just one caller claim the file, even if the interrupt thread and
  // another call meet here.
  if (InterlockedCompareExchange(&pendingSet, 0, 1) == 1) DeleteFileW(pendingPath);
}

// ---------------------------------------------------------------------------

namespace {

// Opens or creates name inside the folder held by folder, never through a
// link on Windows (FILE_OPEN_REPARSE_POINT opens the link itself); nullptr
// with the system's error as the last error when it cannot.
HANDLE CreateInside(HANDLE folder, const fs::path& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                    ULONG options) {
  UNICODE_STRING text;
  text.Buffer = const_cast<PWSTR>(name.c_str());
  text.Length = text.MaximumLength = USHORT(name.native().size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK io;
  HANDLE h = nullptr;
  const NTSTATUS status =
      NtCreateFile(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                   options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
  if (status >= 0) return h;
  SetLastError(RtlNtStatusToDosError(status));
  return nullptr;
}

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// What a folder held is held for: making files and folders in it.
constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;

// Whether what inner holds lies right inside what outer holds. Not so when
// the name inner was opened by is a link: Windows then holds the link itself,
// marked as a reparse point; Wine follows it all the same, and the path it
// gives for inner is elsewhere.
bool RightInside(HANDLE inner, HANDLE outer) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (GetFileInformationByHandleEx(inner, FileAttributeTagInfo, &tag, sizeof tag) &&
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return false;
  const std::wstring in = FinalPath(inner), out = FinalPath(outer);
  if (in.empty() || out.empty()) return true;  // nothing more to tell by
  std::wstring_view above(in), folder(out);
  above = above.substr(0, std::min(above.size(), above.find_last_of(L'\\')));
  if (!folder.empty() && folder.back() == L'\\') folder.remove_suffix(1);  // a drive's root
  return CompareStringOrdinal(above.data(), int(above.size()), folder.data(), int(folder.size()), TRUE) == CSTR_EQUAL;
}

// FILE_RENAME_INFORMATION, which the headers of the cross compiler lack.
struct RenameInformation {
  BOOLEAN ReplaceIfExists;
  HANDLE RootDirectory;
  ULONG FileNameLength;
  WCHAR FileName[1];
};

}  // namespace

Folder::Folder(const fs::path& path) : path_(path) {
  const HANDLE h = CreateFileW(path.c_str(), kFolderAccess | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) FailLast(path, "cannot open the folder");
  handle_ = reinterpret_cast<std::intptr_t>(h);
}

Folder::Folder(Folder&& other) noexcept : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, 0)) {}

Folder::~Folder() {
  if (handle_ != 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

namespace {

// The folder name inside the one parent holds (at path, for messages), open
// for access; nullptr when it is missing and not to be made.
HANDLE EnterInside(HANDLE parent, const fs::path& path, const fs::path& name, ACCESS_MASK access, bool make) {
  const HANDLE h = CreateInside(parent, name, access | FILE_READ_ATTRIBUTES, kShareAll, make ? FILE_OPEN_IF : FILE_OPEN,
                                FILE_DIRECTORY_FILE);
  if (h == nullptr) {
    const DWORD error = GetLastError();
    if (!make && IsMissing(error)) return nullptr;
    if (error == ERROR_DIRECTORY) Fail(path / name, "cannot create the folder: a file of that name is in the way");
    FailLast(path / name, make ? "cannot create the folder" : "cannot open the folder", error);
  }
  if (!RightInside(h, parent)) {
    CloseHandle(h);
    Fail(path / name, "is a symbolic link; runpack does not write through links");
  }
  return h;
}

}  // namespace

std::optional<Folder> Folder::Enter(const fs::path& name, bool make) const {
  const HANDLE h = EnterInside(reinterpret_cast<HANDLE>(handle_), path_, name, kFolderAccess, make);
  if (h == nullptr) return std::nullopt;
  return Folder(path_ / name, reinterpret_cast<std::intptr_t>(h));
}

fs::path Folder::MakeTemporary(const fs::path& target) const {
  return MakeUnique(
      path_, path_ / target,
      [this](const fs::path& name) {
        const HANDLE h = CreateInside(reinterpret_cast<HANDLE>(handle_), name, FILE_LIST_DIRECTORY, kShareAll,
                                      FILE_CREATE, FILE_DIRECTORY_FILE);
        if (h != nullptr) CloseHandle(h);
        return h != nullptr;
      },
      "folder");
}

// A new folder inherits its parent's permissions; nothing to open up.
void Folder::OpenUp() const {}

void Folder::ApplyAttributes(const fs::path& name, std::uint32_t attributes) const {
  const HANDLE h = CreateInside(reinterpret_cast<HANDLE>(handle_), name, FILE_WRITE_ATTRIBUTES, kShareAll, FILE_OPEN,
                                FILE_NON_DIRECTORY_FILE);
  if (h == nullptr) FailLast(path_ / name, "cannot set the attributes");
  FILE_BASIC_INFO info{};  // times of 0 stay as they are
  info.FileAttributes = attributes & kSettableAttributes & ~DWORD(FILE_ATTRIBUTE_NORMAL);
  if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  const bool set = SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info);
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (!set) FailLast(path_ / name, "cannot set the attributes", error);
}

void Folder::Move(const fs::path& name, const Folder& to, const fs::path& toName) const {
  const auto fail = [&](DWORD error) { FailLast(to.path_ / toName, "cannot rename " + PathText(path_ / name) + " to it", error); };
  const HANDLE h = CreateInside(reinterpret_cast<HANDLE>(handle_), name, DELETE | FILE_READ_ATTRIBUTES, kShareAll,
                                FILE_OPEN, 0);
  if (h == nullptr) fail(GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  const bool folder = GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  if (folder) {
    // A folder cannot be moved over another, not even an empty one: that goes first.
    HANDLE old = nullptr;
    try {
      old = EnterInside(reinterpret_cast<HANDLE>(to.handle_), to.path_, toName, DELETE, false);
    } catch (...) {
      CloseHandle(h);
      throw;
    }
    FILE_DISPOSITION_INFO gone{TRUE};
    const bool removed = old == nullptr || SetFileInformationByHandle(old, FileDispositionInfo, &gone, sizeof gone);
    const DWORD error = GetLastError();
    if (old != nullptr) CloseHandle(old);
    if (!removed) {
      CloseHandle(h);
      FailLast(to.path_ / toName, "cannot replace it", error);
    }
  }
  std::vector<std::uint8_t> buffer(sizeof(RenameInformation) + toName.native().size() * sizeof(wchar_t));
  auto* rename = reinterpret_cast<RenameInformation*>(buffer.data());
  rename->ReplaceIfExists = !folder;
  rename->RootDirectory = reinterpret_cast<HANDLE>(to.handle_);
  rename->FileNameLength = ULONG(toName.native().size() * sizeof(wchar_t));
  std::memcpy(rename->FileName, toName.c_str(), rename->FileNameLength);
  IO_STATUS_BLOCK io;
  const NTSTATUS status = NtSetInformationFile(h, &io, rename, ULONG(buffer.size()), FileRenameInformation);
  CloseHandle(h);
  if (status < 0) fail(RtlNtStatusToDosError(status));
}

NewFile::NewFile(const Folder& folder, const fs::path& name) : path_(folder.Path() / name) {
  const HANDLE h = CreateInside(reinterpret_cast<HANDLE>(folder.handle_), name, GENERIC_WRITE | FILE_WRITE_ATTRIBUTES,
                                0, FILE_OVERWRITE_IF, FILE_NON_DIRECTORY_FILE);
  if (h == nullptr) FailLast(path_, "cannot create");
  handle_ = reinterpret_cast<std::intptr_t>(h);
}

NewFile::~NewFile() {
  if (handle_ != 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void NewFile::Write(const void* bytes, std::size_t count) {
  WriteAll(reinterpret_cast<HANDLE>(handle_), bytes, count, path_);
}

void NewFile::Finish(std::optional<std::int64_t> modified) {
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  // Ownership passes to h, so the destructor leaves the handle alone whichever way this ends.
  handle_ = 0;
  if (modified) {
    const std::optional<FILETIME> ft = FileTimeOf(*modified);
    // Comes after the writes, which would set a new time. A time FILETIME cannot hold is passed
    // over, and the file keeps the time of its writing.
    if (ft && !SetFileTime(h, nullptr, nullptr, &*ft)) {
      const DWORD error = GetLastError();
      CloseHandle(h);
      FailLast(path_, "cannot set the last-write time", error);
    }
  }
  if (!CloseHandle(h)) FailLast(path_, "cannot write");
}

void RemoveTree(const fs::path& path) noexcept {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  // A link to a folder is not entered, or the files it leads to would be deleted with it.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW data;
    const HANDLE find = FindFirstFileW((path / L"*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring_view name = data.cFileName;
        if (name != L"." && name != L"..") RemoveTree(path / name);
      } while (FindNextFileW(find, &data));
      FindClose(find);
    }
    // Windows refuses to remove what is marked read-only.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    RemoveDirectoryW(path.c_str());
    return;
  }
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  // A link to a folder is removed as a folder; its target stays.
  if (attributes & FILE_ATTRIBUTE_DIRECTORY)
    RemoveDirectoryW(path.c_str());
  else
    DeleteFileW(path.c_str());
}

// ---------------------------------------------------------------------------

std::optional<LocalTime> ToLocalTime(std::int64_t seconds) {
  const std::optional<FILETIME> ft = FileTimeOf(seconds);
  SYSTEMTIME utc, local;
  // The null argument stands for the time zone set on this machine.
  if (!ft || !FileTimeToSystemTime(&*ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
    return std::nullopt;
  return LocalTime{local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
}

std::optional<std::int64_t> FromLocalTime(const LocalTime& l) {
  // Zeroed, so that the milliseconds, which LocalTime does not have, are 0. A date that does not
  // exist fails the conversion and gives nullopt.
  SYSTEMTIME local{};
  local.wYear = WORD(l.year);
  local.wMonth = WORD(l.month);
  local.wDay = WORD(l.day);
  local.wHour = WORD(l.hour);
  local.wMinute = WORD(l.minute);
  local.wSecond = WORD(l.second);
  SYSTEMTIME utc;
  FILETIME ft;
  if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) || !SystemTimeToFileTime(&utc, &ft)) return std::nullopt;
  return Seconds(ft);
}

// ---------------------------------------------------------------------------

std::optional<std::string> Utf8ToCodePage(std::string_view utf8, int codePage) {
  if (utf8.empty()) return std::string();
  const int wn = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), nullptr, 0);
  if (wn <= 0) return std::nullopt;
  std::wstring wide(std::size_t(wn), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), wide.data(), wn);
  // No best fit: a character the page lacks must not quietly become a
  // look-alike (or a '?', which no file name may hold).
  BOOL usedDefault = FALSE;
  const int n =
      WideCharToMultiByte(UINT(codePage), WC_NO_BEST_FIT_CHARS, wide.data(), wn, nullptr, 0, nullptr, &usedDefault);
  if (n <= 0 || usedDefault) return std::nullopt;
  std::string out(std::size_t(n), '\0');
  WideCharToMultiByte(UINT(codePage), WC_NO_BEST_FIT_CHARS, wide.data(), wn, out.data(), n, nullptr, &usedDefault);
  if (usedDefault) return std::nullopt;
  return out;
}

std::optional<std::string> CodePageToUtf8(std::string_view bytes, int codePage) {
  if (bytes.empty()) return std::string();
  const int wn = MultiByteToWideChar(UINT(codePage), MB_ERR_INVALID_CHARS, bytes.data(), int(bytes.size()), nullptr, 0);
  if (wn <= 0) return std::nullopt;
  std::wstring wide(std::size_t(wn), L'\0');
  MultiByteToWideChar(UINT(codePage), MB_ERR_INVALID_CHARS, bytes.data(), int(bytes.size()), wide.data(), wn);
  // Strict again, so the answer is either the exact text or nullopt.
  return Utf8(wide, true);
}

// ---------------------------------------------------------------------------

std::vector<std::string> CommandLineArguments(int, char**) {
  // Parses the wide command line afresh, as the char arguments of main have already passed through
  // the ANSI code page.
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  // Starts at 1 to leave out the program's own name.
  for (int i = 1; wide && i < count; ++i) args.push_back(Utf8(wide[i], false).value_or(""));
  if (wide) LocalFree(wide);
  return args;
}

void WriteText(int stream, std::string_view utf8) {
  const HANDLE h = StreamHandle(stream);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || utf8.empty()) return;
  DWORD mode = 0;
  // GetConsoleMode succeeds for consoles alone, which tells them from files and pipes; those get
  // the UTF-8 bytes unchanged.
  if (GetConsoleMode(h, &mode)) {
    // A console shows text in its own code page; wide text needs none.
    const std::wstring wide = Wide(utf8);
    DWORD written = 0;
    WriteConsoleW(h, wide.data(), DWORD(wide.size()), &written, nullptr);
    return;
  }
  std::size_t done = 0;
  while (done < utf8.size()) {
    DWORD written = 0;
    if (!WriteFile(h, utf8.data() + done, DWORD(utf8.size() - done), &written, nullptr) || written == 0) return;
    done += written;
  }
}

bool IsTerminal(int stream) {
  DWORD mode = 0;
  return GetConsoleMode(StreamHandle(stream), &mode) != 0;
}

int TerminalWidth(int stream) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(StreamHandle(stream), &info)) return 0;
  // Both edges belong to the window: Left 0 and Right 119 make 120 columns. It measures the
  // visible window, not the wider buffer behind it.
  return info.srWindow.Right - info.srWindow.Left + 1;
}

// A console tells no one of a new size; it is read again at each redraw.
bool TerminalResized() {
  // -1 means not yet measured, so the first call records the width and reports no change.
  static int last = -1;
  const int now = TerminalWidth(2);
  const bool changed = last != -1 && now != last;
  last = now;
  return changed;
}

void RemovePendingFilesOnInterrupt() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

namespace {

volatile LONG noted = 0;

// Runs on a thread of its own; the work sees the note at its next check.
BOOL WINAPI NoteConsoleEvent(DWORD event) {
  // The event of Ctrl+C is number 0, so one is added to leave 0 for "no interrupt".
  InterlockedExchange(&noted, LONG(event) + 1);
  // TRUE ends the search for a handler, so the process lives on and OnConsoleEvent is not asked.
  return TRUE;
}

}  // namespace

InterruptGuard::InterruptGuard() {
  // Cleared before the handler goes in, so an interrupt from then on is not lost. Windows asks the
  // handler added last first, which puts this one ahead of OnConsoleEvent while the guard lives.
  InterlockedExchange(&noted, 0);
  SetConsoleCtrlHandler(NoteConsoleEvent, TRUE);
}

InterruptGuard::~InterruptGuard() { SetConsoleCtrlHandler(NoteConsoleEvent, FALSE); }

int PendingInterrupt() { return int(noted); }

void RaiseInterrupt(int) { ExitProcess(STATUS_CONTROL_C_EXIT); }

// ---------------------------------------------------------------------------

unsigned CoreCount() {
  const DWORD count = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return count > 0 ? unsigned(count) : 1u;
}

struct Monitor::State {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE condition = CONDITION_VARIABLE_INIT;
};

Monitor::Monitor() : state_(std::make_unique<State>()) {}
Monitor::~Monitor() = default;
void Monitor::Lock() { AcquireSRWLockExclusive(&state_->lock); }
void Monitor::Unlock() { ReleaseSRWLockExclusive(&state_->lock); }
// Releases the lock while asleep and holds it again on return. It can wake without a notification,
// so callers must check their condition again in a loop.
void Monitor::Wait() { SleepConditionVariableSRW(&state_->condition, &state_->lock, INFINITE, 0); }
void Monitor::NotifyAll() { WakeAllConditionVariable(&state_->condition); }

struct Thread::State {
  std::function<void()> work;
  HANDLE handle = nullptr;
};

namespace {

DWORD WINAPI RunThread(void* state) {
  static_cast<std::function<void()>*>(state)->operator()();
  return 0;
}

}  // namespace

Thread::Thread(std::function<void()> work) : state_(std::make_unique<State>()) {
  // In place before CreateThread, because the new thread may run at once. It gets a pointer into
  // State, which stays put on the heap.
  state_->work = std::move(work);
  state_->handle = CreateThread(nullptr, 0, RunThread, &state_->work, 0, nullptr);
  if (state_->handle == nullptr) throw Error("cannot start a thread: " + std::to_string(GetLastError()));
}

Thread::~Thread() {
  // Waits for the work to end before State, which the thread is still using, is freed.
  WaitForSingleObject(state_->handle, INFINITE);
  CloseHandle(state_->handle);
}

}  // namespace runpack::host
