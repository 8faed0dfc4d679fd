// Payloads in the stub that only stores: every entry's data is its file as it
// is. A compressed payload is no exception here; its first record, the
// deflate mark, fails its checksum like any damaged entry (see payload_layout.h).
#include "archive/archive.h"
#include "run/run.h"

bool ReadDeflateMark() { return false; }

i32 ScannedFileSize(i32) { return CurrentHeader.DataSize; }

u32 ExtractEntryFile() { return CopyEntryData(CurrentHeader.DataSize); }
