// The payload bytes as the stub will read them.
#include <gtest/gtest.h>

#include "pack/packer.h"
#include "support.h"

namespace {

using packtest::Bytes;
using runpack::Entry;

// One record is a 17-byte header (a flag byte and four 4-byte fields), 1 name byte, 3 data bytes
// and a 4-byte checksum: 25. The checksum adds name and data, 65 + 97 + 98 + 99 = 359 = 0x167, low
// byte first. RecordSize leaves out the terminator, so EncodePayload returns 42 bytes here.
TEST(EncodePayload, WorkedExampleIsTwentyFiveBytesWithChecksum359) {
  Entry a;
  a.name = "A";
  a.data = packtest::ToBytes("abc");
  a.fileDateTime = 0x52CF528F;
  a.attributes = 0x20;
  const Bytes expected = {
      0x00,                                      // not the program to run
      0x01, 0x00, 0x00, 0x00,                    // NameLength 1
      0x03, 0x00, 0x00, 0x00,                    // DataSize 3
      0x8F, 0x52, 0xCF, 0x52,                    // FileDateTime
      0x20, 0x00, 0x00, 0x00,                    // FileAttributes
      'A', 'a', 'b', 'c',                        // name, data
      0x67, 0x01, 0x00, 0x00,                    // EntryChecksum 359
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // terminator
  };
  EXPECT_EQ(runpack::EncodePayload({a}), expected);
  EXPECT_EQ(runpack::RecordSize(1, 3), 25u);
}

TEST(EncodePayload, SeveralEntriesInOrderWithRunFlagEmptyDataAndHighBytes) {
  Entry first;
  first.name = "bin\\x";
  first.data = {0xFF, 0xFE, 0x00};
  first.fileDateTime = 0x00210000;
  first.attributes = 0x21;
  first.run = true;
  Entry empty;  // DataSize 0: the checksum is the name's ByteSum alone
  empty.name = "\xE9";
  empty.fileDateTime = 0x12345678;
  empty.attributes = 0x20;
  // Records follow each other without padding: 17 + 5 + 3 + 4 = 29 bytes, then 17 + 1 + 0 + 4 =
  // 22, then the terminator. Bytes are summed as unsigned, so 0xE9 counts as 233.
  const Bytes expected = {
      0x01, 0x05, 0, 0, 0, 0x03, 0, 0, 0, 0x00, 0x00, 0x21, 0x00, 0x21, 0, 0, 0,  //
      'b', 'i', 'n', '\\', 'x', 0xFF, 0xFE, 0x00,                                //
      0x0A, 0x04, 0x00, 0x00,  // 98+105+110+92+120 + 255+254 = 1034 = 0x40A
      0x00, 0x01, 0, 0, 0, 0x00, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0x20, 0, 0, 0,  //
      0xE9,                                                                      //
      0xE9, 0x00, 0x00, 0x00,                                                    //
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  };
  EXPECT_EQ(runpack::EncodePayload({first, empty}), expected);
}

TEST(EncodePayload, ChecksumWrapsModulo2To32) {
  Entry big;
  big.name = "A";
  // 16843010 bytes of 0xFF sum to 2^32 + 254.
  big.data.assign(16843010, 0xFF);
  const Bytes out = runpack::EncodePayload({big});
  // Skips the header, the one name byte and the data to reach the checksum, which is 254 left
  // after the wrap plus 65 for the name: 319.
  const std::size_t at = 17 + 1 + big.data.size();
  EXPECT_EQ(payload::ReadU32(out.data() + at), 254u + 65u);
}

TEST(EncodePayload, NoEntriesGiveTheTerminatorAlone) {
  EXPECT_EQ(runpack::EncodePayload({}), Bytes(17, 0));
}

TEST(EncodePayload, RefusesAnEntryThatWouldReadAsTheTerminator) {
  // With no name, no data and zero in the other fields, the header would be 17 zero bytes, where a
  // reader would stop.
  Entry blank;
  blank.attributes = 0;
  EXPECT_THROW(runpack::EncodePayload({blank}), runpack::Error);
  // One nonzero field is enough to make it an entry.
  blank.fileDateTime = 1;
  // 17 header bytes and 4 of checksum, then the terminator.
  EXPECT_EQ(runpack::EncodePayload({blank}).size(), 21u + 17u);
}

}  // namespace
