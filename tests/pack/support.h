// Helpers shared by the packer's tests: scratch folders, files, synthetic
// Windows executables and running the built `runpack`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pack/packer.h"

namespace packtest {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(std::string_view text);
// Printable ASCII as it is, any other byte as \xNN: for naming test cases.
std::string Escaped(std::string_view text);
Bytes ReadFileBytes(const fs::path& path);
void WriteFileBytes(const fs::path& path, const Bytes& bytes);
void WriteFileText(const fs::path& path, std::string_view text);
// Last-write time in whole seconds plus nanoseconds.
void SetModified(const fs::path& path, std::int64_t seconds, long nanoseconds = 0);
// The names inside a folder, sorted.
std::vector<std::string> FolderContents(const fs::path& folder);

// The fields FindImageEnd reads, laid out at their places; everything else zero.
struct Section {
  std::int32_t rawSize;
  std::int32_t rawPointer;
};
struct PeShape {
  bool dosHeader = true;             // "MZ" with the signature offset at 60
  std::int32_t signatureOffset = 0x80;
  std::uint16_t optionalHeaderSize = 0xE0;
  std::vector<Section> sections;
};
Bytes MakePe(const PeShape& shape);
// Offset just past the last byte FindImageEnd reads for the shape.
std::size_t HeaderEnd(const PeShape& shape);
// A stub whose image ends where the file ends: headers, then one section of
// raw data.
Bytes MakeStub(std::size_t rawSize = 0x200);
// The same, carrying the launch record's fixed bytes in its section, as a stub
// that reads launch records does.
Bytes MakeLaunchStub(bool keepsFolders = false);  // keepsFolders: it also carries the cache stamp's name
// The same with the names mark's bytes too, as a stub that reads UTF-8 names carries them.
Bytes MakeUtf8NamesStub();

// A small whole image as a linker lays it out: the NT headers at ntOffset,
// SizeOfHeaders 0x200, and one section of initialised data at image offset
// kImageSectionRva and file offset 0x200 holding `section`, which the
// resource directory points to; `afterTable` right after the section table.
constexpr std::uint32_t kImageSectionRva = 0x1000;
struct ImageShape {
  bool plus = false;  // PE32+, as a 64-bit program is
  std::uint32_t ntOffset = 0x80;
  Bytes section = Bytes(0x10, 0x5A);
  Bytes afterTable;
};
Bytes MakeImage(const ImageShape& shape);

// An entry with a fixed DOS time (2021-06-15 10:20:30), for payloads made by tests.
runpack::Entry E(std::string name, std::string data = "x", bool run = false);
// The test stub followed by the payload of the entries.
Bytes Pack(const std::vector<runpack::Entry>& entries);
// The same with the launch record that carries the names mark (46 bytes) before
// the entries, whose names are then UTF-8.
Bytes PackUtf8(const std::vector<runpack::Entry>& entries);

// A fresh folder, removed with everything in it at the end of the test.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  fs::path dir;
};

// Fixes the local time zone for the test (POSIX TZ text, no time zone files
// needed), and restores it afterwards; SOURCE_DATE_EPOCH is cleared too.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz);
  ~ZoneGuard();

 private:
  std::string oldTz_, oldEpoch_;
  bool hadTz_, hadEpoch_;
};

struct CliResult {
  int status = -1;  // the exit code, or -1 when it did not exit normally
  std::string out, err;
};
// Runs the built runpack with the arguments, in the folder.
CliResult RunCli(const std::vector<std::string>& args, const fs::path& workDir);
// Runs the built runpack with its address space held to `megabytes`, so that
// one that would take more fails instead (an allocation it cannot get).
// Under a sanitizer, which reserves far more address space, without the limit.
CliResult RunCliWithin(std::size_t megabytes, const std::vector<std::string>& args, const fs::path& workDir);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAddressSpaceLimited = false;
#else
constexpr bool kAddressSpaceLimited = true;
#endif
// Runs a program (looked up on PATH when it has no slash) in the folder, with
// the environment plus the NAME=value settings given, which replace their names.
CliResult RunProgram(const std::string& program, const std::vector<std::string>& args, const fs::path& workDir,
                     const std::vector<std::string>& settings = {});

// Every path below a folder (relative, '/' between levels) with what is
// there: "d" for a folder, "f:" and the bytes for a file, "l:" and the target
// for a link. Two equal snapshots mean nothing changed.
std::vector<std::string> Snapshot(const fs::path& folder);

// The first image.size() bytes of file, with image's CheckSum field put back
// in place of the file's: what a build leaves of the stub when it changes
// nothing but the image checksum, which it computes over the whole file.
Bytes HeadWithoutChecksum(const Bytes& file, const Bytes& image);

// Icon images and files: a bitmap of size x size pixels filled with one byte,
// a PNG header of that size, and an .ico file of (size, image) pairs.
Bytes Dib(int size, std::uint8_t fill);
Bytes Png(std::uint32_t size);
Bytes MakeIco(const std::vector<std::pair<int, Bytes>>& images);
// 16 x 16 and 32 x 32 bitmaps and a 256 x 256 PNG.
Bytes SampleIco();

}  // namespace packtest
