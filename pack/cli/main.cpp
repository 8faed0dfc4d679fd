// runpack: the command line over the packer library.
//   exit 0: done; 1: the work failed; 2: the command line is wrong.
#include <new>
#include <string>
#include <vector>

#include "pack/cli/command_line.h"
#include "pack/cli/commands.h"
#include "pack/cli/terminal.h"
#include "pack/host/host.h"

#ifndef RUNPACK_VERSION
#define RUNPACK_VERSION "0.0.0"
#endif

namespace {

using runpack::cli::Print;
using runpack::cli::PrintError;
using runpack::cli::Say;
using runpack::cli::UsageError;

constexpr const char* kMainHelp =
    "Usage: runpack COMMAND [OPTION]... [ARGUMENT]...\n"
    "Turn a Windows program and its files into one self-extracting .exe.\n"
    "\n"
    "Commands:\n"
    "  build    pack files and folders into a distributable .exe\n"
    "  list     show what a distributable holds\n"
    "  verify   check a distributable the way the stub reads it\n"
    "  extract  unpack a distributable into a folder on this machine\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help, or a command's help after the command\n"
    "      --version  show the version\n"
    "\n"
    "Run 'runpack help COMMAND' or 'runpack COMMAND --help' for a command's options.\n"
    "Options may come before, between or after the arguments; '--' ends them.\n"
    "Short options may be grouped and take their value attached ('-qoOUT');\n"
    "long ones take it after a space or '=' ('--output=OUT').\n"
    "\n"
    "Exit status:\n"
    "  0    done\n"
    "  1    the work failed, and what it was writing is not there\n"
    "  2    the command line is wrong\n"
    "  130  interrupted (128 and the signal's number: 130 for Ctrl+C, 143 for\n"
    "       SIGTERM), after removing what was begun\n"
    "\n"
    "Environment:\n"
    "  SOURCE_DATE_EPOCH  when set, 'runpack build' stores times for reproducible\n"
    "                     builds (see 'runpack build --help')\n"
    "  RUNPACK_EXE        not read by runpack: a distributable sets it for the\n"
    "                     program it runs, to the distributable's full path\n"
    "  RUNPACK_CWD        likewise, to the folder that was current when the\n"
    "                     distributable was started\n"
    "\n"
    "Examples:\n"
    "  runpack build -o MyApp.exe --run myapp.exe dist/\n"
    "                     pack the contents of dist/ into MyApp.exe, which runs\n"
    "                     myapp.exe from among them\n"
    "  runpack verify MyApp.exe\n"
    "                     check MyApp.exe the way the stub reads it\n";

struct Command {
  const char* name;
  const char* help;
  int (*run)(const std::vector<std::string>& args);
};
constexpr Command kCommands[] = {
    {"build", runpack::cli::kBuildHelp, runpack::cli::Build},
    {"list", runpack::cli::kListHelp, runpack::cli::List},
    {"verify", runpack::cli::kVerifyHelp, runpack::cli::Verify},
    {"extract", runpack::cli::kExtractHelp, runpack::cli::Extract},
};

const Command* FindCommand(const std::string& name) {
  for (const Command& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

[[noreturn]] void UnknownCommand(const std::string& name) {
  if (!name.empty() && name[0] == '-') throw UsageError{"unknown option " + name, ""};
  throw UsageError{"unknown command \"" + name + "\"", ""};
}

int Run(std::vector<std::string> args) {
  if (args.empty()) throw UsageError{"no command given", ""};
  const std::string name = args[0];
  args.erase(args.begin());
  if (name == "--help" || name == "-h") {
    Print(kMainHelp);
    return 0;
  }
  if (name == "help") {
    if (args.size() > 1) throw UsageError{"help takes one command, not " + std::to_string(args.size()), ""};
    if (args.empty()) {
      Print(kMainHelp);
      return 0;
    }
    const Command* command = FindCommand(args[0]);
    if (!command) UnknownCommand(args[0]);
    Print(command->help);
    return 0;
  }
  if (name == "--version") {
    Print("runpack " RUNPACK_VERSION "\n");
    return 0;
  }
  const Command* command = FindCommand(name);
  if (!command) UnknownCommand(name);
  return command->run(args);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(runpack::host::CommandLineArguments(argc, argv));
  } catch (const UsageError& e) {
    Say("error", e.message);
    PrintError("Try 'runpack " + (e.command.empty() ? "" : e.command + " ") + "--help'.\n");
    return 2;
  } catch (const std::bad_alloc&) {
    // As after any failure, the unwinding has removed what was being written.
    Say("error", "out of memory");
    return 1;
  } catch (const std::exception& e) {
    Say("error", e.what());
    // Cleaned up after an interrupt: now end the way it asked for.
    if (const int interrupt = runpack::host::PendingInterrupt()) runpack::host::RaiseInterrupt(interrupt);
    return 1;
  }
}
