// runpack list: what a distributable holds, as a table or as JSON.
#include "pack/cli/commands.h"

#include "pack/cli/command_line.h"
#include "pack/cli/terminal.h"
#include "pack/host/host.h"
#include "pack/packer.h"

namespace runpack::cli {

const char kListHelp[] =
    "Usage: runpack list [--json] [--codepage N] FILE\n"
    "Show the files packed in the distributable FILE: run target (*), size, date\n"
    "and time, attributes and name, then the totals, whether FILE is a console or a\n"
    "windowed program (--console), its launch settings when it has any (--args,\n"
    "--run-system, --cwd, --unpack-to), then the sizes of its icon, its version\n"
    "strings, its execution level and its credit line. Exits with 1 when the\n"
    "payload or the resources are damaged; --json then still prints what could be\n"
    "read, with the problems in its \"problems\" array.\n"
    "\n"
    "Options:\n"
    "      --json         print JSON instead of a table\n"
    "      --codepage N   the code page the names are stored in (default 1252),\n"
    "                     unless they are UTF-8, which FILE says itself\n"
    "  -h, --help         show this help\n"
    "\n"
    "Exit status:\n"
    "  0  FILE was listed\n"
    "  1  FILE is damaged or cannot be read\n"
    "  2  the command line is wrong\n"
    "\n"
    "Examples:\n"
    "  runpack list MyApp.exe\n"
    "                     the files, the personality and the resources of MyApp.exe\n"
    "  runpack list --json MyApp.exe\n"
    "                     the same for a script to read\n";

int List(const std::vector<std::string>& args) {
  CommandLine line("list", kListHelp);
  std::optional<std::string> codePage;
  std::vector<std::string> files;
  bool json = false;
  line.Flag("--json", json);
  line.Value("--codepage", codePage);
  line.Operands(files);
  if (!line.Parse(args)) return 0;
  const std::string& file = OnlyFile(files, line);
  const int page = ParseCodePage(codePage, line);

  const host::fs::path path = host::PathFromUtf8(file);
  if (json) {
    // Scripts get a document even for a damaged file: what could be read,
    // and what is wrong.
    const Distributable archive = ReadDistributablePartly(path);
    std::vector<std::string> problems;
    if (!archive.damage.empty()) problems.push_back(archive.damage);
    else problems = FindProblems(archive, page);
    Print(FormatListingJson(archive, page, problems));
    for (const std::string& problem : problems) Say("error", file + ": " + problem);
    return problems.empty() ? 0 : 1;
  }
  const Distributable archive = ReadDistributable(path);
  std::string out = FormatListing(archive, page);
  const std::string after = DescribeBytesAfterPayload(archive);
  if (!after.empty()) out += after + "\n";
  Print(out);
  bool failed = false;
  for (const Finding& f : Examine(archive, page)) {
    if (f.severity == Finding::kNote) continue;
    const bool error = f.severity == Finding::kError;
    failed = failed || error;
    Say(error ? "error" : "warning", file + ": " + f.text);
  }
  return failed ? 1 : 0;
}

}  // namespace runpack::cli
