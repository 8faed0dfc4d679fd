// The Windows layer's console: the arguments from the wide command line, text
// written as UTF-16 to a console and as UTF-8 elsewhere, and its width.
#include "pack/host/windows/layer.h"
// shellapi.h needs windows.h first.
#include <shellapi.h>

namespace runpack::host {

using namespace windows;

namespace {

HANDLE StreamHandle(int stream) { return GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE); }

}  // namespace

std::vector<std::string> CommandLineArguments(int, char**) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; wide && i < count; ++i) args.push_back(Utf8(wide[i], false).value_or(""));
  if (wide) LocalFree(wide);
  return args;
}

void WriteText(int stream, std::string_view utf8) {
  const HANDLE h = StreamHandle(stream);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || utf8.empty()) return;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    // A console shows text in its own code page; wide text needs none.
    const std::wstring wide = Wide(utf8);
    DWORD written = 0;
    WriteConsoleW(h, wide.data(), DWORD(wide.size()), &written, nullptr);
    return;
  }
  std::size_t done = 0;
  while (done < utf8.size()) {
    DWORD written = 0;
    if (!WriteFile(h, utf8.data() + done, DWORD(utf8.size() - done), &written, nullptr) || written == 0) return;
    done += written;
  }
}

bool IsTerminal(int stream) {
  DWORD mode = 0;
  return GetConsoleMode(StreamHandle(stream), &mode) != 0;
}

int TerminalWidth(int stream) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(StreamHandle(stream), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

// A console tells no one of a new size; it is read again at each redraw.
bool TerminalResized() {
  static int last = -1;
  const int now = TerminalWidth(2);
  const bool changed = last != -1 && now != last;
  last = now;
  return changed;
}

}  // namespace runpack::host
