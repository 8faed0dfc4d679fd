// Shared fixtures for the host tests of the stub's logic.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

#include "pack/packer.h"
#include "platform/double/platform_double.h"
#include "progress/progress.h"
#include "run/run.h"
#include "tests/unit/small_image.h"

namespace testing_support {

// The working folder of a run with the double's defaults (C:\TEMP\, process id 0x1F).
inline const std::string kWork = "C:\\TEMP\\~sfx0000001F\\";
inline const std::string kSelf = "C:\\Downloads\\app.exe";

runpack::Entry MakeEntry(const std::string& name, const std::string& data, bool run = false,
                         uint32_t attributes = 0x20, uint32_t fileDateTime = 0x5A8F6000);

// The image followed by the payload of the entries.
std::string Distributable(const std::vector<runpack::Entry>& entries);
// The same with the payload compressed as --compress writes it (level 9).
std::string CompressedDistributable(const std::vector<runpack::Entry>& entries);

// The image, the launch record of the options (with the names mark when the names are
// UTF-8), then the payload of the entries (compressed as --compress writes it when asked).
std::string LaunchDistributable(const runpack::LaunchOptions& launch, const std::vector<runpack::Entry>& entries,
                                bool compressed = false, bool utf8Names = false);
// The same with the names mark alone.
std::string Utf8Distributable(const std::vector<runpack::Entry>& entries, bool compressed = false);
// A launch record with this data, its checksum the one a launch record has
// unless wrongChecksum.
std::string LaunchRecord(const std::string& data, bool wrongChecksum = false);

// The first entry's record of a compressed distributable, right after the deflate mark.
constexpr size_t kFirstCompressedRecord = kImageEnd + payload::kDeflateMarkSize;

// Little-endian 32-bit fields inside a file held as a string.
void Put32(std::string& s, size_t at, uint32_t value);
uint32_t Get32(const std::string& s, size_t at);

// The record of a compressed payload for a file whose data is one block: the
// stream, declared to decode to inflatedSize bytes, with the checksum of the
// name and data (run flag 0, the usual time, attributes 0x20).
std::string OneBlockRecord(const std::string& name, const std::string& stream, size_t inflatedSize,
                           const std::string& data);

// A compressed distributable whose first file, name, is that one block, and
// whose second is the program to run.
std::string OneBlockFile(const std::string& name, const std::string& stream, size_t inflatedSize,
                         const std::string& data);

// Installs bytes as the stub's own file and runs the stub; returns the exit code.
uint32_t RunWith(const std::string& selfBytes);

// The message a failure with this subject and code shows with the double's texts.
std::string MessageFor(const std::string& subject, uint32_t code);

// The byte counts of the writes to the file name below the working folder, in order.
std::vector<std::string> WriteSizes(const std::string& name);
// The line a console run writes to standard error for the same failure, CR LF included.
std::string LineFor(const std::string& subject, uint32_t code);

// Paths the run left in the double's temporary folder.
std::vector<std::string> LeftInTemp();
// Paths the run left anywhere on the double's drive that were not there before
// (taken before the run with Before()).
std::vector<std::string> Before();
std::vector<std::string> LeftSince(const std::vector<std::string>& before);

// Fresh double and run state for every test.
class StubTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
  void TearDown() override { fake::Reset(); }
};

}  // namespace testing_support
