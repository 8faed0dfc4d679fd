// The man pages and the bash completion are made from help texts; these are
// the shapes of help text they must find their way in: the one runpack
// prints, and the one a command-line library prints by default.
#include <gtest/gtest.h>

#include "pack/cli/docs/help_docs.h"
#include "support.h"

namespace {

using runpack::docs::HelpText;
using runpack::docs::OptionSpec;
using runpack::docs::ParseHelp;

constexpr const char* kHandWritten =
    "Usage: runpack build -o OUT --run NAME [--attributes PATTERN=ATTRS]...\n"
    "                     [--quiet] INPUT...\n"
    "Pack the INPUT files into OUT.\n"
    "\n"
    "Options:\n"
    "  -o, --output OUT   the distributable to write\n"
    "      --run NAME     the packed file to start\n"
    "      --attributes PATTERN=ATTRS\n"
    "                     the attributes of the files PATTERN matches;\n"
    "                     may be repeated\n"
    "  -q, --quiet        print errors only\n"
    "\n"
    "Every file is stored with the archive attribute, and read-only when\n"
    "it cannot be written. --attributes changes that per file:\n"
    "  PATTERN  matched against the packed name\n"
    "  ATTRS    letters R, H, S, A\n"
    ".dotted line of running text\n"
    "'quoted' line of running text\n";

constexpr const char* kLibraryDefault =
    "Pack files into one distributable\n"
    "Usage: runpack build [OPTIONS] INPUT...\n"
    "\n"
    "Positionals:\n"
    "  INPUT TEXT ... REQUIRED     files and folders to pack\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print this help message and exit\n"
    "  -o,--output TEXT REQUIRED   the distributable to write\n"
    "  --console                   the console personality\n"
    "  --version-info KEY=VALUE ...\n"
    "                              a version string\n"
    "  --codepage=N                the code page\n";

TEST(HelpTextTest, FindsUsageTextListsAndIndentedBlocksOfTheHandWrittenHelp) {
  const HelpText help = ParseHelp(kHandWritten);
  ASSERT_EQ(help.usages.size(), 1u);
  EXPECT_EQ(help.usages[0], "runpack build -o OUT --run NAME [--attributes PATTERN=ATTRS]... [--quiet] INPUT...");
  ASSERT_EQ(help.lists.size(), 1u) << "a sentence ending in a colon is no heading";
  EXPECT_EQ(help.lists[0].heading, "Options");
  ASSERT_EQ(help.lists[0].items.size(), 4u);
  EXPECT_EQ(help.lists[0].items[1].term, "--run NAME");
  EXPECT_EQ(help.lists[0].items[2].term, "--attributes PATTERN=ATTRS");
  EXPECT_EQ(help.lists[0].items[2].description, "the attributes of the files PATTERN matches; may be repeated");
  EXPECT_EQ(help.lists[0].items[3].description, "print errors only");

  ASSERT_EQ(help.blocks.size(), 4u);
  EXPECT_EQ(help.blocks[0].lines, std::vector<std::string>{"Pack the INPUT files into OUT."});
  EXPECT_FALSE(help.blocks[1].verbatim);
  EXPECT_EQ(help.blocks[1].lines.size(), 2u);
  EXPECT_TRUE(help.blocks[2].verbatim);
  EXPECT_EQ(help.blocks[2].lines,
            (std::vector<std::string>{"PATTERN  matched against the packed name", "ATTRS    letters R, H, S, A"}));
  EXPECT_FALSE(help.blocks[3].verbatim);
}

TEST(HelpTextTest, TakesOptionNamesAndValuesFromEitherShape) {
  const auto names = [](const std::vector<OptionSpec>& options) {
    std::vector<std::string> out;
    for (const OptionSpec& o : options) {
      std::string line;
      for (const std::string& n : o.names) line += n + " ";
      out.push_back(line + "<" + o.value + ">");
    }
    return out;
  };
  EXPECT_EQ(names(runpack::docs::OptionsOf(ParseHelp(kHandWritten))),
            (std::vector<std::string>{"-o --output <OUT>", "--run <NAME>", "--attributes <PATTERN=ATTRS>",
                                      "-q --quiet <>"}));
  EXPECT_EQ(names(runpack::docs::OptionsOf(ParseHelp(kLibraryDefault))),
            (std::vector<std::string>{"-h --help <>", "-o --output <TEXT>", "--console <>",
                                      "--version-info <KEY=VALUE>", "--codepage <N>"}))
      << "positionals are no options";
}

// Options listed inside the running text, a description that wraps to a
// column left of where it began, and a value that only follows "=".
constexpr const char* kOptionsInText =
    "Usage: runpack build [--compress[=LEVEL]] INPUT...\n"
    "\n"
    "Options:\n"
    "      --compress[=LEVEL]\n"
    "                     deflate the files\n"
    "\n"
    "Resource options. OUT takes the icon of the program; then:\n"
    "      --icon FILE    the icon: an .ico file, or an\n"
    "                     executable whose first icon group is taken\n"
    "      --require-admin  the manifest asks for requireAdministrator\n"
    "                     instead of asInvoker\n"
    "      --stub-resources  keep the stub's icon\n"
    "      --time-zone utc|local  the zone of the times\n"
    "The checksum is always computed.\n";

TEST(HelpTextTest, FindsOptionsListedInTheRunningText) {
  const HelpText help = ParseHelp(kOptionsInText);
  ASSERT_EQ(help.blocks.size(), 3u);
  EXPECT_EQ(help.blocks[0].lines, std::vector<std::string>{"Resource options. OUT takes the icon of the program; then:"});
  ASSERT_EQ(help.blocks[1].items.size(), 4u);
  EXPECT_EQ(help.blocks[1].items[0].description, "the icon: an .ico file, or an executable whose first icon group is taken");
  EXPECT_EQ(help.blocks[1].items[1].term, "--require-admin");
  EXPECT_EQ(help.blocks[1].items[1].description, "the manifest asks for requireAdministrator instead of asInvoker");
  EXPECT_EQ(help.blocks[2].lines, std::vector<std::string>{"The checksum is always computed."});

  const std::vector<OptionSpec> options = runpack::docs::OptionsOf(help);
  ASSERT_EQ(options.size(), 5u);
  EXPECT_EQ(options[0].names, std::vector<std::string>{"--icon"});
  EXPECT_EQ(options[0].value, "FILE");
  EXPECT_EQ(options[4].names, std::vector<std::string>{"--compress"});
  EXPECT_EQ(options[4].value, "LEVEL");
  EXPECT_TRUE(options[4].optionalValue);
  EXPECT_FALSE(options[0].optionalValue);

  runpack::docs::ProgramHelp program;
  program.help = ParseHelp("Usage: runpack COMMAND\n\nCommands:\n  build  pack\n");
  program.commands.push_back({"build", "pack", help});
  const std::string script = runpack::docs::BashCompletion(program);
  EXPECT_NE(script.find("'build:--compress=') echo 'none'"), std::string::npos) << script;
  EXPECT_NE(script.find("'build:--icon') echo 'file'"), std::string::npos) << script;
  EXPECT_NE(script.find("'build:--time-zone') echo 'words utc local'"), std::string::npos) << script;
  const std::string page = runpack::docs::CommandManPage(program, program.commands[0]);
  EXPECT_NE(page.find(".TP\n\\fB\\-\\-icon\\fR\\~\\fIFILE\\fR\n"), std::string::npos) << page;
}

TEST(HelpTextTest, FindsTheCommandsUnderEitherHeading) {
  for (const char* heading : {"Commands:", "Subcommands:"}) {
    SCOPED_TRACE(heading);
    const std::string text = std::string("Usage: runpack COMMAND\nDo things.\n\n") + heading +
                             "\n  build    pack files\n  extract  unpack them\n\nOptions:\n  --version  show it\n";
    const auto commands = runpack::docs::CommandsOf(ParseHelp(text));
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[1].name, "extract");
    EXPECT_EQ(commands[1].summary, "unpack them");
  }
}

runpack::docs::ProgramHelp Program() {
  runpack::docs::ProgramHelp program;
  program.version = "1.2.3";
  program.help = ParseHelp(
      "Usage: runpack COMMAND\nTurn files into one .exe.\n\nCommands:\n  build  pack files\n\n"
      "Options:\n  --version  show the version\n\nPatterns:\n  'a b'  a name with a space\n");
  program.helpCommand = true;
  runpack::docs::CommandHelp build{"build", "pack files", ParseHelp(kHandWritten)};
  program.commands.push_back(build);
  return program;
}

TEST(ManPageTest, EscapesWhatRoffWouldTakeForItsOwn) {
  const std::string page = runpack::docs::CommandManPage(Program(), Program().commands[0]);
  EXPECT_NE(page.find(".TH RUNPACK\\-BUILD 1 \"\" \"runpack 1.2.3\""), std::string::npos) << page;
  EXPECT_NE(page.find("runpack\\-build \\- pack files\n"), std::string::npos);
  EXPECT_NE(page.find("\\fB\\-o\\fR, \\fB\\-\\-output\\fR\\~\\fIOUT\\fR\n"), std::string::npos)
      << "an option and its value stay on one line\n"
      << page;
  EXPECT_NE(page.find("[\\fB\\-\\-attributes\\fR\\~\\fIPATTERN\\fR=\\fIATTRS\\fR]... [\\fB\\-\\-quiet\\fR] "
                      "\\fIINPUT\\fR...\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("\n\\&.dotted line"), std::string::npos) << "a leading dot is no request";
  EXPECT_NE(page.find("\n\\&'quoted' line"), std::string::npos) << "nor is a leading apostrophe";
  EXPECT_NE(page.find("read\\-only"), std::string::npos);
  EXPECT_NE(page.find(".SH SEE ALSO"), std::string::npos);
  const std::string main = runpack::docs::ProgramManPage(Program());
  EXPECT_NE(main.find("runpack \\- turn files into one .exe\n"), std::string::npos) << main;
  EXPECT_NE(main.find("\\fBrunpack\\-build\\fR(1)"), std::string::npos);
  EXPECT_NE(main.find("\n\\&'\\fBa\\fR"), std::string::npos) << "a term is a line too\n" << main;
}

// The part of a page from its heading to the next section.
std::string SectionText(const std::string& page, const std::string& heading) {
  const std::size_t start = page.find(".SH " + heading + "\n");
  if (start == std::string::npos) return "";
  return page.substr(start, page.find("\n.SH ", start + 1) - start);
}

std::vector<std::string> SectionHeadings(const std::string& page) {
  std::vector<std::string> headings;
  for (std::size_t at = page.find(".SH "); at != std::string::npos; at = page.find("\n.SH ", at + 1)) {
    const std::size_t start = page[at] == '\n' ? at + 5 : at + 4;
    headings.push_back(page.substr(start, page.find('\n', start) - start));
  }
  return headings;
}

// Options go under OPTIONS wherever the help lists them: under "Options:",
// under a heading of other options, or in the running text with the
// paragraph that leads to them. Exit status, environment and examples get
// the sections man pages have for them, in the usual order.
TEST(ManPageTest, OptionsStandUnderOptionsAndStatusEnvironmentAndExamplesHaveSections) {
  const char* text =
      "Usage: runpack build [OPTION]... INPUT...\n"
      "Pack the INPUT files.\n"
      "\n"
      "Examples:\n"
      "  runpack build -o A.exe --run a.exe dist/\n"
      "                     the contents of dist/\n"
      "\n"
      "Options:\n"
      "  -o, --output OUT   the distributable to write\n"
      "\n"
      "Rules follow. Here are more options:\n"
      "      --exclude PATTERN  leave out what PATTERN matches\n"
      "\n"
      "Resource options:\n"
      "      --icon FILE    the icon\n"
      "\n"
      "Environment:\n"
      "  SOURCE_DATE_EPOCH  the time of the build\n"
      "\n"
      "Exit status:\n"
      "  0  done\n"
      "  1  failed\n";
  runpack::docs::ProgramHelp program = Program();
  program.commands[0].help = ParseHelp(text);
  const std::string page = runpack::docs::CommandManPage(program, program.commands[0]);
  EXPECT_EQ(SectionHeadings(page), (std::vector<std::string>{"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS",
                                                             "EXIT STATUS", "ENVIRONMENT", "EXAMPLES", "SEE ALSO"}))
      << page;
  EXPECT_EQ(SectionText(page, "DESCRIPTION"), ".SH DESCRIPTION\n.PP\nPack the INPUT files.");
  const std::string options = SectionText(page, "OPTIONS");
  for (const char* part : {"\\fB\\-\\-output\\fR", "Here are more options:\n", "\\fB\\-\\-exclude\\fR",
                           ".SS Resource options\n.TP", "\\fB\\-\\-icon\\fR"})
    EXPECT_NE(options.find(part), std::string::npos) << part << " in\n" << options;
  EXPECT_LT(options.find("\\-\\-output"), options.find(".SS Resource options")) << "the plain options first";
  EXPECT_NE(SectionText(page, "EXIT STATUS").find(".TP 3n\n0\ndone\n.TP 3n\n1\nfailed"), std::string::npos) << page;
  EXPECT_NE(SectionText(page, "ENVIRONMENT").find(".TP\n\\fBSOURCE_DATE_EPOCH\\fR\nthe time of the build"), std::string::npos)
      << page;
  EXPECT_NE(SectionText(page, "EXAMPLES").find(".TP\n\\fBrunpack build \\-o A.exe \\-\\-run a.exe dist/\\fR\n"
                                               "the contents of dist/\n"),
            std::string::npos)
      << "a command as it is typed\n"
      << page;
}

// runpack's own help texts give every page these sections, so that they are
// made from what the program says and cannot drift from it.
TEST(ManPageTest, TheProgramsHelpGivesOptionsExitStatusEnvironmentAndExamples) {
  runpack::docs::ProgramHelp program;
  program.version = "0";
  const auto help = [](const std::vector<std::string>& args) {
    const packtest::CliResult r = packtest::RunCli(args, std::filesystem::current_path());
    EXPECT_EQ(r.status, 0) << r.err;
    return ParseHelp(r.out);
  };
  program.help = help({"--help"});
  program.commands = runpack::docs::CommandsOf(program.help);
  ASSERT_EQ(program.commands.size(), 4u);
  std::vector<std::pair<std::string, std::string>> pages{{"runpack", runpack::docs::ProgramManPage(program)}};
  for (runpack::docs::CommandHelp& command : program.commands) {
    command.help = help({command.name, "--help"});
    pages.push_back({command.name, runpack::docs::CommandManPage(program, command)});
  }
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto& [name, page] = pages[i];
    SCOPED_TRACE(name);
    const runpack::docs::HelpText& text = i == 0 ? program.help : program.commands[i - 1].help;
    const std::string options = SectionText(page, "OPTIONS");
    for (const OptionSpec& option : runpack::docs::OptionsOf(text))
      for (const std::string& optionName : option.names) {
        std::string escaped;
        for (const char c : optionName) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_NE(options.find("\\fB" + escaped + "\\fR"), std::string::npos) << optionName << " under OPTIONS";
      }
    EXPECT_EQ(SectionText(page, "DESCRIPTION").find(".TP"), std::string::npos) << "no list in the description";
    EXPECT_NE(SectionText(page, "EXIT STATUS").find("\n0\n"), std::string::npos) << page;
    EXPECT_NE(SectionText(page, "EXIT STATUS").find("\n2\nthe command line is wrong"), std::string::npos) << page;
    EXPECT_NE(SectionText(page, "EXAMPLES").find("\\fBrunpack "), std::string::npos) << page;
    if (name == "runpack" || name == "build") {
      const std::string environment = SectionText(page, "ENVIRONMENT");
      for (const char* variable : {"SOURCE_DATE_EPOCH", "RUNPACK_EXE", "RUNPACK_CWD"})
        EXPECT_NE(environment.find(std::string("\\fB") + variable + "\\fR"), std::string::npos) << variable << page;
    }
  }
  EXPECT_NE(SectionText(pages[1].second, "OPTIONS").find(".SS Resource options"), std::string::npos);
}

TEST(CompletionTest, KnowsTheCommandsOptionsAndWhatTheirValuesAre) {
  const std::string script = runpack::docs::BashCompletion(Program());
  EXPECT_NE(script.find("_runpack_commands='build'\n_runpack_first_words='build help'\n"), std::string::npos)
      << script;
  EXPECT_NE(script.find("_runpack_options_build='-o --output --run --attributes -q --quiet'"), std::string::npos);
  EXPECT_NE(script.find("'build:-o'|'build:--output'|'build:--run') echo 'file'"), std::string::npos) << script;
  EXPECT_NE(script.find("'build:--attributes') echo 'none'"), std::string::npos) << script;
  EXPECT_NE(script.find("complete -F _runpack runpack"), std::string::npos);
}

}  // namespace
