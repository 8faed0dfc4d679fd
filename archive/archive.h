// Archive reading: finding the payload, the validating scan, the free-space
// check and the extraction of the entries.
#pragma once

#include "archive/payload_layout.h"
#include "platform/platform.h"
#include "run/run.h"
#include "run/text.h"

// Reads the next 17-byte header of the stub's own file into CurrentHeader; true for a terminator record.
bool ReadCurrentHeader();
// Where the record in CurrentHeader that starts at position ends; a record that
// reaches past 2^31 - 1 ends the run as damage.
i32 RecordEnd(i32 position);
// Where the executable image ends by its section table; 0 when there is no payload.
i32 FindPayloadStart();
// Reads the launch settings when the payload starts with a launch record, and
// moves PayloadStart past it; a record the stub cannot take ends the run with 193.
// A stub without them reads the record as an entry, whose inverted sum it refuses.
void ReadLaunchRecord();
// Walks the entry headers from start, totals TotalBytes, and ends the run unless
// the walk ends on a terminator record with data to extract.
void ScanPayload(i32 start);
// Ends the run unless the working folder's drive has room for TotalBytes.
void CheckFreeSpace();
// Reads the locale's decimal separator for the size texts (once, at start-up).
void ReadDecimalSeparator();
// The byte count in B, kB, MB, GB or TB, as the free-space message shows it.
void FormatSize(i64 bytes, Text& text);
// Writes every entry below the working folder; sets RunTarget, ExtractedList, DoneBytes.
void ExtractEntries();

// The extraction's one buffer; no chunk is ever larger.
extern u8 CopyBuffer[payload::kCopyChunkSize];
// Copies size bytes of the stub's file to OutputFile chunk by chunk; returns their ByteSum.
u32 CopyEntryData(i32 size);
// Writes the chunk in CopyBuffer to OutputFile, counts it and shows it; returns its ByteSum.
u32 DeliverChunk(i32 chunk);

// --- the file an entry holds: as it is, or in a compressed payload also as
// deflate blocks (archive/inflate.cpp, in the stub that inflates and in the
// host build; the stub that only stores knows no mark, and these fold away) --

#if RUNPACK_INFLATE
// The first record, whose header is in CurrentHeader, is the deflate mark:
// when its header is the mark's, the rest is read to tell, and read past when
// it is. Sets PayloadDeflated; returns it.
bool ReadDeflateMark();
extern bool PayloadDeflated;  // set by each pass from its first record
// The length of the file of CurrentHeader's entry, whose data starts at
// dataPosition, as the scan adds it to TotalBytes.
i32 ScannedFileSize(i32 dataPosition);
// Writes the file of CurrentHeader's entry, which follows its name, to
// OutputFile; returns the file's ByteSum.
u32 ExtractEntryFile();
#else
inline bool ReadDeflateMark() { return false; }
constexpr bool PayloadDeflated = false;
inline i32 ScannedFileSize(i32) { return CurrentHeader.DataSize; }
inline u32 ExtractEntryFile() { return CopyEntryData(CurrentHeader.DataSize); }
#endif
