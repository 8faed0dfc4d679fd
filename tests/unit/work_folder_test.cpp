#include "tests/unit/test_support.h"

using namespace testing_support;

namespace {

class WorkFolderTest : public StubTest {
 protected:
  std::string Built() {
    Text path{};
    BuildWorkFolderPath(kUnpackTemp, path);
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

// The number is padded to a fixed eight digits, so 3748 becomes 00000EA4 and the largest id still
// fits. A backslash goes in between only when the temporary path doesn't already end in a real
// one.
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

// A temporary path outside the ANSI code page is taken by its short form, which is
// exact ANSI; where there is none the run ends, since the ANSI form names no folder.
// UTF-8 texts hold every path as it is, but for a surrogate without its other half.
TEST_F(WorkFolderTest, ATempPathOutsideTheCodePageIsTakenByItsShortForm) {
  struct Case {
    std::u16string temp;
    std::u16string shortForm;  // empty: none other than the path itself
    std::string expected;      // in ANSI texts; empty: the run ends with 1113
    std::string subject;
    std::string utf8Expected, utf8Subject;  // in UTF-8 texts
  } cases[] = {
      {u"C:\\Users\\Ren\u00E9\\Temp\\", u"", "C:\\Users\\Ren\xE9\\Temp\\~sfx0000001F\\", "",
       "C:\\Users\\Ren\xC3\xA9\\Temp\\~sfx0000001F\\", ""},
      {u"C:\\Users\\\u674E\\Temp\\", u"C:\\Users\\4E8C~1\\Temp\\", "C:\\Users\\4E8C~1\\Temp\\~sfx0000001F\\", "",
       "C:\\Users\\\xE6\x9D\x8E\\Temp\\~sfx0000001F\\", ""},
      {u"C:\\\u0422\u0435\u0441\u0442 \u2603\\", u"C:\\_7B2C~1\\", "C:\\_7B2C~1\\~sfx0000001F\\", "",
       "C:\\\xD0\xA2\xD0\xB5\xD1\x81\xD1\x82 \xE2\x98\x83\\~sfx0000001F\\", ""},
      {u"C:\\\u2603\\", u"", "", "C:\\?\\", "C:\\\xE2\x98\x83\\~sfx0000001F\\", ""},
      {u"C:\\\u2603\\", u"C:\\\u2603\\", "", "C:\\?\\", "C:\\\xE2\x98\x83\\~sfx0000001F\\", ""},  // a short form outside it too
      {u"C:\\\xD800x\\", u"C:\\X~1\\", "C:\\X~1\\~sfx0000001F\\", "", "C:\\X~1\\~sfx0000001F\\", ""},
      {u"C:\\\xD800x\\", u"", "", "C:\\?x\\", "", "C:\\\xEF\xBF\xBDx\\"},
  };
  for (const auto& c : cases) {
    for (bool utf8 : {false, true}) {
      const std::string& expected = utf8 ? c.utf8Expected : c.expected;
      SCOPED_TRACE((utf8 ? "UTF-8: " : "ANSI: ") + expected + (utf8 ? c.utf8Subject : c.subject));
      fake::Reset();
      if (utf8) os::UseUtf8Texts();
      fake::Sys().wideTempPath = c.temp;
      if (!c.shortForm.empty()) fake::Sys().shortPaths[c.temp] = c.shortForm;
      if (expected.empty()) {
        EXPECT_THROW(Built(), fake::RunEnded);
        ASSERT_EQ(fake::Sys().boxes.size(), 1u);
        EXPECT_EQ(fake::Sys().boxes[0].text, MessageFor(utf8 ? c.utf8Subject : c.subject, 1113));
      } else {
        EXPECT_EQ(Built(), expected);
      }
    }
  }
}

// Without a temporary path the run ends; it never works at the root of the current drive.
TEST_F(WorkFolderTest, ATempPathThatCannotBeHadEndsTheRunWithItsCode) {
  struct Case {
    std::string what;
    std::string temp;
    fake::Fault fault;
    uint32_t code;
  } cases[] = {
      {"longer than 260 characters", "C:\\" + std::string(300, 'x') + "\\", {}, 206},
      {"refused", "C:\\TEMP\\", {"GetTempPath", 1, 5}, 5},
      {"refused without a code", "C:\\TEMP\\", {"GetTempPath", 1, 0}, 206},
  };
  for (const auto& c : cases) {
    fake::Reset();
    fake::Sys().tempPath = c.temp;
    if (!c.fault.op.empty()) fake::Sys().faults.push_back(c.fault);
    EXPECT_EQ(RunWith(Distributable({MakeEntry("a.exe", "abc", true)})), 0xFFFFFFFFu) << c.what;
    ASSERT_EQ(fake::Sys().boxes.size(), 1u) << c.what;
    EXPECT_EQ(fake::Sys().boxes[0].text, MessageFor(kSelf, c.code)) << c.what;
    EXPECT_EQ(fake::IndexOfCall("CreatePrivateDirectory"), -1) << c.what;
    EXPECT_EQ(fake::IndexOfCall("CreateDirectory"), -1) << c.what;
    EXPECT_EQ(fake::IndexOfCall("GetFileSize"), -1) << c.what << ": the payload is not scanned";
  }
}

TEST_F(WorkFolderTest, CreateFolderPathMakesMissingLevelsOutermostFirst) {
  // The length of 9 takes in the final backslash, which must not lead to a further, empty level.
  // The drive itself is not created either.
  EXPECT_TRUE(CreateFolderPath("C:\\a\\b\\c\\", 9));
  EXPECT_EQ(Details("CreateDirectory"), (std::vector<std::string>{"C:\\a", "C:\\a\\b", "C:\\a\\b\\c"}));
  EXPECT_TRUE(fake::Find("C:\\a\\b\\c")->folder);
}

TEST_F(WorkFolderTest, CreateFolderPathOnAnExistingFolderCreatesNothing) {
  fake::PutFolder("C:\\a\\b");
  EXPECT_TRUE(CreateFolderPath("C:\\a\\b", 6));
  EXPECT_TRUE(CreateFolderPath("C:\\a\\b\\", 7));
  // A bare drive counts as already there, so success is returned without a create call.
  EXPECT_TRUE(CreateFolderPath("C:", 2));
  EXPECT_TRUE(Details("CreateDirectory").empty());
}

TEST_F(WorkFolderTest, CreateFolderPathStopsAtTheLevelThatFails) {
  // The fault is tied to this one path: C:\a is still created, the failing level is tried once,
  // and the two levels below it are not attempted.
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

// Spaces, tabs and line ends count as blank. An empty path with a backslash added would name the
// root of the current drive, so the function has to return before any call, even a search.
TEST_F(WorkFolderTest, RemoveFolderTreeOfBlankTextTouchesNothing) {
  for (const char* blank : {"", "   ", " \t\r "}) {
    EXPECT_TRUE(RemoveFolderTree(blank));
  }
  EXPECT_TRUE(fake::Sys().calls.empty());
}

TEST_F(WorkFolderTest, RemoveFolderTreeRemovesDeepestFirstAndTheTopLast) {
  for (const char* top : {"C:\\w", "C:\\w\\"}) {
    // The pass before removed the whole tree, so it is built again, and the log is emptied to hold
    // the removals of one pass only.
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
  // 0x11 is a folder with the read-only attribute, which Windows refuses to remove until the
  // attribute is cleared. The log entry checked below shows the path and the new attributes, 0.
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
  // Hidden and system folders stay just as files do, and each keeps C:\w\a and C:\w in place,
  // hence the false result. The sibling branch shows that one thing left behind doesn't stop the
  // removal elsewhere.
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

// A link in the tree (put there by the launched program, or by anyone who can
// write there) is neither entered nor removed, so where it leads stays whole; its
// folder and those above it stay too.
TEST_F(WorkFolderTest, RemoveFolderTreeNeverEntersOrRemovesALink) {
  fake::PutFile("C:\\Important\\keep.txt", "keep");
  fake::PutFolder("C:\\Important\\empty");
  fake::PutFolder("C:\\w\\sub\\deeper");
  fake::PutFolder("C:\\w\\other");
  // This target is an empty folder, so nothing in it would hold up a removal that followed the
  // link. The second link leads back to the top, where following it would go round in circles.
  fake::PutLink("C:\\w\\link", "C:\\Important\\empty");
  fake::PutLink("C:\\w\\sub\\deeper\\loop", "C:\\w");
  EXPECT_FALSE(RemoveFolderTree("C:\\w\\"));
  // Only C:\w\other has gone, as it is the one folder with no link in or below it.
  EXPECT_EQ(fake::ListTree("C:\\w"), (std::vector<std::string>{"C:\\w\\link", "C:\\w\\sub", "C:\\w\\sub\\deeper",
                                                              "C:\\w\\sub\\deeper\\loop"}));
  EXPECT_EQ(fake::ListTree("C:\\Important"), (std::vector<std::string>{"C:\\Important\\empty", "C:\\Important\\keep.txt"}));
  // The log is checked too, because a search through a link could leave both trees unchanged and
  // go unnoticed above.
  for (const char* op : {"FindFirstFile", "SetFileAttributes", "RemoveDirectory", "DeleteFile"}) {
    EXPECT_EQ(fake::IndexOfCall(op, "link"), -1) << op;
    EXPECT_EQ(fake::IndexOfCall(op, "loop"), -1) << op;
  }
}

}  // namespace
