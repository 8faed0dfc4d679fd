// runpack: the command line over the packer library.
//   exit 0: done; 1: the work failed; 2: the command line is wrong.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "pack/command_line.h"
#include "pack/host.h"
#include "pack/packer.h"
#include "pack/progress_bar.h"

#ifndef RUNPACK_VERSION
// Used when the build defines no version. It has to be a string literal, because Run joins it to
// its neighbours as adjacent literals.
#define RUNPACK_VERSION "0.0.0"
#endif

namespace {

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

constexpr const char* kBuildHelp =
    "Usage: runpack build -o OUT --run NAME [--console|--windowed] [--attributes PATTERN=ATTRS]...\n"
    "                     [--exclude PATTERN]... [--stub FILE] [--compress[=LEVEL]]\n"
    "                     [--codepage N] [--time-zone utc|local] [--quiet]\n"
    "                     [RESOURCE OPTION]... INPUT...\n"
    "Pack the INPUT files and folders into OUT, which extracts them on Windows\n"
    "and starts the file NAME among them.\n"
    "\n"
    "A folder contributes everything inside it, named relative to the folder;\n"
    "a file contributes itself, named by its file name. NAME is a packed name\n"
    "with '/' or '\\' between folders; letter case does not matter. It must be a\n"
    "Windows program (a .bat or .cmd is warned of, a shortcut refused), and no\n"
    "'%' may be in its name (the shell would expand %NAME% in it).\n"
    "\n"
    "An INPUT of the form SOURCE=DEST packs SOURCE under the stored path DEST\n"
    "('/' or '\\' between folders): a folder's contents go under DEST, a file is\n"
    "stored as DEST, or under DEST by its own name when DEST ends with '/' or\n"
    "'\\' ('assets=data\\', 'notes.txt=doc/'). An INPUT that names an existing\n"
    "file or folder is always that one; any other is split at the last '=' that\n"
    "leaves an existing SOURCE before it.\n"
    "\n"
    "Options:\n"
    "  -o, --output OUT   the distributable to write (replaced only when complete;\n"
    "                     a link is written through, a device or pipe straight,\n"
    "                     '-' is standard output)\n"
    "      --run NAME     the packed file to start after extraction\n"
    "      --console      make a console program, for a command-line NAME: no window,\n"
    "                     failures as one line on standard error, and NAME started\n"
    "                     on the caller's console, standard handles and folder\n"
    "                     (the default when NAME is a console program)\n"
    "      --windowed     make a windowed program, with the progress window (the\n"
    "                     default for any other NAME); a choice that differs from\n"
    "                     NAME's own is warned of\n"
    "      --attributes PATTERN=ATTRS\n"
    "                     the Windows attributes of the packed files PATTERN matches;\n"
    "                     may be repeated, each applying to what the earlier left\n"
    "      --exclude PATTERN\n"
    "                     leave out the packed files PATTERN matches, and all under\n"
    "                     a folder it matches; may be repeated\n"
    "      --stub FILE    the Windows stub to put in front (default: the built-in one)\n"
    "      --compress[=LEVEL]\n"
    "                     deflate the files (level 1 fastest to 9 smallest, default 9),\n"
    "                     behind the built-in stub that inflates; a --stub must be one\n"
    "                     that inflates too\n"
    "      --codepage N   the Windows ANSI code page of the names (default 1252;\n"
    "                     874, 932, 936, 949, 950, 1250-1258)\n"
    "      --time-zone utc|local\n"
    "                     the zone of the stored times (default: utc when\n"
    "                     SOURCE_DATE_EPOCH is set, else local)\n"
    "  -q, --quiet        print errors only (and draw no progress bar)\n"
    "  -h, --help         show this help\n"
    "\n"
    "Every file is stored with the archive attribute (A), and read-only (R) when\n"
    "it cannot be written. --attributes changes that per file:\n"
    "  PATTERN  matched against the whole packed name, '/' or '\\' between folders,\n"
    "           letters in either case: '*' any characters within a folder, '**'\n"
    "           any across folders ('**/' also none), '?' one character, [abc],\n"
    "           [a-z], [!abc] one of a set. '*.txt' matches at the top only,\n"
    "           '**/*.txt' in every folder. A pattern matching no file is warned\n"
    "           of, and the build goes on.\n"
    "  ATTRS    letters R (read-only), H (hidden), S (system), A (archive):\n"
    "           'RH' sets exactly those, '+R' adds, '-A' removes ('+H-A' both);\n"
    "           or a number such as 0, 33 or 0x21.\n"
    "  Example: --attributes '**/*.dll=+R' --attributes 'setup.ini=+H-A'\n"
    "\n"
    "A progress bar is drawn on standard error while a long build writes, when\n"
    "standard error is a terminal.\n"
    "\n"
    "File times are stored as local time, or in UTC with SOURCE_DATE_EPOCH\n"
    "(see Environment).\n"
    "\n"
    "OUT takes the icon and version information of the NAME program when it is\n"
    "a Windows executable that has them, unless the resource options say\n"
    "otherwise. The PE checksum of OUT is always computed over the finished file.\n"
    "\n"
    "Resource options:\n"
    "      --icon FILE    the icon: an .ico file (every image in it), or an\n"
    "                     executable whose first icon group is taken\n"
    "      --version-info KEY=VALUE\n"
    "                     sets a version string: FileDescription, FileVersion,\n"
    "                     ProductName, ProductVersion, CompanyName, LegalCopyright,\n"
    "                     OriginalFilename, InternalName, Comments or any other key;\n"
    "                     may be repeated; an empty VALUE removes the string.\n"
    "                     FileVersion and ProductVersion are one to four numbers\n"
    "                     (0-65535) separated by dots, which also become the\n"
    "                     numeric versions\n"
    "      --manifest FILE  the manifest: the file's bytes (well-formed XML)\n"
    "      --require-admin  the built-in manifest asks for requireAdministrator\n"
    "                     instead of asInvoker\n"
    "      --credit TEXT  the credit line of the progress window, at most 127\n"
    "                     UTF-16 units (default: the ProductName, else the\n"
    "                     CompanyName, of the version information)\n"
    "      --stub-resources  keep the stub's icon and version information\n"
    "\n"
    "Exit status:\n"
    "  0    OUT was written\n"
    "  1    it was not (an input, the stub or OUT could not be used), and OUT is\n"
    "       as it was\n"
    "  2    the command line is wrong\n"
    "  130  interrupted (128 and the signal's number: 130 for Ctrl+C, 143 for\n"
    "       SIGTERM), after removing the unfinished OUT\n"
    "\n"
    "Environment:\n"
    "  SOURCE_DATE_EPOCH  seconds since 1970: when set and not empty, later file\n"
    "                     times become it and all are stored in UTC, so that the\n"
    "                     same inputs give the same bytes in every time zone\n"
    "  RUNPACK_EXE        not read here: OUT sets it for NAME, to OUT's own full\n"
    "                     path\n"
    "  RUNPACK_CWD        likewise, to the folder that was current when OUT was\n"
    "                     started (NAME itself starts in the folder it was\n"
    "                     unpacked to, unless --console)\n"
    "\n"
    "Examples:\n"
    "  runpack build -o MyApp.exe --run myapp.exe dist/\n"
    "                     the contents of dist/, and MyApp.exe runs myapp.exe\n"
    "  runpack build --compress -o MyApp.exe --run myapp.exe myapp.exe assets=data/\n"
    "                     deflated: myapp.exe, and the contents of assets/ under\n"
    "                     data\\\n"
    "  runpack build --console -o tool.exe --run tool.exe build/tool.exe\n"
    "                     a command-line tool, run on the caller's console\n";

constexpr const char* kListHelp =
    "Usage: runpack list [--json] [--codepage N] FILE\n"
    "Show the files packed in the distributable FILE: run target (*), size, date\n"
    "and time, attributes and name, then the totals, whether FILE is a console or a\n"
    "windowed program (--console), then the sizes of its icon, its version strings,\n"
    "its execution level and its credit line. Exits with 1 when the payload or the\n"
    "resources are damaged; --json then still prints what could be read, with the\n"
    "problems in its \"problems\" array.\n"
    "\n"
    "Options:\n"
    "      --json         print JSON instead of a table\n"
    "      --codepage N   the code page the names are stored in (default 1252)\n"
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

constexpr const char* kVerifyHelp =
    "Usage: runpack verify [--codepage N] FILE\n"
    "Check the distributable FILE as the stub reads it: find the payload where the\n"
    "executable image ends, walk every record to the terminator and check each\n"
    "checksum, the names (none may leave the folder it is extracted to, nor be one\n"
    "Windows cannot hold), the sizes, that there is data, and that exactly one\n"
    "file is marked to run, with no '%' in its name. Each problem is reported\n"
    "with its entry number and file offset. Bytes after the payload (a\n"
    "signature) are allowed and reported.\n"
    "Also says whether FILE is a console or a windowed program (--console).\n"
    "The resources must be readable; a PE checksum that does not match the file\n"
    "is a warning (signing tools rewrite it).\n"
    "\n"
    "Options:\n"
    "      --codepage N   the code page the names are stored in (default 1252)\n"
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

constexpr const char* kExtractHelp =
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
    "      --codepage N   the code page the names are stored in (default 1252)\n"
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

using runpack::cli::CommandLine;
using runpack::cli::UsageError;

// Gives the default when the option was not used, else the number if it names a supported page.
// The caller's CommandLine is needed only to report the failure as that command's own usage error.
int ParseCodePage(const std::optional<std::string>& text, const CommandLine& line) {
  if (!text) return runpack::kDefaultCodePage;
  char* end = nullptr;
  const long value = std::strtol(text->c_str(), &end, 10);
  // The tests work in order. An empty text must be caught separately, as strtol reads nothing and
  // leaves end at the terminator; "1252x" leaves end at the x. The range is checked before the
  // cast to int, so a huge number, which strtol clamps to the largest long, is refused and not
  // narrowed into something valid.
  if (text->empty() || *end != '\0' || value <= 0 || value > 65535 || !runpack::IsSupportedCodePage(int(value)))
    line.Fail("unsupported code page \"" + *text + "\" (use 874, 932, 936, 949, 950 or 1250-1258)");
  return int(value);
}

// The one file list and verify read.
const std::string& OnlyFile(const std::vector<std::string>& files, const CommandLine& line) {
  // Fail must not return: with no file, the last line would read an element that does not exist.
  // The result refers into the caller's vector, so that vector must outlive it.
  if (files.empty()) line.Fail("no file to " + line.Command());
  if (files.size() > 1) line.Fail(line.Command() + " takes one file, not " + std::to_string(files.size()));
  return files[0];
}

// Results go to descriptor 1, standard output; PrintError takes 2, standard error, for messages
// and the progress bar, so that output sent to a file or pipe holds results only.
void Print(const std::string& text) { runpack::host::WriteText(1, text); }
void PrintError(const std::string& text) { runpack::host::WriteText(2, text); }

// "runpack: KIND: " before every line; control bytes in the paths and names a
// message quotes are shown escaped, never sent to the terminal.
void Say(const char* kind, const std::string& message) {
  std::string out;
  // Cuts the message at its newlines before escaping, since a newline is itself a control byte.
  // "a\nb" gives two prefixed lines: "a" from 0 to 1, then start is 2 and "b" runs to 3, then
  // start is 4 and the loop ends. The <= lets an empty message still give one prefixed line.
  for (std::size_t start = 0; start <= message.size();) {
    std::size_t stop = message.find('\n', start);
    if (stop == std::string::npos) stop = message.size();
    out += std::string("runpack: ") + kind + ": " + runpack::Printable(message.substr(start, stop - start)) + "\n";
    start = stop + 1;
  }
  // All lines go out in one write, after the whole message is put together.
  PrintError(out);
}

// Has the signature of the warn callbacks in BuildOptions and ExtractOptions, which Build and
// Extract fill with it unless --quiet is given.
void Warn(const std::string& message) { Say("warning", message); }

// The progress bar on standard error, for people watching: drawn only on a
// terminal, as wide as it is (again after it changes size), and erased when
// the work ends, however it ends. A redraw costs one clock reading per piece
// of about a megabyte.
class Progress {
 public:
  // Leaves bar_ empty when nothing is to be drawn; the destructor and Callback both test that, so
  // callers need not ask whether there is a bar.
  explicit Progress(bool quiet) {
    if (quiet || !runpack::host::IsTerminal(2)) return;
    runpack::host::TerminalResized();  // starts watching
    bar_.emplace(runpack::ProgressBar::Clock::now(), std::size_t(runpack::host::TerminalWidth(2)));
  }
  // Also runs while an exception unwinds the stack, so the bar is gone before main prints the
  // error on the same stream.
  ~Progress() {
    if (bar_) PrintError(bar_->Clear());
  }
  // The callback holds a pointer to this object, and a copy would erase the bar a second time on
  // destruction, so copying is ruled out.
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Returns an empty function when there is no bar; calling an empty std::function throws, so the
  // receiver has to test it first. Otherwise the function captures this object and may not be
  // called after it is destroyed.
  std::function<void(const runpack::BuildProgress&)> Callback() {
    if (!bar_) return {};
    return [this](const runpack::BuildProgress& p) {
      // The width is read again only after a resize has been reported, not on every call.
      if (runpack::host::TerminalResized()) bar_->SetColumns(std::size_t(runpack::host::TerminalWidth(2)));
      const std::string text = bar_->Update(p, runpack::ProgressBar::Clock::now());
      // Update returns empty text when there is nothing to redraw, and then nothing is written.
      if (!text.empty()) PrintError(text);
    };
  }

 private:
  // Empty for the whole life of the object when the bar is off.
  std::optional<runpack::ProgressBar> bar_;
};

// Takes the word in any letter case, so "UTC" and "Local" work too. Only A to Z are folded, by
// hand, so the result does not depend on the locale. The function ends in Fail without a return
// value, so Fail must not return.
runpack::TimeZone ParseTimeZone(const std::string& text, const CommandLine& line) {
  std::string lower = text;
  for (char& c : lower) c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
  if (lower == "utc") return runpack::TimeZone::kUtc;
  if (lower == "local") return runpack::TimeZone::kLocal;
  line.Fail("--time-zone \"" + text + "\": give utc or local");
}

int Build(const std::vector<std::string>& args) {
  CommandLine line("build", kBuildHelp);
  std::optional<std::string> output, run, stub, compress, codePage, timeZone;
  std::vector<std::string> attributes, exclude, inputs;
  bool quiet = false, console = false, windowed = false;
  line.Value("-o,--output", output);
  line.Value("--run", run);
  line.Flag("--console", console);
  line.Flag("--windowed", windowed);
  line.Values("--attributes", attributes);
  line.Values("--exclude", exclude);
  line.Value("--stub", stub);
  line.OptionalValue("--compress", compress, "9");
  line.Value("--codepage", codePage);
  line.Value("--time-zone", timeZone);
  line.Flag("-q,--quiet", quiet);
  std::optional<std::string> icon, manifest, credit;
  runpack::BuildOptions options;
  line.Value("--icon", icon);
  line.Values("--version-info", options.resources.versionInfo);
  line.Value("--manifest", manifest);
  line.Flag("--require-admin", options.resources.requireAdmin);
  line.Value("--credit", credit);
  line.Flag("--stub-resources", options.resources.stubResources);
  line.Operands(inputs);
  if (!line.Parse(args)) return 0;

  for (const std::string& setting : options.resources.versionInfo) {
    try {
      runpack::CheckVersionInfo(setting);
    } catch (const runpack::Error& e) {
      line.Fail(e.what());
    }
  }
  if (manifest && options.resources.requireAdmin)
    line.Fail("--require-admin changes the built-in manifest; with --manifest, write the level into that file");
  if (icon) options.resources.icon = runpack::host::PathFromUtf8(*icon);
  if (manifest) options.resources.manifest = runpack::host::PathFromUtf8(*manifest);
  options.resources.credit = credit;
  for (const std::string& rule : attributes) {
    try {
      options.attributeRules.push_back(runpack::ParseAttributeRule(rule));
    } catch (const runpack::Error& e) {
      line.Fail(e.what());
    }
  }
  for (const std::string& pattern : exclude) {
    if (pattern.empty()) line.Fail("--exclude needs a pattern");
    options.exclude.push_back(pattern);  // the matcher takes \ for / itself
  }
  if (!output || output->empty()) line.Fail("no output file: give -o OUT");
  if (!run || run->empty()) line.Fail("no program to run: give --run NAME");
  if (inputs.empty()) line.Fail("no input files or folders");
  for (const std::string& input : inputs) options.inputs.push_back(runpack::ParseInput(input));
  options.output = runpack::host::PathFromUtf8(*output);
  options.run = *run;
  options.console = console;
  options.windowed = windowed;
  options.codePage = ParseCodePage(codePage, line);
  if (timeZone) options.timeZone = ParseTimeZone(*timeZone, line);
  if (compress) {
    if (compress->size() != 1 || (*compress)[0] < '1' || (*compress)[0] > '9')
      line.Fail("--compress: the level is a digit from 1 to 9, not \"" + *compress + "\"");
    options.compressLevel = (*compress)[0] - '0';
  }
  if (stub) options.stub = runpack::host::PathFromUtf8(*stub);
  options.stubImage = runpack::EmbeddedStub();
  options.inflatingStubImage = runpack::EmbeddedInflatingStub();
  options.warn = quiet ? [](const std::string&) {} : Warn;

  runpack::host::RemovePendingFilesOnInterrupt();
  runpack::Plan plan;
  {
    Progress progress(quiet);
    options.progress = progress.Callback();
    plan = runpack::BuildDistributable(options);
  }
  // Standard output may be the distributable itself.
  const std::string summary = "runpack: wrote " + runpack::Printable(*output) + ": " +
                              std::to_string(plan.entries.size()) +
                              (plan.entries.size() == 1 ? " file, " : " files, ") + std::to_string(plan.dataBytes) +
                              " bytes of data, " + std::to_string(plan.outputBytes) + " bytes in all\n";
  if (!quiet) (*output == "-" ? PrintError : Print)(summary);
  return 0;
}

// Two paths with different readers. With --json the file is read as far as possible and a document
// is printed even when it is damaged; the table needs a complete read, and an exception from that
// one goes to main, which prints it and returns 1.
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

  const runpack::host::fs::path path = runpack::host::PathFromUtf8(file);
  if (json) {
    // Scripts get a document even for a damaged file: what could be read,
    // and what is wrong.
    const runpack::Distributable archive = runpack::ReadDistributablePartly(path);
    std::vector<std::string> problems;
    // A file cut short reports only its damage; the further checks run when the whole payload
    // could be read.
    if (!archive.damage.empty()) problems.push_back(archive.damage);
    else problems = runpack::FindProblems(archive, page);
    // Standard output gets the JSON alone, and the same problems go to standard error as well, so
    // a script can parse the one while a person reads the other.
    Print(runpack::FormatListingJson(archive, page, problems));
    for (const std::string& problem : problems) Say("error", file + ": " + problem);
    return problems.empty() ? 0 : 1;
  }
  const runpack::Distributable archive = runpack::ReadDistributable(path);
  std::string out = runpack::FormatListing(archive, page);
  const std::string after = runpack::DescribeBytesAfterPayload(archive);
  // Empty text means nothing follows the payload, and then no blank line is added.
  if (!after.empty()) out += after + "\n";
  Print(out);
  bool failed = false;
  for (const runpack::Finding& f : runpack::Examine(archive, page)) {
    // Notes are dropped here, while Verify prints them.
    if (f.severity == runpack::Finding::kNote) continue;
    const bool error = f.severity == runpack::Finding::kError;
    // Only errors count towards the exit code; a warning is printed but List still returns 0.
    failed = failed || error;
    Say(error ? "error" : "warning", file + ": " + f.text);
  }
  return failed ? 1 : 0;
}

// Reports each error and warning on standard error as it comes up, and then writes one summary to
// standard output. The counts made in the loop decide both the last line of the summary and the
// exit code.
int Verify(const std::vector<std::string>& args) {
  CommandLine line("verify", kVerifyHelp);
  std::optional<std::string> codePage;
  std::vector<std::string> files;
  line.Value("--codepage", codePage);
  line.Operands(files);
  if (!line.Parse(args)) return 0;
  const std::string& file = OnlyFile(files, line);
  const int page = ParseCodePage(codePage, line);

  const runpack::Distributable archive = runpack::ReadDistributable(runpack::host::PathFromUtf8(file));
  std::size_t errors = 0, warnings = 0;
  // Notes are held back because they belong in the summary, after the line that tells where the
  // payload is.
  std::string notes;
  for (const runpack::Finding& f : runpack::Examine(archive, page)) {
    switch (f.severity) {
      case runpack::Finding::kError:
        ++errors;
        Say("error", file + ": " + f.text);
        break;
      case runpack::Finding::kWarning:
        ++warnings;
        Say("warning", file + ": " + f.text);
        break;
      case runpack::Finding::kNote:
        notes += file + ": " + f.text + "\n";
        break;
    }
  }
  // Sums the unpacked sizes, so a compressed payload is reported by the data it extracts to.
  std::uint64_t bytes = 0;
  for (const runpack::StoredEntry& e : archive.entries) bytes += e.size;
  const std::size_t count = archive.entries.size();
  std::string summary = file + ": " + runpack::DescribePersonality(archive.subsystem) + "\n";
  summary += file + ": payload at offset " + std::to_string(archive.payloadStart) + ", " +
                        std::to_string(count) + (count == 1 ? " file, " : " files, ") + std::to_string(bytes) +
                        " bytes of data, terminator at offset " + std::to_string(archive.terminatorOffset) + "\n";
  summary += notes;
  // Three outcomes: no findings gives "sound", two warnings alone give "sound (2 warnings)" with
  // exit code 0, and one error with two warnings gives "1 problem" with exit code 1, the warnings
  // not being mentioned in that line.
  if (errors == 0 && warnings == 0)
    summary += file + ": sound\n";
  else if (errors == 0)
    summary += file + ": sound (" + std::to_string(warnings) + (warnings == 1 ? " warning)\n" : " warnings)\n");
  else
    summary += file + ": " + std::to_string(errors) + (errors == 1 ? " problem" : " problems") + "\n";
  Print(summary);
  return errors == 0 ? 0 : 1;
}

// Checks the operands, then leaves the work to ExtractDistributable. As in Build, the result lives
// outside the block that holds the progress bar, so the bar is erased before the summary appears.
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
  // Too few and too many operands are told apart so that the message can name what is missing. The
  // indexing below depends on exactly two being left.
  if (operands.empty()) line.Fail("no file to extract");
  if (operands.size() == 1) line.Fail("no folder to extract into: give FILE DIR");
  if (operands.size() > 2)
    line.Fail("extract takes a file and a folder, not " + std::to_string(operands.size()) + " arguments");
  // An empty argument, as from an unset shell variable in quotes, is refused here by name and
  // never turned into a path.
  if (operands[0].empty()) line.Fail("the file to extract is named \"\"");
  if (operands[1].empty()) line.Fail("the folder to extract into is named \"\"");
  runpack::ExtractOptions options;
  options.file = runpack::host::PathFromUtf8(operands[0]);
  options.folder = runpack::host::PathFromUtf8(operands[1]);
  options.codePage = ParseCodePage(codePage, line);
  options.force = force;
  // As in Build, a quiet run gets a callback that does nothing, not an empty one.
  options.warn = quiet ? [](const std::string&) {} : Warn;
  runpack::ExtractResult result;
  {
    Progress progress(quiet);
    options.progress = progress.Callback();
    result = runpack::ExtractDistributable(options);
  }
  if (!quiet)
    Print("runpack: extracted " + std::to_string(result.files) + (result.files == 1 ? " file, " : " files, ") +
          std::to_string(result.bytes) + " bytes, into " + runpack::Printable(operands[1]) + "\n");
  return 0;
}

// One row of the command table: the word typed, its help text, and the function that runs it. The
// function gets the arguments after the command word and returns the process's exit code.
struct Command {
  const char* name;
  const char* help;
  int (*run)(const std::vector<std::string>& args);
};
// Run finds commands for both running and "help" here, so a command needs one row to work in both.
// It stands after the four functions because it takes their addresses.
constexpr Command kCommands[] = {
    {"build", kBuildHelp, Build},
    {"list", kListHelp, List},
    {"verify", kVerifyHelp, Verify},
    {"extract", kExtractHelp, Extract},
};

// The match is exact, letter case included. The pointer leads into the static table and stays
// valid; null means there is no such command, and the callers then turn to UnknownCommand.
const Command* FindCommand(const std::string& name) {
  for (const Command& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

// Throws in either case, which lets Run use its command pointer afterwards without another test.
// The command field is left empty, so main points to the general help.
[[noreturn]] void UnknownCommand(const std::string& name) {
  // A leading dash is taken for a mistyped option: "-x" gives an unknown option, "x" an unknown
  // command. The empty name is tested first and is reported as a command.
  if (!name.empty() && name[0] == '-') throw UsageError{"unknown option " + name, ""};
  throw UsageError{"unknown command \"" + name + "\"", ""};
}

// Takes its arguments by value, as it removes the first one. Help and version are handled before
// the table is searched, so a command in the table with the name "help" would never be reached.
int Run(std::vector<std::string> args) {
  if (args.empty()) throw UsageError{"no command given", ""};
  // A copy, not a reference: after the erase below, a reference to the first element would name
  // the next argument.
  const std::string name = args[0];
  args.erase(args.begin());
  if (name == "--help" || name == "-h") {
    Print(kMainHelp);
    return 0;
  }
  if (name == "help") {
    // The command word is already removed, so "help build" leaves one argument here and "help
    // build list" leaves two.
    if (args.size() > 1) throw UsageError{"help takes one command, not " + std::to_string(args.size()), ""};
    if (args.empty()) {
      Print(kMainHelp);
      return 0;
    }
    const Command* command = FindCommand(args[0]);
    if (!command) UnknownCommand(args[0]);
    // Prints the text directly, without running the command or its option parser.
    Print(command->help);
    return 0;
  }
  if (name == "--version") {
    Print("runpack " RUNPACK_VERSION "\n");
    return 0;
  }
  const Command* command = FindCommand(name);
  if (!command) UnknownCommand(name);
  // Whatever the command returns becomes the exit code; its failures come as exceptions and pass
  // through to main.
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
