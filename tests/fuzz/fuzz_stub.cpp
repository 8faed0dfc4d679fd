// The whole stub, entry point to the end of the process, against the host
// double, with the input appended to a small executable image as the stub's
// own file, once in each personality. After every run the invariants of a run
// are checked; a broken one aborts, which the fuzzer reports as a crash.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/double/platform_double.h"
#include "run/run.h"
#include "tests/unit/small_image.h"

namespace {

constexpr uint32_t kChildExit = 0x1234;

// The input's last byte also picks what else is unusual about the run (it is usually the
// terminator's last byte, 0, so the seeds run as they stand).
enum Option : uint8_t {
  kWideModulePath = 1,  // the stub's name is outside the code page (short form exact)
  kWideTempPath = 2,    // so is the temporary folder's
  kNameTaken = 4,       // the first working-folder name is taken
  kArguments = 8,       // the command line carries a tail made from the input
  kLinkPlanted = 16,    // the program puts a link to another folder into the working folder
};

// The working folder; a run whose names are UTF-8 takes a temporary folder outside the
// code page by its own name (gUtf8WorkFolder), one with ANSI names by its short form.
std::string gWorkFolder, gUtf8WorkFolder;
std::string gLinkPath;

[[noreturn]] void Broken(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "invariant broken: %s %s\n", what, detail.c_str());
  std::abort();
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return s;
}

bool IsIn(const std::string& path, const std::string& folder) {
  std::string p = Upper(path), w = Upper(folder);
  return p.rfind(w, 0) == 0 && (p.size() == w.size() || p[w.size()] == '\\' || p[w.size()] == '-');
}

// The working folder itself or anything in it (a taken name gets "-" and 8 digits appended).
bool InWorkFolder(const std::string& path) { return IsIn(path, gWorkFolder) || IsIn(path, gUtf8WorkFolder); }

// A console run's report: one line on standard error, ending with CR LF.
size_t ConsoleReports(const std::string& written) {
  size_t lines = 0;
  for (size_t at = written.find("\r\n"); at != std::string::npos; at = written.find("\r\n", at + 2)) ++lines;
  if (lines > 1 || (lines == 1 && written.size() < 2)) Broken("more than one line on standard error", written);
  if (lines == 1 && written.compare(written.size() - 2, 2, "\r\n") != 0) Broken("the report line is not whole", written);
  return lines;
}

// A folder that the run made above the working folder, for a base (or temporary folder) that was missing.
bool AboveWorkFolder(const std::string& path) {
  auto above = [&](const std::string& folder) { return Upper(folder).rfind(Upper(path) + "\\", 0) == 0; };
  return above(gWorkFolder) || above(gUtf8WorkFolder);
}

// What follows the program name, as the system's parser splits argv[0] off.
std::u16string Tail(const std::u16string& line) {
  size_t at = 0;
  if (!line.empty() && line[0] == u'"') {
    at = line.find(u'"', 1);
    at = at == std::u16string::npos ? line.size() : at + 1;
  } else {
    while (at < line.size() && line[at] != u' ' && line[at] != u'\t') ++at;
  }
  while (at < line.size() && (line[at] == u' ' || line[at] == u'\t')) ++at;
  return line.substr(at);
}

void CheckRun(uint32_t exit, uint8_t options, bool console, const std::vector<std::string>& before) {
  fake::System& s = fake::Sys();
  // A launch record may have put the working folder elsewhere.
  if (WorkFolder.length > 0) gWorkFolder.assign(TextBytes(WorkFolder), size_t(WorkFolder.length - 1));
  if (fake::CallsOf("ExitProcess").size() != 1) Broken("the run did not end through the one exit");
  bool reported = exit == 0xFFFFFFFFu;
  size_t reports = console ? ConsoleReports(s.errorFileBytes) : s.boxes.size();
  if (console && (!s.boxes.empty() || !s.windows.empty())) Broken("a console run showed a window");
  if (reported != (reports == 1) || reports > 1) Broken("exit code -1 exactly when one message was shown");
  if (!reported && exit != kChildExit) Broken("a normal end passes on the program's exit code");
  // A planted link stays, and with it the folders it is in.
  for (const auto& path : fake::ListTree("C:"))
    if (std::find(before.begin(), before.end(), path) == before.end() &&
        (!(options & kLinkPlanted) || !(InWorkFolder(path) || AboveWorkFolder(path))))
      Broken("something is left", path);
  for (const auto& path : s.touched)
    if (!InWorkFolder(path) && !AboveWorkFolder(path)) Broken("touched outside the working folder", path);
  if (fake::ListTree("C:\\Important") != std::vector<std::string>{"C:\\Important\\keep.txt"})
    Broken("a link's target was changed");
  // Inflated or copied, no chunk is larger than the one buffer.
  for (const auto& c : fake::CallsOf("WriteFile"))
    if (std::stoll(c.detail.substr(c.detail.rfind(' ') + 1)) > 524288) Broken("a write larger than the buffer", c.detail);
  for (const auto& [handle, path] : s.openFiles)
    if (path != fake::FileKey(s.wideModulePath.empty() ? fake::Widen(s.modulePath) : s.wideModulePath))
      Broken("a file was left open", path);
  int wait = fake::IndexOfCall("WaitForProcess");
  if (wait >= 0)
    for (const auto& [window, record] : s.windows)
      if (record.alive) Broken("waited for the program with the window up");
  if (!s.launches.empty() && !(LaunchFields >> payload::kLaunchArguments & 1) &&
      s.launches[0].parameters != Tail(s.commandLine))
    Broken("the arguments were not passed on as written", fake::Utf8(s.launches[0].parameters));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string image = testing_support::SmallImage();
  const uint8_t options = size ? data[size - 1] : 0;
  for (bool console : {false, true}) {
  fake::Reset();
  fake::System& s = fake::Sys();
  s.childExitCode = kChildExit;
  if (console) {
    s.imageSubsystem = 3;
    s.standardError = fake::Stream::kFile;
  }
  gWorkFolder = gUtf8WorkFolder = "C:\\TEMP\\~sfx0000001F";
  gLinkPath.clear();
  fake::PutFile("C:\\Important\\keep.txt", "keep");
  if (options & kWideModulePath) {
    s.wideModulePath = u"C:\\Downloads\\\uFF53\uFF45\uFF54\uFF55\uFF50.exe";
    s.shortPaths[s.wideModulePath] = u"C:\\Downloads\\SETUP~1.EXE";
  }
  if (options & kWideTempPath) {
    s.wideTempPath = u"C:\\TEMP\\\u674E\\";
    s.shortPaths[s.wideTempPath] = u"C:\\TEMP\\4E8C~1\\";
    gWorkFolder = "C:\\TEMP\\4E8C~1\\~sfx0000001F";
    gUtf8WorkFolder = fake::FileKey(s.wideTempPath + u"~sfx0000001F");
  }
  if (options & kNameTaken) s.faults.push_back({"CreatePrivateDirectory", 1, 183});
  if (options & kArguments) {
    std::u16string tail;
    for (size_t i = 0; i < size && i < 40; ++i)
      if (data[i]) tail += char16_t(data[i] < 0x80 ? data[i] : 0x4000 + data[i]);
    s.commandLine = u"\"C:\\Downloads\\app.exe\" " + tail;
  }
  if (options & kLinkPlanted)
    s.onLaunch = [] {
      const std::string work = TextBytes(WorkFolder);
      gLinkPath = work + "link";
      fake::PutLink(gLinkPath, "C:\\Important");
    };
  const std::string self = image + std::string(reinterpret_cast<const char*>(data), size);
  fake::PutFile(fake::FileKey(s.wideModulePath.empty() ? fake::Widen(s.modulePath) : s.wideModulePath), self);
  fake::PutFile("C:\\windows\\system32\\cmd.exe", "MZ");  // a system program a launch record may name
  fake::PutFolder("C:\\Users\\me\\AppData\\Local");
  const std::vector<std::string> before = fake::ListTree("C:");
  CheckRun(fake::RunStub(), options, console, before);
  fake::Reset();  // what the ended run still held
  }
  return 0;
}
