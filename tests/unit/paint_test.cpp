/*
 * Checks what the progress window paints and the arithmetic behind it, against a fake system that
 * records the drawing calls. PaintOf creates the window, sets the two byte counters and returns
 * the calls of one paint. The tests compare these by position, so adding or moving a call in the
 * paint shifts the indexes used here. LanguageIndex and the fake's strings must be set before
 * PaintOf, which paints at once.
 */
#include "tests/unit/test_support.h"

using namespace testing_support;

namespace {

class PaintTest : public StubTest {
 protected:
  // The drawing calls of one paint of a window showing done of total bytes.
  std::vector<fake::DrawCall> PaintOf(int32_t done, int32_t total) {
    CreateProgressWindow();
    DoneBytes = done;
    TotalBytes = total;
    // Drops whatever was recorded while the window was created, so index 0 is the first call of
    // this paint.
    fake::Sys().draws.clear();
    EXPECT_EQ(PaintProgress(), 0);
    return fake::Sys().draws;
  }
};

using V = std::vector<int64_t>;

// TextFont is 6 pixels a byte in the double, SmallFont 4; system colours carry their index.
TEST_F(PaintTest, OnePaintDrawsEverythingInOrder) {
  struct Case {
    int32_t done, total;
    std::string label;
    // The bar spans 16 to 304, which is 288 pixels: 3 of 8 fills 108 of them, so the edge lies at
    // 16 + 108 = 124.
    int64_t filled;  // right edge of the filled part
  } cases[] = {{0, 0, "0 %", 16}, {3, 8, "38 %", 124}, {8, 8, "100 %", 304}};
  for (const auto& c : cases) {
    fake::Reset();
    LanguageIndex = 2;
    std::vector<fake::DrawCall> d = PaintOf(c.done, c.total);
    int64_t labelWidth = 6 * int64_t(c.label.size());
    int64_t labelX = 16 + (288 - labelWidth) / 2;
    int64_t n = int64_t(c.label.size());
    // The percentage is drawn twice at the same x with colours 2 and 5 swapped, once for the
    // filled rectangle and once for the rest, so its colour can change within a letter where the
    // bar ends. The credit is right-aligned at 312: 7 bytes of 4 pixels start it at 312 - 28.
    std::vector<fake::DrawCall> expected = {
        {"BeginPaint", {}, ""},
        {"SelectFont", {2}, ""},
        {"SetBkColor", {15}, ""},
        {"SetTextColor", {17}, ""},
        {"GetTextExtent", {7}, "runpack"},
        {"TextOut", {312 - 28, 4, 7}, "runpack"},
        {"SelectFont", {1}, ""},
        {"SetBkColor", {15}, ""},
        {"SetTextColor", {8}, ""},
        {"TextOut", {16, 12, 15}, "Initialisierung"},
        {"TextOut", {16, 32, 15}, "Bitte warten..."},
        {"GetTextExtent", {n}, c.label},
        {"DrawEdge", {0, 0, 320, 96, 5, 15}, ""},
        {"DrawEdge", {14, 58, 306, 82, 10, 15}, ""},
        {"SetBkColor", {2}, ""},
        {"SetTextColor", {5}, ""},
        {"ExtTextOut", {labelX, 62, 6, 16, 60, c.filled, 80, n}, c.label},
        {"SetBkColor", {5}, ""},
        {"SetTextColor", {2}, ""},
        {"ExtTextOut", {labelX, 62, 6, c.filled, 60, 304, 80, n}, c.label},
        {"EndPaint", {}, ""},
    };
    ASSERT_EQ(d.size(), expected.size()) << c.label;
    for (size_t i = 0; i < d.size(); ++i) {
      EXPECT_EQ(d[i].op, expected[i].op) << c.label << " call " << i;
      EXPECT_EQ(d[i].values, expected[i].values) << c.label << " call " << i << " " << d[i].op;
      EXPECT_EQ(d[i].text, expected[i].text) << c.label << " call " << i;
    }
  }
}

// With no strings the credit measures 0 wide, so the call is still made, at x 312 with length 0.
TEST_F(PaintTest, AMissingCreditDrawsNothingAtTheRightEdge) {
  fake::Sys().strings.clear();
  std::vector<fake::DrawCall> d = PaintOf(0, 0);
  EXPECT_EQ(d[5].op, "TextOut");
  EXPECT_EQ(d[5].values, (V{312, 4, 0}));
}

// The label rounds while the bar cuts off: 199 of 200 is 99.5, shown as 100 %, but 286.56 pixels
// become 286. 1 of 200 shows 0 % because 0.005 in single precision lies just below half a percent.
// As a float 2^27 - 1 becomes 2^27, so that bar is already full. A total of 0 gives 0.
TEST_F(PaintTest, LabelAndBarFollowTheSinglePrecisionFraction) {
  struct Case {
    int32_t done, total;
    std::string label;
    int width;
  } cases[] = {
      {1, 8, "13 %", 36},   {3, 8, "38 %", 108},  {5, 8, "63 %", 180},    {7, 8, "88 %", 252},
      {1, 3, "33 %", 96},   {2, 3, "67 %", 192},  {1, 200, "0 %", 1},     {199, 200, "100 %", 286},
      {(1 << 27) - 1, 1 << 27, "100 %", 288},     {8, 8, "100 %", 288},   {0, 0, "0 %", 0},
      {5, 0, "0 %", 0},     {0, 5, "0 %", 0},
  };
  for (const auto& c : cases) {
    float fraction = ProgressFraction(c.done, c.total);
    char label[5];
    int length = PercentLabel(fraction, label);
    EXPECT_EQ(std::string(label, size_t(length)), c.label) << c.done << "/" << c.total;
    EXPECT_EQ(BarWidth(fraction), c.width) << c.done << "/" << c.total;
  }
}

TEST_F(PaintTest, LabelsOutsideTheUsualRangeAreCutToFiveBytes) {
  char label[5];
  // 1234.5 rounds to 1235, and "1235 %" would need six bytes, so the percent sign is dropped.
  EXPECT_EQ(std::string(label, size_t(PercentLabel(12.345f, label))), "1235 ");
  EXPECT_EQ(std::string(label, size_t(PercentLabel(-0.5f, label))), "-50 %");
  EXPECT_EQ(std::string(label, size_t(PercentLabel(-0.0051f, label))), "-1 %");
  EXPECT_EQ(std::string(label, size_t(PercentLabel(-0.005f, label))), "0 %");  // just below a half
}

// Only the low byte counts: 0x0407, 0x0807 and 0xFF07 all give row 2. Taking the low ten bits, as
// Windows does for the primary language, would turn 0xFF07 into 0x307 and miss the row.
TEST_F(PaintTest, TheLanguageRowFollowsTheLowEightBitsOfTheSystemLanguage) {
  struct Case {
    u16 langId;
    int row;
  } cases[] = {
      {0x0405, 1}, {0x0407, 2}, {0x0807, 2}, {0x0C07, 2}, {0x040C, 3}, {0x080C, 3}, {0x0410, 4},
      {0x0810, 4}, {0x0413, 5}, {0x0813, 5}, {0x0419, 6}, {0x0409, 0}, {0x0804, 0}, {0x0404, 0},
      {0x0411, 0}, {0x0000, 0}, {0xFF07, 2},
  };
  for (const auto& c : cases) {
    fake::Reset();
    fake::Sys().langId = c.langId;
    ChooseLanguage();
    EXPECT_EQ(LanguageIndex, c.row) << std::hex << c.langId;
  }
}

TEST_F(PaintTest, EveryRowIsDrawnByteForByte) {
  struct Case {
    std::string init, wait;
  } rows[] = {
      {"\xB3\xF5\xCA\xBC\xBB\xAF\xD6\xD0......", "\xC7\xEB\xC9\xD4\xB5\xC8........"},
      {"Inicializace", "\xC8\x65\x6B\x65\x6A\x74\x65\x20\x70\x72\x6F\x73\xED\x6D\x2E\x2E\x2E"},
      {"Initialisierung", "Bitte warten..."},
      {"Initialisation",
       "\x41\x74\x74\x65\x6E\x64\x65\x7A\x2C\x20\x73\x92\x69\x6C\x20\x76\x6F\x75\x73\x20\x70\x6C\x61\xEE\x74\x2E\x2E\x2E"},
      {"Inizializzazione", "Attendere prego..."},
      {"Initialiseren", "Even geduld alstublieft..."},
      {"\xCD\xE0\xF1\xF2\xF0\xEE\xE9\xEA\xE0",
       "\xCF\xEE\xE4\xEE\xE6\xE4\xE8\xF2\xE5\x20\xEF\xEE\xE6\xE0\xEB\xF3\xE9\xF1\xF2\xE0\x2E\x2E\x2E"},
  };
  // Byte counts kept apart from the texts, so that a mistyped escape above is noticed as well.
  const size_t lengths[][2] = {{14, 14}, {12, 17}, {15, 15}, {14, 28}, {16, 18}, {13, 26}, {9, 23}};
  for (int row = 0; row < 7; ++row) {
    fake::Reset();
    LanguageIndex = u8(row);
    std::vector<fake::DrawCall> d = PaintOf(0, 0);
    EXPECT_EQ(d[9].text, rows[row].init) << row;
    EXPECT_EQ(d[10].text, rows[row].wait) << row;
    EXPECT_EQ(d[9].text.size(), lengths[row][0]) << row;
    EXPECT_EQ(d[10].text.size(), lengths[row][1]) << row;
    EXPECT_EQ(d[10].values[2], int64_t(lengths[row][1])) << row;
  }
}

}  // namespace
