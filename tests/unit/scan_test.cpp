/*
 * Checks how the stub finds the payload behind its executable headers and walks the entry headers
 * up to the terminator. Some tests call the steps directly, in the order the stub needs: the file
 * is put in place, opened, searched for the payload start, then scanned. The others run the whole
 * stub through ExpectRejected or RunWith and look at the exit code, the message box and what is
 * left on disk. Damage of the format has to end in code 193, while a read the system refuses keeps
 * its own code.
 */
#include "tests/unit/test_support.h"

#include "archive/archive.h"

using namespace testing_support;

namespace {

// Signed, so that cases can hold negative sizes; Headers writes the same bits as unsigned values.
struct Section {
  int32_t sizeOfRawData, pointerToRawData;
};

// Executable headers with the given sections; the signature sits at signatureAt
// (with "MZ" and the offset field when dos is set), the optional header has optionalSize bytes.
std::string Headers(const std::vector<Section>& sections, bool dos = true, uint32_t signatureAt = 0x80,
                    uint16_t optionalSize = 0xE0) {
  // The signature takes 4 bytes and the file header 20, hence 24, and each section header takes
  // 40. The string ends after the section table: the raw data the sections claim is not there, so
  // the expected results come from the headers alone.
  std::string s(signatureAt + 24 + optionalSize + 40 * sections.size(), '\0');
  if (dos) {
    s[0] = 'M';
    s[1] = 'Z';
    Put32(s, 60, signatureAt);
  }
  Put32(s, signatureAt, 0x4550);
  s[signatureAt + 6] = char(sections.size());
  s[signatureAt + 7] = char(sections.size() >> 8);
  s[signatureAt + 20] = char(optionalSize);
  s[signatureAt + 21] = char(optionalSize >> 8);
  size_t table = signatureAt + 24 + optionalSize;
  for (size_t i = 0; i < sections.size(); ++i) {
    Put32(s, table + 40 * i + 16, uint32_t(sections[i].sizeOfRawData));
    Put32(s, table + 40 * i + 20, uint32_t(sections[i].pointerToRawData));
  }
  return s;
}

class ScanTest : public StubTest {
 protected:
  // The file must be in place before it is opened. Callers reset the fake between two uses in one
  // test.
  int32_t PayloadStartOf(const std::string& file) {
    fake::PutFile(kSelf, file);
    OpenSelfFile();
    return FindPayloadStart();
  }
  // Runs the stub on the file and expects the one report of a damaged payload.
  // A walk that never ends would hang the test, so a read far beyond any of
  // these files' needs fails with another code and shows in the box instead.
  void ExpectRejected(const std::string& file, const std::string& what) {
    fake::Sys().faults.push_back({"ReadFile", 10000, 1117});
    EXPECT_EQ(RunWith(file), 0xFFFFFFFFu) << what;
    ASSERT_EQ(fake::Sys().boxes.size(), 1u) << what;
    EXPECT_EQ(fake::Sys().boxes[0].text, MessageFor(kSelf, 193)) << what;
    // The scan has to finish before anything is unpacked, so a damaged payload never gets as far
    // as creating an output file.
    EXPECT_EQ(fake::IndexOfCall("CreateOutputFile"), -1) << what;
    EXPECT_TRUE(LeftInTemp().empty()) << what;
  }
};

// The end of a section is its pointer plus its size, as in 0x1400 + 0x200 = 0x1600. The -5 case
// would end at 0xFFFB and win if it were counted. 0x7FFFFFFF + 0x10 wraps to a negative number and
// loses to 0x600. With no usable section the result is 0.
TEST_F(ScanTest, PayloadStartIsTheLargestEndOfRawData) {
  struct Case {
    std::string what;
    std::string headers;
    int32_t expected;
  } cases[] = {
      {"one section", Headers({{0x200, 0x400}}), 0x600},
      {"largest end wins", Headers({{0x1000, 0x400}, {0x200, 0x1400}, {0x100, 0x600}}), 0x1600},
      {"no raw data never counts", Headers({{0x200, 0x400}, {0, 0x7FFFFF00}}), 0x600},
      {"negative size never counts", Headers({{0x200, 0x400}, {-5, 0x10000}}), 0x600},
      {"a 32-bit sum that wraps negative is smaller", Headers({{0x200, 0x400}, {0x7FFFFFFF, 0x10}}), 0x600},
      {"no section with raw data", Headers({{0, 0x400}}), 0},
      {"no sections", Headers({}), 0},
      {"no MZ: signature at offset 2", Headers({{0x200, 0x400}}, false, 2), 0x600},
      {"a longer optional header moves the table", Headers({{0x200, 0x800}}, true, 0x40, 0x100), 0xA00},
  };
  for (const auto& c : cases) {
    fake::Reset();
    EXPECT_EQ(PayloadStartOf(c.headers), c.expected) << c.what;
  }
}

TEST_F(ScanTest, AFileWithoutTheSignatureHasNoPayload) {
  std::string noSignature = Headers({{0x200, 0x400}});
  noSignature[0x80] = 'X';
  EXPECT_EQ(PayloadStartOf(noSignature), 0);
  // Without "MZ" the signature is not looked for at 0x80; the table above shows it is then found
  // at offset 2.
  fake::Reset();
  std::string noMzNoSignature = Headers({{0x200, 0x400}}, false, 0x80);
  EXPECT_EQ(PayloadStartOf(noMzNoSignature), 0);
  fake::Reset();
  ExpectRejected(noSignature, "no signature");
}

TEST_F(ScanTest, ASignatureOffsetPastTheEndIsAShortRead) {
  std::string headers = Headers({{0x200, 0x400}});
  Put32(headers, 60, 0x100000);
  ExpectRejected(headers, "signature offset past the end");
}

// The total is 3 + 1000 + 0 = 1003. Four headers are read, three entries and the terminator, and
// the read count shows that names and data are skipped, not read.
TEST_F(ScanTest, TheWalkTotalsEveryEntryAndEndsOnTheTerminator) {
  std::string file = Distributable({MakeEntry("a.txt", "abc"), MakeEntry("b\\c.bin", std::string(1000, 'x'), true),
                                    MakeEntry("empty", "")});
  fake::PutFile(kSelf, file);
  OpenSelfFile();
  PayloadStart = FindPayloadStart();
  ScanPayload(PayloadStart);
  EXPECT_EQ(TotalBytes, 1003);
  EXPECT_TRUE(payload::IsTerminator(CurrentHeader));
  EXPECT_EQ(SelfFilePosition(), int(file.size()));
  EXPECT_EQ(fake::CallsOf("ReadFile").size(), 7u + 4u) << "seven reads of executable headers, then one per entry header";
}

std::string WithFirstByteOfTerminator(std::string file, char value) {
  // The terminator is the last 17 bytes, so the file must still end with it; anything to follow is
  // appended afterwards.
  file[file.size() - 17] = value;
  return file;
}

TEST_F(ScanTest, ANonzeroFirstByteStillMakesATerminator) {
  std::string file = WithFirstByteOfTerminator(Distributable({MakeEntry("a.exe", "x", true)}), '\x7F');
  file += "bytes after the terminator are never read";
  EXPECT_EQ(RunWith(file), 0u);
  EXPECT_TRUE(fake::Sys().boxes.empty());
}

TEST_F(ScanTest, PayloadsOutsideTheFormatAreRejected) {
  // The 17 bytes of an entry header: flag at 0, name length at 1, data size at 5, time at 9,
  // attributes at 13.
  auto header = [](uint8_t flag, int32_t nameLength, int32_t dataSize, uint32_t time = 0, uint32_t attributes = 0) {
    std::string h(17, '\0');
    h[0] = char(flag);
    Put32(h, 1, uint32_t(nameLength));
    Put32(h, 5, uint32_t(dataSize));
    Put32(h, 9, time);
    Put32(h, 13, attributes);
    return h;
  };
  std::string image = SmallImage();
  std::string one = Distributable({MakeEntry("a.exe", "abc", true)});
  std::string terminator(17, '\0');
  // Counting the four checksum bytes after the data, the step for -22 is 17 + 1 - 22 + 4 = 0, so a
  // walk that accepted it would read one header for ever. Two lengths of 0x7FFFFFFF add up to -2
  // in 32 bits, which looks like a short forward step.
  struct Case {
    std::string what, file;
  } cases[] = {
      {"no payload at all", image},
      {"a terminator first", image + terminator},
      {"only empty files", Distributable({MakeEntry("a.exe", "", true), MakeEntry("b", "")})},
      {"no terminator, the last entry ends at the end", one.substr(0, one.size() - 17)},
      {"data past the end of the file", image + header(1, 5, 1000) + "a.exe" + "abc"},
      {"a cut-off terminator", one.substr(0, one.size() - 1)},
      {"a negative name length", image + header(1, -1, 3) + terminator},
      {"a negative data size", image + header(1, 1, -21) + "a" + terminator},
      {"a negative data size that steps back onto its own header", image + header(1, 1, -22) + "a" + terminator},
      {"sizes whose sum wraps to a small step", image + header(1, 0x7FFFFFFF, 0x7FFFFFFF) + terminator},
      {"a total past 2^31 - 1", image + header(1, 0, 0x7FFFFFF0) + header(1, 0, 0x7FFFFFF0) + terminator},
  };
  for (const auto& c : cases) {
    fake::Reset();
    ExpectRejected(c.file, c.what);
  }
}

TEST_F(ScanTest, ADistributableCutAtEveryLengthIsRejectedAndLeavesNothing) {
  std::string file = Distributable({MakeEntry("dir\\a.exe", "program", true), MakeEntry("b.txt", "data")});
  // Stops one short of the full length, because the whole file is valid.
  for (size_t length = 0; length < file.size(); ++length) {
    fake::Reset();
    ExpectRejected(file.substr(0, length), "cut at " + std::to_string(length));
  }
}

// A read that meets the end of the file succeeds with fewer bytes and sets no error, so the last
// error may still hold 183. The stub must report 193 instead.
TEST_F(ScanTest, AShortReadIsNeverReportedWithAStaleCode) {
  std::string one = Distributable({MakeEntry("a.exe", "abc", true)});
  fake::Sys().lastError = 183;  // left over from an earlier successful call
  ExpectRejected(one.substr(0, one.size() - 3), "a cut-off terminator");
}

TEST_F(ScanTest, TheWindowIsServicedAfterEveryEntryHeader) {
  std::string file = Distributable({MakeEntry("a.exe", "1", true), MakeEntry("b", "2"), MakeEntry("c", "3")});
  fake::PutFile(kSelf, file);
  OpenSelfFile();
  // Forgets the calls made so far, so only the search and the scan are counted: one pump for each
  // entry, none for the terminator.
  fake::Sys().calls.clear();
  ScanPayload(FindPayloadStart());
  int pumps = 0;
  for (const auto& c : fake::Sys().calls) pumps += c.op == "PeekMessage";
  EXPECT_EQ(pumps, 3);
}

TEST_F(ScanTest, ARefusedReadReportsTheSystemsCode) {
  // The third read falls among the seven reads of the executable headers.
  fake::Sys().faults.push_back({"ReadFile", 3, 23});
  fake::Sys().messages[23] = "Data error (cyclic redundancy check).\r\n";
  EXPECT_EQ(RunWith(Distributable({MakeEntry("a.exe", "abc", true)})), 0xFFFFFFFFu);
  ASSERT_EQ(fake::Sys().boxes.size(), 1u);
  EXPECT_EQ(fake::Sys().boxes[0].text, MessageFor(kSelf, 23));
}

}  // namespace
