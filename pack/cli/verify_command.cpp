// runpack verify: the distributable checked as the stub reads it, each
// problem named with its entry and file offset, and a verdict.
#include "pack/cli/commands.h"

#include "pack/cli/command_line.h"
#include "pack/cli/terminal.h"
#include "pack/host/host.h"
#include "pack/packer.h"

namespace runpack::cli {

const char kVerifyHelp[] =
    "Usage: runpack verify [--codepage N] FILE\n"
    "Check the distributable FILE as the stub reads it: find the payload where the\n"
    "executable image ends, walk every record to the terminator and check each\n"
    "checksum, the names (none may leave the folder it is extracted to, nor be one\n"
    "Windows cannot hold), the sizes, that there is data, the launch settings,\n"
    "and that exactly one file is marked to run (none where a system program\n"
    "runs), with no '%' in its name. Each problem is reported with its entry\n"
    "number and file offset. Bytes after the payload (a signature) are allowed\n"
    "and reported.\n"
    "Also says whether FILE is a console or a windowed program (--console).\n"
    "The resources must be readable; a PE checksum that does not match the file\n"
    "is a warning (signing tools rewrite it).\n"
    "\n"
    "Options:\n"
    "      --codepage N   the code page the names are stored in (default 1252),\n"
    "                     unless they are UTF-8, which FILE says itself\n"
    "  -h, --help         show this help\n"
    "\n"
    "Exit status:\n"
    "  0  FILE is sound (warnings allowed)\n"
    "  1  FILE is not sound, or cannot be read\n"
    "  2  the command line is wrong\n"
    "\n"
    "Examples:\n"
    "  runpack verify MyApp.exe\n"
    "                     check MyApp.exe before it is shipped, and again after\n"
    "                     signing\n";

int Verify(const std::vector<std::string>& args) {
  CommandLine line("verify", kVerifyHelp);
  std::optional<std::string> codePage;
  std::vector<std::string> files;
  line.Value("--codepage", codePage);
  line.Operands(files);
  if (!line.Parse(args)) return 0;
  const std::string& file = OnlyFile(files, line);
  const int page = ParseCodePage(codePage, line);

  const Distributable archive = ReadDistributable(host::PathFromUtf8(file));
  std::size_t errors = 0, warnings = 0;
  std::string notes;
  for (const Finding& f : Examine(archive, page)) {
    switch (f.severity) {
      case Finding::kError:
        ++errors;
        Say("error", file + ": " + f.text);
        break;
      case Finding::kWarning:
        ++warnings;
        Say("warning", file + ": " + f.text);
        break;
      case Finding::kNote:
        notes += file + ": " + f.text + "\n";
        break;
    }
  }
  std::uint64_t bytes = 0;
  for (const StoredEntry& e : archive.entries) bytes += e.size;
  const std::size_t count = archive.entries.size();
  std::string summary = file + ": " + DescribePersonality(archive.subsystem) + "\n";
  if (archive.launch) {
    const std::string launch = FormatLaunch(*archive.launch);
    summary += file + ": launch record at offset " + std::to_string(archive.launchOffset) + "\n";
    for (std::size_t start = 0; start < launch.size();) {
      const std::size_t end = launch.find('\n', start);
      summary += file + ": " + launch.substr(start, end - start) + "\n";
      start = end + 1;
    }
  }
  summary += file + ": payload at offset " + std::to_string(archive.payloadStart) + ", " +
                        std::to_string(count) + (count == 1 ? " file, " : " files, ") + std::to_string(bytes) +
                        " bytes of data, terminator at offset " + std::to_string(archive.terminatorOffset) + "\n";
  summary += notes;
  if (errors == 0 && warnings == 0)
    summary += file + ": sound\n";
  else if (errors == 0)
    summary += file + ": sound (" + std::to_string(warnings) + (warnings == 1 ? " warning)\n" : " warnings)\n");
  else
    summary += file + ": " + std::to_string(errors) + (errors == 1 ? " problem" : " problems") + "\n";
  Print(summary);
  return errors == 0 ? 0 : 1;
}

}  // namespace runpack::cli
