// Last-write times as the local MS-DOS date and time the stub gives back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "pack/packer.h"
#include "support.h"

namespace {

using runpack::DosDateTime;

struct TimeCase {
  const char* tz;
  std::int64_t seconds;
  std::optional<std::int64_t> sourceDateEpoch;
  std::uint32_t expected;
  DosDateTime::Clamp clamp;
  const char* what;
};
void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.what; }

class DosTime : public ::testing::TestWithParam<TimeCase> {};

TEST_P(DosTime, Converts) {
  const TimeCase& c = GetParam();
  packtest::ZoneGuard zone(c.tz);
  const DosDateTime t = runpack::ToDosDateTime(c.seconds, c.sourceDateEpoch);
  EXPECT_EQ(t.value, c.expected) << c.what << ": got " << runpack::FormatDosDateTime(t.value) << ", expected "
                                 << runpack::FormatDosDateTime(c.expected);
  EXPECT_EQ(t.clamp, c.clamp) << c.what;
}

constexpr std::int64_t k1980 = 315532800;        // 1980-01-01 00:00:00 UTC
constexpr std::int64_t kLast2107 = 4354819199;   // 2107-12-31 23:59:59 UTC
constexpr std::int64_t kJune2021 = 1623752431;   // 2021-06-15 10:20:31 UTC
constexpr std::int64_t kLeapDay2024 = 1709214331;  // 2024-02-29 13:45:31 UTC

INSTANTIATE_TEST_SUITE_P(
    Table, DosTime,
    ::testing::Values(
        TimeCase{"UTC0", kJune2021, {}, 0x52CF528F, DosDateTime::kExact, "odd seconds round down"},
        TimeCase{"UTC0", kJune2021 - 1, {}, 0x52CF528F, DosDateTime::kExact, "even seconds stay"},
        TimeCase{"UTC0", kLeapDay2024, {}, 0x585D6DAF, DosDateTime::kExact, "29 February"},
        TimeCase{"UTC0", k1980, {}, 0x00210000, DosDateTime::kExact, "the first DOS second"},
        TimeCase{"UTC0", k1980 - 1, {}, 0x00210000, DosDateTime::kRaisedTo1980, "1979 is raised"},
        TimeCase{"UTC0", 0, {}, 0x00210000, DosDateTime::kRaisedTo1980, "1970 is raised"},
        TimeCase{"UTC0", -5000000000, {}, 0x00210000, DosDateTime::kRaisedTo1980, "before 1970"},
        TimeCase{"UTC0", kLast2107, {}, 0xFF9FBF7D, DosDateTime::kExact, "the last DOS second"},
        TimeCase{"UTC0", kLast2107 + 1, {}, 0xFF9FBF7D, DosDateTime::kLoweredTo2107, "2108 is lowered"},
        TimeCase{"UTC0", std::numeric_limits<std::int64_t>::max(), {}, 0xFF9FBF7D, DosDateTime::kLoweredTo2107,
                 "beyond any calendar"},
        TimeCase{"UTC0", std::numeric_limits<std::int64_t>::min(), {}, 0x00210000, DosDateTime::kRaisedTo1980,
                 "before any calendar"},
        // Local time, not UTC: 10:20:31 UTC is 05:20:30 in UTC-5.
        TimeCase{"EST5", kJune2021, {}, 0x52CF2A8F, DosDateTime::kExact, "five hours west"},
        TimeCase{"EST5", k1980, {}, 0x00210000, DosDateTime::kRaisedTo1980, "still 1979 in UTC-5"},
        TimeCase{"EST5", k1980 + 5 * 3600, {}, 0x00210000, DosDateTime::kExact, "local midnight of 1980"},
        // Summer time applies on the file's own date.
        TimeCase{"CET-1CEST,M3.5.0,M10.5.0/3", kJune2021, {}, 0x52CF628F, DosDateTime::kExact, "summer time"},
        TimeCase{"CET-1CEST,M3.5.0,M10.5.0/3", kLeapDay2024, {}, 0x585D75AF, DosDateTime::kExact, "winter time"},
        TimeCase{"UTC0", kLeapDay2024, kJune2021, 0x52CF528F, DosDateTime::kExact, "capped by SOURCE_DATE_EPOCH"},
        TimeCase{"UTC0", kJune2021, kLeapDay2024, 0x52CF528F, DosDateTime::kExact, "earlier than the cap: kept"},
        TimeCase{"UTC0", kJune2021, kJune2021, 0x52CF528F, DosDateTime::kExact, "equal to the cap: kept"},
        TimeCase{"UTC0", kJune2021, 100, 0x00210000, DosDateTime::kRaisedTo1980, "a cap before 1980 is raised"}));

TEST(DosTimeClamps, AreTheFirstAndLastDosSeconds) {
  EXPECT_EQ(runpack::kEarliestDosDateTime, 0x00210000u);
  EXPECT_EQ(runpack::FormatDosDateTime(runpack::kEarliestDosDateTime), "1980-01-01 00:00:00");
  EXPECT_EQ(runpack::FormatDosDateTime(runpack::kLatestDosDateTime), "2107-12-31 23:59:58");
}

TEST(FormatDosDateTime, ShowsEveryFieldEvenInvalidOnes) {
  EXPECT_EQ(runpack::FormatDosDateTime(0x52CF528F), "2021-06-15 10:20:30");
  EXPECT_EQ(runpack::FormatDosDateTime(0), "1980-00-00 00:00:00");
  EXPECT_EQ(runpack::FormatDosDateTime(0xFFFFFFFF), "2107-15-31 31:63:62");
}

TEST(SourceDateEpoch, IsReadFromTheEnvironment) {
  packtest::ZoneGuard zone("UTC0");  // also clears SOURCE_DATE_EPOCH, and restores it
  EXPECT_EQ(runpack::SourceDateEpochFromEnvironment(), std::nullopt);
  setenv("SOURCE_DATE_EPOCH", "1623752431", 1);
  EXPECT_EQ(runpack::SourceDateEpochFromEnvironment(), std::optional<std::int64_t>(1623752431));
  setenv("SOURCE_DATE_EPOCH", "0", 1);
  EXPECT_EQ(runpack::SourceDateEpochFromEnvironment(), std::optional<std::int64_t>(0));
  setenv("SOURCE_DATE_EPOCH", "", 1);
  EXPECT_EQ(runpack::SourceDateEpochFromEnvironment(), std::nullopt) << "set but empty, as CI leaves it: unset";
  for (const char* bad : {"abc", "12x", "-5", " 12", "+12", "1e9", "99999999999999999999999"}) {
    setenv("SOURCE_DATE_EPOCH", bad, 1);
    EXPECT_THROW(runpack::SourceDateEpochFromEnvironment(), runpack::Error) << "\"" << bad << "\"";
  }
}

}  // namespace
