// The whole stub, entry point to the end of the process, against the host
// double, with the input appended to a small executable image as the stub's
// own file. After every input the invariants of a run are checked; a broken
// one aborts, which the fuzzer reports as a crash.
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

void CheckRun(uint32_t exit) {
  fake::System& s = fake::Sys();
  if (fake::CallsOf("ExitProcess").size() != 1) Broken("the run did not end through the one exit");
  bool reported = exit == 0xFFFFFFFFu;
  if (reported != (s.boxes.size() == 1) || s.boxes.size() > 1) Broken("exit code -1 exactly when one message was shown");
  if (!reported && exit != kChildExit) Broken("a normal end passes on the program's exit code");
  if (!fake::ListTree("C:\\TEMP").empty()) Broken("something is left in the temporary folder", fake::ListTree("C:\\TEMP")[0]);
  for (const auto& path : s.touched)
    if (!InWorkFolder(path)) Broken("touched outside the working folder", path);
  // Inflated or copied, no chunk is larger than the one buffer.
  for (const auto& c : fake::CallsOf("WriteFile"))
    if (std::stoll(c.detail.substr(c.detail.rfind(' ') + 1)) > 524288) Broken("a write larger than the buffer", c.detail);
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
  fake::Reset();
  fake::Sys().childExitCode = kChildExit;
  fake::PutFile(fake::Sys().modulePath, image + std::string(reinterpret_cast<const char*>(data), size));
  CheckRun(fake::RunStub());
  fake::Reset();  // what the ended run still held
  return 0;
}
