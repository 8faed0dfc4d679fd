// runpack.exe, the packer built for Windows, run under Wine: from the same
// inputs it writes the very bytes the packer of this machine writes, and its
// list, verify and extract agree with this machine's. Wine hands the Unix
// environment to the program, so TZ and SOURCE_DATE_EPOCH apply to both.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pack/packer.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using packtest::Bytes;
using packtest::CliResult;

constexpr std::int64_t kEpoch = 1700000000;       // 2023-11-14 22:13:20 UTC
// 2021-06-15 10:20:31 UTC. The odd second matters, because DOS times count in steps of two
// seconds.
constexpr std::int64_t kJune2021 = 1623752431;    // before it
constexpr std::int64_t kAfterEpoch = 1800000000;  // capped to it

// Both packers get the same list, so a difference in output cannot come from the environment.
// Wine's own messages are silenced because standard error is compared word for word, and the
// overrides disable the menu builder and the Mono and Gecko loaders, which could otherwise act or
// ask for an install when the prefix is set up. DOS times carry no zone, hence the fixed TZ.
const std::vector<std::string> kSettings = {
    "WINEPREFIX=" RUNPACK_WINE_PREFIX,
    "WINEDEBUG=-all",
    "WINEDLLOVERRIDES=winemenubuilder.exe=d;mscoree=d;mshtml=d",
    "LC_ALL=C.UTF-8",  // Wine reads Unix names and arguments in the locale's character set
    "TZ=UTC",
    "SOURCE_DATE_EPOCH=" + std::to_string(kEpoch),
};

class WineTest : public packtest::ScratchTest {
 protected:
  // The program's path becomes Wine's first argument and the rest follow unchanged. Both this and
  // Host run in the scratch folder, so relative names mean the same files to each.
  CliResult Windows(const std::vector<std::string>& args) {
    std::vector<std::string> all{RUNPACK_WINDOWS_EXE};
    all.insert(all.end(), args.begin(), args.end());
    return packtest::RunProgram("wine", all, dir, kSettings);
  }
  CliResult Host(const std::vector<std::string>& args) {
    return packtest::RunProgram(RUNPACK_EXE, args, dir, kSettings);
  }

  // A program folder with what tends to go wrong between systems: names
  // outside ASCII, a read-only file, an empty file, a file larger than the
  // copy buffer, and times on both sides of SOURCE_DATE_EPOCH.
  void MakeInputs(const std::vector<std::string>& extraNames) {
    // 3 MiB and 4321 bytes, 3150049 in all, so the size is no multiple of a power-of-two buffer
    // and the last read is a short one.
    Bytes big(3 * (1 << 20) + 4321);
    std::uint32_t x = 7;
    // A linear congruential generator with a fixed seed gives the same noise on every run.
    // Unsigned overflow wraps by definition, and the top byte is taken because the low bits of
    // such a generator repeat after short periods.
    for (auto& b : big) b = std::uint8_t((x = x * 1103515245 + 12345) >> 24);
    packtest::WriteFileBytes(dir / "in" / "bin" / "App.exe", big);
    packtest::WriteFileText(dir / "in" / "readme.txt", "hello\r\n");
    packtest::WriteFileText(dir / "in" / "ro.txt", "read only");
    packtest::WriteFileBytes(dir / "in" / "data" / "empty.dat", {});
    for (const std::string& name : extraNames) packtest::WriteFileText(dir / "in" / name, "named " + name);
    // Comes after the writes, since a read-only file could not be opened for writing again.
    chmod((dir / "in" / "ro.txt").c_str(), 0444);
    for (const auto& e : fs::recursive_directory_iterator(dir / "in"))
      if (e.is_regular_file()) packtest::SetModified(e.path(), kJune2021);
    // Has to follow the loop, which would otherwise set this file back to 2021 and leave nothing
    // to be capped.
    packtest::SetModified(dir / "in" / "readme.txt", kAfterEpoch);
  }
};

struct Names {
  const char* what;
  int codePage;  // 0: none given, so the names are UTF-8 once one is not ASCII
  std::vector<std::string> files;  // UTF-8, '/' between folders
  std::string run;
};
void PrintTo(const Names& n, std::ostream* os) { *os << n.what; }

class WineBuild : public WineTest, public ::testing::WithParamInterface<Names> {};

TEST_P(WineBuild, WritesTheSameBytesAsTheHostPacker) {
  MakeInputs(GetParam().files);
  std::vector<std::string> options{"--run", GetParam().run, "--attributes", "**/*.txt=+H", "in"};
  if (GetParam().codePage) options.insert(options.begin(), {"--codepage", std::to_string(GetParam().codePage)});
  std::vector<std::string> host{"build", "-o", "host.exe"}, windows{"build", "-o", "windows.exe"};
  host.insert(host.end(), options.begin(), options.end());
  windows.insert(windows.end(), options.begin(), options.end());
  const CliResult h = Host(host);
  ASSERT_EQ(h.status, 0) << h.err;
  const CliResult w = Windows(windows);
  ASSERT_EQ(w.status, 0) << w.out << w.err;
  EXPECT_EQ(w.err, h.err) << "the same warnings (the run targets here are no programs)";
  EXPECT_EQ(w.out, "runpack: wrote windows.exe" + h.out.substr(std::string("runpack: wrote host.exe").size()));

  const Bytes a = packtest::ReadFileBytes(dir / "host.exe"), b = packtest::ReadFileBytes(dir / "windows.exe");
  ASSERT_EQ(a.size(), b.size());
  EXPECT_TRUE(a == b) << "the two builds differ";
  const runpack::Distributable d = runpack::ReadDistributable(dir / "windows.exe");
  const int page = runpack::NamesCodePage(d, GetParam().codePage ? GetParam().codePage : runpack::kDefaultCodePage);
  EXPECT_EQ(page == runpack::kUtf8CodePage, GetParam().codePage == 0);
  EXPECT_TRUE(runpack::FindProblems(d, page).empty());
  for (const runpack::StoredEntry& e : d.entries) {
    const std::string name = runpack::StoredNameToUtf8(e.name, page);
    if (name == "readme.txt") {
      EXPECT_EQ(e.header.FileDateTime, runpack::ToDosDateTime(kEpoch).value);
    }
    if (name == "ro.txt") {
      EXPECT_EQ(e.header.FileAttributes, 0x23u) << "read-only, then hidden by the rule";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(CodePages, WineBuild,
                         ::testing::Values(Names{"1252",
                                                 1252,
                                                 {"caf\xC3\xA9/r\xC3\xA9sum\xC3\xA9.txt",
                                                  "\xC3\x9C"
                                                  "ber.dll"},
                                                 "bin/App.exe"},
                                           // 乗 is 0x81 0x5C in GBK: its trail byte is a backslash
                                           Names{"936",
                                                 936,
                                                 {"\xE4\xB9\x97/\xE4\xB8\x80.exe", "\xE6\x96\x87\xE4\xBB\xB6.txt"},
                                                 "\xE4\xB9\x97/\xE4\xB8\x80.exe"},
                                           // Latin, Cyrillic, CJK and an emoji: UTF-8 names, on either host.
                                           Names{"UTF-8",
                                                 0,
                                                 {"caf\xC3\xA9.txt", "\xD0\x94\xD0\xBE\xD0\xBC/\xD1\x84.txt",
                                                  "\xE6\x95\xB0/\xE6\x96\x87.txt", "\xF0\x9F\x98\x80.txt"},
                                                 "bin/App.exe"}));

// Windows' conversion would store a look-alike (A.exe for Ā.exe) where the
// code page has no form for a character; both packers refuse the name instead.
TEST_F(WineTest, ANameTheCodePageCannotHoldIsRefusedAsOnTheHost) {
  for (const char* name : {"\xC4\x80.exe", "\xEF\xBC\xA1.exe"}) {  // Ā, and a full-width A
    SCOPED_TRACE(name);
    // The name from the previous round has to go, or the second build would fail over the first
    // name.
    fs::remove_all(dir / "in");
    packtest::WriteFileText(dir / "in" / name, "x");
    // Taken once the input exists and before either packer runs, so the comparison at the end also
    // catches a leftover temporary file.
    const std::vector<std::string> before = packtest::Snapshot(dir);
    const std::vector<std::string> args{"build", "-o", "out.exe", "--run", name, "--codepage", "1252", "in"};
    const CliResult h = Host(args), w = Windows(args);
    EXPECT_EQ(h.status, 1) << h.err;
    EXPECT_EQ(w.status, 1) << w.out << w.err;
    EXPECT_NE(w.err.find("has no form in code page 1252"), std::string::npos) << w.err;
    // The same words after the path, which each system spells with its own separator.
    const auto reason = [](const std::string& err) { return err.substr(std::min(err.find(": name "), err.size())); };
    // If ": name " is absent, find returns npos and std::min turns it into the length, so the
    // reason is an empty string instead of an exception from substr.
    EXPECT_EQ(reason(w.err), reason(h.err));
    EXPECT_EQ(packtest::Snapshot(dir), before) << "no output";
  }
}

TEST_F(WineTest, ListAndVerifyAgreeWithTheHost) {
  MakeInputs({"caf\xC3\xA9.txt"});
  ASSERT_EQ(Host({"build", "-o", "app.exe", "--run", "bin/App.exe", "in"}).status, 0);
  Bytes signedFile = packtest::ReadFileBytes(dir / "app.exe");
  // Forty bytes behind the payload stand for a signature appended later; verify must mention them
  // and still exit with 0.
  signedFile.insert(signedFile.end(), 40, 0x55);
  packtest::WriteFileBytes(dir / "signed.exe", signedFile);

  // The first element names its type because a range of bare braces gives the compiler nothing to
  // deduce the list's element type from.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list", "app.exe"}, {"list", "--json", "app.exe"}, {"verify", "signed.exe"}}) {
    SCOPED_TRACE(args[0] + " " + args.back());
    const CliResult h = Host(args), w = Windows(args);
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.out, h.out);
    EXPECT_EQ(w.err, h.err);
  }
  EXPECT_NE(Windows({"verify", "signed.exe"}).out.find("40 bytes after the payload"), std::string::npos);

  Bytes damaged = packtest::ReadFileBytes(dir / "app.exe");
  const runpack::Distributable d = runpack::ReadDistributable(dir / "app.exe");
  // The message expected below says "entry 1", so the damaged entry must really be the first one.
  ASSERT_EQ(d.entries[0].name, "bin\\App.exe");
  // Byte 1000 lies well inside the 3 MiB of App.exe, so only data changes and the header and name
  // still read correctly.
  damaged[d.entries[0].dataOffset + 1000] ^= 0x20;
  packtest::WriteFileBytes(dir / "damaged.exe", damaged);
  const CliResult w = Windows({"verify", "damaged.exe"});
  EXPECT_EQ(w.status, 1);
  EXPECT_NE(w.err.find("runpack: error: damaged.exe: entry 1 at offset " + std::to_string(d.entries[0].offset) +
                       " (\"bin\\App.exe\"): checksum mismatch"),
            std::string::npos)
      << w.err;
}

TEST_F(WineTest, ExtractGivesBackWhatWasPacked) {
  MakeInputs({"caf\xC3\xA9/r\xC3\xA9sum\xC3\xA9.txt"});
  // Moves the time from after SOURCE_DATE_EPOCH to before it, so the build keeps it instead of
  // capping it, and the value can be checked after extraction.
  packtest::SetModified(dir / "in" / "readme.txt", kJune2021 + 100);
  ASSERT_EQ(Host({"build", "-o", "app.exe", "--run", "bin/App.exe", "in"}).status, 0);
  const CliResult w = Windows({"extract", "app.exe", "out"});
  ASSERT_EQ(w.status, 0) << w.err;
  std::uintmax_t files = 0, bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir / "in"))
    if (e.is_regular_file()) ++files, bytes += e.file_size();
  EXPECT_EQ(w.out,
            "runpack: extracted " + std::to_string(files) + " files, " + std::to_string(bytes) + " bytes, into out\n");
  EXPECT_EQ(packtest::Snapshot(dir / "out"), packtest::Snapshot(dir / "in"));
  struct stat st;
  ASSERT_EQ(stat((dir / "out" / "readme.txt").c_str(), &st), 0);
  // Rounded down to an even second as DOS times require: 1623752531 comes back as 1623752530.
  EXPECT_EQ(st.st_mtim.tv_sec, (kJune2021 + 100) / 2 * 2);
  ASSERT_EQ(stat((dir / "out" / "ro.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u) << "read-only comes back as no write permission";

  // The folder is now full, so a second run without --force must refuse and leave it exactly as it
  // was.
  const std::vector<std::string> before = packtest::Snapshot(dir);
  const CliResult again = Windows({"extract", "app.exe", "out"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("out: is not empty; give --force"), std::string::npos) << again.err;
  EXPECT_EQ(packtest::Snapshot(dir), before);
}

// Into a folder that holds files (moved in one by one, through the folders
// held open) and into an empty one (replaced by the whole folder), as on the
// host; a link to a folder outside is never written through.
TEST_F(WineTest, ExtractIntoFoldersThatExistAsTheHostDoes) {
  Bytes file = packtest::Pack({packtest::E("sub\\a.txt", "a", true), packtest::E("sub\\deeper\\b.txt", "b"),
                               packtest::E("top.txt", "top")});
  packtest::WriteFileBytes(dir / "app.exe", file);
  for (const char* side : {"host", "windows"}) {
    packtest::WriteFileText(dir / side / "keep.txt", "mine");
    packtest::WriteFileText(dir / side / "sub" / "a.txt", "old");
    fs::create_directories(dir / (std::string(side) + "-empty"));
  }
  const CliResult h = Host({"extract", "-q", "--force", "app.exe", "host"});
  ASSERT_EQ(h.status, 0) << h.err;
  const CliResult w = Windows({"extract", "-q", "--force", "app.exe", "windows"});
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(packtest::Snapshot(dir / "windows"), packtest::Snapshot(dir / "host"));
  EXPECT_EQ(Windows({"extract", "-q", "app.exe", "windows-empty"}).status, 0);
  EXPECT_EQ(Host({"extract", "-q", "app.exe", "host-empty"}).status, 0);
  EXPECT_EQ(packtest::Snapshot(dir / "windows-empty"), packtest::Snapshot(dir / "host-empty"));

  fs::create_directories(dir / "outside");
  fs::remove_all(dir / "windows" / "sub");
  fs::create_directory_symlink(dir / "outside", dir / "windows" / "sub");
  const std::vector<std::string> before = packtest::Snapshot(dir);
  const CliResult linked = Windows({"extract", "-q", "--force", "app.exe", "windows"});
  EXPECT_EQ(linked.status, 1);
  EXPECT_NE(linked.err.find("sub: is a symbolic link; runpack does not write through links"), std::string::npos)
      << linked.err;
  EXPECT_EQ(packtest::Snapshot(dir), before);
}

// Windows would open a device for "CON" and drop a trailing dot: its
// runpack.exe refuses what this machine's extracts with a warning.
TEST_F(WineTest, ExtractRefusesNamesWindowsCannotHold) {
  for (const char* name : {"sub\\CON.txt", "trailing."}) {
    SCOPED_TRACE(name);
    runpack::Entry run, odd;
    run.name = "a.exe";
    run.data = {1};
    run.run = true;
    odd.name = name;
    odd.data = {2};
    Bytes file = packtest::MakeStub();
    // The payload is encoded directly and put behind the test stub, so the odd name gets into the
    // file without a build having to accept it.
    const Bytes p = runpack::EncodePayload({run, odd});
    file.insert(file.end(), p.begin(), p.end());
    packtest::WriteFileBytes(dir / "odd.exe", file);
    const std::vector<std::string> before = packtest::Snapshot(dir);
    const CliResult w = Windows({"extract", "odd.exe", "out"});
    EXPECT_EQ(w.status, 1);
    // a.exe takes 17 + 5 + 1 + 4 = 27 bytes, so the odd entry starts at 1024 + 27 = 1051.
    EXPECT_NE(w.err.find("runpack: error: odd.exe: entry 2 at offset 1051"), std::string::npos) << w.err;
    EXPECT_NE(w.err.find("; nothing was extracted"), std::string::npos) << w.err;
    // The first entry has a good name, yet it is not written either: the names are checked before
    // anything is extracted.
    EXPECT_EQ(packtest::Snapshot(dir), before);
    // Runs second because it does create the folder; the Windows run before it must find none. The
    // folder is removed afterwards so the next name starts from the same state.
    const CliResult h = Host({"extract", "odd.exe", "out"});
    EXPECT_EQ(h.status, 0) << h.err;
    EXPECT_NE(h.err.find("runpack: warning: odd.exe: entry 2 at offset 1051"), std::string::npos) << h.err;
    fs::remove_all(dir / "out");
  }
}

// Output is compared whole, so neither packer may print its own path or an ".exe" in its help and
// usage errors. The calls include a flag given a value, a cluster whose last option lacks its
// value, and a missing operand.
TEST_F(WineTest, HelpAndUsageErrorsAreTheHostsToo) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                               {"build", "--help"},
                                               {"list", "--help"},
                                               {"verify", "--help"},
                                               {"extract", "--help"},
                                               {"--version"},
                                               {"help", "extract"},
                                               {"build", "--bogus"},
                                               {"build", "-qz"},
                                               {"build", "--run", "a", "-qo"},
                                               {"list", "--json=1", "x"},
                                               {"extract", "only-one"}}) {
    SCOPED_TRACE(args[0]);
    const CliResult h = Host(args), w = Windows(args);
    EXPECT_EQ(w.status, h.status);
    EXPECT_EQ(w.out, h.out);
    EXPECT_EQ(w.err, h.err);
  }
}

TEST_F(WineTest, WritesToStandardOutputAndExcludesAsTheHostDoes) {
  MakeInputs({});
  packtest::WriteFileText(dir / "in" / "debug.pdb", "symbols");
  // In "-qo" the o takes the next argument as its value, and "-" means standard output. The -q
  // keeps the summary line from mixing with the file's bytes.
  const std::vector<std::string> args{"build", "-qo", "-", "--run", "readme.txt", "--exclude", "*.pdb", "in"};
  const CliResult h = Host(args), w = Windows(args);
  ASSERT_EQ(h.status, 0) << h.err;
  ASSERT_EQ(w.status, 0) << w.err;
  // App.exe alone is larger than 3 MiB and is stored uncompressed, so less than that would be a
  // truncated stream.
  EXPECT_GT(h.out.size(), 3u << 20);
  // Equality also shows that the Windows program writes in binary mode: in text mode each 0x0A
  // would gain a 0x0D before it.
  EXPECT_TRUE(h.out == w.out) << "the same bytes on standard output";
  EXPECT_EQ(w.err, h.err);
}

TEST_F(WineTest, TheNulDeviceIsWrittenStraight) {
  packtest::WriteFileText(dir / "in" / "a.exe", "x");
  const CliResult w = Windows({"build", "-q", "-o", "NUL", "--run", "a.exe", "in"});
  EXPECT_EQ(w.status, 0) << w.err;
  // NUL is a device, so the usual result of a build, a file in the folder, must not appear under
  // that or a temporary name.
  EXPECT_EQ(packtest::FolderContents(dir), (std::vector<std::string>{"in"})) << "no file, no temporary file";
}

TEST_F(WineTest, ALinkIsWrittenThrough) {
  packtest::WriteFileText(dir / "in" / "a.exe", "x");
  packtest::WriteFileText(dir / "real" / "out.exe", "older");
  // The target is relative to the folder of the link, not to the one the packer is started in.
  fs::create_symlink("real/out.exe", dir / "link.exe");
  const CliResult w = Windows({"build", "-q", "-o", "link.exe", "--run", "a.exe", "in"});
  EXPECT_EQ(w.status, 0) << w.err;
  // Replacing the output by renaming a new file over it would turn the link into a regular file
  // and leave the older contents in real/out.exe.
  EXPECT_TRUE(fs::is_symlink(dir / "link.exe"));
  EXPECT_EQ(runpack::ReadDistributable(dir / "real" / "out.exe").entries.size(), 1u);
  EXPECT_EQ(packtest::FolderContents(dir / "real"), (std::vector<std::string>{"out.exe"}));
}

// A temporary file whose build's process is gone is removed once it is a
// minute old: before that its build may only just have made it.
TEST_F(WineTest, StaleTemporaryOutputsAreRemovedOnlyWhenOld) {
  packtest::WriteFileText(dir / "in" / "a.exe", "x");
  const fs::path old = dir / ".out.exe.runpack-4000000-abcd", fresh = dir / ".out.exe.runpack-4000001-abcd";
  packtest::WriteFileText(old, "a killed build's");
  packtest::WriteFileText(fresh, "a build's that has just begun");
  packtest::SetModified(old, std::int64_t(time(nullptr)) - 120);
  const CliResult w = Windows({"build", "-q", "-o", "out.exe", "--run", "a.exe", "in"});
  EXPECT_EQ(w.status, 0) << w.err;
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(fresh));
}

// The same zlib on both sides: the same blocks, whatever the cores of each.
TEST_F(WineTest, ACompressedBuildIsTheHostsBytesBehindTheInflatingStub) {
  MakeInputs({});
  std::string text;
  // About 54000 lines are needed, so i * 7919 stays near 431 million and fits an int. As 7919
  // shares no factor with 1000, the numbers run through all 1000 values before they repeat: 0,
  // 919, 838 and so on.
  for (int i = 0; text.size() < 1300000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the manual\r\n";
  packtest::WriteFileText(dir / "in" / "manual.txt", text);
  // Written after MakeInputs, so it would otherwise carry the present time.
  packtest::SetModified(dir / "in" / "manual.txt", kJune2021);
  const CliResult h = Host({"build", "-q", "--compress", "-o", "host.exe", "--run", "bin/App.exe", "in"});
  ASSERT_EQ(h.status, 0) << h.err;
  const CliResult w = Windows({"build", "-q", "--compress", "-o", "windows.exe", "--run", "bin/App.exe", "in"});
  ASSERT_EQ(w.status, 0) << w.out << w.err;
  const Bytes a = packtest::ReadFileBytes(dir / "host.exe"), b = packtest::ReadFileBytes(dir / "windows.exe");
  EXPECT_TRUE(a == b) << "the two builds differ";
  const Bytes stub =
      packtest::ReadFileBytes(fs::path(RUNPACK_STUB_EXE).parent_path() / "runpack-inflating-stub.exe");
  const runpack::Distributable d0 = runpack::ReadDistributable(dir / "windows.exe");
  ASSERT_TRUE(d0.image);
  // The image checksum covers what follows the stub, so that field differs from the stub's own and
  // is left out of the comparison.
  EXPECT_EQ(packtest::HeadWithoutChecksum(b, stub), stub);
  EXPECT_EQ(d0.image->storedChecksum, d0.image->computedChecksum) << "the image checksum covers the blocks";
  EXPECT_TRUE(d0.compressed);
  EXPECT_TRUE(runpack::FindProblems(d0, runpack::kDefaultCodePage).empty());
  EXPECT_EQ(Windows({"verify", "windows.exe"}).status, 0);
}

// The resources rebuilt, from the program and from every option, and the image
// checksum: the same bytes from both packers.
TEST_F(WineTest, ResourcesComeOutTheSameAsOnTheHost) {
  MakeInputs({});
  fs::copy_file(RUNPACK_HELLO_EXE, dir / "in" / "bin" / "hello.exe");
  packtest::WriteFileBytes(dir / "icon.ico", packtest::SampleIco());
  // The first variant gives no resource options and runs a real program. The second sets them by
  // hand, with a check mark that code page 1252 lacks, so arguments must reach the Windows program
  // intact. In the third the run target is noise, and the icon comes from another executable.
  const std::vector<std::vector<std::string>> variants = {
      {"--run", "bin/hello.exe"},
      {"--run", "bin/hello.exe", "--icon", "icon.ico", "--version-info", "FileVersion=7.8.9",
       "--version-info", "ProductName=Caf\xC3\xA9 \xE2\x9C\x93", "--credit", "caf\xC3\xA9", "--require-admin"},
      {"--run", "bin/App.exe", "--stub-resources", "--icon", "in/bin/hello.exe", "--version-info", "Comments=x"},
  };
  for (const std::vector<std::string>& variant : variants) {
    SCOPED_TRACE(variant.back());
    std::vector<std::string> host{"build", "-q", "-o", "host.exe", "in"}, windows{"build", "-q", "-o", "windows.exe", "in"};
    host.insert(host.end(), variant.begin(), variant.end());
    windows.insert(windows.end(), variant.begin(), variant.end());
    const CliResult h = Host(host), w = Windows(windows);
    ASSERT_EQ(h.status, 0) << h.err;
    ASSERT_EQ(w.status, 0) << w.out << w.err;
    const Bytes a = packtest::ReadFileBytes(dir / "host.exe"), b = packtest::ReadFileBytes(dir / "windows.exe");
    EXPECT_TRUE(a == b) << "the two builds differ";
    const runpack::Distributable d = runpack::ReadDistributable(dir / "windows.exe");
    ASSERT_TRUE(d.image);
    EXPECT_EQ(d.image->storedChecksum, d.image->computedChecksum);
  }
}

TEST_F(WineTest, EmbedsTheSameStub) {
  packtest::WriteFileText(dir / "in" / "a.exe", "x");
  // Options in their joined forms: "-qoout.exe" is -q and then -o with the value out.exe, and
  // --run takes its value after the equals sign.
  ASSERT_EQ(Windows({"build", "-qoout.exe", "--run=a.exe", "in"}).status, 0);
  const Bytes out = packtest::ReadFileBytes(dir / "out.exe"), stub = packtest::ReadFileBytes(RUNPACK_STUB_EXE);
  ASSERT_GT(out.size(), stub.size());
  EXPECT_EQ(packtest::HeadWithoutChecksum(out, stub), stub);
  // The run target is the single letter x and no resource option is given, so the stub keeps its
  // size and the payload starts right behind it.
  EXPECT_EQ(runpack::ReadDistributable(dir / "out.exe").payloadStart, stub.size());
}

}  // namespace
