// Compressed payloads, in the stub that inflates (the stub that does not has
// the stand-ins in archive.h). The blocks go through the same chunk loop as
// stored data: one block is read and inflated into CopyBuffer, then written,
// summed and shown like any chunk.
//
// The decoder is the stub's own. Every block is a deflate stream of its own
// that decodes to at most one chunk, so it can decode straight into
// CopyBuffer: a match only ever reaches back into the same chunk, there is no
// window to keep and nothing to copy out afterwards. Its tables are built once
// per code set with a direct lookup of the first bits and small subtables for
// the rare longer codes; the bit buffer is refilled four bytes at a time.
// Under Wine it decodes about 1.7 times as fast as zlib's inflate, in less
// than half of its code.
#include "archive/archive.h"
#include "run/run.h"

using namespace payload;

namespace {

// --- the code tables ---------------------------------------------------------
//
// An entry: bits 0-7 the number of bits its code takes (for a link, the index
// bits of its subtable), bits 8-15 what it is, bits 16-31 its value.
// Kinds 0-13: a length or distance base with that many extra bits.
constexpr u32 kLiteral = 0x10;
constexpr u32 kEndOfBlock = 0x20;
constexpr u32 kLink = 0x40;
constexpr u32 kInvalid = 0x80;

constexpr int kLiteralRootBits = 10;
constexpr int kDistanceRootBits = 8;
constexpr int kCodeLengthRootBits = 7;
constexpr int kLongestCode = 15;
constexpr i32 kLiteralSymbols = 288;  // 286 and 287 only in the fixed code, and never valid
constexpr i32 kDistanceSymbols = 32;  // likewise 30 and 31
constexpr i32 kCodeLengthSymbols = 19;

// Every subtable holds at least one code longer than the root and has at most
// 2^(15 - root) entries, so these sizes always suffice.
constexpr i32 kLiteralTableSize = (1 << kLiteralRootBits) + 286 * (1 << (kLongestCode - kLiteralRootBits));
constexpr i32 kDistanceTableSize = (1 << kDistanceRootBits) + 30 * (1 << (kLongestCode - kDistanceRootBits));

u32 LiteralTable[kLiteralTableSize];
u32 DistanceTable[kDistanceTableSize];
u32 CodeLengthTable[1 << kCodeLengthRootBits];

// What each symbol of each code stands for, as a table entry without its length.
u32 LiteralMeaning[kLiteralSymbols];
u32 DistanceMeaning[kDistanceSymbols];
u32 CodeLengthMeaning[kCodeLengthSymbols];
bool MeaningsMade;  // the same in every run, so made once per process

constexpr u32 Meaning(u32 kind, u32 value) { return kind << 8 | value << 16; }

// Once per process: literals, the end of a block, and the length and distance
// bases, each base the one before plus the span of its extra bits.
void PrepareMeanings() {
  if (MeaningsMade) return;
  for (u32 s = 0; s < 256; ++s) LiteralMeaning[s] = Meaning(kLiteral, s);
  LiteralMeaning[256] = Meaning(kEndOfBlock, 0);
  u32 base = 3;
  for (u32 s = 0; s < 28; ++s) {
    u32 extra = s < 8 ? 0 : (s - 4) / 4;
    LiteralMeaning[257 + s] = Meaning(extra, base);
    base += 1u << extra;
  }
  LiteralMeaning[285] = Meaning(0, 258);
  LiteralMeaning[286] = LiteralMeaning[287] = Meaning(kInvalid, 0);
  base = 1;
  for (u32 s = 0; s < 30; ++s) {
    u32 extra = s < 4 ? 0 : (s - 2) / 2;
    DistanceMeaning[s] = Meaning(extra, base);
    base += 1u << extra;
  }
  DistanceMeaning[30] = DistanceMeaning[31] = Meaning(kInvalid, 0);
  for (u32 s = 0; s < u32(kCodeLengthSymbols); ++s) CodeLengthMeaning[s] = Meaning(kLiteral, s);
  MeaningsMade = true;
}

u32 ReverseBits(u32 code, int length) {
  u32 reversed = 0;
  for (int i = 0; i < length; ++i, code >>= 1) reversed = reversed << 1 | (code & 1);
  return reversed;
}

// Fills table from the code lengths of count symbols: the root's entries
// looked up by the next root bits, subtables after them. A set of lengths
// that no prefix code has ends the run; one that leaves codes unused is
// allowed only where deflate allows it (a single code of one bit, or none),
// and the unused entries are invalid.
void BuildTable(const u8* lengths, i32 count, const u32* meaning, u32* table, int root, bool mayBeIncomplete) {
  i32 perLength[kLongestCode + 1] = {};
  for (i32 s = 0; s < count; ++s) ++perLength[lengths[s]];
  perLength[0] = 0;
  i32 unused = 1, longest = 0;
  for (int length = 1; length <= kLongestCode; ++length) {
    unused = unused * 2 - perLength[length];
    if (unused < 0) RejectPayload();
    if (perLength[length]) longest = length;
  }
  if (unused > 0 && !(mayBeIncomplete && longest <= 1)) RejectPayload();

  u16 sorted[kLiteralSymbols];
  i32 start[kLongestCode + 2] = {};
  for (int length = 1; length <= kLongestCode; ++length) start[length + 1] = start[length] + perLength[length];
  for (i32 s = 0; s < count; ++s)
    if (lengths[s]) sorted[start[lengths[s]]++] = u16(s);
  const i32 codes = start[kLongestCode + 1];
  const i32 rootSize = 1 << root;
  for (i32 i = 0; i < rootSize; ++i) table[i] = Meaning(kInvalid, 0);

  // Codes in canonical order: each one the one before plus one, shifted
  // left by the growth in length. Codes that share their first root bits come
  // one after another, so each subtable is filled before the next begins.
  i32 next = rootSize, subtable = 0, subtableBits = 0;
  u32 prefix = ~0u, code = 0;
  for (i32 k = 0; k < codes; ++k) {
    const u32 symbol = sorted[k];
    const int length = lengths[symbol];
    const u32 reversed = ReverseBits(code, length);
    if (length <= root) {
      for (u32 i = reversed; i < u32(rootSize); i += 1u << length) table[i] = meaning[symbol] | u32(length);
    } else {
      if ((reversed & (rootSize - 1)) != prefix) {
        prefix = reversed & (rootSize - 1);
        subtableBits = length - root;
        // Deep enough for every code still to come that starts the same way.
        for (i32 room = (1 << subtableBits) - perLength[length]; room > 0 && subtableBits + root < longest;)
          room = room * 2 - perLength[root + ++subtableBits];
        subtable = next;
        next += 1 << subtableBits;
        table[prefix] = Meaning(kLink, u32(subtable)) | u32(subtableBits);
      }
      for (u32 i = reversed >> root; i < (1u << subtableBits); i += 1u << (length - root))
        table[subtable + i] = meaning[symbol] | u32(length - root);
    }
    --perLength[length];
    if (k + 1 < codes) code = (code + 1) << (lengths[sorted[k + 1]] - length);
  }
}

// --- the bits of a block -------------------------------------------------------
//
// The block's bytes come from the stub's file a piece at a time. Bits are taken
// from the low end of a 32-bit buffer that each refill tops up to at least 24,
// enough for any code with its length's extra bits.
#ifndef RUNPACK_PACKED_PIECE_SIZE
#define RUNPACK_PACKED_PIECE_SIZE 65536  // the fuzz build makes it small, to meet its edges often
#endif
constexpr i32 kPackedPieceSize = RUNPACK_PACKED_PIECE_SIZE;
u8 PackedPiece[kPackedPieceSize];
i32 PackedLeft;  // the block's bytes still in the file

struct BitReader {
  const u8* next;
  const u8* end;
  u32 bits;
  u32 count;
  u32 beyondEnd;  // zero bytes taken in after the block's last one
};
BitReader Reader;

// The rest of the piece moved to its start and the piece filled from the
// file, while the block has bytes there.
void TopUpPiece() {
  BitReader& r = Reader;
  if (PackedLeft <= 0) return;
  i32 kept = i32(r.end - r.next);
  CopyBytes(PackedPiece, r.next, kept);  // front to back, so the rest may overlap where it goes
  i32 piece = kPackedPieceSize - kept < PackedLeft ? kPackedPieceSize - kept : PackedLeft;
  ReadSelfFile(PackedPiece + kept, piece);
  PackedLeft -= piece;
  r.next = PackedPiece;
  r.end = PackedPiece + kept + piece;
}

// Tops the bit buffer up to at least 24 bits from four bytes that must be there.
inline void LoadFour(BitReader& r) {
  r.bits |= ReadU32(r.next) << r.count;
  r.next += (31 - r.count) >> 3;
  r.count |= 24;
}

// When fewer than four of the piece's bytes are left: the piece topped up; at
// the block's end, the bytes one by one, then zeros, which only a block that
// ends early uses.
RUNPACK_OUT_OF_LINE void RefillSlowly() {
  BitReader& r = Reader;
  TopUpPiece();
  if (r.end - r.next >= 4) return LoadFour(r);
  for (; r.count < 24; r.count += 8) {
    if (r.next < r.end)
      r.bits |= u32(*r.next++) << r.count;
    else if (++r.beyondEnd > 4)
      RejectPayload();  // the block ended long ago; only damage reads on
  }
}

inline void Refill(BitReader& r) {
  if (r.end - r.next >= 4) {
    LoadFour(r);
  } else {
    Reader = r;
    RefillSlowly();
    r = Reader;
  }
}

inline u32 Peek(const BitReader& r, int count) { return r.bits & ((1u << count) - 1); }

inline void Drop(BitReader& r, u32 count) {
  r.bits >>= count;
  r.count -= count;
}

// The next count bits (at most 16) as a number.
u32 TakeBits(int count) {
  BitReader r = Reader;
  if (r.count < u32(count)) Refill(r);
  u32 value = Peek(r, count);
  Drop(r, u32(count));
  Reader = r;
  return value;
}

// --- one block ------------------------------------------------------------------

// The output: CopyBuffer up to the end of this block's chunk.
u8* Out;
u8* OutEnd;

// The entry of the code that the next bits start, its bits taken.
inline u32 Decode(BitReader& r, const u32* table, int root) {
  u32 entry = table[Peek(r, root)];
  if (entry & Meaning(kLink, 0)) {
    Drop(r, u32(root));
    entry = table[(entry >> 16) + Peek(r, int(entry & 0xFF))];
  }
  Drop(r, entry & 0xFF);
  return entry;
}

inline u32 KindOf(u32 entry) { return entry >> 8 & 0xFF; }

// The entry of the next code, its bits taken.
u32 DecodeNext(const u32* table, int root) {
  BitReader r = Reader;
  Refill(r);
  u32 entry = Decode(r, table, root);
  Reader = r;
  return entry;
}

// Decodes codes while 16 bytes of the piece and 288 of the chunk are left:
// then no code can run out of bits and no match out of room, so neither is
// checked, and the bit buffer is refilled with one four-byte load. Stops at
// the end of the block (true) or where the last stretch begins.
bool DecodeCodesQuickly(const u32* literals, const u32* distances) {
  BitReader r = Reader;
  u8* out = Out;
  if (r.end - r.next < 16 || OutEnd - out < 288) return false;
  const u8* const nextLimit = r.end - 16;
  u8* const outLimit = OutEnd - 288;
  bool ended = false;
  LoadFour(r);
  // The entry of the next code is looked up as early as its bits are known,
  // so that the lookup overlaps the work on the code before it.
  u32 entry = literals[Peek(r, kLiteralRootBits)];
  while (r.next <= nextLimit && out <= outLimit) {
    if (entry & Meaning(kLiteral, 0)) {
      Drop(r, entry & 0xFF);
      *out++ = u8(entry >> 16);
      entry = literals[Peek(r, kLiteralRootBits)];
      if ((entry & Meaning(kLiteral, 0)) && (entry & 0xFF) <= r.count) {
        Drop(r, entry & 0xFF);
        *out++ = u8(entry >> 16);
        entry = literals[Peek(r, kLiteralRootBits)];
      }
      // Bits added above the ones it was looked up by leave an entry as it is.
      const bool whole = (entry & 0xFF) <= r.count && !(entry & Meaning(kLink, 0));
      LoadFour(r);
      if (!whole) entry = literals[Peek(r, kLiteralRootBits)];
      continue;
    }
    if (entry & Meaning(kLink, 0)) {
      Drop(r, u32(kLiteralRootBits));
      entry = literals[(entry >> 16) + Peek(r, int(entry & 0xFF))];
      if (entry & Meaning(kLiteral, 0)) {
        Drop(r, entry & 0xFF);
        *out++ = u8(entry >> 16);
        LoadFour(r);
        entry = literals[Peek(r, kLiteralRootBits)];
        continue;
      }
    }
    Drop(r, entry & 0xFF);
    u32 kind = KindOf(entry);
    if (kind >= kEndOfBlock) {
      if (kind != kEndOfBlock) RejectPayload();
      ended = true;
      break;
    }
    const u32 length = (entry >> 16) + Peek(r, int(kind));
    Drop(r, kind);
    LoadFour(r);
    entry = Decode(r, distances, kDistanceRootBits);
    kind = KindOf(entry);
    if (kind >= kEndOfBlock) RejectPayload();
    if (r.count < kind) LoadFour(r);
    const u32 distance = (entry >> 16) + Peek(r, int(kind));
    Drop(r, kind);
    if (distance > u32(out - CopyBuffer)) RejectPayload();
    LoadFour(r);
    entry = literals[Peek(r, kLiteralRootBits)];
    const u8* from = out - distance;
    u8* const matchEnd = out + length;
    if (distance >= 8) {
      // Most matches are short: 24 bytes without a test, then the rest, if any.
      for (int i = 0; i < 3; ++i) __builtin_memcpy(out + 8 * i, from + 8 * i, 8);
      out += 24;
      from += 24;
      while (out < matchEnd) {
        __builtin_memcpy(out, from, 8);
        out += 8;
        from += 8;
      }
    } else if (distance == 1) {
      const u32 pattern = *from * 0x01010101u;
      do {
        __builtin_memcpy(out, &pattern, 4);
        out += 4;
      } while (out < matchEnd);
    } else if (distance >= 4) {
      do {
        __builtin_memcpy(out, from, 4);
        out += 4;
        from += 4;
      } while (out < matchEnd);
    } else {
      do *out++ = *from++;
      while (out < matchEnd);
    }
    out = matchEnd;
  }
  Reader = r;
  Out = out;
  return ended;
}

// One code with every check, where the quick loop cannot go on; true at the
// end of the block.
bool DecodeCodeCarefully(const u32* literals, const u32* distances) {
  u32 entry = DecodeNext(literals, kLiteralRootBits);
  u32 kind = KindOf(entry);
  if (kind == kLiteral) {
    if (Out == OutEnd) RejectPayload();
    *Out++ = u8(entry >> 16);
    return false;
  }
  if (kind == kEndOfBlock) return true;
  if (kind > kEndOfBlock) RejectPayload();
  const u32 length = (entry >> 16) + TakeBits(int(kind));
  entry = DecodeNext(distances, kDistanceRootBits);
  kind = KindOf(entry);
  if (kind >= kEndOfBlock) RejectPayload();
  const u32 distance = (entry >> 16) + TakeBits(int(kind));
  if (distance > u32(Out - CopyBuffer) || length > u32(OutEnd - Out)) RejectPayload();
  CopyBytes(Out, Out - distance, i32(length));  // front to back: a match may repeat its own bytes
  Out += length;
  return false;
}

// The codes of one block that has them, up to its end-of-block code: quickly
// wherever that can be, the piece topped up as it runs out, and code by code
// near the end of the block's bytes or of the chunk.
void DecodeCodes(const u32* literals, const u32* distances) {
  for (;;) {
    if (Reader.end - Reader.next < 16) TopUpPiece();
    if (DecodeCodesQuickly(literals, distances)) return;
    if (DecodeCodeCarefully(literals, distances)) return;
  }
}

// A block stored as it is: to the next byte, its length and that length's
// complement, then the bytes, first those still in the bit buffer.
void CopyStoredBlock() {
  TakeBits(int(Reader.count & 7));
  u32 length = TakeBits(16);
  if (TakeBits(16) != (~length & 0xFFFF)) RejectPayload();
  if (length > u32(OutEnd - Out)) RejectPayload();
  BitReader& r = Reader;
  while (length > 0) {
    if (r.count == 0) {
      if (r.beyondEnd) RejectPayload();
      r.bits = 0;  // what a four-byte load put above the last whole byte
      u32 direct = u32(r.end - r.next) < length ? u32(r.end - r.next) : length;
      CopyBytes(Out, r.next, i32(direct));
      Out += direct;
      r.next += direct;
      length -= direct;
      if (length == 0) break;
      RefillSlowly();
    }
    *Out++ = u8(TakeBits(8));
    --length;
  }
}

void BuildFixedCodes() {
  u8 lengths[kLiteralSymbols];
  for (i32 s = 0; s < kLiteralSymbols; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  BuildTable(lengths, kLiteralSymbols, LiteralMeaning, LiteralTable, kLiteralRootBits, false);
  for (i32 s = 0; s < kDistanceSymbols; ++s) lengths[s] = 5;
  BuildTable(lengths, kDistanceSymbols, DistanceMeaning, DistanceTable, kDistanceRootBits, false);
}

// The order in which a block gives the lengths of its code-length code.
constexpr u8 kCodeLengthOrder[kCodeLengthSymbols] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A block's own codes: how many of each, the code of the code lengths, then
// the lengths of both codes, with runs of a repeated length or of zeros.
void ReadDynamicCodes() {
  const u32 literals = TakeBits(5) + 257, distances = TakeBits(5) + 1, codeLengths = TakeBits(4) + 4;
  if (literals > 286 || distances > 30) RejectPayload();
  u8 lengths[286 + 30];
  for (i32 s = 0; s < kCodeLengthSymbols; ++s) lengths[s] = 0;
  for (u32 i = 0; i < codeLengths; ++i) lengths[kCodeLengthOrder[i]] = u8(TakeBits(3));
  BuildTable(lengths, kCodeLengthSymbols, CodeLengthMeaning, CodeLengthTable, kCodeLengthRootBits, false);
  const u32 total = literals + distances;
  for (u32 i = 0; i < total;) {
    const u32 entry = DecodeNext(CodeLengthTable, kCodeLengthRootBits);
    if (KindOf(entry) != kLiteral) RejectPayload();
    const u32 symbol = entry >> 16;
    if (symbol < 16) {
      lengths[i++] = u8(symbol);
      continue;
    }
    u8 value = 0;
    u32 repeat;
    if (symbol == 16) {
      if (i == 0) RejectPayload();
      value = lengths[i - 1];
      repeat = 3 + TakeBits(2);
    } else {
      repeat = symbol == 17 ? 3 + TakeBits(3) : 11 + TakeBits(7);
    }
    if (repeat > total - i) RejectPayload();
    for (; repeat > 0; --repeat) lengths[i++] = value;
  }
  if (lengths[256] == 0) RejectPayload();
  BuildTable(lengths, i32(literals), LiteralMeaning, LiteralTable, kLiteralRootBits, true);
  BuildTable(lengths + literals, i32(distances), DistanceMeaning, DistanceTable, kDistanceRootBits, true);
}

// Inflates one block of packedLength bytes into CopyBuffer; it must come out
// as exactly chunk bytes and end in its last byte.
void InflateBlock(i32 packedLength, i32 chunk) {
  PackedLeft = packedLength;
  Reader.next = Reader.end = PackedPiece;
  Reader.bits = Reader.count = Reader.beyondEnd = 0;
  Out = CopyBuffer;
  OutEnd = CopyBuffer + chunk;
  for (bool last = false; !last;) {
    last = TakeBits(1) != 0;
    const u32 type = TakeBits(2);
    if (type == 0) {
      CopyStoredBlock();
      continue;
    }
    if (type == 1) BuildFixedCodes();
    if (type == 2) ReadDynamicCodes();
    if (type == 3) RejectPayload();
    DecodeCodes(LiteralTable, DistanceTable);
  }
  const BitReader& r = Reader;
  const u32 phantomBits = 8 * r.beyondEnd;
  if (Out != OutEnd || r.count < phantomBits || r.count - phantomBits >= 8 || r.next != r.end || PackedLeft != 0)
    RejectPayload();
}

// The blocks of a deflated file: recordLeft bytes of the record, fileLeft bytes of the file.
u32 InflateBlocks(i32 recordLeft, i32 fileLeft) {
  PrepareMeanings();
  u32 sum = 0;
  while (fileLeft > 0) {
    i32 chunk = fileLeft < kCopyChunkSize ? fileLeft : kCopyChunkSize;
    if (recordLeft < kPackedLengthSize) RejectPayload();
    u32 length = u32(ReadSelfI32());
    recordLeft -= kPackedLengthSize;
    if (length > u32(recordLeft)) RejectPayload();
    recordLeft -= i32(length);
    InflateBlock(i32(length), chunk);
    sum += DeliverChunk(chunk);
    fileLeft -= chunk;
  }
  if (recordLeft != 0) RejectPayload();
  return sum;
}

// The size a deflated entry's file has, from the start of its data.
i32 ReadInflatedSize() {
  i32 inflated = ReadSelfI32();
  if (!InflatedSizeFits(CurrentHeader.DataSize, inflated)) RejectPayload();
  return inflated;
}

}  // namespace

bool PayloadDeflated;

bool ReadDeflateMark() {
  u8 record[kDeflateMarkSize];
  EncodeEntryHeader(CurrentHeader, record);
  PayloadDeflated = false;
  if (!SameAsDeflateMark(record, 0, kEntryHeaderSize)) return false;
  ReadSelfFile(record + kEntryHeaderSize, kDeflateMarkSize - kEntryHeaderSize);
  PayloadDeflated = SameAsDeflateMark(record, kEntryHeaderSize, kDeflateMarkSize);
  if (!PayloadDeflated) SkipSelfFile(kEntryHeaderSize - kDeflateMarkSize);
  return PayloadDeflated;
}

i32 ScannedFileSize(i32 dataPosition) {
  if (!PayloadDeflated) return CurrentHeader.DataSize;
  if (CurrentHeader.DataSize < kInflatedSizeSize) RejectPayload();
  SeekSelfFile(dataPosition);
  return ReadInflatedSize();
}

u32 ExtractEntryFile() {
  if (!PayloadDeflated) return CopyEntryData(CurrentHeader.DataSize);
  if (CurrentHeader.DataSize < kInflatedSizeSize) RejectPayload();
  i32 inflated = ReadInflatedSize();
  if (inflated > TotalBytes - DoneBytes) RejectPayload();
  if (!HoldsBlocks(CurrentHeader.DataSize, inflated)) return CopyEntryData(inflated);
  return InflateBlocks(CurrentHeader.DataSize - kInflatedSizeSize, inflated);
}
