// The Windows layer's outputs: a build's file, written under a temporary name
// beside its target that replaces it once complete, or straight into a
// device or pipe; and the temporaries that killed builds left behind.
#include "pack/host/windows/layer.h"

#include <cwchar>

#include "pack/host/interrupts.h"
#include "pack/host/temporaries.h"
#include "pack/host/windows/kernel_copy.h"

namespace runpack::host {

using namespace windows;

namespace {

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
    if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    const std::wstring owner(TemporaryOwner<wchar_t>(name, prefix, 4));
    if (owner.empty()) continue;
    const DWORD pid = DWORD(std::wcstoul(owner.c_str(), nullptr, 10));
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

}  // namespace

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
    NoteWritingStraight(true);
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
  NotePendingFile(temporary_);
}

PendingFile::~PendingFile() {
  if (direct_) NoteWritingStraight(false);
  if (committed_) return;
  if (open_) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  if (direct_) return;
  DeleteFileW(temporary_.c_str());
  ForgetPendingFile();
}

// Failures name the output as given: the temporary file is no name the user knows.
void PendingFile::Write(const void* bytes, std::size_t count) {
  WriteAll(reinterpret_cast<HANDLE>(handle_), bytes, count, shown_);
  size_ += count;
}


void PendingFile::WriteAt(std::uint64_t offset, const void* bytes, std::size_t count) {
  if (direct_) Fail(shown_, "cannot go back to rewrite bytes of a device or pipe");
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  LARGE_INTEGER at;
  at.QuadPart = LONGLONG(offset);
  if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) FailLast(shown_, "cannot write");
  WriteAll(h, bytes, count, shown_);
  at.QuadPart = 0;
  if (!SetFilePointerEx(h, at, nullptr, FILE_END)) FailLast(shown_, "cannot write");
}

void PendingFile::Truncate(std::uint64_t size) {
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  LARGE_INTEGER at;
  at.QuadPart = LONGLONG(size);
  if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) FailLast(shown_, "cannot cut back");
  size_ = size;
}

void PendingFile::Commit(bool) {
  open_ = false;
  if (!CloseHandle(reinterpret_cast<HANDLE>(handle_))) FailLast(shown_, "cannot write");
  if (direct_) {
    committed_ = true;
    return;
  }
  if (!MoveFileExW(temporary_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING))
    FailLast(shown_, "cannot rename the finished file to it");
  committed_ = true;
  ForgetPendingFile();
}

void RemovePendingFiles() noexcept {
  if (const wchar_t* path = TakePendingFile()) DeleteFileW(path);
}

}  // namespace runpack::host
