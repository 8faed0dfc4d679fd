// The POSIX layer's interrupts: SIGINT, SIGTERM and SIGHUP either end the
// process at once, removing the pending file, or, while an InterruptGuard
// lives, are only noted for the work to see.
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <iterator>

#include "pack/host/interrupts.h"

namespace runpack::host {

namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

void OnSignal(int signal) {
  RemovePendingFiles();
  const char* text = InterruptedText();
  if (write(2, text, std::strlen(text)) < 0) {}
  _exit(128 + signal);
}

}  // namespace

void RemovePendingFilesOnInterrupt() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (const int s : kInterrupts) sigaction(s, &action, nullptr);
}

namespace {

struct sigaction previous[std::size(kInterrupts)];

void Note(int signal) { NoteInterrupt(signal); }

}  // namespace

InterruptGuard::InterruptGuard() {
  NoteInterrupt(0);
  struct sigaction action {};
  action.sa_handler = Note;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kInterrupts); ++i) sigaction(kInterrupts[i], &action, &previous[i]);
}

InterruptGuard::~InterruptGuard() {
  for (std::size_t i = 0; i < std::size(kInterrupts); ++i) sigaction(kInterrupts[i], &previous[i], nullptr);
}

void RaiseInterrupt(int interrupt) { _exit(128 + interrupt); }

}  // namespace runpack::host
