// The launch record on the double: the arguments the program gets, a system
// program, the folder it starts in, where the files are unpacked, what an
// elevated run changes, and the records a stub refuses.
#include "tests/unit/test_support.h"

#include <functional>
#include <optional>

using namespace testing_support;

namespace {

const std::string kSystem32 = "C:\\windows\\system32\\";
const std::string kLocal = "C:\\Users\\me\\AppData\\Local";

std::vector<runpack::Entry> Program(const std::string& name = "a.exe") { return {MakeEntry(name, "MZ", true)}; }
// Files only: a system program runs.
std::vector<runpack::Entry> Script() { return {MakeEntry("hello.js", "WScript.Echo(1)")}; }

class LaunchRecordTest : public StubTest {
 protected:
  void SetUp() override { Fresh(); }
  // A fresh double, with the user's local application data folder.
  void Fresh() {
    fake::Reset();
    fake::PutFolder(kLocal);
  }
  // Runs the distributable with the caller's tail after its own path.
  uint32_t Run(const std::string& file, const std::u16string& tail = u"") {
    fake::Sys().commandLine = u"\"C:\\Downloads\\app.exe\"" + (tail.empty() ? u"" : u" " + tail);
    fake::PutFile(fake::Sys().modulePath, file);
    before = Before();
    return fake::RunStub();
  }
  const fake::Launch& OnlyLaunch() {
    EXPECT_EQ(fake::Sys().launches.size(), 1u);
    static const fake::Launch none;
    return fake::Sys().launches.empty() ? none : fake::Sys().launches[0];
  }
  std::string WorkFolderAtLaunch() { return OnlyLaunch().directory; }
  std::vector<std::string> before;
};

// A field of the launch record's data: tag, length (the value's unless given), value.
std::string Field(uint16_t tag, const std::string& value, int64_t length = -1) {
  std::string f(6, '\0');
  payload::WriteU16(reinterpret_cast<uint8_t*>(&f[0]), tag);
  Put32(f, 2, uint32_t(length < 0 ? value.size() : size_t(length)));
  return f + value;
}

// The parameters are what the program's own start would get: a program that
// splits them (CommandLineToArgvW) sees the argv of a direct start with them.
TEST_F(LaunchRecordTest, TemplatesAndTheCallersTailMakeTheParameters) {
  struct Case {
    std::optional<std::string> arguments;  // UTF-8
    std::u16string tail;
    std::u16string parameters;
  } cases[] = {
      {{}, u"a \"b c\"", u"a \"b c\""},
      {"app.js %*", u"x", u"app.js x"},
      {"-jar \"%D\\app.jar\"", u"x", u"-jar \"C:\\TEMP\\~sfx0000001F\\app.jar\" x"},
      {"-jar \"%D\\app.jar\"", u"", u"-jar \"C:\\TEMP\\~sfx0000001F\\app.jar\""},
      {"%%D 100%%", u"", u"%D 100%"},
      {"%*", u"C:\\dir\\", u"C:\\dir\\"},
      {"-v", u"C:\\dir\\", u"-v C:\\dir\\"},
      {"", u"x y", u"x y"},
      {"a%*b", u"", u"ab"},
      {"%* --then %*", u"\"p q\"", u"\"p q\" --then \"p q\""},
      {"/self:\"%E\"", u"", u"/self:\"C:\\Downloads\\app.exe\""},
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \"%D\"", u"\u043C\u0438\u0440",
       u"\u041F\u0440\u0438\u0432\u0435\u0442 \"C:\\TEMP\\~sfx0000001F\" \u043C\u0438\u0440"},
  };
  for (bool console : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE((console ? "console: " : "windowed: ") + c.arguments.value_or("(none)"));
      Fresh();
      if (console) fake::Sys().imageSubsystem = 3;
      EXPECT_EQ(Run(LaunchDistributable({.arguments = c.arguments}, Program()), c.tail), 0u);
      const fake::Launch& launch = OnlyLaunch();
      EXPECT_EQ(launch.created, console) << "a console program is started on the caller's console";
      EXPECT_EQ(fake::Utf8(launch.parameters), fake::Utf8(c.parameters));
      EXPECT_EQ(LeftSince(before), std::vector<std::string>{});
    }
  }
}

// The stub works in the folder's short form where the ANSI code page cannot
// name it; the program gets its long form, as it sees its own path.
TEST_F(LaunchRecordTest, TheUnpackFolderGoesToTheProgramInItsLongForm) {
  const std::u16string temp = u"C:\\TEMP\\\u674E \u2603\\";
  fake::Sys().wideTempPath = temp;
  fake::Sys().shortPaths[temp] = u"C:\\TEMP\\4E8C~1\\";
  fake::PutFolder("C:\\TEMP\\4E8C~1");
  EXPECT_EQ(Run(LaunchDistributable({.arguments = "\"%D\""}, Program())), 0u);
  const std::u16string unpacked = temp + u"~sfx0000001F";
  EXPECT_EQ(OnlyLaunch().file, "C:\\TEMP\\4E8C~1\\~sfx0000001F\\a.exe");
  EXPECT_EQ(fake::Utf8(OnlyLaunch().parameters), "\"" + fake::Utf8(unpacked) + "\"");
  EXPECT_EQ(OnlyLaunch().directory, fake::FileKey(unpacked + u"\\"));
}

// The template is taken as the build stored it; what it cannot be (a token
// of a later stub) is refused before the program starts, and a tail the
// command line cannot hold ends the run naming the program.
TEST_F(LaunchRecordTest, ATemplateThatCannotBeExpandedEndsTheRunBeforeTheProgramStarts) {
  auto text = [](const std::u16string& template_) {
    std::string data(6, '\0');
    payload::WriteU16(reinterpret_cast<uint8_t*>(&data[0]), payload::kLaunchArguments);
    Put32(data, 2, uint32_t(2 * template_.size()));
    for (char16_t c : template_) data += std::string{char(c), char(c >> 8)};
    return data;
  };
  const std::string entries = Distributable(Program()).substr(kImageEnd);
  std::u16string folders;  // each a path of 20 characters
  for (int i = 0; i < 1700; ++i) folders += u"%D";
  struct Case {
    std::string what;
    std::u16string template_, tail;
    std::string subject;
    uint32_t code;
  } cases[] = {
      {"an unknown token", u"%X", u"", kSelf, 193},
      {"a lone percent sign at the end", u"x %", u"", kSelf, 193},
      {"with the tail longer than a command line", std::u16string(30000, u'x'), std::u16string(3000, u'y'),
       kWork + "a.exe", 206},
      {"with its folders longer than a command line", folders, u"", kWork + "a.exe", 206},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    EXPECT_EQ(Run(SmallImage() + LaunchRecord(text(c.template_)) + entries, c.tail), 0xFFFFFFFFu);
    ASSERT_EQ(fake::Sys().boxes.size(), 1u);
    EXPECT_EQ(fake::Sys().boxes[0].text, MessageFor(c.subject, c.code));
    EXPECT_TRUE(fake::Sys().launches.empty());
    EXPECT_EQ(LeftSince(before), std::vector<std::string>{});
  }
}

// A system program is found where the system's own call puts its folder, and
// started with the template; the packed files are where %D says.
TEST_F(LaunchRecordTest, ASystemProgramIsTakenFromItsRootFolderAndGetsTheTemplate) {
  struct Case {
    std::string path;
    std::string file;  // where the double has it
  } cases[] = {
      {"{system}\\cscript.exe", kSystem32 + "cscript.exe"},
      {"{windows}\\notepad.exe", "C:\\windows\\notepad.exe"},
      {"{programfiles}\\Tool\\tool.exe", "C:\\Program Files\\Tool\\tool.exe"},
      {"{system}\\WindowsPowerShell\\v1.0\\powershell.exe", kSystem32 + "WindowsPowerShell\\v1.0\\powershell.exe"},
  };
  for (bool console : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + (console ? " console" : ""));
      Fresh();
      if (console) fake::Sys().imageSubsystem = 3;
      fake::PutFile(c.file, "MZ");
      fake::Sys().childExitCode = 7;
      bool scriptThere = false;
      fake::Sys().onLaunch = [&] { scriptThere = fake::Exists(kWork + "hello.js"); };
      const std::string file =
          LaunchDistributable({.arguments = "//nologo \"%D\\hello.js\"", .runSystem = c.path}, Script());
      EXPECT_EQ(Run(file, u"x"), 7u);
      const fake::Launch& launch = OnlyLaunch();
      EXPECT_EQ(launch.file, c.file);
      EXPECT_EQ(fake::Utf8(launch.parameters), "//nologo \"" + kWork + "hello.js\" x");
      if (console) EXPECT_EQ(launch.commandLine, "\"" + c.file + "\" //nologo \"" + kWork + "hello.js\" x");
      EXPECT_TRUE(scriptThere);
      EXPECT_EQ(LeftSince(before), std::vector<std::string>{});
    }
  }
}

TEST_F(LaunchRecordTest, ASystemProgramThatCannotBeStartedEndsInOneReportNamingIt) {
  for (bool console : {false, true}) {
    SCOPED_TRACE(console ? "console" : "windowed");
    // Missing from its folder: the system's text for code 2 with the path.
    Fresh();
    if (console) {
      fake::Sys().imageSubsystem = 3;
      fake::Sys().standardError = fake::Stream::kFile;
    }
    EXPECT_EQ(Run(LaunchDistributable({.runSystem = "{system}\\missing.exe"}, Script())), 0xFFFFFFFFu);
    const std::string subject = kSystem32 + "missing.exe";
    if (console)
      EXPECT_EQ(fake::Sys().errorFileBytes, LineFor(subject, 2));
    else
      EXPECT_EQ(fake::Sys().boxes.at(0).text, MessageFor(subject, 2));
    EXPECT_LE(fake::Sys().boxes.size(), 1u);
    EXPECT_EQ(LeftSince(before), std::vector<std::string>{});
  }
  // The system does not say where its folder is: the stub is named with the code.
  Fresh();
  fake::Sys().faults.push_back({"GetSystemFolder", 1, 1117});
  fake::Sys().messages[1117] = "The request could not be performed because of an I/O device error.\r\n";
  EXPECT_EQ(Run(LaunchDistributable({.runSystem = "{system}\\cmd.exe"}, Script())), 0xFFFFFFFFu);
  ASSERT_EQ(fake::Sys().boxes.size(), 1u);
  EXPECT_EQ(fake::Sys().boxes[0].text, MessageFor(kSelf, 1117));
  EXPECT_TRUE(fake::Sys().launches.empty());
  EXPECT_EQ(LeftSince(before), std::vector<std::string>{});
}

// A payload runs a packed program or a system one; one that asks for both is damaged.
TEST_F(LaunchRecordTest, APayloadThatMarksAProgramBesideASystemProgramIsRefused) {
  fake::PutFile(kSystem32 + "cmd.exe", "MZ");
  EXPECT_EQ(Run(LaunchDistributable({.runSystem = "{system}\\cmd.exe"}, Program())), 0xFFFFFFFFu);
  ASSERT_EQ(fake::Sys().boxes.size(), 1u);
  EXPECT_EQ(fake::Sys().boxes[0].text, MessageFor(kSelf, 193));
  EXPECT_TRUE(fake::Sys().launches.empty());
  EXPECT_EQ(LeftSince(before), std::vector<std::string>{});
}

// The default is the personality's (the unpacked folder, or the caller's for a
// program started on the caller's console); --cwd sets it for either.
TEST_F(LaunchRecordTest, TheProgramStartsInTheFolderTheBuildChose) {
  struct Case {
    bool console;
    std::string target;
    std::optional<std::string> cwd;
    bool inCaller;
  } cases[] = {
      {false, "a.exe", {}, false},         {false, "a.exe", "unpacked", false}, {false, "a.exe", "caller", true},
      {true, "a.exe", {}, true},           {true, "a.exe", "unpacked", false},  {true, "a.exe", "caller", true},
      {true, "a.js", {}, false},           {true, "a.js", "caller", true},      {false, "a.js", "caller", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + (c.console ? " console " : " windowed ") + c.cwd.value_or("(default)"));
    Fresh();
    if (c.console) fake::Sys().imageSubsystem = 3;
    EXPECT_EQ(Run(LaunchDistributable({.startFolder = c.cwd}, Program(c.target))), 0u);
    EXPECT_EQ(OnlyLaunch().directory, c.inCaller ? "(current)" : kWork);
  }
}

// Each base puts the working folder below it; missing levels are made for the
// run alone and go again when empty, and folders that were there stay.
TEST_F(LaunchRecordTest, TheWorkingFolderIsMadeUnderTheBaseTheBuildChose) {
  struct Case {
    std::string base;
    std::string work;     // the working folder of the run
    std::string existing;  // a folder there before the run
    std::vector<std::string> made;  // the levels made above the working folder
  } cases[] = {
      {"{temp}\\Sub", "C:\\TEMP\\Sub\\~sfx0000001F\\", "", {"C:\\TEMP\\Sub"}},
      {"{localappdata}\\App", kLocal + "\\App\\~sfx0000001F\\", kLocal, {kLocal + "\\App"}},
      {"{localappdata}\\Vendor\\App", kLocal + "\\Vendor\\App\\~sfx0000001F\\", kLocal + "\\Vendor", {kLocal + "\\Vendor\\App"}},
      {"{localappdata}", kLocal + "\\~sfx0000001F\\", kLocal, {}},
      {"{beside}", "C:\\Downloads\\~sfx0000001F\\", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    Fresh();
    if (!c.existing.empty()) fake::PutFolder(c.existing);
    std::vector<std::string> madeAtLaunch;
    fake::Sys().onLaunch = [&] {
      for (const std::string& level : c.made)
        if (fake::Exists(level) && fake::Find(level)->privateAccess) madeAtLaunch.push_back(level);
    };
    EXPECT_EQ(Run(LaunchDistributable({.unpackTo = c.base}, Program())), 0u);
    EXPECT_EQ(WorkFolderAtLaunch(), c.work);
    EXPECT_EQ(OnlyLaunch().file, c.work + "a.exe");
    EXPECT_EQ(madeAtLaunch, c.made) << "made, for the run alone";
    EXPECT_EQ(LeftSince(before), std::vector<std::string>{});
    if (!c.existing.empty()) EXPECT_TRUE(fake::Exists(c.existing));
  }
}

// Where the base cannot be had or written, the run unpacks under the
// temporary folder; only when that fails too does it end, naming that folder.
TEST_F(LaunchRecordTest, ABaseThatCannotBeUsedFallsBackToTheTemporaryFolder) {
  struct Case {
    std::string what;
    std::string base;
    std::function<void()> prepare;
  } cases[] = {
      {"a folder beside that cannot be written", "{beside}",
       [] { fake::Sys().faults.push_back({"CreatePrivateDirectory", 0, 5, -1, "C:\\Downloads\\"}); }},
      {"no local application data folder", "{localappdata}\\App",
       [] { fake::Sys().systemFolders.erase(os::kLocalAppDataFolder); }},
      {"a level that cannot be made", "{localappdata}\\App",
       [] { fake::Sys().faults.push_back({"CreatePrivateDirectory", 0, 5, -1, "\\App"}); }},
      {"a name the code page cannot hold", "{localappdata}\\\xE2\x98\x83", [] {}},
      {"a local application data folder outside the code page", "{localappdata}\\App",
       [] { fake::Sys().systemFolders[os::kLocalAppDataFolder] = u"C:\\Users\\\u2603"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    c.prepare();
    EXPECT_EQ(Run(LaunchDistributable({.unpackTo = c.base}, Program())), 0u);
    EXPECT_EQ(WorkFolderAtLaunch(), kWork);
    EXPECT_TRUE(fake::Sys().boxes.empty());
    EXPECT_EQ(LeftSince(before), std::vector<std::string>{});
  }
  // Nowhere to go: one box, for the temporary folder's working folder.
  Fresh();
  fake::Sys().faults.push_back({"CreatePrivateDirectory", 0, 5});
  EXPECT_EQ(Run(LaunchDistributable({.unpackTo = "{beside}"}, Program())), 0xFFFFFFFFu);
  ASSERT_EQ(fake::Sys().boxes.size(), 1u);
  EXPECT_EQ(fake::Sys().boxes[0].text, MessageFor("C:\\TEMP\\~sfx0000001F", 5));
  EXPECT_EQ(fake::CallsOf("CreatePrivateDirectory").size(), 2u);
  EXPECT_EQ(LeftSince(before), std::vector<std::string>{});
}

// Every call of a clean run under a base of its own failing in turn: one
// report at most, -1 with it, no program started after one, and nothing left
// anywhere, the levels made for the base included.
TEST_F(LaunchRecordTest, EveryCallFailingInTurnUnderABaseLeavesNothingAnywhere) {
  const std::string file = LaunchDistributable(
      {.arguments = "-x %*", .startFolder = "caller", .unpackTo = "{localappdata}\\Vendor\\App"},
      {MakeEntry("bin\\a.exe", std::string(600000, 'a'), true), MakeEntry("bin\\b.txt", "b")});
  ASSERT_EQ(Run(file, u"y"), 0u);
  const std::vector<fake::Call> calls = fake::Sys().calls;
  for (bool shortMove : {false, true}) {
    for (size_t index = 0; index < calls.size(); ++index) {
      const std::string row = std::to_string(index) + " " + calls[index].op + " " + calls[index].detail;
      Fresh();
      fake::Sys().failCallIndex = int64_t(index);
      fake::Sys().failCallError = 1117;
      fake::Sys().failCallShort = shortMove;
      const uint32_t code = Run(file, u"y");
      const bool outOfMemory = calls[index].op.find("Memory") != std::string::npos;
      EXPECT_LE(fake::Sys().boxes.size(), 1u) << row;
      if (!outOfMemory) EXPECT_EQ(code == 0xFFFFFFFFu, fake::Sys().boxes.size() == 1) << row;
      if (!fake::Sys().boxes.empty()) EXPECT_TRUE(fake::Sys().launches.empty()) << row;
      EXPECT_EQ(fake::CallsOf("ExitProcess").size(), 1u) << row;
      // A level made for the base whose removal is what failed stays, and so do those above it.
      const bool removal = calls[index].op == "RemoveDirectory" && calls[index].detail.find("~sfx") == std::string::npos;
      if (!removal) EXPECT_EQ(LeftSince(before), std::vector<std::string>{}) << row;
    }
  }
}

// The free-space check measures the drive the working folder is on.
TEST_F(LaunchRecordTest, TheFreeSpaceCheckAsksTheDriveOfTheChosenBase) {
  fake::Sys().systemFolders[os::kLocalAppDataFolder] = u"D:\\Local";
  fake::PutFolder("D:\\Local");
  fake::Sys().freeBytes["D:\\"] = 10;
  EXPECT_EQ(Run(LaunchDistributable({.unpackTo = "{localappdata}"}, {MakeEntry("a.exe", std::string(100, 'a'), true)})),
            0xFFFFFFFFu);
  ASSERT_EQ(fake::Sys().boxes.size(), 1u);
  EXPECT_EQ(fake::Sys().boxes[0].text, MessageFor("D:\\   (10 B<100 B)", 112));
  EXPECT_EQ(fake::IndexOfCall("GetFreeBytes", "C:"), -1);
  EXPECT_EQ(LeftSince(before), std::vector<std::string>{});
  EXPECT_EQ(fake::ListTree("D:\\Local"), std::vector<std::string>{});
}

// RUNPACK_UNPACK_TO, a full path to a folder that exists, comes before the
// build's base; an elevated run, which the caller cannot have made, takes no
// folder from the caller, and makes its folders for administrators only.
TEST_F(LaunchRecordTest, TheCallersOverrideAndElevationDecideTheFolderAndWhoMayWriteIt) {
  struct Case {
    std::string what;
    bool elevated;
    std::optional<std::u16string> override_;
    std::optional<std::string> base;
    std::string work;
    size_t made;  // folders the run made for itself
  } cases[] = {
      {"no override", false, {}, {}, kWork, 1},
      {"an override", false, u"C:\\Portable", {}, "C:\\Portable\\~sfx0000001F\\", 1},
      {"an override with a trailing backslash", false, u"C:\\Portable\\", {}, "C:\\Portable\\~sfx0000001F\\", 1},
      {"an override before the build's base", false, u"C:\\Portable", "{localappdata}\\App",
       "C:\\Portable\\~sfx0000001F\\", 1},
      {"an override that is no folder", false, u"C:\\Missing", {}, kWork, 1},
      {"an override that is no full path", false, u"Portable", {}, kWork, 1},
      {"an override when elevated", true, u"C:\\Portable", {}, kWork, 1},
      {"elevated with a base", true, {}, "{localappdata}\\App", kLocal + "\\App\\~sfx0000001F\\", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    fake::PutFolder("C:\\Portable");
    fake::Sys().currentFolder = u"C:\\";
    fake::Sys().elevated = c.elevated;
    if (c.override_) fake::Sys().environment[u"RUNPACK_UNPACK_TO"] = *c.override_;
    std::vector<bool> administratorsOnly;  // of every folder the run made for itself
    fake::Sys().onLaunch = [&] {
      for (const std::string& path : fake::ListTree("C:"))
        if (fake::Find(path)->privateAccess) administratorsOnly.push_back(fake::Find(path)->administratorsOnly);
    };
    EXPECT_EQ(Run(LaunchDistributable({.unpackTo = c.base}, Program())), 0u);
    EXPECT_EQ(WorkFolderAtLaunch(), c.work);
    EXPECT_EQ(administratorsOnly, std::vector<bool>(c.made, c.elevated));
    EXPECT_FALSE(fake::Exists("C:\\Missing"));
    EXPECT_EQ(LeftSince(before), std::vector<std::string>{});
  }
}

// What a stub that knows the launch record refuses in one, and the packer's
// reading refuses too: each ends with 193 before the window, the working
// folder or any file is made.
TEST_F(LaunchRecordTest, ARecordTheStubCannotTakeIsRefusedBeforeAnythingIsMade) {
  const std::string cmd = std::string("\x01") + std::string("\\\0c\0m\0d\0.\0e\0x\0e\0", 16);
  struct Case {
    std::string what;
    std::string data;
    bool accepted;
  } cases[] = {
      {"every setting once", Field(1, std::string("x\0", 2)) + Field(3, "\x02") + Field(4, "\x03"), true},
      {"no settings at all", "", true},
      {"an unknown tag", Field(9, ""), false},
      {"a window text and no window", Field(5, std::string("\xCC" "a\0b\0", 5)) + Field(6, ""), true},
      {"a window text of one line", Field(5, std::string("\0a\0", 3)), true},
      {"a window text not ending with a NUL", Field(5, std::string("\0a\0b", 4)), false},
      {"a window text of two bytes", Field(5, std::string("\0\0", 2)), false},
      {"no window with a value", Field(6, "\x01"), false},
      {"tag 0", Field(0, ""), false},
      {"a field given twice", Field(3, "\x01") + Field(3, "\x01"), false},
      {"a length past the data", Field(1, std::string("x\0", 2), 4), false},
      {"tag 32", Field(32, ""), false},
      {"the names mark", Field(7, "UTF-8"), true},
      {"the names mark with the other settings", Field(3, "\x02") + Field(7, "UTF-8") + Field(4, "\x03"), true},
      {"the names mark in lower case", Field(7, "utf-8"), false},
      {"the names mark without its text", Field(7, ""), false},
      {"the names mark with a NUL after its text", Field(7, std::string("UTF-8\0", 6)), false},
      {"the names mark cut short", Field(7, "UTF-"), false},
      {"the names mark given twice", Field(7, "UTF-8") + Field(7, "UTF-8"), false},
      {"the names mark's length past the data", Field(7, "UTF-8", 6), false},
      {"a header cut short", std::string("\x01\0\0", 3), false},
      {"an odd text length", Field(1, std::string("x\0y", 3)), false},
      {"a NUL in the text", Field(1, std::string("x\0\0\0", 4)), false},
      {"root 0", Field(2, std::string("\0", 1) + cmd.substr(1)), false},
      {"root 4", Field(4, "\x04"), false},
      {"an empty rooted path", Field(2, ""), false},
      {"start folder 0", Field(3, std::string("\0", 1)), false},
      {"start folder 3", Field(3, "\x03"), false},
      {"a start folder of two bytes", Field(3, std::string("\x01\0", 2)), false},
      {"the system program with a marked entry", Field(2, cmd), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    fake::PutFile(kSystem32 + "cmd.exe", "MZ");
    EXPECT_EQ(Run(SmallImage() + LaunchRecord(c.data) + Distributable(Program()).substr(kImageEnd)),
              c.accepted ? 0u : 0xFFFFFFFFu);
    if (c.accepted) {
      EXPECT_EQ(fake::Sys().launches.size(), 1u);
    } else {
      ASSERT_EQ(fake::Sys().boxes.size(), 1u);
      EXPECT_EQ(fake::Sys().boxes[0].text, MessageFor(kSelf, 193));
      EXPECT_TRUE(fake::Sys().launches.empty());
    }
    EXPECT_EQ(LeftSince(before), std::vector<std::string>{});
    // The packer reads the record by the same rules (the marked entry is the
    // payload's matter, not the record's).
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.data.data());
    bool decoded = true;
    try {
      runpack::DecodeLaunchData({bytes, c.data.size()});
    } catch (const runpack::Error&) {
      decoded = false;
    }
    EXPECT_EQ(decoded, c.accepted || c.what == "the system program with a marked entry");
  }
  // The right checksum, where a launch record has its inverse.
  Fresh();
  EXPECT_EQ(Run(SmallImage() + LaunchRecord(Field(3, "\x01"), true) + Distributable(Program()).substr(kImageEnd)),
            0xFFFFFFFFu);
  EXPECT_EQ(fake::Sys().boxes.at(0).text, MessageFor(kSelf, 193));
  EXPECT_TRUE(fake::Sys().windows.empty()) << "refused before the window";
  EXPECT_EQ(fake::IndexOfCall("CreatePrivateDirectory"), -1);
  // More data than a stub reads is refused from its size alone.
  Fresh();
  std::string huge = LaunchRecord("");
  Put32(huge, payload::kDataSizeOffset, payload::kLaunchDataLimit + 1);
  EXPECT_EQ(Run(SmallImage() + huge + Distributable(Program()).substr(kImageEnd)), 0xFFFFFFFFu);
  EXPECT_EQ(fake::Sys().boxes.at(0).text, MessageFor(kSelf, 193));
}

// A first record that has the launch record's header but another name is a
// file like any other; and a compressed payload has its deflate mark after
// the launch record.
TEST_F(LaunchRecordTest, TheRecordIsKnownByItsWholeStartAndComesBeforeTheDeflateMark) {
  runpack::Entry lookAlike = MakeEntry("runpack.launcX", "data", false, 0, 0);
  EXPECT_EQ(Run(Distributable({lookAlike, MakeEntry("a.exe", "MZ", true)})), 0u);
  EXPECT_EQ(fake::CallsOf("CreateOutputFile").at(0).detail, kWork + "runpack.launcX");

  Fresh();
  const std::vector<runpack::Entry> entries = {MakeEntry("big.txt", std::string(700000, 'b')),
                                               MakeEntry("a.exe", "MZ", true)};
  std::vector<std::string> big;
  fake::Sys().onLaunch = [&] { big.push_back(fake::Find(kWork + "big.txt")->data); };
  EXPECT_EQ(Run(LaunchDistributable({.arguments = "-q %*", .startFolder = "caller"}, entries, true), u"z"), 0u);
  EXPECT_EQ(fake::Utf8(OnlyLaunch().parameters), "-q z");
  EXPECT_EQ(OnlyLaunch().directory, "(current)");
  EXPECT_EQ(big, std::vector<std::string>{std::string(700000, 'b')});
  EXPECT_EQ(TotalBytes, 700002) << "the record counts no bytes";
}

// The build's two lines stand for every language's row, in their character set,
// widened from UTF-8 so that any character is drawn.
TEST_F(LaunchRecordTest, TheBuildsWindowTextIsDrawnForEveryLanguage) {
  struct Case {
    uint16_t langId;
    std::string first, second;
    uint8_t charset;
  } cases[] = {
      {0x0409, "Установка программы", "Подождите...", 204},
      {0x0411, "正在安装", "请稍候…", 134},
      {0x0407, "インストール中", "", 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    Fresh();
    fake::Sys().langId = c.langId;
    const std::string text = std::string(1, char(c.charset)) + c.first + '\0' + c.second + '\0';
    ASSERT_EQ(Run(SmallImage() + LaunchRecord(Field(5, text)) + Distributable(Program()).substr(kImageEnd)), 0u);
    std::vector<std::string> lines[2];
    for (const fake::DrawCall& d : fake::Sys().draws)
      if (d.op == "TextOut" && d.values[0] == 16) lines[d.values[1] == 32].push_back(d.text);
    ASSERT_FALSE(lines[0].empty());
    EXPECT_EQ(lines[0], std::vector<std::string>(lines[0].size(), c.first));
    EXPECT_EQ(lines[1], std::vector<std::string>(lines[0].size(), c.second));
    ASSERT_EQ(fake::Sys().fonts.size(), 2u);
    EXPECT_EQ(fake::Sys().fonts[0].charset, c.charset);
    EXPECT_EQ(fake::Sys().fonts[1].charset, c.charset) << "a credit without a character set of its own follows";
  }
}

// No window: nothing is made or drawn, the program runs, and a failure still
// ends in the one box.
TEST_F(LaunchRecordTest, NoWindowShowsNothingButTheFailuresBox) {
  const std::string file = SmallImage() + LaunchRecord(Field(6, "")) + Distributable(Program()).substr(kImageEnd);
  EXPECT_EQ(Run(file), 0u);
  EXPECT_EQ(fake::Sys().launches.size(), 1u);
  for (const char* op : {"RegisterWindowClass", "CreateWindow", "CreateFont", "BeginPaint", "InvalidateRect"})
    EXPECT_EQ(fake::IndexOfCall(op), -1) << op;
  EXPECT_TRUE(fake::Sys().windows.empty());
  EXPECT_TRUE(fake::Sys().boxes.empty());

  Fresh();
  fake::Sys().faults.push_back({"CreatePrivateDirectory", 0, 5});
  EXPECT_EQ(Run(file), 0xFFFFFFFFu);
  ASSERT_EQ(fake::Sys().boxes.size(), 1u);
  EXPECT_TRUE(fake::Sys().windows.empty());
  EXPECT_TRUE(fake::Sys().launches.empty());
  EXPECT_EQ(LeftSince(before), std::vector<std::string>{});
}

}  // namespace
