// Reading distributables back, and telling exactly where a damaged one breaks.
// The damaged files are made here from a good one.
#include <gtest/gtest.h>

#include "pack/packer.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using packtest::Bytes;

class ReadTest : public packtest::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    stub = packtest::MakeStub();
    runpack::Entry a;
    a.name = "app.exe";
    a.data = packtest::ToBytes("program bytes");
    a.fileDateTime = 0x52CF528F;
    a.run = true;
    runpack::Entry b;
    b.name = "dir\\data.bin";
    b.data = Bytes(1000, 0xAB);
    b.fileDateTime = 0x52CF528F;
    b.attributes = 0x21;
    entries = {a, b};
    good = stub;
    const Bytes p = runpack::EncodePayload(entries);
    good.insert(good.end(), p.begin(), p.end());
    second = stub.size() + runpack::RecordSize(7, 13);
    terminator = second + runpack::RecordSize(12, 1000);
  }

  // Writes the bytes and reads them; the error message, or "" when read.
  std::string ReadError(const Bytes& bytes) {
    const fs::path file = dir / "damaged.exe";
    packtest::WriteFileBytes(file, bytes);
    try {
      runpack::ReadDistributable(file);
      return "";
    } catch (const runpack::Error& e) {
      return e.what();
    }
  }

  runpack::Distributable Read(const Bytes& bytes) {
    const fs::path file = dir / "read.exe";
    packtest::WriteFileBytes(file, bytes);
    return runpack::ReadDistributable(file);
  }

  Bytes stub, good;
  std::vector<runpack::Entry> entries;
  std::size_t second = 0, terminator = 0;  // offsets of the second record and of the terminator
};

TEST_F(ReadTest, GivesEveryFieldOfEveryEntry) {
  const runpack::Distributable d = Read(good);
  EXPECT_EQ(d.fileSize, good.size());
  EXPECT_EQ(d.payloadStart, stub.size());
  EXPECT_EQ(d.terminatorOffset, terminator);
  ASSERT_EQ(d.entries.size(), 2u);
  EXPECT_EQ(d.entries[0].offset, stub.size());
  EXPECT_EQ(d.entries[0].dataOffset, stub.size() + 17 + 7);
  EXPECT_EQ(d.entries[0].name, "app.exe");
  EXPECT_EQ(d.entries[0].header.RunFlag, 1);
  EXPECT_EQ(d.entries[0].header.DataSize, 13);
  EXPECT_EQ(d.entries[1].offset, second);
  EXPECT_EQ(d.entries[1].name, "dir\\data.bin");
  EXPECT_EQ(d.entries[1].header.FileAttributes, 0x21u);
  EXPECT_EQ(d.entries[1].header.FileDateTime, 0x52CF528Fu);
  for (const auto& e : d.entries) EXPECT_EQ(e.storedChecksum, e.computedChecksum);
  EXPECT_TRUE(runpack::FindProblems(d, 1252).empty());
}

TEST_F(ReadTest, EveryTruncationOfThePayloadIsAnError) {
  for (std::size_t length = stub.size(); length < good.size(); ++length) {
    const std::string error = ReadError(Bytes(good.begin(), good.begin() + std::ptrdiff_t(length)));
    EXPECT_FALSE(error.empty()) << "cut to " << length << " bytes was read";
  }
}

struct Damage {
  const char* what;
  std::function<void(Bytes&, std::size_t second, std::size_t terminator)> apply;
  const char* because;
};
void PrintTo(const Damage& c, std::ostream* os) { *os << c.what; }

class DamagedPayload : public ReadTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedPayload, NamesWhatAndWhere) {
  Bytes bytes = good;
  GetParam().apply(bytes, second, terminator);
  const std::string error = ReadError(bytes);
  EXPECT_NE(error.find(GetParam().because), std::string::npos) << GetParam().what << ": \"" << error << "\"";
}

void Put32(Bytes& b, std::size_t at, std::uint32_t v) { payload::WriteU32(b.data() + at, v); }

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedPayload,
    ::testing::Values(
        Damage{"no payload at all", [](Bytes& b, auto, auto) { b.resize(0x400); }, "holds no runpack payload"},
        Damage{"not an executable", [](Bytes& b, auto, auto) { b[0x80] = 'X'; }, "not a Windows executable"},
        Damage{"image longer than the file",
               [](Bytes& b, auto, auto) { Put32(b, 0x80 + 24 + 0xE0 + 16, 0x7FFF0000); }, "truncated"},
        Damage{"terminator missing, last record ends the file",
               [](Bytes& b, auto, std::size_t t) { b.resize(t); }, "no terminator record"},
        Damage{"terminator cut short", [](Bytes& b, auto, std::size_t t) { b.resize(t + 9); },
               "entry 3 at offset 2098: the file ends inside its header (9 of 17 bytes)"},
        Damage{"second header cut short", [](Bytes& b, std::size_t s, auto) { b.resize(s + 16); },
               "entry 2 at offset 1065: the file ends inside its header"},
        Damage{"negative name length", [](Bytes& b, std::size_t s, auto) { Put32(b, s + 1, 0xFFFFFFFF); },
               "entry 2 at offset 1065: negative name length -1"},
        Damage{"negative data size", [](Bytes& b, std::size_t s, auto) { Put32(b, s + 5, 0x80000000); },
               "entry 2 at offset 1065: negative data size"},
        Damage{"data past the end", [](Bytes& b, std::size_t s, auto) { Put32(b, s + 5, 1000 + 18); },
               "entry 2 at offset 1065: the record needs 1051 bytes but the file has only 1050 left"},
        Damage{"first name length past the end", [](Bytes& b, auto, auto) { Put32(b, 0x400 + 1, 0x7FFFFFFF); },
               "entry 1 at offset 1024"}));

TEST_F(ReadTest, ChecksumMismatchesAreProblemsNamingTheEntry) {
  for (const std::size_t at : {second + 17 + 1 /* name */, second + 17 + 12 + 999 /* last data byte */,
                               terminator - 1 /* the checksum itself */}) {
    Bytes bytes = good;
    bytes[at] ^= 0x40;
    const std::vector<std::string> problems = runpack::FindProblems(Read(bytes), 1252);
    ASSERT_EQ(problems.size(), 1u) << "byte " << at;
    EXPECT_NE(problems[0].find("entry 2 at offset 1065"), std::string::npos) << problems[0];
    EXPECT_NE(problems[0].find("checksum mismatch"), std::string::npos) << problems[0];
  }
}

TEST_F(ReadTest, PayloadsTheStubWouldRefuseAreProblems) {
  runpack::Entry empty;
  empty.name = "empty.txt";
  runpack::Entry escape;
  escape.name = "..\\evil.exe";
  escape.data = {1};
  struct Case {
    const char* what;
    std::vector<runpack::Entry> entries;
    const char* because;
  };
  for (const Case& c : {Case{"no run flag", {entries[1]}, "no entry is marked as the program to run"},
                        Case{"no data", {empty}, "no entry holds any data"},
                        Case{"a name leaving the folder", {escape}, "leads outside"}}) {
    Bytes bytes = stub;
    const Bytes p = runpack::EncodePayload(c.entries);
    bytes.insert(bytes.end(), p.begin(), p.end());
    std::string all;
    for (const auto& problem : runpack::FindProblems(Read(bytes), 1252)) all += problem + "\n";
    EXPECT_NE(all.find(c.because), std::string::npos) << c.what << ": " << all;
  }
}

TEST_F(ReadTest, TheTerminatorsFirstByteIsIgnoredAndLaterBytesAreCounted) {
  Bytes bytes = good;
  bytes[terminator] = 0x7F;
  bytes.insert(bytes.end(), {1, 2, 3});
  const runpack::Distributable d = Read(bytes);
  EXPECT_EQ(d.entries.size(), 2u);
  EXPECT_EQ(d.terminatorOffset, terminator);
  EXPECT_EQ(d.bytesAfterTerminator, 3u);
}

TEST_F(ReadTest, AnEntryWithOnlyATimeIsNoTerminator) {
  runpack::Entry timeOnly;
  timeOnly.attributes = 0;
  timeOnly.fileDateTime = 0x00210000;
  Bytes bytes = stub;
  const Bytes p = runpack::EncodePayload({timeOnly, entries[0]});
  bytes.insert(bytes.end(), p.begin(), p.end());
  const runpack::Distributable d = Read(bytes);
  ASSERT_EQ(d.entries.size(), 2u);
  EXPECT_EQ(d.entries[0].header.NameLength, 0);
  EXPECT_EQ(d.entries[1].name, "app.exe");
}

// ---------------------------------------------------------------------------

TEST(FormatAttributes, LettersOrHex) {
  EXPECT_EQ(runpack::FormatAttributes(0x20), "---A");
  EXPECT_EQ(runpack::FormatAttributes(0x21), "R--A");
  EXPECT_EQ(runpack::FormatAttributes(0x27), "RHSA");
  EXPECT_EQ(runpack::FormatAttributes(0x00), "----");
  EXPECT_EQ(runpack::FormatAttributes(0x80), "0x00000080");
  EXPECT_EQ(runpack::FormatAttributes(0x30), "0x00000030");
}

TEST_F(ReadTest, ListingShowsEachEntryAndTheTotals) {
  const std::string listing = runpack::FormatListing(Read(good), 1252);
  EXPECT_EQ(listing,
            "Run        Size  Date       Time      Attributes  Name\n"
            "*            13  2021-06-15 10:20:30  ---A        app.exe\n"
            "           1000  2021-06-15 10:20:30  R--A        dir\\data.bin\n"
            "2 files, 1013 bytes\n"
            "Personality: windowed program (subsystem 0): its program is no Windows executable\n");
}

TEST_F(ReadTest, JsonListingHasEveryField) {
  const std::string json = runpack::FormatListingJson(Read(good), 1252, {});
  for (const char* part :
       {"\"payloadStart\": 1024", "\"name\": \"app.exe\"", "\"nameBytes\": \"6170702e657865\"", "\"run\": true",
        "\"size\": 13", "\"dateTime\": \"2021-06-15 10:20:30\"", "\"attributes\": 33", "\"offset\": 1065",
        "\"name\": \"dir\\\\data.bin\"", "\"checksumOk\": true", "\"files\": 2", "\"bytes\": 1013"})
    EXPECT_NE(json.find(part), std::string::npos) << part << " in\n" << json;
}

}  // namespace
