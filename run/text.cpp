#include "run/text.h"

#include "run/run.h"

namespace {

constexpr i32 kLongestText = 0x3FFFFFFF;

// Texts stay below 2^30 bytes, so that neither a length nor a capacity can wrap.
void Reserve(Text& text, i32 count) {
  // As unsigned, a negative count becomes huge and is refused by the same test.
  if (u32(count) >= u32(kLongestText - text.length)) FailSelfFile(kErrorNotEnoughMemory);
  i32 needed = text.length + count;
  // Strictly less, because the NUL needs one byte beyond the length.
  if (needed < text.capacity) return;
  // Doubling from 64: a need of 200 goes 64, 128, 256. The limit above keeps the result at 2^30 or
  // less, which an i32 holds.
  i32 capacity = text.capacity < 64 ? 64 : text.capacity;
  while (capacity <= needed) capacity *= 2;
  void* grown = text.bytes ? os::ReallocateMemory(text.bytes, u32(capacity)) : os::AllocateMemory(u32(capacity));
  if (!grown) FailSelfFile(kErrorNotEnoughMemory);
  text.bytes = static_cast<char*>(grown);
  text.capacity = capacity;
}

}  // namespace

RUNPACK_OUT_OF_LINE const char* TextBytes(const Text& text) { return text.bytes ? text.bytes : ""; }

void TextClear(Text& text) { TextTruncate(text, 0); }

// The returned pointer holds until the text next grows, since growing may move the buffer.
char* TextExtend(Text& text, i32 count) {
  Reserve(text, count);
  char* tail = text.bytes + text.length;
  text.length += count;
  text.bytes[text.length] = 0;
  return tail;
}

void TextAppend(Text& text, const char* bytes, i32 length) { CopyBytes(TextExtend(text, length), bytes, length); }

void TextAppendZ(Text& text, const char* zeroTerminated) {
  TextAppend(text, zeroTerminated, ZeroTerminatedLength(zeroTerminated));
}

void TextAppendByte(Text& text, char byte) { *TextExtend(text, 1) = byte; }

// Clearing keeps the buffer, so a text that fits the capacity is taken over without asking for
// memory; CreateWorkFolder counts on this. The source has to be another text, as its length is
// read after the clearing.
void TextAssign(Text& text, const Text& from) {
  TextClear(text);
  TextAppend(text, TextBytes(from), from.length);
}

void TextTruncate(Text& text, i32 length) {
  // This also covers a text without a buffer: its length is 0, so the NUL below is not written
  // through a null pointer.
  if (length >= text.length) return;
  text.length = length;
  text.bytes[length] = 0;
}

void TextRelease(Text& text) {
  if (text.bytes) os::FreeMemory(text.bytes);
  text = Text{};
}

// 64-bit division would pull in the compiler's runtime library, so the value is
// divided by ten in two steps of the processor's own division of 64 bits by 32: the
// high half, then its remainder with the low half, whose quotient fits 32 bits.
i32 DecimalDigits(u64 value, char* digits) {
  char reversed[20];
  i32 count = 0;
  u32 high = u32(value >> 32), low = u32(value);
  do {
    u32 remainder = high % 10;
    high /= 10;
#if defined(__i386__) || defined(__x86_64__)
    __asm__("divl %[ten]" : "+a"(low), "+d"(remainder) : [ten] "rm"(10u));
#else
    const u64 rest = u64(remainder) << 32 | low;
    low = u32(rest / 10);
    remainder = u32(rest % 10);
#endif
    reversed[count++] = char('0' + remainder);
  } while ((high | low) != 0);
  for (i32 i = 0; i < count; ++i) digits[i] = reversed[count - 1 - i];
  return count;
}

void TextAppendDecimal(Text& text, u64 value) {
  char digits[20];
  TextAppend(text, digits, DecimalDigits(value, digits));
}

i32 ZeroTerminatedLength(const char* text) {
  i32 n = 0;
  while (text[n]) ++n;
  return n;
}

bool BytesEqual(const char* a, const char* b, i32 length) {
  for (i32 i = 0; i < length; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

void CopyBytes(void* to, const void* from, i32 count) {
  u8* t = static_cast<u8*>(to);
  const u8* f = static_cast<const u8*>(from);
  for (i32 i = 0; i < count; ++i) t[i] = f[i];
}

i32 CharEnd(const char* text, i32 pos) {
  const char* next = os::CharNext(text + pos);
  // CharNext does not move past a NUL; stepping one byte there keeps the scanning loops from
  // standing still.
  return next == text + pos ? pos + 1 : i32(next - text);
}

// No code page has a lead byte below 0x80, so a backslash or colon where a character
// starts is that whole character.
i32 LastSeparatorEnd(const char* text, i32 length, bool colons) {
  i32 end = 0;
  for (i32 pos = 0; pos < length; pos = CharEnd(text, pos))
    if (text[pos] == '\\' || (colons && text[pos] == ':')) end = pos + 1;
  return end;
}

RUNPACK_OUT_OF_LINE i32 LastBackslash(const char* text, i32 length) {
  i32 end = LastSeparatorEnd(text, length, false);
  return end > 0 ? end - 1 : 0;
}

// The backslash that ends where the text ends is its last character.
bool EndsWithBackslash(const char* text, i32 length) {
  return length > 0 && LastSeparatorEnd(text, length, false) == length;
}

void EnsureTrailingBackslash(Text& text) {
  if (!EndsWithBackslash(TextBytes(text), text.length)) TextAppendByte(text, '\\');
}

void RemoveTrailingBackslash(Text& text) {
  if (EndsWithBackslash(TextBytes(text), text.length)) TextTruncate(text, text.length - 1);
}

bool WideEqual(const WideChar* a, const WideChar* b) {
  for (; *a == *b; ++a, ++b)
    if (!*a) return true;
  return false;
}

namespace {

WideChar ShortPath[kWidePathSize];
WideChar RoundTrip[kWidePathSize];

}  // namespace

// True when wide went into text in the ANSI code page and comes back from it unchanged.
bool NarrowExactly(const WideChar* wide, char* text, u32 size) {
  return os::NarrowText(wide, text, size) && os::WidenText(text, RoundTrip, kWidePathSize) && WideEqual(wide, RoundTrip);
}

bool ExactTextPath(const WideChar* path, char* text, u32 size) {
  if (NarrowExactly(path, text, size)) return true;
  u32 length = os::GetShortPathName(path, ShortPath, kWidePathSize);
  if (length > 0 && length < kWidePathSize && NarrowExactly(ShortPath, text, size)) return true;
  if (!os::NarrowText(path, text, size)) text[0] = 0;
  return false;
}
