// The man pages and the bash completion of `runpack`, made from the help
// texts the built program prints, so that neither can say something the
// program does not: a renamed or new option changes them at the next build.
#pragma once

#include <string>
#include <vector>

namespace runpack::docs {

// A help text taken apart: the usage lines, the running text, and the lists
// under headings such as "Options:" or "Commands:".
struct HelpItem {
  std::string term;         // "-o, --output OUT", "build"
  std::string description;  // its lines joined by spaces
};
struct HelpList {
  std::string heading;  // "Options", without the colon
  std::vector<HelpItem> items;
};
// A paragraph, an indented block, or options listed within the running text
// (after "Resource options. ...:", say) rather than under a heading.
struct HelpBlock {
  bool verbatim = false;           // an indented block, kept line for line
  std::vector<std::string> lines;  // a paragraph's lines, or the block's without their common indent
  std::vector<HelpItem> items;     // the options, when the block lists them
};
struct HelpText {
  std::vector<std::string> usages;  // "runpack build -o OUT ...", continuation lines joined
  std::vector<HelpBlock> blocks;    // the running text, in order
  std::vector<HelpList> lists;
};
HelpText ParseHelp(const std::string& text);

// What an option line of a help text says about the option.
struct OptionSpec {
  std::vector<std::string> names;  // "-o", "--output"
  std::string value;               // "OUT"; empty for an option that takes none
  bool optionalValue = false;      // "--compress[=LEVEL]": a value only after "="
};
// The options of every list whose items name options.
std::vector<OptionSpec> OptionsOf(const HelpText& help);

struct CommandHelp {
  std::string name;     // "build"
  std::string summary;  // its line in the program's help
  HelpText help;
};
// The commands the program's help lists.
std::vector<CommandHelp> CommandsOf(const HelpText& program);

// The program's help with the help of each of its commands.
struct ProgramHelp {
  std::string version;  // "0.1.0"
  HelpText help;
  std::vector<CommandHelp> commands;
  bool helpCommand = false;  // the help mentions `runpack help`
};

// roff for man(7): runpack(1), and runpack-COMMAND(1) for one command.
std::string ProgramManPage(const ProgramHelp& program);
std::string CommandManPage(const ProgramHelp& program, const CommandHelp& command);

// A bash completion script for the commands and their options.
std::string BashCompletion(const ProgramHelp& program);

}  // namespace runpack::docs
