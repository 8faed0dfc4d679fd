#include "harness.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {

namespace {

// Generous bounds for a machine under load; a run normally takes well under a second.
constexpr int kBoxHoldMs = 30000;
constexpr auto kBoxWaitLimit = std::chrono::seconds(60);

// A file that cannot be opened reads as an empty string, unlike in ReadBytes, which throws. Finish
// relies on this: a run that wrote no result still yields a RunResult with its log.
std::string Text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The variables of ours and of Wine that the caller's environment must not leak into a run
// (a developer's LC_ALL would override the LANG a test chose, say).
bool Inherited(const std::string& entry) {
  // An entry ending in = drops one variable, one without it a whole family: LC_ covers LC_ALL and
  // LC_TIME. LANG= does not match LANGUAGE=, so both are listed.
  static const char* const dropped[] = {"LANG=", "LANGUAGE=", "LC_", "TZ=", "DISPLAY=", "WINE", "LOCPATH=", "RUNPACK_"};
  for (const char* prefix : dropped)
    if (entry.rfind(prefix, 0) == 0) return false;
  return true;
}

// Starts from the filtered environment of the test process and lets extra win over it. Within
// extra a later pair replaces an earlier one of the same name, so callers append their overrides
// last.
std::vector<std::string> Environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (Inherited(*e)) env.push_back(*e);
  for (const auto& [name, value] : extra) {
    // The = belongs to the match: replacing TZ must not remove TZDIR.
    std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.rfind(prefix, 0) == 0; });
    env.push_back(prefix + value);
  }
  return env;
}

// The pointers lead into the given strings, which must outlive them and stay unchanged. The null
// at the end is how posix_spawn finds the end of argv and of the environment.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Standard input comes from in (else nothing), standard output goes to log and standard
// error to err (else to log too).
pid_t Spawn(const std::vector<std::string>& argv, std::vector<std::string> env, const fs::path& log,
            const fs::path& cwd, const fs::path& in = {}, const fs::path& err = {}) {
  std::vector<std::string> args = argv;
  auto argp = Pointers(args);
  auto envp = Pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string inPath = in.empty() ? "/dev/null" : in.string();
  posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
  std::string logPath = log.empty() ? "/dev/null" : log.string();
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string errPath = err.string();
  // The file actions run in the order they were added, so descriptor 1 already is the log when 2
  // is made a copy of it. Sharing one open file keeps the two streams from overwriting each other.
  if (err.empty()) posix_spawn_file_actions_adddup2(&actions, 1, 2);
  else posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string dir = cwd.string();
  // Comes after the opens, so relative paths for in, log and err are resolved in the caller's
  // folder, not in cwd.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = -1;
  // posix_spawnp returns the error number itself; callers see just -1.
  int error = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

// Reaps the child, so it may be called once per pid. The result is the exit code, 0 to 255, or -1
// if a signal ended the child or the wait failed; a wait interrupted by a signal is repeated.
int WaitStatus(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// WINEDEBUG=-all silences Wine's own diagnostics, which would otherwise mix with the standard
// error that tests compare. The overrides ending in =d disable the menu builder and the .NET and
// HTML libraries, whose absence can make Wine offer an installation.
std::vector<std::pair<std::string, std::string>> WineEnvironment(Prefix prefix, const RunOptions& options) {
  std::vector<std::pair<std::string, std::string>> env = {
      {"WINEPREFIX", PrefixDir(prefix).string()},
      {"WINEDEBUG", "-all"},
      {"WINEDLLOVERRIDES", "winemenubuilder.exe=d;mscoree=d;mshtml=d"},
      {"DISPLAY", Display(prefix)},
      {"LANG", options.lang},
      {"TZ", options.tz},
      {"LOCPATH", (StateDir() / "locales").string()},
  };
  return env;
}

}  // namespace

// ---------------------------------------------------------------------------

fs::path StateDir() { return RUNPACK_E2E_STATE; }
fs::path WindowsBin() { return RUNPACK_E2E_WINDOWS_BIN; }
fs::path StubExe() { return RUNPACK_E2E_STUB; }
fs::path PackerExe() { return RUNPACK_E2E_PACKER; }
fs::path ArtifactsDir() { return RUNPACK_E2E_ARTIFACTS; }
fs::path SourceDir() { return RUNPACK_E2E_SOURCE_DIR; }

// Wine's drive Z: is by default the Unix root, so /tmp/a.exe becomes Z:\tmp\a.exe. The path is
// made absolute and normalised first because tests compare the result as text.
std::string WindowsPath(const fs::path& path) {
  std::string posix = fs::absolute(path).lexically_normal().string();
  std::string windows = "Z:";
  for (char c : posix) windows += c == '/' ? '\\' : c;
  return windows;
}

fs::path UnixPath(const std::string& windows) {
  if (windows.size() < 3 || windows[1] != ':' || windows[2] != '\\') return {};
  const char drive = char(windows[0] & ~0x20);
  if (drive != 'C' && drive != 'Z') return {};
  std::string rest = windows.substr(3);
  for (char& c : rest)
    if (c == '\\') c = '/';
  return drive == 'Z' ? fs::path("/") / rest : PrefixDir(Prefix::kMain) / "drive_c" / rest;
}

Bytes ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The 64-bit FNV-1a hash as 16 upper-case hex digits with leading zeros. ExpectProbeSawFile
// compares it as a string with the probe's, so padding and letter case matter. Empty data gives
// the start value, CBF29CE484222325.
std::string Fnv1a64(const Bytes& bytes) {
  std::uint64_t hash = 0xCBF29CE484222325ull;
  for (std::uint8_t b : bytes) {
    hash ^= b;
    hash *= 0x100000001B3ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(hash));
  return text;
}

// Lists folders as well as files, relative to folder and with forward slashes: a file x in d gives
// d and d/x. Sorting makes the result independent of directory order. A missing folder gives an
// empty list, not an exception.
std::vector<std::string> ListTree(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    found.push_back(fs::relative(it->path(), folder).generic_string());
  std::sort(found.begin(), found.end());
  return found;
}

Bytes StubBytes() { return ReadBytes(StubExe()); }
Bytes LaunchStubBytes() { return ReadBytes(WindowsBin() / "runpack-launch-stub.exe"); }

// The console personality is the same stub with one header field changed, so the tests need no
// second stub. An offset of 0 means the field was not found; writing there would overwrite the
// start of the file.
Bytes ConsoleStubBytes() {
  Bytes stub = StubBytes();
  std::uint64_t field = runpack::FindSubsystemField(stub);
  if (field == 0) throw std::runtime_error("the stub has no Subsystem field");
  payload::WriteU16(stub.data() + field, payload::kSubsystemConsole);
  return stub;
}

// The payload follows the stub's last byte directly, without padding. The other two overloads end
// here, after choosing the stub and encoding the entries.
void WriteExe(const fs::path& path, Bytes stub, const Bytes& payload) {
  stub.insert(stub.end(), payload.begin(), payload.end());
  WriteBytes(path, stub);
}

void WriteExe(const fs::path& path, const Bytes& payload, Personality personality) {
  WriteExe(path, personality == Personality::kConsole ? ConsoleStubBytes() : StubBytes(), payload);
}

void WriteExe(const fs::path& path, const std::vector<runpack::Entry>& entries, Personality personality) {
  WriteExe(path, runpack::EncodePayload(entries), personality);
}

runpack::Entry ProgramEntry(const std::string& program, const std::string& name, bool run) {
  runpack::Entry entry;
  entry.name = name;
  entry.data = ReadBytes(WindowsBin() / program);
  entry.fileDateTime = DosDateTime(2024, 1, 15, 12, 0, 0);
  entry.run = run;
  return entry;
}

// Packs the date into the high and the time into the low 16 bits, with years counted from 1980 and
// seconds halved, so an odd second is rounded down. 2024-01-15 12:00:00 gives date 44<<9 | 1<<5 |
// 15 = 0x582F and time 12<<11 = 0x6000, together 0x582F6000.
std::uint32_t DosDateTime(int year, int month, int day, int hour, int minute, int second) {
  std::uint32_t date = std::uint32_t((year - 1980) << 9 | month << 5 | day);
  std::uint32_t time = std::uint32_t(hour << 11 | minute << 5 | second / 2);
  return date << 16 | time;
}

std::uint64_t FileTimeAsUtc(int year, int month, int day, int hour, int minute, int second) {
  using namespace std::chrono;
  auto days = sys_days(std::chrono::year(year) / month / day).time_since_epoch().count();
  std::int64_t seconds = std::int64_t(days) * 86400 + hour * 3600 + minute * 60 + second;
  // A FILETIME counts units of 100 ns from 1601, and 11644473600 seconds lie between that and
  // 1970. The start of 1970 therefore gives 116444736000000000.
  return std::uint64_t(seconds + 11644473600LL) * 10000000ULL;
}

// ---------------------------------------------------------------------------

TestFolder::TestFolder() : TestFolder(std::string()) {}

// The folder is named after the running test, so tests that run in parallel do not share one.
// Making it again with the same part wipes the earlier contents; a test that needs two at once
// must give each its own part.
TestFolder::TestFolder(const std::string& part) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "no-test";
  // Names of parameterised tests contain slashes, which would turn into nested folders.
  for (char& c : name)
    if (c == '/') c = '_';
  root_ = StateDir() / "run" / name;
  if (!part.empty()) root_ /= part;
  fs::remove_all(root_);
  temp_ = root_ / "temp";
  fs::create_directories(temp_);
}

// ---------------------------------------------------------------------------

bool KeyValues::Has(const std::string& key) const {
  for (const auto& [k, v] : lines)
    if (k == key) return true;
  return false;
}

// The first line with the key wins, and a missing key gives the same empty string as an empty
// value; Has tells them apart. Keys that repeat, such as the probe's file lines, have to be read
// from lines.
std::string KeyValues::operator[](const std::string& key) const {
  for (const auto& [k, v] : lines)
    if (k == key) return v;
  return {};
}

// Undoes the escaping that keeps a value on one line: \r, \n and \x with two hex digits, so \xE4
// becomes the single byte E4. Before another character the backslash is dropped, which turns a
// doubled one into one; a lone backslash at the end stays.
std::string Unescape(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    char next = value[++i];
    if (next == 'r') out += '\r';
    else if (next == 'n') out += '\n';
    else if (next == 'x' && i + 2 < value.size()) {
      out += char(std::stoi(value.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else out += next;
  }
  return out;
}

KeyValues ParseKeyValues(const std::string& text) {
  KeyValues kv;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The first = ends the key, so a value may contain more of them. Unescaping waits until the
    // line is split off, otherwise a line break inside a box text would cut the value short.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    kv.lines.emplace_back(line.substr(0, eq), Unescape(line.substr(eq + 1)));
  }
  return kv;
}

namespace {

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find(separator, start);
    // At the last part end is npos; the count is then far too large and substr clamps it to the
    // rest of the text. Empty parts are kept, so the caller can check the number of fields.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

ProbeReport ParseProbeReport(const fs::path& path) {
  ProbeReport report;
  // A program that was not started leaves no report, which is a valid outcome: written stays false
  // and tests for failed launches check that.
  if (!fs::exists(path)) return report;
  report.written = true;
  report.values = ParseKeyValues(Text(path));
  // Distinguishes a finished report from one that breaks off, as when the probe dies while
  // writing.
  report.complete = report.values["end"] == "1";
  for (const auto& [key, value] : report.values.lines) {
    auto parts = Split(value, '|');
    if (key == "file" && parts.size() == 5) {
      report.files.push_back({parts[0], std::stoull(parts[1]), std::uint32_t(std::stoul(parts[2], nullptr, 16)),
                              std::stoull(parts[3]), parts[4]});
    } else if (key == "dir" && parts.size() == 2) {
      report.folders[parts[0]] = std::uint32_t(std::stoul(parts[1], nullptr, 16));
    }
  }
  return report;
}

}  // namespace

// The pointer leads into files and holds as long as the report is neither changed nor destroyed.
// The path must match exactly, including case; null means the probe did not list it.
const ProbeFile* ProbeReport::File(const std::string& path) const {
  for (const auto& f : files)
    if (f.path == path) return &f;
  return nullptr;
}

std::vector<std::string> Arguments(const ProbeReport& report) {
  std::vector<std::string> args;
  for (const auto& [key, value] : report.values.lines)
    if (key == "arg") args.push_back(value);
  return args;
}

std::uint32_t RunResult::ExitCode() const {
  std::string exit = values["exit"];
  // Without a recorded exit code the result is a value unlike the 0 and 0xFFFFFFFF that tests
  // expect, so a run that broke down cannot pass for either.
  return exit.empty() ? 0xBAD0BAD0u : std::uint32_t(std::stoul(exit));
}

// With temp R:\tmp and pid_hex A4 this is R:\tmp\~sfxA4. The temp path must come without a
// trailing backslash.
std::string RunResult::WorkFolder(const std::string& temp) const {
  return temp + "\\~sfx" + values["pid_hex"];
}

// ---------------------------------------------------------------------------

fs::path PrefixDir(Prefix prefix) { return StateDir() / (prefix == Prefix::kMain ? "prefix-main" : "prefix-exclusive"); }

std::string Display(Prefix prefix) {
  std::string display = Text(StateDir() / (prefix == Prefix::kMain ? "display-main" : "display-exclusive"));
  while (!display.empty() && (display.back() == '\n' || display.back() == ' ')) display.pop_back();
  return display;
}

WineRun::WineRun(const TestFolder& folder, const fs::path& exe, RunOptions options)
    : options_(std::move(options)) {
  if (options_.prefix == Prefix::kMain && options_.lang != RunOptions{}.lang)
    throw std::logic_error("another language needs Prefix::kExclusive: in prefix-main it would race with the others");
  temp_ = options_.temp.empty() ? WindowsPath(folder.Temp()) : options_.temp;
  result_ = folder / "result.txt";
  report_ = folder / "report.txt";
  ready_ = folder / "box-ready";
  release_ = folder / "box-release";
  log_ = folder / "wine.log";
  for (const auto& file : {result_, report_, ready_, release_}) fs::remove(file);

  std::string commandLine =
      "\"" + (options_.windowsExe.empty() ? WindowsPath(exe) : options_.windowsExe) + "\"" + options_.arguments;
  auto env = WineEnvironment(options_.prefix, options_);
  env.insert(env.end(), {
                            {"RUNPACK_E2E_CMDLINE", commandLine},
                            {"RUNPACK_E2E_RESULT", WindowsPath(result_)},
                            {"RUNPACK_E2E_TEMP", temp_},
                            {"RUNPACK_E2E_TIMEOUT_MS", std::to_string(options_.timeoutMs)},
                            {"RUNPACK_PROBE_REPORT", WindowsPath(report_)},
                        });
  if (options_.probeExit) env.emplace_back("RUNPACK_PROBE_EXIT", *options_.probeExit);
  if (options_.holdBox) {
    env.insert(env.end(), {
                              {"RUNPACK_E2E_BOX_PAUSE_MS", std::to_string(kBoxHoldMs)},
                              {"RUNPACK_E2E_BOX_MOVE", "0,0"},
                              {"RUNPACK_E2E_BOX_READY", WindowsPath(ready_)},
                              {"RUNPACK_E2E_BOX_RELEASE", WindowsPath(release_)},
                          });
  }
  if (options_.answerLaunchedBoxes) env.emplace_back("RUNPACK_E2E_ANY_PROCESS", "job");
  if (options_.limitedToken) env.emplace_back("RUNPACK_E2E_LIMITED", "1");
  env.insert(env.end(), options_.environment.begin(), options_.environment.end());

  pid_ = Spawn({"wine", (WindowsBin() / "e2e-runner.exe").string()}, Environment(env), log_, folder.Root());
  if (pid_ < 0) throw std::runtime_error("cannot start wine");
}

// Covers a test that leaves early, for instance through a failed ASSERT. The box is released
// before the wait, so that a held one does not delay it, and the wait keeps the run from outliving
// its test.
WineRun::~WineRun() {
  if (finished_ || pid_ < 0) return;
  ReleaseBox();
  WaitStatus(pid_);
}

// Polls without blocking. A child can be waited for once, so the status is stored here for Finish
// to use later.
bool WineRun::Ended() {
  if (finished_) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    finished_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return finished_;
}

bool WineRun::WaitForBox() {
  auto limit = std::chrono::steady_clock::now() + kBoxWaitLimit;
  while (std::chrono::steady_clock::now() < limit) {
    if (fs::exists(ready_)) return true;
    // Looks again because the runner may have created the file and ended between the check above
    // and this one.
    if (Ended()) return fs::exists(ready_);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void WineRun::ReleaseBox() { std::ofstream(release_).put('1'); }

// Blocks until the runner has ended, because its files are complete only then. A second call does
// not wait again but reads the same files anew, so it can also supply the log for a failure
// message.
RunResult WineRun::Finish() {
  if (!finished_) {
    status_ = WaitStatus(pid_);
    finished_ = true;
  }
  RunResult result;
  result.values = ParseKeyValues(Text(result_));
  result.probe = ParseProbeReport(report_);
  result.log = "wine exit status " + std::to_string(status_) + "; its output:\n" + Text(log_);
  return result;
}

RunResult RunToEnd(const TestFolder& folder, const fs::path& exe, RunOptions options) {
  WineRun run(folder, exe, std::move(options));
  return run.Finish();
}

// The ASSERT leaves just this helper when the file is missing; the calling test goes on.
void ExpectProbeSawFile(const ProbeReport& report, const std::string& name, const Bytes& data,
                        std::uint32_t attributes, std::uint64_t lastWrite) {
  SCOPED_TRACE(name);
  const ProbeFile* seen = report.File(name);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->size, data.size());
  EXPECT_EQ(seen->hash, Fnv1a64(data));
  EXPECT_EQ(seen->attributes, attributes);
  EXPECT_EQ(seen->lastWrite, lastWrite);
}

void ExpectRefusedAsDamaged(const RunResult& result, const fs::path& exe, const fs::path& temp) {
  EXPECT_EQ(result["boxes"], "1");
  EXPECT_EQ(result["box_text"], "Bad EXE format for " + WindowsPath(exe));
  EXPECT_EQ(result.ExitCode(), 0xFFFFFFFFu);
  EXPECT_EQ(result["job_processes"], "1") << "nothing may have been started";
  EXPECT_FALSE(result.probe.written);
  EXPECT_EQ(ListTree(temp), std::vector<std::string>{});
}

void ExpectProgressWindowSeen(const RunResult& result) {
  EXPECT_EQ(result["window_seen"], "1");
  EXPECT_EQ(result["windows_seen"], "1");
  // 672-352 by 432-336 is 320 by 96, the same as the client area below, so the window has no
  // border. Its centre, 512,384, is the middle of a 1024 by 768 screen.
  EXPECT_EQ(result["window_rect"], "352,336,672,432");
  EXPECT_EQ(result["window_client"], "0,0,320,96");
  EXPECT_EQ(result["window_visible"], "1");
  EXPECT_EQ(result["window_style"], "94000000") << "WS_POPUP | WS_VISIBLE, and WS_CLIPSIBLINGS from the system";
  EXPECT_EQ(result["window_exstyle"], "00000080") << "WS_EX_TOOLWINDOW";
  EXPECT_EQ(result["window_title"], "");
}

// Runs the executable without the runner, so nothing here records windows or answers a box, and
// the wait has no time limit. Files serve as the standard handles, so large output cannot block
// the child as a full pipe would.
ShellRun RunFromShell(const TestFolder& folder, const fs::path& cwd, const fs::path& exe,
                      const std::vector<std::string>& arguments, const std::string& input,
                      const std::vector<std::pair<std::string, std::string>>& environment) {
  const fs::path in = folder / "shell-in.txt", out = folder / "shell-out.txt", err = folder / "shell-err.txt";
  WriteBytes(in, BytesOf(input));
  std::vector<std::string> argv = {"wine", exe.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // The default options keep the default language, the one WineRun allows in prefix-main.
  auto env = WineEnvironment(Prefix::kMain, RunOptions{});
  env.insert(env.end(), environment.begin(), environment.end());
  ShellRun run;
  pid_t pid = Spawn(argv, Environment(env), out, cwd, in, err);
  if (pid < 0) throw std::runtime_error("cannot start wine");
  run.status = WaitStatus(pid);
  Bytes o = ReadBytes(out), e = ReadBytes(err);
  run.out.assign(o.begin(), o.end());
  run.err.assign(e.begin(), e.end());
  return run;
}

int RunCommand(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
               const fs::path& log) {
  pid_t pid = Spawn(argv, Environment(env), log, {});
  return pid < 0 ? -1 : WaitStatus(pid);
}

// ---------------------------------------------------------------------------

std::string ToString(const Rgb& colour) {
  char text[16];
  std::snprintf(text, sizeof text, "%d %d %d", colour.r, colour.g, colour.b);
  return text;
}

// Pixels lie row by row with three bytes each: at width 1024, x=2 and y=1 start at (1024+2)*3 =
// 3078. A point outside gives a default Rgb instead of reading past the data.
Rgb Image::At(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return {};
  const std::uint8_t* p = &rgb[(std::size_t(y) * width + x) * 3];
  return {p[0], p[1], p[2]};
}

Image Screenshot(Prefix prefix, const fs::path& png) {
  std::vector<std::pair<std::string, std::string>> env = {{"DISPLAY", Display(prefix)}};
  // Both files sit beside the PNG under the same name and are removed on success, while the PNG
  // stays. Each command overwrites the log, so an error message quotes the output of the one that
  // failed.
  fs::path raw = fs::path(png).replace_extension(".rgb");
  fs::path log = fs::path(png).replace_extension(".log");
  if (RunCommand({"import", "-window", "root", png.string()}, env, log) != 0)
    throw std::runtime_error("import failed: " + Text(log));
  if (RunCommand({"stream", "-map", "rgb", "-storage-type", "char", png.string(), raw.string()}, env, log) != 0)
    throw std::runtime_error("stream failed: " + Text(log));
  Image image;
  Bytes header = ReadBytes(png);
  // A PNG begins with an 8-byte signature and the length and type of the IHDR chunk, 4 bytes each.
  // Width and height follow at 16 and 20, so 24 bytes are needed.
  if (header.size() < 24) throw std::runtime_error("no png: " + png.string());
  auto be32 = [&](std::size_t at) {
    // PNG stores numbers with the high byte first: 00 00 04 00 is 1024.
    return int(header[at]) << 24 | int(header[at + 1]) << 16 | int(header[at + 2]) << 8 | int(header[at + 3]);
  };
  image.width = be32(16);  // IHDR
  image.height = be32(20);
  image.rgb = ReadBytes(raw);
  fs::remove(raw);
  fs::remove(log);
  // Image::At checks coordinates against width and height alone, so the data must match them
  // exactly: 1024 by 768 needs 2359296 bytes.
  if (image.rgb.size() != std::size_t(image.width) * image.height * 3)
    throw std::runtime_error("unexpected pixel data for " + png.string());
  return image;
}

}  // namespace e2e
