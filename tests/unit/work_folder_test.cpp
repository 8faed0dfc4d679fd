#include "tests/unit/test_support.h"

using namespace testing_support;

namespace {

class WorkFolderTest : public StubTest {
 protected:
  std::string Built() {
    Text path{};
    BuildWorkFolderPath(path);
    std::string result = TextBytes(path);
    TextRelease(path);
    return result;
  }
  std::vector<std::string> Details(const std::string& op) {
    std::vector<std::string> details;
    for (const auto& c : fake::CallsOf(op)) details.push_back(c.detail);
    return details;
  }
};

TEST_F(WorkFolderTest, NameIsTheProcessIdInEightUpperCaseHexDigits) {
  struct Case {
    int codePage;
    std::string temp;
    uint32_t pid;
    std::string expected;
  } cases[] = {
      {1252, "C:\\TEMP", 31, "C:\\TEMP\\~sfx0000001F\\"},
      {1252, "C:\\TEMP\\", 3748, "C:\\TEMP\\~sfx00000EA4\\"},
      {1252, "C:\\TEMP\\", 0xFFFFFFFF, "C:\\TEMP\\~sfxFFFFFFFF\\"},
      {1252, "C:\\TEMP\\", 0, "C:\\TEMP\\~sfx00000000\\"},
      {1252, "C:\\\x81\\", 0xABCDEF, "C:\\\x81\\~sfx00ABCDEF\\"},
      {936, "C:\\\x81\\", 0xABCDEF, "C:\\\x81\\\\~sfx00ABCDEF\\"},  // the 0x5C is a trail byte
  };
  for (const auto& c : cases) {
    fake::Sys().codePage = c.codePage;
    fake::Sys().tempPath = c.temp;
    fake::Sys().processId = c.pid;
    EXPECT_EQ(Built(), c.expected) << c.temp << " " << c.pid;
  }
}

TEST_F(WorkFolderTest, TempPathLongerThanTheBufferStillGivesAFolderPath) {
  fake::Sys().tempPath = "C:\\" + std::string(300, 'x') + "\\";
  EXPECT_EQ(Built(), "\\~sfx0000001F\\");
}

TEST_F(WorkFolderTest, CreateFolderPathMakesMissingLevelsOutermostFirst) {
  EXPECT_TRUE(CreateFolderPath("C:\\a\\b\\c\\", 9));
  EXPECT_EQ(Details("CreateDirectory"), (std::vector<std::string>{"C:\\a", "C:\\a\\b", "C:\\a\\b\\c"}));
  EXPECT_TRUE(fake::Find("C:\\a\\b\\c")->folder);
}

TEST_F(WorkFolderTest, CreateFolderPathOnAnExistingFolderCreatesNothing) {
  fake::PutFolder("C:\\a\\b");
  EXPECT_TRUE(CreateFolderPath("C:\\a\\b", 6));
  EXPECT_TRUE(CreateFolderPath("C:\\a\\b\\", 7));
  EXPECT_TRUE(CreateFolderPath("C:", 2));
  EXPECT_TRUE(Details("CreateDirectory").empty());
}

TEST_F(WorkFolderTest, CreateFolderPathStopsAtTheLevelThatFails) {
  fake::Sys().faults.push_back({"CreateDirectory", 0, 5, -1, "C:\\a\\b"});
  EXPECT_FALSE(CreateFolderPath("C:\\a\\b\\c\\d", 11));
  EXPECT_EQ(Details("CreateDirectory"), (std::vector<std::string>{"C:\\a", "C:\\a\\b"}));
  EXPECT_FALSE(fake::Exists("C:\\a\\b"));
}

TEST_F(WorkFolderTest, CreateFolderPathTreatsADoubleByteTrailAsNoSeparator) {
  fake::Sys().codePage = 936;
  std::string path = "C:\\\x81\\x\\y";  // levels: C:\<81 5C>x, then \y
  EXPECT_TRUE(CreateFolderPath(path.c_str(), int(path.size())));
  EXPECT_EQ(Details("CreateDirectory"), (std::vector<std::string>{"C:\\\x81\\x", "C:\\\x81\\x\\y"}));
}

TEST_F(WorkFolderTest, RemoveFolderTreeOfBlankTextTouchesNothing) {
  for (const char* blank : {"", "   ", " \t\r "}) {
    EXPECT_TRUE(RemoveFolderTree(blank));
  }
  EXPECT_TRUE(fake::Sys().calls.empty());
}

TEST_F(WorkFolderTest, RemoveFolderTreeRemovesDeepestFirstAndTheTopLast) {
  for (const char* top : {"C:\\w", "C:\\w\\"}) {
    fake::PutFolder("C:\\w\\a\\deep");
    fake::PutFolder("C:\\w\\b");
    fake::Sys().calls.clear();
    EXPECT_TRUE(RemoveFolderTree(top)) << top;
    EXPECT_EQ(Details("RemoveDirectory"),
              (std::vector<std::string>{"C:\\w\\a\\deep", "C:\\w\\a", "C:\\w\\b", "C:\\w"}))
        << top;
    EXPECT_FALSE(fake::Exists("C:\\w"));
  }
}

TEST_F(WorkFolderTest, RemoveFolderTreeClearsSubfolderAttributesSoReadOnlyOnesGo) {
  fake::PutFolder("C:\\w\\ro", 0x11);
  EXPECT_TRUE(RemoveFolderTree("C:\\w"));
  EXPECT_FALSE(fake::Exists("C:\\w\\ro"));
  EXPECT_GE(fake::IndexOfCall("SetFileAttributes", "C:\\w\\ro 0"), 0);
}

TEST_F(WorkFolderTest, WhatIsLeftKeepsEveryFolderAboveItAndSiblingsStillGo) {
  struct Case {
    std::string what;
    u32 attributes;
    bool isFile;
  } cases[] = {
      {"C:\\w\\a\\hidden", 0x12, false},
      {"C:\\w\\a\\system", 0x14, false},
      {"C:\\w\\a\\file.txt", 0x20, true},
      {"C:\\w\\a\\hidden.txt", 0x22, true},
  };
  for (const auto& c : cases) {
    fake::Reset();
    if (c.isFile) fake::PutFile(c.what, "x", c.attributes);
    else fake::PutFolder(c.what, c.attributes);
    fake::PutFolder("C:\\w\\sibling\\inner");
    EXPECT_FALSE(RemoveFolderTree("C:\\w")) << c.what;
    EXPECT_TRUE(fake::Exists(c.what)) << c.what;
    EXPECT_TRUE(fake::Exists("C:\\w\\a")) << c.what;
    EXPECT_FALSE(fake::Exists("C:\\w\\sibling")) << c.what;
    EXPECT_EQ(fake::IndexOfCall("DeleteFile"), -1) << "files are never deleted here";
  }
}

}  // namespace
