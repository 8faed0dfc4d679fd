// Growable 8-bit texts for paths and lists. Bytes are kept as given (in the
// texts' code page, see platform.h; positions are byte positions) and always
// followed by a NUL byte, so a text can be handed to the system as it stands.
#pragma once

#include "platform/platform.h"

struct Text {
  char* bytes;
  i32 length;
  i32 capacity;
};

// The text's bytes, NUL-terminated ("" while nothing was ever stored).
const char* TextBytes(const Text& text);
void TextClear(Text& text);
void TextAppend(Text& text, const char* bytes, i32 length);
void TextAppendZ(Text& text, const char* zeroTerminated);
void TextAppendByte(Text& text, char byte);
void TextAssign(Text& text, const Text& from);
// Lengthens the text by count bytes and returns where they go.
char* TextExtend(Text& text, i32 count);
// Cuts the text to its first length bytes.
void TextTruncate(Text& text, i32 length);
void TextRelease(Text& text);

// Writes value in decimal, most significant digit first (at most 20); returns the count.
i32 DecimalDigits(u64 value, char* digits);
// Appends value in decimal.
void TextAppendDecimal(Text& text, u64 value);

i32 ZeroTerminatedLength(const char* text);
// True for the "." and ".." that a folder listing gives for the folder and its parent.
inline bool IsDotEntry(const char* name) { return name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])); }
bool BytesEqual(const char* a, const char* b, i32 length);
// Copies count bytes front to back, so a block may also move towards the front over itself.
void CopyBytes(void* to, const void* from, i32 count);

// Where the character that starts at text + pos ends: double-byte characters
// of an ANSI code page count as one.
i32 CharEnd(const char* text, i32 pos);
// Where the text's last backslash that is a character by itself ends (or its last such
// backslash or colon, with colons); 0 when there is none.
i32 LastSeparatorEnd(const char* text, i32 length, bool colons);
// The position of the text's last backslash that is a character by itself; 0 when there is none.
i32 LastBackslash(const char* text, i32 length);
// True when the text's last byte is a backslash that is a character by itself.
bool EndsWithBackslash(const char* text, i32 length);
void EnsureTrailingBackslash(Text& text);
void RemoveTrailingBackslash(Text& text);

// True when the two NUL-terminated wide texts are the same.
bool WideEqual(const WideChar* a, const WideChar* b);
// True when wide went into text (size bytes) in the texts' code page and comes back from it unchanged.
bool NarrowExactly(const WideChar* wide, char* text, u32 size);
// Writes the wide path into text (size bytes) in the texts' code page: the path itself when
// it converts back unchanged, else its short (8.3) form when that one does; true then.
// Otherwise text gets a lossy form, for display only, and the result is false.
bool ExactTextPath(const WideChar* path, char* text, u32 size);
