#include "tests/unit/test_support.h"

using namespace testing_support;

namespace {

constexpr int kChunk = 524288;
// 2026-12-22 12:00:00 as a DOS date and time.
constexpr uint32_t kNoon = uint32_t((46 << 9 | 12 << 5 | 22) << 16 | (12 << 11));

class ExtractTest : public StubTest {
 protected:
  // Runs the distributable and records the work folder as the launched program sees it.
  uint32_t RunAndCapture(const std::vector<runpack::Entry>& entries) {
    fake::Sys().onLaunch = [this] {
      for (const auto& path : fake::ListTree(kWork)) seen[path.substr(kWork.size())] = *fake::Find(path);
    };
    return RunWith(Distributable(entries));
  }
  void ExpectFailure(const std::string& subject, uint32_t code) {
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
  fake::Sys().newFileAttributes = 0x2020;
  EXPECT_EQ(RunAndCapture({MakeEntry("app.exe", "MZ", true, 0x20), MakeEntry("plain.txt", "p", false, 0x00),
                           MakeEntry("ro.txt", "r", false, 0x21)}),
            0u);
  EXPECT_EQ(seen["app.exe"].attributes, 0x20u);
  EXPECT_EQ(seen["plain.txt"].attributes, 0x80u) << "no bits at all: the system's normal file";
  EXPECT_EQ(seen["ro.txt"].attributes, 0x21u);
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
      if (call.op == "GetFreeBytes") fake::Sys().nodes[kSelf].data = c.changed;
    };
    EXPECT_EQ(fake::RunStub(), 0xFFFFFFFFu);
    ExpectFailure(kSelf, 193);
    EXPECT_EQ(fake::IndexOfCall("CreateOutputFile", "a.exe") >= 0, c.firstMade);
  }
}

// Windows opens a device for these names in any folder, whatever the extension; such
// an entry ends the run before anything of it is made. Near misses are plain files.
TEST_F(ExtractTest, DeviceNamesAreRefusedInEveryComponent) {
  struct Case {
    std::string name;
    bool device;
  } cases[] = {
      {"COM1", true},          {"AUX.txt", true},      {"sub\\NUL", true},      {"con", true},
      {"LPT9.log", true},      {"nul .txt", true},     {"CON.", true},           {"PRN...", true},
      {"COM0", true},          {"COM\xB9", true},      {"lpt\xB2.x", true},       {"CONIN$", true},
      {"conout$.dat", true},   {"a\\PRN\\b.txt", true}, {"a/aux/b.txt", true},     {"CON  ", true},
      {"COM10", false},        {"CONSOLE", false},     {"NULL.txt", false},      {"xCON", false},
      {"COM", false},          {"LPT\xB4", false},     {"CONIN", false},         {"a.CON", false},
      {"sub\\NUL1\\f", false}, {"AUX_data", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    uint32_t code = RunAndCapture({MakeEntry("a.exe", "MZ", true), MakeEntry(c.name, "data")});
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

TEST_F(ExtractTest, EveryEntryLandsBelowTheWorkFolderAsPacked) {
  fake::Sys().localOffsetMinutes = 120;
  uint32_t code = RunAndCapture({
      MakeEntry("app.exe", "MZ program", true, 0x20, kNoon),
      MakeEntry("data\\deep\\er\\values.bin", std::string("\0\1\2\xFF", 4), false, 0x21, kNoon),
      MakeEntry("data\\empty.txt", "", false, 0x22, kNoon),
  });
  EXPECT_EQ(code, 0u);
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
    for (int i = 0; i < c.size; i += 4099) data[i] = char(i);
    bool intact = false;
    fake::Sys().onLaunch = [&] { intact = fake::Find(kWork + "big")->data == data; };
    RunWith(Distributable({MakeEntry("run.exe", "x", true), MakeEntry("big", data)}));
    EXPECT_TRUE(intact) << c.size;
    EXPECT_EQ(WriteSizes("big"), c.writes) << c.size;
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
  RunAndCapture({MakeEntry("first.exe", "1", true), MakeEntry("second.exe", "2", true), MakeEntry("x", "3")});
  ASSERT_EQ(fake::Sys().launches.size(), 1u);
  EXPECT_EQ(fake::Sys().launches[0].file, kWork + "second.exe");
}

TEST_F(ExtractTest, AnyNonzeroRunFlagMarksTheEntry) {
  std::string file = Distributable({MakeEntry("a.exe", "1"), MakeEntry("b", "2")});
  file[kImageEnd] = '\x80';
  RunWith(file);
  ASSERT_EQ(fake::Sys().launches.size(), 1u);
  EXPECT_EQ(fake::Sys().launches[0].file, kWork + "a.exe");
}

TEST_F(ExtractTest, NoMarkedEntryIsExtractedInFullThenReported) {
  bool allThere = false;
  fake::Sys().onErrorBox = [&] { allThere = fake::Exists(kWork + "a") && fake::Exists(kWork + "b"); };
  EXPECT_EQ(RunWith(Distributable({MakeEntry("a", "1"), MakeEntry("b", "2")})), 0xFFFFFFFFu);
  EXPECT_TRUE(allThere);
  ExpectFailure(kSelf, 193);
  EXPECT_EQ(fake::IndexOfCall("CloseHandle", kSelf) < fake::IndexOfCall("ShowErrorBox"), true);
}

TEST_F(ExtractTest, ASecondEntryOfTheSameNameReplacesTheFirst) {
  RunAndCapture({MakeEntry("same.txt", "first version"), MakeEntry("SAME.TXT", "second", true)});
  EXPECT_EQ(seen["same.txt"].data, "second");
  EXPECT_EQ(std::string(TextBytes(ExtractedList)), kWork + "same.txt\r" + kWork + "SAME.TXT\r");
  EXPECT_TRUE(LeftInTemp().empty());
}

TEST_F(ExtractTest, ASecondEntryOverAProtectedFirstIsRefused) {
  for (uint32_t protectedBit : {0x01u, 0x02u, 0x04u}) {
    fake::Reset();
    RunWith(Distributable({MakeEntry("same.txt", "first", false, 0x20 | protectedBit), MakeEntry("same.txt", "2", true)}));
    ExpectFailure(kWork + "same.txt", 5);
  }
}

TEST_F(ExtractTest, AnEmptyNameMakesTheWorkFolderTheFileAndFails) {
  RunWith(Distributable({MakeEntry("", "data", true, 0x20, kNoon)}));
  ExpectFailure(kWork, 5);
}

TEST_F(ExtractTest, OneChangedByteInANameOrTheDataIsAChecksumMismatch) {
  std::string file = Distributable({MakeEntry("a.exe", "abc", true)});
  const size_t nameAt = kImageEnd + 17, dataAt = nameAt + 5;
  for (size_t at : {nameAt, nameAt + 4, dataAt, dataAt + 2, dataAt + 3}) {
    fake::Reset();
    std::string damaged = file;
    damaged[at] = char(damaged[at] + 1);
    std::string written;
    fake::Sys().onErrorBox = [&] {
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
  for (uint32_t stamp : {0u, 0x00010000u, 0x1234FFFFu, uint32_t(46 << 9 | 13 << 5 | 1) << 16}) {
    fake::Reset();
    uint32_t code = RunAndCapture({MakeEntry("a.exe", "x", true, 0x20, stamp)});
    EXPECT_EQ(code, 0u) << stamp;
    EXPECT_FALSE(seen["a.exe"].lastWrite.has_value()) << stamp;
  }
}

TEST_F(ExtractTest, NamesThatWouldLeaveTheWorkFolderAreRefusedBeforeAnythingIsMade) {
  const std::string names[] = {
      "..\\..\\x.exe", "..", "a\\..\\..\\x", "\\x.exe", "/x.exe", "C:\\x.exe", "C:x.exe", "a\\.\\b",
      "a\\ . \\b", "a/../b", "a\\\\b", "dir\\", "a\rb", std::string("a\0b", 3), "name\x1F", "stream.txt:evil",
  };
  for (const auto& name : names) {
    fake::Reset();
    uint32_t code = RunWith(Distributable({MakeEntry("ok.txt", "fine"), MakeEntry(name, "evil", true)}));
    EXPECT_EQ(code, 0xFFFFFFFFu) << name;
    ASSERT_EQ(fake::Sys().boxes.size(), 1u) << name;
    EXPECT_EQ(fake::Sys().boxes[0].text, MessageFor(kSelf, 193)) << name;
    EXPECT_EQ(fake::CallsOf("CreateOutputFile").size(), 1u) << name;
    EXPECT_TRUE(LeftInTemp().empty()) << name;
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
  fake::Sys().codePage = 1252;
  EXPECT_EQ(RunWith(Distributable({MakeEntry("..\\x", "evil", true)})), 0xFFFFFFFFu);
}

TEST_F(ExtractTest, WriteFailuresNameTheEntryFile) {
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
  fake::Sys().faults.push_back({"CreateDirectory", 0, 5, -1, "dir"});
  RunWith(Distributable({MakeEntry("a.exe", "abc", true), MakeEntry("dir\\b.bin", "defg")}));
  ExpectFailure(kWork + "dir\\b.bin", 3);
}

TEST_F(ExtractTest, TheAttributesAreSetAfterTheClose) {
  RunAndCapture({MakeEntry("a.exe", "abc", true, 0x01)});
  int close = fake::IndexOfCall("CloseHandle", kWork + "a.exe");
  int attributes = fake::IndexOfCall("SetFileAttributes", kWork + "a.exe 1");
  EXPECT_TRUE(close >= 0 && close < attributes);
  EXPECT_EQ(seen["a.exe"].attributes, 0x01u);
}

TEST_F(ExtractTest, EveryByteChangedInTurnEndsCleanly) {
  std::string file = Distributable({MakeEntry("d\\a.exe", "program", true), MakeEntry("b.txt", "data")});
  for (size_t at = kImageEnd; at < file.size(); ++at) {
    fake::Reset();
    std::string damaged = file;
    damaged[at] = char(damaged[at] ^ 0x41);
    uint32_t code = RunWith(damaged);
    EXPECT_EQ(code == 0xFFFFFFFFu, fake::Sys().boxes.size() == 1) << at;
    EXPECT_LE(fake::Sys().boxes.size(), 1u) << at;
    EXPECT_TRUE(LeftInTemp().empty()) << at;
    for (const auto& path : fake::Sys().touched)
      EXPECT_EQ(path.rfind("C:\\TEMP\\~sfx0000001F", 0), 0u) << at << " touched " << path;
  }
}

}  // namespace
