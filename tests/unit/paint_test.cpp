#include "tests/unit/test_support.h"

#include <cstdio>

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
// The bar comes first: nothing drawn overlaps, and a refresh of the bar stops after it.
TEST_F(PaintTest, OnePaintDrawsEverythingInOrder) {
  struct Case {
    int32_t done, total;
    std::string label;
    int64_t filled;  // right edge of the filled part
  } cases[] = {{0, 0, "0 %", 16}, {3, 8, "38 %", 124}, {8, 8, "100 %", 304}};
  for (const auto& c : cases) {
    fake::Reset();
    fake::Sys().langId = 0x0407;
    ChooseLanguage();
    std::vector<fake::DrawCall> d = PaintOf(c.done, c.total);
    int64_t labelWidth = 6 * int64_t(c.label.size());
    int64_t labelX = 16 + (288 - labelWidth) / 2;
    int64_t n = int64_t(c.label.size());
    std::vector<fake::DrawCall> expected = {
        {"BeginPaint", {}, ""},
        {"SelectFont", {1}, ""},
        {"GetTextExtent", {n}, c.label},
        {"SetBkColor", {2}, ""},
        {"SetTextColor", {5}, ""},
        {"ExtTextOut", {labelX, 62, 6, 16, 60, c.filled, 80, n}, c.label},
        {"SetBkColor", {5}, ""},
        {"SetTextColor", {2}, ""},
        {"ExtTextOut", {labelX, 62, 6, c.filled, 60, 304, 80, n}, c.label},
        {"SetBkColor", {15}, ""},
        {"SetTextColor", {8}, ""},
        {"TextOut", {16, 12, 15}, "Initialisierung"},
        {"TextOut", {16, 32, 15}, "Bitte warten..."},
        {"SelectFont", {2}, ""},
        {"SetBkColor", {15}, ""},
        {"SetTextColor", {17}, ""},
        {"GetTextExtent", {7}, "runpack"},
        {"TextOut", {312 - 28, 4, 7}, "runpack"},
        {"DrawEdge", {0, 0, 320, 96, 5, 15}, ""},
        {"DrawEdge", {14, 58, 306, 82, 10, 15}, ""},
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

// A refresh leaves only the bar's inside invalid, and only that is drawn; when more of the
// window waits for its paint (a new window, one a box uncovered), the refresh draws it all.
TEST_F(PaintTest, ARefreshDrawsTheBarAloneUnlessMoreOfTheWindowIsDue) {
  struct Case {
    const char* what;
    bool firstPaintDone, uncovered;
    bool whole;
  } cases[] = {
      {"a refresh after the first paint", true, false, false},
      {"a refresh before the first paint", false, false, true},
      {"a refresh after a box uncovered the window", true, true, true},
  };
  for (const Case& c : cases) {
    fake::Reset();
    CreateProgressWindow();
    DoneBytes = 3;
    TotalBytes = 8;
    if (c.firstPaintDone) PumpMessages();
    if (c.uncovered) fake::Sys().windows.at(ProgressWindow).updatePending = true;
    fake::Sys().draws.clear();
    RefreshProgressBar();
    std::vector<std::string> ops;
    for (const fake::DrawCall& d : fake::Sys().draws)
      if (d.op == "TextOut" || d.op == "DrawEdge" || d.op == "ExtTextOut") ops.push_back(d.op);
    const std::vector<std::string> bar = {"ExtTextOut", "ExtTextOut"};
    const std::vector<std::string> all = {"ExtTextOut", "ExtTextOut", "TextOut", "TextOut", "TextOut", "DrawEdge", "DrawEdge"};
    EXPECT_EQ(ops, c.whole ? all : bar) << c.what;
    EXPECT_FALSE(fake::Sys().windows.at(ProgressWindow).updatePending) << c.what << ": the paint validates it all";
  }
}

TEST_F(PaintTest, AMissingCreditDrawsNothingAtTheRightEdge) {
  fake::Sys().strings.clear();
  std::vector<fake::DrawCall> d = PaintOf(0, 0);
  EXPECT_EQ(d[17].op, "TextOut");
  EXPECT_EQ(d[17].values, (V{312, 4, 0}));
}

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
    WideChar label[5];
    int length = PercentLabel(fraction, label);
    EXPECT_EQ(fake::Utf8(std::u16string(label, size_t(length))), c.label) << c.done << "/" << c.total;
    EXPECT_EQ(BarWidth(fraction), c.width) << c.done << "/" << c.total;
  }
}

TEST_F(PaintTest, LabelsOutsideTheUsualRangeAreCutToFiveBytes) {
  WideChar label[5];
  auto labelOf = [&](float fraction) { return fake::Utf8(std::u16string(label, size_t(PercentLabel(fraction, label)))); };
  EXPECT_EQ(labelOf(12.345f), "1235 ");
  EXPECT_EQ(labelOf(-0.5f), "-50 %");
  EXPECT_EQ(labelOf(-0.0051f), "-1 %");
  EXPECT_EQ(labelOf(-0.005f), "0 %");  // just below a half
}

// The row of each user interface language: its two lines as the wide text functions get
// them (in UTF-16, shown here as UTF-8) and the character set of both fonts.
TEST_F(PaintTest, EachLanguageAndSublanguageGetsItsRowAndCharacterSet) {
  struct Row {
    std::string init, wait;
    int charset;
  };
  const Row english{"Initializing...", "Please wait...", 0}, simplified{"初始化中......", "请稍等........", 134},
      traditional{"初始化中......", "請稍等........", 136}, czech{"Inicializace", "Čekejte prosím...", 238},
      german{"Initialisierung", "Bitte warten...", 0}, french{"Initialisation", "Attendez, s’il vous plaît...", 0},
      italian{"Inizializzazione", "Attendere prego...", 0}, dutch{"Initialiseren", "Even geduld alstublieft...", 0},
      russian{"Настройка", "Подождите пожалуйста...", 204}, spanish{"Inicializando...", "Espere, por favor...", 0},
      portuguese{"Inicializando...", "Aguarde...", 0},
      polish{"Inicjalizacja...", "Proszę czekać...", 238}, japanese{"初期化中...", "お待ちください...", 128},
      korean{"초기화 중...", "잠시 기다려 주십시오...", 129}, turkish{"Başlatılıyor...", "Lütfen bekleyin...", 162},
      ukrainian{"Ініціалізація...", "Зачекайте, будь ласка...", 204}, swedish{"Initierar...", "Vänta...", 0};
  struct Case {
    u16 langId;
    const Row& row;
  } cases[] = {
      {0x0409, english},     {0x0809, english},     {0x0000, english},    {0x040E, english},  // Hungarian
      {0x0418, english},  // Romanian
      {0x0423, english},  // Belarusian
      {0x0107, english},  // primary language 0x107, not German: all ten bits count
      {0x0804, simplified},  {0x1004, simplified},  {0x0004, simplified},  // zh-CN, zh-SG, zh-Hans
      {0x0404, traditional}, {0x0C04, traditional}, {0x1404, traditional}, {0x7C04, traditional},  // TW, HK, MO, Hant
      {0x0405, czech},       {0x0407, german},      {0x0807, german},     {0x0C07, german},
      {0x040C, french},      {0x080C, french},      {0x0410, italian},    {0x0810, italian},
      {0x0413, dutch},       {0x0813, dutch},       {0x0419, russian},    {0x0819, russian},
      {0x040A, spanish},     {0x0C0A, spanish},     {0x080A, spanish},    {0x0416, portuguese},
      {0x0816, portuguese},  {0x0415, polish},      {0x0411, japanese},   {0x0412, korean},
      {0x041F, turkish},     {0x0422, ukrainian},   {0x041D, swedish},    {0x081D, swedish},
  };
  for (const auto& c : cases) {
    fake::Reset();
    fake::Sys().langId = c.langId;
    ChooseLanguage();
    std::vector<fake::DrawCall> d = PaintOf(0, 0);
    char which[24];
    std::snprintf(which, sizeof which, "language 0x%04X", unsigned(c.langId));
    ASSERT_EQ(d[11].op, "TextOut") << which;
    EXPECT_EQ(d[11].text, c.row.init) << which;
    EXPECT_EQ(d[12].text, c.row.wait) << which;
    // The lengths are UTF-16 units.
    EXPECT_EQ(d[11].values[2], int64_t(fake::FromUtf8(c.row.init).size())) << which;
    EXPECT_EQ(d[12].values[2], int64_t(fake::FromUtf8(c.row.wait).size())) << which;
    ASSERT_EQ(fake::Sys().fonts.size(), 2u) << which;
    EXPECT_EQ(fake::Sys().fonts[0].charset, c.row.charset) << which;
    EXPECT_EQ(fake::Sys().fonts[1].charset, c.row.charset) << which;
  }
}

// The credit is drawn as the string resource holds it, in UTF-16, whatever the code page.
TEST_F(PaintTest, TheCreditIsDrawnInUtf16) {
  fake::Sys().strings[65441] = "Ünïcode 製品";
  fake::Sys().codePage = 1252;
  std::vector<fake::DrawCall> d = PaintOf(0, 0);
  EXPECT_EQ(d[16].text, "Ünïcode 製品");
  EXPECT_EQ(d[17].text, "Ünïcode 製品");
  EXPECT_EQ(d[17].values, (V{312 - 4 * 10, 4, 10}));
}

// A line that cannot be widened is drawn empty, not with what the buffer held.
TEST_F(PaintTest, ALineThatCannotBeWidenedDrawsNothing) {
  fake::Sys().faults.push_back({"WidenUtf8", 1, 87});
  std::vector<fake::DrawCall> d = PaintOf(0, 0);
  EXPECT_EQ(d[11].values, (V{16, 12, 0}));
  EXPECT_EQ(d[12].text, "Please wait...");
}

}  // namespace
