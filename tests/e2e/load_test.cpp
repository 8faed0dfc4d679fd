// Under load: many distributables started at once in one temporary folder,
// and one payload of many small files in deep folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>

#include "harness.h"

namespace e2e {
namespace {

TEST(Load, SixteenRunsStartedAtOnceEachGetTheirOwnFolderAndLeaveNothing) {
  constexpr int kRuns = 16;
  // Must come before the per-run folders: they lie below this one, which is made empty when
  // constructed.
  TestFolder shared;
  WriteExe(shared / "app.exe", {ProgramEntry("e2e-probe.exe", "probe.exe"),
                                {"data\\values.txt", BytesOf("the same data for everyone"), 0, 0x20, false}});
  std::vector<std::unique_ptr<TestFolder>> folders;
  // Held by pointer because a WineRun can be neither copied nor moved. Each one starts at
  // construction, so all sixteen are under way before the first Finish.
  std::vector<std::unique_ptr<WineRun>> runs;
  for (int i = 0; i < kRuns; ++i) {
    folders.push_back(std::make_unique<TestFolder>("run" + std::to_string(i)));
    RunOptions options;
    options.temp = WindowsPath(shared.Temp());  // one temporary folder for all of them
    options.arguments = " run" + std::to_string(i);
    // A different code for each run, 103 for run 3, so that a result handed to the wrong run
    // shows.
    options.probeExit = std::to_string(100 + i);
    options.environment = {{"RUNPACK_PROBE_SLEEP_MS", "700"}};  // so that the runs overlap
    runs.push_back(std::make_unique<WineRun>(*folders.back(), shared / "app.exe", options));
  }
  std::set<std::string> workFolders;
  for (int i = 0; i < kRuns; ++i) {
    RunResult result = runs[size_t(i)]->Finish();
    EXPECT_EQ(result.ExitCode(), uint32_t(100 + i)) << i << ": " << result["box_text"];
    ASSERT_TRUE(result.probe.complete) << i;
    // The expected tail starts with the quote that closes the program's path, so nothing may stand
    // between path and argument. The min keeps substr in range when the command line is shorter
    // than the tail.
    std::string cmdline = result.probe.values["cmdline"], own = "\" run" + std::to_string(i);
    EXPECT_EQ(cmdline.substr(cmdline.size() - std::min(cmdline.size(), own.size())), own) << i;
    ASSERT_NE(result.probe.File("data\\values.txt"), nullptr) << i;
    workFolders.insert(result.probe.values["cwd"]);
  }
  EXPECT_EQ(workFolders.size(), size_t(kRuns)) << "every run works in a folder of its own";
  // Checked only after the last Finish, since a run still going has its working folder here.
  EXPECT_EQ(ListTree(shared.Temp()), std::vector<std::string>{});
}

TEST(Load, TwentyThousandSmallFilesInDeepFoldersComeAndGoCompletely) {
  constexpr int kFiles = 20000;
  TestFolder folder;
  // 5, 7, 3 and 11 share no factor, so the files spread over 5 * 7 * 3 * 11 = 1155 deepest
  // folders. File 19999 becomes a4\b0\c1\d1\file19999.txt.
  auto nameOf = [](int i) {
    return "a" + std::to_string(i % 5) + "\\b" + std::to_string(i % 7) + "\\c" + std::to_string(i % 3) + "\\d" +
           std::to_string(i % 11) + "\\file" + std::to_string(i) + ".txt";
  };
  std::vector<runpack::Entry> entries = {ProgramEntry("e2e-probe.exe", "probe.exe")};
  for (int i = 0; i < kFiles; ++i) entries.push_back({nameOf(i), BytesOf("file number " + std::to_string(i)), 0, 0x20, false});
  WriteExe(folder / "many.exe", entries);
  RunOptions options;
  options.timeoutMs = 240000;  // a slow machine running other tests beside it
  RunResult result = RunToEnd(folder, folder / "many.exe", options);
  EXPECT_EQ(result.ExitCode(), 0u) << result["box_text"];
  ASSERT_TRUE(result.probe.complete);
  // One more than kFiles because the probe, itself an entry, is listed too.
  EXPECT_EQ(result.probe.files.size(), size_t(kFiles + 1));
  const ProbeFile* last = result.probe.File(nameOf(kFiles - 1));
  ASSERT_NE(last, nullptr);
  // The number in this text is kFiles - 1 and must change with it.
  EXPECT_EQ(last->hash, Fnv1a64(BytesOf("file number 19999")));
  EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{});
}

}  // namespace
}  // namespace e2e
