#include "tests/unit/test_support.h"

using namespace testing_support;

namespace {

class TextTest : public StubTest {};

// Each case also gives where its last backslash is, and where its last backslash or colon ends.
struct BackslashCase {
  int codePage;
  std::string text;
  bool endsWithBackslash;
  int lastBackslash, separatorEnd;
};

TEST_F(TextTest, ABackslashCountsOnlyAsACharacterByItself) {
  const BackslashCase cases[] = {
      {1252, "", false, 0, 0},
      {1252, "\\", true, 0, 1},
      {1252, "C:", false, 0, 2},
      {1252, "C:\\TEMP", false, 2, 3},
      {1252, "C:\\TEMP\\", true, 7, 8},
      {1252, "C:\\TEMP\\\\", true, 8, 9},
      {1252, "C:\\TEMP\\A:B", false, 7, 10},
      {1252, "C:\\\x81\\", true, 4, 5},         // no double-byte characters in 1252
      {936, "C:\\\x81\\", false, 2, 3},          // 0x81 0x5C is one GBK character
      {936, "C:\\\x81\\\\", true, 5, 6},
      {936, "C:\\\x81\x81\\", true, 5, 6},       // 0x81 0x81 is one character, then a backslash
      {932, "C:\\\x95\\", false, 2, 3},          // Shift-JIS trail byte 0x5C
      {932, "C:\\\xA0\\", true, 4, 5},           // 0xA0 is no lead byte in 932
      {932, "C:\\\xFA\\", false, 2, 3},          // FA 5C: an IBM extension kanji
      {932, "C:\\\xF0\\", false, 2, 3},          // F0 5C: the first user-defined row
      {932, "C:\\\xFC\\", false, 2, 3},          // FC is the last lead byte
      {932, "C:\\\xFD\\", true, 4, 5},           // and FD none
  };
  for (const auto& c : cases) {
    fake::Sys().codePage = c.codePage;
    EXPECT_EQ(EndsWithBackslash(c.text.c_str(), int(c.text.size())), c.endsWithBackslash)
        << c.codePage << " " << c.text;
    EXPECT_EQ(LastBackslash(c.text.c_str(), int(c.text.size())), c.lastBackslash) << c.codePage << " " << c.text;
    EXPECT_EQ(LastSeparatorEnd(c.text.c_str(), int(c.text.size()), true), c.separatorEnd)
        << c.codePage << " " << c.text;
  }
}

// In 936 a text ending in 81 5C has no trailing backslash, so Ensure adds a second 0x5C and Remove
// takes nothing off.
TEST_F(TextTest, EnsureAndRemoveTouchOneBackslashAtMost) {
  struct Case {
    int codePage;
    std::string text, ensured, removed;
  } cases[] = {
      {1252, "", "\\", ""},
      {1252, "C:\\TEMP", "C:\\TEMP\\", "C:\\TEMP"},
      {1252, "C:\\TEMP\\", "C:\\TEMP\\", "C:\\TEMP"},
      {1252, "C:\\TEMP\\\\", "C:\\TEMP\\\\", "C:\\TEMP\\"},
      {936, "C:\\\x81\\", "C:\\\x81\\\\", "C:\\\x81\\"},
  };
  for (const auto& c : cases) {
    fake::Sys().codePage = c.codePage;
    Text ensured{}, removed{};
    TextAppend(ensured, c.text.data(), int(c.text.size()));
    TextAppend(removed, c.text.data(), int(c.text.size()));
    EnsureTrailingBackslash(ensured);
    RemoveTrailingBackslash(removed);
    EXPECT_EQ(TextBytes(ensured), c.ensured) << c.text;
    EXPECT_EQ(TextBytes(removed), c.removed) << c.text;
    TextRelease(ensured);
    TextRelease(removed);
  }
}

TEST_F(TextTest, GrowsAcrossManyAppendsAndStaysZeroTerminated) {
  Text t{};
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    char c = char('a' + i % 26);
    TextAppendByte(t, c);
    expected += c;
  }
  EXPECT_EQ(std::string(TextBytes(t)), expected);
  EXPECT_EQ(t.length, 5000);
  // Truncation has to put a new terminator at index 3, or TextBytes would read on into the old
  // letters.
  TextTruncate(t, 3);
  EXPECT_STREQ(TextBytes(t), "abc");
  TextRelease(t);
}

TEST_F(TextTest, AFailedAllocationEndsTheRunWithNotEnoughMemory) {
  // Code 8 is both what the allocation fails with and what the box must report, with the stub's
  // own path as subject.
  fake::Sys().faults.push_back({"AllocateMemory", 1, 8});
  Text t{};
  EXPECT_THROW(TextAppendZ(t, "x"), fake::RunEnded);
  ASSERT_EQ(fake::Sys().boxes.size(), 1u);
  EXPECT_EQ(fake::Sys().boxes[0].text, MessageFor(kSelf, 8));
}

}  // namespace
