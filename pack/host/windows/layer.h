// What the files of the Windows layer share: UTF-16 and UTF-8, failures in
// the system's words, metadata of an open handle, file times, whole writes,
// and the names of temporary files and folders.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <optional>
#include <string>
#include <string_view>

#include "pack/host/host.h"

namespace runpack::host::windows {

// code_pages.cpp
std::wstring Wide(std::string_view utf8);
// UTF-8 of a wide string; nullopt when strict and it holds a lone surrogate
// (Windows allows those in file names; UTF-8 has no form for them).
std::optional<std::string> Utf8(std::wstring_view wide, bool strict);

// files.cpp
std::string ErrorText(DWORD error);
[[noreturn]] void FailLast(const fs::path& subject, const std::string& doing, DWORD error = GetLastError());
bool IsMissing(DWORD error);
Metadata MetadataOf(HANDLE h, const fs::path& path);
// Opens for reading metadata only, through links.
HANDLE OpenForInfo(const fs::path& path);
// The path the system gives for what an open handle holds, links resolved;
// empty when it gives none.
std::wstring FinalPath(HANDLE h);
// Writes all count bytes to h where its file pointer stands.
void WriteAll(HANDLE h, const void* bytes, std::size_t count, const fs::path& path);

// local_time.cpp: file times as seconds since 1970, and back (nullopt
// outside what a file time holds).
std::int64_t Seconds(const FILETIME& ft);
std::optional<FILETIME> FileTimeOf(std::int64_t seconds);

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

}  // namespace runpack::host::windows
