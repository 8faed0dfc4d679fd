// The `runpack` command line, run as the built program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "pack/packer.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using packtest::Bytes;
using packtest::RunCli;

// Gives each test a fresh folder holding a stub and a small input tree, and runs the program with
// that folder as its second argument, so the relative names in the arguments match the files
// written here. Neither app.exe nor readme.txt is a real program: they hold 7 and 5 bytes, which
// is where the "2 files, 12 bytes" of the expected outputs comes from.
class CliTest : public packtest::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    packtest::WriteFileBytes(dir / "stub.exe", packtest::MakeStub());
    packtest::WriteFileText(dir / "in" / "bin" / "app.exe", "program");
    packtest::WriteFileText(dir / "in" / "readme.txt", "hello");
  }
  // The extra arguments go after the input "in", so a test can append options, more inputs or a
  // "--" that ends the options. The folder "in" stays among the inputs whatever is added, and a
  // test that wants other inputs alone has to spell out its own command line.
  std::vector<std::string> Build(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"build", "-o", "out.exe", "--run", "bin/app.exe", "--stub", "stub.exe", "in"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Stored times are local times, so the exact dates in BuildThenList hold only in a fixed zone.
  // As a member it is set up before SetUp runs and lasts until the fixture is destroyed.
  packtest::ZoneGuard zone{"UTC0"};
};

// One command line that must fail, and how. Status 2 is for a command line that is wrong in
// itself, status 1 for one that reads well but fails on the files it names.
struct Usage {
  std::vector<std::string> args;
  int status;
  // The rows give string literals here, which outlive the table, so a plain pointer is enough. The
  // arguments are owned strings because some rows compute theirs.
  const char* err;  // part of standard error
};
// GoogleTest finds this by argument lookup and prints the parameter with it, so a failing row
// shows the command line it ran instead of the raw bytes of the struct.
void PrintTo(const Usage& c, std::ostream* os) {
  *os << "runpack";
  for (const std::string& a : c.args) *os << " " << a;
}

class CliUsage : public CliTest, public ::testing::WithParamInterface<Usage> {};

// The folder is compared as a whole, so a leftover temporary file, a folder begun by extract or an
// output under another name such as again.exe fails the row too, not just a written out.exe.
TEST_P(CliUsage, ExitsWithTheStatusAndSaysWhy) {
  const packtest::CliResult r = RunCli(GetParam().args, dir);
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  EXPECT_NE(r.err.find(GetParam().err), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "out.exe"));
  EXPECT_EQ(packtest::FolderContents(dir), (std::vector<std::string>{"in", "stub.exe"})) << "no leftovers";
}

// Several rows name inputs, stubs or programs that do not exist and still expect status 2: the
// command line is judged before the files are. In "--compress 9" the 9 is an input and not a
// level, so that row fails with status 1 on a missing file. The newline in "unknown option
// --bogus\n" checks that the message drops the "=1" the user attached. A new row must leave the
// folder as SetUp made it.
INSTANTIATE_TEST_SUITE_P(
    Table, CliUsage,
    ::testing::Values(
        Usage{{}, 2, "runpack: error: no command given"},
        Usage{{"pack"}, 2, "runpack: error: unknown command \"pack\""},
        Usage{{"--frobnicate"}, 2, "unknown option --frobnicate"},
        Usage{{"build", "--run", "a", "in"}, 2, "no output file"},
        Usage{{"build", "-o", "out.exe", "in"}, 2, "no program to run"},
        Usage{{"build", "-o", "out.exe", "--run", "a"}, 2, "no input"},
        Usage{{"build", "-o"}, 2, "-o needs a value"},
        Usage{{"build", "-o", "out.exe", "--run", "x", "--bogus", "in"}, 2, "unknown option --bogus"},
        Usage{{"build", "-o", "out.exe", "-o", "again.exe", "--run", "x", "in"}, 2, "--output was given twice"},
        Usage{{"build", "-o", "out.exe", "--run", "x", "--codepage", "65001", "in"}, 2, "unsupported code page"},
        Usage{{"build", "-o", "out.exe", "--run", "x", "--codepage=12x", "in"}, 2, "unsupported code page"},
        Usage{{"list"}, 2, "no file to list"},
        Usage{{"list", "a", "b"}, 2, "list takes one file"},
        Usage{{"list", "--codepage", "1", "x"}, 2, "unsupported code page"},
        Usage{{"build", "-o", "out.exe", "--run", "nothere.exe", "--stub", "stub.exe", "in"}, 1,
              "runpack: error: the program to run, \"nothere.exe\", is not among the packed files"},
        Usage{{"build", "-o", "out.exe", "--run", "a", "--stub", "stub.exe", "missing"}, 1,
              "runpack: error: missing: cannot read: No such file or directory"},
        Usage{{"build", "-o", "out.exe", "--run", "a", "--stub", "in/readme.txt", "in"}, 1,
              "not a Windows executable"},
        Usage{{"list", "in/readme.txt"}, 1, "runpack: error: in/readme.txt: not a Windows executable"},
        Usage{{"list", "nothing.exe"}, 1, "nothing.exe: cannot open"},
        Usage{{"verify"}, 2, "no file to verify"},
        Usage{{"verify", "a", "b"}, 2, "verify takes one file, not 2"},
        Usage{{"verify", "--json", "a"}, 2, "unknown option --json"},
        Usage{{"verify", "--codepage", "65001", "a"}, 2, "unsupported code page"},
        Usage{{"verify", "nothing.exe"}, 1, "runpack: error: nothing.exe: cannot open"},
        Usage{{"verify", "in"}, 1, "runpack: error: in: not a file"},
        Usage{{"extract"}, 2, "no file to extract"},
        Usage{{"extract", "a.exe"}, 2, "no folder to extract into: give FILE DIR"},
        Usage{{"extract", "a.exe", "b", "c"}, 2, "extract takes a file and a folder, not 3 arguments"},
        Usage{{"extract", "--bogus", "a.exe", "out"}, 2, "unknown option --bogus"},
        Usage{{"extract", "nothing.exe", "out"}, 1, "runpack: error: nothing.exe: cannot open"},
        Usage{{"build", "-o", "out.exe", "--run", "x", "--attributes", "noequals", "in"}, 2,
              "--attributes \"noequals\": give PATTERN=ATTRS"},
        Usage{{"build", "-o", "out.exe", "--run", "x", "--attributes"}, 2, "--attributes needs a value"},
        Usage{{"build", "--run", "x", "in", "-qo"}, 2, "-o needs a value"},
        Usage{{"build", "-o", "out.exe", "--run", "x", "-qz", "in"}, 2, "unknown option -z"},
        Usage{{"build", "-o", "out.exe", "--run", "x", "--bogus=1", "in"}, 2, "unknown option --bogus\n"},
        Usage{{"build", "-o", "out.exe", "--run", "x", "--quiet=yes", "in"}, 2, "--quiet takes no value"},
        Usage{{"build", "--output=", "--run", "x", "in"}, 2, "no output file"},
        Usage{{"help", "pack"}, 2, "unknown command \"pack\""},
        Usage{{"help", "build", "list"}, 2, "help takes one command, not 2"},
        Usage{{"build", "-o", "out.exe", "--run", "x", "--compress=0", "in"}, 2,
              "--compress: the level is a digit from 1 to 9, not \"0\""},
        Usage{{"build", "-o", "out.exe", "--run", "x", "--compress=", "in"}, 2, "--compress: the level"},
        Usage{{"build", "-o", "out.exe", "--run", "bin/app.exe", "--compress", "--stub", "stub.exe", "in"}, 1,
              "stub.exe: this stub cannot inflate"},
        Usage{{"build", "-o", "out.exe", "--run", "bin/app.exe", "--compress", "9", "in"}, 1,
              "runpack: error: 9: cannot read"},
        // Launch settings that cannot be: refused before anything is read.
        Usage{{"build", "-o", "out.exe", "--run", "x", "--args", "-v %X", "in"}, 2,
              "--args \"-v %X\": unknown token %X (the tokens are %D the unpack folder"},
        Usage{{"build", "-o", "out.exe", "--run", "x", "--args", "%d", "in"}, 2, "unknown token %d"},
        Usage{{"build", "-o", "out.exe", "--run", "x", "--args", "100 %", "in"}, 2, "a lone % at the end"},
        Usage{{"build", "-o", "out.exe", "--run", "x", "--args", "%%%", "in"}, 2, "a lone % at the end"},
        Usage{{"build", "-o", "out.exe", "--run", "x", "--args", [] {
                 // Builds 127 tokens, just 254 characters as typed. It is the expansion that is
                 // too long: 127 times 259 is 32893, and the 33155 in the message leaves 262 for
                 // the rest of the command line.
                 std::string t;
                 for (int i = 0; i < 127; ++i) t += "%D";
                 return t;
               }(), "in"},
              2, "--args: the command line it makes can reach 33155 characters (with each %D and %E a path of 259), "
                 "more than the 32766 Windows takes"},
        Usage{{"build", "-o", "out.exe", "--run", "x", "--run-system", "{system}\\cmd.exe", "in"}, 2,
              "--run and --run-system both name the program to start"},
        Usage{{"build", "-o", "out.exe", "--run-system", "cmd.exe", "in"}, 2,
              "--run-system \"cmd.exe\": the path must start with {system}, {windows} or {programfiles}"},
        Usage{{"build", "-o", "out.exe", "--run-system", "C:\\Windows\\system32\\cmd.exe", "in"}, 2,
              "the path must start with {system}, {windows} or {programfiles}"},
        Usage{{"build", "-o", "out.exe", "--run-system", "%SystemRoot%\\system32\\cmd.exe", "in"}, 2,
              "the path must start with {system}"},
        Usage{{"build", "-o", "out.exe", "--run-system", "{system}\\..\\..\\Users\\x.exe", "in"}, 2,
              "\"..\" is not allowed: the path must stay below {system}"},
        Usage{{"build", "-o", "out.exe", "--run-system", "{windows}/a/../b.exe", "in"}, 2,
              "\"..\" is not allowed: the path must stay below {windows}"},
        Usage{{"build", "-o", "out.exe", "--run-system", "{system}", "in"}, 2, "names the folder itself"},
        Usage{{"build", "-o", "out.exe", "--run-system", "{system}cmd.exe", "in"}, 2,
              "a backslash must follow {system}"},
        Usage{{"build", "-o", "out.exe", "--run-system", "{system}\\a\\\\b.exe", "in"}, 2, "an empty folder name"},
        Usage{{"build", "-o", "out.exe", "--run-system", "{system}\\c?d.exe", "in"}, 2,
              "the character '?' is not allowed in the path"},
        Usage{{"build", "-o", "out.exe", "--run-system", "{programfiles}\\%APP%\\a.exe", "in"}, 2,
              "the character '%' is not allowed in the path"},
        Usage{{"build", "-o", "out.exe", "--run", "x", "--unpack-to", "C:\\Apps", "in"}, 2,
              "--unpack-to \"C:\\Apps\": the path must start with {temp}, {localappdata} or {beside}"},
        Usage{{"build", "-o", "out.exe", "--run", "x", "--unpack-to", "{system}\\x", "in"}, 2,
              "the path must start with {temp}, {localappdata} or {beside}"},
        Usage{{"build", "-o", "out.exe", "--run", "x", "--unpack-to", "{beside}\\..", "in"}, 2,
              "\"..\" is not allowed: the path must stay below {beside}"},
        Usage{{"build", "-o", "out.exe", "--run", "x", "--unpack-to", "{localappdata}\\App\\", "in"}, 2,
              "an empty folder name"},
        Usage{{"build", "-o", "out.exe", "--run", "x", "--cwd", "unpack", "in"}, 2,
              "--cwd \"unpack\": give unpacked or caller"},
        Usage{{"build", "-o", "out.exe", "--run", "bin/app.exe", "--cwd", "caller", "--stub", "stub.exe", "in"}, 1,
              "stub.exe: this stub reads no launch settings, so it cannot take --args, --run-system, --cwd, "
              "--unpack-to, --window-text or --no-window"},
        Usage{{"build", "-o", "out.exe", "--run", "x", "--window-text", "Installing", "in"}, 2,
              "--window-text \"Installing\": give the two lines as LINE1|LINE2"},
        Usage{{"build", "-o", "out.exe", "--run", "x", "--window-text", "a\x01|b", "in"}, 2,
              "--window-text \"a\\x01|b\": a control character cannot be in the window's text"},
        Usage{{"build", "-o", "out.exe", "--run", "x", "--window-text", "a|b\r\n", "in"}, 2,
              "a control character cannot be in the window's text"},
        Usage{{"build", "-o", "out.exe", "--run", "x", "--window-text", "a|" + std::string(64, 'x'), "in"}, 2,
              "64 characters in a line, more than the 63 the window takes"},
        Usage{{"build", "-o", "out.exe", "--run", "x", "--window-text", "\xFF|b", "in"}, 2,
              "the text is not UTF-8"},
        Usage{{"build", "-o", "out.exe", "--run", "x", "--window-text", "a|b", "--no-window", "in"}, 2,
              "--window-text sets the lines of the window that --no-window leaves out; give one"}));

// The hint names the help of the command once that command is known. An unknown command has no
// help of its own, so the second case gets the general one.
TEST_F(CliTest, UsageErrorsPointAtTheHelp) {
  EXPECT_NE(RunCli({"build", "--bogus"}, dir).err.find("Try 'runpack build --help'."), std::string::npos);
  EXPECT_NE(RunCli({"bogus"}, dir).err.find("Try 'runpack --help'."), std::string::npos);
}

TEST_F(CliTest, HelpAndVersion) {
  // Help that was asked for is a result and not an error: it goes to standard output with status 0
  // and nothing on standard error. Searching with rfind from position 0 can match at the start
  // alone, so the usage line has to come first.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"build", "--help"}, {"list", "--help"}, {"verify", "--help"},
        {"extract", "-h"}}) {
    const packtest::CliResult r = RunCli(args, dir);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out.rfind("Usage: runpack", 0), 0u) << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;
  }
  EXPECT_NE(RunCli({"build", "--help"}, dir).out.find("--codepage"), std::string::npos);
  EXPECT_NE(RunCli({"list", "--help"}, dir).out.find("--json"), std::string::npos);
  const std::string main = RunCli({"--help"}, dir).out;
  // The line break and two spaces before the name, and the space after it, match an entry of the
  // command list and not a mention of the word elsewhere in the text.
  for (const char* command : {"build ", "list ", "verify ", "extract "})
    EXPECT_NE(main.find(std::string("\n  ") + command), std::string::npos) << command << " in\n" << main;
  const std::string build = RunCli({"build", "--help"}, dir).out;
  for (const char* part : {"--attributes PATTERN=ATTRS", "'**/*.txt' in every folder", "'+R' adds, '-A' removes",
                           "0x21", "progress bar"})
    EXPECT_NE(build.find(part), std::string::npos) << part << " in\n" << build;
  // Scripts depend on these two statuses, so the wording is fixed across the line break as well.
  // The tests below check that verify really returns them.
  EXPECT_NE(RunCli({"verify", "--help"}, dir).out.find("Exit status:\n  0  FILE is sound (warnings allowed)\n"
                                                      "  1  FILE is not sound"),
            std::string::npos);
  const std::string extract = RunCli({"extract", "--help"}, dir).out;
  for (const char* part : {"Usage: runpack extract [--force] [--codepage N] [--quiet] FILE DIR", "--force",
                           "temporary folder", "an interrupt leaves nothing", "nor\nthrough a link"})
    EXPECT_NE(extract.find(part), std::string::npos) << part << " in\n" << extract;
  const packtest::CliResult v = RunCli({"--version"}, dir);
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("runpack ", 0), 0u) << v.out;
}

TEST_F(CliTest, BuildThenList) {
  // This is 10:20:31 UTC on 2021-06-15, an odd second on purpose. The stored DOS time counts in
  // steps of two seconds, so the listing below shows 10:20:30.
  packtest::SetModified(dir / "in" / "bin" / "app.exe", 1623752431);
  packtest::SetModified(dir / "in" / "readme.txt", 1623752431);
  const packtest::CliResult b = RunCli(Build(), dir);
  ASSERT_EQ(b.status, 0) << b.err;
  // The file app.exe holds the text "program", so this one warning is expected and the build still
  // succeeds. Comparing the whole of standard error shows that nothing else is warned about.
  EXPECT_EQ(b.err, "runpack: warning: the program to run, \"bin/app.exe\", is no Windows program; Windows opens it "
                   "with the program associated with its type, if the user's machine has one\n");
  EXPECT_NE(b.out.find("2 files, 12 bytes of data"), std::string::npos) << b.out;
  EXPECT_EQ(packtest::FolderContents(dir), (std::vector<std::string>{"in", "out.exe", "stub.exe"}));

  const packtest::CliResult l = RunCli({"list", "out.exe"}, dir);
  EXPECT_EQ(l.status, 0) << l.err;
  // The whole text is compared, so any change to the columns, the order of entries or the
  // personality line shows up here. Stored names use backslashes, though --run was given with a
  // slash.
  EXPECT_EQ(l.out,
            "Run        Size  Date       Time      Attributes  Name\n"
            "*             7  2021-06-15 10:20:30  ---A        bin\\app.exe\n"
            "              5  2021-06-15 10:20:30  ---A        readme.txt\n"
            "2 files, 12 bytes\n"
            "Personality: windowed program (subsystem 0): its program is no Windows executable\n");

  const packtest::CliResult j = RunCli({"list", "--json", "out.exe"}, dir);
  EXPECT_EQ(j.status, 0) << j.err;
  const nlohmann::json doc = nlohmann::json::parse(j.out);
  EXPECT_EQ(doc["entries"][0]["name"], "bin\\app.exe");
  // The stored bytes of the name in hex, with 5c for the backslash. They stay exact even where a
  // name cannot be shown in the chosen code page.
  EXPECT_EQ(doc["entries"][0]["nameBytes"], "62696e5c6170702e657865");
  EXPECT_EQ(doc["entries"][0]["run"], true);
  // A sound file gives an empty array and not a missing key, so a reader of the JSON need not test
  // for it.
  EXPECT_EQ(doc["problems"], nlohmann::json::array());
}

TEST_F(CliTest, QuietPrintsNothing) {
  // Time 0 is in 1970, and the DOS date format begins at 1980.
  packtest::SetModified(dir / "in" / "readme.txt", 0);  // would warn
  const packtest::CliResult r = RunCli(Build({"--quiet"}), dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
  EXPECT_TRUE(r.err.empty()) << r.err;
  // The same build without --quiet proves that there was a warning to hold back. Without this
  // second run the test would pass even if the old date were never noticed.
  const packtest::CliResult loud = RunCli(Build(), dir);
  EXPECT_NE(loud.err.find("runpack: warning: in/readme.txt: last-write time is before 1980"), std::string::npos)
      << loud.err;
}

TEST_F(CliTest, CodePageAppliesToBuildAndList) {
  packtest::WriteFileText(dir / "in" / "\xE4\xB9\x97.txt", "x");  // 乗: 0x81 0x5C in GBK
  // Code page 1252 has no such character, and the build fails instead of storing a substitute that
  // would give the file another name on unpacking.
  const packtest::CliResult latin = RunCli(Build({"--codepage", "1252"}), dir);
  EXPECT_EQ(latin.status, 1);
  EXPECT_NE(latin.err.find("has no form in code page 1252"), std::string::npos) << latin.err;
  // Without --codepage the names would be UTF-8, which this stub does not read.
  const packtest::CliResult utf8 = RunCli(Build(), dir);
  EXPECT_EQ(utf8.status, 1);
  EXPECT_NE(utf8.err.find("stub.exe: this stub reads no UTF-8 names"), std::string::npos) << utf8.err;
  EXPECT_NE(utf8.err.find("give --codepage N"), std::string::npos) << utf8.err;
  // The stored name is now 81 5C 2E 74 78 74. Its second byte equals a backslash but belongs to
  // the character, so code that splits names at 0x5C without regard to the code page would see a
  // folder here. Both listings below read the file this build writes, hence the assertion.
  const packtest::CliResult gbk = RunCli(Build({"--codepage", "936"}), dir);
  ASSERT_EQ(gbk.status, 0) << gbk.err;
  EXPECT_NE(RunCli({"list", "--codepage=936", "out.exe"}, dir).out.find("\xE4\xB9\x97.txt"), std::string::npos);
  EXPECT_NE(RunCli({"list", "out.exe"}, dir).out.find("\\x81\\.txt"), std::string::npos)
      << "in 1252 the same bytes show as an undefined byte and a backslash";
}

// Names beyond ASCII are stored in UTF-8, and list, verify and extract take them so
// whatever --codepage says: the names as they will appear on every Windows.
TEST_F(CliTest, Utf8NamesAreListedVerifiedAndExtractedAsTheyWillAppear) {
  // Replaces the stub from SetUp, which reads no UTF-8 names and would make the build fail, as
  // CodePageAppliesToBuildAndList shows.
  packtest::WriteFileBytes(dir / "stub.exe", packtest::MakeUtf8NamesStub());
  const std::string house = "\xD0\x94\xD0\xBE\xD0\xBC/\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt";  // Дом/файл.txt
  const std::string data = "\xE6\x95\xB0\xE6\x8D\xAE/\xE6\x96\x87\xE4\xBB\xB6.txt";        // 数据/文件.txt
  packtest::WriteFileText(dir / "in" / house, "1");
  packtest::WriteFileText(dir / "in" / data, "2");
  const packtest::CliResult built = RunCli(Build(), dir);
  ASSERT_EQ(built.status, 0) << built.err;
  // Turns a path as written on disk into the stored form. Replacing single bytes cannot damage a
  // letter, since UTF-8 uses bytes of 0x80 and above for all parts of a character beyond ASCII.
  auto stored = [](std::string name) {
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
  };
  // One single-byte and one double-byte page: if either were applied to the names, the UTF-8 bytes
  // would come out as other characters and the search would fail.
  for (const char* page : {"1252", "936"}) {
    const packtest::CliResult r = RunCli({"list", "--codepage", page, "out.exe"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& name : {stored(house), stored(data), std::string("Names: UTF-8")})
      EXPECT_NE(r.out.find(name), std::string::npos) << name << "\n" << r.out;
  }
  const packtest::CliResult j = RunCli({"list", "--json", "out.exe"}, dir);
  EXPECT_EQ(j.status, 0) << j.err;
  const nlohmann::json doc = nlohmann::json::parse(j.out);
  // 65001 is the Windows number for UTF-8. It is reported here although --codepage refuses it as a
  // value.
  EXPECT_EQ(doc["codePage"], 65001);
  EXPECT_EQ(doc["launch"]["utf8Names"], true);
  // Entries come in byte order of their names: bin and readme.txt begin with ASCII letters, then
  // follow D0 and E6. That puts the two added files at 2 and 3.
  EXPECT_EQ(doc["entries"][2]["name"], stored(house));
  EXPECT_EQ(doc["entries"][2]["nameBytes"], "d094d0bed0bc5cd184d0b0d0b9d0bb2e747874");
  EXPECT_EQ(doc["entries"][3]["name"], stored(data));
  EXPECT_EQ(RunCli({"verify", "out.exe"}, dir).status, 0);
  // The page given here is wrong for these names on purpose. The files must still appear under the
  // names they had in the input folder, with their own contents, so a mix-up of the two would be
  // seen.
  const packtest::CliResult x = RunCli({"extract", "--codepage", "936", "out.exe", "x"}, dir);
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(packtest::ReadFileBytes(dir / "x" / house), packtest::ToBytes("1"));
  EXPECT_EQ(packtest::ReadFileBytes(dir / "x" / data), packtest::ToBytes("2"));
}

TEST_F(CliTest, ListOfADamagedFileFailsNamingTheEntry) {
  ASSERT_EQ(RunCli(Build(), dir).status, 0);
  Bytes bytes = packtest::ReadFileBytes(dir / "out.exe");
  // The payload begins right where the stub ends, at offset 1024 as the message below says.
  const std::size_t first = packtest::MakeStub().size();
  // Skips the 17-byte header and the 11 bytes of "bin\app.exe", then takes the third byte of
  // "program". Flipping its lowest bit changes the byte sum by one while the lengths stay intact,
  // so the reader can still find the next entry and print the listing.
  bytes[first + 17 + 11 + 2] ^= 1;  // a data byte of the first entry
  packtest::WriteFileBytes(dir / "bad.exe", bytes);
  const packtest::CliResult r = RunCli({"list", "bad.exe"}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("runpack: error: bad.exe: entry 1 at offset 1024"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("checksum mismatch"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("2 files"), std::string::npos) << "the listing still shows what is there";

  // Cuts into the 17-byte terminator and leaves 12 bytes of it. After two whole entries the reader
  // expects a third header or the terminator and finds neither complete. Here the structure itself
  // is broken, so nothing is listed, unlike the bad checksum above.
  bytes.resize(bytes.size() - 5);
  packtest::WriteFileBytes(dir / "cut.exe", bytes);
  const packtest::CliResult cut = RunCli({"list", "cut.exe"}, dir);
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.err.find("entry 3 at offset"), std::string::npos) << cut.err;
  EXPECT_TRUE(cut.out.empty());
}

TEST_F(CliTest, ListShowsBytesAfterThePayload) {
  ASSERT_EQ(RunCli(Build(), dir).status, 0);
  Bytes bytes = packtest::ReadFileBytes(dir / "out.exe");
  const std::size_t end = bytes.size();
  // Bytes behind the terminator, as a signature appended to the finished file would be. They are
  // reported with their offset, which is the old file size, but they are no error and no warning:
  // the status stays 0 and standard error stays empty.
  bytes.insert(bytes.end(), 512, 0x30);
  packtest::WriteFileBytes(dir / "signed.exe", bytes);
  const packtest::CliResult r = RunCli({"list", "signed.exe"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("2 files, 12 bytes\nPersonality: windowed program (subsystem 0): its program is no Windows executable\n512 bytes after the payload, from offset " + std::to_string(end) +
                       " (signature?)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(RunCli({"list", "--json", "signed.exe"}, dir).out.find("\"bytesAfterTerminator\": 512"),
            std::string::npos);
}

TEST_F(CliTest, ListWarnsOfSeveralRunFlagsWithoutFailing) {
  ASSERT_EQ(RunCli(Build(), dir).status, 0);
  Bytes bytes = packtest::ReadFileBytes(dir / "out.exe");
  const runpack::Distributable d = runpack::ReadDistributable(dir / "out.exe");
  // An entry's offset is that of its first byte, the run flag. The checksum covers just name and
  // data, so setting the flag damages nothing, and the reader finds two marked entries in an
  // otherwise sound file.
  bytes[d.entries[1].offset] = 1;
  packtest::WriteFileBytes(dir / "two.exe", bytes);
  const packtest::CliResult r = RunCli({"list", "two.exe"}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("runpack: warning: two.exe: 2 entries are marked as the program to run"), std::string::npos)
      << r.err;
}

TEST_F(CliTest, VerifyOfABuiltFileIsSound) {
  ASSERT_EQ(RunCli(Build(), dir).status, 0);
  const packtest::CliResult r = RunCli({"verify", "out.exe"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The terminator offset follows from the records: 17 + 11 + 7 + 4 = 39 bytes for bin\app.exe and
  // 17 + 10 + 5 + 4 = 36 for readme.txt, so 1024 + 39 + 36 = 1099. A change to the inputs in SetUp
  // or to the size of the made stub moves these numbers.
  EXPECT_EQ(r.out,
            "out.exe: windowed program (subsystem 0)\n"
            "out.exe: payload at offset 1024, 2 files, 12 bytes of data, terminator at offset 1099\n"
            "out.exe: sound\n");
}

TEST_F(CliTest, ConsoleBuildsAConsoleProgramThatListAndVerifyName) {
  packtest::Bytes pe32 = packtest::MakeStub();
  // The optional header begins 24 bytes after the PE signature at 0x80: 4 bytes of signature and
  // 20 of file header. The two bytes make 0x010B, low byte first.
  pe32[0x80 + 24] = 0x0B;  // the magic number of a PE32 optional header
  pe32[0x80 + 25] = 0x01;
  packtest::WriteFileBytes(dir / "stub.exe", pe32);
  std::vector<std::string> build = Build();
  build.push_back("--console");
  ASSERT_EQ(RunCli(build, dir).status, 0);
  // 3 is the Windows value for a console program. It is read back from the finished file, so the
  // option must have changed the header and not just the messages.
  EXPECT_EQ(runpack::ReadDistributable(dir / "out.exe").subsystem, 3);
  const packtest::CliResult l = RunCli({"list", "out.exe"}, dir);
  EXPECT_NE(l.out.find("2 files, 12 bytes\nPersonality: console program (subsystem 3), chosen with --console: its program is no Windows executable\n"), std::string::npos) << l.out;
  const packtest::CliResult v = RunCli({"verify", "out.exe"}, dir);
  EXPECT_EQ(v.status, 0) << v.err;
  // Compares the first line alone; the rest is covered by VerifyOfABuiltFileIsSound.
  EXPECT_EQ(v.out.substr(0, v.out.find('\n')), "out.exe: console program (subsystem 3)");
  const packtest::CliResult h = RunCli({"build", "--help"}, dir);
  EXPECT_NE(h.out.find("--console"), std::string::npos);
}

TEST_F(CliTest, OptionsMayFollowInputsAndDoubleDashEndsThem) {
  packtest::WriteFileText(dir / "-odd.txt", "odd");
  // The name begins with a dash in two places. After "--run=" it is an attached value, and after
  // "--" it is an input, so neither is taken for an option.
  const packtest::CliResult r =
      RunCli({"build", "in", "--stub=stub.exe", "--run=-odd.txt", "--output=out.exe", "--", "-odd.txt"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(runpack::ReadDistributable(dir / "out.exe").entries.size(), 3u);
}

// SOURCE=DEST as the shell gives it, after "--" too; a file whose name holds
// an '=' stays itself; a bad DEST writes nothing.
TEST_F(CliTest, AnInputOfTheFormSourceEqualsDestPacksUnderTheStoredPath) {
  packtest::WriteFileText(dir / "k=v.txt", "kv");
  // Three forms in one command: a folder whose contents go under data, a file whose own name has
  // an equals sign, and that same file sent into doc. The second is not split, because a file of
  // that full name exists. In the third the trailing slash makes doc a folder, so the file keeps
  // its name there.
  const packtest::CliResult r = RunCli(Build({"--", "in/=data\\", "k=v.txt", "k=v.txt=doc/"}), dir);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names;
  for (const runpack::StoredEntry& e : runpack::ReadDistributable(dir / "out.exe").entries) names.push_back(e.name);
  // The folder "in" is packed twice, once plainly and once under data, which gives four entries.
  // The two forms of k=v.txt add the others, and the list comes back sorted by stored name and not
  // in the order given.
  EXPECT_EQ(names, (std::vector<std::string>{"bin\\app.exe", "data\\bin\\app.exe", "data\\readme.txt",
                                             "doc\\k=v.txt", "k=v.txt", "readme.txt"}));

  // Removed so that the last check of this test can tell whether a refused build wrote anything.
  fs::remove(dir / "out.exe");
  // Both inputs are wrong here, and the message must name the source that does not exist. The next
  // run has the bad destination alone, to see that it is refused as well.
  const packtest::CliResult bad = RunCli(Build({"in=../x", "nothing=y"}), dir);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("nothing=y: no such file or folder"), std::string::npos) << bad.err;
  const packtest::CliResult dest = RunCli(Build({"in=../x"}), dir);
  EXPECT_EQ(dest.status, 1);
  EXPECT_NE(dest.err.find("in=../x: the stored path: name \"../x\""), std::string::npos) << dest.err;
  EXPECT_FALSE(fs::exists(dir / "out.exe"));
}

TEST_F(CliTest, ShortOptionsClusterAndTakeAttachedValues) {
  for (const std::vector<std::string>& args : {
           // Here -q takes no value, so the cluster goes on to -o, which takes the rest of the
           // argument: out.exe. In the next row nothing follows the o, and the value is the next
           // argument.
           std::vector<std::string>{"build", "-qoout.exe", "--run", "bin/app.exe", "--stub", "stub.exe", "in"},
           {"build", "-qo", "out.exe", "--run=bin/app.exe", "--stub=stub.exe", "in"},
           {"build", "in", "-q", "-oout.exe", "--stub", "stub.exe", "--run", "bin/app.exe"},
           // The value is attached, so the next argument is an option: a level only after '='.
           {"build", "-qoout.exe", "--compress", "--run", "bin/app.exe", "in"},
       }) {
    // Without this a round that wrote nothing would pass on the file left by the round before.
    fs::remove(dir / "out.exe");
    const packtest::CliResult r = RunCli(args, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "") << "quiet";
    EXPECT_EQ(runpack::ReadDistributable(dir / "out.exe").entries.size(), 2u);
  }
  const packtest::CliResult dash = RunCli({"build", "-o", "-odd.exe", "--run", "bin/app.exe", "--stub", "stub.exe", "in"}, dir);
  EXPECT_EQ(dash.status, 0) << "a value may begin with a dash: " << dash.err;
  EXPECT_TRUE(fs::exists(dir / "-odd.exe"));
}

TEST_F(CliTest, HelpCommandShowsTheCommandsHelp) {
  for (const char* command : {"build", "list", "verify", "extract"}) {
    const packtest::CliResult viaHelp = RunCli({"help", command}, dir);
    EXPECT_EQ(viaHelp.status, 0);
    EXPECT_EQ(viaHelp.out.rfind(std::string("Usage: runpack ") + command, 0), 0u) << viaHelp.out;
    // Both ways must give the same text, so a change to one command's help cannot reach just one
    // of them.
    EXPECT_EQ(viaHelp.out, RunCli({command, "--help"}, dir).out);
  }
  EXPECT_EQ(RunCli({"help"}, dir).out, RunCli({"--help"}, dir).out);
  // The unknown option comes after --help and is never complained about. With the order reversed
  // this test makes no promise.
  EXPECT_EQ(RunCli({"build", "--help", "--bogus"}, dir).status, 0) << "help wins over what follows";
}

TEST_F(CliTest, WithoutStubOptionTheBuiltInStubIsUsed) {
  const std::span<const std::uint8_t> embedded = runpack::EmbeddedStub();
  // An empty stub would make the comparisons below hold for any file, so it is ruled out first.
  ASSERT_FALSE(embedded.empty());
  // No --stub here, although a stub.exe lies in the folder: a file of that name must not be picked
  // up by itself.
  std::vector<std::string> args{"build", "-o", "out.exe", "--run", "readme.txt", "in"};
  const packtest::CliResult r = RunCli(args, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  const Bytes file = packtest::ReadFileBytes(dir / "out.exe");
  ASSERT_GT(file.size(), embedded.size());
  const Bytes stub(embedded.begin(), embedded.end());
  EXPECT_EQ(packtest::HeadWithoutChecksum(file, stub), stub);
  EXPECT_EQ(runpack::ReadDistributable(dir / "out.exe").payloadStart, embedded.size());
}

// Of the built-in stubs, a payload with a launch record (any launch setting, the
// cache, or UTF-8 names) takes one that reads it; any other takes one that does not,
// which is smaller. Each is in the distributable as it was built.
TEST_F(CliTest, TheBuiltInStubIsTheOneForWhatThePayloadHolds) {
  // The accented letter is beyond ASCII, so adding this folder as an input is enough to need UTF-8
  // names, and with them a launch record, without any launch option.
  packtest::WriteFileText(dir / "names" / "caf\xC3\xA9.txt", "accents");
  const auto stored = runpack::EmbeddedStub(), inflating = runpack::EmbeddedInflatingStub();
  const auto launch = runpack::EmbeddedLaunchStub(), launchInflating = runpack::EmbeddedLaunchInflatingStub();
  // The extra arguments hold the inputs too, so each row decides alone what the payload needs. The
  // rows pair compression with the need for a launch record, which gives the four combinations and
  // the four stubs.
  struct Case {
    std::vector<std::string> extra;
    std::span<const std::uint8_t> stub;
  } cases[] = {
      {{"in"}, stored},
      {{"--compress", "in"}, inflating},
      {{"--args", "-v", "in"}, launch},
      {{"--no-window", "--compress=1", "in"}, launchInflating},
      {{"--cache", "in"}, launch},
      {{"in", "names"}, launch},  // UTF-8 names
      {{"--compress", "in", "names"}, launchInflating},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"build", "-q", "-o", "out.exe", "--run", "readme.txt"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // Names the failing row by its first and last extra argument, since the assertions below are
    // the same for all rows.
    SCOPED_TRACE(c.extra.front() + " " + c.extra.back());
    const packtest::CliResult r = RunCli(args, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes file = packtest::ReadFileBytes(dir / "out.exe"), stub(c.stub.begin(), c.stub.end());
    EXPECT_EQ(packtest::HeadWithoutChecksum(file, stub), stub);
    // Finds the end of the image from the headers of the finished file. It must equal the stub's
    // size, because the payload is appended there and is looked for there.
    EXPECT_EQ(runpack::FindImageEnd(file), stub.size());
  }
  EXPECT_FALSE(runpack::StubReadsLaunchRecords(stored) || runpack::StubReadsLaunchRecords(inflating))
      << "the stubs for a payload without a launch record refuse one";
  // The size is the reason for having separate stubs. If a launch stub were no larger, choosing
  // between them would gain nothing.
  EXPECT_LT(stored.size(), launch.size());
  EXPECT_LT(inflating.size(), launchInflating.size());
}

// The installed stubs without launch records, given with --stub, are refused for a
// build whose payload would have one, naming the stub that reads it; nothing is written.
TEST_F(CliTest, AStubWithoutLaunchRecordsIsRefusedForWhatNeedsOne) {
  packtest::WriteFileText(dir / "names" / "caf\xC3\xA9.txt", "accents");
  // Writes the built-in stubs out as files, so that they arrive through --stub and the automatic
  // choice of a fitting stub does not apply.
  packtest::WriteFileBytes(dir / "plain.exe", Bytes(runpack::EmbeddedStub().begin(), runpack::EmbeddedStub().end()));
  packtest::WriteFileBytes(dir / "inflating.exe",
                           Bytes(runpack::EmbeddedInflatingStub().begin(), runpack::EmbeddedInflatingStub().end()));
  const std::vector<std::vector<std::string>> cases = {
      {"--stub", "plain.exe", "--args", "-v", "in"},
      {"--stub", "plain.exe", "--cache", "in"},
      {"--stub", "plain.exe", "in", "names"},
      {"--stub", "inflating.exe", "--compress", "--no-window", "in"},
      {"--stub", "inflating.exe", "--compress", "in", "names"},
  };
  for (const std::vector<std::string>& extra : cases) {
    std::vector<std::string> args{"build", "-q", "-o", "out.exe", "--run", "readme.txt"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The first argument is --stub in all rows, so the trace starts with the stub's name.
    SCOPED_TRACE(extra[1] + " " + extra[2] + " " + extra.back());
    const packtest::CliResult r = RunCli(args, dir);
    EXPECT_NE(r.status, 0);
    // This prefix is shared by runpack-launch-stub.exe and runpack-launch-inflating-stub.exe, so
    // one check serves the rows with and without --compress.
    EXPECT_NE(r.err.find("runpack-launch-"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.exe"));
  }
}

// --compress takes the built-in inflating stub; a level comes only after '='.
TEST_F(CliTest, CompressUsesTheInflatingStubAndListShowsThePackedSizes) {
  // A long run of one letter packs to very little, so the size limit below separates a packed file
  // from a stored one by a wide margin. With the 12 bytes from SetUp it makes the 300012 in the
  // listing.
  packtest::WriteFileText(dir / "in" / "big.txt", std::string(300000, 'z'));
  for (const char* option : {"--compress", "--compress=1"}) {
    const packtest::CliResult r = RunCli({"build", "-q", "-o", "out.exe", "--run", "bin/app.exe", option, "in"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes file = packtest::ReadFileBytes(dir / "out.exe");
    const Bytes stub(runpack::EmbeddedInflatingStub().begin(), runpack::EmbeddedInflatingStub().end());
    EXPECT_EQ(packtest::HeadWithoutChecksum(file, stub), stub) << option;
    // Allows 10000 bytes for the whole payload. Storing big.txt as it is would take thirty times
    // that.
    EXPECT_LT(file.size(), stub.size() + 10000) << option;
    const packtest::CliResult list = RunCli({"list", "out.exe"}, dir);
    EXPECT_NE(list.out.find("Packed   Ratio"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("3 files, 300012 bytes, packed into"), std::string::npos) << list.out;
    EXPECT_EQ(RunCli({"verify", "out.exe"}, dir).status, 0);
    ASSERT_EQ(RunCli({"extract", "-q", "out.exe", "x"}, dir).status, 0);
    EXPECT_EQ(packtest::ReadFileBytes(dir / "x" / "big.txt").size(), 300000u);
    // Lets the second round extract into a folder that does not exist yet, so its size check
    // cannot pass on the first round's file.
    fs::remove_all(dir / "x");
  }
  // One byte flipped inside the blocks of big.txt.
  const runpack::StoredEntry big = runpack::ReadDistributable(dir / "out.exe").entries.at(0);
  // Had the entry been stored plainly, the flipped byte would be ordinary data and the test would
  // no longer be about damaged compressed blocks.
  ASSERT_TRUE(big.deflated);
  Bytes file = packtest::ReadFileBytes(dir / "out.exe");
  file[big.contentOffset + 4 + 10] ^= 0x08;
  packtest::WriteFileBytes(dir / "out.exe", file);
  const packtest::CliResult verify = RunCli({"verify", "out.exe"}, dir);
  EXPECT_EQ(verify.status, 1);
  // Just the prefix is checked, so the test does not depend on which step of the check notices the
  // damage.
  EXPECT_NE(verify.err.find("runpack: error:"), std::string::npos) << verify.err;
}

TEST(EmbeddedStub, TheInflatingOnesAreTheCrossBuiltOnesAndDeclareThemselves) {
  const std::pair<const char*, std::span<const std::uint8_t>> stubs[] = {
      {"runpack-inflating-stub.exe", runpack::EmbeddedInflatingStub()},
      {"runpack-launch-inflating-stub.exe", runpack::EmbeddedLaunchInflatingStub()}};
  for (const auto& [name, embedded] : stubs) {
    // The other stubs are looked for beside the plain one, whose path the build passes in.
    // Comparing with those files shows that the embedded bytes are up to date.
    const fs::path inflating = fs::path(RUNPACK_STUB_EXE).parent_path() / name;
    EXPECT_EQ(Bytes(embedded.begin(), embedded.end()), packtest::ReadFileBytes(inflating)) << name;
    // Nothing may follow the image in a stub, because what follows it in a distributable is read
    // as the payload.
    EXPECT_EQ(runpack::FindImageEnd(embedded), embedded.size()) << name;
    EXPECT_TRUE(runpack::StubInflates(embedded)) << name;
    // 36864 bytes are 36 KiB. Each distributable carries its stub, so growth here adds to the size
    // of each one built with it.
    EXPECT_LE(embedded.size(), 36864u) << name << ": the inflating stub's goal";
  }
}

TEST(EmbeddedStub, TheLaunchStubIsTheCrossBuiltOneByteForByte) {
  const fs::path launch = fs::path(RUNPACK_STUB_EXE).parent_path() / "runpack-launch-stub.exe";
  EXPECT_EQ(Bytes(runpack::EmbeddedLaunchStub().begin(), runpack::EmbeddedLaunchStub().end()),
            packtest::ReadFileBytes(launch));
  EXPECT_EQ(runpack::FindImageEnd(runpack::EmbeddedLaunchStub()), runpack::EmbeddedLaunchStub().size());
  // A stub that wrongly declared itself able to inflate would be accepted for a compressed payload
  // it cannot unpack.
  EXPECT_FALSE(runpack::StubInflates(runpack::EmbeddedLaunchStub()));
}

TEST(EmbeddedStub, IsTheCrossBuiltStubByteForByte) {
  EXPECT_EQ(Bytes(runpack::EmbeddedStub().begin(), runpack::EmbeddedStub().end()),
            packtest::ReadFileBytes(RUNPACK_STUB_EXE));
  EXPECT_EQ(runpack::FindImageEnd(runpack::EmbeddedStub()), runpack::EmbeddedStub().size())
      << "a stub with bytes after its image could not carry a payload";
}

}  // namespace
