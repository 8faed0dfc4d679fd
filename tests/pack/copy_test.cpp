// Copying from a mapping that loses its pages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "archive/payload_layout.h"
#include "pack/copy.h"
#include "support.h"

namespace {

using packtest::Bytes;

class MappedCopyTest : public packtest::ScratchTest {
 protected:
  // The input file mapped at its first size, then cut to cutTo bytes.
  void CopyCutFile(std::size_t size, std::size_t cutTo, runpack::MappedCopy& copy) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = std::uint8_t(i % 251);
    packtest::WriteFileBytes(dir / "in.bin", bytes);
    const int in = open((dir / "in.bin").c_str(), O_RDWR);
    ASSERT_GE(in, 0);
    void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, in, 0);
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(ftruncate(in, off_t(cutTo)), 0);
    const int out = open((dir / "out.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(out, 0);
    {
      const runpack::BusErrorGuard guard;
      copy = runpack::SumAndWriteMapped(out, static_cast<const std::uint8_t*>(map), size);
    }
    munmap(map, size);
    close(out);
    close(in);
  }
};

TEST_F(MappedCopyTest, AWholeFileIsSummedAndWritten) {
  runpack::MappedCopy copy;
  const std::size_t size = 3 * runpack::kCopyBufferSize + 17;
  CopyCutFile(size, size, copy);
  EXPECT_FALSE(copy.shortened);
  EXPECT_EQ(copy.writeError, 0);
  const Bytes out = packtest::ReadFileBytes(dir / "out.bin");
  ASSERT_EQ(out.size(), size);
  EXPECT_EQ(copy.sum, payload::ByteSum(out.data(), payload::i32(out.size())));
}

TEST_F(MappedCopyTest, AFileCutUnderTheMappingIsReportedNotFatal) {
  for (const std::size_t cutTo : {std::size_t(0), runpack::kCopyBufferSize + 4096}) {
    SCOPED_TRACE(cutTo);
    runpack::MappedCopy copy;
    CopyCutFile(3 * runpack::kCopyBufferSize, cutTo, copy);
    EXPECT_TRUE(copy.shortened);
  }
}

TEST_F(MappedCopyTest, TheGuardGivesBackThePreviousHandler) {
  struct sigaction before {}, after {};
  sigaction(SIGBUS, nullptr, &before);
  { const runpack::BusErrorGuard guard; }
  sigaction(SIGBUS, nullptr, &after);
  EXPECT_EQ(before.sa_handler, after.sa_handler);
}

}  // namespace
