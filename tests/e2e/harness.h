// What the end-to-end tests share: writing distributables, running them under Wine through
// e2e-runner.exe, and reading what the runner and the probe wrote down.
//
// The Wine prefixes, the Xvfb displays and the locales come from the ctest fixture
// (fixture.sh); each test works in a folder of its own below the fixture's run/ folder, so
// tests can run in parallel.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pack/packer.h"

namespace e2e {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// Places and files.

fs::path StateDir();      // the fixture's folder
fs::path WindowsBin();    // the cross-built programs: stub, runner, probe, hello
fs::path StubExe();
fs::path PackerExe();     // the host's `runpack`
fs::path ArtifactsDir();  // kept after the run (screenshots)
fs::path SourceDir();     // tests/e2e in the source tree

// The Windows name Wine gives a Unix path: Z: and backslashes.
std::string WindowsPath(const fs::path& path);
// The Unix path of a Windows path on C: (in prefix-main) or Z:; empty for any other.
fs::path UnixPath(const std::string& windows);

Bytes ReadBytes(const fs::path& path);
void WriteBytes(const fs::path& path, const Bytes& bytes);
Bytes BytesOf(const std::string& text);

// FNV-1a 64 in 16 upper-case hex digits, as the probe reports it.
std::string Fnv1a64(const Bytes& bytes);

// Everything below folder, as relative paths with '/', sorted; empty when folder is.
std::vector<std::string> ListTree(const fs::path& folder);

// ---------------------------------------------------------------------------
// Distributables.

// The stub of a build without a launch record; for a payload with one, the one that reads it.
Bytes StubBytes();
Bytes LaunchStubBytes();
// The stub made a console program (subsystem 3), as `runpack build --console` makes it.
Bytes ConsoleStubBytes();
enum class Personality { kWindowed, kConsole };
// The stub followed by exactly these payload bytes.
void WriteExe(const fs::path& path, const Bytes& payload, Personality personality = Personality::kWindowed);
// This stub followed by the payload.
void WriteExe(const fs::path& path, Bytes stub, const Bytes& payload);
// The stub followed by the payload of these entries.
void WriteExe(const fs::path& path, const std::vector<runpack::Entry>& entries,
              Personality personality = Personality::kWindowed);
// An entry holding one of the cross-built programs (e2e-probe.exe, hello.exe, ...).
runpack::Entry ProgramEntry(const std::string& program, const std::string& name, bool run = true);

// A DOS date and time (local time) as the payload stores it.
std::uint32_t DosDateTime(int year, int month, int day, int hour, int minute, int second);
// The FILETIME (100 ns since 1601) of that date and time taken as UTC.
std::uint64_t FileTimeAsUtc(int year, int month, int day, int hour, int minute, int second);

// ---------------------------------------------------------------------------
// The test's own folder: run/<Suite>.<Test>/, made empty, with temp/ as the stub's TEMP.

class TestFolder {
 public:
  TestFolder();
  // run/<Suite>.<Test>/<part>/, for a test that runs several distributables at once.
  explicit TestFolder(const std::string& part);
  const fs::path& Root() const { return root_; }
  const fs::path& Temp() const { return temp_; }
  fs::path operator/(const std::string& name) const { return root_ / name; }

 private:
  fs::path root_, temp_;
};

// ---------------------------------------------------------------------------
// Running.

enum class Prefix { kMain, kExclusive };

struct RunOptions {
  // The raw command line is the distributable's Windows path in double quotes followed by
  // these bytes exactly (quote the arguments yourself).
  std::string arguments;
  // The stub's TEMP (a Windows path); when empty, the test folder's temp/.
  std::string temp;
  // What the probe exits with (RUNPACK_PROBE_EXIT); unset: 0.
  std::optional<std::string> probeExit;
  // LANG for Wine: its default language, code page and decimal separator. Any other than
  // C.UTF-8 only in Prefix::kExclusive (see fixture.sh).
  std::string lang = "C.UTF-8";
  std::string tz = "UTC";
  Prefix prefix = Prefix::kMain;
  // Keep the first message box up, moved out of the way of the progress window, until
  // ReleaseBox (used with WaitForBox).
  bool holdBox = false;
  // RUNPACK_E2E_ANY_PROCESS=job: boxes of programs the stub starts are answered too.
  bool answerLaunchedBoxes = false;
  // How long the runner lets the run take before it kills it.
  int timeoutMs = 60000;
  // Further variables for the Wine processes (the probe inherits them), e.g. RUNPACK_PROBE_SLEEP_MS.
  std::vector<std::pair<std::string, std::string>> environment;
  // The distributable starts with the runner's linked token, not elevated, as an ordinary
  // start under UAC (under Wine every process is elevated otherwise).
  bool limitedToken = false;
  // The distributable's Windows path on the command line, when not WindowsPath(exe) (a path
  // through a drive letter, say).
  std::string windowsExe;
};

// key=value lines of the runner or the probe, unescaped; a key seen twice keeps its first value.
struct KeyValues {
  std::vector<std::pair<std::string, std::string>> lines;
  bool Has(const std::string& key) const;
  std::string operator[](const std::string& key) const;  // "" when missing
};
KeyValues ParseKeyValues(const std::string& text);
std::string Unescape(const std::string& value);

struct ProbeFile {
  std::string path;  // relative to the probe's folder, with backslashes
  std::uint64_t size = 0;
  std::uint32_t attributes = 0;
  std::uint64_t lastWrite = 0;  // FILETIME, UTC
  std::string hash;
};

struct ProbeReport {
  bool written = false;   // the probe wrote a report at all
  bool complete = false;  // ... and it ends with end=1
  KeyValues values;
  std::vector<ProbeFile> files;
  std::map<std::string, std::uint32_t> folders;  // relative path -> attributes
  const ProbeFile* File(const std::string& path) const;
};

// The arguments after argv[0] the probe split its command line into.
std::vector<std::string> Arguments(const ProbeReport& report);

struct RunResult {
  KeyValues values;  // the runner's result
  ProbeReport probe;
  std::string log;   // what wine printed
  std::uint32_t ExitCode() const;
  std::string operator[](const std::string& key) const { return values[key]; }
  // <TEMP>\~sfx<pid as 8 hex digits>, without the trailing backslash
  std::string WorkFolder(const std::string& temp) const;
};

// One run of a distributable through e2e-runner.exe, started at construction.
class WineRun {
 public:
  WineRun(const TestFolder& folder, const fs::path& exe, RunOptions options = {});
  ~WineRun();
  WineRun(const WineRun&) = delete;
  WineRun& operator=(const WineRun&) = delete;

  // With holdBox: true once the first box is up and moved (the stub is then waiting in it);
  // false when the run ended without one.
  bool WaitForBox();
  void ReleaseBox();
  // Waits for the end of the run and reads the results.
  RunResult Finish();

  std::string Temp() const { return temp_; }

 private:
  bool Ended();
  RunOptions options_;
  std::string temp_;
  fs::path result_, report_, ready_, release_, log_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool finished_ = false;
};

RunResult RunToEnd(const TestFolder& folder, const fs::path& exe, RunOptions options = {});

// The probe found the file name with exactly these bytes, attributes and last-write time
// (gtest expectations).
void ExpectProbeSawFile(const ProbeReport& report, const std::string& name, const Bytes& data,
                        std::uint32_t attributes, std::uint64_t lastWrite);

// The run ended in one box with the text of code 193 naming exe, exit code -1, nothing
// started and nothing left in temp (gtest expectations).
void ExpectRefusedAsDamaged(const RunResult& result, const fs::path& exe, const fs::path& temp);

// The progress window as the runner saw it: one window, 320 x 96 centred on the fixture's
// 1024 x 768 screen, a visible borderless tool popup without a title (gtest expectations).
void ExpectProgressWindowSeen(const RunResult& result);

// `wine EXE ARGUMENTS...` as a Unix shell starts it in cwd (prefix-main), with input as its
// standard input and its standard output and error caught in files of the folder.
struct ShellRun {
  int status = -1;  // wine's exit status: the low 8 bits of the exit code
  std::string out, err;
};
ShellRun RunFromShell(const TestFolder& folder, const fs::path& cwd, const fs::path& exe,
                      const std::vector<std::string>& arguments, const std::string& input,
                      const std::vector<std::pair<std::string, std::string>>& environment = {});

// Runs a host command with extra environment variables; returns its exit status (-1 when it
// could not run or was killed). Its output goes to log when given.
int RunCommand(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env = {},
               const fs::path& log = {});

// The Wine prefix and the ":N" display of the fixture.
fs::path PrefixDir(Prefix prefix);
std::string Display(Prefix prefix);

// ---------------------------------------------------------------------------
// Screenshots.

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
std::string ToString(const Rgb& colour);

struct Image {
  int width = 0, height = 0;
  Bytes rgb;  // width * height * 3
  Rgb At(int x, int y) const;
};

// The whole screen of the prefix's display, kept as png at path.
Image Screenshot(Prefix prefix, const fs::path& png);

}  // namespace e2e
