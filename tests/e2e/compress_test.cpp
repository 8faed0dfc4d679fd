// Compressed distributables under Wine: the inflating stub unpacks a mixed
// folder byte for byte; the stub that only stores, given the same payload,
// and the inflating stub, given damaged blocks, end in one 193 box with
// nothing run and nothing left.
#include <gtest/gtest.h>

#include <random>

#include "harness.h"

namespace e2e {
namespace {

// MixedFolder sizes its files by this: one of exactly this length and one 7 bytes longer than
// three times it.
constexpr std::size_t kChunk = 524288;

// The fixed seed gives the same bytes on every run, and bytes without a pattern leave compression
// next to nothing to gain.
Bytes Random(std::size_t size, unsigned seed) {
  Bytes b(size);
  std::mt19937 random(seed);
  for (auto& x : b) x = std::uint8_t(random());
  return b;
}

Bytes Text(std::size_t size) {
  static const std::string words = "Lorem ipsum dolor sit amet, consectetur adipiscing elit.\r\n";
  Bytes b(size);
  // The index i * 7 / 5 runs 0, 1, 2, 4, 5, 7, so some letters are skipped. The result repeats
  // every 290 bytes, five times the sentence's 58, and therefore compresses well.
  for (std::size_t i = 0; i < size; ++i) b[i] = std::uint8_t(words[(i * 7 / 5) % words.size()]);
  return b;
}

void WriteCompressedExe(const fs::path& path, const fs::path& stub, const std::vector<runpack::Entry>& entries) {
  WriteExe(path, ReadBytes(stub), runpack::EncodeCompressedPayload(entries, 9));
}

fs::path InflatingStub() { return WindowsBin() / "runpack-inflating-stub.exe"; }

struct PackedFile {
  std::string name;
  Bytes data;
  std::uint32_t attributes;
};

std::vector<PackedFile> MixedFolder() {
  Bytes threeChunks = Text(3 * kChunk + 7);
  // Every 4099th byte becomes the low byte of its own position (0, 3, 6 and so on), which breaks
  // the strict repetition and makes misplaced data show in the comparison.
  for (std::size_t i = 0; i < threeChunks.size(); i += 4099) threeChunks[i] = std::uint8_t(i);
  // The attributes vary on purpose: 0x20 is archive, 0x21 adds read-only and 0x22 adds hidden. The
  // test compares them after unpacking, and the clean-up has to remove such files too.
  return {
      {"bin\\hello.exe", ReadBytes(WindowsBin() / "hello.exe"), 0x20},
      {"bin\\stub-copy.dll", ReadBytes(StubExe()), 0x21},
      {"docs\\readme.txt", Text(20000), 0x20},
      {"data\\random.bin", Random(300000, 1), 0x22},
      {"data\\empty.dat", {}, 0x20},
      {"data\\one-chunk.txt", Text(kChunk), 0x20},
      {"data\\three-chunks-and-few.txt", threeChunks, 0x20},
  };
}

std::vector<runpack::Entry> Entries(const std::vector<PackedFile>& files) {
  std::vector<runpack::Entry> entries;
  // DOS times count in steps of two seconds, so the even 8 comes back unchanged in the comparison.
  for (const auto& f : files) entries.push_back({f.name, f.data, DosDateTime(2022, 3, 4, 5, 6, 8), f.attributes, false});
  entries.push_back(ProgramEntry("e2e-probe.exe", "e2e-probe.exe"));
  return entries;
}

TEST(Compressed, TheInflatingStubUnpacksAMixedFolderByteForByte) {
  TestFolder folder;
  const std::vector<PackedFile> files = MixedFolder();
  WriteCompressedExe(folder / "app.exe", InflatingStub(), Entries(files));
  RunOptions options;
  // Hexadecimal 2A is the 42 expected below: the stub has to hand on the program's own exit code.
  options.probeExit = "0x0000002A";
  RunResult result = RunToEnd(folder, folder / "app.exe", options);
  ASSERT_EQ(result["end"], "1") << result.log;
  EXPECT_EQ(result["boxes"], "0") << result["box_text"];
  EXPECT_EQ(result.ExitCode(), 42u);
  ExpectProgressWindowSeen(result);
  const ProbeReport& report = result.probe;
  ASSERT_TRUE(report.complete);
  // The one file more is the probe program, which Entries adds to the list.
  EXPECT_EQ(report.files.size(), files.size() + 1);
  for (const auto& f : files)
    ExpectProbeSawFile(report, f.name, f.data, f.attributes, FileTimeAsUtc(2022, 3, 4, 5, 6, 8));
  EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{}) << "everything unpacked must be gone";
}

// One way to be refused. Each case used here has a single cause: a stub that cannot inflate with
// an intact payload, or the inflating stub with a damaged one.
struct RefusedCase {
  const char* name;
  bool inflatingStub;
  bool damaged;
};

class CompressedRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(CompressedRefused, EndsInOneBadExeFormatBoxWithNothingRunOrLeft) {
  const RefusedCase& c = GetParam();
  TestFolder folder;
  const std::vector<runpack::Entry> entries = Entries(MixedFolder());
  WriteCompressedExe(folder / "app.exe", c.inflatingStub ? InflatingStub() : StubExe(), entries);
  if (c.damaged) {
    // A byte inside the first block of the three-chunk text.
    const runpack::Distributable d = runpack::ReadDistributable(folder / "app.exe");
    const runpack::StoredEntry* blocks = nullptr;
    for (const auto& e : d.entries)
      if (e.name == "data\\three-chunks-and-few.txt") blocks = &e;
    ASSERT_TRUE(blocks && blocks->deflated);
    Bytes file = ReadBytes(folder / "app.exe");
    file[blocks->contentOffset + 4 + 200] ^= 0x10;
    WriteBytes(folder / "app.exe", file);
  }
  RunResult result = RunToEnd(folder, folder / "app.exe");
  ASSERT_EQ(result["end"], "1") << result.log;
  ExpectRefusedAsDamaged(result, folder / "app.exe", folder.Temp());
}

// The last argument names each test after its case; googletest takes only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(Cases, CompressedRefused,
                         ::testing::Values(RefusedCase{"TheStubThatOnlyStores", false, false},
                                           RefusedCase{"DamagedBlocks", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
