// The per-run working folder under the user's temporary folder.
#include "run/run.h"

namespace {

constexpr i32 kWorkFolderTries = 100;
constexpr u32 kErrorAlreadyExists = 183;
constexpr u32 kErrorFilenameTooLong = 206;
constexpr u32 kErrorNoUnicodeTranslation = 1113;

// The longest path the system takes, with room for "*.*" and a NUL. The tree
// is removed in this one buffer, so the clean-up never needs memory.
char TreePath[kLongestPath + 8];

void AppendHex8(Text& text, u32 value) {
  for (i32 shift = 28; shift >= 0; shift -= 4) TextAppendByte(text, "0123456789ABCDEF"[(value >> shift) & 15]);
}

// The length of the text up to and including its last backslash or colon that
// is a character by itself; 0 when there is none.
i32 ParentPartLength(const char* path, i32 length) {
  i32 parent = 0;
  for (i32 pos = 0; pos < length; pos = CharEnd(path, pos))
    if (CharEnd(path, pos) == pos + 1 && (path[pos] == '\\' || path[pos] == ':')) parent = pos + 1;
  return parent;
}

bool IsOnlyBlanks(const char* text) {
  for (; *text; ++text)
    if (u8(*text) > 0x20) return false;
  return true;
}

// Appends text to TreePath at length; the new length, or -1 when it does not fit.
i32 AppendToTreePath(i32 length, const char* text) {
  for (; *text; ++text) {
    if (length >= kLongestPath) return -1;
    TreePath[length++] = *text;
  }
  TreePath[length] = 0;
  return length;
}

// Removes every visible subfolder of the folder in TreePath[0..length) (which
// ends with a backslash), deepest first, then the folder itself; true when the
// folder itself went. A link (symbolic link, junction, mount point) is neither
// entered nor removed: what it leads to is not the run's, and Wine removes the
// target of a link to an empty folder where Windows would remove the link.
bool RemoveTreeAt(i32 length) {
  FoundEntry found;
  Handle search = AppendToTreePath(length, "*.*") < 0 ? os::kInvalidHandle : os::FindFirstFile(TreePath, &found);
  if (search != os::kInvalidHandle) {
    do {
      constexpr u32 kNeverTouched =
          os::kAttributeHidden | os::kAttributeSystem | os::kAttributeVolumeLabel | os::kAttributeReparsePoint;
      if (found.attributes & kNeverTouched) continue;
      if (!(found.attributes & os::kAttributeDirectory)) continue;
      if (BytesEqual(found.name, ".", 2) || BytesEqual(found.name, "..", 3)) continue;
      TreePath[length] = 0;
      i32 sub = AppendToTreePath(length, found.name);
      if (sub < 0) continue;
      os::SetFileAttributes(TreePath, 0);
      sub = AppendToTreePath(sub, "\\");
      if (sub > 0) RemoveTreeAt(sub);
    } while (os::FindNextFile(search, &found));
    os::FindClose(search);
  }
  TreePath[length - 1] = 0;  // the folder itself, without its trailing backslash
  return os::RemoveDirectory(TreePath);
}

}  // namespace

RUNPACK_OUT_OF_LINE u32 FolderAttributes(const char* path) {
  u32 attributes = os::GetFileAttributes(path);
  return attributes != os::kInvalidAttributes && (attributes & os::kAttributeDirectory) ? attributes : 0;
}

bool IsExistingFolder(const char* path) { return FolderAttributes(path) != 0; }

// The temporary folder is asked for in UTF-16: its ANSI form would turn a user
// name outside the code page into '?' and name no folder. Without a temporary
// folder the run ends, rather than work at the root of the current drive.
void BuildWorkFolderPath(Text& path) {
  static WideChar wideTemp[kWidePathSize];
  static char temp[2 * kWidePathSize];
  u32 length = os::GetTempPath(kWidePathSize, wideTemp);
  if (length - 1 >= kWidePathSize - 1) FailSelfFile(LastErrorOr(kErrorFilenameTooLong));
  if (!ExactAnsiPath(wideTemp, temp, sizeof temp)) FinishRun(temp, kErrorNoUnicodeTranslation);
  TextClear(path);
  TextAppendZ(path, temp);
  EnsureTrailingBackslash(path);
  TextAppendZ(path, "~sfx");
  AppendHex8(path, os::GetCurrentProcessId());
  TextAppendByte(path, '\\');
}

// The last level is made by this run alone and for the current user only: a
// folder of that name that exists already (planted in a shared temporary
// folder, or left by an earlier run) is never used, and the name with "-" and
// 8 hexadecimal digits no one can foresee is tried instead, so that planting
// folders cannot block a run. WorkFolder is set only once the folder is this run's.
void CreateWorkFolder() {
  Text folder{};
  BuildWorkFolderPath(folder);
  RemoveTrailingBackslash(folder);
  CreateFolderPath(TextBytes(folder), ParentPartLength(TextBytes(folder), folder.length));
  i32 baseLength = folder.length;
  // The levels above just made (the temporary folder was missing) go again at the
  // end, even when the working folder itself cannot be made.
  if (ShortestFolderMade && baseLength < kLongestPath) CopyBytes(FirstWorkFolderName, TextBytes(folder), baseLength + 1);
  // Room for the longest name is taken now, so that once the folder exists
  // its name is recorded without asking for memory.
  TextAssign(WorkFolder, folder);
  TextAppendZ(WorkFolder, "-00000000\\");
  TextClear(WorkFolder);
  for (i32 attempt = 0;; ++attempt) {
    if (attempt > 0) {
      TextTruncate(folder, baseLength);
      TextAppendByte(folder, '-');
      AppendHex8(folder, os::RandomNumber());
    }
    if (os::CreatePrivateDirectory(TextBytes(folder))) break;
    u32 code = LastErrorOr(kErrorWriteFault);
    if (code != kErrorAlreadyExists || attempt + 1 == kWorkFolderTries) FinishRun(TextBytes(folder), code);
  }
  TextAssign(WorkFolder, folder);
  TextAppendByte(WorkFolder, '\\');
  TextRelease(folder);
}

bool CreateFolderPath(const char* path, i32 length) {
  Text folder{};
  TextAppend(folder, path, length);
  RemoveTrailingBackslash(folder);
  i32 parent = ParentPartLength(TextBytes(folder), folder.length);
  bool created = true;
  if (folder.length >= 3 && !IsExistingFolder(TextBytes(folder)) && parent != folder.length) {
    created = CreateFolderPath(TextBytes(folder), parent) && os::CreateDirectory(TextBytes(folder));
    // Levels are made outermost first, so the first one made is the shortest.
    if (created && !ShortestFolderMade) ShortestFolderMade = folder.length;
  }
  TextRelease(folder);
  return created;
}

bool RemoveFolderTree(const char* path) {
  if (IsOnlyBlanks(path)) return true;
  i32 length = AppendToTreePath(0, path);
  if (length < 0) return false;
  // The top is asked without its backslash, so that a link answers for itself: one put
  // in place of the working folder (by the launched program) is left alone as well.
  if (EndsWithBackslash(TreePath, length)) TreePath[--length] = 0;
  u32 attributes = FolderAttributes(TreePath);
  if (attributes & os::kAttributeReparsePoint) return true;
  length = AppendToTreePath(length, "\\");
  // What is no folder or cannot be asked is tried once and not again: the answer does not
  // tell a folder that is gone, which is not waited for, from one that was not answered for.
  return (length > 0 && RemoveTreeAt(length)) || !attributes;
}

void RemoveFoldersMadeAbove() {
  i32 length = AppendToTreePath(0, FirstWorkFolderName);
  for (;;) {
    length = ParentPartLength(TreePath, length) - 1;
    if (length < ShortestFolderMade) return;
    TreePath[length] = 0;
    if (!os::RemoveDirectory(TreePath)) return;
  }
}
