// Every operation of a clean run failing in turn, by its index in the run:
// the table of cases is the call log of a clean run, and each row's expected
// ending follows from the operation that fails there.
#include "tests/unit/test_support.h"

#include "archive/archive.h"

#include <tuple>

using namespace testing_support;

namespace {

constexpr uint32_t kInjected = 1117;  // "The request could not be performed because of an I/O device error."
constexpr uint32_t kChildExit = 7;
const std::u16string kWideTemp = u"C:\\TEMP\\\u674E\\";

struct Ending {
  bool box;
  std::string subject;
  uint32_t code;
  uint32_t exit;
};

std::string WithoutTrailingBackslash(std::string s) {
  if (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

std::string SizeText(int64_t bytes) {
  Text t{};
  FormatSize(bytes, t);
  std::string s = TextBytes(t);
  TextRelease(t);
  return s;
}

// Run once per personality: the windowed one reports in a box, the console
// one on standard error (a file here).
// Each personality with a stored and with a compressed payload (the first entry
// then two deflate blocks, the others stored as they are), each of them running
// the packed program or, through a launch record, a system program that gets
// a template, and each with ANSI names or with UTF-8 ones (Cyrillic and CJK).
class FaultTableTest : public StubTest, public ::testing::WithParamInterface<std::tuple<bool, bool, bool, bool>> {
 protected:
  void SetUp() override {
    StubTest::SetUp();
    console = std::get<0>(GetParam());
    systemProgram = std::get<2>(GetParam());
    utf8Names = std::get<3>(GetParam());
    const std::string program = utf8Names ? "bin\\\xD0\xB8\xD0\xB3\xD1\x80\xD0\xB0.exe" : "bin\\a.exe";
    const std::string data = utf8Names ? "bin\\\xE6\x95\xB0\xE6\x8D\xAE\\b.txt" : "bin\\data\\b.txt";
    const std::vector<runpack::Entry> entries = {MakeEntry(program, std::string(600000, 'a'), !systemProgram),
                                                 MakeEntry(data, "b", false, 0x21), MakeEntry("c.txt", "c")};
    const runpack::LaunchOptions launch{.arguments = "/c \"%D\\" + program + "\" %*", .runSystem = "{system}\\cmd.exe"};
    const bool compressed = std::get<1>(GetParam());
    file = systemProgram || utf8Names ? LaunchDistributable(systemProgram ? launch : runpack::LaunchOptions{}, entries,
                                                            compressed, utf8Names)
           : compressed ? CompressedDistributable(entries)
                        : Distributable(entries);
    Prepare();
    RunWith(file);
    calls = fake::Sys().calls;
    totalBytes = TotalBytes;
    target = TextBytes(RunTarget);
  }
  // The run also takes the temporary folder by its short form (its name is outside the
  // code page, and the folder has to be made; with UTF-8 texts the long one does) and finds
  // the first working-folder name taken, so that those calls have rows too.
  void Prepare() {
    if (console) {
      fake::Sys().imageSubsystem = 3;
      fake::Sys().standardError = fake::Stream::kFile;
    }
    fake::Sys().wideTempPath = kWideTemp;
    fake::Sys().shortPaths[kWideTemp] = u"C:\\TEMP\\4E8C~1\\";
    fake::Sys().faults.push_back({"CreatePrivateDirectory", 2, 183});  // the first is the missing level above
    fake::Sys().childExitCode = kChildExit;
    fake::PutFile("C:\\windows\\system32\\cmd.exe", "MZ");
    fake::Sys().messages[kInjected] = "The request could not be performed because of an I/O device error.\r\n";
  }

  // What a run must end with when call index fails (or, with shortMove, moves one byte fewer).
  Ending Expected(size_t index, bool shortMove) {
    const fake::Call& c = calls[index];
    const std::string& op = c.op;
    Ending clean{false, "", 0, kChildExit};
    auto entryPath = [&] { return c.detail.substr(0, c.detail.rfind(' ')); };
    if (op == "OpenSelfFile" || op == "SeekFile" || op == "GetFilePosition" || op == "GetFileSize")
      return {true, kSelf, kInjected, 0xFFFFFFFF};
    if (op == "ReadFile") return {true, kSelf, shortMove ? 193u : kInjected, 0xFFFFFFFF};
    if (op == "WriteFile") return {true, entryPath(), shortMove ? 29u : kInjected, 0xFFFFFFFF};
    bool workFolder = op == "CreatePrivateDirectory" && c.detail.find("~sfx") != std::string::npos;
    if (op == "CreateOutputFile" || workFolder || op == "ShellExecute") return {true, c.detail, kInjected, 0xFFFFFFFF};
    if (op == "SetEnvironmentVariable") return {true, kSelf, kInjected, 0xFFFFFFFF};
    if (op == "CloseHandle")  // the stub's own file or an entry file; a process handle's close is not looked at
      return c.detail.empty() ? clean : Ending{true, kSelf, kInjected, 0xFFFFFFFF};
    // A level above the working folder that is not made, or an existing one that cannot be
    // asked (so it is made again, which fails): the working folder then cannot be made.
    const size_t firstName = IndexOf("CreatePrivateDirectory", "~sfx");
    bool aboveWorkFolder = index < firstName;
    if (aboveWorkFolder && (op == "CreatePrivateDirectory" || (op == "GetFileAttributes" && c.detail.find("(missing)") == std::string::npos)))
      return {true, calls[firstName + 2].detail, 3, 0xFFFFFFFF};  // the first name is taken
    if (op == "CreateDirectory") {  // the entry's file then cannot be created
      for (size_t next = index + 1; next < calls.size(); ++next)
        if (calls[next].op == "CreateOutputFile") return {true, calls[next].detail, 3, 0xFFFFFFFF};
    }
    // The launch's paths, in the working folder: the start cannot be made. A system
    // program's path is only turned into ANSI for the messages, by its short form then.
    if (op == "WidenText" && index > IndexOf("CloseHandle", kSelf))
      return c.detail.find("~sfx") == std::string::npos ? clean : Ending{true, target, kInjected, 0xFFFFFFFF};
    if (op == "GetSystemFolder") return {true, kSelf, kInjected, 0xFFFFFFFF};  // where the system program is
    if (op == "CreateProcess") return {true, target, kInjected, 0xFFFFFFFF};
    if (op == "AllocateMemory" || op == "ReallocateMemory") return {true, kSelf, 8, 0xFFFFFFFF};
    if (op == "GetFreeBytes")
      return {true, "C:\\   (-1 B<" + SizeText(totalBytes) + ")", 112, 0xFFFFFFFF};
    if (op == "GetModuleFileName" && index > IndexOf("OpenSelfFile")) return clean;  // RUNPACK_EXE is left out
    if (op == "GetModuleFileName") return {true, kSelf, 2, 0xFFFFFFFF};  // an empty path cannot be opened
    // What the first entry's file was given as it was made: the attributes are then set whatever they are.
    if (op == "GetFileAttributes" && c.detail == IndexedDetail(IndexOf("CreateOutputFile"))) return clean;
    // A folder above an entry's folder that exists but cannot be asked is made again,
    // which fails, so the levels below it and then the entry's file cannot be made.
    if (op == "GetFileAttributes" && c.detail.find("(missing)") == std::string::npos && index > firstName)
      for (size_t next = index + 1; next < calls.size(); ++next)
        if (calls[next].op == "CreateOutputFile") {
          const std::string& path = calls[next].detail;
          bool entrysOwnFolder = path.substr(0, path.rfind('\\')) == c.detail;
          return entrysOwnFolder ? clean : Ending{true, path, 3, 0xFFFFFFFF};
        }
    if (op == "GetTempPath") return {true, kSelf, kInjected, 0xFFFFFFFF};
    // The temporary path's conversions: the path itself is not exact, so a failure before
    // its short form is asked changes nothing, and one from there on leaves no exact form.
    if ((op == "NarrowText" || op == "WidenText" || op == "GetShortPathName") && index < firstName)
      return index < IndexOf("GetShortPathName") ? clean : Ending{true, "C:\\TEMP\\?\\", 1113, 0xFFFFFFFF};
    if (op == "GetExitCodeProcess") return {false, "", 0, 0};
    return clean;  // cosmetic and clean-up operations are not looked at
  }

  std::string IndexedDetail(size_t index) { return index < calls.size() ? calls[index].detail : ""; }

  size_t IndexOf(const std::string& op, const std::string& detail = "") {
    for (size_t i = 0; i < calls.size(); ++i)
      if (calls[i].op == op && calls[i].detail.find(detail) != std::string::npos) return i;
    return calls.size();
  }

  std::string target;  // RunTarget of the clean run
  // How the program is started: a console run starts a PE program itself.
  const char* StartOp() const { return console ? "CreateProcess" : "ShellExecute"; }
  bool console = false, systemProgram = false, utf8Names = false;
  std::string file;
  std::vector<fake::Call> calls;
  int32_t totalBytes = 0;
};

TEST_P(FaultTableTest, EveryCallFailingInTurnEndsAsItsOperationDictates) {
  ASSERT_GT(calls.size(), 100u);
  std::map<std::string, int> rowsPerOp;
  for (bool shortMove : {false, true}) {
    for (size_t index = 0; index < calls.size(); ++index) {
      if (shortMove && calls[index].op != "ReadFile" && calls[index].op != "WriteFile") continue;
      Ending expected = Expected(index, shortMove);
      fake::Reset();
      Prepare();
      fake::Sys().failCallIndex = int64_t(index);
      fake::Sys().failCallError = kInjected;
      fake::Sys().failCallShort = shortMove;
      uint32_t exit = RunWith(file);
      std::string row = std::to_string(index) + " " + calls[index].op + " " + calls[index].detail + (shortMove ? " (short)" : "");
      ++rowsPerOp[calls[index].op];
      ASSERT_EQ(fake::Sys().calls.size() > index ? fake::Sys().calls[index].op : "", calls[index].op) << row;
      EXPECT_EQ(exit, expected.exit) << row;
      if (console) {
        EXPECT_TRUE(fake::Sys().boxes.empty()) << row;
        EXPECT_EQ(fake::Sys().errorFileBytes, expected.box ? LineFor(expected.subject, expected.code) : "") << row;
      } else {
        ASSERT_EQ(fake::Sys().boxes.size(), expected.box ? 1u : 0u) << row;
        if (expected.box) EXPECT_EQ(fake::Sys().boxes[0].text, MessageFor(expected.subject, expected.code)) << row;
      }
      // A folder made above the working folder is removed once, without the working folder's retries.
      bool madeAbove = calls[index].op == "RemoveDirectory" && index > IndexOf(StartOp()) &&
                       calls[index].detail.find("~sfx") == std::string::npos;
      EXPECT_EQ(LeftInTemp(), madeAbove ? std::vector<std::string>{calls[index].detail} : std::vector<std::string>{}) << row;
      EXPECT_LE(fake::Sys().openFiles.size(), exit == 0xFFFFFFFF ? 1u : 0u) << row << ": only the stub's own file";
      EXPECT_EQ(fake::Sys().launches.size(), expected.exit == 0xFFFFFFFF ? 0u : 1u) << row;
    }
  }
  for (const char* op : {"ReadFile", "WriteFile", "CreateOutputFile", "CloseHandle", "CreateDirectory", "DeleteFile",
                         "RemoveDirectory", "SetFileAttributes", "SetLastWriteTime", "GetFreeBytes",
                         "GetModuleFileName", "NarrowText", "WidenText", "RandomNumber", "GetTempPath",
                         "SetEnvironmentVariable", "GetCurrentFolder", "IsElevated", "GetEnvironmentVariable", StartOp()})
    EXPECT_GT(rowsPerOp[op], 0) << op << " never ran in the clean run";
  // In UTF-8 the temporary folder's own name is exact.
  EXPECT_EQ(rowsPerOp.count("GetShortPathName"), utf8Names ? 0u : 1u);
  EXPECT_EQ(rowsPerOp.count("UseUtf8Texts"), utf8Names ? 1u : 0u);
  EXPECT_EQ(rowsPerOp.count("GetSystemFolder"), systemProgram ? 1u : 0u);
  EXPECT_EQ(rowsPerOp.count("CreateWindow"), console ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(BothPersonalities, FaultTableTest,
                         ::testing::Combine(::testing::Values(false, true), ::testing::Values(false, true),
                                            ::testing::Values(false, true), ::testing::Values(false, true)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Console" : "Windowed") +
                                  (std::get<1>(info.param) ? "Compressed" : "Stored") +
                                  (std::get<2>(info.param) ? "SystemProgram" : "") +
                                  (std::get<3>(info.param) ? "Utf8Names" : "");
                         });

}  // namespace
