// What the progress window shows: the credit line, two lines of text in the
// system's language, and the bar with its percentage drawn in two colour schemes.
#include "progress/progress.h"
#include "run/run.h"

namespace {

// The two lines of each language row, each ending with a NUL, row after row.
// Each row is stored in its language's code page and drawn as it stands.
constexpr char kRowLines[] =
    "\xB3\xF5\xCA\xBC\xBB\xAF\xD6\xD0......\0" "\xC7\xEB\xC9\xD4\xB5\xC8........\0"
    "Inicializace\0" "\xC8" "ekejte pros\xED" "m...\0"
    "Initialisierung\0" "Bitte warten...\0"
    "Initialisation\0" "Attendez, s\x92" "il vous pla\xEE" "t...\0"
    "Inizializzazione\0" "Attendere prego...\0"
    "Initialiseren\0" "Even geduld alstublieft...\0"
    "\xCD\xE0\xF1\xF2\xF0\xEE\xE9\xEA\xE0\0"
    "\xCF\xEE\xE4\xEE\xE6\xE4\xE8\xF2\xE5 \xEF\xEE\xE6\xE0\xEB\xF3\xE9\xF1\xF2\xE0...";

// The number of NUL bytes among the first size bytes of text.
constexpr i32 NulCount(const char* text, i32 size) {
  return size == 0 ? 0 : (*text == 0) + NulCount(text + 1, size - 1);
}
static_assert(NulCount(kRowLines, sizeof kRowLines) == 2 * 7, "seven rows of two lines");

// The first line of the language row; the second follows its NUL.
const char* RowLines(i32 row) {
  const char* text = kRowLines;
  for (i32 skip = 2 * row; skip > 0; --skip) text += ZeroTerminatedLength(text) + 1;
  return text;
}

struct LanguageRow {
  u8 primaryLanguage;
  u8 row;
};
constexpr LanguageRow kLanguageRows[] = {{5, 1}, {7, 2}, {12, 3}, {16, 4}, {19, 5}, {25, 6}};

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

void DrawLabelIn(DeviceContext dc, Rect part, i32 x, const char* label, i32 length, i32 background, i32 text) {
  UseColours(dc, background, text);
  os::ExtTextOutOpaqueClipped(dc, x, 62, &part, label, length);
}

}  // namespace

void ChooseLanguage() {
  u8 primary = u8(os::GetSystemDefaultLangId());
  for (const LanguageRow& r : kLanguageRows)
    if (r.primaryLanguage == primary) LanguageIndex = r.row;
}

float ProgressFraction(i32 done, i32 total) {
  if (total == 0) return 0;
  // Stored once, so the quotient is rounded to single precision exactly once.
  volatile float fraction = float(double(done) / double(total));
  return fraction;
}

i32 PercentLabel(float fraction, char* label) {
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
  CopyBytes(label, full, length);
  return length;
}

i32 BarWidth(float fraction) { return i32(double(kBarInsideWidth) * double(fraction)); }

i32 PaintProgress() {
  PaintRecord paint;
  DeviceContext dc = os::BeginPaint(ProgressWindow, &paint);

  os::SelectFont(dc, SmallFont);
  UseColours(dc, kColorBtnFace, kColorGrayText);
  char credit[payload::kCreditBufferSize];
  i32 creditLength = os::LoadString(payload::kCreditTextId, credit, payload::kCreditBufferSize);
  if (creditLength < 0) creditLength = 0;
  os::TextOut(dc, 312 - os::GetTextExtent(dc, credit, creditLength).cx, 4, credit, creditLength);

  os::SelectFont(dc, TextFont);
  UseColours(dc, kColorBtnFace, kColorWindowText);
  const char* init = RowLines(LanguageIndex);
  i32 initLength = ZeroTerminatedLength(init);
  const char* wait = init + initLength + 1;
  os::TextOut(dc, 16, 12, init, initLength);
  os::TextOut(dc, 16, 32, wait, ZeroTerminatedLength(wait));

  float fraction = ProgressFraction(DoneBytes, TotalBytes);
  char label[5];
  i32 labelLength = PercentLabel(fraction, label);
  i32 filled = kBarLeft + BarWidth(fraction);
  i32 labelX = kBarLeft + (kBarInsideWidth - os::GetTextExtent(dc, label, labelLength).cx) / 2;

  os::DrawEdge(dc, &kWindowRect, kEdgeRaised);
  os::DrawEdge(dc, &kBarFrame, kEdgeSunken);
  DrawLabelIn(dc, {kBarLeft, kBarTop, filled, kBarBottom}, labelX, label, labelLength, kColorActiveCaption,
              kColorWindow);
  DrawLabelIn(dc, {filled, kBarTop, kBarRight, kBarBottom}, labelX, label, labelLength, kColorWindow,
              kColorActiveCaption);

  os::EndPaint(ProgressWindow, &paint);
  return 0;
}
