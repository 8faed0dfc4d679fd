// The POSIX layer's console: the arguments as they are, text written to the
// descriptors, and the terminal's width from TIOCGWINSZ, watched by SIGWINCH.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "pack/host/host.h"

namespace runpack::host {

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

void WriteText(int stream, std::string_view utf8) {
  std::size_t done = 0;
  while (done < utf8.size()) {
    const ssize_t n = write(stream, utf8.data() + done, utf8.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to say anything
    done += std::size_t(n);
  }
}

bool IsTerminal(int stream) { return isatty(stream) == 1; }

int TerminalWidth(int stream) {
  struct winsize size {};
  if (ioctl(stream, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

namespace {

volatile std::sig_atomic_t resized = 0;

void OnResize(int) { resized = 1; }

}  // namespace

bool TerminalResized() {
  static const bool watching = [] {
    struct sigaction action {};
    action.sa_handler = OnResize;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGWINCH, &action, nullptr) == 0;
  }();
  if (!watching || !resized) return false;
  resized = 0;
  return true;
}

}  // namespace runpack::host
