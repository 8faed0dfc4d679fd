// The Windows layer's tree of new files, for extraction: folders held open
// by handle, each name opened with NtCreateFile relative to the one above and
// never through a link (FILE_OPEN_REPARSE_POINT opens the link itself).
#include "pack/host/windows/layer.h"
// winternl.h needs windows.h first.
#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace runpack::host {

using namespace windows;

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
  handle_ = 0;
  if (modified) {
    const std::optional<FILETIME> ft = FileTimeOf(*modified);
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
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    RemoveDirectoryW(path.c_str());
    return;
  }
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (attributes & FILE_ATTRIBUTE_DIRECTORY)
    RemoveDirectoryW(path.c_str());
  else
    DeleteFileW(path.c_str());
}

}  // namespace runpack::host
