// The one check, before anything is written, that the working folder's drive
// has room for the payload, and the size texts of its message.
#include "archive/archive.h"
#include "run/run.h"

namespace {

// The units by their power of 1024; a unit shows as many decimals as its power.
constexpr char kUnitNames[][4] = {" B", " kB", " MB", " GB", " TB"};
constexpr int kLargestPower = 4;
constexpr int kSignificantDigits = 18;

// Adds one to the decimal number in digits[0..count), carrying leftwards;
// returns true when the carry runs out of the left end.
bool RoundUp(char* digits, int count) {
  for (int i = count - 1; i >= 0; --i) {
    if (digits[i] != '9') {
      ++digits[i];
      return false;
    }
    digits[i] = '0';
  }
  return true;
}

// Rounds digits to keep digits[0..keep) by ties-to-even; the rest become zeros.
void RoundToEven(char* digits, int count, int keep) {
  if (keep >= count) return;
  bool above = digits[keep] > '5';
  bool tie = digits[keep] == '5';
  for (int i = keep + 1; i < count && tie; ++i)
    if (digits[i] != '0') above = true, tie = false;
  bool odd = keep > 0 && (digits[keep - 1] - '0') % 2 == 1;
  for (int i = keep; i < count; ++i) digits[i] = '0';
  if (above || (tie && odd)) {
    if (RoundUp(digits, keep) && keep > 0) digits[0] = '1';  // only reached with a leading zero kept
  }
}

}  // namespace

void ReadDecimalSeparator() {
  char separator = os::GetDecimalSeparator();
  DecimalSeparator = separator ? separator : '.';
}

void FormatSize(i64 bytes, Text& text) {
  // The whole units, and the bits shifted out of them as a fraction of a unit with
  // its point above bit 40, which no power needs more than (fixed shifts are cheap
  // on a 32-bit machine, and variable ones dear).
  u64 whole = bytes < 0 ? u64(0) - u64(bytes) : u64(bytes), fraction = 0;
  int power = 0;
  for (; power < kLargestPower && whole >= 1024; ++power) {
    fraction = fraction >> 10 | (whole & 1023) << 30;
    whole >>= 10;
  }
  const int shift = 10 * power, decimals = power;
  // The exact value: the integer digits (with a leading zero for carries),
  // then exactly shift fraction digits, since 1 / 2^k has k decimals.
  char digits[1 + 20 + 40 + 1];
  int count = 0;
  digits[count++] = '0';
  count += DecimalDigits(whole, digits + count);
  int point = count;
  constexpr u64 kFractionBits = (u64(1) << 40) - 1;
  for (int i = 0; i < shift; ++i) {
    fraction *= 10;
    digits[count++] = char('0' + (fraction >> 40));
    fraction &= kFractionBits;
  }
  digits[count++] = '0';  // a digit to cut when there are no fraction digits
  int firstSignificant = 0;
  while (firstSignificant < count && digits[firstSignificant] == '0') ++firstSignificant;
  RoundToEven(digits, count, firstSignificant + kSignificantDigits);
  int kept = point + decimals;
  if (digits[kept] >= '5') RoundUp(digits, kept);

  TextClear(text);
  if (bytes < 0) TextAppendByte(text, '-');
  int start = digits[0] == '0' && point > 1 ? 1 : 0;
  TextAppend(text, digits + start, point - start);
  if (decimals > 0) {
    TextAppendByte(text, DecimalSeparator);
    TextAppend(text, digits + point, decimals);
  }
  TextAppendZ(text, kUnitNames[power]);
}

namespace {

enum class RootKind { DriveLetter, Share, None };

// The root whose free space counts for the working folder: "C:\" for a drive
// letter (upper-cased), "\\server\share\" for a network share.
RootKind WorkFolderRoot(Text& root) {
  const char* folder = TextBytes(WorkFolder);
  if (WorkFolder.length >= 2 && folder[1] == ':') {
    TextAppendByte(root, folder[0] >= 'a' && folder[0] <= 'z' ? char(folder[0] - 32) : folder[0]);
    TextAppendZ(root, ":\\");
    return RootKind::DriveLetter;
  }
  if (WorkFolder.length > 2 && folder[0] == '\\' && folder[1] == '\\') {
    i32 separators = 0, end = 2;
    for (; end < WorkFolder.length && separators < 2; end = CharEnd(folder, end))
      if (folder[end] == '\\') ++separators;  // a whole character where one starts
    TextAppend(root, folder, end);
    return RootKind::Share;
  }
  return RootKind::None;
}

// The bytes free to the current user there, or -1 when the query fails. The
// drive number of a letter is its distance from A plus one, modulo 256; 0
// (the letter before A) asks for the current drive.
i64 QueryFreeBytes(const Text& root, RootKind kind) {
  bool currentDrive = kind == RootKind::DriveLetter && u8(u8(TextBytes(root)[0]) - 'A' + 1) == 0;
  i64 freeBytes = -1;
  if (!os::GetFreeBytes(currentDrive ? nullptr : TextBytes(root), &freeBytes)) return -1;
  return freeBytes;
}

[[noreturn]] void ReportTooLittleRoom(const Text& root, i64 freeBytes) {
  Text message{}, size{};
  TextAppend(message, TextBytes(root), root.length);
  TextAppendZ(message, "   (");
  FormatSize(freeBytes, size);
  TextAppend(message, TextBytes(size), size.length);
  TextAppendByte(message, '<');
  FormatSize(TotalBytes, size);
  TextAppend(message, TextBytes(size), size.length);
  TextAppendByte(message, ')');
  FinishRun(TextBytes(message), kErrorDiskFull);
}

}  // namespace

// A share whose free space cannot be asked, or a folder with no root at all,
// is not held up: a real lack of room still shows as a failed write.
void CheckFreeSpace() {
  Text root{};
  RootKind kind = WorkFolderRoot(root);
  if (kind != RootKind::None) {
    i64 freeBytes = QueryFreeBytes(root, kind);
    bool unknownShare = kind == RootKind::Share && freeBytes < 0;
    if (i64(TotalBytes) > freeBytes && !unknownShare) {
      // Too little room for the cache's folder: the run goes on as one without it.
      if (LeaveCacheFolder()) {
        TextRelease(root);
        CreateWorkFolder();
        CheckFreeSpace();
        return;
      }
      ReportTooLittleRoom(root, freeBytes);
    }
  }
  TextRelease(root);
}
