#include "pack/docs/help_docs.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

namespace runpack::docs {

namespace {

// Equals what find_first_not_of returns for a line without text. As the largest size_t it also
// loses every std::min against a real indent.
constexpr std::size_t kBlank = std::string::npos;

std::size_t Indent(const std::string& line) { return line.find_first_not_of(' '); }

std::string Trim(const std::string& text) {
  const std::size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

// Each tab becomes a single space, so it counts as one column in the indents below. Trailing
// spaces and carriage returns go, which lets a heading be known by its last character even in text
// with CRLF line ends.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::replace(line.begin(), line.end(), '\t', ' ');
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

// start must be given in lower case, since only text is lowered before comparing.
bool StartsWithNoCase(const std::string& text, const std::string& start) {
  if (text.size() < start.size()) return false;
  for (std::size_t i = 0; i < start.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != start[i]) return false;
  return true;
}

// "Options:", "Commands:", "Positionals:": a short title on a line of its
// own, unlike a sentence of the running text that ends in a colon.
bool IsHeading(const std::string& line) {
  if (line.size() < 2 || line.size() > 40 || line.back() != ':') return false;
  if (!std::isupper(static_cast<unsigned char>(line[0]))) return false;
  if (line.find_first_of(".,;'\"") != std::string::npos) return false;
  // "Options:" passes with one word, while "Use one of these forms:" has five and stays running
  // text.
  return Words(line).size() <= 3;
}

// Keeps the shape of an example: lines indented by 4 and 6 come out indented by 0 and 2.
void StripCommonIndent(std::vector<std::string>& lines) {
  std::size_t common = kBlank;
  for (const std::string& line : lines) common = std::min(common, Indent(line));
  for (std::string& line : lines) line.erase(0, common);
}

}  // namespace

// A small state machine over the lines. block collects the paragraph in progress and flush moves
// it to help.blocks; entries under a heading go straight into help.lists instead. The order of the
// tests matters: blank lines, usages and unindented lines are dealt with first, so the code after
// them sees indented lines only.
HelpText ParseHelp(const std::string& text) {
  HelpText help;
  enum class Mode { kText, kUsage, kList } mode = Mode::kText;
  HelpBlock block;
  // Points into block or into the newest list. It is set again whenever a list is added, because
  // the growing vector may move the lists it holds.
  std::vector<HelpItem>* items = nullptr;  // where the next item goes: a list, or the block
  HelpItem* item = nullptr;
  std::size_t itemIndent = 0, descriptionColumn = 0;
  const auto flush = [&] {
    // A list under a heading goes on after a blank line, while options found in running text end
    // there. item is cleared in both cases, so text after the blank line cannot be joined to an
    // earlier description.
    if (mode != Mode::kList) items = nullptr;
    item = nullptr;
    if (block.lines.empty() && block.items.empty()) return;
    if (block.verbatim) StripCommonIndent(block.lines);
    help.blocks.push_back(std::move(block));
    // Also puts verbatim back to its default; a moved-from block would keep the old flag.
    block = {};
  };

  for (const std::string& line : Lines(text)) {
    const std::size_t indent = Indent(line);
    if (indent == kBlank) {
      flush();
      if (mode == Mode::kUsage) mode = Mode::kText;
      continue;
    }
    if (indent == 0 && StartsWithNoCase(line, "usage:")) {
      flush();
      mode = Mode::kUsage;
      // 6 is the length of "usage:". Each such line starts a usage of its own, and indented lines
      // after it are joined to it with one space.
      help.usages.push_back(Trim(line.substr(6)));
      continue;
    }
    if (mode == Mode::kUsage) {
      if (indent > 0) {
        help.usages.back() += " " + Trim(line);
        continue;
      }
      // An unindented line ends the usage and is then handled below like any other.
      mode = Mode::kText;
    }
    if (indent == 0) {
      // A title counts as a heading only when no paragraph is open. Directly below running text,
      // without a blank line between, "Options:" stays part of that text.
      if (block.lines.empty() && block.items.empty() && IsHeading(line)) {
        flush();
        help.lists.push_back({line.substr(0, line.size() - 1), {}});
        mode = Mode::kList;
        items = &help.lists.back().items;
        continue;
      }
      mode = Mode::kText;
      // Running text never shares a block with literal lines or options; Page relies on this when
      // it picks one form for each block.
      if (block.verbatim || !block.items.empty()) flush();
      items = nullptr;
      block.lines.push_back(line);
      continue;
    }
    const bool option = line[indent] == '-';
    // An indented line that starts with a hyphen opens an option list inside the description.
    // Within a literal block it stays literal, so an example may show options.
    if (mode == Mode::kText && !items && option && !block.verbatim) {
      flush();
      items = &block.items;
    }
    if (items) {
      // A line indented to the description's column continues it, and so
      // does one indented more than the item that is no option itself.
      if (item && (indent >= descriptionColumn || (indent > itemIndent && !option))) {
        // When the term stood alone on its line, the column was only a guess of one past the
        // item's indent. The first description line fixes the real one.
        if (item->description.empty()) descriptionColumn = indent;
        item->description += (item->description.empty() ? "" : " ") + Trim(line);
        continue;
      }
      const std::string rest = line.substr(indent);
      // Two spaces end the term, so single spaces may occur in it. For "  -o, --output OUT  Where
      // to write" the indent is 2, the gap is at 16 and the text starts at 18, which puts the
      // description column at 20.
      const std::size_t gap = rest.find("  ");
      HelpItem next;
      if (gap == std::string::npos) {
        next.term = rest;
        descriptionColumn = indent + 1;
      } else {
        const std::size_t start = rest.find_first_not_of(' ', gap);
        next.term = rest.substr(0, gap);
        next.description = rest.substr(start);
        descriptionColumn = indent + start;
      }
      itemIndent = indent;
      items->push_back(std::move(next));
      // Valid until the next push_back, which is followed at once by a new assignment here.
      item = &items->back();
      continue;
    }
    // Indented text outside a list is literal. The flush closes running text before it, while
    // further literal lines join the same block until a blank or unindented line.
    if (!block.verbatim) flush();
    block.verbatim = true;
    block.lines.push_back(line);
  }
  flush();
  return help;
}

// Options in the description come before those under headings, each group in the order of the
// text. Items that do not start with a hyphen, such as commands and positionals, are passed over.
std::vector<OptionSpec> OptionsOf(const HelpText& help) {
  std::vector<const std::vector<HelpItem>*> groups;
  for (const HelpBlock& block : help.blocks) groups.push_back(&block.items);
  for (const HelpList& list : help.lists) groups.push_back(&list.items);
  std::vector<OptionSpec> options;
  for (const std::vector<HelpItem>* group : groups) {
    for (const HelpItem& item : *group) {
      if (item.term.empty() || item.term[0] != '-') continue;
      OptionSpec option;
      // "-o, --output OUT", "-o,--output TEXT REQUIRED", "--output=OUT"
      std::string term = item.term;
      std::replace(term.begin(), term.end(), ',', ' ');
      // The first word that is not an option name becomes the value and ends the search for names.
      // "-o,--output TEXT REQUIRED" gives the names -o and --output and the value TEXT; REQUIRED
      // is ignored.
      for (const std::string& word : Words(term)) {
        if (word[0] == '-' && word.size() > 1 && option.value.empty()) {
          // "[=" is looked for first because a plain search for "=" would leave the bracket in the
          // name. "--run[=CMD]" gives the name --run and the value "=CMD]", which the clean-up
          // below turns into CMD.
          const std::size_t optional = word.find("[=");
          const std::size_t equals = optional != std::string::npos ? optional : word.find('=');
          option.names.push_back(word.substr(0, equals));
          if (equals != std::string::npos) option.value = word.substr(equals + 1);
          option.optionalValue = optional != std::string::npos;
        } else if (option.value.empty()) {
          option.value = word;
        }
      }
      // "[=VALUE]", "<VALUE>": the placeholder itself
      option.value.erase(std::remove_if(option.value.begin(), option.value.end(),
                                        [](char c) { return c == '[' || c == ']' || c == '<' || c == '>'; }),
                         option.value.end());
      if (!option.value.empty() && option.value[0] == '=') option.value.erase(0, 1);
      options.push_back(std::move(option));
    }
  }
  return options;
}

// Takes items from lists whose heading contains "command" in any case. The first word of the term
// is the name, so arguments shown after it are dropped.
std::vector<CommandHelp> CommandsOf(const HelpText& program) {
  std::vector<CommandHelp> commands;
  for (const HelpList& list : program.lists) {
    std::string heading = list.heading;
    std::transform(heading.begin(), heading.end(), heading.begin(), [](unsigned char c) { return std::tolower(c); });
    if (heading.find("command") == std::string::npos) continue;
    for (const HelpItem& item : list.items) {
      const std::vector<std::string> words = Words(item.term);
      if (words.empty() || words[0][0] == '-') continue;
      commands.push_back({words[0], item.description, {}});
    }
  }
  return commands;
}

// ---------------------------------------------------------------------------
// man(7)

namespace {

// Text as roff shows it literally: backslashes and hyphens escaped, and a
// line that would start with a control character made plain.
std::string Escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // An escaped hyphen prints as a real minus sign, so options can be copied from the page. Other
    // bytes pass unchanged, which keeps UTF-8 text whole.
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  return out;
}

std::string Line(const std::string& text) {
  const std::string escaped = Escape(text);
  // roff takes a line that starts with a dot or an apostrophe as a request. The zero-width \& in
  // front makes it text.
  if (!escaped.empty() && (escaped[0] == '.' || escaped[0] == '\'')) return "\\&" + escaped;
  return escaped;
}

bool IsWordCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A usage line or an option term: options and command words bold,
// placeholders (upper-case words) italic, the punctuation between plain.
// A space inside brackets, or after an option, does not break the line, so
// that an option stays beside its value.
std::string FormatTerm(const std::string& term) {
  // "[-o OUT] FILE" shows the rules: -o is bold, the space after it is unbreakable, OUT is italic,
  // the brackets are plain, and the space before FILE may break because the depth is back at 0.
  std::string out;
  std::size_t i = 0;
  int depth = 0;
  bool afterOption = false;
  while (i < term.size()) {
    if (term[i] == ' ') {
      out += depth > 0 || afterOption ? "\\~" : " ";
      afterOption = false;
      ++i;
      continue;
    }
    if (term[i] == '[') ++depth;
    if (term[i] == ']' && depth > 0) --depth;
    const bool boundary = i == 0 || !(IsWordCharacter(term[i - 1]) || term[i - 1] == '-');
    const char c = term[i];
    std::size_t end = i;
    if (boundary && c == '-' && i + 1 < term.size() && (term[i + 1] == '-' || IsWordCharacter(term[i + 1]))) {
      while (end < term.size() && (IsWordCharacter(term[end]) || term[end] == '-')) ++end;
      out += "\\fB" + Escape(term.substr(i, end - i)) + "\\fR";
      afterOption = true;
    } else if (boundary && IsWordCharacter(c)) {
      while (end < term.size() && (IsWordCharacter(term[end]) || term[end] == '-')) ++end;
      const std::string word = term.substr(i, end - i);
      // A word without lower-case letters is a placeholder, so a bare number is set in italics
      // too.
      const bool placeholder = std::none_of(word.begin(), word.end(), [](unsigned char w) { return std::islower(w); });
      out += (placeholder ? "\\fI" : "\\fB") + Escape(word) + "\\fR";
      afterOption = false;
    } else {
      out += Escape(std::string(1, c));
      end = i + 1;
      afterOption = false;
    }
    i = end;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// The one-line description of the NAME section: the first sentence of the
// running text, as a phrase.
std::string Summary(const HelpText& help) {
  // The first block that is not literal decides, even if it holds options and so gives an empty
  // summary. "Packs a folder. It reads more." becomes "packs a folder".
  for (const HelpBlock& block : help.blocks) {
    if (block.verbatim) continue;
    std::string text;
    for (const std::string& line : block.lines) text += (text.empty() ? "" : " ") + line;
    const std::size_t stop = text.find(". ");
    if (stop != std::string::npos) text.resize(stop);
    if (!text.empty() && text.back() == '.') text.pop_back();
    // The first letter is lowered only before a lower-case one, so a text that starts with an
    // acronym keeps its capitals.
    if (text.size() > 1 && std::islower(static_cast<unsigned char>(text[1]))) text[0] = char(std::tolower(text[0]));
    return text;
  }
  return "";
}

// How an item's term is set: as syntax (options bold, placeholders italic),
// in bold as it is (a command to type, a variable's name), or plain (a number).
enum class Terms { kSyntax, kBold, kPlain };

void Items(std::ostringstream& out, const std::vector<HelpItem>& items, Terms terms = Terms::kSyntax) {
  // Short terms, such as command names, on the line of their description.
  std::size_t longest = 0;
  for (const HelpItem& item : items) longest = std::max(longest, item.term.size());
  const std::string tag = longest <= 14 ? ".TP " + std::to_string(longest + 2) + "n\n" : ".TP\n";
  for (const HelpItem& item : items) {
    out << tag;
    if (terms == Terms::kSyntax) out << FormatTerm(item.term) << "\n";
    if (terms == Terms::kBold) out << "\\fB" << Escape(item.term) << "\\fR\n";
    if (terms == Terms::kPlain) out << Line(item.term) << "\n";
    if (!item.description.empty()) out << Line(item.description) << "\n";
  }
}

void Paragraph(std::ostringstream& out, const HelpBlock& block) {
  if (!block.items.empty()) {
    Items(out, block.items);
  } else if (block.verbatim) {
    out << ".PP\n.RS 2\n.nf\n";
    for (const std::string& line : block.lines) out << Line(line) << "\n";
    out << ".fi\n.RE\n";
  } else {
    out << ".PP\n";
    for (const std::string& line : block.lines) out << Line(line) << "\n";
  }
}

// Where a list of the help goes in the page, in the order of man-pages(7):
// lists the convention does not name (the commands) come right after the
// description, every list of options under OPTIONS.
enum class Section { kOther, kOptions, kExitStatus, kEnvironment, kExamples };

Section SectionOf(const std::string& heading) {
  const std::string upper = Upper(heading);
  const auto endsWith = [&upper](const std::string& end) {
    return upper.size() >= end.size() && upper.compare(upper.size() - end.size(), end.size(), end) == 0;
  };
  if (endsWith("OPTIONS")) return Section::kOptions;
  if (upper == "EXIT STATUS") return Section::kExitStatus;
  if (upper == "ENVIRONMENT") return Section::kEnvironment;
  if (upper == "EXAMPLES" || upper == "EXAMPLE") return Section::kExamples;
  return Section::kOther;
}

bool ListsOptions(const HelpBlock& block) {
  return !block.items.empty() && !block.items[0].term.empty() && block.items[0].term[0] == '-';
}

// A paragraph that ends in a colon introduces the options listed after it.
bool IntroducesOptions(const std::vector<HelpBlock>& blocks, std::size_t i) {
  const HelpBlock& block = blocks[i];
  return !block.verbatim && block.items.empty() && !block.lines.empty() && !block.lines.back().empty() &&
         block.lines.back().back() == ':' && i + 1 < blocks.size() && ListsOptions(blocks[i + 1]);
}

std::string Page(const std::string& title, const std::string& nameLine, const std::string& source,
                 const std::string& version, const HelpText& help, const std::vector<std::string>& seeAlso) {
  std::ostringstream out;
  out << ".\\\" Made from the output of '" << source << "' when runpack was built; edit that text, not this.\n";
  out << ".TH " << Escape(Upper(title)) << " 1 \"\" \"runpack " << Escape(version) << "\" \"runpack\"\n";
  out << ".SH NAME\n" << nameLine << "\n";
  if (!help.usages.empty()) {
    out << ".SH SYNOPSIS\n.nh\n.ad l\n";
    for (std::size_t i = 0; i < help.usages.size(); ++i) out << (i ? ".br\n" : "") << FormatTerm(help.usages[i]) << "\n";
    out << ".ad\n.hy\n";
  }
  // Options listed within the running text go under OPTIONS, with the
  // paragraph that leads to them.
  std::vector<const HelpBlock*> description, optionBlocks;
  for (std::size_t i = 0; i < help.blocks.size(); ++i) {
    const bool options = ListsOptions(help.blocks[i]) || IntroducesOptions(help.blocks, i);
    (options ? optionBlocks : description).push_back(&help.blocks[i]);
  }
  if (!description.empty()) {
    out << ".SH DESCRIPTION\n";
    for (const HelpBlock* block : description) Paragraph(out, *block);
  }
  const auto lists = [&help](Section section) {
    std::vector<const HelpList*> found;
    for (const HelpList& list : help.lists)
      if (SectionOf(list.heading) == section) found.push_back(&list);
    return found;
  };
  for (const HelpList* list : lists(Section::kOther)) {
    out << ".SH " << Escape(Upper(list->heading)) << "\n";
    Items(out, list->items);
  }
  const std::vector<const HelpList*> optionLists = lists(Section::kOptions);
  if (!optionLists.empty() || !optionBlocks.empty()) {
    out << ".SH OPTIONS\n";
    // The plain "Options" first; the others under headings of their own.
    std::vector<const HelpList*> ordered;
    for (const HelpList* list : optionLists)
      if (Upper(list->heading) == "OPTIONS") ordered.push_back(list);
    for (const HelpList* list : optionLists)
      if (Upper(list->heading) != "OPTIONS") ordered.push_back(list);
    for (const HelpList* list : ordered) {
      if (Upper(list->heading) != "OPTIONS") out << ".SS " << Escape(list->heading) << "\n";
      Items(out, list->items);
    }
    for (const HelpBlock* block : optionBlocks) Paragraph(out, *block);
  }
  for (const Section section : {Section::kExitStatus, Section::kEnvironment, Section::kExamples}) {
    for (const HelpList* list : lists(section)) {
      const bool examples = section == Section::kExamples;
      out << ".SH " << Escape(Upper(list->heading)) << "\n" << (examples ? ".nh\n" : "");
      Items(out, list->items, section == Section::kExitStatus ? Terms::kPlain : Terms::kBold);
      out << (examples ? ".hy\n" : "");
    }
  }
  if (!seeAlso.empty()) {
    out << ".SH SEE ALSO\n.nh\n.ad l\n";
    for (std::size_t i = 0; i < seeAlso.size(); ++i)
      out << "\\fB" << Escape(seeAlso[i]) << "\\fR(1)" << (i + 1 < seeAlso.size() ? ",\n" : "\n");
  }
  return out.str();
}

}  // namespace

std::string ProgramManPage(const ProgramHelp& program) {
  std::vector<std::string> seeAlso;
  for (const CommandHelp& command : program.commands) seeAlso.push_back("runpack-" + command.name);
  return Page("runpack", "runpack \\- " + Escape(Summary(program.help)), "runpack --help", program.version,
              program.help, seeAlso);
}

std::string CommandManPage(const ProgramHelp& program, const CommandHelp& command) {
  // The line from the program's command list wins; the command's own first sentence is used when
  // that is empty.
  const std::string summary = command.summary.empty() ? Summary(command.help) : command.summary;
  return Page("runpack-" + command.name, "runpack\\-" + Escape(command.name) + " \\- " + Escape(summary),
              "runpack " + command.name + " --help", program.version, command.help, {"runpack"});
}

// ---------------------------------------------------------------------------
// bash completion

namespace {

// How a value is completed, from its placeholder: the words of a choice
// ("utc|local"), folders for a folder, nothing for numbers, patterns, texts
// and KEY=VALUE forms, file names for anything else.
std::string ValueKind(const std::string& placeholder) {
  // Tested before the case is folded, since lower case is what marks literal choices: "utc|local"
  // gives "words utc local", while "FILE|DIR" falls through to "file".
  if (placeholder.find('|') != std::string::npos &&
      std::none_of(placeholder.begin(), placeholder.end(), [](unsigned char c) { return std::isupper(c); })) {
    std::string words = placeholder;
    std::replace(words.begin(), words.end(), '|', ' ');
    return "words " + words;
  }
  const std::string value = Upper(placeholder);
  if (value.find('=') != std::string::npos) return "none";
  static const std::vector<std::string> kNone = {"N",     "NUM",   "NUMBER",  "INT",  "UINT", "FLOAT",
                                                 "COUNT", "LEVEL", "PATTERN", "TEXT", "KEY",  "VALUE"};
  if (std::find(kNone.begin(), kNone.end(), value) != kNone.end()) return "none";
  if (value == "DIR" || value == "FOLDER" || value == "DIRECTORY") return "dir";
  return "file";
}

// "foo-bar" gives _runpack_options_foo_bar. The script below makes the same replacement to find
// the variable, so the two must change together. An empty command gives the name for runpack's own
// options.
std::string VariableName(const std::string& command) {
  std::string name = "_runpack_options_";
  for (const char c : command) name += IsWordCharacter(c) ? c : '_';
  return name;
}

std::string Joined(const std::vector<OptionSpec>& options) {
  std::string names;
  for (const OptionSpec& option : options)
    for (const std::string& name : option.names) names += (names.empty() ? "" : " ") + name;
  return names;
}

}  // namespace

std::string BashCompletion(const ProgramHelp& program) {
  std::ostringstream out;
  std::string commands;
  for (const CommandHelp& command : program.commands) commands += (commands.empty() ? "" : " ") + command.name;

  // option -> kind, by command ("" for runpack's own options)
  std::map<std::string, std::vector<std::string>> byKind;
  // Groups options by kind, so that each kind becomes one branch of the shell's case. An option -o
  // of extract gets the key "extract:-o", one of runpack itself starts with the colon, and an
  // optional value adds "=" to the key.
  const auto addValues = [&](const std::string& command, const std::vector<OptionSpec>& options) {
    for (const OptionSpec& option : options) {
      if (option.value.empty()) continue;
      for (const std::string& name : option.names)
        byKind[ValueKind(option.value)].push_back(command + ":" + name + (option.optionalValue ? "=" : ""));
    }
  };
  const std::vector<OptionSpec> own = OptionsOf(program.help);
  addValues("", own);
  for (const CommandHelp& command : program.commands) addValues(command.name, OptionsOf(command.help));

  out << "# bash completion for runpack " << program.version
      << ", made from its --help texts when it was built.\n";
  // Offered after "runpack help", whereas the list below is for the first word and may contain
  // help itself.
  out << "_runpack_commands='" << commands << "'\n";
  // `runpack help COMMAND`, where the program has it
  out << "_runpack_first_words='" << commands << (program.helpCommand ? " help" : "") << "'\n";
  out << VariableName("") << "='" << Joined(own) << "'\n";
  for (const CommandHelp& command : program.commands)
    out << VariableName(command.name) << "='" << Joined(OptionsOf(command.help)) << "'\n";
  out << "\n# What COMMAND:OPTION takes: file, dir, none, or \"words\" and the words to choose\n"
         "# from; nothing for an option without a value. COMMAND:OPTION= for one whose\n"
         "# value, optional, comes only after \"=\".\n";
  out << "_runpack_value() {\n    case $1 in\n";
  // Two file options give a branch such as 'extract:-o'|'extract:--output') echo 'file'. The map's
  // sorted order keeps the output the same from run to run.
  for (const auto& [kind, keys] : byKind) {
    std::string pattern;
    for (const std::string& key : keys) pattern += (pattern.empty() ? "" : "|") + ("'" + key + "'");
    out << "        " << pattern << ") echo '" << kind << "' ;;\n";
  }
  out << "    esac\n}\n";
  // The fixed part of the script. It finds the command, then the option whose value is being
  // typed; for a cluster such as -qo it looks up -o. The key with "=" is tried only when the value
  // is attached, so an optional value is not offered for a separate word. Without a known kind it
  // offers option names, commands or files. The raw string ends at a closing parenthesis directly
  // followed by a double quote, so the script must not contain that pair.
  out << R"(
_runpack() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev= command= option= prefix= kind= word i ended= attached=
    COMPREPLY=()
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD-1]}
    for ((i = 1; i < COMP_CWORD; ++i)); do
        word=${COMP_WORDS[i]}
        if [[ -z $command ]]; then
            [[ $word == -* ]] || command=$word
        elif [[ $word == -- ]]; then
            ended=1
        fi
    done

    # The value of an option: "-o VALUE", "--output VALUE", "--output=VALUE"
    # (split at "=" or not) and "-qo VALUE", where the last of the cluster takes it.
    if [[ $cur == = ]]; then
        option=$prev cur= attached=1
    elif [[ $prev == = ]] && ((COMP_CWORD >= 2)); then
        option=${COMP_WORDS[COMP_CWORD-2]} attached=1
    elif [[ $cur == --*=* ]]; then
        option=${cur%%=*} prefix=${cur%%=*}= cur=${cur#*=} attached=1
    elif [[ -z $ended && $prev == -* && $prev != -- ]]; then
        option=$prev
        [[ $option == -[!-]?* ]] && option=-${option: -1}
    fi
    if [[ -n $option ]]; then
        kind=$(_runpack_value "$command:$option")
        [[ -z $kind && -n $attached ]] && kind=$(_runpack_value "$command:$option=")
    fi
    case $kind in
        file|dir)
            compopt -o filenames 2>/dev/null
            if [[ $kind == dir ]]; then
                mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            else
                mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            fi
            [[ -n $prefix ]] && COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
            return 0 ;;
        words\ *)
            mapfile -t COMPREPLY < <(compgen -W "${kind#words }" -- "$cur")
            [[ -n $prefix ]] && COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
            return 0 ;;
        none) return 0 ;;
    esac

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "$_runpack_options_" -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W "$_runpack_first_words" -- "$cur")
        fi
        return 0
    fi
    if [[ $command == help ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$_runpack_commands" -- "$cur")
        return 0
    fi
    local options=_runpack_options_${command//[^A-Za-z0-9_]/_}
    if [[ -z $ended && $cur == -* && -n ${!options+set} ]]; then
        mapfile -t COMPREPLY < <(compgen -W "${!options}" -- "$cur")
        return 0
    fi
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    return 0
}
complete -F _runpack runpack
)";
  return out.str();
}

}  // namespace runpack::docs
