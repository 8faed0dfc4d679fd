// The whole stub, entry point to the end of the process, against the host
// double, with the input appended to a small executable image as the stub's
// own file, once in each personality. After every run the invariants of a run
// are checked; a broken one aborts, which the fuzzer reports as a crash.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/double/platform_double.h"
#include "tests/unit/small_image.h"

namespace {

constexpr uint32_t kChildExit = 0x1234;
const std::string kWorkFolder = "C:\\TEMP\\~sfx0000001F";

[[noreturn]] void Broken(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "invariant broken: %s %s\n", what, detail.c_str());
  std::abort();
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return s;
}

// The working folder itself or anything in it (a taken name gets "-N" appended).
bool InWorkFolder(const std::string& path) {
  std::string p = Upper(path), w = Upper(kWorkFolder);
  return p.rfind(w, 0) == 0 && (p.size() == w.size() || p[w.size()] == '\\' || p[w.size()] == '-');
}

// A console run's report: one line on standard error, ending with CR LF.
size_t ConsoleReports(const std::string& written) {
  size_t lines = 0;
  for (size_t at = written.find("\r\n"); at != std::string::npos; at = written.find("\r\n", at + 2)) ++lines;
  if (lines > 1 || (lines == 1 && written.size() < 2)) Broken("more than one line on standard error", written);
  if (lines == 1 && written.compare(written.size() - 2, 2, "\r\n") != 0) Broken("the report line is not whole", written);
  return lines;
}

void CheckRun(uint32_t exit, bool console) {
  fake::System& s = fake::Sys();
  if (fake::CallsOf("ExitProcess").size() != 1) Broken("the run did not end through the one exit");
  bool reported = exit == 0xFFFFFFFFu;
  size_t reports = console ? ConsoleReports(s.errorFileBytes) : s.boxes.size();
  if (console && (!s.boxes.empty() || !s.windows.empty())) Broken("a console run showed a window");
  if (reported != (reports == 1) || reports > 1) Broken("exit code -1 exactly when one message was shown");
  if (!reported && exit != kChildExit) Broken("a normal end passes on the program's exit code");
  if (!fake::ListTree("C:\\TEMP").empty()) Broken("something is left in the temporary folder", fake::ListTree("C:\\TEMP")[0]);
  for (const auto& path : s.touched)
    if (!InWorkFolder(path)) Broken("touched outside the working folder", path);
  for (const auto& [handle, path] : s.openFiles)
    if (path != s.modulePath) Broken("a file was left open", path);
  int wait = fake::IndexOfCall("WaitForProcess");
  if (wait >= 0)
    for (const auto& [window, record] : s.windows)
      if (record.alive) Broken("waited for the program with the window up");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string image = testing_support::SmallImage();
  for (bool console : {false, true}) {
    fake::Reset();
    fake::Sys().childExitCode = kChildExit;
    if (console) {
      fake::Sys().imageSubsystem = 3;
      fake::Sys().standardError = fake::Stream::kFile;
    }
    fake::PutFile(fake::Sys().modulePath, image + std::string(reinterpret_cast<const char*>(data), size));
    CheckRun(fake::RunStub(), console);
    fake::Reset();  // what the ended run still held
  }
  return 0;
}
