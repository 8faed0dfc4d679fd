#include "pack/cli/terminal.h"

#include "pack/host/host.h"

namespace runpack::cli {

void Print(const std::string& text) { host::WriteText(1, text); }
void PrintError(const std::string& text) { host::WriteText(2, text); }

void Say(const char* kind, const std::string& message) {
  std::string out;
  for (std::size_t start = 0; start <= message.size();) {
    std::size_t stop = message.find('\n', start);
    if (stop == std::string::npos) stop = message.size();
    out += std::string("runpack: ") + kind + ": " + Printable(message.substr(start, stop - start)) + "\n";
    start = stop + 1;
  }
  PrintError(out);
}

void Warn(const std::string& message) { Say("warning", message); }

Progress::Progress(bool quiet) {
  if (quiet || !host::IsTerminal(2)) return;
  host::TerminalResized();  // starts watching
  bar_.emplace(ProgressBar::Clock::now(), std::size_t(host::TerminalWidth(2)));
}

Progress::~Progress() {
  if (bar_) PrintError(bar_->Clear());
}

std::function<void(const BuildProgress&)> Progress::Callback() {
  if (!bar_) return {};
  return [this](const BuildProgress& p) {
    if (host::TerminalResized()) bar_->SetColumns(std::size_t(host::TerminalWidth(2)));
    const std::string text = bar_->Update(p, ProgressBar::Clock::now());
    if (!text.empty()) PrintError(text);
  };
}

}  // namespace runpack::cli
