// What the stub reads, runs and deletes is its own: its file by its true name, its arguments
// as written, its temporary folder whatever the user's name, and nothing outside its working
// folder, through a link or on a device.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

runpack::Entry Marker(const std::string& name) { return {name, BytesOf(name), DosDateTime(2024, 1, 1, 0, 0, 0), 0x20, false}; }

std::vector<std::string> Arguments(const ProbeReport& report) {
  std::vector<std::string> args;
  for (const auto& [key, value] : report.values.lines)
    if (key == "arg") args.push_back(value);
  return args;
}

// The ANSI functions would see "ｓｅｔｕｐ.exe" as "setup.exe": the planted file of that name
// must not be the one that is read.
TEST(OwnFiles, AFullWidthNamedDistributableRunsItsOwnPayloadBesideAPlantedLookAlike) {
  TestFolder folder;
  WriteExe(folder / "setup.exe", {ProgramEntry("e2e-probe.exe", "e2e-probe.exe"), Marker("planted.txt")});
  const fs::path genuine = folder / "\xEF\xBD\x93\xEF\xBD\x85\xEF\xBD\x94\xEF\xBD\x95\xEF\xBD\x90.exe";
  WriteExe(genuine, {ProgramEntry("e2e-probe.exe", "e2e-probe.exe"), Marker("genuine.txt")});
  RunResult result = RunToEnd(folder, genuine);
  ASSERT_EQ(result["end"], "1") << result.log;
  EXPECT_EQ(result.ExitCode(), 0u) << result["box_text"];
  ASSERT_TRUE(result.probe.complete);
  EXPECT_NE(result.probe.File("genuine.txt"), nullptr);
  EXPECT_EQ(result.probe.File("planted.txt"), nullptr);
  EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{});
}

// A temporary folder and a distributable whose names the ANSI code page cannot hold.
TEST(OwnFiles, ATempFolderAndADistributableOutsideTheCodePageRunAndLeaveNothing) {
  TestFolder folder;
  const fs::path temp = folder / "\xD0\xA2\xD0\xB5\xD1\x81\xD1\x82 \xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0\xE2\x98\x83";
  fs::create_directories(temp);
  const fs::path exe = folder / "\xD0\x94\xD0\xB8\xD1\x80 \xE2\x98\x83" / "\xD1\x81\xD0\xBD\xD0\xB5\xD0\xB3\xE2\x98\x83.exe";
  fs::create_directories(exe.parent_path());
  WriteExe(exe, {ProgramEntry("e2e-probe.exe", "bin\\e2e-probe.exe"), Marker("data\\file.txt")});
  RunOptions options;
  options.temp = WindowsPath(temp);
  options.probeExit = "0x80000005";
  options.arguments = " \xE2\x98\x83";
  RunResult result = RunToEnd(folder, exe, options);
  ASSERT_EQ(result["end"], "1") << result.log;
  EXPECT_EQ(result.ExitCode(), 0x80000005u) << result["box_text"];
  EXPECT_EQ(result["boxes"], "0");
  ASSERT_TRUE(result.probe.complete);
  EXPECT_NE(result.probe.File("data\\file.txt"), nullptr);
  EXPECT_EQ(Arguments(result.probe), std::vector<std::string>{"\xE2\x98\x83"});
  EXPECT_EQ(ListTree(temp), std::vector<std::string>{});
}

// The program gets the tail of the stub's command line as it stands, so it splits the same
// argv as when it is started directly with that tail.
struct TailCase {
  const char* name;
  std::string tail;
};

class ArgumentTail : public ::testing::TestWithParam<TailCase> {};

TEST_P(ArgumentTail, GivesTheProgramTheArgvOfADirectStart) {
  TestFolder folder;
  WriteExe(folder / "app.exe", {ProgramEntry("e2e-probe.exe", "e2e-probe.exe")});
  RunOptions options;
  options.arguments = " " + GetParam().tail;
  TestFolder direct("direct");
  RunResult expected = RunToEnd(direct, WindowsBin() / "e2e-probe.exe", options);
  ASSERT_TRUE(expected.probe.complete) << expected.log;
  RunResult result = RunToEnd(folder, folder / "app.exe", options);
  ASSERT_EQ(result["end"], "1") << result.log;
  EXPECT_EQ(result.ExitCode(), 0u) << result["box_text"];
  ASSERT_TRUE(result.probe.complete);
  EXPECT_EQ(result.probe.values["argc"], expected.probe.values["argc"]);
  EXPECT_EQ(Arguments(result.probe), Arguments(expected.probe));
  std::string cmdline = result.probe.values["cmdline_w"];
  EXPECT_EQ(cmdline.substr(cmdline.size() - std::min(cmdline.size(), options.arguments.size())), options.arguments);
  EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{});
}

std::string LongTail() {
  std::string tail;
  while (tail.size() < 2000) tail += "\"argument " + std::to_string(tail.size()) + "\" ";
  return tail;
}

INSTANTIATE_TEST_SUITE_P(
    Tails, ArgumentTail,
    ::testing::Values(TailCase{"EscapedQuote", "a\\\"b"}, TailCase{"EmptyArgument", "x \"\" y"},
                      TailCase{"TrailingBackslashes", "c\\\\"},
                      TailCase{"BackslashBeforeClosingQuote", "\"C:\\some dir\\\" next"},
                      TailCase{"FullWidthQuotes", "\"safe\xEF\xBC\x82 --injected \xEF\xBC\x82\""},
                      TailCase{"OutsideTheCodePage", "\xD0\x94\xD0\xBC\xD0\xB8\xD1\x82\xD1\x80\xD0\xB8\xD0\xB9 \xE6\x9D\x8E \xE2\x98\x83"},
                      TailCase{"TwoThousandCharacters", LongTail()}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs a distributable whose program stays three seconds after its report, and calls
// change with the working folder once the program runs there (not at all if it never does).
RunResult RunChangingTheWorkingFolder(const TestFolder& folder, const std::function<void(const fs::path&)>& change) {
  WriteExe(folder / "app.exe", {ProgramEntry("e2e-probe.exe", "e2e-probe.exe"), Marker("data\\values.txt")});
  RunOptions options;
  options.environment = {{"RUNPACK_PROBE_SLEEP_MS", "3000"}};
  WineRun run(folder, folder / "app.exe", options);
  fs::path work;
  for (int i = 0; i < 300 && work.empty(); ++i) {
    for (const auto& entry : fs::directory_iterator(folder.Temp()))
      if (fs::exists(entry.path() / "data" / "values.txt") && fs::exists(folder / "report.txt")) work = entry.path();
    if (work.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!work.empty()) change(work);
  return run.Finish();
}

// A folder symlink put into the working folder while the program runs (from the Unix side,
// which Wine shows as a reparse point), and a folder of the run swapped for one: the
// clean-up deletes nothing where they lead. The links stay, and with them the working
// folder: Wine would remove the target of a link to an empty folder, not the link.
TEST(OwnFiles, LinksPutIntoTheWorkingFolderLeaveTheirTargetsWhole) {
  TestFolder folder;
  const fs::path target = folder / "target";
  fs::create_directories(target / "inner");
  WriteBytes(target / "values.txt", BytesOf("keep"));
  WriteBytes(target / "inner" / "deep.txt", BytesOf("keep"));
  fs::path work;
  RunResult result = RunChangingTheWorkingFolder(folder, [&](const fs::path& running) {
    work = running;
    fs::create_directory_symlink(target, work / "link");
    fs::remove_all(work / "data");
    fs::create_directory_symlink(target, work / "data");
  });
  ASSERT_FALSE(work.empty()) << "the program never ran";
  EXPECT_EQ(result.ExitCode(), 0u) << result["box_text"];
  EXPECT_EQ(ListTree(target), (std::vector<std::string>{"inner", "inner/deep.txt", "values.txt"}));
  EXPECT_TRUE(fs::is_symlink(work / "link"));
  EXPECT_TRUE(fs::is_symlink(work / "data"));
  EXPECT_FALSE(fs::exists(work / "e2e-probe.exe")) << "the run's own files are deleted";
}

// The working folder itself swapped for a link to an empty folder while the program runs:
// Wine would remove the target of the link, so the clean-up leaves the link alone.
TEST(OwnFiles, AWorkingFolderSwappedForALinkLeavesItsTargetWhole) {
  TestFolder folder;
  const fs::path target = folder / "target";
  fs::create_directories(target / "empty");
  fs::path work;
  RunResult result = RunChangingTheWorkingFolder(folder, [&](const fs::path& running) {
    work = running;
    fs::remove_all(work);
    fs::create_directory_symlink(target, work);
  });
  ASSERT_FALSE(work.empty()) << "the program never ran";
  EXPECT_EQ(result.ExitCode(), 0u) << result["box_text"];
  EXPECT_EQ(ListTree(target), std::vector<std::string>{"empty"});
  EXPECT_TRUE(fs::is_symlink(work));
}

// Without a temporary path (Wine refuses one longer than 260 characters) the run ends with
// one box and makes nothing, at the root of the current drive least of all.
TEST(OwnFiles, ATempPathLongerThan260CharactersEndsWithOneBoxAndMakesNothing) {
  TestFolder folder;
  WriteExe(folder / "app.exe", {ProgramEntry("e2e-probe.exe", "e2e-probe.exe")});
  RunOptions options;
  options.temp = WindowsPath(folder.Temp()) + "\\" + std::string(300, 'x');
  RunResult result = RunToEnd(folder, folder / "app.exe", options);
  ASSERT_EQ(result["end"], "1") << result.log;
  EXPECT_EQ(result.ExitCode(), 0xFFFFFFFFu);
  EXPECT_EQ(result["boxes"], "1");
  EXPECT_NE(result["box_text"].find(WindowsPath(folder / "app.exe")), std::string::npos) << result["box_text"];
  EXPECT_FALSE(result.probe.written);
  EXPECT_FALSE(fs::exists("/~sfx" + result["pid_hex"]));
  EXPECT_FALSE(fs::exists(folder / ("~sfx" + result["pid_hex"])));
  EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{});
}

// A payload entry named like a device is damage: the run ends with the 193 box before it
// opens any device.
class DeviceName : public ::testing::TestWithParam<const char*> {};

TEST_P(DeviceName, EndsWithTheBadFormatBoxAndWritesNothing) {
  TestFolder folder;
  WriteExe(folder / "app.exe", {ProgramEntry("e2e-probe.exe", "e2e-probe.exe"), Marker(GetParam())});
  RunResult result = RunToEnd(folder, folder / "app.exe");
  ASSERT_EQ(result["end"], "1") << result.log;
  EXPECT_EQ(result.ExitCode(), 0xFFFFFFFFu);
  EXPECT_EQ(result["box_text"], "Bad EXE format for " + WindowsPath(folder / "app.exe"));
  EXPECT_FALSE(result.probe.written);
  EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Names, DeviceName, ::testing::Values("NUL", "AUX.txt", "sub\\CON", "com1.log", "LPT2 .x"),
                         [](const auto& info) {
                           std::string name;
                           for (const char* c = info.param; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

// Libraries named like shell32's dependencies beside the distributable: shell32 is loaded
// only after the library search was restricted to the system folder, so none of them is
// loaded, even where Wine is told to prefer such files to its own.
TEST(OwnFiles, LibrariesPlantedBesideTheDistributableAreNotLoaded) {
  TestFolder folder;
  // Not ole32: Wine's imm32 loads it for the progress window, by a search that Wine does
  // not restrict (Windows takes it from the system folder as one of its known libraries).
  const char* names[] = {"shlwapi", "shcore", "comctl32", "shdocvw", "oleaut32"};
  std::string overrides;
  for (const char* name : names) {
    fs::copy_file(WindowsBin() / "e2e-planted.dll", folder / (std::string(name) + ".dll"));
    overrides += (overrides.empty() ? "" : ",") + std::string(name);
  }
  WriteExe(folder / "app.exe", {ProgramEntry("e2e-probe.exe", "e2e-probe.exe")});
  RunOptions options;
  options.probeExit = "4";
  options.environment = {{"WINEDLLOVERRIDES", overrides + "=n,b"},
                         {"RUNPACK_PLANTED_MARKER", WindowsPath(folder / "loaded.txt")}};
  RunResult result = RunToEnd(folder, folder / "app.exe", options);
  ASSERT_EQ(result["end"], "1") << result.log;
  EXPECT_EQ(result.ExitCode(), 4u) << result["box_text"];
  std::string loaded;  // UTF-16 lines: the library's path, then the program's
  if (fs::exists(folder / "loaded.txt"))
    for (std::uint8_t byte : ReadBytes(folder / "loaded.txt"))
      if (byte) loaded += char(byte);
  EXPECT_EQ(loaded, "");
  EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{});
}

}  // namespace
}  // namespace e2e
