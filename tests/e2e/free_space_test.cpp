// The free-space check, on a drive of a known size: a small tmpfs mounted for the test and
// given a drive letter in the Wine prefix. Mounting needs root (the CI has it); without it
// these tests are skipped.
//
// Built into both test executables: each runs the cases of its own prefix.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "harness.h"

namespace e2e {
namespace {

struct SpaceCase {
  const char* name;
  char letter;       // the drive, lower case; each case has its own, so they can run in parallel
  const char* temp;  // the stub's TEMP on that drive
  const char* size;  // of the tmpfs
  std::size_t payloadBytes;
  const char* lang;
  const char* message;  // "%s" stands for the distributable's path
  bool passes;          // the check lets it through: the run ends later, for want of a program
  Prefix prefix = Prefix::kMain;  // another language needs the exclusive one
  std::size_t filledBytes = 0;    // already taken by another file, so free and total differ
};

const SpaceCase kSpaceCases[] = {
    {"TooLittleRoom", 'r', "R:\\tmp", "1536k", 2621440, "C.UTF-8", "R:\\   (1.50 MB<2.50 MB)\r\n\r\nDisk full", false},
    {"DriveLetterUpperCased", 's', "s:\\tmp", "1536k", 2621440, "C.UTF-8", "S:\\   (1.50 MB<2.50 MB)\r\n\r\nDisk full",
     false},
    {"GermanDecimalComma", 't', "T:\\tmp", "1536k", 2621440, "de_DE.UTF-8",
     "T:\\   (1,50 MB<2,50 MB)\r\n\r\nDatentr\xE4ger voll", false, Prefix::kExclusive},
    {"SizesInKilobytes", 'u', "U:\\tmp", "300k", 512000, "C.UTF-8", "U:\\   (300.0 kB<500.0 kB)\r\n\r\nDisk full",
     false},
    {"OneByteShort", 'v', "V:\\tmp", "1536k", 1572865, "C.UTF-8", "V:\\   (1.50 MB<1.50 MB)\r\n\r\nDisk full", false},
    {"ExactlyEnough", 'w', "W:\\tmp", "1536k", 1572864, "C.UTF-8", "Bad EXE format for %s", true},
    {"PartlyFilledDriveCountsOnlyTheFreeBytes", 'q', "Q:\\tmp", "1536k", 1310720, "C.UTF-8",
     "Q:\\   (1.00 MB<1.25 MB)\r\n\r\nDisk full", false, Prefix::kMain, 524288},
};

const char* const kFilled = "filled.bin";

class FreeSpace : public ::testing::TestWithParam<SpaceCase> {
 protected:
  void SetUp() override {
    const SpaceCase& c = GetParam();
    drive_ = folder_ / "drive";
    fs::create_directories(drive_);
    std::string options = std::string("size=") + c.size + ",mode=755";
    if (mount("runpack-e2e", drive_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      GTEST_SKIP() << "cannot mount a tmpfs (needs root): " << std::strerror(errno);
    mounted_ = true;
    fs::create_directories(drive_ / "tmp");
    if (c.filledBytes) WriteBytes(drive_ / kFilled, Bytes(c.filledBytes, 0xF1));
    link_ = PrefixDir(c.prefix) / "dosdevices" / (std::string(1, c.letter) + ":");
    fs::remove(link_);
    fs::create_directory_symlink(drive_, link_);
  }

  void TearDown() override {
    if (!link_.empty()) fs::remove(link_);
    if (mounted_) umount2(drive_.c_str(), MNT_DETACH);
  }

  TestFolder folder_;
  fs::path drive_, link_;
  bool mounted_ = false;
};

TEST_P(FreeSpace, TooLittleRoomEndsTheRunBeforeAnythingIsWritten) {
  const SpaceCase& c = GetParam();
  // One unmarked file: a run that gets past the check ends for want of a program.
  WriteExe(folder_ / "app.exe", {{"fill.bin", Bytes(c.payloadBytes, 0x5A), DosDateTime(2024, 1, 1, 0, 0, 0), 0x20}});
  RunOptions options;
  options.temp = c.temp;
  options.lang = c.lang;
  options.prefix = c.prefix;
  options.holdBox = true;
  WineRun run(folder_, folder_ / "app.exe", options);
  ASSERT_TRUE(run.WaitForBox()) << run.Finish().log;
  std::vector<std::string> atBox = ListTree(drive_);
  run.ReleaseBox();
  RunResult result = run.Finish();
  ASSERT_EQ(result["end"], "1") << result.log;

  std::string message = c.message;
  if (auto at = message.find("%s"); at != std::string::npos) message.replace(at, 2, WindowsPath(folder_ / "app.exe"));
  EXPECT_EQ(result["box_text"], message);
  EXPECT_EQ(result.ExitCode(), 0xFFFFFFFFu);
  EXPECT_EQ(result["window_at_box"], "1");
  std::string work = "tmp/~sfx" + result["pid_hex"];
  std::vector<std::string> expected = {"tmp", work}, left = {"tmp"};
  if (c.passes) expected.push_back(work + "/fill.bin");
  if (c.filledBytes) {
    expected.insert(expected.begin(), kFilled);
    left.insert(left.begin(), kFilled);
  }
  EXPECT_EQ(atBox, expected) << (c.passes ? "the drive holds the payload exactly" : "nothing may be written");
  EXPECT_EQ(ListTree(drive_), left);
}

std::vector<SpaceCase> CasesOfThisExecutable() {
  const Prefix own = RUNPACK_E2E_EXCLUSIVE ? Prefix::kExclusive : Prefix::kMain;
  std::vector<SpaceCase> cases;
  std::copy_if(std::begin(kSpaceCases), std::end(kSpaceCases), std::back_inserter(cases),
               [&](const SpaceCase& c) { return c.prefix == own; });
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, FreeSpace, ::testing::ValuesIn(CasesOfThisExecutable()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
