// The payload that a distributable carries after its executable image.
// This header is the whole contract between the stub, which reads the payload,
// and the packer, which writes it. It needs nothing from any library, so the
// stub (built without a C runtime) and the host tools share it unchanged.
//
// A distributable is, back to back:
//   1. the executable image: everything up to PayloadStart, the largest end
//      of any section's raw data (sections without raw data never count);
//   2. one entry record per packaged file:
//        EntryHeader (17 bytes) | name (NameLength bytes, ANSI, or UTF-8 with the
//        names mark of the launch record; backslashes)
//        | data (DataSize bytes) | EntryChecksum (4 bytes)
//   3. one terminator record: 17 bytes shaped like an EntryHeader whose four
//      32-bit fields are 0 (its first byte is never examined).
// All numbers are little-endian; offsets, sizes and the data total fit in a
// signed 32-bit integer, so the whole file stays below 2^31 bytes.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace payload {

typedef unsigned char u8;
typedef unsigned short u16;
typedef int i32;
typedef unsigned int u32;

static_assert(sizeof(u16) == 2 && sizeof(i32) == 4 && sizeof(u32) == 4, "32-bit ints");

// Executable headers: only these fields are consulted to find PayloadStart.
constexpr u16 kDosSignature = 0x5A4D;          // "MZ" at offset 0
constexpr i32 kSignatureOffsetField = 60;      // offset of the "PE\0\0" signature
constexpr i32 kSignatureOffsetWithoutDos = 2;  // where the signature is looked for without "MZ"
constexpr u32 kPeSignature = 0x4550;           // "PE\0\0" read as one 32-bit value
constexpr i32 kNumberOfSectionsOffset = 6;     // from the signature
constexpr i32 kSizeOfOptionalHeaderOffset = 20;
constexpr i32 kSectionTableOffset = 24;        // plus SizeOfOptionalHeader
constexpr i32 kSectionHeaderSize = 40;
constexpr i32 kSizeOfRawDataOffset = 16;       // within a section header
constexpr i32 kPointerToRawDataOffset = 20;
// The optional header's Subsystem field, from the signature: the packer sets
// it, and the stub takes its personality from it.
constexpr i32 kSubsystemOffset = 24 + 68;
constexpr u16 kSubsystemWindows = 2;
constexpr u16 kSubsystemConsole = 3;

// Entry records.
constexpr i32 kEntryHeaderSize = 17;
constexpr i32 kRunFlagOffset = 0;
constexpr i32 kNameLengthOffset = 1;
constexpr i32 kDataSizeOffset = 5;
constexpr i32 kFileDateTimeOffset = 9;
constexpr i32 kFileAttributesOffset = 13;
constexpr i32 kChecksumSize = 4;
constexpr i32 kTerminatorSize = kEntryHeaderSize;
constexpr u8 kRunFlagSet = 1;  // what the packer writes; any nonzero byte marks the run target

// Data moves through one buffer of this size, and the progress bar advances
// once per chunk.
constexpr i32 kCopyChunkSize = 524288;

// The whole distributable is smaller than this.
constexpr u32 kFileSizeLimit = 0x80000000u;

struct EntryHeader {
  u8 RunFlag;
  i32 NameLength;
  i32 DataSize;
  u32 FileDateTime;    // DOS date in the high 16 bits, DOS time in the low 16 bits, local time
  u32 FileAttributes;  // Windows attribute bits, applied as stored
};

// Always copied in: the compiler makes each a single load or store there, though it
// judges the byte-by-byte form too large to copy.
__attribute__((always_inline)) inline u32 ReadU32(const u8* p) {
  return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

__attribute__((always_inline)) inline u16 ReadU16(const u8* p) { return u16(p[0] | p[1] << 8); }

__attribute__((always_inline)) inline void WriteU16(u8* p, u16 value) {
  p[0] = u8(value);
  p[1] = u8(value >> 8);
}

__attribute__((always_inline)) inline void WriteU32(u8* p, u32 value) {
  p[0] = u8(value);
  p[1] = u8(value >> 8);
  p[2] = u8(value >> 16);
  p[3] = u8(value >> 24);
}

inline EntryHeader DecodeEntryHeader(const u8* bytes) {
  EntryHeader h;
  h.RunFlag = bytes[kRunFlagOffset];
  h.NameLength = i32(ReadU32(bytes + kNameLengthOffset));
  h.DataSize = i32(ReadU32(bytes + kDataSizeOffset));
  h.FileDateTime = ReadU32(bytes + kFileDateTimeOffset);
  h.FileAttributes = ReadU32(bytes + kFileAttributesOffset);
  return h;
}

inline void EncodeEntryHeader(const EntryHeader& h, u8* bytes) {
  bytes[kRunFlagOffset] = h.RunFlag;
  WriteU32(bytes + kNameLengthOffset, u32(h.NameLength));
  WriteU32(bytes + kDataSizeOffset, u32(h.DataSize));
  WriteU32(bytes + kFileDateTimeOffset, h.FileDateTime);
  WriteU32(bytes + kFileAttributesOffset, h.FileAttributes);
}

// ---------------------------------------------------------------------------
// Compressed payloads. A payload written with compression starts with the
// deflate mark, one record of fixed bytes, and every entry record after it
// holds its file differently:
//
//   data = InflatedSize (signed 32-bit, the file's length, 0 or more)
//          then, when DataSize - 4 equals InflatedSize, the file's bytes as
//          they are (deflate did not make them smaller; empty files too);
//          else, when DataSize - 4 is less, blocks back to back:
//            PackedLength (unsigned 32-bit) | PackedLength bytes of raw deflate
//          each one a complete deflate stream of its own that decodes to
//          exactly min(kCopyChunkSize, what is left of InflatedSize) bytes;
//          the last one ends where the EntryChecksum starts.
//          DataSize - 4 greater than InflatedSize is damage.
//   EntryChecksum = ByteSum of the name plus ByteSum of the inflated file.
//
// DataSize stays the length of what follows the name, so the plain walk steps
// from record to record. The total of the InflatedSizes is what the free-space
// check and the progress bar count, and it fits in a signed 32-bit integer.
//
// The mark is a real record whose checksum is deliberately wrong (the bitwise
// inverse of the right one): a stub that only stores takes it for a damaged
// entry and ends with 193 after writing nothing but these four bytes, which its
// clean-up deletes again, before any packaged file is made or run. Its name is
// a plain file name so that the create succeeds and the checksum is reached.
// A stub that inflates carries these same bytes, which is how the packer tells
// that a stub can take a compressed payload.
constexpr i32 kInflatedSizeSize = 4;
constexpr i32 kPackedLengthSize = 4;
constexpr char kDeflateMarkName[] = "runpack.deflate";
constexpr i32 kDeflateMarkNameLength = sizeof kDeflateMarkName - 1;
constexpr i32 kDeflateMarkDataSize = 4;  // the data: kCopyChunkSize, the most a block decodes to
constexpr i32 kDeflateMarkSize = kEntryHeaderSize + kDeflateMarkNameLength + kDeflateMarkDataSize + kChecksumSize;

struct DeflateMarkBytes {
  u8 bytes[kDeflateMarkSize];
};

constexpr DeflateMarkBytes MakeDeflateMark() {
  DeflateMarkBytes m{};
  u8* p = m.bytes;
  const u32 fields[4] = {u32(kDeflateMarkNameLength), u32(kDeflateMarkDataSize), 0, 0};
  *p++ = 0;
  for (u32 field : fields)
    for (int shift = 0; shift < 32; shift += 8) *p++ = u8(field >> shift);
  u32 sum = 0;
  for (i32 i = 0; i < kDeflateMarkNameLength; ++i) sum += u8(*p++ = u8(kDeflateMarkName[i]));
  for (int shift = 0; shift < 32; shift += 8) sum += u8(*p++ = u8(u32(kCopyChunkSize) >> shift));
  for (int shift = 0; shift < 32; shift += 8) *p++ = u8(~sum >> shift);
  return m;
}

constexpr DeflateMarkBytes kDeflateMark = MakeDeflateMark();

// Whether bytes from to to (positions in the mark) are the mark's. The mark is
// read through a volatile pointer, so that a stub keeps it in its image as the
// bytes themselves, where the packer looks for them.
inline bool SameAsMark(const u8* bytes, const u8* mark, i32 from, i32 to) {
  const volatile u8* kept = mark;
  for (i32 i = from; i < to; ++i)
    if (bytes[i] != kept[i]) return false;
  return true;
}

inline bool SameAsDeflateMark(const u8* bytes, i32 from, i32 to) { return SameAsMark(bytes, kDeflateMark.bytes, from, to); }

// ---------------------------------------------------------------------------
// The launch record: how the program is started and where the files go. A
// payload built with launch settings starts with this one record, before the
// deflate mark of a compressed payload; without any, there is none.
//
//   RunFlag 0 | NameLength 14 | DataSize | FileDateTime 0 | FileAttributes 0
//   | name "runpack.launch" | data | EntryChecksum = ~(ByteSum(name) + ByteSum(data))
//
// Like the deflate mark it is a real record with the bitwise inverse of the
// right checksum: a stub that knows no launch record takes it for a damaged
// entry and ends with 193 after writing only that record's data into a file its
// clean-up deletes, before any packaged file is made or run.
//
// Its data is fields back to back: tag (unsigned 16-bit), length (unsigned
// 32-bit), then length bytes. A stub refuses (193) a tag it does not know, a
// field given twice, a length past the end of the data, or a value it cannot
// take, so that each later setting, as a tag of its own, is refused by the
// stubs that predate it. Texts are UTF-16LE without a NUL. The stub reads the
// record once, before it makes the working folder; both passes over the
// entries start after it.
constexpr char kLaunchRecordName[] = "runpack.launch";
constexpr i32 kLaunchRecordNameLength = sizeof kLaunchRecordName - 1;
// The header and the name, the bytes every launch record starts with (DataSize aside).
constexpr i32 kLaunchRecordFixedSize = kEntryHeaderSize + kLaunchRecordNameLength;
constexpr i32 kLaunchFieldHeaderSize = 6;
// The most data a stub takes: the record, its checksum included, fits the copy buffer.
constexpr i32 kLaunchDataLimit = kCopyChunkSize - kLaunchRecordFixedSize - kChecksumSize;

enum LaunchTag : u16 {
  // The command-line tail the program gets. Tokens: %D the unpack folder (no
  // trailing backslash), %E the distributable's path, %* the caller's tail,
  // %% a percent sign; without %* the caller's tail, if any, follows after a space.
  kLaunchArguments = 1,
  // A program of the system to start instead of a packed one (no entry is then
  // marked to run): a root (kSystemFolderRoot...), one byte, then the rest of
  // its path from a backslash on.
  kLaunchSystemProgram = 2,
  // The folder the program starts in, one byte: kStartInUnpacked or kStartInCaller.
  kLaunchStartFolder = 3,
  // The folder under which the working folder is made: a root (kTempRoot...),
  // one byte, then an optional rest from a backslash on (folders made as needed).
  kLaunchUnpackBase = 4,
  // The progress window's two lines for every language: the character set of
  // its fonts, one byte, then each line in UTF-8 ending with a NUL (at least 3
  // bytes, the last a NUL; a second line without its own NUL is empty).
  kLaunchWindowText = 5,
  // No progress window (no value): the run shows nothing until a failure's box.
  kLaunchNoWindow = 6,
  // Every stored name is UTF-8 (strictly: no overlong form, no surrogate), not
  // ANSI; the value is the text "UTF-8" (kUtf8NamesField).
  kLaunchUtf8Names = 7,
  // Keep the unpacked files for the next start: a mode (kCacheChecked or
  // kCacheVerified), one byte, then kCacheKeyLength lower-case hexadecimal
  // digits, the key that names the folder and that its stamp must hold, then
  // the name of the folder that holds the program's keys (IsCacheAppName).
  kLaunchCacheKey = 8,
};
// Bit n set: this stub knows tag n.
constexpr u32 kLaunchKnownTags = 1u << kLaunchArguments | 1u << kLaunchSystemProgram | 1u << kLaunchStartFolder |
                                 1u << kLaunchUnpackBase | 1u << kLaunchWindowText | 1u << kLaunchNoWindow |
                                 1u << kLaunchUtf8Names | 1u << kLaunchCacheKey;
inline bool IsKnownLaunchTag(u32 tag) { return tag < 32 && (kLaunchKnownTags >> tag & 1); }
// A warm start checks every entry's size, time and attributes; verified, it also reads each file back.
constexpr u8 kCacheChecked = 1, kCacheVerified = 2;
constexpr i32 kCacheKeyLength = 32;
constexpr i32 kCacheAppLimit = 64;
// The stamp of a kept folder, at its top; a stub that keeps folders carries this name in
// its image, which is how the packer tells it.
constexpr char kCacheStampName[] = "runpack-cache.stamp";
// Letters, digits, '-', '_' and '.', not first: a name that is one folder
// below any base and never a device or a parent.
constexpr bool IsCacheAppByte(u8 c, bool first) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' || c == '_' ||
         (c == '.' && !first);
}

// The most characters of a window text line the packer writes, and the most
// bytes its field then takes (the character set, and two lines of four-byte
// characters with their NULs).
constexpr i32 kWindowLineLimit = 63;
constexpr i32 kWindowTextLimit = 1 + 2 * (4 * kWindowLineLimit + 1);
// The names mark: the whole field as the packer writes it and the stub takes it.
// A stub that reads UTF-8 names keeps these bytes in its image (SameAsMark),
// which is how the packer tells that it does.
constexpr i32 kUtf8NamesFieldSize = kLaunchFieldHeaderSize + 5;
constexpr u8 kUtf8NamesField[kUtf8NamesFieldSize] = {kLaunchUtf8Names, 0, 5, 0, 0, 0, 'U', 'T', 'F', '-', '8'};

// The roots of a system program, each the folder the system names by its own call.
constexpr u8 kSystemFolderRoot = 1, kWindowsFolderRoot = 2, kProgramFilesRoot = 3;
// The roots of the unpack base; a working folder {beside} that cannot be made
// falls back to {temp}.
constexpr u8 kTempRoot = 1, kLocalAppDataRoot = 2, kBesideRoot = 3;
constexpr u8 kLastRoot = 3;
constexpr u8 kStartInUnpacked = 1, kStartInCaller = 2;

struct LaunchRecordBytes {
  u8 bytes[kLaunchRecordFixedSize];
};

constexpr LaunchRecordBytes MakeLaunchRecordStart() {
  LaunchRecordBytes r{};
  r.bytes[kNameLengthOffset] = u8(kLaunchRecordNameLength);
  for (i32 i = 0; i < kLaunchRecordNameLength; ++i) r.bytes[kEntryHeaderSize + i] = u8(kLaunchRecordName[i]);
  return r;
}

// Its DataSize bytes are 0 here; every other byte is what each launch record has.
constexpr LaunchRecordBytes kLaunchRecordStart = MakeLaunchRecordStart();

// Whether bytes (a record's first kLaunchRecordFixedSize) start a launch record.
// Read through a volatile pointer, so that a stub keeps these bytes in its
// image, where the packer looks for them to tell that it reads launch records.
inline bool StartsLaunchRecord(const u8* bytes) {
  const volatile u8* start = kLaunchRecordStart.bytes;
  for (i32 i = 0; i < kLaunchRecordFixedSize; ++i)
    if ((i < kDataSizeOffset || i >= kFileDateTimeOffset) && bytes[i] != start[i]) return false;
  return true;
}

// An entry of a compressed payload whose data is blocks rather than the file as it is.
inline bool HoldsBlocks(i32 dataSize, i32 inflatedSize) { return dataSize - kInflatedSizeSize < inflatedSize; }

// What an entry of a compressed payload declares is possible: room for the
// size, a size not below 0, and no more stored bytes than the file has.
inline bool InflatedSizeFits(i32 dataSize, i32 inflatedSize) {
  return dataSize >= kInflatedSizeSize && inflatedSize >= 0 && dataSize - kInflatedSizeSize <= inflatedSize;
}

// Any header whose four 32-bit fields are 0 ends the payload.
inline bool IsTerminator(const EntryHeader& h) {
  return h.NameLength == 0 && h.DataSize == 0 && h.FileDateTime == 0 && h.FileAttributes == 0;
}

// The sum of the unsigned bytes, modulo 2^32. Sums of consecutive pieces add up
// to the sum of the whole, so EntryChecksum is summed chunk by chunk. Where
// SSE2 is there (every x86-64 host), PSADBW sums sixteen bytes at a time into
// 64-bit lanes that cannot overflow, so the sum keeps pace with reading the
// buffer; elsewhere four independent accumulators keep the loop free of a
// carried dependency.
inline u32 ByteSum(const u8* bytes, i32 length) {
  u32 a = 0, b = 0, c = 0, d = 0;
  i32 i = 0;
#if defined(__SSE2__)
  __m128i zero = _mm_setzero_si128(), low = zero, high = zero;
  for (; i + 32 <= length; i += 32) {
    low = _mm_add_epi64(low, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i)), zero));
    high = _mm_add_epi64(high, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i + 16)), zero));
  }
  __m128i lanes = _mm_add_epi64(low, high);
  a = u32(_mm_cvtsi128_si32(lanes)) + u32(_mm_cvtsi128_si32(_mm_srli_si128(lanes, 8)));
#endif
  for (; i + 4 <= length; i += 4) {
    a += bytes[i];
    b += bytes[i + 1];
    c += bytes[i + 2];
    d += bytes[i + 3];
  }
  for (; i < length; ++i) a += bytes[i];
  return a + b + c + d;
}

// Windows opens a device instead of a file, in any folder, for a name whose part
// before the first dot (trailing spaces aside) is CON, PRN, AUX, NUL, COM0 to COM9,
// LPT0 to LPT9, CONIN$ or CONOUT$, whatever follows. COM and LPT also take the
// superscript digits U+00B9, U+00B2 and U+00B3, which are the bytes B9, B2 and B3
// in code pages such as 1252; those bytes are refused there in every code page,
// which costs only names no one writes. Eight bytes each, NUL-padded, and an
// empty one to end the table.
constexpr char kDeviceNames[] = "CON\0\0\0\0\0PRN\0\0\0\0\0AUX\0\0\0\0\0NUL\0\0\0\0\0COM1\0\0\0\0LPT1\0\0\0\0CONIN$\0\0CONOUT$\0";

// A part of a name in bytes (u8) or in UTF-16 units (char16_t).
template <typename Unit>
inline bool IsDeviceName(const Unit* part, i32 length) {
  i32 base = 0;
  while (base < length && part[base] != '.') ++base;
  while (base > 0 && part[base - 1] == ' ') --base;
  if (base > 7) return false;
  u8 word[8] = {};
  for (i32 i = 0; i < base; ++i) {
    const Unit c = part[i];
    if (c > 0xFF) return false;  // no device name has such a character
    word[i] = c >= 'a' && c <= 'z' ? u8(c - 32) : u8(c);
  }
  u8 digit = word[3];
  // Any digit after COM or LPT counts as the 1 of the table.
  if (base == 4 && ((digit >= '0' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3)) word[3] = '1';
  for (const char* device = kDeviceNames; *device; device += 8) {
    i32 same = 0;
    while (same < 8 && u8(device[same]) == word[same]) ++same;
    if (same == 8) return true;
  }
  return false;
}

// The most UTF-16 units Windows takes in one file or folder name.
constexpr i32 kLongestComponent = 255;

// A name is used as a path below the working folder, so it must not be able to
// leave it: no colon, no unit below 0x20, and no component (split at slash and
// backslash) made only of dots and spaces, which an empty one is too, so no
// leading slash or backslash either; with kNoDevices, no component that names a
// device (what the stub extracts); for a run target, no '%' (see
// RunTargetNameExpands). The name is the bytes of an ANSI code page (as u8, or
// each byte a char16_t), or, with utf16, the UTF-16 form of a UTF-8 name, which
// also keeps what Windows would otherwise change or refuse: no component ends
// with a dot or a space, none is longer than kLongestComponent.
// CharEnd(name, pos, length) gives the end of the character at pos, so a 0x5C
// or 0x2F that is the second byte of a double-byte character splits nothing.
// An empty name is left to the caller.
template <bool kNoDevices = false, typename Unit, typename CharEnd>
bool NameStaysInside(const Unit* name, i32 length, CharEnd charEnd, bool runTarget = false, bool utf16 = false) {
  for (i32 i = 0; i < length; ++i)
    if (name[i] < 0x20 || name[i] == ':' || (runTarget && name[i] == '%')) return false;
  bool onlyDotsAndSpaces = true;
  i32 start = 0;
  Unit last = 0;
  for (i32 pos = 0;;) {
    // Each component ends at a separator or at the end of the name.
    bool atEnd = pos >= length;
    i32 end = atEnd ? pos : charEnd(name, pos, length);
    // A character's first byte is below 0x80 only when the character is that byte alone.
    Unit c = atEnd ? 0 : name[pos];
    if (atEnd || c == '\\' || c == '/') {
      if (onlyDotsAndSpaces && length > 0) return false;
      if (utf16 && (last == '.' || last == ' ' || pos - start > kLongestComponent)) return false;
      if (kNoDevices && IsDeviceName(name + start, pos - start)) return false;
      if (atEnd) return true;
      onlyDotsAndSpaces = true;
      start = end;
    } else if (c != '.' && c != ' ') {
      onlyDotsAndSpaces = false;
    }
    last = c;
    pos = end;
  }
}

// The shell expands %NAME% in the file name it is asked to start under Wine,
// even when not asked to: a run target named x%V%.exe starts whatever the
// caller's V leads to, inside the working folder or not. So a run target may
// hold no '%' at all; the byte is no trail byte in any double-byte code page,
// so a plain search finds only the character.
inline bool RunTargetNameExpands(const u8* name, i32 length) {
  for (i32 i = 0; i < length; ++i)
    if (name[i] == '%') return true;
  return false;
}

// What DecodeUtf8 gives for bytes that are no strict UTF-8, and for a text
// that does not fit.
constexpr i32 kNotUtf8 = -1, kNoRoom = -2;

// Writes the UTF-8 bytes as UTF-16 into to, at most room units; the number of
// units written. Strict, as Windows would not be: no overlong form, no
// surrogate, nothing beyond U+10FFFF, no sequence cut short, no NUL.
inline i32 DecodeUtf8(const u8* bytes, i32 length, char16_t* to, i32 room) {
  i32 units = 0;
  for (i32 i = 0; i < length;) {
    u32 c = bytes[i++];
    // 80 to BF continue a character, C0 and C1 start only overlong forms; from F5
    // on the value is beyond U+10FFFF.
    if (c >= 0x80 && c < 0xC2) return kNotUtf8;
    i32 more = c < 0x80 ? 0 : 1 + (c >= 0xE0) + (c >= 0xF0);
    // The least a sequence of that length holds when it is no overlong form (1 for
    // one byte: no NUL; for two the lead byte has told).
    const u32 least = 1u << (5 * more + (more >> 1));
    for (c &= 0x7Fu >> more; more > 0; --more, ++i) {
      if (i >= length || (bytes[i] & 0xC0) != 0x80) return kNotUtf8;
      c = c << 6 | (bytes[i] & 0x3F);
    }
    if (c < least || (c >= 0xD800 && c < 0xE000) || c > 0x10FFFF) return kNotUtf8;
    const bool pair = c >= 0x10000;
    if (room - units <= i32(pair)) return kNoRoom;
    if (pair) {
      to[units++] = char16_t(0xD7C0 + (c >> 10));
      c = 0xDC00 + (c & 0x3FF);
    }
    to[units++] = char16_t(c);
  }
  return units;
}

// The progress window's credit line and the error box's caption: string
// resources 65441 and 65442 of the distributable, each read into a buffer of
// 128 UTF-16 units, its zero included. Without the caption the box has the
// system's default one. String 65443, where there is one, is the character
// set of the credit line's font, as one UTF-16 unit holding its number (a
// credit in another script than the window's text needs a font of its own);
// without it the credit is drawn in the character set of the window's text.
constexpr u32 kCreditTextId = 65441;
constexpr u32 kCaptionTextId = 65442;
constexpr u32 kCreditCharsetId = 65443;
constexpr i32 kCreditBufferSize = 128;

}  // namespace payload
