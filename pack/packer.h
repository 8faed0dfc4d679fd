// The packer's library: everything `runpack` does, callable from the tests and
// the benchmark. The command line (pack/main.cpp) is a thin layer on top.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "archive/payload_layout.h"

namespace runpack {

// Every failure of the packer: the message says what is wrong and where.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One packaged file as it is stored.
struct Entry {
  std::string name;                 // ANSI bytes as stored, folders separated by backslashes
  std::vector<std::uint8_t> data;
  std::uint32_t fileDateTime = 0;   // DOS date in the high 16 bits, DOS time in the low 16, local time
  std::uint32_t attributes = 0x20;  // Windows attribute bits (archive by default)
  bool run = false;                 // the program to start after extraction
};

// The payload bytes: the entry records in this order, then the terminator record.
std::vector<std::uint8_t> EncodePayload(const std::vector<Entry>& entries);

// Where the executable image of file ends by its section table (the offset at
// which a payload starts); 0 when the file is no executable of that shape.
std::uint32_t FindImageEnd(std::span<const std::uint8_t> file);

// The stub carried inside the packer.
std::span<const std::uint8_t> EmbeddedStub();

// ---------------------------------------------------------------------------
// Windows attribute bits the packer writes or shows.
constexpr std::uint32_t kAttributeReadOnly = 0x01;
constexpr std::uint32_t kAttributeHidden = 0x02;
constexpr std::uint32_t kAttributeSystem = 0x04;
constexpr std::uint32_t kAttributeArchive = 0x20;

// The same rule as FindImageEnd, for a file too large to hold in memory:
// readAt(offset, buffer, count) fills buffer and returns true, or returns
// false when the file has fewer than offset + count bytes.
std::uint32_t FindImageEndAt(
    const std::function<bool(std::uint64_t offset, std::uint8_t* buffer, std::size_t count)>& readAt);

// ---------------------------------------------------------------------------
// Names. A host name is UTF-8 with '/' between folders; a stored name is in a
// Windows ANSI code page with '\' between folders.

constexpr int kDefaultCodePage = 1252;

// The code pages names can be stored in: the single-byte Windows pages and the
// double-byte pages 932, 936, 949 and 950.
bool IsSupportedCodePage(int codePage);

// Where the character that starts at pos ends in the code page: lead bytes of
// a double-byte page take their trail byte with them.
std::int32_t CharEnd(int codePage, const std::uint8_t* name, std::int32_t pos, std::int32_t length);

// The stored form of a host name, or an Error saying why Windows could not
// hold it as a file below the working folder (reserved device names, trailing
// dots or spaces, characters Windows forbids or the code page lacks, ...).
std::string ToStoredName(std::string_view hostName, int codePage);

// A stored name in UTF-8 for showing; bytes the code page does not define are
// shown as \xNN.
std::string StoredNameToUtf8(std::string_view stored, int codePage);

// The stored name with ASCII letters lowered, leaving trail bytes of
// double-byte characters alone: two names with the same key are one file to Windows.
std::string CaseKey(std::string_view stored, int codePage);

// ---------------------------------------------------------------------------
// MS-DOS dates and times.

constexpr std::uint32_t kEarliestDosDateTime = 0x00210000;  // 1980-01-01 00:00:00
constexpr std::uint32_t kLatestDosDateTime = 0xFF9FBF7D;    // 2107-12-31 23:59:58

struct DosDateTime {
  std::uint32_t value = 0;  // date in the high 16 bits, time in the low 16
  enum Clamp { kExact, kRaisedTo1980, kLoweredTo2107 } clamp = kExact;
};

// A POSIX time as the local date and time, in 2-second steps rounded down,
// kept within the years DOS can hold; times after sourceDateEpoch become
// sourceDateEpoch first.
DosDateTime ToDosDateTime(std::int64_t seconds, std::optional<std::int64_t> sourceDateEpoch = {});

// SOURCE_DATE_EPOCH from the environment, if set; an Error if it is no number.
std::optional<std::int64_t> SourceDateEpochFromEnvironment();

// "YYYY-MM-DD HH:MM:SS" of a DOS date and time, whatever its fields hold.
std::string FormatDosDateTime(std::uint32_t value);

// ---------------------------------------------------------------------------
// Building a distributable.

struct BuildOptions {
  std::filesystem::path output;
  std::string run;                                // host form; '\' is taken for '/'
  std::vector<std::filesystem::path> inputs;      // files, or folders taken with their contents
  std::optional<std::filesystem::path> stub;      // the stub's file; when absent, stubImage
  std::span<const std::uint8_t> stubImage;        // the stub's bytes (the command line passes EmbeddedStub())
  int codePage = kDefaultCodePage;
  // Where warnings go (without a prefix); when empty, to standard error.
  std::function<void(const std::string&)> warn;
};

// One file as it will be stored.
struct PlannedEntry {
  std::filesystem::path source;
  std::string hostName;        // UTF-8, '/' between folders
  std::string name;            // stored bytes
  std::uint64_t size = 0;
  std::uint32_t fileDateTime = 0;
  std::uint32_t attributes = kAttributeArchive;
  bool run = false;
  std::uint64_t device = 0, inode = 0;  // to notice a file that changes under us
};

// Everything BuildDistributable decides before it writes a byte.
struct Plan {
  std::vector<std::uint8_t> stub;     // the stub's image, without anything after it
  std::vector<PlannedEntry> entries;  // sorted by stored name
  std::uint64_t dataBytes = 0;
  std::uint64_t outputBytes = 0;      // below payload::kFileSizeLimit
};

// Length of one entry record and of a whole distributable.
constexpr std::uint64_t RecordSize(std::uint64_t nameLength, std::uint64_t dataSize) {
  return std::uint64_t(payload::kEntryHeaderSize) + nameLength + dataSize + payload::kChecksumSize;
}

// Reads the stub and the inputs' metadata (no file contents), and checks
// everything: names, the run target, the size limit.
Plan PlanDistributable(const BuildOptions& options);

// Writes the plan to options.output through a temporary file beside it, which
// is renamed into place only when complete. The inputs are streamed.
void WriteDistributable(const Plan& plan, const std::filesystem::path& output);

Plan BuildDistributable(const BuildOptions& options);

// Removes a temporary output that a write in progress left (for a signal
// handler: async-signal-safe).
void RemovePendingOutput() noexcept;

// ---------------------------------------------------------------------------
// Reading a distributable back.

struct StoredEntry {
  std::uint64_t offset = 0;       // of the record
  std::uint64_t dataOffset = 0;
  payload::EntryHeader header{};
  std::string name;               // stored bytes
  std::uint32_t storedChecksum = 0;
  std::uint32_t computedChecksum = 0;
};

struct Distributable {
  std::uint64_t fileSize = 0;
  std::uint32_t payloadStart = 0;
  std::vector<StoredEntry> entries;
  std::uint64_t terminatorOffset = 0;
  std::uint64_t bytesAfterTerminator = 0;
};

// Walks the payload to its terminator record, summing every entry. A payload
// that cannot be walked is an Error naming the entry and its file offset.
Distributable ReadDistributable(const std::filesystem::path& file);

// What would make the stub refuse a payload that can be walked: checksum
// mismatches, names that leave the working folder, no data, no program to run.
std::vector<std::string> FindProblems(const Distributable& archive, int codePage);

// The listing: one line per entry and a totals line, or the same as JSON.
std::string FormatListing(const Distributable& archive, int codePage);
std::string FormatListingJson(const Distributable& archive, int codePage);

// "R", "H", "S", "A" in fixed places, or hexadecimal when other bits are set.
std::string FormatAttributes(std::uint32_t attributes);

}  // namespace runpack
