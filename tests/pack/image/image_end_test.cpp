// Where the payload starts: the largest end of a section's raw data, read
// exactly as the stub reads it.
#include <gtest/gtest.h>

#include "pack/packer.h"
#include "support.h"

namespace {

using packtest::Bytes;
using packtest::MakePe;
using packtest::PeShape;
using packtest::Section;

struct ImageEndCase {
  const char* what;
  PeShape shape;
  std::uint32_t expected;
};
void PrintTo(const ImageEndCase& c, std::ostream* os) { *os << c.what; }

class ImageEnd : public ::testing::TestWithParam<ImageEndCase> {};

TEST_P(ImageEnd, IsTheLargestRawDataEnd) {
  EXPECT_EQ(runpack::FindImageEnd(MakePe(GetParam().shape)), GetParam().expected) << GetParam().what;
}

PeShape Shape(std::vector<Section> sections, bool dos = true, std::uint16_t optional = 0xE0,
              std::int32_t signature = 0x80) {
  PeShape s;
  s.dosHeader = dos;
  s.signatureOffset = signature;
  s.optionalHeaderSize = optional;
  s.sections = std::move(sections);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Sections, ImageEnd,
    ::testing::Values(
        ImageEndCase{"one section", Shape({{0x200, 0x400}}), 0x600},
        ImageEndCase{"the largest end, not the last section",
                     Shape({{0x1000, 0x400}, {0x200, 0x1400}, {0x100, 0x600}}), 0x1600},
        ImageEndCase{"uninitialised data with a huge pointer is ignored",
                     Shape({{0x200, 0x400}, {0, 0x7FFFFF00}}), 0x600},
        ImageEndCase{"no section with raw data", Shape({{0, 0x400}, {0, 0x800}}), 0},
        ImageEndCase{"no sections", Shape({}), 0},
        ImageEndCase{"without MZ the signature is at offset 2", Shape({{0x200, 0x200}}, false), 0x400},
        ImageEndCase{"a small optional header moves the section table", Shape({{0x10, 0x30}}, true, 0x10), 0x40},
        ImageEndCase{"no optional header", Shape({{0x10, 0x30}}, true, 0), 0x40},
        ImageEndCase{"a signature offset inside the DOS header", Shape({{0x10, 0x100}}, true, 0xE0, 4), 0x110},
        ImageEndCase{"a sum that wraps negative does not count",
                     Shape({{0x200, 0x400}, {0x10, 0x7FFFFFF8}}), 0x600},
        ImageEndCase{"a negative raw size does not count",
                     Shape({{0x200, 0x400}, {std::int32_t(0x80000000u), 0x100}}), 0x600},
        ImageEndCase{"a negative pointer with a positive sum counts",
                     Shape({{0x80, 0x10}, {0x300, -0x100}}), 0x200},
        ImageEndCase{"a sum of 2^31 - 1 counts", Shape({{0x7FFFFFF0, 0xF}}), 0x7FFFFFFF}));

TEST(ImageEndRead, SignatureOffsetPastTheEndOrNegativeGivesZero) {
  Bytes pe = MakePe(Shape({{0x200, 0x200}}));
  payload::WriteU32(pe.data() + 60, std::uint32_t(pe.size()));
  EXPECT_EQ(runpack::FindImageEnd(pe), 0u);
  payload::WriteU32(pe.data() + 60, 0xFFFFFFF0u);
  EXPECT_EQ(runpack::FindImageEnd(pe), 0u);
}

TEST(ImageEndRead, SignatureMustBePeAndTwoZeroBytes) {
  const PeShape shape = Shape({{0x200, 0x200}});
  for (std::size_t byte = 0; byte < 4; ++byte) {
    Bytes pe = MakePe(shape);
    pe[0x80 + byte] ^= 0x01;
    EXPECT_EQ(runpack::FindImageEnd(pe), 0u) << "signature byte " << byte;
  }
  Bytes noDos = MakePe(shape);
  noDos[1] = 'X';  // no "MZ": the signature is looked for at 2, where there is none
  EXPECT_EQ(runpack::FindImageEnd(noDos), 0u);
}

TEST(ImageEndRead, EveryTruncationOfTheHeadersGivesZero) {
  for (const PeShape& shape : {Shape({{0x200, 0x400}, {0x100, 0x800}, {0, 0x99999}}),
                               Shape({{0x200, 0x200}}, false, 0x08)}) {
    const Bytes pe = MakePe(shape);
    const std::size_t needed = packtest::HeaderEnd(shape);
    ASSERT_LE(needed, pe.size());
    for (std::size_t length = 0; length < needed; ++length)
      EXPECT_EQ(runpack::FindImageEnd(std::span(pe.data(), length)), 0u) << "cut to " << length << " bytes";
    // The bytes after the last field read do not matter.
    EXPECT_NE(runpack::FindImageEnd(std::span(pe.data(), needed)), 0u);
  }
}

TEST(ImageEndRead, FileReaderAgreesWithTheInMemoryRule) {
  const Bytes pe = MakePe(Shape({{0x200, 0x400}, {0x300, 0x200}}));
  std::size_t reads = 0;
  const auto readAt = [&](std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
    ++reads;
    if (offset + count > pe.size()) return false;
    std::copy_n(pe.begin() + std::ptrdiff_t(offset), count, buffer);
    return true;
  };
  EXPECT_EQ(runpack::FindImageEndAt(readAt), runpack::FindImageEnd(pe));
  EXPECT_GT(reads, 0u);
}

}  // namespace
