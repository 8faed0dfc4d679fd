// Runs that fail: each ends in one message box with the system's text for the error code and
// its subject, the same clean-up, and exit code 0xFFFFFFFF.
#include <gtest/gtest.h>

#include <functional>

#include "harness.h"

namespace e2e {
namespace {

using runpack::Entry;

constexpr std::size_t kTerminatorSize = 17;

Entry File(const std::string& name, const std::string& data, bool run = false) {
  return {name, BytesOf(data), DosDateTime(2024, 1, 15, 12, 0, 0), 0x20, run};
}

Bytes Payload(const std::vector<Entry>& entries) { return runpack::EncodePayload(entries); }

Bytes WithoutLast(Bytes bytes, std::size_t count) {
  bytes.resize(bytes.size() - count);
  return bytes;
}

// Where to find a run's own paths when writing down the expected message.
struct Paths {
  std::string self;  // the distributable
  std::string work;  // its working folder, without the trailing backslash
};

struct FailureCase {
  const char* name;
  std::function<Bytes()> payload;
  std::function<std::string(const Paths&)> message;
  // Where the launch failed, which closes the window first, it is gone at the box; a payload
  // too short to start as a launch record can is refused before the window and the working
  // folder are made.
  enum Window { kUp, kClosed, kNever } window;
  std::vector<std::string> atBox;  // what the working folder holds while the box is up
};

// Where the launch fails, the window is gone before the box; sixteen chunks of extraction keep it
// up long enough for the runner's poll to see it even on a loaded machine.
Entry Filler() { return File("fill.bin", std::string(16 * 524288, 'f')); }

std::string BadExe(const std::string& subject) { return "Bad EXE format for " + subject; }

const FailureCase kFailures[] = {
    {"NoEntryMarkedToRun", [] { return Payload({File("a.txt", "hello")}); },
     [](const Paths& p) { return BadExe(p.self); }, FailureCase::kUp, {"a.txt"}},
    {"EmptyPayload", [] { return Payload({}); }, [](const Paths& p) { return BadExe(p.self); }, FailureCase::kNever, {}},
    {"NoPayloadAtAll", [] { return Bytes{}; }, [](const Paths& p) { return BadExe(p.self); }, FailureCase::kNever, {}},
    {"OnlyEmptyFiles", [] { return Payload({File("a.exe", "", true), File("b.txt", "")}); },
     [](const Paths& p) { return BadExe(p.self); }, FailureCase::kUp, {}},
    {"MissingTerminator",
     [] { return WithoutLast(Payload({File("a.txt", "hello", true)}), kTerminatorSize); },
     [](const Paths& p) { return BadExe(p.self); }, FailureCase::kUp, {}},
    {"CutOffTerminator", [] { return WithoutLast(Payload({File("a.txt", "hello", true)}), 8); },
     [](const Paths& p) { return BadExe(p.self); }, FailureCase::kUp, {}},
    {"DataReachesPastTheEnd",
     [] { return WithoutLast(Payload({File("a.txt", "hello world", true)}), kTerminatorSize + 4 + 3); },
     [](const Paths& p) { return BadExe(p.self); }, FailureCase::kNever, {}},
    {"ChecksumMismatch",
     [] {
       Bytes payload = Payload({File("a.txt", "hello", true)});
       payload[17 + 5] ^= 0x01;  // the first data byte, after the header and the name
       return payload;
     },
     [](const Paths& p) { return BadExe(p.self); }, FailureCase::kUp, {"a.txt"}},
    {"NameLeavesTheWorkingFolder", [] { return Payload({File("..\\x.exe", "hello", true)}); },
     [](const Paths& p) { return BadExe(p.self); }, FailureCase::kUp, {}},
    // Wine's ShellExecuteExA fails with 193 for a type it has no program for...
    {"RunTargetOfUnknownType",
     [] { return Payload({File("a.xyz", "hello", true), File("b.txt", "b"), Filler()}); },
     [](const Paths& p) { return BadExe(p.work + "\\a.xyz"); }, FailureCase::kClosed, {"a.xyz", "b.txt", "fill.bin"}},
    // ... and for an .exe that is none.
    {"RunTargetIsNoProgram", [] { return Payload({Filler(), File("x.exe", "no program in here", true)}); },
     [](const Paths& p) { return BadExe(p.work + "\\x.exe"); }, FailureCase::kClosed, {"fill.bin", "x.exe"}},
    // Wine's shell puts the caller's variables into the name it starts, unasked: the
    // stub starts nothing of such a name.
    {"RunTargetNameHoldsAPercentSign",
     [] { return Payload({File("a.txt", "hello"), File("x%SystemRoot%.exe", "MZ", true)}); },
     [](const Paths& p) { return BadExe(p.self); }, FailureCase::kUp, {"a.txt"}},
    // The folder d cannot be made where the file d is: the create fails with code 3.
    {"SecondEntryBelowAFile", [] { return Payload({File("d", "first"), File("d\\x", "second", true)}); },
     [](const Paths& p) { return p.work + "\\d\\x\r\n\r\nPath not found"; }, FailureCase::kUp, {"d"}},
    // A file cannot be created where a folder is: code 5.
    {"SecondEntryWhereAFolderIs", [] { return Payload({File("d\\x", "first"), File("d", "second", true)}); },
     [](const Paths& p) { return p.work + "\\d\r\n\r\nAccess denied"; }, FailureCase::kUp, {"d", "d/x"}},
};

class Failure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Failure, ShowsTheSystemTextWithItsSubjectAndCleansUp) {
  const FailureCase& c = GetParam();
  TestFolder folder;
  WriteExe(folder / "app.exe", c.payload());
  RunOptions options;
  options.holdBox = true;
  WineRun run(folder, folder / "app.exe", options);
  ASSERT_TRUE(run.WaitForBox()) << run.Finish().log;
  std::vector<std::string> atBox = ListTree(folder.Temp());
  run.ReleaseBox();
  RunResult result = run.Finish();
  ASSERT_EQ(result["end"], "1") << result.log;

  Paths paths{WindowsPath(folder / "app.exe"), result.WorkFolder(run.Temp())};
  EXPECT_EQ(result["boxes"], "1");
  EXPECT_EQ(result["box_text"], c.message(paths));
  EXPECT_EQ(result["box_caption"], "Error");
  EXPECT_EQ(result["box_buttons"], "OK");
  EXPECT_EQ(result["box_icon"], "1");
  EXPECT_EQ(result.ExitCode(), 0xFFFFFFFFu);
  EXPECT_EQ(result["job_processes"], "1") << "nothing may have been started";
  EXPECT_FALSE(result.probe.written);

  EXPECT_EQ(result["window_seen"], c.window == FailureCase::kNever ? "0" : "1");
  EXPECT_EQ(result["window_at_box"], c.window == FailureCase::kUp ? "1" : "0");
  if (c.window == FailureCase::kUp) {
    ExpectProgressWindowSeen(result);
    EXPECT_EQ(result["window_close_result"], "0");
    EXPECT_EQ(result["window_after_close"], "1") << "the window ignores WM_CLOSE";
  }

  std::string work = "~sfx" + result["pid_hex"];
  std::vector<std::string> expected;
  if (c.window != FailureCase::kNever) expected.push_back(work);
  for (const auto& name : c.atBox) expected.push_back(work + "/" + name);
  EXPECT_EQ(atBox, expected) << "the working folder while the box is up";
  EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{}) << "and nothing after it";
}

INSTANTIATE_TEST_SUITE_P(Cases, Failure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The box of a distributable whose version information names its product says which program
// failed: its caption is the ProductName (hello.exe's "Hello"), not the system's "Error", in
// any script on an English system.
TEST(FailureOfANamedProduct, TheBoxIsTitledWithTheProductsName) {
  struct Case {
    std::vector<std::string> versionInfo;
    std::string caption;
  } cases[] = {
      {{}, "Hello"},
      {{"ProductName=ハロー Привет"}, "ハロー Привет"},
  };
  for (const Case& c : cases) {
    TestFolder folder;
    runpack::ResourceOptions resources;
    resources.versionInfo = c.versionInfo;
    const Bytes stub =
        runpack::ApplyResources(StubBytes(), "stub", resources, WindowsBin() / "hello.exe", [](const std::string&) {});
    WriteExe(folder / "app.exe", stub, Payload({File("d", "first"), File("d\\x", "second", true)}));
    RunOptions options;
    options.holdBox = true;
    WineRun run(folder, folder / "app.exe", options);
    ASSERT_TRUE(run.WaitForBox()) << run.Finish().log;
    run.ReleaseBox();
    RunResult result = run.Finish();
    ASSERT_EQ(result["end"], "1") << result.log;
    EXPECT_EQ(result["box_caption_utf8"], c.caption);
    EXPECT_EQ(result["box_text"], result.WorkFolder(run.Temp()) + "\\d\\x\r\n\r\nPath not found");
    EXPECT_EQ(result.ExitCode(), 0xFFFFFFFFu);
    EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace e2e
