// What the commands write to the terminal: their output, their messages with
// "runpack: KIND: " before every line, and the progress bar on standard error.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "pack/cli/progress_bar.h"
#include "pack/packer.h"

namespace runpack::cli {

void Print(const std::string& text);
void PrintError(const std::string& text);
// "runpack: KIND: " before every line; control bytes in the paths and names a
// message quotes are shown escaped, never sent to the terminal.
void Say(const char* kind, const std::string& message);
void Warn(const std::string& message);

// The progress bar on standard error, for people watching: drawn only on a
// terminal, as wide as it is (again after it changes size), and erased when
// the work ends, however it ends. A redraw costs one clock reading per piece
// of about a megabyte.
class Progress {
 public:
  explicit Progress(bool quiet);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // What the work is to tell how far it is; empty when nothing is drawn.
  std::function<void(const BuildProgress&)> Callback();

 private:
  std::optional<ProgressBar> bar_;
};

}  // namespace runpack::cli
