/*
 * Compares payload::ByteSum with a byte-by-byte reference sum, at 17 start offsets and lengths
 * from 0 to 200, then on a long run from an odd offset and on a sum that passes 32 bits.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "archive/payload_layout.h"

namespace {

uint32_t PlainSum(const uint8_t* bytes, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum += bytes[i];
  return sum;
}

TEST(ByteSumTest, MatchesAPlainSumAtEveryLengthAndAlignment) {
  std::mt19937 random(42);
  std::vector<uint8_t> bytes(4096 + 64);
  for (auto& b : bytes) b = uint8_t(random());
  for (size_t offset = 0; offset < 17; ++offset)
    for (size_t length = 0; length <= 200; ++length)
      ASSERT_EQ(payload::ByteSum(bytes.data() + offset, payload::i32(length)), PlainSum(bytes.data() + offset, length))
          << offset << " " << length;
  EXPECT_EQ(payload::ByteSum(bytes.data() + 3, 4096), PlainSum(bytes.data() + 3, 4096));
}

TEST(ByteSumTest, TheWorkedExampleAndTheWrap) {
  const uint8_t name[] = {'A'}, data[] = {'a', 'b', 'c'};
  EXPECT_EQ(payload::ByteSum(name, 1) + payload::ByteSum(data, 3), 359u);
  // 16843015 bytes of 255 sum to 4294968825, which is 1529 more than 2^32, so both sides must come
  // to 1529.
  std::vector<uint8_t> ones(16843010 + 5, 0xFF);  // sums past 2^32
  EXPECT_EQ(payload::ByteSum(ones.data(), payload::i32(ones.size())), uint32_t(uint64_t(ones.size()) * 255));
}

}  // namespace
