// make-help-docs RUNPACK OUTDIR [--gzip]
// Runs the built packer for its version and help texts and writes from them
// OUTDIR/man1/runpack.1 and runpack-COMMAND.1 for each command (compressed
// with gzip -9n when asked), and OUTDIR/completions/runpack for bash.
// A help text it cannot find its way in (no commands, a command without
// options) fails the build rather than giving a page that says less.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pack/cli/docs/help_docs.h"

namespace {

namespace fs = std::filesystem;
using runpack::docs::CommandHelp;
using runpack::docs::ProgramHelp;

// What the program prints on standard output; anything but exit status 0 is
// an error.
std::string Output(const std::vector<std::string>& argv) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(pipeEnds[1], 1);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipeEnds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) out.append(buffer, std::size_t(n));
    else if (errno != EINTR) break;
  }
  close(pipeEnds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::string line;
  for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("'" + line + "' failed");
  return out;
}

void Write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2 || args.size() > 3 || (args.size() == 3 && args[2] != "--gzip")) {
    std::cerr << "usage: make-help-docs RUNPACK OUTDIR [--gzip]\n";
    return 2;
  }
  const std::string runpack = args[0];
  const fs::path out = args[1];
  const bool gzip = args.size() == 3;
  try {
    ProgramHelp program;
    const std::string version = Output({runpack, "--version"});
    program.version = version.substr(0, version.find('\n'));
    program.version = program.version.substr(program.version.rfind(' ') + 1);
    const std::string help = Output({runpack, "--help"});
    program.help = runpack::docs::ParseHelp(help);
    program.helpCommand = help.find("runpack help") != std::string::npos;
    for (CommandHelp& command : runpack::docs::CommandsOf(program.help)) {
      if (command.name == "help") continue;
      command.help = runpack::docs::ParseHelp(Output({runpack, command.name, "--help"}));
      if (runpack::docs::OptionsOf(command.help).empty())
        throw std::runtime_error("found no options in '" + runpack + " " + command.name + " --help'");
      program.commands.push_back(std::move(command));
    }
    if (program.commands.empty()) throw std::runtime_error("found no commands in '" + runpack + " --help'");

    fs::remove_all(out / "man1");
    fs::create_directories(out / "man1");
    fs::create_directories(out / "completions");
    std::vector<fs::path> pages{out / "man1" / "runpack.1"};
    Write(pages.back(), runpack::docs::ProgramManPage(program));
    for (const CommandHelp& command : program.commands) {
      pages.push_back(out / "man1" / ("runpack-" + command.name + ".1"));
      Write(pages.back(), runpack::docs::CommandManPage(program, command));
    }
    if (gzip)
      for (const fs::path& page : pages) Output({"gzip", "-9nf", page.string()});
    Write(out / "completions" / "runpack", runpack::docs::BashCompletion(program));
  } catch (const std::exception& e) {
    std::cerr << "make-help-docs: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
