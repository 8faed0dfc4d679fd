// The packer's library: everything `runpack` does, callable from the tests and
// the benchmark. The command line (pack/cli/) is a thin layer on top. This is
// its one public header; the code behind it lives by idea in image/ (the
// Windows image the stub is), build/ (building a distributable), read/
// (reading one back) and host/ (the system it runs on).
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
#include "pack/build/launch.h"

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

// Where the optional header's Subsystem field of file is, which chooses the
// stub's personality (console or windowed); 0 when it has none.
std::uint64_t FindSubsystemField(std::span<const std::uint8_t> file);
std::uint64_t FindSubsystemFieldAt(
    const std::function<bool(std::uint64_t offset, std::uint8_t* buffer, std::size_t count)>& readAt);
// "console program (subsystem 3)" or "windowed program (subsystem 2)": the stub runs as a
// console program only with subsystem 3.
std::string DescribePersonality(std::uint16_t subsystem);
// The Subsystem field of the executable at path; nullopt when it is no PE program.
std::optional<std::uint16_t> ProgramSubsystem(const std::filesystem::path& path);
// DescribePersonality, then why: "as its program is one", or that it differs from the
// program's (programSubsystem: nullopt when the program is no PE program).
std::string ExplainPersonality(std::uint16_t subsystem, std::optional<std::uint16_t> programSubsystem);

// The stub carried inside the packer.
std::span<const std::uint8_t> EmbeddedStub();
// The stub that also inflates, for compressed payloads.
std::span<const std::uint8_t> EmbeddedInflatingStub();
// The two that also read a launch record, for a payload that starts with one
// (launch settings, the cache, UTF-8 names); the two above refuse such a payload.
std::span<const std::uint8_t> EmbeddedLaunchStub();
std::span<const std::uint8_t> EmbeddedLaunchInflatingStub();

// Whether a stub's image declares that it takes compressed payloads (it
// carries the deflate mark).
bool StubInflates(std::span<const std::uint8_t> stub);

// The payload bytes with every entry compressed as a distributable built with
// --compress at this level holds them.
std::vector<std::uint8_t> EncodeCompressedPayload(const std::vector<Entry>& entries, int level);

// ---------------------------------------------------------------------------
// Windows attribute bits the packer writes or shows.
constexpr std::uint32_t kAttributeReadOnly = 0x01;
constexpr std::uint32_t kAttributeHidden = 0x02;
constexpr std::uint32_t kAttributeSystem = 0x04;
constexpr std::uint32_t kAttributeArchive = 0x20;
// What SetFileAttributes takes for a file: the four above, normal, temporary,
// offline and not-content-indexed. Other bits describe what a file is.
constexpr std::uint32_t kSettableAttributes = 0x01 | 0x02 | 0x04 | 0x20 | 0x80 | 0x100 | 0x1000 | 0x2000;

// The same rule as FindImageEnd, for a file too large to hold in memory:
// readAt(offset, buffer, count) fills buffer and returns true, or returns
// false when the file has fewer than offset + count bytes.
std::uint32_t FindImageEndAt(
    const std::function<bool(std::uint64_t offset, std::uint8_t* buffer, std::size_t count)>& readAt);

// ---------------------------------------------------------------------------
// Names. A host name is UTF-8 with '/' between folders; a stored name is in a
// Windows ANSI code page, or in UTF-8, with '\' between folders. The functions
// below that take a code page take kUtf8CodePage for UTF-8 names.

constexpr int kDefaultCodePage = 1252;
// Stored names in UTF-8, as a payload whose launch record carries the names mark
// has them: the number Windows gives UTF-8 among its code pages.
constexpr int kUtf8CodePage = 65001;

// The ANSI code pages names can be stored in (--codepage): the single-byte
// Windows pages and the double-byte pages 932, 936, 949 and 950.
bool IsSupportedCodePage(int codePage);

// Where the character that starts at pos ends in the code page: lead bytes of
// a double-byte page take their trail byte with them, a UTF-8 character all of
// its bytes (a byte that starts none stands alone).
std::int32_t CharEnd(int codePage, const std::uint8_t* name, std::int32_t pos, std::int32_t length);

// The stored form of a host name, or an Error saying why Windows could not
// hold it as a file below the working folder (reserved device names, trailing
// dots or spaces, characters Windows forbids or the code page lacks, bytes that
// are no UTF-8, ...).
std::string ToStoredName(std::string_view hostName, int codePage);

// A stored name in UTF-8 for showing; bytes the code page does not define (or
// that are no UTF-8) are shown as \xNN.
std::string StoredNameToUtf8(std::string_view stored, int codePage);

// What Windows compares a stored name by: each character of the code page as
// its capital in Windows' upper-case table (trail bytes of double-byte
// characters are no letters of their own); two names with the same key are
// one file to Windows. A character the code page lacks matches only itself.
std::string CaseKey(std::string_view stored, int codePage);
// The same for a name in UTF-8, as the host holds it.
std::string CaseKeyOfUtf8(std::string_view utf8);

// Why a run target may hold no '%', for the messages of build and verify.
constexpr const char* kPercentRefused =
    "the shell expands %NAME% in the name of the program it starts (Wine does, unasked), so the stub "
    "refuses it; rename the file or its folder";

// The folders a stored name lies in, as prefixes ending before each
// single-byte backslash or slash.
std::vector<std::string> FolderPrefixes(std::string_view stored, int codePage);

// Whether the stub takes a stored name: an ANSI one by the rule on its bytes
// that keeps it inside the working folder; a UTF-8 one by all the stub holds
// its UTF-16 form to (strict UTF-8, and no device name, no level that ends
// with a dot or a space or is over 255 units long).
bool StubTakesName(std::string_view stored, int codePage);

// Which of the stub's rules a stored name breaks (it starts with a
// separator, holds a control byte or a colon, has a level of only dots and
// spaces, ends with a separator; for UTF-8 also those above), or "" when it
// keeps them all.
std::string WhyTheStubRefuses(std::string_view stored, int codePage);

// Why Windows could not hold a stored name as a file below the working
// folder, by the same rules ToStoredName applies; empty when it can.
std::string StoredNameProblem(std::string_view stored, int codePage);

// Windows' limits on lengths: a file or folder name of at most 255 UTF-16
// units; and a path of at most 260 characters, of which the shortest real
// working folder (C:\T\~sfx12345678\, 19) and the terminating null leave 240
// for the stored name, and a typical temp folder of about 60 characters 195.
// An ANSI name is measured in bytes, a UTF-8 one in UTF-16 units.
constexpr std::size_t kMaxComponentUnits = 255;
constexpr std::size_t kMaxStoredNameBytes = 240;
constexpr std::size_t kLongStoredNameBytes = 195;

// What the limits say of a name: an error when no Windows can create it, a
// warning when most cannot; both empty when it is fine.
struct NameLength {
  std::string error, warning;
};
// Of a host name ('/' between folders) and the length of its stored ANSI form.
NameLength CheckNameLength(std::string_view hostName, std::size_t storedBytes);
NameLength CheckStoredNameLength(std::string_view stored, int codePage);

// The text with control characters (and bytes that are no UTF-8) shown as
// \xNN, so that a name or path cannot drive the terminal it is shown on.
std::string Printable(std::string_view text);

// The folder levels and file name of a stored name in UTF-8, split where
// Windows splits it (single-byte backslashes and slashes), or an Error when
// a byte is no character of the code page.
std::vector<std::string> StoredNameToHostParts(std::string_view stored, int codePage);

// ---------------------------------------------------------------------------
// MS-DOS dates and times.

constexpr std::uint32_t kEarliestDosDateTime = 0x00210000;  // 1980-01-01 00:00:00
constexpr std::uint32_t kLatestDosDateTime = 0xFF9FBF7D;    // 2107-12-31 23:59:58

struct DosDateTime {
  std::uint32_t value = 0;  // date in the high 16 bits, time in the low 16
  enum Clamp { kExact, kRaisedTo1980, kLoweredTo2107 } clamp = kExact;
};

// Which clock the stored times follow: this machine's local time (what the
// user's Windows reads them as), or UTC, which gives the same bytes wherever
// the build runs.
enum class TimeZone { kLocal, kUtc };

// A POSIX time as the date and time in the zone, in 2-second steps rounded
// down, kept within the years DOS can hold; times after sourceDateEpoch
// become sourceDateEpoch first.
DosDateTime ToDosDateTime(std::int64_t seconds, std::optional<std::int64_t> sourceDateEpoch = {},
                          TimeZone zone = TimeZone::kLocal);

// SOURCE_DATE_EPOCH from the environment, if set and not empty; an Error if
// it is no number.
std::optional<std::int64_t> SourceDateEpochFromEnvironment();

// "YYYY-MM-DD HH:MM:SS" of a DOS date and time, whatever its fields hold.
std::string FormatDosDateTime(std::uint32_t value);

// Whether the fields make a real date and time (Windows turns nothing else
// into a file time, so the file keeps the time it was written).
bool IsValidDosDateTime(std::uint32_t value);

// The POSIX time of a DOS date and time read as local time on this machine;
// nullopt for an invalid value.
std::optional<std::int64_t> DosDateTimeToSeconds(std::uint32_t value);

// ---------------------------------------------------------------------------
// Attributes chosen per entry on the command line: PATTERN=ATTRS.

struct AttributeRule {
  std::string text;      // as given, for messages
  std::string pattern;   // host form: '/' between folders
  bool replace = false;  // true: attributes := value; false: add `set`, remove `clear`
  std::uint32_t value = 0, set = 0, clear = 0;
};

// An Error that says what is wrong with the text.
AttributeRule ParseAttributeRule(std::string_view text);

// Whether a glob matches a packed name (UTF-8, '/' or '\' between folders, in
// either): '*' is any run of characters within one folder level, '**' any
// run across levels ("**/" also none), '?' one character, [abc], [a-z] and
// [!abc] one of a set. ASCII letters match either case, as on Windows.
bool GlobMatches(std::string_view pattern, std::string_view name);

std::uint32_t ApplyAttributeRule(const AttributeRule& rule, std::uint32_t attributes);

// ---------------------------------------------------------------------------
// Progress of a build, reported after each piece of at most a megabyte.

struct BuildProgress {
  std::uint64_t bytesDone = 0, bytesTotal = 0;  // file data
  std::size_t filesDone = 0, filesTotal = 0;
};

// ---------------------------------------------------------------------------
// The distributable's resources: what Explorer, the taskbar and software
// inventories show of it. By default it takes the icon group and the version
// information of the program it runs, when that is a Windows executable that
// has them; the options below then apply in turn.

struct ResourceOptions {
  bool stubResources = false;                  // keep the stub's icon and version information
  std::optional<std::filesystem::path> icon;   // an .ico file, or a PE file whose first icon group is taken
  std::vector<std::string> versionInfo;        // KEY=VALUE, UTF-8, applied in order
  std::optional<std::filesystem::path> manifest;
  bool requireAdmin = false;                   // the stub's manifest asks for requireAdministrator
  std::optional<std::string> credit;           // UTF-8; string 65441, the window's credit line

  bool ChangesAnything() const {
    return icon || !versionInfo.empty() || manifest || requireAdmin || credit;
  }
};

// The character set (a Win32 CHARSET number) of a font that has glyphs for the text:
// Japanese where it has kana, Korean where it has Hangul, Simplified Chinese where GB2312
// holds it, else the first of Traditional Chinese, Simplified Chinese (code page 936),
// Japanese and Korean whose code page holds all of it where it has Han characters,
// else that of the first Windows code page that holds all of it, Western European first;
// 1 (DEFAULT_CHARSET) when none does.
int FontCharsetFor(const std::string& utf8);

// The bytes of a file that is taken whole into memory (a stub, an icon, a
// manifest): an Error when it holds more than limit bytes.
std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& path, std::uint64_t limit);

// An Error saying what is wrong with a --version-info KEY=VALUE: no '=', an
// empty key, a FileVersion or ProductVersion that is no dotted version.
void CheckVersionInfo(const std::string& setting);

// The stub's image with the resources the options ask for, rebuilt into a
// section of their own after the others; the image as it was when nothing
// changes. program is the file to run, whose icon and version are taken
// unless options.stubResources; warn hears why they cannot be. The credit line
// and the error box's caption name the product the version information names
// (ProductName, else CompanyName for the credit); --credit sets the credit. An
// Error names the file at fault.
std::vector<std::uint8_t> ApplyResources(std::vector<std::uint8_t> stub, const std::string& stubName,
                                         const ResourceOptions& options, const std::filesystem::path& program,
                                         const std::function<void(const std::string&)>& warn);

// What the headers and resources of a distributable's image say.
struct ImageInfo {
  std::uint32_t storedChecksum = 0, computedChecksum = 0;  // of the optional header; over the whole file
  std::string resourceProblem;  // why the resources cannot be read; empty when they can
  std::vector<std::string> icons;  // of the first icon group: "32x32 8-bit", "256x256 PNG", ...
  std::vector<std::pair<std::string, std::string>> versionStrings;  // of the first string table
  std::string fileVersion, productVersion;  // of the fixed part, "1.2.3.4"; "" without one
  std::string executionLevel;               // of the manifest; "" without one
  std::optional<std::string> credit;        // string 65441
  std::optional<std::string> caption;       // string 65442, the error box's
};

// ---------------------------------------------------------------------------
// Building a distributable.

// A file or folder to pack, and the stored path it goes under.
struct BuildInput {
  BuildInput(std::filesystem::path source) : source(std::move(source)) {}  // a path alone: as it is
  BuildInput(std::filesystem::path source, std::string destination)
      : source(std::move(source)), destination(std::move(destination)) {}
  std::filesystem::path source;
  // Host form, '/' or '\' between folders. A folder's contents go under it;
  // a file is stored as it, or under it by its own name when it ends with a
  // separator. Without one, a folder's contents go at the top and a file by
  // its own name.
  std::optional<std::string> destination;
};

// An INPUT of the command line: the file or folder of that name when one
// exists, else SOURCE=DEST, split at the last '=' that leaves an existing
// SOURCE before it.
BuildInput ParseInput(std::string_view argument);

struct BuildOptions {
  std::filesystem::path output;
  std::string run;                                // host form; '\' is taken for '/'
  std::vector<BuildInput> inputs;
  std::optional<std::filesystem::path> stub;      // the stub's file; when absent, stubImage
  std::span<const std::uint8_t> stubImage;        // the stub's bytes (the command line passes EmbeddedStub())
  // Deflate level 1 to 9 for a compressed payload; 0 stores every byte as it is.
  int compressLevel = 0;
  // The stub for a compressed payload when no stub file is given (the
  // command line passes EmbeddedInflatingStub()).
  std::span<const std::uint8_t> inflatingStubImage;
  // The stubs in place of those two when the payload has a launch record (the
  // command line passes EmbeddedLaunchStub() and EmbeddedLaunchInflatingStub()).
  std::span<const std::uint8_t> launchStubImage;
  std::span<const std::uint8_t> launchInflatingStubImage;
  // Threads that deflate; 0 for one per core. The output is the same for any number.
  unsigned threads = 0;
  // The ANSI code page the names are stored in (--codepage). When absent,
  // names that are all ASCII are stored as they are, which is every ANSI code
  // page's form of them, and once one is not, every name is stored in UTF-8,
  // with the names mark in the launch record.
  std::optional<int> codePage;
  // The zone of the stored times; when absent, UTC if SOURCE_DATE_EPOCH is
  // set (a reproducible build), else local time.
  std::optional<TimeZone> timeZone;
  // The personality: by default that of the program to run (a console program
  // gives a console distributable, anything else a windowed one). console: the
  // stub's image gets subsystem 3, and the stub then runs without a window, on
  // the caller's console and standard handles; windowed: subsystem 2 whatever
  // the program is. A choice that differs from the program's is warned of.
  bool console = false;
  bool windowed = false;
  // Applied in order, each to what the previous ones left; each must match
  // some entry.
  std::vector<AttributeRule> attributeRules;
  // Packed names (host form) matching any of these globs are left out; a
  // folder that matches takes everything under it along.
  std::vector<std::string> exclude;
  // Where warnings go (without a prefix); when empty, to standard error.
  std::function<void(const std::string&)> warn;
  // Told how far the writing is; may be empty.
  std::function<void(const BuildProgress&)> progress;
  ResourceOptions resources;
  // With a system program to start (launch.runSystem), run stays empty.
  LaunchOptions launch;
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
  // The stub's image, without anything after it, with the resources asked
  // for and its CheckSum field 0: the sum over the finished file goes there.
  std::vector<std::uint8_t> stub;
  std::vector<PlannedEntry> entries;  // sorted by stored name
  std::uint64_t dataBytes = 0;
  // Below payload::kFileSizeLimit. For a compressed payload, the most it can
  // be (every entry stored as it is) until the build sets what was written.
  std::uint64_t outputBytes = 0;
  int compressLevel = 0;              // 0: stored
  unsigned threads = 0;
  std::vector<std::uint8_t> launchRecord;  // right after the stub; empty without launch settings
  bool console = false;               // the console personality (subsystem 3)
};

// Length of one entry record and of a whole distributable.
constexpr std::uint64_t RecordSize(std::uint64_t nameLength, std::uint64_t dataSize) {
  return std::uint64_t(payload::kEntryHeaderSize) + nameLength + dataSize + payload::kChecksumSize;
}

// Reads the stub and the inputs' metadata (no file contents), and checks
// everything: names, the run target, the size limit.
Plan PlanDistributable(const BuildOptions& options);

// Writes the plan to options.output through a temporary file beside it, which
// is renamed into place only when complete. The inputs are streamed. Returns
// the output's length.
std::uint64_t WriteDistributable(const Plan& plan, const std::filesystem::path& output,
                                 const std::function<void(const BuildProgress&)>& progress = {});

Plan BuildDistributable(const BuildOptions& options);

// Removes a temporary output that a write in progress left (for a signal
// handler: async-signal-safe).
void RemovePendingOutput() noexcept;

// ---------------------------------------------------------------------------
// Reading a distributable back.

struct StoredEntry {
  std::uint64_t offset = 0;       // of the record
  std::uint64_t dataOffset = 0;   // of what follows the name
  payload::EntryHeader header{};
  std::string name;               // stored bytes
  std::uint32_t storedChecksum = 0;
  std::uint32_t computedChecksum = 0;
  // The file's length: DataSize, or in a compressed payload its InflatedSize.
  std::uint64_t size = 0;
  std::uint64_t contentOffset = 0;  // where the file's bytes or its blocks start
  bool deflated = false;          // held as deflate blocks
  std::uint64_t blocks = 0;
  // What is wrong with the size or the blocks of a compressed entry; empty when nothing.
  std::string damage;
};

struct Distributable {
  std::uint64_t fileSize = 0;
  std::uint32_t payloadStart = 0;
  // The launch record the payload starts with, if any: what it says, or what
  // the stub would refuse in it.
  std::optional<LaunchSettings> launch;
  std::string launchProblem;
  std::uint64_t launchOffset = 0;
  bool compressed = false;        // starts with the deflate mark (after the launch record)
  std::uint16_t subsystem = 0;  // of the stub's image; 0 when it has no such field
  // Whether an entry is marked to run, and that program's Subsystem field (nullopt when it
  // is no PE program, as far as its first 64 KiB tell).
  bool programKnown = false;
  std::optional<std::uint16_t> programSubsystem;
  std::vector<StoredEntry> entries;
  std::uint64_t terminatorOffset = 0;
  std::uint64_t bytesAfterTerminator = 0;
  // Why the walk stopped before a terminator, naming the entry and its file
  // offset; empty when it reached one.
  std::string damage;
  std::optional<ImageInfo> image;  // for a PE32 or PE32+ image
};

// Walks the payload to its terminator record, summing every entry. A payload
// that cannot be walked is an Error naming the entry and its file offset;
// a file whose image is followed by no entry record "holds no runpack payload".
Distributable ReadDistributable(const std::filesystem::path& file);
// The same, but a payload that cannot be walked to its end gives the entries
// before the damage, and the damage; a file that is no executable, or cannot
// be read, is still an Error.
Distributable ReadDistributablePartly(const std::filesystem::path& file);

// The code page a distributable's names are in: UTF-8 (kUtf8CodePage) when its
// launch record carries the names mark, else the one given.
int NamesCodePage(const Distributable& archive, int codePage);

// readAt(offset, buffer, count) fills buffer and returns true, or returns
// false when the file has fewer than offset + count bytes.
using ReadAt = std::function<bool(std::uint64_t offset, std::uint8_t* buffer, std::size_t count)>;
using Deliver = std::function<void(const std::uint8_t* bytes, std::size_t count)>;

// Hands the file of a walked entry to deliver in order, inflating its blocks
// one at a time; "" when all went well, else what is wrong with the blocks
// (deliver has then had what came before).
std::string ReadEntryFile(const ReadAt& readAt, const StoredEntry& e, const Deliver& deliver);

// What is wrong with a payload that can be walked, or worth knowing.
struct Finding {
  enum Severity { kError, kWarning, kNote } severity = kError;
  // The stub would stop on it: a checksum mismatch, a name that leaves the
  // working folder, no data. Extraction on the host refuses these too.
  bool stubRefuses = false;
  // A name Windows cannot hold as it is (reserved, forbidden characters, two
  // names for one file, ...): the packer refuses such names.
  bool nameRule = false;
  std::string text;  // names the entry and its file offset where there is one
};

std::vector<Finding> Examine(const Distributable& archive, int codePage);

// The errors among Examine's findings, as text.
std::vector<std::string> FindProblems(const Distributable& archive, int codePage);

// "n bytes after the payload (signature?)", or "" when the terminator ends the file.
std::string DescribeBytesAfterPayload(const Distributable& archive);

// The listing: one line per entry and a totals line, or the same as JSON.
std::string FormatListing(const Distributable& archive, int codePage);
// The JSON one also carries the problems found (an empty array when none).
std::string FormatListingJson(const Distributable& archive, int codePage, const std::vector<std::string>& problems);

// "R", "H", "S", "A" in fixed places, or hexadecimal when other bits are set.
std::string FormatAttributes(std::uint32_t attributes);

// ---------------------------------------------------------------------------
// Unpacking a distributable on this machine.

struct ExtractOptions {
  std::filesystem::path file;
  std::filesystem::path folder;  // created; an existing one must be empty unless force
  int codePage = kDefaultCodePage;  // of the names, unless they are UTF-8 (NamesCodePage)
  bool force = false;            // write into a non-empty folder, replacing files of the same names
  std::function<void(const std::string&)> warn;  // as in BuildOptions
  // Told how far the writing is, after each piece; may be empty.
  std::function<void(const BuildProgress&)> progress;
  // Called, when not empty, before each file moves into a target folder that
  // holds others, with the file's path below it: where a test changes that folder.
  std::function<void(const std::filesystem::path& relative)> beforeMove;
};

struct ExtractResult {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

// Checks the whole payload first, writes every file into a temporary folder
// beside options.folder, verifying each checksum again as it goes, and only
// then moves the files into place: a failure leaves nothing behind, and
// neither does an interrupt while the files are written (the Error then says
// "interrupted").
ExtractResult ExtractDistributable(const ExtractOptions& options);

}  // namespace runpack
