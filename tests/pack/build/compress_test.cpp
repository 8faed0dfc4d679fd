// Compressed distributables: the blocks around every chunk boundary, the same
// bytes on any number of threads and from the plain encoding, entries deflate
// cannot shrink, what verify and extract make of damaged blocks, and the
// stub a compressed payload needs.
#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "pack/build/deflate.h"
#include "pack/host/host.h"
#include "pack/packer.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using packtest::Bytes;
using packtest::ReadFileBytes;
using packtest::WriteFileBytes;

constexpr std::size_t kChunk = payload::kCopyChunkSize;
constexpr std::int64_t kJune2021 = 1623752431;
constexpr std::uint32_t kJune2021Dos = 0x52CF528F;

Bytes Text(std::size_t size) {
  static const std::string words = "the quick brown fox jumps over the lazy dog; pack my box with five dozen jugs\r\n";
  Bytes b(size);
  std::mt19937 random(7);
  for (std::size_t i = 0; i < size; ++i) b[i] = std::uint8_t(words[(i + random() % 3) % words.size()]);
  return b;
}

Bytes Random(std::size_t size, unsigned seed = 11) {
  Bytes b(size);
  std::mt19937 random(seed);
  for (auto& x : b) x = std::uint8_t(random());
  return b;
}

// A file whose one block, with its length, is exactly as long as the file:
// zeros, then random bytes, with as many zeros as it takes.
Bytes BlockAsLongAsTheFile(std::size_t size) {
  const Bytes random = Random(size, 13);
  runpack::Deflater deflater(9);
  Bytes file, packed;
  for (std::size_t zeros = 0; zeros < size; ++zeros) {
    file = random;
    std::fill_n(file.begin(), zeros, 0);
    deflater.Deflate(file.data(), file.size(), packed);
    if (payload::kPackedLengthSize + packed.size() == size) return file;
  }
  ADD_FAILURE() << "no file of " << size << " bytes has a block as long as itself";
  return file;
}

class CompressTest : public packtest::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    // The real one, so that the image checksum over the output can be checked.
    stub.assign(runpack::EmbeddedInflatingStub().begin(), runpack::EmbeddedInflatingStub().end());
    WriteFileBytes(dir / "stub.exe", stub);
    output = dir / "app.exe";
  }

  // Files in dir/in named in order, all with the same time; the first is the one to run.
  void Put(const std::vector<std::pair<std::string, Bytes>>& files) {
    for (const auto& [name, bytes] : files) {
      WriteFileBytes(dir / "in" / name, bytes);
      packtest::SetModified(dir / "in" / name, kJune2021);
      runpack::Entry e;
      e.name = name;
      e.data = bytes;
      e.fileDateTime = kJune2021Dos;
      e.run = entries.empty();
      entries.push_back(std::move(e));
    }
  }

  runpack::BuildOptions Options(int level = 9, unsigned threads = 0) {
    runpack::BuildOptions o;
    o.output = output;
    o.run = entries.front().name;
    o.inputs = {dir / "in"};
    o.stub = dir / "stub.exe";
    o.compressLevel = level;
    o.threads = threads;
    o.warn = [](const std::string&) {};
    return o;
  }

  Bytes Payload() {
    const Bytes file = ReadFileBytes(output);
    return Bytes(file.begin() + std::ptrdiff_t(runpack::ReadDistributable(output).payloadStart), file.end());
  }

  packtest::ZoneGuard zone{"UTC0"};
  Bytes stub;
  fs::path output;
  std::vector<runpack::Entry> entries;  // sorted by name, as the packer stores them
};

TEST_F(CompressTest, EveryBlockBoundaryRoundTripsThroughVerifyAndExtract) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool deflated;
    std::uint64_t blocks;
  };
  // The first record fills what the writer's buffer has left after the stub
  // and the mark, were it stored as it is; its blocks are a little longer.
  const std::size_t fill = stub.size() + payload::kDeflateMarkSize;
  const std::string filling = "0-fills-the-buffer.bin";
  const std::size_t fillingSize = runpack::kCopyBufferSize - fill - runpack::RecordSize(filling.size(), 4);
  const std::vector<Case> cases = {
      {filling.c_str(), Random(fillingSize), false, 0},
      {"a-empty.txt", {}, false, 0},
      {"b-one.txt", Text(1), false, 0},  // a raw deflate stream of one byte is longer than the byte
      {"c-small.txt", Text(1000), true, 1},
      {"d-chunk-less-one.txt", Text(kChunk - 1), true, 1},
      {"e-chunk.txt", Text(kChunk), true, 1},
      {"f-chunk-and-one.txt", Text(kChunk + 1), true, 2},
      {"g-three-chunks-and-few.txt", Text(3 * kChunk + 5), true, 4},
      {"h-random.bin", Random(kChunk + 1), false, 0},
      {"i-random-then-text.bin", [] {
         Bytes b = Random(kChunk);
         Bytes t = Text(2 * kChunk);
         b.insert(b.end(), t.begin(), t.end());
         return b;
       }(), true, 3},
      {"j-block-as-long-as-the-file.bin", BlockAsLongAsTheFile(1000), false, 0},  // which would read as the file
      // Its blocks outgrow the writer's buffer: DataSize is filled in where it was already written.
      {"k-random-then-text-past-a-buffer.bin", [] {
         Bytes b = Random(2 * kChunk + 3, 12);
         Bytes t = Text(kChunk);
         b.insert(b.end(), t.begin(), t.end());
         return b;
       }(), true, 4},
  };
  std::vector<std::pair<std::string, Bytes>> files;
  for (const Case& c : cases) files.push_back({c.name, c.bytes});
  Put(files);
  std::uint64_t seen = 0, total = 0;
  runpack::BuildOptions o = Options();
  o.progress = [&seen, &total](const runpack::BuildProgress& p) {
    EXPECT_LE(p.bytesDone, p.bytesTotal);
    seen = p.bytesDone;
    total = p.bytesTotal;
  };
  const runpack::Plan plan = runpack::BuildDistributable(o);
  EXPECT_EQ(seen, total) << "the progress counts input bytes, each once";
  EXPECT_EQ(ReadFileBytes(output).size(), plan.outputBytes);

  EXPECT_TRUE(Payload() == runpack::EncodeCompressedPayload(entries, 9)) << "streamed output differs from the plain encoding";

  const runpack::Distributable d = runpack::ReadDistributable(output);
  EXPECT_TRUE(d.compressed);
  ASSERT_TRUE(d.image);
  EXPECT_EQ(d.image->storedChecksum, d.image->computedChecksum) << "the image checksum of what was kept";
  ASSERT_EQ(d.entries.size(), cases.size());
  EXPECT_EQ(d.entries[0].offset + runpack::RecordSize(filling.size(), 4 + fillingSize), runpack::kCopyBufferSize);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const runpack::StoredEntry& e = d.entries[i];
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(e.size, cases[i].bytes.size());
    EXPECT_EQ(e.deflated, cases[i].deflated);
    EXPECT_EQ(e.damage, "");
    EXPECT_EQ(e.storedChecksum, e.computedChecksum);
    if (cases[i].deflated)
      EXPECT_LT(std::uint64_t(e.header.DataSize), 4 + cases[i].bytes.size());
    else
      EXPECT_EQ(std::uint64_t(e.header.DataSize), 4 + cases[i].bytes.size()) << "stored as it is";
    std::uint64_t blocks = 0;
    if (e.deflated) {
      for (std::uint64_t pos = e.contentOffset; pos < e.dataOffset + std::uint64_t(e.header.DataSize); ++blocks) {
        const Bytes file = ReadFileBytes(output);
        pos += 4 + payload::ReadU32(file.data() + pos);
      }
    }
    EXPECT_EQ(blocks, cases[i].blocks);
  }
  EXPECT_TRUE(runpack::FindProblems(d, runpack::kDefaultCodePage).empty());

  runpack::ExtractOptions x;
  x.file = output;
  x.folder = dir / "out";
  const runpack::ExtractResult r = runpack::ExtractDistributable(x);
  EXPECT_EQ(r.files, cases.size());
  for (const Case& c : cases) EXPECT_TRUE(ReadFileBytes(dir / "out" / c.name) == c.bytes) << c.name;
}

TEST_F(CompressTest, OneThreadGivesTheBytesOfEveryCore) {
  Put({{"a.txt", Text(5 * kChunk + 77)}, {"b.bin", Random(3 * kChunk)}, {"c.txt", Text(100)},
       {"d.txt", Text(2 * kChunk)}});
  runpack::BuildDistributable(Options(9, 1));
  const Bytes one = ReadFileBytes(output);
  // b.bin does not shrink and is larger than the writer's buffer: it is
  // written, cut off and written again as it is.
  const runpack::Distributable d = runpack::ReadDistributable(output);
  ASSERT_TRUE(d.image);
  EXPECT_EQ(d.image->storedChecksum, d.image->computedChecksum);
  EXPECT_FALSE(d.entries.at(1).deflated);
  EXPECT_TRUE(runpack::FindProblems(d, runpack::kDefaultCodePage).empty());
  for (unsigned threads : {0u, 3u, 16u}) {
    runpack::BuildDistributable(Options(9, threads));
    EXPECT_TRUE(ReadFileBytes(output) == one) << threads << " threads";
  }
  runpack::BuildDistributable(Options(1, 1));
  EXPECT_FALSE(ReadFileBytes(output) == one) << "the level counts";
  EXPECT_TRUE(Payload() == runpack::EncodeCompressedPayload(entries, 1));
}

TEST_F(CompressTest, AStoredBuildIsTheStoredEncodingByteForByte) {
  Put({{"a.txt", Text(2 * kChunk + 3)}, {"b.bin", Random(1000)}, {"c.txt", {}}});
  runpack::BuildOptions o = Options(0);
  o.stub = std::nullopt;
  o.stubImage = stub;
  runpack::BuildDistributable(o);
  EXPECT_TRUE(Payload() == runpack::EncodePayload(entries));
  EXPECT_FALSE(runpack::ReadDistributable(output).compressed);
}

// UTF-8 names compress as any others: the launch record with the names mark comes
// first, then the deflate mark, and the names come back as they went in.
// The built-in stub for it is the one that inflates and reads the record.
TEST_F(CompressTest, Utf8NamesComeBehindTheNamesMarkAndTheDeflateMark) {
  Put({{"\xD0\x94\xD0\xBE\xD0\xBC.exe", Text(kChunk + 7)}, {"\xE6\x95\xB0/\xE6\x96\x87.txt", Random(3000)}});
  runpack::BuildOptions o = Options();
  o.stub = std::nullopt;
  o.inflatingStubImage = stub;
  o.launchInflatingStubImage = runpack::EmbeddedLaunchInflatingStub();
  runpack::BuildDistributable(o);
  const runpack::Distributable d = runpack::ReadDistributable(output);
  ASSERT_TRUE(d.launch.has_value());
  EXPECT_TRUE(d.launch->utf8Names);
  EXPECT_TRUE(d.compressed);
  EXPECT_EQ(d.launchOffset, d.payloadStart);
  ASSERT_EQ(d.entries.size(), 2u);
  EXPECT_EQ(d.entries[1].name, "\xE6\x95\xB0\\\xE6\x96\x87.txt");
  EXPECT_TRUE(runpack::FindProblems(d, 1252).empty());
  runpack::ExtractOptions x;
  x.file = output;
  x.folder = dir / "out";
  runpack::ExtractDistributable(x);
  EXPECT_EQ(ReadFileBytes(dir / "out" / "\xE6\x95\xB0" / "\xE6\x96\x87.txt"), Random(3000));
}

TEST_F(CompressTest, AStubThatCannotInflateIsRefusedForACompressedPayload) {
  Put({{"a.txt", Text(100)}});
  WriteFileBytes(dir / "plain.exe", packtest::MakeStub());
  runpack::BuildOptions o = Options();
  o.stub = dir / "plain.exe";
  EXPECT_THROW(
      try { runpack::BuildDistributable(o); } catch (const runpack::Error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot inflate"), std::string::npos) << e.what();
        throw;
      },
      runpack::Error);
  EXPECT_FALSE(fs::exists(output));

  // Without a stub file, the inflating image is taken, not the stored one.
  o.stub = std::nullopt;
  o.stubImage = packtest::MakeStub();
  EXPECT_THROW(runpack::BuildDistributable(o), runpack::Error) << "this runpack carries no inflating stub";
  o.inflatingStubImage = stub;
  runpack::BuildDistributable(o);
  EXPECT_TRUE(runpack::ReadDistributable(output).compressed);

  for (int level : {-1, 10}) {
    o.compressLevel = level;
    EXPECT_THROW(runpack::BuildDistributable(o), runpack::Error) << level;
  }
}

TEST(StubMark, OnlyTheInflatingStubCarriesIt) {
  EXPECT_TRUE(runpack::StubInflates(runpack::EmbeddedInflatingStub()));
  EXPECT_FALSE(runpack::StubInflates(runpack::EmbeddedStub()));
  EXPECT_FALSE(runpack::StubInflates(packtest::MakeStub()));
}

TEST(DeflateMark, IsARecordWhoseChecksumFails) {
  const payload::u8* m = payload::kDeflateMark.bytes;
  const payload::EntryHeader h = payload::DecodeEntryHeader(m);
  EXPECT_EQ(h.NameLength, payload::kDeflateMarkNameLength);
  EXPECT_EQ(h.DataSize, 4);
  EXPECT_FALSE(payload::IsTerminator(h));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m) + 17, 15), "runpack.deflate");
  EXPECT_EQ(payload::ReadU32(m + 32), std::uint32_t(kChunk));
  const std::uint32_t right = payload::ByteSum(m + 17, 15 + 4);
  EXPECT_EQ(payload::ReadU32(m + 36), ~right);
}

// Damage inside a compressed payload, made from a sound one: one entry of
// three blocks after the mark.
class DamagedBlocksTest : public packtest::ScratchTest {
 protected:
  static constexpr std::size_t kEntry = 0x200 + 0x200 + payload::kDeflateMarkSize;  // the entry's record
  static constexpr std::size_t kSize = kEntry + 17 + 5;                              // its InflatedSize
  static constexpr std::size_t kFirstBlock = kSize + 4;

  static Bytes WithFile(const Bytes& data) {
    runpack::Entry e = packtest::E("a.txt", "", true);
    e.data = data;
    Bytes file = packtest::MakeStub();
    const Bytes p = runpack::EncodeCompressedPayload({e}, 9);
    file.insert(file.end(), p.begin(), p.end());
    return file;
  }

  std::vector<runpack::Finding> Examine(const Bytes& file) {
    packtest::WriteFileBytes(dir / "d.exe", file);
    return runpack::Examine(runpack::ReadDistributable(dir / "d.exe"), runpack::kDefaultCodePage);
  }
};

TEST_F(DamagedBlocksTest, EachKindOfDamageIsNamedAndExtractRefusesIt) {
  const Bytes data = Text(2 * kChunk + 100);
  const Bytes sound = WithFile(data);
  const std::size_t dataSizeAt = kEntry + payload::kDataSizeOffset;
  const std::uint32_t dataSize = payload::ReadU32(sound.data() + dataSizeAt);
  const std::uint32_t firstLength = payload::ReadU32(sound.data() + kFirstBlock);
  ASSERT_EQ(payload::ReadU32(sound.data() + kSize), data.size());
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    const char* says;
  };
  const auto put = [](Bytes& b, std::size_t at, std::uint32_t v) { payload::WriteU32(b.data() + at, v); };
  const std::vector<Case> cases = {
      {"a flipped byte inside a block", [&](Bytes& b) { b[kFirstBlock + 4 + firstLength / 2] ^= 0x5A; }, ""},
      {"a length past the record", [&](Bytes& b) { put(b, kFirstBlock, dataSize); }, "reaches past the record"},
      {"a stream cut short", [&](Bytes& b) { put(b, kFirstBlock, firstLength - 20); }, "block 1"},
      {"a larger file size", [&](Bytes& b) { put(b, kSize, std::uint32_t(data.size() + 1)); }, "block 3"},
      {"a smaller file size", [&](Bytes& b) { put(b, kSize, std::uint32_t(data.size() - 1)); }, "block 3"},
      {"a size the record cannot hold", [&](Bytes& b) { put(b, kSize, 3); }, "cannot be held"},
      {"a negative size", [&](Bytes& b) { put(b, kSize, 0xFFFFFFFF); }, "cannot be held"},
      {"a byte after the last block",
       [&](Bytes& b) {
         b.insert(b.begin() + std::ptrdiff_t(kSize + dataSize), 0);
         put(b, dataSizeAt, dataSize + 1);
       },
       "after the last block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file = sound;
    c.damage(file);
    std::string refusals;
    for (const runpack::Finding& f : Examine(file))
      if (f.severity == runpack::Finding::kError && f.stubRefuses) refusals += f.text + "\n";
    EXPECT_NE(refusals, "");
    EXPECT_NE(refusals.find(c.says), std::string::npos) << refusals;
    runpack::ExtractOptions x;
    x.file = dir / "d.exe";
    x.folder = dir / "out";
    EXPECT_THROW(runpack::ExtractDistributable(x), runpack::Error);
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
  for (const runpack::Finding& f : Examine(sound)) EXPECT_NE(f.severity, runpack::Finding::kError) << f.text;
}

TEST_F(DamagedBlocksTest, ListingShowsPackedSizesAndTheRatio) {
  const Bytes file = WithFile(Text(kChunk + 1));
  packtest::WriteFileBytes(dir / "d.exe", file);
  const runpack::Distributable d = runpack::ReadDistributable(dir / "d.exe");
  const std::string text = runpack::FormatListing(d, runpack::kDefaultCodePage);
  EXPECT_NE(text.find("Packed   Ratio"), std::string::npos) << text;
  EXPECT_NE(text.find("524289"), std::string::npos) << text;
  EXPECT_NE(text.find(std::to_string(d.entries[0].header.DataSize)), std::string::npos) << text;
  EXPECT_NE(text.find("packed into"), std::string::npos) << text;
  const nlohmann::json json = nlohmann::json::parse(runpack::FormatListingJson(d, runpack::kDefaultCodePage, {}));
  EXPECT_EQ(json["compressed"], true);
  EXPECT_EQ(json["entries"][0]["size"], 524289);
  EXPECT_EQ(json["entries"][0]["packedSize"], d.entries[0].header.DataSize);
  EXPECT_EQ(json["entries"][0]["deflated"], true);
  EXPECT_GT(json["entries"][0]["ratio"].get<double>(), 0.0);
  EXPECT_LT(json["entries"][0]["ratio"].get<double>(), 1.0) << json;
}

}  // namespace
