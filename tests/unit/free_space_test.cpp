/*
 * Checks how byte counts are written and how the room on the target drive is compared with the
 * payload before anything is extracted. The formatting tests call FormatSize directly, after
 * ReadDecimalSeparator has taken the separator from the double. The room tests run the whole stub
 * with a chosen temporary folder and free-space table, then look at the launch, the box and the
 * files left. Both meet in the failure text, which shows the two sizes in this format.
 */
#include "tests/unit/test_support.h"

#include "archive/archive.h"

using namespace testing_support;

namespace {

class FreeSpaceTest : public StubTest {
 protected:
  std::string Format(int64_t bytes) {
    Text t{};
    FormatSize(bytes, t);
    std::string s = TextBytes(t);
    TextRelease(t);
    return s;
  }
};

// The decimals grow with the unit: none for B, one for kB, two for MB, three for GB and four for
// TB. Halves round up in size, so 1280 bytes, 1.25 kB, give 1.3 kB. The unit is chosen before
// rounding, which is why one byte below a MB reads 1024.0 kB and not 1.00 MB.
TEST_F(FreeSpaceTest, SizesUseTheirUnitAndRoundHalvesAwayFromZero) {
  const int64_t KiB = 1024, MiB = KiB << 10, GiB = MiB << 10, TiB = GiB << 10;
  struct Case {
    int64_t bytes;
    std::string dot, comma;
  } cases[] = {
      {0, "0 B", "0 B"},
      {KiB - 1, "1023 B", "1023 B"},
      {KiB, "1.0 kB", "1,0 kB"},
      {KiB + KiB / 4, "1.3 kB", "1,3 kB"},
      {MiB - 1, "1024.0 kB", "1024,0 kB"},
      {MiB, "1.00 MB", "1,00 MB"},
      {2 * MiB + MiB / 8, "2.13 MB", "2,13 MB"},
      {MiB + MiB / 2, "1.50 MB", "1,50 MB"},
      {GiB - 1, "1024.00 MB", "1024,00 MB"},
      {GiB, "1.000 GB", "1,000 GB"},
      {GiB + GiB / 16, "1.063 GB", "1,063 GB"},
      {TiB - 1, "1024.000 GB", "1024,000 GB"},
      {TiB, "1.0000 TB", "1,0000 TB"},
      {-1, "-1 B", "-1 B"},
      {-2048, "-2.0 kB", "-2,0 kB"},
      {INT64_MAX, "8388608.0000 TB", "8388608,0000 TB"},
      {INT64_MIN, "-8388608.0000 TB", "-8388608,0000 TB"},
      {0x7FFFFFFF, "2.000 GB", "2,000 GB"},
  };
  for (char separator : {'.', ','}) {
    fake::Reset();
    fake::Sys().decimalSeparator = separator;
    // The separator is read once and kept by the stub, so it has to be read again after the
    // double's setting changes.
    ReadDecimalSeparator();
    for (const auto& c : cases) EXPECT_EQ(Format(c.bytes), separator == '.' ? c.dot : c.comma) << c.bytes;
  }
}

TEST_F(FreeSpaceTest, EighteenSignificantDigitsComeBeforeTheCut) {
  // One byte below 8000000.00005 TB is 8000000.0000499999996...: taken to 18
  // significant digits that is 8000000.00005000000, whose fifth decimal rounds up.
  EXPECT_EQ(Format(8796093022262975581), "8000000.0001 TB");
  // 10000 bytes less is about 0.000000009 TB less, so the value becomes 8000000.00004999... and
  // the fifth decimal no longer rounds up.
  EXPECT_EQ(Format(8796093022262975581 - 10000), "8000000.0000 TB");
}

TEST_F(FreeSpaceTest, ALocaleWithoutAOneByteSeparatorUsesAFullStop) {
  fake::Sys().decimalSeparator = 0;
  ReadDecimalSeparator();
  EXPECT_EQ(Format(1024), "1.0 kB");
}

struct RoomCase {
  std::string what, temp;
  std::string root;       // the free-space entry of the double, "" for none
  int64_t freeBytes;
  bool runs;              // the extraction goes ahead
  std::string message;    // the subject of the failure otherwise
};

// One byte too few prints as 1.50 MB<1.50 MB, because the comparison uses exact bytes and only the
// text is rounded. A drive that cannot be asked counts as -1 bytes and fails, while a share that
// cannot be asked, or a path without a drive, lets the run go ahead.
TEST_F(FreeSpaceTest, TheDriveMustHoldThePayloadAndEqualIsEnough) {
  const std::string data(3 * 1024 * 1024 / 2, 'x');  // 1.50 MB
  const int64_t total = int64_t(data.size());
  const RoomCase cases[] = {
      {"equal", "C:\\TEMP\\", "C:\\", total, true, ""},
      {"one byte less", "C:\\TEMP\\", "C:\\", total - 1, false, "C:\\   (1.50 MB<1.50 MB)"},
      {"lower-case letter", "d:\\t\\", "D:\\", 1024 * 1024, false, "D:\\   (1.00 MB<1.50 MB)"},
      {"a failing query", "D:\\t\\", "", 0, false, "D:\\   (-1 B<1.50 MB)"},
      {"a share with room", "\\\\srv\\share\\tmp\\", "\\\\srv\\share\\", total, true, ""},
      {"a full share", "\\\\srv\\share\\tmp\\", "\\\\srv\\share\\", 10, false, "\\\\srv\\share\\   (10 B<1.50 MB)"},
      {"a share that cannot be asked", "\\\\srv\\share\\tmp\\", "", 0, true, ""},
      {"no drive at all", "TEMP\\", "", 0, true, ""},
  };
  for (const auto& c : cases) {
    fake::Reset();
    fake::Sys().tempPath = c.temp;
    // The double's table is emptied so that a case with no root makes the query fail instead of
    // finding a default entry.
    fake::Sys().freeBytes.clear();
    if (!c.root.empty()) fake::Sys().freeBytes[c.root] = c.freeBytes;
    fake::PutFolder(c.temp);
    std::string work = c.temp + "~sfx0000001F\\";
    uint32_t code = RunWith(Distributable({MakeEntry("a.exe", data, true)}));
    if (c.runs) {
      EXPECT_EQ(code, 0u) << c.what;
      EXPECT_EQ(fake::Sys().launches.size(), 1u) << c.what;
    } else {
      EXPECT_EQ(code, 0xFFFFFFFFu) << c.what;
      ASSERT_EQ(fake::Sys().boxes.size(), 1u) << c.what;
      EXPECT_EQ(fake::Sys().boxes[0].text, MessageFor(c.message, 112)) << c.what;
      EXPECT_EQ(fake::IndexOfCall("CreateOutputFile"), -1) << c.what << ": nothing is written";
    }
    // The working folder must be gone both after a normal run and after a refused one.
    EXPECT_FALSE(fake::Exists(work)) << c.what;
  }
}

// The temporary path is lower case but the table has only the upper-case root, so the query
// succeeds only if the letter is converted. The single logged call shows that the room is checked
// once for the run.
TEST_F(FreeSpaceTest, TheQueryAsksTheUpperCaseRootOnce) {
  fake::Sys().tempPath = "c:\\temp\\";
  fake::Sys().freeBytes["C:\\"] = 1 << 30;
  RunWith(Distributable({MakeEntry("a.exe", "abc", true)}));
  std::vector<fake::Call> queries = fake::CallsOf("GetFreeBytes");
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].detail, "C:\\");
}

}  // namespace
