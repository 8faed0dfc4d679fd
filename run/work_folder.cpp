// The per-run working folder under the user's temporary folder.
#include "run/run.h"

namespace {

constexpr i32 kWorkFolderTries = 100;
constexpr u32 kErrorAlreadyExists = 183;
constexpr u32 kErrorNoUnicodeTranslation = 1113;

// The longest path the system takes, with room for a backslash, "*" and a NUL. The tree
// is removed in this one buffer, so the clean-up never needs memory.
char TreePath[kTextPathSize + 8];

RUNPACK_OUT_OF_LINE void AppendHex8(Text& text, u32 value) {
  for (i32 shift = 28; shift >= 0; shift -= 4) {
    char digit = char(value >> shift & 15);
    TextAppendByte(text, char(digit < 10 ? '0' + digit : 'A' - 10 + digit));
  }
}

// The length of the text up to and including its last backslash or colon that
// is a character by itself; 0 when there is none.
RUNPACK_OUT_OF_LINE i32 ParentPartLength(const char* path, i32 length) { return LastSeparatorEnd(path, length, true); }

bool IsOnlyBlanks(const char* text) {
  for (; *text; ++text)
    if (u8(*text) > 0x20) return false;
  return true;
}

// Appends text to TreePath at length; the new length, or -1 when it does not fit.
i32 AppendToTreePath(i32 length, const char* text) {
  for (; *text; ++text) {
    if (length >= i32(kTextPathSize)) return -1;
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
  Handle search = AppendToTreePath(length, "*") < 0 ? os::kInvalidHandle : os::FindFirstFile(TreePath, &found);
  if (search == os::kInvalidHandle) {
    NoteFailure();
  } else {
    do {
      constexpr u32 kNeverTouched =
          os::kAttributeHidden | os::kAttributeSystem | os::kAttributeVolumeLabel | os::kAttributeReparsePoint;
      if (found.attributes & kNeverTouched) continue;
      if (!(found.attributes & os::kAttributeDirectory)) continue;
      if (IsDotEntry(found.name)) continue;
      TreePath[length] = 0;
      i32 sub = AppendToTreePath(length, found.name);
      if (sub < 0) continue;
      os::SetFileAttributes(TreePath, 0);
      sub = AppendToTreePath(sub, "\\");
      if (sub > 0) RemoveTreeAt(sub);
    } while (os::FindNextFile(search, &found));
    NoteFailure();
    os::FindClose(search);
  }
  TreePath[length - 1] = 0;  // the folder itself, without its trailing backslash
  if (os::RemoveDirectory(TreePath)) return true;
  NoteFailure();
  return false;
}

}  // namespace

bool TreeHeldForNow;

RUNPACK_OUT_OF_LINE void NoteFailure() {
  constexpr u32 kErrorFileNotFound = 2, kErrorPathNotFound = 3, kErrorNoMoreFiles = 18, kErrorDirNotEmpty = 145;
  u32 code = os::GetLastError();
  if (code != kErrorFileNotFound && code != kErrorPathNotFound && code != kErrorNoMoreFiles && code != kErrorDirNotEmpty)
    TreeHeldForNow = true;
}

RUNPACK_OUT_OF_LINE u32 FolderAttributes(const char* path) {
  u32 attributes = os::GetFileAttributes(path);
  return attributes != os::kInvalidAttributes && (attributes & os::kAttributeDirectory) ? attributes : 0;
}

bool IsExistingFolder(const char* path) { return FolderAttributes(path) != 0; }

namespace {

WideChar WideBase[kWidePathSize];
char TextBase[kTextPathSize];

bool IsFullPath(const WideChar* path) {
  return (path[1] == ':' && path[2] == '\\') || (path[0] == '\\' && path[1] == '\\');
}

}  // namespace

// Every folder is asked for in UTF-16: an ANSI form would turn a user name
// outside the code page into '?' and name no folder. With ANSI texts, a folder
// whose name has no form in the code page is taken by its short (8.3) name. Without a temporary
// folder the run ends, rather than work at the root of the current drive.
// The override is the caller's: an elevated run, which the caller could not
// have made, ignores it.
bool BuildWorkFolderPath(i32 choice, Text& path) {
  const bool last = choice == kUnpackTemp;
  const u8 root = last ? payload::kTempRoot : UnpackRoot;
  const WideChar* base = WideBase;
  u32 length = 0;
  if (choice == kUnpackOverride) {
    if (!Elevated) length = os::GetEnvironmentVariable(u"RUNPACK_UNPACK_TO", WideBase, kWidePathSize);
    if (!IsFullPath(WideBase)) length = 0;
  } else if (root == payload::kTempRoot) {
    length = os::GetTempPath(kWidePathSize, WideBase);
  } else if (root == payload::kLocalAppDataRoot) {
    length = os::GetSystemFolder(os::kLocalAppDataFolder, WideBase, kWidePathSize);
  } else if (root == payload::kBesideRoot) {
    base = FetchSelfModulePath();  // its folder is cut out below
    length = 1;
  }
  if (length - 1 >= kWidePathSize - 1) {
    if (last) FailSelfFile(LastErrorOr(kErrorFilenameTooLong));
    return false;
  }
  if (!ExactTextPath(base, TextBase, sizeof TextBase)) {
    if (last) FinishRun(TextBase, kErrorNoUnicodeTranslation);
    return false;
  }
  TextClear(path);
  TextAppendZ(path, TextBase);
  if (base != WideBase) TextTruncate(path, LastBackslash(TextBase, path.length));
  RemoveTrailingBackslash(path);
  if (choice == kUnpackBuildBase) {
    if (!NarrowExactly(UnpackRest, TextBase, sizeof TextBase)) return false;
    TextAppendZ(path, TextBase);
  }
  TextAppendZ(path, "\\~sfx");
  AppendHex8(path, os::GetCurrentProcessId());
  TextAppendByte(path, '\\');
  return true;
}

namespace {

// The last level is made by this run alone and for the current user only: a
// folder of that name that exists already (planted in a shared temporary
// folder, or left by an earlier run) is never used, and the name with "-" and
// 8 hexadecimal digits no one can foresee is tried instead, so that planting
// folders cannot block a run. WorkFolder is set only once the folder is this
// run's. The levels above it that are missing are made for the run alone as
// well, but never for the caller's override, which names a folder that is
// there. When the folder cannot be made, the levels made for it go again, and
// the next choice is tried; the last one ends the run.
bool MakeWorkFolder(Text& folder, i32 choice) {
  RemoveTrailingBackslash(folder);
  if (choice != kUnpackOverride)
    CreateFolderPath(TextBytes(folder), ParentPartLength(TextBytes(folder), folder.length), true);
  i32 baseLength = folder.length;
  // The levels just made go again at the end, even when the working folder
  // itself cannot be made.
  if (ShortestFolderMade && baseLength < i32(kTextPathSize)) CopyBytes(FirstWorkFolderName, TextBytes(folder), baseLength + 1);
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
    if (os::CreatePrivateDirectory(TextBytes(folder), Elevated)) break;
    u32 code = LastErrorOr(kErrorWriteFault);
    if (code != kErrorAlreadyExists || attempt + 1 == kWorkFolderTries) {
      if (choice == kUnpackTemp) FinishRun(TextBytes(folder), code);
      RemoveFoldersMadeAbove();
      return false;
    }
  }
  TextAssign(WorkFolder, folder);
  TextAppendByte(WorkFolder, '\\');
  return true;
}

}  // namespace

// The choices in turn: the caller's override, the base given at build time,
// the temporary folder.
void CreateWorkFolder() {
  Elevated = os::IsElevated();
  Text folder{};
  for (i32 choice = kUnpackOverride; !BuildWorkFolderPath(choice, folder) || !MakeWorkFolder(folder, choice);) ++choice;
  TextRelease(folder);
}

bool CreateFolderPath(const char* path, i32 length, bool privately) {
  Text folder{};
  TextAppend(folder, path, length);
  RemoveTrailingBackslash(folder);
  i32 parent = ParentPartLength(TextBytes(folder), folder.length);
  const char* bytes = TextBytes(folder);
  bool created = true;
  if (folder.length >= 3 && !IsExistingFolder(bytes) && parent != folder.length) {
    created = CreateFolderPath(bytes, parent, privately) &&
              (privately ? os::CreatePrivateDirectory(bytes, Elevated) : os::CreateDirectory(bytes));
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

// Every level from the shortest made on is this run's, or was never made
// (when a level failed, the ones below it were not tried): a level that is
// missing or not empty stays, and the walk goes on above it.
void RemoveFoldersMadeAbove() {
  i32 length = AppendToTreePath(0, FirstWorkFolderName);
  for (;;) {
    length = ParentPartLength(TreePath, length) - 1;
    if (length < ShortestFolderMade) break;
    TreePath[length] = 0;
    os::RemoveDirectory(TreePath);
  }
  // A choice that failed may be followed by another, which records its own.
  ShortestFolderMade = 0;
  FirstWorkFolderName[0] = 0;
}
