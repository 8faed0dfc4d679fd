// Archive reading: finding the payload, the validating scan, the free-space
// check and the extraction of the entries.
#pragma once

#include "archive/payload_layout.h"
#include "platform/platform.h"
#include "run/text.h"

// Reads the next 17-byte header of the stub's own file into CurrentHeader; true for a terminator record.
bool ReadCurrentHeader();
// Where the record in CurrentHeader that starts at position ends; a record that
// reaches past 2^31 - 1 ends the run as damage.
i32 RecordEnd(i32 position);
// Where the executable image ends by its section table; 0 when there is no payload.
i32 FindPayloadStart();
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
