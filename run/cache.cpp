// The unpack cache: a build with a cache key keeps its unpacked folder under
// the key's name, and a later start of the same build runs from it once every
// entry has been found as the stamp describes it. Whatever goes wrong on the
// way leaves the run as one without a cache: nothing here ends a run.
#include "archive/archive.h"
#include "run/run.h"

#if RUNPACK_LAUNCH_RECORD

using namespace payload;

namespace {

constexpr i32 kStampEntrySize = 26;  // flags, attributes, size, time (8), hash, then the name's length (2)
constexpr i32 kStampLimit = 1 << 26;
constexpr i32 kRenameAttempts = 300;  // pauses of kRenamePause: about 30 s for a scanner that holds a new file
constexpr u32 kRenamePause = 100;
constexpr u32 kErrorAccessDenied = 5, kErrorSharingViolation = 32, kErrorFileExists = 80, kErrorAlreadyExists = 183;
constexpr u64 kOneDay = 864000000000ull;  // in the 100 ns steps of a file time
constexpr u32 kRunTargetFlag = 1;

Text CacheRoot;      // the folder of the keys, with its backslash
Text KeyFolder;      // CacheRoot and the key, no backslash
Text Stamp;          // the stamp's bytes, as read or as written
Text Scratch;        // paths, one at a time
Text Previous;       // the entry path before, whose folders are known to be no links
bool InPartFolder;   // WorkFolder is this run's <key>.part- folder
FileTime StampTime;  // of the folder this run uses
Handle HeldStamp;    // that folder's stamp, open while the run lasts
i32 BaseLength;      // of the base CacheRoot is under, with its backslash
char TidyPath[kTextPathSize + 8];

void AppendHex8(Text& text, u32 value) {
  for (i32 shift = 28; shift >= 0; shift -= 4) TextAppendByte(text, "0123456789abcdef"[(value >> shift) & 15]);
}

void AppendU32(Text& text, u32 value) { WriteU32(reinterpret_cast<u8*>(TextExtend(text, 4)), value); }

u64 TimeValue(const FileTime& time) { return u64(time.high) << 32 | time.low; }

// Reading a file back for --cache=verify: the order of the bytes counts, so a
// same-size change is caught where a sum of bytes would miss a swap.
bool HashFile(const char* path, u32* hash) {
  Handle file = os::OpenInputFile(path, false);
  if (file == os::kInvalidHandle) return false;
  u32 h = 2166136261u, moved = 0;
  bool ok;
  while ((ok = os::ReadFile(file, CopyBuffer, kCopyChunkSize, &moved)) && moved)
    for (u32 i = 0; i < moved; ++i) h = (h ^ CopyBuffer[i]) * 16777619u;
  os::CloseHandle(file);
  *hash = h;
  return ok;
}

// The stamp of folder (no backslash) read into Stamp; the handle stays open,
// so that the clean-up of another run sees this folder in use.
bool ReadStamp(const Text& folder) {
  TextAssign(Scratch, folder);
  TextAppendByte(Scratch, '\\');
  TextAppendZ(Scratch, kCacheStampName);
  if (HeldStamp) os::CloseHandle(HeldStamp);
  Handle file = HeldStamp = os::OpenInputFile(TextBytes(Scratch), false);
  os::FileFacts facts;
  if (file == os::kInvalidHandle) return false;
  u32 moved = 0;
  TextClear(Stamp);
  bool ok = os::GetFileFacts(TextBytes(Scratch), &facts) && !facts.sizeHigh && facts.sizeLow < u32(kStampLimit) &&
            os::ReadFile(file, TextExtend(Stamp, i32(facts.sizeLow)), facts.sizeLow, &moved) && moved == facts.sizeLow;
  StampTime = facts.lastWrite;
  return ok;
}

// True when folder (no backslash) is one this run may use as it stands: no
// link on the way from the cache's root, owned by the user and writable by no
// one else, a stamp with this build's key, and every entry the stamp lists
// with its size, time and attributes (and contents, verified). RunTarget is
// set from it. One walk: the folder is listed, no file opened unless verified.
bool CheckEntries(const Text& folder);

// A folder that fails the check is let go of, so that it can be put aside.
bool CheckFolder(const Text& folder) {
  const bool sound = CheckEntries(folder);
  if (!sound && HeldStamp) os::CloseHandle(HeldStamp);
  if (!sound) HeldStamp = os::kInvalidHandle;
  return sound;
}

bool CheckEntries(const Text& folder) {
  TextAssign(Scratch, folder);
  TextAppendByte(Scratch, '\\');
  char* path = Scratch.bytes;
  if (!ReachedWithoutLinks(path, folder.length, nullptr, 0, BaseLength + 1)) return false;
  Scratch.bytes[folder.length] = 0;
  if (!os::IsPrivateFolder(path) || !ReadStamp(folder) || Stamp.length < kCacheKeyLength + 4 ||
      !BytesEqual(Stamp.bytes, CacheName, kCacheKeyLength))
    return false;
  const u8* at = reinterpret_cast<const u8*>(Stamp.bytes) + kCacheKeyLength;
  const u8* end = reinterpret_cast<const u8*>(Stamp.bytes) + Stamp.length;
  u32 count = ReadU32(at);
  at += 4;
  TextClear(Previous);
  TextClear(RunTarget);
  for (; count; --count) {
    if (end - at < kStampEntrySize) return false;
    const i32 nameLength = ReadU16(at + kStampEntrySize - 2);
    if (end - at - kStampEntrySize < nameLength) return false;
    TextAssign(Scratch, folder);
    TextAppendByte(Scratch, '\\');
    TextAppend(Scratch, reinterpret_cast<const char*>(at + kStampEntrySize), nameLength);
    path = Scratch.bytes;
    os::FileFacts facts;
    u32 hash = 0;
    if (!ReachedWithoutLinks(path, LastBackslash(path, Scratch.length), Previous.bytes,
                             LastBackslash(TextBytes(Previous), Previous.length), folder.length) ||
        !os::GetFileFacts(path, &facts) || facts.attributes != ReadU32(at + 4) || facts.sizeHigh ||
        facts.sizeLow != ReadU32(at + 8) || facts.lastWrite.low != ReadU32(at + 12) ||
        facts.lastWrite.high != ReadU32(at + 16) ||
        (facts.attributes & (os::kAttributeDirectory | os::kAttributeReparsePoint)) ||
        (CacheMode == kCacheVerified && (!HashFile(path, &hash) || hash != ReadU32(at + 20))))
      return false;
    if (ReadU32(at) & kRunTargetFlag) TextAssign(RunTarget, Scratch);
    TextAssign(Previous, Scratch);
    at += kStampEntrySize + nameLength;
  }
  return at == end;
}

// From now on the run works in folder (no backslash), which it keeps.
void UseFolder(const Text& folder) {
  TextAssign(WorkFolder, folder);
  TextAppendByte(WorkFolder, '\\');
  TextClear(ExtractedList);
  CacheKept = true;
}

// Writes the stamp of the files the run has just unpacked, the last file of
// the part folder; false when it cannot be written whole.
bool WriteStamp() {
  const i32 workLength = WorkFolder.length;
  TextClear(Stamp);
  TextAppend(Stamp, CacheName, kCacheKeyLength);
  AppendU32(Stamp, 0);
  u32 count = 0;
  char* list = ExtractedList.bytes;
  for (i32 start = 0, stop; start < ExtractedList.length; start = stop + 1, ++count) {
    for (stop = start; list[stop] != '\r'; ++stop) {
    }
    list[stop] = 0;
    os::FileFacts facts;
    u32 hash = 0;
    bool ok = os::GetFileFacts(list + start, &facts) && (CacheMode != kCacheVerified || HashFile(list + start, &hash));
    const i32 nameLength = stop - start - workLength;
    u8* entry = reinterpret_cast<u8*>(TextExtend(Stamp, kStampEntrySize));
    WriteU32(entry, BytesEqual(list + start, TextBytes(RunTarget), RunTarget.length + 1) ? kRunTargetFlag : 0);
    WriteU32(entry + 4, facts.attributes);
    WriteU32(entry + 8, facts.sizeLow);
    WriteU32(entry + 12, facts.lastWrite.low);
    WriteU32(entry + 16, facts.lastWrite.high);
    WriteU32(entry + 20, hash);
    WriteU16(entry + 24, u16(nameLength));
    TextAppend(Stamp, list + start + workLength, nameLength);
    list[stop] = '\r';
    if (!ok) return false;
  }
  WriteU32(reinterpret_cast<u8*>(Stamp.bytes) + kCacheKeyLength, count);
  // Listed first, so that a run that keeps no folder deletes it with the rest.
  TextAssign(Scratch, WorkFolder);
  TextAppendZ(Scratch, kCacheStampName);
  const char* path = TextBytes(Scratch);
  if (os::GetFileAttributes(path) != os::kInvalidAttributes) return false;  // an entry of that name
  TextAppend(ExtractedList, path, Scratch.length);
  TextAppendByte(ExtractedList, '\r');
  Handle file = os::CreateOutputFile(path);
  if (file == os::kInvalidHandle) return false;
  u32 written = 0;
  bool ok = os::WriteFile(file, Stamp.bytes, u32(Stamp.length), &written) && written == u32(Stamp.length);
  return os::CloseHandle(file) && ok;
}

// Removes the folder tree at TidyPath[0..length), which ends with a backslash,
// files and all; a link in it is neither entered nor removed.
void DeleteTreeAt(i32 length) {
  FoundEntry found;
  CopyBytes(TidyPath + length, "*.*", 4);
  Handle search = os::FindFirstFile(TidyPath, &found);
  if (search != os::kInvalidHandle) {
    do {
      if (IsDotEntry(found.name)) continue;
      i32 name = ZeroTerminatedLength(found.name);
      if (length + name + 8 > i32(kTextPathSize) || (found.attributes & os::kAttributeReparsePoint)) continue;
      CopyBytes(TidyPath + length, found.name, name + 1);
      os::SetFileAttributes(TidyPath, 0);
      if (found.attributes & os::kAttributeDirectory) {
        TidyPath[length + name] = '\\';
        DeleteTreeAt(length + name + 1);
      } else {
        os::DeleteFile(TidyPath);
      }
    } while (os::FindNextFile(search, &found));
    os::FindClose(search);
  }
  TidyPath[length - 1] = 0;
  os::RemoveDirectory(TidyPath);
}

// Renames the folder in Scratch (under CacheRoot) to a .stale- name no one can
// foresee and deletes it there, unless a running copy holds a file of it.
void RemoveAside() {
  Text aside{};
  TextAssign(aside, Scratch);
  TextAppendZ(aside, ".stale-");
  AppendHex8(aside, os::RandomNumber());
  if (aside.length < i32(kTextPathSize) && os::MoveFolder(TextBytes(Scratch), TextBytes(aside))) {
    CopyBytes(TidyPath, TextBytes(aside), aside.length);
    TidyPath[aside.length] = '\\';
    DeleteTreeAt(aside.length + 1);
  }
  TextRelease(aside);
}

}  // namespace

bool CacheKept;

void ResetCacheState() {
  CacheKept = InPartFolder = false;
  HeldStamp = os::kInvalidHandle;
  BaseLength = 0;
  StampTime = {};
  Text* texts[] = {&CacheRoot, &KeyFolder, &Stamp, &Scratch, &Previous};
  for (Text* text : texts) TextRelease(*text);
}

bool StartFromCache() {
  if (!CacheMode) return false;
  Elevated = os::IsElevated();
  WideChar value[4] = {};
  const u32 n = os::GetEnvironmentVariable(u"RUNPACK_CACHE", value, 4);
  const u8 root = UnpackRoot;
  if (!root) UnpackRoot = kLocalAppDataRoot;
  // The base's folder as for a working folder, without the working folder's name.
  const bool found = BuildWorkFolderPath(kUnpackBuildBase, CacheRoot);
  UnpackRoot = root;
  if (Elevated || !found || (n == 3 && (value[0] | 0x20) == 'o' && (value[1] | 0x20) == 'f' && (value[2] | 0x20) == 'f')) {
    CacheMode = 0;
    return false;
  }
  TextTruncate(CacheRoot, CacheRoot.length - 13);  // "~sfx", 8 digits and a backslash
  BaseLength = CacheRoot.length;
  TextAppendZ(CacheRoot, "runpack\\");
  TextAppendZ(CacheRoot, CacheName + kCacheKeyLength);
  TextAppendByte(CacheRoot, '\\');
  TextAssign(KeyFolder, CacheRoot);
  TextAppend(KeyFolder, CacheName, kCacheKeyLength);
  if (os::GetFileAttributes(TextBytes(KeyFolder)) == os::kInvalidAttributes) return false;
  if (CheckFolder(KeyFolder)) {
    UseFolder(KeyFolder);
    return true;
  }
  // Put aside, not deleted: a running copy may still use it. When it cannot
  // be moved, this run works in a folder of its own.
  TextAssign(Scratch, KeyFolder);
  TextAssign(Previous, KeyFolder);
  TextAppendZ(Previous, ".stale-");
  AppendHex8(Previous, os::RandomNumber());
  if (!os::MoveFolder(TextBytes(Scratch), TextBytes(Previous))) CacheMode = 0;
  return false;
}

// The cache's levels are made for the user alone and kept: they are not among
// the levels a run removes at its end.
bool MakeCacheWorkFolder() {
  if (!CacheMode) return false;
  const i32 shortest = ShortestFolderMade;
  const bool made = CreateFolderPath(TextBytes(CacheRoot), CacheRoot.length, true);
  ShortestFolderMade = shortest;
  TextAssign(Scratch, KeyFolder);
  TextAppendZ(Scratch, ".part-");
  AppendHex8(Scratch, os::RandomNumber());
  if (!made || !os::CreatePrivateDirectory(TextBytes(Scratch), false)) return false;
  TextAssign(WorkFolder, Scratch);
  TextAppendByte(WorkFolder, '\\');
  InPartFolder = true;
  return true;
}

bool LeaveCacheFolder() {
  if (!InPartFolder) return false;
  InPartFolder = false;
  CacheMode = 0;
  RemoveTrailingBackslash(WorkFolder);
  os::RemoveDirectory(TextBytes(WorkFolder));
  TextClear(WorkFolder);
  return true;
}

// A run that loses the race to another of the same build checks the winner's
// folder and runs from it; when the rename cannot be done (or the winner's is
// not sound) the run keeps working in its own folder, which goes at its end.
void KeepUnpacked() {
  if (!InPartFolder || !WriteStamp()) return;
  TextAssign(Scratch, WorkFolder);
  RemoveTrailingBackslash(Scratch);
  for (i32 attempt = 1;; ++attempt) {
    if (os::MoveFolder(TextBytes(Scratch), TextBytes(KeyFolder))) {
      // The run target's name stays; its folder is the key's now.
      TextAssign(Scratch, KeyFolder);
      TextAppend(Scratch, TextBytes(RunTarget) + WorkFolder.length - 1, RunTarget.length - WorkFolder.length + 1);
      if (RunTarget.length) TextAssign(RunTarget, Scratch);
      UseFolder(KeyFolder);
      ReadStamp(KeyFolder);
      return;
    }
    const u32 code = os::GetLastError();
    if (code == kErrorAlreadyExists || code == kErrorFileExists) break;
    if ((code != kErrorAccessDenied && code != kErrorSharingViolation) || attempt == kRenameAttempts) return;
    os::Sleep(kRenamePause);
  }
  Text own{};
  TextAssign(own, RunTarget);
  if (!CheckFolder(KeyFolder)) {
    TextAssign(RunTarget, own);
    TextRelease(own);
    return;
  }
  TextRelease(own);
  RemoveExtractedFiles();
  UseFolder(KeyFolder);
}

// After the program: other keys of the program that no running copy holds
// and whose stamp is older than this run's go (an update leaves no old
// copies), and so do part and stale folders left for more than a day.
void TidyCache() {
  FileTime now;
  os::CurrentFileTime(&now);
  TextAssign(Scratch, CacheRoot);
  TextAppendZ(Scratch, "*.*");
  FoundEntry found;
  Handle search = os::FindFirstFile(TextBytes(Scratch), &found);
  if (search == os::kInvalidHandle) return;
  do {
    const i32 name = ZeroTerminatedLength(found.name);
    if (!(found.attributes & os::kAttributeDirectory) || (found.attributes & os::kAttributeReparsePoint) ||
        name < kCacheKeyLength || (name == kCacheKeyLength && BytesEqual(found.name, CacheName, kCacheKeyLength)))
      continue;
    TextAssign(Scratch, CacheRoot);
    TextAppendZ(Scratch, found.name);
    os::FileFacts facts;
    if (name > kCacheKeyLength) {
      // A .part- or .stale- folder: by the time of the folder itself.
      if (found.name[kCacheKeyLength] == '.' && os::GetFileFacts(TextBytes(Scratch), &facts) &&
          TimeValue(now) - TimeValue(facts.lastWrite) > kOneDay && Scratch.length < i32(kTextPathSize)) {
        CopyBytes(TidyPath, TextBytes(Scratch), Scratch.length);
        TidyPath[Scratch.length] = '\\';
        DeleteTreeAt(Scratch.length + 1);
      }
      continue;
    }
    // Another key: its stamp can be opened alone only while no copy runs from it.
    i32 folderLength = Scratch.length;
    TextAppendByte(Scratch, '\\');
    TextAppendZ(Scratch, kCacheStampName);
    Handle stamp = os::OpenInputFile(TextBytes(Scratch), true);
    bool older = stamp != os::kInvalidHandle && os::GetFileFacts(TextBytes(Scratch), &facts) &&
                 TimeValue(facts.lastWrite) < TimeValue(StampTime);
    if (stamp != os::kInvalidHandle) os::CloseHandle(stamp);
    TextTruncate(Scratch, folderLength);
    if (older) RemoveAside();
  } while (os::FindNextFile(search, &found));
  os::FindClose(search);
}

#endif
