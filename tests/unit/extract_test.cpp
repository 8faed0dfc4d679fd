#include "tests/unit/test_support.h"

using namespace testing_support;

namespace {

constexpr int kChunk = 524288;
// 2026-12-22 12:00:00 as a DOS date and time.
constexpr uint32_t kNoon = uint32_t((46 << 9 | 12 << 5 | 22) << 16 | (12 << 11));

// Adds a snapshot of the work folder and one common check for failed runs. The snapshot is filled
// only if a launch happens; after a failed run, indexing it just yields a default node.
class ExtractTest : public StubTest {
 protected:
  // Runs the distributable and records the work folder as the launched program sees it.
  uint32_t RunAndCapture(const std::vector<runpack::Entry>& entries) {
    // The hook must be in place before the run. Keys lose the work folder prefix, so tests look
    // files up by their packed names. Nothing here empties the map, so in a loop a later launch
    // overwrites equal names but leaves others standing.
    fake::Sys().onLaunch = [this] {
      for (const auto& path : fake::ListTree(kWork)) seen[path.substr(kWork.size())] = *fake::Find(path);
    };
    return RunWith(Distributable(entries));
  }
  void ExpectFailure(const std::string& subject, uint32_t code) {
    // The fatal form stops this helper before it indexes an empty list. It returns from the helper
    // only; the calling test goes on.
    ASSERT_EQ(fake::Sys().boxes.size(), 1u);
    EXPECT_EQ(fake::Sys().boxes[0].text, MessageFor(subject, code));
    EXPECT_TRUE(fake::Sys().launches.empty());
    EXPECT_TRUE(LeftInTemp().empty());
    EXPECT_TRUE(fake::Sys().openFiles.size() <= 1) << "only the stub's own file may stay open";
  }
  std::map<std::string, fake::Node> seen;
};

// A folder may hand bits to the files made in it (not content indexed, say); every
// entry gets exactly its stored attributes, the archive bit alone included.
TEST_F(ExtractTest, AttributesAreSetAsStoredWhateverTheFolderHandsDown) {
  // The simulated folder gives new files the archive bit 0x20 and the not-indexed bit 0x2000.
  // Attributes that were merely added, or skipped when they equal 0x20, would leave 0x2000 behind.
  fake::Sys().newFileAttributes = 0x2020;
  EXPECT_EQ(RunAndCapture({MakeEntry("app.exe", "MZ", true, 0x20), MakeEntry("plain.txt", "p", false, 0x00),
                           MakeEntry("ro.txt", "r", false, 0x21)}),
            0u);
  EXPECT_EQ(seen["app.exe"].attributes, 0x20u);
  EXPECT_EQ(seen["plain.txt"].attributes, 0x80u) << "no bits at all: the system's normal file";
  EXPECT_EQ(seen["ro.txt"].attributes, 0x21u);
}

// What creation gives is asked of the first file alone; a file whose stored attributes are
// just that needs no call, every other one gets its own set after the close.
TEST_F(ExtractTest, OnlyAttributesThatDifferFromWhatCreationGaveAreSet) {
  struct Case {
    u32 creationGives;
    std::vector<u32> stored;      // of a.exe, b.txt, c.txt in turn
    std::vector<std::string> set;  // the entries that got a SetFileAttributes call
  } cases[] = {
      {0x20, {0x20, 0x20, 0x20}, {}},
      {0x20, {0x20, 0x21, 0x00}, {"b.txt", "c.txt"}},
      {0x20, {0x01, 0x20, 0x80}, {"a.exe", "c.txt"}},
      {0x2020, {0x20, 0x2020, 0x22}, {"a.exe", "c.txt"}},
  };
  for (const auto& c : cases) {
    fake::Reset();
    seen.clear();
    fake::Sys().newFileAttributes = c.creationGives;
    const std::vector<std::string> names = {"a.exe", "b.txt", "c.txt"};
    EXPECT_EQ(RunAndCapture({MakeEntry(names[0], "MZ", true, c.stored[0]), MakeEntry(names[1], "b", false, c.stored[1]),
                             MakeEntry(names[2], "c", false, c.stored[2])}),
              0u);
    std::vector<std::string> set;
    for (const auto& call : fake::CallsOf("SetFileAttributes"))
      for (const auto& name : names)
        if (call.detail.rfind(kWork + name + " ", 0) == 0 && fake::IndexOfCall("ShellExecute") > fake::IndexOfCall("SetFileAttributes", call.detail))
          set.push_back(name);
    EXPECT_EQ(set, c.set) << c.creationGives;
    for (size_t i = 0; i < names.size(); ++i)
      EXPECT_EQ(seen[names[i]].attributes, c.stored[i] ? c.stored[i] : 0x80u) << c.creationGives << " " << names[i];
    int asked = 0;
    for (const auto& call : fake::CallsOf("GetFileAttributes"))
      for (const auto& name : names) asked += call.detail == kWork + name;
    EXPECT_EQ(asked, 1) << "only the first file is asked";
  }
}

// A folder is asked for (and made) when an entry's folder differs from the one before it:
// the previous entry's file was made in its own, so that one is there.
TEST_F(ExtractTest, AFolderIsAskedForOnlyWhereTheEntriesFolderChanges) {
  EXPECT_EQ(RunAndCapture({MakeEntry("a\\x.exe", "x", true), MakeEntry("a\\y.txt", "y"), MakeEntry("a\\b\\z.txt", "z"),
                           MakeEntry("a\\w.txt", "w"), MakeEntry("v.txt", "v"), MakeEntry("u.txt", "u")}),
            0u);
  std::vector<std::string> asked;  // while extracting, below the temporary folder
  const auto& calls = fake::Sys().calls;
  for (int i = fake::IndexOfCall("CreateOutputFile"); i < fake::IndexOfCall("ShellExecute"); ++i)
    if (calls[i].op == "GetFileAttributes" && calls[i].detail.find('.') == std::string::npos)
      asked.push_back(calls[i].detail.size() < kWork.size() ? "(working folder)" : calls[i].detail.substr(kWork.size()));
  EXPECT_EQ(asked, (std::vector<std::string>{"a\\b (missing)", "a", "a", "(working folder)"}));
  EXPECT_EQ(fake::CallsOf("CreateDirectory").size(), 2u);
  for (const char* name : {"a\\x.exe", "a\\y.txt", "a\\b\\z.txt", "a\\w.txt", "v.txt", "u.txt"})
    EXPECT_TRUE(seen.count(name)) << name;
}

// Others may write the stub's file while it runs: what the scan passed may have changed
// by the time it is extracted. Every change ends with the damaged-payload report.
TEST_F(ExtractTest, APayloadThatChangedAfterTheScanIsRefusedBeforeItsEntryIsMade) {
  const std::string original = Distributable({MakeEntry("a.exe", "abc", true), MakeEntry("b.txt", "hello")});
  const size_t first = SmallImage().size();
  auto withU32 = [&](size_t at, uint32_t value) {
    std::string changed = original;
    for (int i = 0; i < 4; ++i) changed[at + size_t(i)] = char(value >> (8 * i));
    return changed;
  };
  const size_t firstEnd = first + 17 + 5 + 3 + 4;
  struct Case {
    const char* what;
    std::string changed;
    bool firstMade;  // the first entry is extracted before the change shows
  } cases[] = {
      {"a name length near 2^31", withU32(first + 1, 0x7FFFFFF0), false},
      {"a negative name length", withU32(first + 1, 0xFFFFFFFF), false},
      {"a data size near 2^31", withU32(first + 5, 0x7FFFFF00), false},
      {"more data than the scan counted", withU32(first + 5, 1000) + std::string(2000, '\0'), false},
      {"the file cut inside the first name", original.substr(0, first + 20), false},
      {"the file cut after the first entry", original.substr(0, firstEnd), false},
      {"the file cut inside the second header", original.substr(0, firstEnd + 8), true},
      {"a terminator in place of the first entry", withU32(first + 1, 0).substr(0, first + 1) + std::string(16, '\0') +
                                                        original.substr(first + 17), false},
      {"a terminator in place of the second entry",
       original.substr(0, firstEnd) + std::string(17, '\0') + original.substr(firstEnd + 17), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake::Reset();
    fake::PutFile(kSelf, original);
    // The free-space check comes between the scan and the extraction.
    fake::Sys().onCall = [&](const fake::Call& call) {
      if (call.op == "GetFreeBytes") fake::Sys().nodes[fake::Widen(kSelf)].data = c.changed;
    };
    EXPECT_EQ(fake::RunStub(), 0xFFFFFFFFu);
    ExpectFailure(kSelf, 193);
    EXPECT_EQ(fake::IndexOfCall("CreateOutputFile", "a.exe") >= 0, c.firstMade);
  }
}

// Windows opens a device for these names in any folder, whatever the extension; such
// an entry ends the run before anything of it is made, stored in code page 1252 as in
// UTF-8 (a name 1252 cannot hold in UTF-8 only). Near misses are plain files.
TEST_F(ExtractTest, DeviceNamesAreRefusedInEveryComponent) {
  struct Case {
    std::u16string name;
    bool device;
  } cases[] = {
      {u"COM1", true},          {u"AUX.txt", true},      {u"sub\\NUL", true},      {u"con", true},
      {u"LPT9.log", true},      {u"nul .txt", true},     {u"CON.", true},           {u"PRN...", true},
      {u"COM0", true},          {u"COM\u00B9", true},    {u"lpt\u00B2.x", true},    {u"CONIN$", true},
      {u"conout$.dat", true},   {u"a\\PRN\\b.txt", true}, {u"a/aux/b.txt", true},     {u"CON  ", true},
      {u"com\u00B3.d\u00E9j\u00E0", true},
      {u"COM10", false},        {u"CONSOLE", false},     {u"NULL.txt", false},      {u"xCON", false},
      {u"COM", false},          {u"LPT\u00B4", false},   {u"CONIN", false},         {u"a.CON", false},
      {u"sub\\NUL1\\f", false}, {u"AUX_data", false},     {u"\uFF23\uFF2F\uFF2E", false}, {u"NUL\u3000.txt", false},
      {u"COM\u0661", false},    {u"\u0143UL", false},
  };
  for (const auto& c : cases) {
    for (bool utf8 : {false, true}) {
      bool exact = false;
      const std::string name = utf8 ? fake::Utf8(c.name) : fake::Narrow(c.name, &exact);
      if (!utf8 && !exact) continue;
      SCOPED_TRACE((utf8 ? "UTF-8 " : "1252 ") + name);
      fake::Reset();
      const std::vector<runpack::Entry> entries = {MakeEntry("a.exe", "MZ", true), MakeEntry(name, "data")};
      uint32_t code = utf8 ? RunWith(Utf8Distributable(entries)) : RunAndCapture(entries);
      if (c.device) {
        EXPECT_EQ(code, 0xFFFFFFFFu);
        ExpectFailure(kSelf, 193);
        EXPECT_EQ(fake::CallsOf("CreateOutputFile").size(), 1u) << "only the first entry";
        EXPECT_EQ(fake::CallsOf("CreateDirectory").size(), 0u);
      } else {
        EXPECT_EQ(code, 0u);
      }
    }
  }
}

TEST_F(ExtractTest, EveryEntryLandsBelowTheWorkFolderAsPacked) {
  fake::Sys().localOffsetMinutes = 120;
  uint32_t code = RunAndCapture({
      MakeEntry("app.exe", "MZ program", true, 0x20, kNoon),
      MakeEntry("data\\deep\\er\\values.bin", std::string("\0\1\2\xFF", 4), false, 0x21, kNoon),
      MakeEntry("data\\empty.txt", "", false, 0x22, kNoon),
  });
  EXPECT_EQ(code, 0u);
  // Three files plus the folders data, data\deep and data\deep\er, which have no entries of their
  // own and are made on the way.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen["app.exe"].data, "MZ program");
  EXPECT_EQ(seen["data\\deep\\er\\values.bin"].data, std::string("\0\1\2\xFF", 4));
  EXPECT_EQ(seen["data\\deep\\er\\values.bin"].attributes, 0x21u);
  EXPECT_EQ(seen["data\\empty.txt"].data, "");
  EXPECT_EQ(seen["data\\empty.txt"].attributes, 0x22u);
  EXPECT_TRUE(seen["data\\deep"].folder);
  // Noon local time at UTC+2 is ten o'clock UTC, whatever the offset on the stored date.
  for (const char* name : {"app.exe", "data\\deep\\er\\values.bin", "data\\empty.txt"})
    EXPECT_EQ(seen[name].lastWrite, fake::FileTimeOf(2026, 12, 22, 10, 0, 0)) << name;
  // The list keeps packing order and closes each path, the last included, with a carriage return.
  EXPECT_EQ(std::string(TextBytes(ExtractedList)),
            kWork + "app.exe\r" + kWork + "data\\deep\\er\\values.bin\r" + kWork + "data\\empty.txt\r");
  EXPECT_EQ(DoneBytes, TotalBytes);
  EXPECT_TRUE(LeftInTemp().empty());
}

TEST_F(ExtractTest, DataMovesInChunksOfHalfAMebibyte) {
  struct Case {
    int size;
    std::vector<std::string> writes;
  } cases[] = {
      {0, {}},
      {1, {"1"}},
      {kChunk, {"524288"}},
      {kChunk + 1, {"524288", "1"}},
      {2 * kChunk + 1, {"524288", "524288", "1"}},
  };
  for (const auto& c : cases) {
    fake::Reset();
    std::string data(c.size, 'b');
    // The marks make a lost, repeated or swapped chunk visible. Since 4099 does not divide the
    // chunk size, they sit at different offsets in each chunk: at 0 in the first, at 384 in the
    // second (128 * 4099 - 524288).
    for (int i = 0; i < c.size; i += 4099) data[i] = char(i);
    // Stays false if the launch never comes, so a run that fails early cannot pass as intact.
    bool intact = false;
    fake::Sys().onLaunch = [&] { intact = fake::Find(kWork + "big")->data == data; };
    RunWith(Distributable({MakeEntry("run.exe", "x", true), MakeEntry("big", data)}));
    EXPECT_TRUE(intact) << c.size;
    EXPECT_EQ(WriteSizes("big"), c.writes) << c.size;
    // The extra one belongs to run.exe, whose single byte is a chunk of its own. With 2 * kChunk +
    // 1 bytes, big adds three, making four.
    EXPECT_EQ(fake::CallsOf("InvalidateRect").size(), 1 + c.writes.size()) << "one repaint per chunk";
  }
}

// A plain payload's first record may have the header of the deflate mark and
// another rest; it is a file like any other, read from its name on.
TEST_F(ExtractTest, AFirstRecordThatOnlyBeginsAsTheDeflateMarkIsAFile) {
  struct Case {
    const char* what;
    std::string name, data;
  } cases[] = {
      {"another name", "fifteen-letters", "data"},
      {"the mark's name and data, with their right checksum", payload::kDeflateMarkName, std::string("\0\0\x08\0", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake::Reset();
    seen.clear();
    const std::vector<runpack::Entry> entries = {MakeEntry(c.name, c.data, false, 0, 0),
                                                 MakeEntry("run.exe", "x", true)};
    const std::string file = Distributable(entries);
    ASSERT_TRUE(payload::SameAsDeflateMark(reinterpret_cast<const uint8_t*>(file.data() + kImageEnd), 0, 17));
    EXPECT_EQ(RunAndCapture(entries), 0u);
    EXPECT_EQ(seen[c.name].data, c.data);
    EXPECT_EQ(seen.size(), 2u);
  }
}

TEST_F(ExtractTest, TheLastMarkedEntryIsTheOneThatRuns) {
  // The unmarked entry at the end shows that a later entry without the flag does not clear the
  // choice.
  RunAndCapture({MakeEntry("first.exe", "1", true), MakeEntry("second.exe", "2", true), MakeEntry("x", "3")});
  ASSERT_EQ(fake::Sys().launches.size(), 1u);
  EXPECT_EQ(fake::Sys().launches[0].file, kWork + "second.exe");
}

TEST_F(ExtractTest, AnyNonzeroRunFlagMarksTheEntry) {
  std::string file = Distributable({MakeEntry("a.exe", "1"), MakeEntry("b", "2")});
  // This is the first entry's flag byte. As a signed char 0x80 is negative, so a test for greater
  // than zero would miss it. The stored checksum is left alone and the run still succeeds, so the
  // flag is not part of the sum.
  file[kImageEnd] = '\x80';
  RunWith(file);
  ASSERT_EQ(fake::Sys().launches.size(), 1u);
  EXPECT_EQ(fake::Sys().launches[0].file, kWork + "a.exe");
}

TEST_F(ExtractTest, NoMarkedEntryIsExtractedInFullThenReported) {
  bool allThere = false;
  // Looks while the box is up, because the work folder is gone once the run ends.
  fake::Sys().onErrorBox = [&] { allThere = fake::Exists(kWork + "a") && fake::Exists(kWork + "b"); };
  EXPECT_EQ(RunWith(Distributable({MakeEntry("a", "1"), MakeEntry("b", "2")})), 0xFFFFFFFFu);
  EXPECT_TRUE(allThere);
  ExpectFailure(kSelf, 193);
  EXPECT_EQ(fake::IndexOfCall("CloseHandle", kSelf) < fake::IndexOfCall("ShowErrorBox"), true);
}

TEST_F(ExtractTest, ASecondEntryOfTheSameNameReplacesTheFirst) {
  RunAndCapture({MakeEntry("same.txt", "first version"), MakeEntry("SAME.TXT", "second", true)});
  // Names match without regard to case, so both entries share one file, which keeps the spelling
  // it was first made with. The list still records both spellings.
  EXPECT_EQ(seen["same.txt"].data, "second");
  EXPECT_EQ(std::string(TextBytes(ExtractedList)), kWork + "same.txt\r" + kWork + "SAME.TXT\r");
  EXPECT_TRUE(LeftInTemp().empty());
}

TEST_F(ExtractTest, ASecondEntryOverAProtectedFirstIsRefused) {
  // Read-only, hidden and system. The first entry already carries its attributes when the second
  // is created over it, and Windows denies replacing such a file with error 5.
  for (uint32_t protectedBit : {0x01u, 0x02u, 0x04u}) {
    fake::Reset();
    RunWith(Distributable({MakeEntry("same.txt", "first", false, 0x20 | protectedBit), MakeEntry("same.txt", "2", true)}));
    ExpectFailure(kWork + "same.txt", 5);
  }
}

TEST_F(ExtractTest, AnEmptyNameMakesTheWorkFolderTheFileAndFails) {
  // With nothing to append, the output path is the work folder itself. The report names that path
  // and not the stub, so an empty name alone does not count as the terminator.
  RunWith(Distributable({MakeEntry("", "data", true, 0x20, kNoon)}));
  ExpectFailure(kWork, 5);
}

TEST_F(ExtractTest, OneChangedByteInANameOrTheDataIsAChecksumMismatch) {
  std::string file = Distributable({MakeEntry("a.exe", "abc", true)});
  const size_t nameAt = kImageEnd + 17, dataAt = nameAt + 5;
  // First and last byte of the name, first and last byte of the data, then the first byte of the
  // stored checksum.
  for (size_t at : {nameAt, nameAt + 4, dataAt, dataAt + 2, dataAt + 3}) {
    fake::Reset();
    std::string damaged = file;
    damaged[at] = char(damaged[at] + 1);
    std::string written;
    fake::Sys().onErrorBox = [&] {
      // Walks the tree instead of asking for a.exe, since in some cases the damaged byte has
      // changed the file's name.
      for (const auto& p : fake::ListTree(kWork)) written = fake::Find(p)->data;
    };
    RunWith(damaged);
    ExpectFailure(kSelf, 193);
    EXPECT_EQ(written.size(), 3u) << "the data was written in full before the check";
  }
}

TEST_F(ExtractTest, TheChecksumWrapsModulo2To32) {
  // 0xFF bytes: 16,843,010 of them sum past 2^32.
  std::string data(16843010, '\xFF');
  EXPECT_EQ(RunWith(Distributable({MakeEntry("a.exe", "x", true), MakeEntry("big", data)})), 0u);
  EXPECT_TRUE(fake::Sys().boxes.empty());
}

TEST_F(ExtractTest, AnInvalidDosDateKeepsTheTimeOfWriting) {
  // The upper half is the date, the lower half the time. In turn: month and day zero; day 1 of
  // month zero; a valid date, 20 January 1989, with hour 31 and minute 63; and month 13.
  for (uint32_t stamp : {0u, 0x00010000u, 0x1234FFFFu, uint32_t(46 << 9 | 13 << 5 | 1) << 16}) {
    fake::Reset();
    uint32_t code = RunAndCapture({MakeEntry("a.exe", "x", true, 0x20, stamp)});
    EXPECT_EQ(code, 0u) << stamp;
    EXPECT_FALSE(seen["a.exe"].lastWrite.has_value()) << stamp;
  }
}

// Stored in an ANSI code page or in UTF-8, these names are refused alike.
TEST_F(ExtractTest, NamesThatWouldLeaveTheWorkFolderAreRefusedBeforeAnythingIsMade) {
  const std::string names[] = {
      "..\\..\\x.exe", "..", "a\\..\\..\\x", "\\x.exe", "/x.exe", "C:\\x.exe", "C:x.exe", "a\\.\\b",
      "a\\ . \\b", "a/../b", "a\\\\b", "dir\\", "a\rb", std::string("a\0b", 3), "name\x1F", "stream.txt:evil",
      "\xD0\x94\xD0\xBE\xD0\xBC\\..\\..\\x", "C:\xE6\x95\xB0.exe",
  };
  for (const auto& name : names) {
    for (bool utf8 : {false, true}) {
      SCOPED_TRACE((utf8 ? "UTF-8 " : "ANSI ") + name);
      fake::Reset();
      const std::vector<runpack::Entry> entries = {MakeEntry("ok.txt", "fine"), MakeEntry(name, "evil", true)};
      uint32_t code = RunWith(utf8 ? Utf8Distributable(entries) : Distributable(entries));
      EXPECT_EQ(code, 0xFFFFFFFFu);
      ASSERT_EQ(fake::Sys().boxes.size(), 1u);
      EXPECT_EQ(fake::Sys().boxes[0].text, MessageFor(kSelf, 193));
      EXPECT_EQ(fake::CallsOf("CreateOutputFile").size(), 1u);
      EXPECT_TRUE(LeftInTemp().empty());
    }
  }
}

// A UTF-8 name is held to the rules in the UTF-16 form the system gets: it must be
// strict UTF-8, and no folder or file name may end with a dot or a space (Windows
// would drop them) or be longer than 255 units, however many bytes that takes.
TEST_F(ExtractTest, AUtf8NameIsHeldToTheRulesOfItsUtf16Form) {
  std::string e255, e256, smile127, smile128;
  for (int i = 0; i < 255; ++i) e255 += "\xC3\xA9";
  for (int i = 0; i < 127; ++i) smile127 += "\xF0\x9F\x98\x80";
  e256 = e255 + "\xC3\xA9";
  smile128 = smile127 + "\xF0\x9F\x98\x80";
  struct Case {
    std::string what, name;
    bool kept;
  } cases[] = {
      {"Latin", "Donn\xC3\xA9" "es\\na\xC3\xAFve r\xC3\xA9sum\xC3\xA9.txt", true},
      {"Cyrillic", "\xD0\x94\xD0\xBE\xD0\xBC\\\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt", true},
      {"CJK", "\xE6\x95\xB0\xE6\x8D\xAE\\\xE6\x96\x87\xE4\xBB\xB6.txt", true},
      {"an emoji, two units", "\xF0\x9F\x98\x80.txt", true},
      {"255 units in 510 bytes", e255, true},
      {"255 units of pairs and one", smile127 + "a", true},
      {"a full-width colon and dots, which are no separators", "a\xEF\xBC\x9A\xEF\xBC\x8E\xEF\xBC\x8E", true},
      {"dots inside and at the start", "..x\\.hidden", true},
      {"256 units", e256, false},
      {"256 units of pairs", smile128, false},
      {"a trailing dot", "x.", false},
      {"trailing dots", "x..", false},
      {"a folder with a trailing dot", "dir.\\x.txt", false},
      {"a trailing space", "x ", false},
      {"a folder with a trailing space", "d\xC3\xA9 \\x", false},
      {"an overlong slash", "a\xC0\xAF" "b", false},
      {"an overlong backslash in three bytes", "a\xE0\x81\x9C" "b", false},
      {"an overlong form in four bytes", "\xF0\x8F\xBF\xBF", false},
      {"a surrogate", "\xED\xA0\x80.txt", false},
      {"a low surrogate", "\xED\xBF\xBF.txt", false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
      {"a lead byte from F5", "\xF5\x80\x80\x80", false},
      {"a lone continuation byte", "a\x80", false},
      {"a sequence cut short", "\xE6\x95", false},
      {"a sequence cut by a backslash", "\xE6\x95\\x", false},
      {"a byte of 1252", "caf\xE9.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::Reset();
    uint32_t code = RunWith(Utf8Distributable({MakeEntry("ok.txt", "fine"), MakeEntry(c.name, "data", true)}));
    if (c.kept) {
      EXPECT_EQ(code, 0u);
      ASSERT_EQ(fake::Sys().launches.size(), 1u);
      EXPECT_EQ(fake::Sys().launches[0].file, fake::FileKey(fake::FromUtf8(kWork + c.name)));
      EXPECT_EQ(std::string(TextBytes(ExtractedList)), kWork + "ok.txt\r" + kWork + c.name + "\r");
    } else {
      EXPECT_EQ(code, 0xFFFFFFFFu);
      ExpectFailure(kSelf, 193);
      EXPECT_EQ(fake::CallsOf("CreateOutputFile").size(), 1u) << "only the first entry";
    }
    EXPECT_TRUE(LeftInTemp().empty());
  }
}

// With UTF-8 names the stub's texts are UTF-8: a temporary folder no ANSI code page
// names is used by its own name, the program starts there, and a failure names the
// file whole, in the box and on a console alike (a file or pipe gets the UTF-8 bytes).
TEST_F(ExtractTest, AUtf8RunNamesEveryPathWhole) {
  const std::u16string temp = u"C:\\TEMP\\\u674E\\";
  const std::string work = fake::Utf8(temp) + "~sfx0000001F\\";
  const std::string program = "Caf\xC3\xA9.exe", data = "\xE6\x95\xB0\xE6\x8D\xAE\\\xE6\x96\x87\xE4\xBB\xB6.txt";
  const std::string file = Utf8Distributable({MakeEntry(program, "MZ", true), MakeEntry(data, "d")});
  auto prepare = [&] {
    fake::Reset();
    fake::Sys().wideTempPath = temp;
    fake::PutFolder(temp);
  };
  prepare();
  EXPECT_EQ(RunWith(file), 0u);
  ASSERT_EQ(fake::Sys().launches.size(), 1u);
  EXPECT_EQ(fake::Sys().launches[0].file, fake::FileKey(fake::FromUtf8(work + program)));
  EXPECT_EQ(fake::Sys().launches[0].directory, fake::FileKey(fake::FromUtf8(work)));
  EXPECT_EQ(fake::IndexOfCall("GetShortPathName"), -1);
  for (fake::Stream stream : {fake::Stream::kNone, fake::Stream::kConsole, fake::Stream::kFile}) {
    prepare();
    fake::Sys().faults.push_back({"CreateOutputFile", 2, 5});
    if (stream != fake::Stream::kNone) {
      fake::Sys().imageSubsystem = 3;
      fake::Sys().standardError = stream;
    }
    EXPECT_EQ(RunWith(file), 0xFFFFFFFFu);
    if (stream == fake::Stream::kNone) EXPECT_EQ(fake::Sys().boxes.at(0).text, MessageFor(work + data, 5));
    if (stream == fake::Stream::kConsole) EXPECT_EQ(fake::Sys().consoleText, fake::FromUtf8(LineFor(work + data, 5)));
    if (stream == fake::Stream::kFile) EXPECT_EQ(fake::Sys().errorFileBytes, LineFor(work + data, 5));
    EXPECT_EQ(fake::ListTree("C:\\TEMP"), std::vector<std::string>{fake::FileKey(temp.substr(0, temp.size() - 1))});
  }
}

// What the system takes in UTF-16 units, the working folder's 21 included; one unit
// more ends the run with the system's code for it, naming the file, before its folders.
TEST_F(ExtractTest, AUtf8PathLongerThanTheSystemTakesEndsTheRunNamingIt) {
  std::string level;
  for (int i = 0; i < 254; ++i) level += "\xC3\xA9";
  std::string folders;
  for (int i = 0; i < 128; ++i) folders += level + "\\";
  for (int extra : {0, 1}) {
    SCOPED_TRACE(extra);
    fake::Reset();
    const std::string name = folders + std::string(size_t(32767 - 21 - 128 * 255 + extra), 'x');
    ASSERT_EQ(fake::FromUtf8(kWork + name).size(), size_t(32767 + extra));
    uint32_t code = RunWith(Utf8Distributable({MakeEntry("a.exe", "MZ", true), MakeEntry(name, "data")}));
    if (extra) {
      EXPECT_EQ(code, 0xFFFFFFFFu);
      ExpectFailure(kWork + name, 206);
      EXPECT_EQ(fake::CallsOf("CreateDirectory").size(), 0u);
    } else {
      EXPECT_EQ(code, 0u);
      EXPECT_GE(fake::IndexOfCall("CreateOutputFile", kWork + name), 0);
    }
    EXPECT_TRUE(LeftInTemp().empty());
  }
}

// The shell would put the caller's variables into the run target's path, so
// the target with a '%' anywhere in its name ends the run before it is made,
// and nothing is started. Other files may hold one.
TEST_F(ExtractTest, ARunTargetWhoseNameHoldsAPercentSignIsRefusedBeforeAnythingRuns) {
  struct Case {
    std::string run, other;
    bool refused;
  } cases[] = {
      {"x%V%.exe", "ok.txt", true},         {"%SystemRoot%\\a.exe", "ok.txt", true},
      {"dir%\\app.exe", "ok.txt", true},   {"100%.exe", "ok.txt", true},
      {"app.exe", "100%.txt", false},      {"app.exe", "%TEMP%\\x.dat", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run + " " + c.other);
    fake::Reset();
    const uint32_t code = RunWith(Distributable({MakeEntry(c.other, "data"), MakeEntry(c.run, "MZ", true)}));
    if (c.refused) {
      EXPECT_EQ(code, 0xFFFFFFFFu);
      ExpectFailure(kSelf, 193);
      EXPECT_EQ(fake::CallsOf("CreateOutputFile").size(), 1u) << "only the other file";
    } else {
      EXPECT_EQ(code, 0u);
      ASSERT_EQ(fake::Sys().launches.size(), 1u);
      EXPECT_EQ(fake::Sys().launches[0].file, kWork + c.run);
    }
  }
}

TEST_F(ExtractTest, NamesThatStayInsideAreKept) {
  // Near misses of the refused names: dots count as navigation only when they make up a whole
  // component, so ..x and ...b are ordinary names.
  const std::string names[] = {"..x", "x..", "a\\...b\\c", ".hidden", "a b\\c d.txt"};
  for (const auto& name : names) {
    fake::Reset();
    EXPECT_EQ(RunWith(Distributable({MakeEntry(name, "fine", true)})), 0u) << name;
    EXPECT_EQ(fake::Sys().launches.at(0).file, kWork + name);
  }
}

TEST_F(ExtractTest, ADoubleByteTrailByteIsNoSeparator) {
  fake::Sys().codePage = 936;
  // 0x81 0x5C is one character: "..<81 5C>x" has one component, not ".." and "x".
  std::string name = "..\x81\\x";
  EXPECT_EQ(RunWith(Distributable({MakeEntry(name, "fine", true)})), 0u);
  fake::Reset();
  // The counterpart without the lead byte: on a single-byte code page the backslash does separate,
  // leaving a real parent component.
  fake::Sys().codePage = 1252;
  EXPECT_EQ(RunWith(Distributable({MakeEntry("..\\x", "evil", true)})), 0xFFFFFFFFu);
}

TEST_F(ExtractTest, WriteFailuresNameTheEntryFile) {
  // The 2 picks the second call of that kind. Both files fit in one write, so it belongs to
  // dir\b.bin. A system code such as 112 is reported unchanged; 29 stands in when there is none.
  struct Case {
    fake::Fault fault;
    uint32_t code;
  } cases[] = {
      {{"WriteFile", 2, 112}, 112},
      {{"WriteFile", 2, 0}, 29},                // a failure without a code
      {{"WriteFile", 2, 0, 1}, 29},             // one byte short
      {{"CreateOutputFile", 2, 3}, 3},
      {{"CreateOutputFile", 2, 0}, 29},
  };
  for (const auto& c : cases) {
    fake::Reset();
    fake::Sys().faults.push_back(c.fault);
    RunWith(Distributable({MakeEntry("a.exe", "abc", true), MakeEntry("dir\\b.bin", "defg")}));
    ExpectFailure(kWork + "dir\\b.bin", c.code);
  }
}

TEST_F(ExtractTest, FailuresOfTheStubsOwnFileNameTheStub) {
  // The read numbers count from the start of the run, scan included, so a read added or removed
  // anywhere before extraction shifts them. Without a system code the report falls back to 193
  // here, not 29 as for writes. A failed close of an entry file is also reported under the stub's
  // name.
  struct Case {
    fake::Fault fault;
    uint32_t code;
  } cases[] = {
      {{"ReadFile", 17, 23}, 23},      // the second entry's data
      {{"ReadFile", 17, 0, 1}, 193},   // ... one byte short
      {{"ReadFile", 18, 0}, 193},      // its stored checksum, without a code
      {{"GetFileSize", 5, 6}, 6},
      {{"SeekFile", 0, 6, -1, "1024"}, 6},
      {{"CloseHandle", 2, 1117}, 1117},  // closing an entry file
  };
  for (const auto& c : cases) {
    fake::Reset();
    fake::Sys().faults.push_back(c.fault);
    RunWith(Distributable({MakeEntry("a.exe", "abc", true), MakeEntry("dir\\b.bin", "defg")}));
    ExpectFailure(kSelf, c.code);
  }
}

TEST_F(ExtractTest, AFolderThatCannotBeMadeShowsAsTheFileThatCannotBeCreated) {
  // The folder's own error 5 is not reported. The run goes on to create the file, which fails with
  // 3 because its folder is missing.
  fake::Sys().faults.push_back({"CreateDirectory", 0, 5, -1, "dir"});
  RunWith(Distributable({MakeEntry("a.exe", "abc", true), MakeEntry("dir\\b.bin", "defg")}));
  ExpectFailure(kWork + "dir\\b.bin", 3);
}

TEST_F(ExtractTest, TheAttributesAreSetAfterTheClose) {
  RunAndCapture({MakeEntry("a.exe", "abc", true, 0x01)});
  int close = fake::IndexOfCall("CloseHandle", kWork + "a.exe");
  int attributes = fake::IndexOfCall("SetFileAttributes", kWork + "a.exe 1");
  // The lookup gives a negative index for a call that never happened, so the order alone would
  // also hold with no close at all.
  EXPECT_TRUE(close >= 0 && close < attributes);
  EXPECT_EQ(seen["a.exe"].attributes, 0x01u);
}

TEST_F(ExtractTest, EveryByteChangedInTurnEndsCleanly) {
  std::string file = Distributable({MakeEntry("d\\a.exe", "program", true), MakeEntry("b.txt", "data")});
  for (size_t at = kImageEnd; at < file.size(); ++at) {
    fake::Reset();
    std::string damaged = file;
    // Flipping two bits always alters the byte, but not always the outcome: a flag of 0 becomes
    // 0x41 and marks the entry, while 1 becomes 0x40 and stays marked. The backslash in the name
    // turns into the control character 0x1D.
    damaged[at] = char(damaged[at] ^ 0x41);
    uint32_t code = RunWith(damaged);
    // Some changes are harmless, so success is allowed; what must hold is that the failure code
    // and the box come together.
    EXPECT_EQ(code == 0xFFFFFFFFu, fake::Sys().boxes.size() == 1) << at;
    EXPECT_LE(fake::Sys().boxes.size(), 1u) << at;
    EXPECT_TRUE(LeftInTemp().empty()) << at;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // whatever the damage, no path outside the stub's temp name may be touched.
    for (const auto& path : fake::Sys().touched)
      EXPECT_EQ(path.rfind("C:\\TEMP\\~sfx0000001F", 0), 0u) << at << " touched " << path;
  }
}

}  // namespace
