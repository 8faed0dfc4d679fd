/*
 * Stands in for the operating system with plain data in memory, so that a run of the extractor can
 * be watched and made to fail at a chosen call. Most functions in namespace os first pass through
 * Enter, which logs the call and returns the configured fault that applies to it, if any; they
 * then read or change the System object that Sys() hands out, and the tables of open handles and
 * searches kept beside it. Reset starts a new world and must come before a run that should not see
 * the last one's state. RunStub runs the extractor until ExitProcess throws RunEnded, and returns
 * the exit code.
 */
#include "platform/double/platform_double.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "run/run.h"

namespace fake {
namespace {

// Windows error codes that the os functions leave in lastError. Codes used in few places stand as
// bare numbers where they are set.
constexpr u32 kFileNotFound = 2, kPathNotFound = 3, kAccessDenied = 5, kInvalidHandleCode = 6, kNoMoreFiles = 18,
              kSharingViolation = 32, kInvalidParameter = 87, kNegativeSeek = 131, kDirNotEmpty = 145,
              kAlreadyExists = 183;

// Owned here: Reset deletes the object and makes a new one, so a reference taken from Sys() must
// not be kept across a Reset.
System* current = nullptr;
std::set<void*> blocks;  // memory handed out by AllocateMemory, freed by Reset

// An open handle knows its file by key and not by a pointer to the node, so reads, writes and size
// queries look the node up again and see what other handles have written.
struct OpenFile {
  std::u16string path;
  // May lie past the end of the data: ReadFile then moves nothing, and WriteFile fills the gap
  // with zero bytes.
  int64_t position = 0;
  bool writable = false;
  std::string shown;  // the path in the call log: as the stub gave it
};
std::map<Handle, OpenFile> handles;
struct FoundName {
  u32 attributes;
  std::u16string name;
};
std::map<Handle, std::vector<FoundName>> searches;  // remaining names of a search
std::set<Handle> exclusiveHandles;  // the open handles that let no one else in
// Reset leaves this alone, so a handle kept from an earlier run does not turn up again as a new
// one. The first handle is 0x104.
uintptr_t nextHandle = 0x100;
// The zero-based number of the next logged call of whatever kind, compared with failCallIndex.
int64_t callIndex = 0;
// Calls so far of each operation by name, counted from one, which is what a fault's nth is
// compared with.
std::map<std::string, int> callsPerOp;

Handle NewHandle() { return Handle(nextHandle += 4); }

// Folds the ASCII letters only. Bytes from 0x80 up stay as they are, since they may be half of a
// double-byte character or part of a UTF-8 sequence.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return s;
}

// The capitals of ASCII, Latin-1, Greek and Cyrillic, as Windows folds them.
std::u16string Upper(std::u16string s) {
  for (char16_t& c : s) {
    // In these ranges the capital lies 32 below, as 0xE9 gives 0xC9. 0xF7 is the division sign and
    // 0x3C2 the final sigma, which have no capital there. The second Cyrillic row lies 80 above
    // its capitals, so 0x451 gives 0x401, and 0xFF has its capital outside Latin-1.
    if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) ||
        (c >= 0x430 && c <= 0x44F))
      c = char16_t(c - 32);
    else if (c >= 0x450 && c <= 0x45F)
      c = char16_t(c - 80);
    else if (c == 0xFF)
      c = 0x178;
  }
  return s;
}

// Folder operations accept a trailing backslash; the map keeps paths without one.
// Links on the way to the last component are followed; the last one is the entry itself.
std::u16string Key(std::u16string path) {
  while (path.size() > 1 && path.back() == u'\\') path.pop_back();
  // Without links the trimmed path is the key already. This reads current and not Sys(), so that
  // making a key does not create a System.
  if (!current || !current->hasLinks) return path;
  // With a link C:\L to C:\D, the path C:\L\a meets the link at the second backslash and becomes
  // C:\D\a. The walk then starts again from the front, because the target may itself lead through
  // another link.
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != u'\\') continue;
    auto it = current->nodes.find(path.substr(0, i));
    if (it != current->nodes.end() && !it->second.linkTarget.empty()) {
      path = it->second.linkTarget + path.substr(i);
      i = 0;
    }
  }
  return path;
}

bool IsLead(u8 c);

// The folder part before the last backslash.
std::u16string ParentOf(const std::u16string& key) {
  // "C:\TEMP" gives "C:", and "C:" gives the empty string, which ends the recursion in PutFolder.
  size_t slash = key.rfind(u'\\');
  return slash == std::u16string::npos ? std::u16string() : key.substr(0, slash);
}

// A path in FileKey's form in UTF-16: its UTF-8 form when that is what FileKey gives for
// it, else its ANSI one.
std::u16string FromKey(const std::string& key);
// A text of the stub (its texts' code page) in UTF-16, and back.
std::u16string FromText(const char* text);
// exact, if given, is set to false when some character had to be replaced.
std::string ToText(const std::u16string& wide, bool* exact = nullptr);

// Whether the byte opens a two-byte character in the code page now set. In 932 the bytes 0xA0 to
// 0xDF stand alone, hence the two ranges; code pages other than these two count as single-byte
// here.
bool IsLead(u8 c) {
  if (Sys().codePage == 936) return c >= 0x81 && c <= 0xFE;
  if (Sys().codePage == 932) return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
  return false;
}

// The fault that applies to this call, if any, after logging it.
const Fault* Enter(const std::string& op, const std::string& detail) {
  // Static because the caller gets a pointer to it and reads it after Enter has returned. The next
  // call picked by failCallIndex overwrites it.
  static Fault sweep;
  System& s = Sys();
  s.calls.push_back({op, detail});
  // The hook runs before the faults are looked at, so a fault it adds can already hit this call.
  // The call is in the log by then, whether or not it goes on to fail.
  if (s.onCall) s.onCall(s.calls.back());
  int nth = ++callsPerOp[op];
  int64_t index = callIndex++;
  // Picked by its place among all calls, this one call fails ahead of the fault list. With
  // failCallShort it gets a shortBy of 1, which ReadFile and WriteFile take as one byte fewer;
  // otherwise -1 makes them fail outright.
  if (index == s.failCallIndex) {
    sweep = Fault{op, 0, s.failCallError, s.failCallShort ? 1 : -1, ""};
    return &sweep;
  }
  // The first fault that matches wins, so the order of the list matters. An empty op, an empty
  // pathContains and an nth of 0 each match anything.
  for (const Fault& f : s.faults) {
    if (!f.op.empty() && f.op != op) continue;
    if (!f.pathContains.empty() && detail.find(f.pathContains) == std::string::npos) continue;
    // nth counts the calls of the operation, not those that match the path. A fault with nth 2 and
    // a path misses if that path comes in the first call.
    if (f.nth != 0 && f.nth != nth) continue;
    return &f;
  }
  return nullptr;
}

// Sets the fault's error and hands the result back, so that a caller can fail in one return
// statement. f must not be null.
template <typename T>
T Fail(const Fault* f, T result) {
  Sys().lastError = f->error;
  return result;
}

// The same for a failure that follows from the state of the double and not from a configured
// fault.
template <typename T>
T FailWith(u32 code, T result) {
  Sys().lastError = code;
  return result;
}

// A file of that name does not count as a parent. A key with no backslash has the empty string as
// its parent, so it passes only if a folder is stored under that name.
bool ParentExists(const std::u16string& key) {
  const Node* n = Find(ParentOf(key));
  return n && n->folder;
}

bool HasChildren(const std::u16string& key) {
  std::u16string prefix = key + u"\\";
  // Names that share a prefix lie together in the map, so the first one not before the prefix
  // settles the question. The backslash matters: C:\A1 sorts between C:\A and C:\A\x, so the entry
  // after the folder need not be its child.
  auto it = Sys().nodes.lower_bound(prefix);
  return it != Sys().nodes.end() && Upper(it->first).rfind(Upper(prefix), 0) == 0;
}

// Both sides are folded because a handle keeps the path in the letter case it was opened with.
bool IsOpen(const std::u16string& key) {
  for (auto& [h, f] : handles)
    if (Upper(f.path) == Upper(key)) return true;
  return false;
}

// Asking uses up one refusal: with a count of 2 the first two calls say busy and the third does
// not. Call it once for an attempt.
bool StillBusy(const std::u16string& key) {
  auto it = Sys().busy.find(FileKey(key));
  if (it == Sys().busy.end() || it->second <= 0) return false;
  --it->second;
  return true;
}

// Days from 1601-01-01 to the civil date.
int64_t DaysFrom1601(int year, int month, int day) {
  // Whole years are added one by one, then the days of the current year. The month must be 1 to
  // 12, as it indexes the table. A year before 1601 adds nothing for the missing years.
  auto leap = [](int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  static const int before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  int64_t days = 0;
  for (int y = 1601; y < year; ++y) days += leap(y) ? 366 : 365;
  // The leap day counts once February is over. The first of March in a leap year adds 59 + 1 + 1 -
  // 1 = 60 days.
  days += before[month - 1] + (month > 2 && leap(year)) + day - 1;
  return days;
}

// The month must be 1 to 12; DosDateTimeToFileTime tests that before it asks.
int DaysInMonth(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t Combine(const FileTime& t) { return uint64_t(t.high) << 32 | t.low; }
FileTime Split(uint64_t v) { return FileTime{u32(v), u32(v >> 32)}; }

}  // namespace

// Names that fold to the same capitals are one key to a map or set that uses this order.
bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const { return Upper(a) < Upper(b); }
bool NameLess::operator()(const std::u16string& a, const std::u16string& b) const { return Upper(a) < Upper(b); }

// Builds the first System on demand, so that no caller has to call Reset before touching the
// state.
System& Sys() {
  if (!current) Reset();
  return *current;
}

// The tables beside the System are cleared with it, because their handles and keys refer to nodes
// that go away here. Pointers from AllocateMemory and references into the old System are dead
// afterwards.
void Reset() {
  ResetRunState();
  for (void* b : blocks) std::free(b);  // what runs that ended early still held
  blocks.clear();
  delete current;
  current = new System;
  handles.clear();
  exclusiveHandles.clear();
  searches.clear();
  callIndex = 0;
  callsPerOp.clear();
  System& s = *current;
  // Each text ends in a line break, as the system's messages do, and the caller has to deal with
  // that. A code not listed here makes FormatSystemMessage fail.
  s.messages = {
      {2, "The system cannot find the file specified.\r\n"},
      {3, "The system cannot find the path specified.\r\n"},
      {5, "Access is denied.\r\n"},
      {8, "Not enough memory resources are available to process this command.\r\n"},
      {29, "The system cannot write to the specified device.\r\n"},
      {32, "The process cannot access the file because it is being used by another process.\r\n"},
      {112, "There is not enough space on the disk.\r\n"},
      {193, "%1 is not a valid Win32 application.\r\n"},
      {206, "The filename or extension is too long.\r\n"},
      {1113, "No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
  };
  s.strings = {{65441, "runpack"}};
  // The drive is stored as "C:" because Key cuts trailing backslashes, so "C:\" finds it too.
  s.nodes[u"C:"] = Node{true, "", 0x10, {}};
  s.nodes[u"C:\\TEMP"] = Node{true, "", 0x10, {}};
  s.nodes[u"C:\\Downloads"] = Node{true, "", 0x10, {}};
  // This key keeps its backslash: GetFreeBytes looks up the root as the caller wrote it and does
  // not pass it through Key.
  s.freeBytes["C:\\"] = int64_t(1) << 40;
  // These are answers for GetSystemFolder only. No nodes are made for them here, so a test that
  // needs the folders to exist has to put them.
  s.systemFolders = {{os::kSystemFolder, u"C:\\windows\\system32"},
                     {os::kWindowsFolder, u"C:\\windows"},
                     {os::kProgramFilesFolder, u"C:\\Program Files"},
                     {os::kLocalAppDataFolder, u"C:\\Users\\me\\AppData\\Local"}};
}

// Replaces what is stored under the key, so a folder put twice loses the flags and the time it
// had.
void PutFolder(const std::u16string& path, u32 attributes) {
  std::u16string key = Key(path);
  // Missing parents are made from the top down with the default attributes: C:\a\b\c on a bare
  // drive makes C:\a, then C:\a\b. The test for an empty parent stops the recursion at the drive.
  if (!ParentOf(key).empty() && !Exists(ParentOf(key))) PutFolder(ParentOf(key));
  Sys().nodes[key] = Node{true, "", attributes, {}};
}

void PutFolder(const std::string& path, u32 attributes) { PutFolder(FromKey(path), attributes); }

// A link is a folder node that has a target. The target is stored as given and need not exist yet.
void PutLink(const std::string& path, const std::string& target) {
  std::u16string key = Key(FromKey(path));
  if (!Exists(ParentOf(key))) PutFolder(ParentOf(key));
  fake::Node link{true, "", 0x410, {}};
  link.linkTarget = FromKey(target);
  Sys().nodes[key] = link;
  // Key skips its walk until this is set; without it the link would be listed but not followed.
  Sys().hasLinks = true;
}

// Puts a whole new node, so an older file's data, time and flags are gone, and makes missing
// parent folders first.
void PutFile(const std::u16string& path, const std::string& data, u32 attributes) {
  std::u16string key = Key(path);
  if (!Exists(ParentOf(key))) PutFolder(ParentOf(key));
  Sys().nodes[key] = Node{false, data, attributes, {}};
}

void PutFile(const std::string& path, const std::string& data, u32 attributes) {
  PutFile(FromKey(path), data, attributes);
}

// Links on the way are followed but the last name is not: C:\L gives the link's own node, while
// C:\L\a gives the file in the target. Returns null if nothing is there.
const Node* Find(const std::u16string& path) {
  auto it = Sys().nodes.find(Key(path));
  return it == Sys().nodes.end() ? nullptr : &it->second;
}

const Node* Find(const std::string& path) { return Find(FromKey(path)); }

bool Exists(const std::u16string& path) { return Find(path) != nullptr; }
// Takes the name as the stored key, without cutting a trailing backslash or following links, and
// adds an empty node if there is none. Ask Exists first where that matters.
Node& NodeAt(const std::string& path) { return Sys().nodes[FromKey(path)]; }
// Removes this one entry. Entries below a folder stay stored, and the name must be the stored key,
// as for NodeAt.
void Erase(const std::string& path) { Sys().nodes.erase(FromKey(path)); }
bool Exists(const std::string& path) { return Find(path) != nullptr; }

// Gives the entries at every depth below the folder, without the folder itself, in the order of
// the map.
std::vector<std::string> ListTree(const std::string& folder) {
  std::vector<std::string> found;
  std::u16string prefix = Upper(Key(FromKey(folder)) + u"\\");
  for (auto& [path, node] : Sys().nodes)
    if (Upper(path).rfind(prefix, 0) == 0) found.push_back(FileKey(path));
  return found;
}

// Returns copies, so the result stays as it is while later calls are logged.
std::vector<Call> CallsOf(const std::string& op) {
  std::vector<Call> found;
  for (const Call& c : Sys().calls)
    if (c.op == op) found.push_back(c);
  return found;
}

// The index is a place in the whole log, so two results can be compared to check which call came
// first. An empty detail matches any call of the operation; -1 means there was none.
int IndexOfCall(const std::string& op, const std::string& detail) {
  const auto& calls = Sys().calls;
  for (size_t i = 0; i < calls.size(); ++i)
    if (calls[i].op == op && calls[i].detail.find(detail) != std::string::npos) return int(i);
  return -1;
}

namespace {

// Windows-1252 at 0x80..0x9F; the other bytes are their own code points.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x81, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D, 0x017D, 0x8F,
    0x90, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D, 0x017E, 0x0178};
// Double-byte characters are not looked up in real tables but laid out in a row from here by their
// two bytes. Widen and Narrow must use the same layout to undo each other.
constexpr char16_t kDoubleByteBase = 0x4E00;

}  // namespace

std::u16string Widen(const std::string& ansi) {
  std::u16string wide;
  for (size_t i = 0; i < ansi.size(); ++i) {
    u8 c = u8(ansi[i]);
    // A lead byte at the very end has no partner and is taken as a character of its own.
    if (IsLead(c) && i + 1 < ansi.size()) {
      // Each lead byte has a block of 0x100: the bytes 0x81 0x40 give 0x4E00 + 0 + 0x40 = 0x4E40.
      // The increment skips the second byte.
      wide += char16_t(kDoubleByteBase + (c - 0x81) * 0x100 + u8(ansi[++i]));
    } else if (c >= 0x80 && c < 0xA0 && Sys().codePage == 1252) {
      wide += kCp1252High[c - 0x80];
    } else {
      wide += char16_t(c);
    }
  }
  return wide;
}

// Works one UTF-16 unit at a time, so a surrogate pair comes out as two question marks.
std::string Narrow(const std::u16string& wide, bool* exact) {
  std::string ansi;
  bool all = true;
  for (char16_t c : wide) {
    int found = -1;
    // A code point below 0x100 is its own byte, unless code page 1252 has its special characters
    // there or the byte would be read back as a lead byte. In 1252 U+20AC becomes 0x80 through the
    // table, while U+0080 is not in it and counts as lost.
    if (c < 0x80 || (c < 0x100 && !(Sys().codePage == 1252 && c < 0xA0) && !IsLead(u8(c)))) found = c;
    for (int i = 0; i < 32 && found < 0 && Sys().codePage == 1252; ++i)
      if (kCp1252High[i] == c) found = 0x80 + i;
    if (found >= 0) {
      ansi += char(found);
    } else if (Sys().codePage != 1252 && c >= kDoubleByteBase && c < kDoubleByteBase + 0x7E00 &&
               IsLead(u8(0x81 + (c - kDoubleByteBase) / 0x100))) {
      // Undoes Widen: 0x4E40 lies 0x40 into the first block, which gives 0x81 and 0x40.
      ansi += char(0x81 + (c - kDoubleByteBase) / 0x100);
      ansi += char((c - kDoubleByteBase) % 0x100);
    } else {
      ansi += '?';
      all = false;
    }
  }
  // One replaced character is enough for false. FileKey depends on this to choose its form.
  if (exact) *exact = all;
  return ansi;
}

std::string Utf8(const std::u16string& wide) {
  std::string out;
  for (size_t i = 0; i < wide.size(); ++i) {
    uint32_t c = wide[i];
    // Joins the two halves of a pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A high
    // half at the very end is encoded by itself in three bytes.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < wide.size()) c = 0x10000 + ((c - 0xD800) << 10) + (wide[++i] - 0xDC00);
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      // The shift binds tighter than the or, so this is the marker plus the top bits. 0xE9 gives
      // C3 A9.
      out += char(0xC0 | c >> 6);
      out += char(0x80 | (c & 63));
    } else if (c < 0x10000) {
      out += char(0xE0 | c >> 12);
      out += char(0x80 | (c >> 6 & 63));
      out += char(0x80 | (c & 63));
    } else {
      out += char(0xF0 | c >> 18);
      out += char(0x80 | (c >> 12 & 63));
      out += char(0x80 | (c >> 6 & 63));
      out += char(0x80 | (c & 63));
    }
  }
  return out;
}

// Decodes without checking that the input is UTF-8. FromKey finds out by encoding the result again
// and comparing.
std::u16string FromUtf8(const std::string& utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    u8 c = u8(utf8[i]);
    // The lead byte tells how many bytes follow, and the mask below keeps its payload: five, four
    // or three bits for one, two or three more bytes.
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    uint32_t code = extra == 0 ? c : c & (0x3F >> extra);
    // A sequence cut off by the end of the text is decoded from the bytes there are; the step
    // after it then passes the end and stops the loop.
    for (int k = 1; k <= extra && i + k < utf8.size(); ++k) code = code << 6 | (u8(utf8[i + k]) & 63);
    i += size_t(extra) + 1;
    if (code >= 0x10000) {
      out += char16_t(0xD800 + ((code - 0x10000) >> 10));
      out += char16_t(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      out += char16_t(code);
    }
  }
  return out;
}

// Gives a path one byte form for the log and for sets of names: the code page's where that loses
// nothing, else UTF-8. It depends on the code page set at the time of the call.
std::string FileKey(const std::u16string& wide) {
  bool exact = false;
  std::string ansi = Narrow(wide, &exact);
  return exact ? ansi : Utf8(wide);
}

namespace {

// UTF-8 is believed only if FileKey would have chosen it: the code page cannot hold the text and
// encoding it again gives the same bytes. Under 1252 the bytes C3 A9 decode to U+00E9, which 1252
// has, so they are read as two characters.
std::u16string FromKey(const std::string& key) {
  std::u16string wide = FromUtf8(key);
  bool exact = true;
  Narrow(wide, &exact);
  return !exact && Utf8(wide) == key ? wide : Widen(key);
}

// The meaning of a text's bytes changes when UseUtf8Texts is called, so a path kept from before
// may name another file afterwards.
std::u16string FromText(const char* text) { return Sys().utf8Texts ? FromUtf8(text) : Widen(text); }

// As the system's conversion to UTF-8 does, a surrogate without its other half becomes U+FFFD.
std::string ToText(const std::u16string& wide, bool* exact) {
  if (!Sys().utf8Texts) return Narrow(wide, exact);
  std::u16string whole;
  bool all = true;
  for (size_t i = 0; i < wide.size(); ++i) {
    char16_t c = wide[i];
    bool high = c >= 0xD800 && c < 0xDC00, low = c >= 0xDC00 && c < 0xE000;
    // A high half counts as paired only if a low half follows at once.
    bool paired = high && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] < 0xE000;
    if ((high && !paired) || low) {
      whole += u'\xFFFD';
      all = false;
      continue;
    }
    whole += c;
    // Copies the low half along with its partner and steps over it; the next turn would otherwise
    // take it for a lone one.
    if (paired) whole += wide[++i];
  }
  if (exact) *exact = all;
  return Utf8(whole);
}

}  // namespace

// Counts in units of 100 nanoseconds, ten million to the second. The start of 1980 is 138426 days,
// or 11960006400 seconds, which gives 119600064000000000.
uint64_t FileTimeOf(int year, int month, int day, int hour, int minute, int second) {
  int64_t seconds = DaysFrom1601(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return uint64_t(seconds) * 10000000;
}

// The normal end is the exception from ExitProcess. Other exceptions, such as Held from an endless
// Sleep, have no handler here.
u32 RunStub() {
  try {
    RunExtractor();
  } catch (const RunEnded& end) {
    return end.exitCode;
  }
  // A real program must not fall off its entry point, so a plain return counts as a failed run.
  throw std::logic_error("the stub returned without ending the process");
}

}  // namespace fake

using fake::Enter;
using fake::Fail;
using fake::FailWith;
using fake::Sys;

namespace os {

// Where the result of Enter is dropped, as here, the call is logged and counted but a fault on it
// has no effect. The pointer leads into the System and ends with it.
const WideChar* GetCommandLine() {
  Enter("GetCommandLine", "");
  return Sys().commandLine.c_str();
}

void UseUtf8Texts() {
  Enter("UseUtf8Texts", "");
  Sys().utf8Texts = true;
}

// Stays put at the NUL, so a loop cannot run past the end. A lead byte counts double only if a
// byte follows it. With UTF-8 texts the step is one byte, not one character.
const char* CharNext(const char* p) {
  if (!*p) return p;
  if (!Sys().utf8Texts && fake::IsLead(u8(*p)) && p[1]) return p + 2;
  return p + 1;
}

namespace {

// Copies text into buffer as the system does: cut to fit with the NUL, or the size it needs.
u32 CopyWide(const std::u16string& text, WideChar* buffer, u32 size, bool cut) {
  // Too small a buffer is left untouched and the size needed, NUL included, is returned. A size of
  // 0 ends here too. With cut set, size must be at least 1, because size - 1 would wrap.
  if (text.size() + 1 > size && !cut) return u32(text.size() + 1);
  u32 n = std::min<u32>(u32(text.size()), size - 1);
  std::copy(text.begin(), text.begin() + n, buffer);
  buffer[n] = 0;
  // For "abc" and a size of 3, cutting writes "ab" and returns 3, the full size, which tells the
  // caller it was cut. With a size of 4 the result is 3, the length without the NUL.
  return cut && n < text.size() ? size : n;
}

}  // namespace

u32 GetModuleFileName(WideChar* buffer, u32 size) {
  if (const fake::Fault* f = Enter("GetModuleFileName", "")) return Fail(f, 0u);
  const fake::System& s = Sys();
  // The wide path wins if it is set; it can hold names that the code page cannot.
  return CopyWide(s.wideModulePath.empty() ? fake::Widen(s.modulePath) : s.wideModulePath, buffer, size, true);
}

u32 GetShortPathName(const WideChar* path, WideChar* buffer, u32 size) {
  std::u16string longPath = path;
  if (const fake::Fault* f = Enter("GetShortPathName", fake::Utf8(longPath))) return Fail(f, 0u);
  // A path with no entry is its own short form. Whether the file exists is not asked.
  auto it = Sys().shortPaths.find(longPath);
  return CopyWide(it == Sys().shortPaths.end() ? longPath : it->second, buffer, size, false);
}

// The long form of a path that is some path's short form, else the path itself.
u32 GetLongPathName(const WideChar* path, WideChar* buffer, u32 size) {
  std::u16string shortPath = path;
  if (const fake::Fault* f = Enter("GetLongPathName", fake::Utf8(shortPath))) return Fail(f, 0u);
  std::u16string longPath = shortPath;
  // Tests whether the path starts with a known short form and puts the long one in its place,
  // keeping the rest: with C:\PROGRA~1 known, C:\PROGRA~1\x gives C:\Program Files\x. If several
  // match, the last in the map's order counts.
  for (const auto& [from, to] : Sys().shortPaths)
    if (shortPath.rfind(to, 0) == 0) longPath = from + shortPath.substr(to.size());
  return CopyWide(longPath, buffer, size, false);
}

// The result counts the NUL, unlike that of the functions that return CopyWide's value directly.
// An empty text therefore gives 1, and 0 can only mean failure.
u32 WidenText(const char* text, WideChar* wide, u32 size) {
  if (const fake::Fault* f = Enter("WidenText", text)) return Fail(f, 0u);
  std::u16string widened = fake::FromText(text);
  // Tested here because CopyWide would answer a small buffer with the size needed, which the
  // caller would take for success.
  if (widened.size() + 1 > size) return FailWith(122, 0u);
  return CopyWide(widened, wide, size, false) + 1;
}

// Reads UTF-8 whether or not UseUtf8Texts has been called.
u32 WidenUtf8(const char* text, WideChar* wide, u32 size) {
  if (const fake::Fault* f = Enter("WidenUtf8", text)) return Fail(f, 0u);
  std::u16string widened = fake::FromUtf8(text);
  if (widened.size() + 1 > size) return FailWith(122, 0u);
  return CopyWide(widened, wide, size, false) + 1;
}

// Characters the texts cannot hold are replaced without an error, so success does not mean that
// the text can be turned back into the same name.
u32 NarrowText(const WideChar* wide, char* text, u32 size) {
  std::u16string from = wide;
  if (const fake::Fault* f = Enter("NarrowText", fake::Utf8(from))) return Fail(f, 0u);
  std::string narrowed = fake::ToText(from);
  if (narrowed.size() + 1 > size) return FailWith(122, 0u);
  std::memcpy(text, narrowed.c_str(), narrowed.size() + 1);
  return u32(narrowed.size() + 1);
}

// As Wine does, a temporary path longer than 260 characters is refused.
u32 GetTempPath(u32 size, WideChar* buffer) {
  if (const fake::Fault* f = Enter("GetTempPath", "")) return Fail(f, 0u);
  const fake::System& s = Sys();
  std::u16string path = s.wideTempPath.empty() ? fake::Widen(s.tempPath) : s.wideTempPath;
  if (path.size() > 260) return FailWith(206, 0u);
  u32 n = CopyWide(path, buffer, size, false);
  // A non-zero tempPathResult replaces the length returned, while the buffer is filled as usual. A
  // test can claim any length with it.
  return s.tempPathResult ? s.tempPathResult : n;
}

u32 GetSystemFolder(u32 folder, WideChar* buffer, u32 size) {
  if (const fake::Fault* f = Enter("GetSystemFolder", std::to_string(folder))) return Fail(f, 0u);
  auto it = Sys().systemFolders.find(folder);
  if (it == Sys().systemFolders.end()) return FailWith(fake::kFileNotFound, 0u);
  // Too small a buffer is a failure with 0 here, not an answer with the size needed.
  if (it->second.size() + 1 > size) return FailWith(122, 0u);
  return CopyWide(it->second, buffer, size, false);
}

// With a buffer at hand, an empty value and a missing variable both return 0. Only the missing one
// sets lastError, so a caller that must tell them apart has to look there.
u32 GetEnvironmentVariable(const WideChar* name, WideChar* buffer, u32 size) {
  std::u16string key = name;
  if (const fake::Fault* f = Enter("GetEnvironmentVariable", fake::Utf8(key))) return Fail(f, 0u);
  auto it = Sys().environment.find(key);
  if (it == Sys().environment.end()) return FailWith(203, 0u);
  return CopyWide(it->second, buffer, size, false);
}

bool IsElevated() {
  if (const fake::Fault* f = Enter("IsElevated", "")) return Fail(f, false);
  return Sys().elevated;
}

// A xorshift step on the state in the System, so the same starting state gives the same numbers in
// each run. From 1 the next value is 0x42021. A state of 0 stays 0.
u32 RandomNumber() {
  Enter("RandomNumber", "");
  u32& x = Sys().randomState;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

u32 GetCurrentProcessId() {
  Enter("GetCurrentProcessId", "");
  return Sys().processId;
}

// Not logged, so asking for the error does not shift the index of later calls. Many successful
// calls leave the value alone, so it means something only after a failure.
u32 GetLastError() { return Sys().lastError; }

u32 FormatSystemMessage(u32 code, char* buffer, u32 size) {
  if (const fake::Fault* f = Enter("FormatSystemMessage", std::to_string(code))) return Fail(f, 0u);
  auto it = Sys().messages.find(code);
  if (it == Sys().messages.end()) return FailWith(317, 0u);
  if (it->second.size() + 1 > size) return FailWith(122, 0u);
  std::memcpy(buffer, it->second.c_str(), it->second.size() + 1);
  // The length without the NUL, unlike NarrowText.
  return u32(it->second.size());
}

u16 GetUserUiLanguage() {
  Enter("GetUserUiLanguage", "");
  return Sys().langId;
}

// The memory is not cleared. A size of 0 still gets one byte, so that the caller receives a usable
// pointer and not a null that would look like failure.
void* AllocateMemory(u32 size) {
  if (const fake::Fault* f = Enter("AllocateMemory", std::to_string(size))) return Fail(f, nullptr);
  void* block = std::malloc(size ? size : 1);
  fake::blocks.insert(block);
  return block;
}

void* ReallocateMemory(void* block, u32 size) {
  // A fault returns before the old block is touched; it stays valid and still belongs to the
  // caller.
  if (const fake::Fault* f = Enter("ReallocateMemory", std::to_string(size))) return Fail(f, nullptr);
  // The old address leaves the set before realloc may free it. If it stayed, Reset would free it a
  // second time.
  fake::blocks.erase(block);
  void* grown = std::realloc(block, size ? size : 1);
  fake::blocks.insert(grown);
  return grown;
}

// Not logged. Null is accepted, as free accepts it.
void FreeMemory(void* block) {
  fake::blocks.erase(block);
  std::free(block);
}

// No time passes; the waits are only added up, so retry loops run at once and a test can read how
// long they would have taken.
void Sleep(u32 milliseconds) {
  Enter("Sleep", std::to_string(milliseconds));
  // An endless wait cannot return, so it leaves by an exception, after it has been logged.
  if (milliseconds == kForever) throw fake::Held{};
  Sys().sleptMilliseconds += milliseconds;
}

void ExitProcess(u32 exitCode) {
  Enter("ExitProcess", std::to_string(exitCode));
  // The exception unwinds the stub's stack, so destructors run, which the real call would not do.
  // It must not pass through a noexcept function, or the program is terminated.
  throw fake::RunEnded{exitCode};
}

Handle OpenSelfFile(const WideChar* widePath) {
  std::u16string key = fake::Key(widePath);
  if (const fake::Fault* f = Enter("OpenSelfFile", fake::FileKey(widePath))) return Fail(f, kInvalidHandle);
  const fake::Node* n = fake::Find(key);
  // Opening a folder is refused as access denied, while a missing name is not found.
  if (!n || n->folder) return FailWith(n ? fake::kAccessDenied : fake::kFileNotFound, kInvalidHandle);
  Handle h = fake::NewHandle();
  fake::handles[h] = {key, 0, false, fake::FileKey(widePath)};
  // openFiles repeats the open handles in the System in readable form. It has to be changed
  // together with handles, as CloseHandle does.
  Sys().openFiles[h] = fake::FileKey(key);
  return h;
}

Handle CreateOutputFile(const char* path) {
  if (const fake::Fault* f = Enter("CreateOutputFile", path)) return Fail(f, kInvalidHandle);
  std::u16string key = fake::Key(fake::FromText(path));
  auto& nodes = Sys().nodes;
  auto it = nodes.find(key);
  // The trailing backslash is looked for in the text as given, because Key has already cut it from
  // the key. The path must not be empty, as back() needs a character.
  if (std::string(path).back() == '\\' || (it != nodes.end() && it->second.folder))
    return FailWith(fake::kAccessDenied, kInvalidHandle);
  if (!fake::ParentExists(key)) return FailWith(fake::kPathNotFound, kInvalidHandle);
  bool existed = it != nodes.end();
  // An existing file with any of the three lowest attribute bits set, which are read-only, hidden
  // and system in Windows, is not overwritten. The caller has to clear them with SetFileAttributes
  // first.
  if (existed && (it->second.attributes & 0x07)) return FailWith(fake::kAccessDenied, kInvalidHandle);
  // A new node takes the place of the old one, so the earlier contents and time are lost as soon
  // as the file is opened.
  nodes[key] = fake::Node{false, "", Sys().newFileAttributes, {}};
  Sys().touched.insert(fake::FileKey(key));
  Handle h = fake::NewHandle();
  fake::handles[h] = {key, 0, true, path};
  Sys().openFiles[h] = fake::FileKey(key);
  // The handle is good even though lastError is set, so success must be judged by the handle.
  if (existed) Sys().lastError = fake::kAlreadyExists;  // as CREATE_ALWAYS reports on success
  return h;
}

bool ReadFile(Handle file, void* buffer, u32 count, u32* moved) {
  *moved = 0;
  auto it = fake::handles.find(file);
  const fake::Fault* f = Enter("ReadFile", it == fake::handles.end() ? "" : it->second.shown);
  if (it == fake::handles.end()) return FailWith(fake::kInvalidHandleCode, false);
  const std::string& data = Sys().nodes[it->second.path].data;
  // A position past the end would give a negative count, hence the floor of 0. Reading at the end
  // succeeds with nothing moved.
  int64_t available = std::max<int64_t>(0, int64_t(data.size()) - it->second.position);
  int64_t n = std::min<int64_t>(count, available);
  // A negative shortBy makes the call fail without moving anything; zero or more makes it succeed
  // with fewer bytes.
  if (f && f->shortBy < 0) return Fail(f, false);
  // The shortfall is taken from the count asked for, not from what the file has. With 100 asked
  // and a shortBy of 30, a file with 100 bytes left gives 70 and one with 50 left still gives 50.
  if (f) n = std::max<int64_t>(0, std::min<int64_t>(n, int64_t(count) - f->shortBy));
  if (n > 0) std::memcpy(buffer, data.data() + it->second.position, size_t(n));
  it->second.position += n;
  *moved = u32(n);
  return true;
}

bool WriteFile(Handle file, const void* buffer, u32 count, u32* moved) {
  *moved = 0;
  // The two standard error handles are fixed values without an entry in handles, so they are dealt
  // with first. A fault on them fails the whole write, whatever its shortBy says.
  if (file == Handle(fake::kFileError) || file == Handle(fake::kConsoleError)) {
    bool console = file == Handle(fake::kConsoleError);
    std::string detail = (console ? "(console) " : "(standard error) ") + std::to_string(count);
    if (const fake::Fault* f = Enter("WriteFile", detail)) return Fail(f, false);
    (console ? Sys().consoleBytes : Sys().errorFileBytes).append(static_cast<const char*>(buffer), count);
    *moved = count;
    return true;
  }
  auto it = fake::handles.find(file);
  const fake::Fault* f =
      Enter("WriteFile", (it == fake::handles.end() ? "" : it->second.shown) + " " + std::to_string(count));
  if (it == fake::handles.end() || !it->second.writable) return FailWith(fake::kAccessDenied, false);
  if (f && f->shortBy < 0) return Fail(f, false);
  // A short write reports success and a smaller count, so a caller that checks only the result
  // would miss it.
  int64_t n = f ? std::max<int64_t>(0, int64_t(count) - f->shortBy) : count;
  std::string& data = Sys().nodes[it->second.path].data;
  // The data grows but does not shrink. Writing 3 bytes at position 10 into 4 bytes of data makes
  // 13, with six zero bytes in the gap.
  if (int64_t(data.size()) < it->second.position + n) data.resize(size_t(it->second.position + n));
  std::memcpy(data.data() + it->second.position, buffer, size_t(n));
  it->second.position += n;
  *moved = u32(n);
  return true;
}

bool SeekFile(Handle file, i32 offset) {
  auto it = fake::handles.find(file);
  if (const fake::Fault* f = Enter("SeekFile", std::to_string(offset))) return Fail(f, false);
  if (it == fake::handles.end()) return FailWith(fake::kInvalidHandleCode, false);
  // Offsets count from the start of the file. One past the end is accepted, as the position is
  // only used at the next read or write.
  if (offset < 0) return FailWith(fake::kNegativeSeek, false);
  it->second.position = offset;
  return true;
}

bool GetFilePosition(Handle file, i32* position) {
  auto it = fake::handles.find(file);
  if (const fake::Fault* f = Enter("GetFilePosition", "")) return Fail(f, false);
  if (it == fake::handles.end()) return FailWith(fake::kInvalidHandleCode, false);
  *position = i32(it->second.position);
  return true;
}

// Gives the size the file has now, including what has been written through any handle.
bool GetFileSize(Handle file, i32* size) {
  auto it = fake::handles.find(file);
  if (const fake::Fault* f = Enter("GetFileSize", "")) return Fail(f, false);
  if (it == fake::handles.end()) return FailWith(fake::kInvalidHandleCode, false);
  *size = i32(Sys().nodes[it->second.path].data.size());
  return true;
}

bool CloseHandle(Handle handle) {
  auto it = fake::handles.find(handle);
  std::string path = it == fake::handles.end() ? "" : it->second.shown;
  const fake::Fault* f = Enter("CloseHandle", path);
  if (it == fake::handles.end()) return FailWith(fake::kInvalidHandleCode, false);
  // The handle is gone even if a fault makes the call report failure, so it must not be closed
  // again. An entry in exclusiveHandles may stay behind; it does no harm there, since handle
  // values are not used twice.
  fake::handles.erase(it);
  Sys().openFiles.erase(handle);
  if (f) return Fail(f, false);
  return true;
}

bool DosDateTimeToFileTime(u16 dosDate, u16 dosTime, FileTime* fileTime) {
  if (const fake::Fault* f = Enter("DosDateTimeToFileTime", std::to_string(dosDate) + " " + std::to_string(dosTime)))
    return Fail(f, false);
  // The date holds 7 bits of year from 1980, 4 of month and 5 of day: 0x5A21 splits into 45, 1 and
  // 1, the first day of 2025. The time holds 5 bits of hour, 6 of minute and 5 of seconds in steps
  // of two.
  int year = 1980 + (dosDate >> 9), month = (dosDate >> 5) & 15, day = dosDate & 31;
  int hour = dosTime >> 11, minute = (dosTime >> 5) & 63, second = (dosTime & 31) * 2;
  // The fields can hold values no calendar has, such as month 0 or 15, or second 62. The month is
  // tested before DaysInMonth uses it as an index.
  if (month < 1 || month > 12 || day < 1 || day > fake::DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return FailWith(fake::kInvalidParameter, false);
  *fileTime = fake::Split(fake::FileTimeOf(year, month, day, hour, minute, second));
  return true;
}

// Takes one fixed offset off the local time, whatever the season. With an offset of 60 minutes the
// result lies an hour earlier.
bool LocalFileTimeToFileTime(const FileTime* local, FileTime* utc) {
  if (const fake::Fault* f = Enter("LocalFileTimeToFileTime", "")) return Fail(f, false);
  *utc = fake::Split(fake::Combine(*local) - uint64_t(Sys().localOffsetMinutes * 60 * 10000000));
  return true;
}

bool SetLastWriteTime(Handle file, const FileTime* lastWrite) {
  auto it = fake::handles.find(file);
  const fake::Fault* f = Enter("SetLastWriteTime", it == fake::handles.end() ? "" : it->second.shown);
  if (f) return Fail(f, false);
  if (it == fake::handles.end()) return FailWith(fake::kInvalidHandleCode, false);
  // The handle need not be open for writing. WriteFile leaves the time alone, so it holds even if
  // more is written afterwards.
  Sys().nodes[it->second.path].lastWrite = fake::Combine(*lastWrite);
  return true;
}

u32 GetFileAttributes(const char* path) {
  if (const fake::Fault* f = Enter("GetFileAttributes", path)) return Fail(f, kInvalidAttributes);
  const fake::Node* n = fake::Find(fake::FromText(path));
  if (!n) {
    // Marks the entry Enter has just added. This has to happen before another call is logged, or
    // the mark would land on that one.
    Sys().calls.back().detail += " (missing)";
    return FailWith(fake::kFileNotFound, kInvalidAttributes);
  }
  return n->attributes;
}

bool SetFileAttributes(const char* path, u32 attributes) {
  if (const fake::Fault* f = Enter("SetFileAttributes", std::string(path) + " " + std::to_string(attributes)))
    return Fail(f, false);
  std::u16string key = fake::Key(fake::FromText(path));
  auto it = Sys().nodes.find(key);
  if (it == Sys().nodes.end()) return FailWith(fake::kFileNotFound, false);
  // A folder keeps its folder bit whatever the caller passes. A file given 0 gets 0x80, the value
  // Windows uses for no special attributes.
  it->second.attributes = it->second.folder ? (attributes | 0x10) : (attributes ? attributes : 0x80);
  Sys().touched.insert(fake::FileKey(key));
  return true;
}

bool DeleteFile(const char* path) {
  if (const fake::Fault* f = Enter("DeleteFile", path)) return Fail(f, false);
  std::u16string key = fake::Key(fake::FromText(path));
  auto it = Sys().nodes.find(key);
  if (it == Sys().nodes.end() || key.empty()) return FailWith(fake::kFileNotFound, false);
  // A file with the read-only bit has to have it cleared through SetFileAttributes before it can
  // be deleted.
  if (it->second.folder || (it->second.attributes & 0x01)) return FailWith(fake::kAccessDenied, false);
  // The open handles are asked first, so an attempt refused because of them does not use up one of
  // the busy refusals.
  if (fake::IsOpen(key) || fake::StillBusy(key)) return FailWith(fake::kSharingViolation, false);
  Sys().nodes.erase(it);
  Sys().touched.insert(fake::FileKey(key));
  return true;
}

bool CreateDirectory(const char* path) {
  if (const fake::Fault* f = Enter("CreateDirectory", path)) return Fail(f, false);
  std::u16string key = fake::Key(fake::FromText(path));
  if (fake::Exists(key)) return FailWith(fake::kAlreadyExists, false);
  // Makes one level only; a caller with a deeper path has to create the folders from the top down.
  if (!fake::ParentExists(key)) return FailWith(fake::kPathNotFound, false);
  Sys().nodes[key] = fake::Node{true, "", 0x10, {}};
  Sys().touched.insert(fake::FileKey(key));
  return true;
}

bool CreatePrivateDirectory(const char* path, bool administrators) {
  if (const fake::Fault* f = Enter("CreatePrivateDirectory", path)) return Fail(f, false);
  std::u16string key = fake::Key(fake::FromText(path));
  // An existing folder is refused and not changed, so success means that this call made the folder
  // and that its access flags are as asked.
  if (fake::Exists(key)) return FailWith(fake::kAlreadyExists, false);
  if (!fake::ParentExists(key)) return FailWith(fake::kPathNotFound, false);
  fake::Node folder{true, "", 0x10, {}};
  folder.privateAccess = true;
  folder.administratorsOnly = administrators;
  Sys().nodes[key] = folder;
  Sys().touched.insert(fake::FileKey(key));
  return true;
}

bool RemoveDirectory(const char* path) {
  if (const fake::Fault* f = Enter("RemoveDirectory", path)) return Fail(f, false);
  std::u16string key = fake::Key(fake::FromText(path));
  auto it = Sys().nodes.find(key);
  if (it == Sys().nodes.end()) return FailWith(fake::kFileNotFound, false);
  if (!it->second.folder) return FailWith(267, false);
  if (it->second.attributes & 0x01) return FailWith(fake::kAccessDenied, false);
  // A link counts as empty even if its target is full, because the entries are stored under the
  // target's path. Removing it takes away the link and leaves the target.
  if (fake::HasChildren(key)) return FailWith(fake::kDirNotEmpty, false);
  // Asked last, so that the other refusals do not use up the busy count.
  if (fake::StillBusy(key)) return FailWith(fake::kSharingViolation, false);
  Sys().nodes.erase(it);
  Sys().touched.insert(fake::FileKey(key));
  return true;
}

namespace {

// A name the texts' code page has no form for comes out with '?', as the system gives it.
bool NextFound(Handle search, FoundEntry* found) {
  // An unknown handle would get an empty list of its own here, so callers make sure that the
  // search exists.
  auto& names = fake::searches[search];
  if (names.empty()) return FailWith(fake::kNoMoreFiles, false);
  fake::FoundName entry = names.front();
  names.erase(names.begin());
  found->attributes = entry.attributes;
  std::string name = fake::ToText(entry.name);
  // Clearing the whole field first leaves a NUL after the name, even if the name is cut to one
  // byte less than the field.
  std::memset(found->name, 0, sizeof found->name);
  std::memcpy(found->name, name.data(), std::min<size_t>(name.size(), sizeof found->name - 1));
  return true;
}

}  // namespace

// Only the patterns "*" and "*.*" are understood: every entry of the folder, "." and ".." first.
Handle FindFirstFile(const char* pattern, FoundEntry* found) {
  if (const fake::Fault* f = Enter("FindFirstFile", pattern)) return Fail(f, kInvalidHandle);
  std::u16string p = fake::FromText(pattern);
  // The length of the ending to cut off: 2 for the backslash and star, 4 for the backslash and
  // "*.*". Zero marks a pattern that is refused.
  const std::size_t star = p.ends_with(u"\\*") ? 2 : p.ends_with(u"\\*.*") ? 4 : 0;
  if (!star) return FailWith(fake::kInvalidParameter, kInvalidHandle);
  std::u16string folder = fake::Key(p);  // the folder is on the way to the pattern, so a link there is followed
  // Key may have changed the front of the path but not its ending, so the same length still fits.
  // With C:\L linked to C:\D, C:\L\* becomes C:\D\* and then C:\D.
  folder = folder.substr(0, folder.size() - star);
  const fake::Node* n = fake::Find(folder);
  if (!n || !n->folder) return FailWith(fake::kPathNotFound, kInvalidHandle);
  std::vector<fake::FoundName> names;
  // A drive such as "C:" is two characters long and has no "." and ".." entries.
  if (folder.size() > 2) {
    names.push_back({n->attributes, u"."});
    names.push_back({16, u".."});
  }
  std::u16string prefix = folder + u"\\";
  // Walks over all nodes and keeps those with no further backslash after the prefix, which are the
  // direct children. The list is a copy, so entries deleted or added during the search do not
  // change it.
  for (auto& [path, node] : Sys().nodes)
    if (fake::Upper(path).rfind(fake::Upper(prefix), 0) == 0 && path.find(u'\\', prefix.size()) == std::u16string::npos)
      names.push_back({node.attributes, path.substr(prefix.size())});
  // Only a drive can come to this, as a deeper folder has at least its two dot entries.
  if (names.empty()) return FailWith(fake::kFileNotFound, kInvalidHandle);
  Handle search = fake::NewHandle();
  fake::searches[search] = names;
  // The list is not empty here, so this cannot fail; it hands out the first entry and leaves the
  // rest for FindNextFile.
  NextFound(search, found);
  return search;
}

bool FindNextFile(Handle search, FoundEntry* found) {
  if (const fake::Fault* f = Enter("FindNextFile", "")) return Fail(f, false);
  if (!fake::searches.count(search)) return FailWith(fake::kInvalidHandleCode, false);
  return NextFound(search, found);
}

void FindClose(Handle search) {
  Enter("FindClose", "");
  fake::searches.erase(search);
}

bool ShellExecute(const WideChar* wideFile, const WideChar* parameters, const WideChar* directory, Handle* process) {
  *process = nullptr;
  std::string file = fake::FileKey(wideFile);
  if (const fake::Fault* f = Enter("ShellExecute", file)) return Fail(f, false);
  fake::Launch launch;
  launch.file = file;
  launch.directory = directory ? fake::FileKey(directory) : "(current)";
  launch.parameters = parameters ? parameters : u"(null)";
  // Recorded before the file is looked up, so a launch of a missing file shows in the list. One
  // stopped by a fault does not.
  Sys().launches.push_back(launch);
  const fake::Node* n = fake::Find(std::u16string(wideFile));
  if (!n) return FailWith(fake::kFileNotFound, false);
  // Stands for what the program does, and runs before the caller has a handle to wait for.
  if (Sys().onLaunch) Sys().onLaunch();
  // Success without a process is possible, so the caller must be ready for a null handle. The
  // value is the same for each launch.
  if (Sys().launchStartsProcess) *process = Handle(uintptr_t(0xC0DE));
  return true;
}

void WaitForProcess(Handle process) {
  Enter("WaitForProcess", std::to_string(uintptr_t(process)));
  // Returns as soon as the hook has run. What should happen while the child is running goes there.
  if (Sys().whileWaiting) Sys().whileWaiting();
}

// On a fault exitCode is not written, so the caller has to give it a value beforehand.
void GetExitCodeProcess(Handle process, i32* exitCode) {
  if (const fake::Fault* f = Enter("GetExitCodeProcess", std::to_string(uintptr_t(process)))) {
    Fail(f, 0);
    return;
  }
  *exitCode = i32(Sys().childExitCode);
}

Instance GetModuleHandle() {
  Enter("GetModuleHandle", "");
  return Instance(uintptr_t(0x400000));
}

// Must come before CreateWindow, which looks for the class by name. A fault here leaves the class
// unknown, so creating a window of it then fails too.
void RegisterWindowClass(const char* className, WindowProcedure procedure, Instance instance, uptr background) {
  if (const fake::Fault* f = Enter("RegisterWindowClass", className)) {
    Fail(f, 0);
    return;
  }
  Sys().classes.push_back({className, procedure, instance, background});
}

i32 GetSystemMetrics(i32 index) {
  Enter("GetSystemMetrics", std::to_string(index));
  return index == 0 ? Sys().screenWidth : index == 1 ? Sys().screenHeight : 0;
}

Window CreateWindow(u32 exStyle, const char* className, u32 style, i32 x, i32 y, i32 width, i32 height,
                    Instance) {
  if (const fake::Fault* f = Enter("CreateWindow", className)) return Fail(f, nullptr);
  bool registered = false;
  for (auto& c : Sys().classes) registered |= c.className == className;
  if (!registered) return FailWith(1407, nullptr);
  // Numbered by the count of windows made so far, from 0x1000. Destroyed windows stay in the map,
  // so the count does not fall and no number comes twice. The window procedure is not called here.
  Window w = Window(uintptr_t(0x1000 + Sys().windows.size()));
  Sys().windows[w] = fake::WindowRecord{exStyle, style, className, x, y, width, height, true, true};
  return w;
}

Font CreateFont(i32 height, const char* face, u8 charset) {
  if (const fake::Fault* f = Enter("CreateFont", std::to_string(height) + " " + face + " " + std::to_string(charset)))
    return Fail(f, nullptr);
  Sys().fonts.push_back({height, face, charset});
  // The handle is the font's place in the list counted from one, which keeps null free for
  // failure. GetTextExtent tells the fonts apart by this number.
  return Font(uintptr_t(Sys().fonts.size()));
}

bool PeekMessage(Message* message) {
  Enter("PeekMessage", "");
  fake::System& s = Sys();
  // Queued messages go first; a paint is made up only once the queue is empty, as in Windows.
  if (!s.queue.empty()) {
    *message = s.queue.front();
    s.queue.erase(s.queue.begin());
    return true;
  }
  // A paint message is not stored anywhere. It comes again at each call until BeginPaint clears
  // the pending update.
  for (auto& [w, record] : s.windows)
    if (record.alive && record.updatePending) {
      // A window procedure that does not call BeginPaint would keep the message loop busy forever.
      // After a thousand paints without an idle moment the run is broken off.
      if (++s.paintsPerPump > 1000) throw std::logic_error("a paint left the window invalid");
      *message = Message{w, kWmPaint, 0, 0, 0, 0, 0};
      return true;
    }
  s.paintsPerPump = 0;
  return false;
}

// Finds the procedure through the window's class name. Messages for unknown or destroyed windows
// are dropped.
void DispatchMessage(const Message* message) {
  Enter("DispatchMessage", std::to_string(message->message));
  auto it = Sys().windows.find(message->window);
  if (it == Sys().windows.end() || !it->second.alive) return;
  for (auto& c : Sys().classes)
    if (c.className == it->second.className) {
      c.procedure(message->window, message->message, message->wParam, message->lParam);
      return;
    }
}

// Does not clear a pending update, so a paint message handed on to it comes back at the next
// PeekMessage.
iptr DefWindowProc(Window, u32 message, uptr, iptr) {
  Enter("DefWindowProc", std::to_string(message));
  return Sys().defWindowProcResult;
}

void InvalidateRect(Window window, const Rect* rect) {
  Enter("InvalidateRect", std::to_string(rect->left) + "," + std::to_string(rect->top) + "," +
                              std::to_string(rect->right) + "," + std::to_string(rect->bottom));
  auto it = Sys().windows.find(window);
  if (it == Sys().windows.end()) return;
  fake::WindowRecord& record = it->second;
  // With nothing pending the rectangle is taken as it is. With a part pending the smallest
  // rectangle around both is kept: {0,0,10,10} and {20,5,30,8} give {0,0,30,10}. With the whole
  // window pending there is nothing to add.
  if (!record.updatePending) {
    record.wholePending = false;
    record.pending = *rect;
  } else if (!record.wholePending) {
    record.pending = {std::min(record.pending.left, rect->left), std::min(record.pending.top, rect->top),
                      std::max(record.pending.right, rect->right), std::max(record.pending.bottom, rect->bottom)};
  }
  record.updatePending = true;
}

void DestroyWindow(Window window) {
  Enter("DestroyWindow", std::to_string(uintptr_t(window)));
  auto it = Sys().windows.find(window);
  // Null, unknown and already destroyed windows go into refusedReleases, so a test can see a
  // window released twice.
  if (!window || it == Sys().windows.end() || !it->second.alive) {
    Sys().refusedReleases.push_back("DestroyWindow");
    Sys().lastError = 1400;
    return;
  }
  // The record stays, so its size and styles can still be read after the run.
  it->second.alive = false;
}

void DeleteObject(Font font) {
  Enter("DeleteObject", std::to_string(uintptr_t(font)));
  // The list of fonts is left as it is, because font handles are places in it.
  if (!font) Sys().refusedReleases.push_back("DeleteObject");
}

void ShowErrorBox(const char* text, const WideChar* caption) {
  Enter("ShowErrorBox", text);
  bool alive = false;
  // Notes whether the progress window was still up at the moment the box appeared.
  for (auto& [w, record] : Sys().windows) alive |= record.alive && w == ProgressWindow;
  // A missing caption is kept apart from an empty one.
  Sys().boxes.push_back({text, alive, caption ? std::optional<std::string>(fake::Utf8(caption)) : std::nullopt});
  if (Sys().onErrorBox) Sys().onErrorBox();
}

DeviceContext BeginPaint(Window window, PaintRecord* paint) {
  Enter("BeginPaint", std::to_string(uintptr_t(window)));
  // Without a pending update the rectangle to paint stays all zero.
  std::memset(paint, 0, sizeof *paint);
  auto it = Sys().windows.find(window);
  if (it != Sys().windows.end()) {
    fake::WindowRecord& record = it->second;
    if (record.updatePending)
      paint->paint = record.wholePending ? Rect{0, 0, record.width, record.height} : record.pending;
    // This is what stops PeekMessage from giving out paints for the window.
    record.updatePending = false;
    // Back to the whole window, so an update flagged without going through InvalidateRect covers
    // all of it.
    record.wholePending = true;
  }
  Sys().draws.push_back({"BeginPaint", {}, ""});
  return DeviceContext(uintptr_t(0xDC));
}

void EndPaint(Window, const PaintRecord*) {
  Enter("EndPaint", "");
  Sys().draws.push_back({"EndPaint", {}, ""});
}

namespace {
// One selection for all device contexts. It decides the widths that GetTextExtent gives, so
// SelectFont has to come before measuring.
Font selectedFont = nullptr;
}

void SelectFont(DeviceContext, Font font) {
  Enter("SelectFont", std::to_string(uintptr_t(font)));
  selectedFont = font;
  Sys().draws.push_back({"SelectFont", {int64_t(uintptr_t(font))}, ""});
}

// Recognisable colours: the index in the low byte.
u32 GetSysColor(i32 index) { return 0x00C0C000u | u32(index); }

// Keeps the low byte only, which for a colour from GetSysColor is its index. The colour and text
// functions here go to draws without passing through Enter, so they do not count as calls and
// cannot be made to fail.
void SetBkColor(DeviceContext, u32 colour) { Sys().draws.push_back({"SetBkColor", {colour & 0xFF}, ""}); }
void SetTextColor(DeviceContext, u32 colour) { Sys().draws.push_back({"SetTextColor", {colour & 0xFF}, ""}); }

namespace {
// length counts UTF-16 units and must not be negative; the text needs no NUL.
std::string Drawn(const WideChar* text, i32 length) { return fake::Utf8(std::u16string(text, size_t(length))); }
}  // namespace

// Text is 6 pixels a UTF-16 unit in the first font made, 4 in the second, 8 otherwise.
Size GetTextExtent(DeviceContext, const WideChar* text, i32 length) {
  // Five units measure 30 in the first font, 20 in the second and 40 otherwise. The height is 16
  // in each case.
  i32 perUnit = selectedFont == Font(1) ? 6 : selectedFont == Font(2) ? 4 : 8;
  Sys().draws.push_back({"GetTextExtent", {length}, Drawn(text, length)});
  return {perUnit * length, 16};
}

void TextOut(DeviceContext, i32 x, i32 y, const WideChar* text, i32 length) {
  Sys().draws.push_back({"TextOut", {x, y, length}, Drawn(text, length)});
}

void ExtTextOutOpaqueClipped(DeviceContext, i32 x, i32 y, const Rect* r, const WideChar* text, i32 length) {
  // The fixed 6 stands between the position and the rectangle, so the rectangle starts at the
  // fourth number of the record and the length is the last.
  Sys().draws.push_back({"ExtTextOut", {x, y, 6, r->left, r->top, r->right, r->bottom, length}, Drawn(text, length)});
}

void DrawEdge(DeviceContext, const Rect* r, u32 edge) {
  Sys().draws.push_back({"DrawEdge", {r->left, r->top, r->right, r->bottom, edge, 15}, ""});
}

i32 LoadString(u32 id, WideChar* buffer, i32 size) {
  Enter("LoadString", std::to_string(id));
  auto it = Sys().strings.find(id);
  // An unknown id gives 0 and leaves the buffer as it was, without setting an error.
  if (it == Sys().strings.end() || size <= 0) return 0;
  std::u16string text = fake::FromUtf8(it->second);
  // Cut to leave room for the NUL: "runpack" with a size of 4 gives "run" and returns 3.
  i32 n = std::min<i32>(i32(text.size()), size - 1);
  std::memcpy(buffer, text.data(), size_t(n) * sizeof(WideChar));
  buffer[n] = 0;
  return n;
}

void LookUpFreeSpaceQuery() { Enter("LookUpFreeSpaceQuery", ""); }

void RestrictLibrarySearch() { Enter("RestrictLibrarySearch", ""); }

bool GetFreeBytes(const char* root, i64* freeBytes) {
  // A null root has its own entry under this name. Reset does not make one, so the question fails
  // until a test sets it.
  std::string r = root ? root : "(current)";
  if (const fake::Fault* f = Enter("GetFreeBytes", r)) return Fail(f, false);
  auto it = Sys().freeBytes.find(r);
  if (it == Sys().freeBytes.end()) return FailWith(fake::kPathNotFound, false);
  *freeBytes = it->second;
  return true;
}

char GetDecimalSeparator() {
  Enter("GetDecimalSeparator", "");
  return Sys().decimalSeparator;
}

bool LoadWindowFunctions() {
  if (const fake::Fault* f = Enter("LoadWindowFunctions", "")) return Fail(f, false);
  return true;
}

u16 GetImageSubsystem() {
  Enter("GetImageSubsystem", "");
  return Sys().imageSubsystem;
}

void SetConsoleControlHandler(ConsoleHandler handler) {
  Enter("SetConsoleControlHandler", "");
  // Kept for a test to call; nothing here calls it.
  Sys().controlHandler = handler;
}

Handle GetStandardHandle(u32 which) {
  if (const fake::Fault* f = Enter("GetStandardHandle", std::to_string(i32(which)))) return Fail(f, kInvalidHandle);
  // The constants of os name the stream asked for, while those of fake are the handle values given
  // back. A value that is neither input nor output is taken as standard error.
  if (which == kStandardInput) return Sys().hasStandardInput ? Handle(fake::kStandardInput) : kInvalidHandle;
  if (which == kStandardOutput) return Sys().hasStandardOutput ? Handle(fake::kStandardOutput) : kInvalidHandle;
  switch (Sys().standardError) {
    case fake::Stream::kNone: return kInvalidHandle;
    case fake::Stream::kConsole: return Handle(fake::kConsoleError);
    case fake::Stream::kFile: return Handle(fake::kFileError);
  }
  // Reached only if standardError holds a value outside the three cases.
  return kInvalidHandle;
}

bool WriteConsole(Handle console, const char16_t* text, u32 count) {
  if (const fake::Fault* f = Enter("WriteConsole", fake::Utf8(std::u16string(text, count)))) return Fail(f, false);
  // Only the console handle for errors is accepted. The text goes to consoleText in UTF-16, apart
  // from the bytes that WriteFile sends to the same handle.
  if (console != Handle(fake::kConsoleError)) return FailWith(fake::kInvalidHandleCode, false);
  Sys().consoleText.append(text, count);
  return true;
}

u32 GetCurrentFolder(u32 capacity, char16_t* buffer) {
  if (const fake::Fault* f = Enter("GetCurrentFolder", std::to_string(capacity))) return Fail(f, 0u);
  return CopyWide(Sys().currentFolder, buffer, capacity, false);
}

bool SetEnvironmentVariable(const char16_t* name, const char16_t* value) {
  std::u16string key = name;
  if (const fake::Fault* f = Enter("SetEnvironmentVariable", fake::Utf8(key))) return Fail(f, false);
  auto& environment = Sys().environment;
  // An empty value is stored as such; only null removes the variable, and removing one that is not
  // set fails.
  if (value) {
    environment[key] = value;
    return true;
  }
  if (!environment.erase(key)) return FailWith(203, false);
  return true;
}

// Only logged: the whileWaiting hook does not run, and the time is not added to what Sleep counts.
void WaitForProcessAtMost(Handle process, u32 milliseconds) {
  Enter("WaitForProcessAtMost", std::to_string(uintptr_t(process)) + " " + std::to_string(milliseconds));
}

bool MakeInheritable(Handle handle) {
  if (const fake::Fault* f = Enter("MakeInheritable", std::to_string(uintptr_t(handle)))) return Fail(f, false);
  // Only null is refused. The standard streams have no entry in handles, so a search there would
  // turn them away.
  if (!handle) return FailWith(fake::kInvalidHandleCode, false);
  Sys().inheritable.insert(handle);
  return true;
}

// The program is the command line's first part, in quotes.
bool CreateProcess(char16_t* commandLine, Handle input, Handle output, Handle error, const char16_t* directory,
                   Handle* process) {
  *process = nullptr;
  std::string line = fake::Utf8(commandLine);
  if (const fake::Fault* f = Enter("CreateProcess", line)) return Fail(f, false);
  // For "C:\a.exe" /x the closing quote is at 9, so eight characters from 1 on are the program. A
  // line that does not begin with a quote gives an empty name.
  std::u16string wideFile = fake::FromUtf8(line.size() > 1 && line[0] == '"' ? line.substr(1, line.find('"', 1) - 1) : "");
  std::string file = fake::FileKey(wideFile);
  // What the program gets after its name: the rest after the closing quote and one space.
  std::u16string wide = commandLine, tail;
  size_t close = wide.find(u'"', 1);
  // Steps over the quote and one space. The test keeps the start within the string, where substr
  // would otherwise throw; a line that ends at the quote has an empty tail.
  if (close != std::u16string::npos && close + 1 < wide.size()) tail = wide.substr(close + 2);
  fake::Launch launch{file, directory ? fake::FileKey(directory) : "(current)", tail, true, line, input, output, error,
                      Sys().inheritable};
  // Recorded with a copy of the handles inheritable at this moment, and before the file is looked
  // up, so a launch that fails for want of its file is still listed.
  Sys().launches.push_back(launch);
  const fake::Node* n = fake::Find(wideFile);
  if (!n || n->folder) return FailWith(fake::kFileNotFound, false);
  if (Sys().onLaunch) Sys().onLaunch();
  *process = Handle(uintptr_t(0xC0DE));
  return true;
}

bool GetFileFacts(const char* path, FileFacts* facts) {
  if (const fake::Fault* f = Enter("GetFileFacts", path)) return Fail(f, false);
  const fake::Node* n = fake::Find(fake::FromText(path));
  // On failure facts is left as it was.
  if (!n) return FailWith(fake::kFileNotFound, false);
  facts->attributes = n->attributes;
  facts->sizeLow = u32(n->data.size());
  facts->sizeHigh = u32(uint64_t(n->data.size()) >> 32);
  // A file whose time was never set reports zero.
  facts->lastWrite = fake::Split(n->lastWrite.value_or(0));
  return true;
}

Handle OpenInputFile(const char* path, bool exclusive) {
  if (const fake::Fault* f = Enter("OpenInputFile", std::string(path) + (exclusive ? " (exclusive)" : "")))
    return Fail(f, kInvalidHandle);
  const std::u16string key = fake::Key(fake::FromText(path));
  const fake::Node* n = fake::Find(key);
  if (!n || n->folder) return FailWith(n ? fake::kAccessDenied : fake::kFileNotFound, kInvalidHandle);
  // Sharing works both ways: an exclusive open needs the file to be closed everywhere, and any
  // open is refused while an exclusive one is held. Two plain readers get along. Handles from
  // CreateOutputFile count as well.
  for (const auto& [handle, open] : fake::handles)
    if (fake::Upper(open.path) == fake::Upper(key) && (exclusive || fake::exclusiveHandles.count(handle)))
      return FailWith(fake::kSharingViolation, kInvalidHandle);
  Handle h = fake::NewHandle();
  fake::handles[h] = {key, 0, false, path};
  Sys().openFiles[h] = fake::FileKey(key);
  if (exclusive) fake::exclusiveHandles.insert(h);
  return h;
}

// A folder that holds an open file, or that is busy, is not moved (as on Windows).
bool MoveFolder(const char* from, const char* to) {
  if (const fake::Fault* f = Enter("MoveFolder", std::string(from) + " -> " + to)) return Fail(f, false);
  const std::u16string source = fake::Key(fake::FromText(from)), target = fake::Key(fake::FromText(to));
  auto& nodes = Sys().nodes;
  if (!fake::Exists(source)) return FailWith(fake::kFileNotFound, false);
  if (fake::Exists(target)) return FailWith(fake::kAlreadyExists, false);
  if (!fake::ParentExists(target)) return FailWith(fake::kPathNotFound, false);
  // Asked before the open handles, so an attempt uses up a busy refusal even when an open file
  // would have stopped it.
  if (fake::StillBusy(source)) return FailWith(fake::kAccessDenied, false);
  // The folder itself and every path below it.
  auto inside = [&source](const std::u16string& path) {
    // The next character must be a backslash, so that C:\ab is not taken as part of C:\a. It is
    // read only when the path is longer than the folder, as a shorter one already fails the
    // comparison.
    return fake::Upper(path.substr(0, source.size())) == fake::Upper(source) &&
           (path.size() == source.size() || path[source.size()] == u'\\');
  };
  for (const auto& [handle, open] : fake::handles)
    if (inside(open.path)) return FailWith(fake::kSharingViolation, false);
  // The entries are taken out first and put back under their new names after the walk, so the loop
  // does not meet names it has added itself.
  std::vector<std::pair<std::u16string, fake::Node>> moved;
  for (auto it = nodes.begin(); it != nodes.end();) {
    if (!inside(it->first)) {
      ++it;
      continue;
    }
    // Only the front is replaced: moving C:\a to C:\b turns C:\a\x into C:\b\x and keeps the
    // node's data and flags.
    moved.emplace_back(target + it->first.substr(source.size()), it->second);
    Sys().touched.insert(fake::FileKey(it->first));
    it = nodes.erase(it);
  }
  for (auto& [path, node] : moved) {
    Sys().touched.insert(fake::FileKey(path));
    nodes[path] = node;
  }
  return true;
}

bool IsPrivateFolder(const char* path) {
  if (const fake::Fault* f = Enter("IsPrivateFolder", path)) return Fail(f, false);
  const fake::Node* n = fake::Find(fake::FromText(path));
  // A folder made with administrators set answers false, as does one that has an owner set. A
  // missing path is also false, without an error code.
  return n && n->folder && n->privateAccess && !n->administratorsOnly && n->owner.empty();
}

void CurrentFileTime(FileTime* now) {
  // The clock stands still unless a test changes it; Sleep does not move it on.
  Enter("CurrentFileTime", "");
  *now = fake::Split(Sys().now);
}

}  // namespace os
