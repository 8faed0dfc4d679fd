// runpack: the command line over the packer library.
//   exit 0: done; 1: the work failed; 2: the command line is wrong.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "pack/packer.h"

#ifndef RUNPACK_VERSION
#define RUNPACK_VERSION "0.0.0"
#endif

namespace {

constexpr const char* kMainHelp =
    "Usage: runpack COMMAND [OPTION]... [ARGUMENT]...\n"
    "Turn a Windows program and its files into one self-extracting .exe.\n"
    "\n"
    "Commands:\n"
    "  build   pack files and folders into a distributable .exe\n"
    "  list    show what a distributable holds\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help, or a command's help after the command\n"
    "      --version  show the version\n"
    "\n"
    "Run 'runpack COMMAND --help' for a command's options.\n";

constexpr const char* kBuildHelp =
    "Usage: runpack build -o OUT --run NAME [--stub FILE] [--codepage N] [--quiet] INPUT...\n"
    "Pack the INPUT files and folders into OUT, which extracts them on Windows\n"
    "and starts the file NAME among them.\n"
    "\n"
    "A folder contributes everything inside it, named relative to the folder;\n"
    "a file contributes itself, named by its file name. NAME is a packed name\n"
    "with '/' or '\\' between folders; letter case does not matter.\n"
    "\n"
    "Options:\n"
    "  -o, --output OUT   the distributable to write (replaced only when complete)\n"
    "      --run NAME     the packed file to start after extraction\n"
    "      --stub FILE    the Windows stub to put in front (default: the built-in one)\n"
    "      --codepage N   the Windows ANSI code page of the names (default 1252;\n"
    "                     874, 932, 936, 949, 950, 1250-1258)\n"
    "  -q, --quiet        print errors only\n"
    "  -h, --help         show this help\n"
    "\n"
    "File times are stored as local time; SOURCE_DATE_EPOCH, when set, caps them.\n";

constexpr const char* kListHelp =
    "Usage: runpack list [--json] [--codepage N] FILE\n"
    "Show the files packed in the distributable FILE: run target (*), size, date\n"
    "and time, attributes and name, then the totals. Exits with 1 when the\n"
    "payload is damaged.\n"
    "\n"
    "Options:\n"
    "      --json         print JSON instead of a table\n"
    "      --codepage N   the code page the names are stored in (default 1252)\n"
    "  -h, --help         show this help\n";

// A command line that cannot be carried out as written.
struct UsageError {
  std::string message;
  std::string command;  // whose help to point at; empty for runpack itself
};

// Walks the arguments of one command, taking "--name value", "--name=value"
// and, for short options, "-o value".
class Arguments {
 public:
  Arguments(std::vector<std::string> args, std::string command) : args_(std::move(args)), command_(std::move(command)) {}

  bool Done() const { return index_ >= args_.size(); }
  const std::string& Peek() const { return args_[index_]; }
  std::string Take() { return args_[index_++]; }
  bool OptionsEnded() const { return optionsEnded_; }
  void EndOptions() { optionsEnded_ = true; }

  // True when the current argument is the option; its value goes to value.
  bool TakeOption(std::string_view longName, std::string_view shortName, std::string* value) {
    const std::string& a = args_[index_];
    const bool isLong = a == longName, isShort = !shortName.empty() && a == shortName;
    if (isLong || isShort) {
      ++index_;
      if (value) {
        if (Done()) throw UsageError{std::string(a) + " needs a value", command_};
        *value = args_[index_++];
      }
      return true;
    }
    if (value && a.size() > longName.size() && a.compare(0, longName.size(), longName) == 0 &&
        a[longName.size()] == '=') {
      *value = a.substr(longName.size() + 1);
      ++index_;
      return true;
    }
    return false;
  }

 private:
  std::vector<std::string> args_;
  std::string command_;
  std::size_t index_ = 0;
  bool optionsEnded_ = false;
};

void SetOnce(std::optional<std::string>& slot, std::string value, const char* option, const std::string& command) {
  if (slot) throw UsageError{std::string(option) + " was given twice", command};
  slot = std::move(value);
}

int ParseCodePage(const std::string& text, const std::string& command) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value <= 0 || value > 65535 || !runpack::IsSupportedCodePage(int(value)))
    throw UsageError{"unsupported code page \"" + text + "\" (use 874, 932, 936, 949, 950 or 1250-1258)", command};
  return int(value);
}

void OnSignal(int signal) {
  runpack::RemovePendingOutput();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

int Build(Arguments& a) {
  std::optional<std::string> output, run, stub, codePage;
  bool quiet = false;
  runpack::BuildOptions options;
  while (!a.Done()) {
    std::string value;
    const std::string& arg = a.Peek();
    if (a.OptionsEnded() || arg.empty() || arg[0] != '-' || arg == "-") {
      options.inputs.emplace_back(a.Take());
    } else if (arg == "--") {
      a.Take();
      a.EndOptions();
    } else if (a.TakeOption("--help", "-h", nullptr)) {
      std::cout << kBuildHelp;
      return 0;
    } else if (a.TakeOption("--output", "-o", &value)) {
      SetOnce(output, value, "--output", "build");
    } else if (a.TakeOption("--run", "", &value)) {
      SetOnce(run, value, "--run", "build");
    } else if (a.TakeOption("--stub", "", &value)) {
      SetOnce(stub, value, "--stub", "build");
    } else if (a.TakeOption("--codepage", "", &value)) {
      SetOnce(codePage, value, "--codepage", "build");
    } else if (a.TakeOption("--quiet", "-q", nullptr)) {
      quiet = true;
    } else {
      throw UsageError{"unknown option " + arg, "build"};
    }
  }
  if (!output || output->empty()) throw UsageError{"no output file: give -o OUT", "build"};
  if (!run || run->empty()) throw UsageError{"no program to run: give --run NAME", "build"};
  if (options.inputs.empty()) throw UsageError{"no input files or folders", "build"};
  options.output = *output;
  options.run = *run;
  if (codePage) options.codePage = ParseCodePage(*codePage, "build");
  if (stub) options.stub = *stub;
  else options.stubImage = runpack::EmbeddedStub();
  if (quiet) options.warn = [](const std::string&) {};

  for (const int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, OnSignal);
  const runpack::Plan plan = runpack::BuildDistributable(options);
  if (!quiet)
    std::cout << "runpack: wrote " << options.output.string() << ": " << plan.entries.size()
              << (plan.entries.size() == 1 ? " file, " : " files, ") << plan.dataBytes << " bytes of data, "
              << plan.outputBytes << " bytes in all\n";
  return 0;
}

int List(Arguments& a) {
  std::optional<std::string> codePage;
  std::vector<std::string> files;
  bool json = false;
  while (!a.Done()) {
    std::string value;
    const std::string& arg = a.Peek();
    if (a.OptionsEnded() || arg.empty() || arg[0] != '-' || arg == "-") {
      files.push_back(a.Take());
    } else if (arg == "--") {
      a.Take();
      a.EndOptions();
    } else if (a.TakeOption("--help", "-h", nullptr)) {
      std::cout << kListHelp;
      return 0;
    } else if (a.TakeOption("--json", "", nullptr)) {
      json = true;
    } else if (a.TakeOption("--codepage", "", &value)) {
      SetOnce(codePage, value, "--codepage", "list");
    } else {
      throw UsageError{"unknown option " + arg, "list"};
    }
  }
  if (files.empty()) throw UsageError{"no file to list", "list"};
  if (files.size() > 1) throw UsageError{"list takes one file, not " + std::to_string(files.size()), "list"};
  const int page = codePage ? ParseCodePage(*codePage, "list") : runpack::kDefaultCodePage;

  const runpack::Distributable archive = runpack::ReadDistributable(files[0]);
  std::cout << (json ? runpack::FormatListingJson(archive, page) : runpack::FormatListing(archive, page));
  std::cout.flush();
  const std::vector<std::string> problems = runpack::FindProblems(archive, page);
  for (const std::string& p : problems) std::cerr << "runpack: error: " << files[0] << ": " << p << "\n";
  return problems.empty() ? 0 : 1;
}

int Run(std::vector<std::string> args) {
  if (args.empty()) throw UsageError{"no command given", ""};
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kMainHelp;
    return 0;
  }
  if (command == "--version") {
    std::cout << "runpack " RUNPACK_VERSION "\n";
    return 0;
  }
  Arguments a(std::move(args), command);
  if (command == "build") return Build(a);
  if (command == "list") return List(a);
  if (!command.empty() && command[0] == '-') throw UsageError{"unknown option " + command, ""};
  throw UsageError{"unknown command \"" + command + "\"", ""};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::cerr << "runpack: error: " << e.message << "\n"
              << "Try 'runpack " << (e.command.empty() ? "" : e.command + " ") << "--help'.\n";
    return 2;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "runpack: error: " << e.what() << "\n";
    return 1;
  }
}
