// The build's progress line: what it shows, when it is redrawn (on a clock
// the test moves by hand), and what a build reports to it.
#include "pack/cli/progress_bar.h"

#include <gtest/gtest.h>

#include "pack/host/host.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runpack::BuildProgress;
using runpack::ProgressBar;

constexpr std::uint64_t kMiB = 1 << 20;

TEST(FormatBytes, OneDecimalFromKiBOn) {
  EXPECT_EQ(runpack::FormatBytes(0), "0 B");
  EXPECT_EQ(runpack::FormatBytes(1023), "1023 B");
  EXPECT_EQ(runpack::FormatBytes(1024), "1.0 KiB");
  EXPECT_EQ(runpack::FormatBytes(1536), "1.5 KiB");
  EXPECT_EQ(runpack::FormatBytes(300 * kMiB + 100 * 1024), "300.1 MiB");
  EXPECT_EQ(runpack::FormatBytes(std::uint64_t(2047) * kMiB), "2.0 GiB");
}

TEST(ProgressLine, ShowsShareBytesFilesRateAndTimeLeft) {
  const BuildProgress p{100 * kMiB, 400 * kMiB, 12, 40};
  EXPECT_EQ(ProgressBar::Line(p, 4.0),
            " 25% [####............] 100.0 MiB/400.0 MiB, 12/40 files, 25.0 MiB/s, 0:12 left");
  // Under a second the rate would say little.
  EXPECT_EQ(ProgressBar::Line(p, 0.5), " 25% [####............] 100.0 MiB/400.0 MiB, 12/40 files");
  EXPECT_EQ(ProgressBar::Line({400 * kMiB, 400 * kMiB, 40, 40}, 8.0),
            "100% [################] 400.0 MiB/400.0 MiB, 40/40 files, 50.0 MiB/s");
  EXPECT_EQ(ProgressBar::Line({kMiB, 2000 * kMiB, 1, 2}, 3600.0),
            "  0% [................] 1.0 MiB/2.0 GiB, 1/2 files, 291 B/s, 1999:00:00 left");
}

TEST(ProgressLine, TheTimeLeftThenTheRateGiveWayToFit) {
  const BuildProgress wide{1000 * kMiB, 2000 * kMiB, 1234567, 2345678};
  EXPECT_EQ(ProgressBar::Line(wide, 10.0),
            " 50% [########........] 1000.0 MiB/2.0 GiB, 1234567/2345678 files, 100.0 MiB/s");
  const BuildProgress wider{1000 * kMiB, 2000 * kMiB, 123456789012, 234567890123};
  EXPECT_EQ(ProgressBar::Line(wider, 10.0),
            " 50% [########........] 1000.0 MiB/2.0 GiB, 123456789012/234567890123 files");
}

TEST(ProgressLine, WithoutDataTheFilesGiveTheShare) {
  EXPECT_EQ(ProgressBar::Line({0, 0, 1, 4}, 0.1).substr(0, 23), " 25% [####............]");
}

TEST(ProgressLine, NeverWiderThanATerminalLine) {
  const BuildProgress huge{999999 * kMiB * 1024, 1000000 * kMiB * 1024, 123456789, 987654321};
  EXPECT_LE(ProgressBar::Line(huge, 12345.0).size(), ProgressBar::kWidth);
}

TEST(ProgressBar, DrawsOnlyAfterAWhileAndAtMostTenTimesASecond) {
  const ProgressBar::Clock::time_point t0{};
  ProgressBar bar(t0);
  const BuildProgress p{kMiB, 4 * kMiB, 1, 4};
  EXPECT_EQ(bar.Update(p, t0), "");
  EXPECT_EQ(bar.Update(p, t0 + 499ms), "") << "a quick build shows no bar";
  EXPECT_EQ(bar.Clear(), "") << "nothing drawn, nothing to erase";
  const std::string first = bar.Update(p, t0 + 500ms);
  EXPECT_EQ(first, "\r" + ProgressBar::Line(p, 0.5));
  EXPECT_EQ(bar.Update(p, t0 + 599ms), "");
  EXPECT_EQ(bar.Update(p, t0 + 550ms), "");
  const std::string second = bar.Update({2 * kMiB, 4 * kMiB, 2, 4}, t0 + 2000ms);
  EXPECT_EQ(second, "\r" + ProgressBar::Line({2 * kMiB, 4 * kMiB, 2, 4}, 2.0));
  // A longer line was drawn before: the shorter one blanks what is left of it.
  const std::string shorter = bar.Update({0, 0, 0, 0}, t0 + 2100ms);
  const std::string line = ProgressBar::Line({0, 0, 0, 0}, 2.1);
  EXPECT_EQ(shorter, "\r" + line + std::string(second.size() - 1 - line.size(), ' '));
  EXPECT_EQ(bar.Clear(), "\r" + std::string(line.size(), ' ') + "\r");
  EXPECT_EQ(bar.Clear(), "");
}

// What a build reports: steps no larger than the copy buffer, so the bar can
// move for a single large file, every byte and file counted once, and few
// enough calls that drawing never costs anything per byte.
class BuildProgressTest : public packtest::ScratchTest {
 protected:
  packtest::ZoneGuard zone{"UTC0"};
};

TEST_F(BuildProgressTest, ReportsEveryPieceAndEveryFile) {
  const std::uint64_t big = 5 * kMiB + 7;
  packtest::WriteFileBytes(dir / "in" / "big.bin", packtest::Bytes(big, 0x5A));
  for (int i = 0; i < 30; ++i) packtest::WriteFileText(dir / "in" / ("small" + std::to_string(i)), "small");
  const packtest::Bytes stub = packtest::MakeStub();
  runpack::BuildOptions o;
  o.output = dir / "out.exe";
  o.run = "big.bin";
  o.inputs = {dir / "in"};
  o.stubImage = stub;
  std::vector<BuildProgress> seen;
  o.progress = [&seen](const BuildProgress& p) { seen.push_back(p); };
  const runpack::Plan plan = runpack::BuildDistributable(o);

  ASSERT_FALSE(seen.empty());
  const std::uint64_t total = big + 30 * 5;
  EXPECT_EQ(plan.dataBytes, total);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].bytesTotal, total);
    EXPECT_EQ(seen[i].filesTotal, 31u);
    if (i == 0) continue;
    EXPECT_GE(seen[i].bytesDone, seen[i - 1].bytesDone);
    EXPECT_LE(seen[i].bytesDone - seen[i - 1].bytesDone, runpack::kCopyBufferSize);
    EXPECT_GE(seen[i].filesDone, seen[i - 1].filesDone);
  }
  EXPECT_EQ(seen.back().bytesDone, total);
  EXPECT_EQ(seen.back().filesDone, 31u);
  // A copy inside the kernel moves pieces of half a MiB or more, the first one
  // shorter so that the rest line up in the output.
  EXPECT_LE(seen.size(), big / (kMiB / 2) + 2 + 2 * 31) << "a call per piece and per file at most";
}

TEST_F(BuildProgressTest, NoBarWhenStandardErrorIsNoTerminal) {
  packtest::WriteFileBytes(dir / "stub.exe", packtest::MakeStub());
  packtest::WriteFileBytes(dir / "in" / "big.exe", packtest::MakeStub(3 * kMiB));
  const packtest::CliResult r =
      packtest::RunCli({"build", "-o", "out.exe", "--run", "big.exe", "--stub", "stub.exe", "in"}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

}  // namespace
