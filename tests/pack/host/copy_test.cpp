// Summing through a mapping that loses its pages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "archive/payload_layout.h"
#include "pack/host/posix/mapped_sum.h"
#include "pack/host/host.h"
#include "support.h"

namespace {

using packtest::Bytes;

class MappedSumTest : public packtest::ScratchTest {
 protected:
  // The sum of a file of size bytes mapped whole, then cut to cutTo bytes.
  std::optional<runpack::WordSum> SumCutFile(std::size_t size, std::size_t cutTo, Bytes& bytes) {
    bytes.resize(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = std::uint8_t(i % 251);
    packtest::WriteFileBytes(dir / "in.bin", bytes);
    const int in = open((dir / "in.bin").c_str(), O_RDWR);
    EXPECT_GE(in, 0);
    void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, in, 0);
    EXPECT_NE(map, MAP_FAILED);
    EXPECT_EQ(ftruncate(in, off_t(cutTo)), 0);
    std::optional<runpack::WordSum> sum;
    {
      const runpack::BusErrorGuard guard;
      sum = runpack::SumMapped(static_cast<const std::uint8_t*>(map), 0, size);
    }
    munmap(map, size);
    close(in);
    return sum;
  }
};

TEST_F(MappedSumTest, AWholeFileIsSummed) {
  Bytes bytes;
  const std::size_t size = 3 * runpack::kCopyBufferSize + 17;
  const std::optional<runpack::WordSum> sum = SumCutFile(size, size, bytes);
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->ByteSum(), payload::ByteSum(bytes.data(), payload::i32(bytes.size())));
  std::uint64_t even = 0, odd = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) (i % 2 == 0 ? even : odd) += bytes[i];
  EXPECT_EQ(*sum, (runpack::WordSum{even, odd}));
}

TEST_F(MappedSumTest, AFileCutUnderTheMappingIsReportedNotFatal) {
  for (const std::size_t cutTo : {std::size_t(0), runpack::kCopyBufferSize + 4096}) {
    SCOPED_TRACE(cutTo);
    Bytes bytes;
    EXPECT_FALSE(SumCutFile(3 * runpack::kCopyBufferSize, cutTo, bytes));
  }
}

TEST_F(MappedSumTest, TheGuardGivesBackThePreviousHandler) {
  struct sigaction before {}, after {};
  sigaction(SIGBUS, nullptr, &before);
  { const runpack::BusErrorGuard guard; }
  sigaction(SIGBUS, nullptr, &after);
  EXPECT_EQ(before.sa_handler, after.sa_handler);
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// Copies inside the kernel with their sums read back from the output: the
// bytes land where the file's end was, whatever came before them, and the
// late sums come in the order asked.
class KernelCopyTest : public packtest::ScratchTest {
 protected:
  static Bytes Pattern(std::size_t size, std::uint32_t seed) {
    Bytes bytes(size);
    for (auto& b : bytes) b = std::uint8_t((seed = seed * 1103515245 + 12345) >> 24);
    return bytes;
  }
};

TEST_F(KernelCopyTest, CopiesLandAfterWhatWasWrittenAndAreSummedAsWritten) {
  struct Case {
    std::size_t head;                // bytes written before the copies
    std::vector<std::size_t> sizes;  // one input copied per size, 4 bytes written after each
  };
  const Case cases[] = {
      {0, {1}},
      {37, {3 * runpack::kCopyBufferSize + 17}},  // several pieces, none of them page-aligned
      {4096, {512 * 1024}},
      {524287, {2 * runpack::kCopyBufferSize, 5000, runpack::kCopyBufferSize + 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "head " << c.head << ", " << c.sizes.size() << " copies");
    const fs::path target = dir / "out.bin";
    Bytes expected = Pattern(c.head, 7);
    std::vector<runpack::WordSum> expectedSums;
    {
      runpack::host::PendingFile out(target);
      out.Write(expected.data(), expected.size());
      for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        const Bytes input = Pattern(c.sizes[i], std::uint32_t(i + 1));
        const fs::path source = dir / ("in" + std::to_string(i));
        packtest::WriteFileBytes(source, input);
        runpack::host::Reader in(source);
        std::uint64_t ticked = 0;
        const std::uint64_t start = out.Size();
        ASSERT_EQ(out.CopyInKernel(in, input.size(), [&](std::uint64_t n) { ticked += n; }), input.size());
        EXPECT_EQ(ticked, input.size());
        EXPECT_EQ(out.Size(), start + input.size());
        out.SumLater(start, input.size());
        out.Write("TAIL", 4);
        expected.insert(expected.end(), input.begin(), input.end());
        expected.insert(expected.end(), {'T', 'A', 'I', 'L'});
        // By the parity of their offsets in the output (the heads are odd and even).
        expectedSums.push_back(runpack::SumWords(start, input.data(), input.size()));
        EXPECT_EQ(expectedSums.back().ByteSum(), payload::ByteSum(input.data(), payload::i32(input.size())));
      }
      EXPECT_EQ(out.TakeLateSums(), expectedSums);
      out.WriteAt(c.head, "HEAD", 4);
      std::copy_n("HEAD", 4, expected.begin() + std::ptrdiff_t(c.head));
      EXPECT_EQ(out.Size(), expected.size()) << "writing in place moves no end";
      out.Commit(false);
    }
    EXPECT_TRUE(packtest::ReadFileBytes(target) == expected);
  }
}

TEST_F(KernelCopyTest, AnInputThatEndsEarlyIsAnErrorAndLeavesNothing) {
  const Bytes input = Pattern(2 * runpack::kCopyBufferSize, 3);
  packtest::WriteFileBytes(dir / "whole.bin", input);
  packtest::WriteFileBytes(dir / "cut.bin", input);
  runpack::host::Reader whole(dir / "whole.bin");
  runpack::host::Reader cut(dir / "cut.bin");
  fs::resize_file(dir / "cut.bin", runpack::kCopyBufferSize + 100);
  fs::create_directory(dir / "out");
  {
    runpack::host::PendingFile out(dir / "out" / "out.bin");
    ASSERT_EQ(out.CopyInKernel(whole, input.size(), {}), input.size());
    out.SumLater(0, input.size());  // still being summed when the next copy fails
    try {
      out.CopyInKernel(cut, input.size(), {});
      ADD_FAILURE() << "an input that ended early was copied";
    } catch (const runpack::Error& e) {
      EXPECT_NE(std::string(e.what()).find("cut.bin: became shorter"), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(packtest::FolderContents(dir / "out").empty());
}

TEST_F(KernelCopyTest, AnOutputCutBeforeItIsReadBackIsAnError) {
  const Bytes input = Pattern(2 * runpack::kCopyBufferSize, 5);
  packtest::WriteFileBytes(dir / "in.bin", input);
  runpack::host::Reader in(dir / "in.bin");
  runpack::host::PendingFile out(dir / "out.bin");
  ASSERT_EQ(out.CopyInKernel(in, input.size(), {}), input.size());
  fs::resize_file(out.TemporaryPath(), runpack::kCopyBufferSize);
  out.SumLater(0, input.size());
  try {
    out.TakeLateSums();
    ADD_FAILURE() << "a sum of bytes that are gone";
  } catch (const runpack::Error& e) {
    EXPECT_NE(std::string(e.what()).find("was cut short while it was being written"), std::string::npos) << e.what();
  }
}

}  // namespace
