// The Windows layer's files: wide-character file functions throughout (a name
// never passes through the ANSI code page of the machine that packs), metadata
// by handle, names in a folder, reading, and the links an output is written
// through. The failures of the whole layer are said here.
#include "pack/host/windows/layer.h"

#include <algorithm>

namespace runpack::host {

namespace windows {

std::string ErrorText(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0 && text) out = Utf8(std::wstring_view(text, n), false).value_or("");
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  if (out.empty()) out = "error " + std::to_string(error);
  return out;
}

void FailLast(const fs::path& subject, const std::string& doing, DWORD error) {
  Fail(subject, doing + ": " + ErrorText(error));
}

Metadata MetadataOf(HANDLE h, const fs::path& path) {
  // A device or pipe (NUL, CON, ...) has no file information to give.
  const DWORD type = GetFileType(h);
  if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) return Metadata{};
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) FailLast(path, "cannot read");
  Metadata m;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    m.kind = Kind::kFolder;
  else if (GetFileType(h) == FILE_TYPE_DISK)
    m.kind = Kind::kFile;
  else
    m.kind = Kind::kOther;
  m.size = std::uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  m.modified = Seconds(info.ftLastWriteTime);
  m.readOnly = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  m.id = {info.dwVolumeSerialNumber, std::uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
  return m;
}

bool IsMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

HANDLE OpenForInfo(const fs::path& path) {
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::wstring FinalPath(HANDLE h) {
  std::wstring final(32768, L'\0');
  const DWORD n = GetFinalPathNameByHandleW(h, final.data(), DWORD(final.size()), FILE_NAME_NORMALIZED);
  if (n == 0 || n >= final.size()) return {};
  final.resize(n);
  return final;
}

void WriteAll(HANDLE h, const void* bytes, std::size_t count, const fs::path& path) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  while (count > 0) {
    const DWORD want = DWORD(std::min<std::size_t>(count, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, p, want, &written, nullptr) || written == 0) FailLast(path, "cannot write");
    p += written;
    count -= written;
  }
}

}  // namespace windows

using namespace windows;

namespace {

[[noreturn]] void FailStat(const fs::path& path, DWORD error) {
  if (error == ERROR_CANT_RESOLVE_FILENAME) Fail(path, "symbolic link loop (too many levels of symbolic links)");
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (IsMissing(error) && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    Fail(path, "symbolic link to a file that does not exist");
  FailLast(path, "cannot read", error);
}

}  // namespace

std::string PathText(const fs::path& path) { return Utf8(path.native(), false).value_or(""); }

fs::path PathFromUtf8(std::string_view text) { return fs::path(Wide(text)); }

namespace {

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

std::optional<Metadata> StatIfPresent(const fs::path& path) {
  const HANDLE h = OpenForInfo(path);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (IsMissing(error) && GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return std::nullopt;
    FailStat(path, error);
  }
  return MetadataAndClose(h, path);
}

Presence LookAt(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (IsMissing(error)) return Presence::kMissing;
    FailLast(path, "cannot read", error);
  }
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
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return names;
    FailLast(folder, "cannot open folder");
  }
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::optional<std::string> utf8 = Utf8(name, true);
    if (!utf8) {
      FindClose(find);
      Fail(folder / name, "the name is no valid Unicode (it holds a lone surrogate)");
    }
    names.push_back(*utf8);
  } while (FindNextFileW(find, &data));
  const DWORD error = GetLastError();
  FindClose(find);
  if (error != ERROR_NO_MORE_FILES) FailLast(folder, "cannot read folder", error);
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------

Reader::Reader(const fs::path& path) : path_(path) {
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) Fail(path, "not a file");
    FailLast(path, "cannot open", error);
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
  try {
    info_ = MetadataOf(h, path);
    if (info_.kind != Kind::kFile) Fail(path, "not a file");
  } catch (...) {
    CloseHandle(h);
    throw;
  }
}

Reader::~Reader() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

std::size_t Reader::ReadAt(std::uint64_t offset, void* buffer, std::size_t count) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    OVERLAPPED at{};
    const std::uint64_t position = offset + done;
    at.Offset = DWORD(position);
    at.OffsetHigh = DWORD(position >> 32);
    const DWORD want = DWORD(std::min<std::size_t>(count - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), p + done, want, &got, &at)) {
      const DWORD error = GetLastError();
      if (error == ERROR_HANDLE_EOF) break;
      FailLast(path_, "cannot read", error);
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

void Reader::ExpectSequential() {}  // said when the file was opened

fs::path FollowLinks(const fs::path& path) {
  // Asked of every existing file, link or not: the system alone knows what
  // a name leads to (Wine does not mark links to files as reparse points).
  const HANDLE h = OpenForInfo(path);
  if (h == INVALID_HANDLE_VALUE) return path;  // a dangling link: replaced, as there is nothing to write through
  const std::wstring final = FinalPath(h);
  CloseHandle(h);
  return final.empty() ? path : fs::path(final);
}

}  // namespace runpack::host
