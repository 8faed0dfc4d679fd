// runpack build: the command line's options made into the library's, then
// the build, with a progress bar while it writes.
#include "pack/cli/commands.h"

#include <optional>
#include <string>
#include <vector>

#include "pack/cli/command_line.h"
#include "pack/cli/terminal.h"
#include "pack/host/host.h"
#include "pack/packer.h"

namespace runpack::cli {

const char kBuildHelp[] =
    "Usage: runpack build -o OUT --run NAME [--console|--windowed] [--attributes PATTERN=ATTRS]...\n"
    "                     [--exclude PATTERN]... [--stub FILE] [--compress[=LEVEL]]\n"
    "                     [--codepage N] [--time-zone utc|local] [--quiet]\n"
    "                     [LAUNCH OPTION]... [RESOURCE OPTION]... INPUT...\n"
    "   or: runpack build -o OUT --run-system PATH [OPTION]... INPUT...\n"
    "Pack the INPUT files and folders into OUT, which extracts them on Windows\n"
    "and starts the file NAME among them (or the system's program PATH).\n"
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
    "      --stub FILE    the Windows stub to put in front (default: the built-in one;\n"
    "                     with launch settings, --cache or UTF-8 names, the built-in\n"
    "                     one that reads them)\n"
    "      --compress[=LEVEL]\n"
    "                     deflate the files (level 1 fastest to 9 smallest, default 9),\n"
    "                     behind the built-in stub that inflates; a --stub must be one\n"
    "                     that inflates too\n"
    "      --codepage N   store the names in this Windows ANSI code page (874, 932,\n"
    "                     936, 949, 950, 1250-1258), as stubs from before UTF-8 names\n"
    "                     read them; without it, names all ASCII are stored as every\n"
    "                     code page has them, and any other makes every name UTF-8,\n"
    "                     the same on every Windows\n"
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
    "Launch options. How OUT starts the program and where it unpacks the files:\n"
    "      --args TEMPLATE\n"
    "                     the arguments the program gets: %D the unpack folder, %E\n"
    "                     OUT's own path, %* the caller's arguments as they came, %%\n"
    "                     a percent sign; without %* the caller's arguments, if any,\n"
    "                     follow after a space. Nothing goes through cmd.exe\n"
    "      --run-system PATH\n"
    "                     start a program of the system instead of a packed file,\n"
    "                     with --args naming what it opens; PATH starts with\n"
    "                     {system}, {windows} or {programfiles}, which the stub asks\n"
    "                     the system for (never PATH or the environment), e.g.\n"
    "                     '{system}\\cscript.exe' with --args '//nologo \"%D\\a.js\"'\n"
    "      --cwd unpacked|caller\n"
    "                     the folder the program starts in (default: unpacked; the\n"
    "                     caller's for a --console program)\n"
    "      --unpack-to BASE\n"
    "                     the folder the run's own folder is made under: {temp}\n"
    "                     (default), {localappdata}\\NAME, or {beside}, OUT's own folder\n"
    "                     ({temp} when it cannot be written); folders below it are\n"
    "                     made as needed and removed when empty. RUNPACK_UNPACK_TO, a\n"
    "                     folder that exists, overrides it unless the run is elevated\n"
    "      --window-text 'LINE1|LINE2'\n"
    "                     the progress window's two lines for every language (default:\n"
    "                     the user's language's own, else English), split at the\n"
    "                     first '|'; each at most 63 characters, no control\n"
    "                     characters, drawn with a font whose character set covers\n"
    "                     them; a line that likely does not fit is warned of\n"
    "      --no-window    show no progress window: nothing appears until the program\n"
    "                     starts, and a failure still ends in its message box\n"
    "      --cache[=verify]\n"
    "                     keep the unpacked files for the next start, in\n"
    "                     {localappdata}\\runpack\\APP\\KEY (under BASE with --unpack-to),\n"
    "                     KEY naming exactly what this build unpacks; a start reuses\n"
    "                     them after checking every file's size, time and attributes\n"
    "                     (verify: also its contents), else unpacks afresh.\n"
    "                     RUNPACK_CACHE=off makes one run unpack for itself\n"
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

namespace {

// What `runpack build` was given, as it was given.
struct BuildArguments {
  std::optional<std::string> output, run, stub, compress, codePage, timeZone;
  std::vector<std::string> attributes, exclude, inputs;
  bool quiet = false, console = false, windowed = false;
  std::optional<std::string> icon, manifest, credit;
  std::vector<std::string> versionInfo;
  bool requireAdmin = false, stubResources = false;
  LaunchOptions launch;
};

void Declare(CommandLine& line, BuildArguments& given) {
  line.Value("-o,--output", given.output);
  line.Value("--run", given.run);
  line.Flag("--console", given.console);
  line.Flag("--windowed", given.windowed);
  line.Values("--attributes", given.attributes);
  line.Values("--exclude", given.exclude);
  line.Value("--stub", given.stub);
  line.OptionalValue("--compress", given.compress, "9");
  line.Value("--codepage", given.codePage);
  line.Value("--time-zone", given.timeZone);
  line.Flag("-q,--quiet", given.quiet);
  line.Value("--args", given.launch.arguments);
  line.Value("--run-system", given.launch.runSystem);
  line.Value("--cwd", given.launch.startFolder);
  line.Value("--unpack-to", given.launch.unpackTo);
  line.Value("--window-text", given.launch.windowText);
  line.Flag("--no-window", given.launch.noWindow);
  line.OptionalValue("--cache", given.launch.cache, "on");
  line.Value("--icon", given.icon);
  line.Values("--version-info", given.versionInfo);
  line.Value("--manifest", given.manifest);
  line.Flag("--require-admin", given.requireAdmin);
  line.Value("--credit", given.credit);
  line.Flag("--stub-resources", given.stubResources);
  line.Operands(given.inputs);
}

TimeZone ParseTimeZone(const std::string& text, const CommandLine& line) {
  std::string lower = text;
  for (char& c : lower) c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
  if (lower == "utc") return TimeZone::kUtc;
  if (lower == "local") return TimeZone::kLocal;
  line.Fail("--time-zone \"" + text + "\": give utc or local");
}

// The resource options, each checked as far as it can be without its files.
ResourceOptions ResourceOptionsOf(const BuildArguments& given, const CommandLine& line) {
  ResourceOptions resources;
  resources.versionInfo = given.versionInfo;
  resources.requireAdmin = given.requireAdmin;
  resources.stubResources = given.stubResources;
  for (const std::string& setting : resources.versionInfo) {
    try {
      CheckVersionInfo(setting);
    } catch (const Error& e) {
      line.Fail(e.what());
    }
  }
  if (given.manifest && resources.requireAdmin)
    line.Fail("--require-admin changes the built-in manifest; with --manifest, write the level into that file");
  if (given.icon) resources.icon = host::PathFromUtf8(*given.icon);
  if (given.manifest) resources.manifest = host::PathFromUtf8(*given.manifest);
  resources.credit = given.credit;
  return resources;
}

// What the library is to build, or a UsageError that says what is missing
// or wrong.
BuildOptions OptionsOf(const BuildArguments& given, const CommandLine& line) {
  BuildOptions options;
  options.resources = ResourceOptionsOf(given, line);
  for (const std::string& rule : given.attributes) {
    try {
      options.attributeRules.push_back(ParseAttributeRule(rule));
    } catch (const Error& e) {
      line.Fail(e.what());
    }
  }
  for (const std::string& pattern : given.exclude) {
    if (pattern.empty()) line.Fail("--exclude needs a pattern");
    options.exclude.push_back(pattern);  // the matcher takes \ for / itself
  }
  if (!given.output || given.output->empty()) line.Fail("no output file: give -o OUT");
  if (given.run && given.launch.runSystem) line.Fail("--run and --run-system both name the program to start; give one");
  if ((!given.run || given.run->empty()) && !given.launch.runSystem)
    line.Fail("no program to run: give --run NAME, or --run-system PATH");
  if (given.inputs.empty()) line.Fail("no input files or folders");
  for (const std::string& input : given.inputs) options.inputs.push_back(ParseInput(input));
  options.output = host::PathFromUtf8(*given.output);
  if (given.run) options.run = *given.run;
  options.console = given.console;
  options.windowed = given.windowed;
  if (given.codePage) options.codePage = ParseCodePage(given.codePage, line);
  if (given.timeZone) options.timeZone = ParseTimeZone(*given.timeZone, line);
  if (given.compress) {
    const std::string& level = *given.compress;
    if (level.size() != 1 || level[0] < '1' || level[0] > '9')
      line.Fail("--compress: the level is a digit from 1 to 9, not \"" + level + "\"");
    options.compressLevel = level[0] - '0';
  }
  options.launch = given.launch;
  try {
    ParseLaunchOptions(options.launch);
  } catch (const Error& e) {
    line.Fail(e.what());
  }
  if (given.stub) options.stub = host::PathFromUtf8(*given.stub);
  options.stubImage = EmbeddedStub();
  options.inflatingStubImage = EmbeddedInflatingStub();
  options.launchStubImage = EmbeddedLaunchStub();
  options.launchInflatingStubImage = EmbeddedLaunchInflatingStub();
  options.warn = given.quiet ? [](const std::string&) {} : Warn;
  return options;
}

}  // namespace

int Build(const std::vector<std::string>& args) {
  CommandLine line("build", kBuildHelp);
  BuildArguments given;
  Declare(line, given);
  if (!line.Parse(args)) return 0;
  BuildOptions options = OptionsOf(given, line);

  host::RemovePendingFilesOnInterrupt();
  Plan plan;
  {
    Progress progress(given.quiet);
    options.progress = progress.Callback();
    plan = BuildDistributable(options);
  }
  // Standard output may be the distributable itself.
  const std::string summary = "runpack: wrote " + Printable(*given.output) + ": " + std::to_string(plan.entries.size()) +
                              (plan.entries.size() == 1 ? " file, " : " files, ") + std::to_string(plan.dataBytes) +
                              " bytes of data, " + std::to_string(plan.outputBytes) + " bytes in all\n";
  if (!given.quiet) (*given.output == "-" ? PrintError : Print)(summary);
  return 0;
}

}  // namespace runpack::cli
