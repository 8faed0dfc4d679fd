// The stub with a compressed payload: every file as packed, block by block
// through the chunk loop, the totals in inflated bytes, and every kind of
// damaged block ending in the 193 box with nothing left and nothing run.
#include "tests/unit/test_support.h"

#include <random>

#include "pack/build/deflate.h"

using namespace testing_support;

namespace {

// The largest number of inflated bytes in one block and in one write; the write sizes below expect
// it to be 524288.
constexpr int kChunk = payload::kCopyChunkSize;
constexpr size_t kRecord = kFirstCompressedRecord;

// Each position takes either its own letter of the phrase or the next one, by a random bit. The
// result compresses well without being a plain repetition, and the fixed seed gives the same bytes
// in each run.
std::string Text(size_t size) {
  static const std::string words = "inflate me, inflate me not; ";
  std::string s(size, ' ');
  std::mt19937 random(3);
  for (size_t i = 0; i < size; ++i) s[i] = words[(i + random() % 2) % words.size()];
  return s;
}

// Bytes with almost no redundancy, so deflate can hardly shrink them and the packed blocks stay
// about as large as their data.
std::string Random(size_t size) {
  std::string s(size, ' ');
  std::mt19937 random(5);
  for (char& c : s) c = char(random());
  return s;
}

class InflateTest : public StubTest {
 protected:
  // Beyond the box and the empty folder, this checks that damaged input never causes a write
  // larger than a chunk. The size is the number after the last space of the logged detail, so
  // spaces in a path do no harm.
  void ExpectRejected(const std::string& why) {
    ASSERT_EQ(fake::Sys().boxes.size(), 1u) << why;
    EXPECT_EQ(fake::Sys().boxes[0].text, MessageFor(kSelf, 193)) << why;
    EXPECT_TRUE(fake::Sys().launches.empty()) << why;
    EXPECT_TRUE(LeftInTemp().empty()) << why;
    for (const auto& c : fake::CallsOf("WriteFile"))
      EXPECT_LE(std::stoll(c.detail.substr(c.detail.rfind(' ') + 1)), kChunk) << why << ": " << c.detail;
  }
};

TEST_F(InflateTest, EveryFileArrivesAsPackedInChunksOfInflatedBytes) {
  struct Case {
    std::string name, data;
    std::vector<std::string> writes;
  };
  const std::vector<Case> cases = {
      {"a-empty", "", {}},
      {"b-one", "x", {"1"}},
      {"c-text", Text(1000), {"1000"}},
      {"d-chunk", Text(kChunk), {"524288"}},
      {"e-chunk-and-one", Text(kChunk + 1), {"524288", "1"}},
      {"f-three-chunks-and-few", Text(3 * kChunk + 5), {"524288", "524288", "524288", "5"}},
      {"g-random", Random(kChunk + 1), {"524288", "1"}},
  };
  std::vector<runpack::Entry> entries;
  int64_t total = 0;
  for (const Case& c : cases) {
    // The third argument marks c-text as the program to start; without a marked entry there would
    // be no launch at which to look at the files.
    entries.push_back(MakeEntry(c.name, c.data, c.name == "c-text", 0x21));
    total += int64_t(c.data.size());
  }
  std::map<std::string, fake::Node> seen;
  // The extracted files are copied at the moment of the launch, because the clean-up has deleted
  // them by the time RunWith returns.
  fake::Sys().onLaunch = [&] {
    for (const auto& path : fake::ListTree(kWork)) seen[path.substr(kWork.size())] = *fake::Find(path);
  };
  EXPECT_EQ(RunWith(CompressedDistributable(entries)), 0u);
  // The expected writes add up to 11 over the seven files. The empty file adds none, so it must
  // not cause a repaint either.
  size_t chunks = 0;
  for (const Case& c : cases) {
    EXPECT_TRUE(seen[c.name].data == c.data) << c.name;
    EXPECT_EQ(seen[c.name].attributes, 0x21u) << c.name;
    EXPECT_EQ(WriteSizes(c.name), c.writes) << c.name;
    chunks += c.writes.size();
  }
  EXPECT_EQ(seen.size(), cases.size()) << "the mark is no file";
  EXPECT_EQ(TotalBytes, total) << "the total counts inflated bytes";
  EXPECT_EQ(DoneBytes, TotalBytes);
  EXPECT_EQ(fake::CallsOf("InvalidateRect").size(), chunks) << "one repaint per chunk";
  size_t large = 0;
  // Small requests are let through, since the stub's texts may grow during the run; only one above
  // 4096 bytes would point to a buffer for inflating.
  for (const auto& c : fake::CallsOf("AllocateMemory")) large += std::stoul(c.detail) > 4096;
  EXPECT_EQ(large, 0u) << "inflating takes no memory from the heap";
  EXPECT_TRUE(LeftInTemp().empty());
}

TEST_F(InflateTest, TheFreeSpaceCheckCountsInflatedBytes) {
  const std::string file = CompressedDistributable({MakeEntry("a.exe", Text(3 * kChunk), true)});
  // The packed file has to be smaller than one chunk, otherwise a check that wrongly counted
  // packed bytes could not be told apart. With 1572863 bytes free the run must stop, although the
  // file itself would fit many times.
  ASSERT_LT(file.size(), size_t(kChunk));
  for (int64_t free : {int64_t(3 * kChunk), int64_t(3 * kChunk - 1)}) {
    fake::Reset();
    fake::Sys().freeBytes["C:\\"] = free;
    RunWith(file);
    EXPECT_EQ(fake::Sys().boxes.size(), free < 3 * kChunk ? 1u : 0u) << free;
    EXPECT_EQ(fake::Sys().launches.size(), free < 3 * kChunk ? 0u : 1u) << free;
    EXPECT_TRUE(LeftInTemp().empty());
  }
}

TEST_F(InflateTest, DamagedBlocksEndTheRunWith193AndLeaveNothing) {
  const std::string data = Text(2 * kChunk + 100);
  const std::string sound = CompressedDistributable({MakeEntry("big", data), MakeEntry("run.exe", "x", true)});
  const size_t size = kRecord + 17 + 3, block = size + 4;
  const uint32_t length = Get32(sound, block), dataSize = Get32(sound, kRecord + payload::kDataSizeOffset);
  ASSERT_EQ(Get32(sound, size), data.size());

  // One block of a whole chunk and one byte, as if the packer had made it.
  std::string tooLong;
  {
    runpack::Deflater deflater(9);
    std::vector<uint8_t> packed;
    std::string big = Text(kChunk + 1);
    deflater.Deflate(reinterpret_cast<const uint8_t*>(big.data()), big.size(), packed);
    tooLong = OneBlockFile("big", std::string(packed.begin(), packed.end()), big.size(), big);
  }
  // The first block followed by a byte that belongs to no stream.
  std::string trailing = sound;
  trailing.insert(block + 4 + length, 1, '\0');
  Put32(trailing, block, length + 1);
  Put32(trailing, kRecord + payload::kDataSizeOffset, dataSize + 1);

  // Bytes after the last block of the last record: a copy of its checksum,
  // its own checksum zero. Read on from the block's end, the copy is the
  // checksum and the zero with the terminator after it a terminator.
  std::string afterLastBlock = CompressedDistributable({MakeEntry("run.exe", Text(1000), true)});
  {
    const uint32_t recordData = Get32(afterLastBlock, kRecord + payload::kDataSizeOffset);
    const size_t sumAt = kRecord + 17 + std::string("run.exe").size() + recordData;
    afterLastBlock.insert(sumAt, afterLastBlock.substr(sumAt, 4));
    Put32(afterLastBlock, sumAt + 4, 0);
    Put32(afterLastBlock, kRecord + payload::kDataSizeOffset, recordData + 4);
  }

  struct Case {
    const char* what;
    std::string file;
  };
  auto with = [&](size_t at, uint32_t value) {
    std::string s = sound;
    Put32(s, at, value);
    return s;
  };
  std::string flipped = sound;
  flipped[block + 4 + length / 2] ^= 0x21;
  const std::vector<Case> cases = {
      {"a flipped byte inside a block", flipped},
      {"a block that decodes to more than a chunk", tooLong},
      {"bytes after the end of a block's stream", trailing},
      {"bytes after the last block of a record", afterLastBlock},
      {"a block's stream cut short", with(block, length - 16)},
      {"a block length past the record", with(block, dataSize)},
      {"a file size one larger", with(size, uint32_t(data.size() + 1))},
      {"a file size one smaller", with(size, uint32_t(data.size() - 1))},
      {"a file size a chunk larger: the record ends first", with(size, uint32_t(data.size() + kChunk))},
      {"a file size the record cannot hold", with(size, 7)},
      {"a negative file size", with(size, 0xFFFFFFF0u)},
      {"a file size past 2^31 in all", with(size, 0x7FFFFFFFu)},
      {"a record too short for the file size", with(kRecord + payload::kDataSizeOffset, 3)},
  };
  for (const Case& c : cases) {
    fake::Reset();
    RunWith(c.file);
    ExpectRejected(c.what);
  }
  fake::Reset();
  EXPECT_EQ(RunWith(sound), 0u) << "the sound file runs";
}

// The stub's file may change between the scan and the extraction; a file that
// came to hold more than the scan counted for it and what follows must not be
// written, since the free-space check and the progress bar went by the count.
TEST_F(InflateTest, AFileLargerThanTheScanCountedIsRefusedBeforeAnyByteOfItIsWritten) {
  auto file = [](size_t second) {
    return CompressedDistributable(
        {MakeEntry("a", Text(1000)), MakeEntry("b", Text(second)), MakeEntry("run.exe", "x", true)});
  };
  const std::string grown = file(1002);
  fake::PutFile(kSelf, file(1000));
  fake::Sys().onCall = [&](const fake::Call& call) {
    if (call.op == "GetFreeBytes") fake::Sys().nodes[fake::Widen(kSelf)].data = grown;
  };
  fake::RunStub();
  ExpectRejected("the second file one byte larger than what the scan counted from it on");
  EXPECT_EQ(WriteSizes("a"), std::vector<std::string>{"1000"});
  EXPECT_TRUE(WriteSizes("b").empty());
  EXPECT_LE(DoneBytes, TotalBytes);
}

}  // namespace
