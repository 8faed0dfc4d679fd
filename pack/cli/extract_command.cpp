// runpack extract: a distributable unpacked into a folder on this machine.
#include "pack/cli/commands.h"

#include "pack/cli/command_line.h"
#include "pack/cli/terminal.h"
#include "pack/host/host.h"
#include "pack/packer.h"

namespace runpack::cli {

const char kExtractHelp[] =
    "Usage: runpack extract [--force] [--codepage N] [--quiet] FILE DIR\n"
    "Unpack the distributable FILE into the folder DIR on this machine, with the\n"
    "files' stored last-write times (read as local time), and read-only files\n"
    "made so. FILE is checked first; the files are written to a temporary folder\n"
    "beside DIR and moved into place only when every checksum has matched, so a\n"
    "failure or an interrupt leaves nothing. No file is written outside DIR, nor\n"
    "through a link. A progress bar is drawn when standard error is a terminal.\n"
    "\n"
    "Options:\n"
    "      --force        extract into a DIR that is not empty, replacing files of\n"
    "                     the same names\n"
    "      --codepage N   the code page the names are stored in (default 1252),\n"
    "                     unless they are UTF-8, which FILE says itself\n"
    "  -q, --quiet        print errors only (and draw no progress bar)\n"
    "  -h, --help         show this help\n"
    "\n"
    "Exit status:\n"
    "  0    every file was extracted\n"
    "  1    none was: FILE is damaged or DIR cannot be written, and DIR is as\n"
    "       it was\n"
    "  2    the command line is wrong\n"
    "  130  interrupted (128 and the signal's number: 130 for Ctrl+C, 143 for\n"
    "       SIGTERM), with nothing extracted\n"
    "\n"
    "Examples:\n"
    "  runpack extract MyApp.exe out/\n"
    "                     unpack MyApp.exe into out/, which must be empty or new\n";

int Extract(const std::vector<std::string>& args) {
  CommandLine line("extract", kExtractHelp);
  std::optional<std::string> codePage;
  std::vector<std::string> operands;
  bool force = false, quiet = false;
  line.Flag("-f,--force", force);
  line.Value("--codepage", codePage);
  line.Flag("-q,--quiet", quiet);
  line.Operands(operands);
  if (!line.Parse(args)) return 0;
  if (operands.empty()) line.Fail("no file to extract");
  if (operands.size() == 1) line.Fail("no folder to extract into: give FILE DIR");
  if (operands.size() > 2)
    line.Fail("extract takes a file and a folder, not " + std::to_string(operands.size()) + " arguments");
  if (operands[0].empty()) line.Fail("the file to extract is named \"\"");
  if (operands[1].empty()) line.Fail("the folder to extract into is named \"\"");
  ExtractOptions options;
  options.file = host::PathFromUtf8(operands[0]);
  options.folder = host::PathFromUtf8(operands[1]);
  options.codePage = ParseCodePage(codePage, line);
  options.force = force;
  options.warn = quiet ? [](const std::string&) {} : Warn;
  ExtractResult result;
  {
    Progress progress(quiet);
    options.progress = progress.Callback();
    result = ExtractDistributable(options);
  }
  if (!quiet)
    Print("runpack: extracted " + std::to_string(result.files) + (result.files == 1 ? " file, " : " files, ") +
          std::to_string(result.bytes) + " bytes, into " + Printable(operands[1]) + "\n");
  return 0;
}

}  // namespace runpack::cli
