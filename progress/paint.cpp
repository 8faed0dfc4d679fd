// What the progress window shows: the credit line, two lines of text in the
// system's language, and the bar with its percentage drawn in two colour schemes.
#include "progress/progress.h"
#include "run/run.h"

namespace {

// The two lines of each language row in UTF-8, each ending with a NUL, row after row.
// They are widened for the wide text functions, so every row reads right whatever
// the system's code page. A line's trailing full stops are stored as one byte, their
// number (1 to 8), and drawn out at paint time.
#define DOTS3 "\3"
#define DOTS6 "\6"
#define DOTS8 "\10"
constexpr char kRowLines[] =
    "Initializing" DOTS3 "\0" "Please wait" DOTS3 "\0"
    "初始化中" DOTS6 "\0" "请稍等" DOTS8 "\0"
    "初始化中" DOTS6 "\0" "請稍等" DOTS8 "\0"
    "Inicializace\0" "Čekejte prosím" DOTS3 "\0"
    "Initialisierung\0" "Bitte warten" DOTS3 "\0"
    "Initialisation\0" "Attendez, s’il vous plaît" DOTS3 "\0"
    "Inizializzazione\0" "Attendere prego" DOTS3 "\0"
    "Initialiseren\0" "Even geduld alstublieft" DOTS3 "\0"
    "Настройка\0" "Подождите пожалуйста" DOTS3 "\0"
    "Inicializando" DOTS3 "\0" "Espere, por favor" DOTS3 "\0"
    "Inicializando" DOTS3 "\0" "Aguarde" DOTS3 "\0"
    "Inicjalizacja" DOTS3 "\0" "Proszę czekać" DOTS3 "\0"
    "初期化中" DOTS3 "\0" "お待ちください" DOTS3 "\0"
    "초기화 중" DOTS3 "\0" "잠시 기다려 주십시오" DOTS3 "\0"
    "Başlatılıyor" DOTS3 "\0" "Lütfen bekleyin" DOTS3 "\0"
    "Ініціалізація" DOTS3 "\0" "Зачекайте, будь ласка" DOTS3 "\0"
    "Initierar" DOTS3 "\0" "Vänta" DOTS3;

// Which user interface languages each row is for, and the character set of its fonts
// (so that the font mapper picks a face that has the row's glyphs on any system that
// has one). A language identifier holds the primary language in its low 10 bits and
// the sublanguage above them. A row is for the primary language in the low 6 bits of
// its key and, when the key's high 2 bits are not 0, only for the sublanguages that
// have one of those bits set: Traditional Chinese is written in the odd ones (Taiwan 1,
// Hong Kong 3, Macao 5, and 0x1F, Traditional Chinese itself), Simplified in the even
// ones. A later row that matches wins; a language that none matches, English among
// them, gets row 0.
struct LanguageRow {
  u8 language, charset;
};
constexpr u8 kAnsi = 0, kShiftJis = 128, kHangul = 129, kGb2312 = 134, kBig5 = 136, kTurkish = 162,
             kCyrillic = 204, kEastEurope = 238;
constexpr u8 kOddSublanguages = 1 << 6;
constexpr LanguageRow kLanguageRows[] = {
    {0x00, kAnsi},                         // English
    {0x04, kGb2312},                       // Chinese, Simplified
    {0x04 | kOddSublanguages, kBig5},      // Chinese, Traditional
    {0x05, kEastEurope},                   // Czech
    {0x07, kAnsi},                         // German
    {0x0C, kAnsi},                         // French
    {0x10, kAnsi},                         // Italian
    {0x13, kAnsi},                         // Dutch
    {0x19, kCyrillic},                     // Russian
    {0x0A, kAnsi},                         // Spanish
    {0x16, kAnsi},                         // Portuguese
    {0x15, kEastEurope},                   // Polish
    {0x11, kShiftJis},                     // Japanese
    {0x12, kHangul},                       // Korean
    {0x1F, kTurkish},                      // Turkish
    {0x22, kCyrillic},                     // Ukrainian
    {0x1D, kAnsi},                         // Swedish
};
constexpr i32 kRows = sizeof kLanguageRows / sizeof *kLanguageRows;

// The number of NUL bytes among the first size bytes of text.
constexpr i32 NulCount(const char* text, i32 size) {
  i32 count = 0;
  for (i32 i = 0; i < size; ++i) count += text[i] == 0;
  return count;
}
static_assert(NulCount(kRowLines, sizeof kRowLines) == 2 * kRows, "two lines for every row");

// The first line of the language row; the second follows its NUL.
const char* RowLines(i32 row) {
  const char* text = kRowLines;
  for (i32 skip = 2 * row; skip > 0; --skip) text += ZeroTerminatedLength(text) + 1;
  return text;
}

// The build's own two lines, when it gave them, stand for every row.
bool GivenWindowText() { return LaunchFields >> payload::kLaunchWindowText & 1; }

// The most UTF-16 units a text line or the credit is drawn with.
constexpr i32 kLineUnits = payload::kCreditBufferSize;

constexpr i32 kColorActiveCaption = 2, kColorWindow = 5, kColorWindowText = 8, kColorBtnFace = 15,
              kColorGrayText = 17;
constexpr u32 kEdgeRaised = 5, kEdgeSunken = 10;
constexpr Rect kWindowRect = {0, 0, 320, 96};
constexpr Rect kBarFrame = {14, 58, 306, 82};
constexpr i32 kBarLeft = 16, kBarTop = 60, kBarRight = 304, kBarBottom = 80, kBarInsideWidth = 288;

void UseColours(DeviceContext dc, i32 background, i32 text) {
  os::SetBkColor(dc, os::GetSysColor(background));
  os::SetTextColor(dc, os::GetSysColor(text));
}

void DrawLabelIn(DeviceContext dc, Rect part, i32 x, const WideChar* label, i32 length, i32 background, i32 text) {
  UseColours(dc, background, text);
  os::ExtTextOutOpaqueClipped(dc, x, 62, &part, label, length);
}

// Draws a UTF-8 line of text at (16, y), its trailing full stops drawn out (the rows are
// short, so they always fit); a line that cannot be widened draws nothing.
void DrawLine(DeviceContext dc, i32 y, const char* line) {
  WideChar wide[kLineUnits];
  i32 length = i32(os::WidenUtf8(line, wide, kLineUnits)) - 1;
  if (length > 0 && wide[length - 1] < 9)
    for (i32 dots = wide[--length]; dots > 0; --dots) wide[length++] = '.';
  os::TextOut(dc, 16, y, wide, length > 0 ? length : 0);
}

}  // namespace

void ChooseLanguage() {
  u32 language = os::GetUserUiLanguage();
  i32 chosen = 0;
  for (i32 row = 1; row < kRows; ++row) {
    u32 key = kLanguageRows[row].language, sublanguages = key >> 6;
    if ((language & 0x3FF) == (key & 0x3F) && (sublanguages == 0 || (language >> 10 & sublanguages))) chosen = row;
  }
  LanguageIndex = u8(chosen);
}

u8 TextCharset() { return GivenWindowText() ? WindowText[0] : kLanguageRows[LanguageIndex].charset; }

float ProgressFraction(i32 done, i32 total) {
  if (total == 0) return 0;
  // Stored once, so the quotient is rounded to single precision exactly once.
  volatile float fraction = float(double(done) / double(total));
  return fraction;
}

i32 PercentLabel(float fraction, WideChar* label) {
  double product = 100.0 * double(fraction);
  // Truncating product ± 0.5 rounds halves away from zero, in one conversion.
  i64 n = i64(product + (product < 0 ? -0.5 : 0.5));
  char full[24];
  i32 length = 0;
  if (n < 0) full[length++] = '-';
  length += DecimalDigits(n < 0 ? u64(-n) : u64(n), full + length);
  full[length++] = ' ';
  full[length++] = '%';
  if (length > 5) length = 5;
  for (i32 i = 0; i < length; ++i) label[i] = WideChar(full[i]);
  return length;
}

i32 BarWidth(float fraction) { return i32(double(kBarInsideWidth) * double(fraction)); }

i32 PaintProgress() {
  PaintRecord paint;
  DeviceContext dc = os::BeginPaint(ProgressWindow, &paint);
  os::SelectFont(dc, TextFont);
  float fraction = ProgressFraction(DoneBytes, TotalBytes);
  WideChar label[5];
  i32 labelLength = PercentLabel(fraction, label);
  i32 filled = kBarLeft + BarWidth(fraction);
  i32 labelX = kBarLeft + (kBarInsideWidth - os::GetTextExtent(dc, label, labelLength).cx) / 2;
  DrawLabelIn(dc, {kBarLeft, kBarTop, filled, kBarBottom}, labelX, label, labelLength, kColorActiveCaption,
              kColorWindow);
  DrawLabelIn(dc, {filled, kBarTop, kBarRight, kBarBottom}, labelX, label, labelLength, kColorWindow,
              kColorActiveCaption);

  // A refresh of the bar leaves only the bar's inside to paint: the rest would be
  // clipped away, and under Wine each text and edge call costs its time even then,
  // once per chunk. Any other paint draws it all; nothing drawn overlaps, so the
  // bar may come first.
  const Rect& due = paint.paint;
  if (!BytesEqual(reinterpret_cast<const char*>(&due), reinterpret_cast<const char*>(&kBarInside), sizeof due)) {
    UseColours(dc, kColorBtnFace, kColorWindowText);
    const char* init = GivenWindowText() ? reinterpret_cast<const char*>(WindowText + 1) : RowLines(LanguageIndex);
    DrawLine(dc, 12, init);
    DrawLine(dc, 32, init + ZeroTerminatedLength(init) + 1);

    os::SelectFont(dc, SmallFont);
    UseColours(dc, kColorBtnFace, kColorGrayText);
    WideChar credit[kLineUnits];
    i32 creditLength = os::LoadString(payload::kCreditTextId, credit, kLineUnits);
    os::TextOut(dc, 312 - os::GetTextExtent(dc, credit, creditLength).cx, 4, credit, creditLength);

    os::DrawEdge(dc, &kWindowRect, kEdgeRaised);
    os::DrawEdge(dc, &kBarFrame, kEdgeSunken);
  }

  os::EndPaint(ProgressWindow, &paint);
  return 0;
}
