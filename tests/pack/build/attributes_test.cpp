// --attributes PATTERN=ATTRS: the glob, the attribute text, and what a build
// stores with them.
#include <gtest/gtest.h>

#include <map>

#include "pack/packer.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

struct Glob {
  const char* pattern;
  const char* name;
  bool matches;
};
void PrintTo(const Glob& g, std::ostream* os) { *os << g.pattern << " ~ " << g.name; }

class GlobTable : public ::testing::TestWithParam<Glob> {};

TEST_P(GlobTable, Matches) { EXPECT_EQ(runpack::GlobMatches(GetParam().pattern, GetParam().name), GetParam().matches); }

INSTANTIATE_TEST_SUITE_P(
    Table, GlobTable,
    ::testing::Values(
        Glob{"app.exe", "app.exe", true}, Glob{"app.exe", "app.ex", false}, Glob{"app.exe", "bin/app.exe", false},
        Glob{"APP.EXE", "app.exe", true},                               // letter case, as Windows
        Glob{"\xC3\x89t\xC3\xA9.txt", "\xC3\xA9t\xC3\xA9.txt", false},  // only ASCII letters fold
        Glob{"*.txt", "readme.txt", true}, Glob{"*.txt", "docs/readme.txt", false}, Glob{"*", "a/b", false},
        Glob{"*/*", "a/b", true}, Glob{"*.txt", ".txt", true}, Glob{"**", "a/b/c", true},
        Glob{"**.dll", "lib/x.dll", true}, Glob{"**/*.dll", "x.dll", true}, Glob{"**/*.dll", "lib/x.dll", true},
        Glob{"**/*.dll", "a/b/x.dll", true}, Glob{"**/*.dll", "a/b/x.dll.bak", false}, Glob{"lib/**", "lib/a/b", true},
        Glob{"lib/**", "library/a", false}, Glob{"lib/**/x", "lib/x", true}, Glob{"lib/**/x", "lib/a/b/x", true},
        Glob{"lib/**/x", "libx", false}, Glob{"a\\b.txt", "a/b.txt", true},
        Glob{"a/b.txt", "a\\b.txt", true},  // either separator on either side
        Glob{"?.txt", "a.txt", true}, Glob{"?.txt", "ab.txt", false}, Glob{"?", "/", false},
        Glob{"?.txt", "\xC3\xA9.txt", true},  // one character, not one byte
        Glob{"[abc].txt", "b.txt", true}, Glob{"[abc].txt", "d.txt", false}, Glob{"[a-c].txt", "B.txt", true},
        Glob{"[!a-c].txt", "d.txt", true}, Glob{"[!a-c].txt", "a.txt", false}, Glob{"[^a].txt", "b.txt", true},
        Glob{"[]].txt", "].txt", true}, Glob{"[*].txt", "*.txt", true}, Glob{"[*].txt", "a.txt", false},
        Glob{"[a.txt", "[a.txt", true},  // no closing bracket: the '[' is itself
        Glob{"*a*b*c*", "xaxbxcx", true}, Glob{"*a*b*c*", "xaxcxbx", false}, Glob{"", "", true}, Glob{"", "a", false}));

struct Rule {
  const char* text;
  std::uint32_t from, to;  // applied to `from`, the rule gives `to`
};
void PrintTo(const Rule& r, std::ostream* os) { *os << r.text; }

class RuleTable : public ::testing::TestWithParam<Rule> {};

TEST_P(RuleTable, ChangesTheAttributes) {
  const runpack::AttributeRule rule = runpack::ParseAttributeRule(GetParam().text);
  EXPECT_EQ(runpack::ApplyAttributeRule(rule, GetParam().from), GetParam().to);
}

INSTANTIATE_TEST_SUITE_P(Table, RuleTable,
                         ::testing::Values(Rule{"a=RH", 0x20, 0x03}, Rule{"a=rhsa", 0x00, 0x27},
                                           Rule{"a=A", 0x21, 0x20}, Rule{"a=+R", 0x20, 0x21}, Rule{"a=+R", 0x21, 0x21},
                                           Rule{"a=-A", 0x21, 0x01}, Rule{"a=+H-A", 0x20, 0x02},
                                           Rule{"a=-A+A", 0x00, 0x20}, Rule{"a=+RHS", 0x20, 0x27},
                                           Rule{"a=0x21", 0x06, 0x21}, Rule{"a=0X2000", 0x20, 0x2000},
                                           Rule{"a=0x0", 0x27, 0x00}, Rule{"a=0", 0x27, 0x00},
                                           Rule{"a=33", 0x00, 0x21}, Rule{"a=+R-A", 0x20, 0x01},
                                           Rule{"x=y=R", 0x20, 0x01}));  // the pattern may hold '='

TEST(AttributeRule, PatternAndTextAreKept) {
  const runpack::AttributeRule rule = runpack::ParseAttributeRule("lib\\*.dll=+R");
  EXPECT_EQ(rule.pattern, "lib/*.dll");
  EXPECT_EQ(rule.text, "lib\\*.dll=+R");
  EXPECT_EQ(runpack::ParseAttributeRule("x=y=R").pattern, "x=y");
}

TEST(AttributeRule, BadTextIsRefusedSayingWhy) {
  struct Bad {
    const char* text;
    const char* because;
  };
  for (const Bad& b :
       {Bad{"app.exe", "give PATTERN=ATTRS"}, Bad{"=R", "the pattern is empty"}, Bad{"a=", "no attributes after '='"},
        Bad{"a=Q", "'Q' is no attribute letter"}, Bad{"a=+X", "'X' is no attribute letter"},
        Bad{"a=+", "without a letter"}, Bad{"a=+R-", "without a letter"}, Bad{"a=0x", "'0' is no attribute letter"},
        Bad{"a=0xZZ", "no 32-bit hexadecimal number"}, Bad{"a=0x123456789", "no 32-bit"},
        Bad{"a=0x10", "the bits 0x10 cannot be set on a file"}, Bad{"a=16", "the bits 0x10 cannot be set"},
        Bad{"a=99999999999", "no 32-bit number"}, Bad{"a=0x4000", "the bits 0x4000 cannot be set"}}) {
    SCOPED_TRACE(b.text);
    try {
      runpack::ParseAttributeRule(b.text);
      ADD_FAILURE() << "accepted";
    } catch (const runpack::Error& e) {
      EXPECT_NE(std::string(e.what()).find(b.because), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(std::string("--attributes \"") + b.text + "\""), std::string::npos)
          << e.what();
    }
  }
}

// ---------------------------------------------------------------------------

class AttributeBuild : public packtest::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    packtest::WriteFileBytes(dir / "stub.exe", packtest::MakeStub());
    packtest::WriteFileBytes(dir / "in" / "app.exe", packtest::MakeStub());
    for (const char* f : {"readme.txt", "lib/a.dll", "lib/deep/b.dll", "lib/notes.txt"})
      packtest::WriteFileText(dir / "in" / f, "x");
    fs::permissions(dir / "in" / "lib" / "notes.txt", fs::perms::owner_read);
  }

  // name -> stored attributes, for a build with the extra arguments.
  std::map<std::string, std::uint32_t> Stored(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"build", "-o", "out.exe", "--run", "app.exe", "--stub", "stub.exe", "--quiet", "in"};
    args.insert(args.end(), extra.begin(), extra.end());
    const packtest::CliResult r = packtest::RunCli(args, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::uint32_t> out;
    for (const auto& e : runpack::ReadDistributable(dir / "out.exe").entries) out[e.name] = e.header.FileAttributes;
    return out;
  }
  packtest::ZoneGuard zone{"UTC0"};
};

TEST_F(AttributeBuild, RulesApplyInOrderToTheNamesTheyMatch) {
  using Map = std::map<std::string, std::uint32_t>;
  EXPECT_EQ(Stored({}), (Map{{"app.exe", 0x20},
                             {"lib\\a.dll", 0x20},
                             {"lib\\deep\\b.dll", 0x20},
                             {"lib\\notes.txt", 0x21},
                             {"readme.txt", 0x20}}));
  EXPECT_EQ(Stored({"--attributes", "**/*.dll=+R", "--attributes=lib\\**=-A", "--attributes", "README.TXT=H"}),
            (Map{{"app.exe", 0x20},
                 {"lib\\a.dll", 0x01},
                 {"lib\\deep\\b.dll", 0x01},
                 {"lib\\notes.txt", 0x01},
                 {"readme.txt", 0x02}}));
  EXPECT_EQ(Stored({"--attributes", "**=0x2020", "--attributes", "app.exe=-A"}), (Map{{"app.exe", 0x2000},
                                                                                      {"lib\\a.dll", 0x2020},
                                                                                      {"lib\\deep\\b.dll", 0x2020},
                                                                                      {"lib\\notes.txt", 0x2020},
                                                                                      {"readme.txt", 0x2020}}));
}

TEST_F(AttributeBuild, AReproducibleBuildStaysReproducibleWithRules) {
  const std::vector<std::string> rules{"--attributes", "**/*.dll=RS"};
  Stored(rules);
  const packtest::Bytes first = packtest::ReadFileBytes(dir / "out.exe");
  Stored(rules);
  EXPECT_EQ(packtest::ReadFileBytes(dir / "out.exe"), first);
}

// One set of rules serves several products: a rule for files a product lacks
// (no DLLs at the top here) is told of, and the others still apply.
TEST_F(AttributeBuild, APatternMatchingNothingIsWarnedOfAndTheBuildGoesOn) {
  const packtest::CliResult r =
      packtest::RunCli({"build", "-o", "out.exe", "--run", "app.exe", "--stub", "stub.exe", "--attributes", "*.dll=+R",
                        "--attributes", "readme.txt=H", "in"},
                       dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "runpack: warning: --attributes \"*.dll=+R\": the pattern matches none of the packed files\n");
  std::map<std::string, std::uint32_t> stored;
  for (const auto& e : runpack::ReadDistributable(dir / "out.exe").entries) stored[e.name] = e.header.FileAttributes;
  EXPECT_EQ(stored.at("lib\\a.dll"), 0x20u);
  EXPECT_EQ(stored.at("readme.txt"), 0x02u);
}

TEST_F(AttributeBuild, BadAttributeTextIsAUsageError) {
  const packtest::CliResult r = packtest::RunCli(
      {"build", "-o", "out.exe", "--run", "app.exe", "--stub", "stub.exe", "--attributes", "*.exe=+Z", "in"}, dir);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("'Z' is no attribute letter"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Try 'runpack build --help'."), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "out.exe"));
}

}  // namespace
