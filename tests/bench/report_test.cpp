// bench-report over small hand-made measurements: which reference each figure is set
// against, what counts as a run that did its job, and how goals are judged.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

struct Report {
  int status = -1;
  nlohmann::json json;

  const nlohmann::json& Figure(const std::string& id) const {
    for (const auto& f : json["figures"])
      if (f["id"] == id) return f;
    static const nlohmann::json none;
    ADD_FAILURE() << "no figure " << id;
    return none;
  }
  bool HasProblem(const std::string& part) const {
    for (const auto& p : json["problems"])
      if (p.get<std::string>().find(part) != std::string::npos) return true;
    return false;
  }
};

class BenchReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("bench-report-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes a bench-timer file and returns its path.
  std::string Timed(const std::string& name, const std::string& lines) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << lines;
    return path.string();
  }

  Report Run(const std::vector<std::string>& args) {
    std::string command = std::string(RUNPACK_BENCH_REPORT) + " --json '" + (dir_ / "out.json").string() + "'";
    for (const auto& a : args) command += " '" + a + "'";
    command += " >/dev/null 2>&1";
    Report r;
    const int raw = std::system(command.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream in(dir_ / "out.json");
    if (in) r.json = nlohmann::json::parse(in);
    return r;
  }

  fs::path dir_;
};

// label round us exit left ws pf threads tail: the memory runs.
std::string MemoryRun(const std::string& label, double wsKiB, int threads) {
  char line[160];
  std::snprintf(line, sizeof line, "%s 1 100000 0 0 %.0f 4096000 %d -1\n", label.c_str(), wsKiB * 1024, threads);
  return line;
}

TEST_F(BenchReportTest, TheStubIsSetAgainstTheEmptyProgramThatRanAsManyThreads) {
  struct Case {
    const char* what;
    int stubThreads, emptyThreads;
    const char* matched;  // nullptr: no empty program ran as many threads
  } cases[] = {
      {"no thread of its own", 1, 1, "empty"},
      {"one decoding thread", 2, 1, "empty-1"},
      {"Wine's own threads in every process", 3, 2, "empty-1"},
      {"threads not counted", 0, 0, "empty"},
      {"more threads than any empty program", 3, 1, nullptr},
  };
  const double kib[] = {20000, 16000, 17000};  // stub, empty, empty-1
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = Timed(
        "memory.txt", MemoryRun("stub", kib[0], c.stubThreads) + MemoryRun("empty", kib[1], c.emptyThreads) +
                          MemoryRun("empty-1", kib[2], c.emptyThreads ? c.emptyThreads + 1 : 0));
    const Report r = Run({"--mode", "full", "--memory-compressed", file});
    if (!c.matched) {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.HasProblem("no empty program ran as many"));
      continue;
    }
    EXPECT_EQ(r.status, 0);
    const double reference = std::string(c.matched) == "empty" ? kib[1] : kib[2];
    EXPECT_EQ(r.Figure("peak_working_set_inflating")["baseline"], reference);
    EXPECT_EQ(r.Figure("peak_working_set_inflating")["ratio"], kib[0] - reference);
    EXPECT_EQ(r.Figure("peak_working_set_inflating")["met"], kib[0] - reference <= 2048);
    // The raw figure stays against the program without threads.
    EXPECT_EQ(r.Figure("peak_working_set_inflating_raw")["baseline"], kib[1]);
    EXPECT_TRUE(r.Figure("peak_working_set_inflating_raw")["met"].is_null());
  }
}

TEST_F(BenchReportTest, TheRunsEndIsTheExitMarkToTheStubsExitAndTheProgramsFileStays) {
  struct Case {
    const char* what;
    int leaveLeft, nothingLeft;
    const char* leaveTail;
    const char* problem;  // nullptr: none
  } cases[] = {
      {"the folder stays with the program's file", 1, 0, "30000", nullptr},
      {"the program's file was taken away", 0, 0, "30000", "leave round 1 left 0 entries"},
      {"a program that made nothing leaves something", 1, 1, "30000", "nothing round 1 left 1 entries"},
      {"the program noted no exit", 1, 0, "-1", "left no exit mark"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char lines[512];
    std::snprintf(lines, sizeof lines,
                  "leave 1 150000 0 %d 0 0 0 %s\nnothing 1 100000 0 %d 0 0 0 2000\n"
                  "leave 2 190000 0 %d 0 0 0 90000\nnothing 2 110000 0 %d 0 0 0 4000\n"
                  "leave 3 140000 0 %d 0 0 0 20000\nnothing 3 105000 0 %d 0 0 0 3000\n",
                  c.leaveLeft, c.leaveTail, c.nothingLeft, c.leaveLeft, c.nothingLeft, c.leaveLeft, c.nothingLeft);
    const Report r = Run({"--mode", "full", "--end", Timed("end.txt", lines)});
    if (c.problem) {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.HasProblem(c.problem)) << r.json["problems"].dump();
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.json["problems"].dump();
    // The median of each round's difference (28, 86, 17 ms), not the difference of the medians.
    EXPECT_EQ(r.Figure("end_tail")["stub"], 30);
    EXPECT_EQ(r.Figure("end_tail")["baseline"], 3);
    EXPECT_EQ(r.Figure("end_tail")["ratio"], 28);
    EXPECT_EQ(r.Figure("end_tail")["met"], true);
    EXPECT_EQ(r.Figure("end_tail")["text"]["ratio"], "+28.0 ms (17 to 86)");
    EXPECT_EQ(r.Figure("end_run")["ratio"], 50);  // 50, 80 and 35 ms; the medians differ by 45
  }
}

TEST_F(BenchReportTest, ExtractionRatiosAreEachRoundsWithTheirSpreadAndGoalsAreJudgedOnlyInFullRuns) {
  // Three rounds; windowed/floor per round 1.6, 1.2, 1.3; console/floor 1.0, 1.1, 1.04.
  const std::string file = Timed("extract.txt",
                                 "windowed 1 160000 0 0\nconsole 1 100000 0 0\nbaseline 1 100000 0 0\n"
                                 "windowed 2 240000 0 0\nconsole 2 220000 0 0\nbaseline 2 200000 0 0\n"
                                 "windowed 3 130000 0 0\nconsole 3 104000 0 0\nbaseline 3 100000 0 0\n");
  for (const std::string mode : {"full", "smoke"}) {
    SCOPED_TRACE(mode);
    const Report r = Run({"--mode", mode, "--extract-big", file, "--big-label", "big"});
    EXPECT_EQ(r.status, 0) << r.json["problems"].dump();
    EXPECT_DOUBLE_EQ(r.Figure("extract_big")["ratio"].get<double>(), 1.3);
    EXPECT_EQ(r.Figure("extract_big")["text"]["ratio"], "1.300 (1.20-1.60)");
    EXPECT_DOUBLE_EQ(r.Figure("extract_big_console")["ratio"].get<double>(), 1.04);
    EXPECT_EQ(r.Figure("extract_big")["goal"], "<= 1.50");
    EXPECT_EQ(r.Figure("extract_big_console")["goal"], "<= 1.05");
    if (mode == "full") {
      EXPECT_EQ(r.Figure("extract_big")["met"], true);
      EXPECT_EQ(r.Figure("extract_big_console")["met"], true);
    } else {
      EXPECT_TRUE(r.Figure("extract_big")["met"].is_null());
    }
    EXPECT_TRUE(r.Figure("extract_big_windowed_vs_console")["goal"].is_null());
  }
}

TEST_F(BenchReportTest, RunsThatDidNotDoTheirJobAreProblems) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* problem;
  } cases[] = {
      {"a prefix with the window manager's wait", {"--managed", "Y"}, "Managed=Y"},
      {"a stub that failed",
       {"--extract-big", "windowed 1 1 3221225477 0\nconsole 1 1 0 0\nbaseline 1 1 0 0\n"},
       "windowed round 1 exited"},
      {"a stub that left its folder",
       {"--extract-big", "windowed 1 1 0 0\nconsole 1 1 0 1\nbaseline 1 1 0 0\n"},
       "console round 1 left 1 entries"},
      {"a personality that did not run",
       {"--extract-big", "windowed 1 1 0 0\nbaseline 1 1 0 0\n"},
       "console did not run the same rounds"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    if (c.args[0] == "--extract-big") c.args[1] = Timed("extract.txt", c.args[1]);
    const Report r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.HasProblem(c.problem)) << r.json["problems"].dump();
  }
}

}  // namespace
