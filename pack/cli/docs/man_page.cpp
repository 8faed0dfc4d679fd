// man(7) pages made from help texts: NAME, SYNOPSIS, DESCRIPTION, the
// lists in the order of man-pages(7), and SEE ALSO.
#include <algorithm>
#include <cctype>
#include <sstream>

#include "pack/cli/docs/help_docs.h"
#include "pack/cli/docs/words.h"

namespace runpack::docs {

namespace {

// Text as roff shows it literally: backslashes and hyphens escaped, and a
// line that would start with a control character made plain.
std::string Escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  return out;
}

std::string Line(const std::string& text) {
  const std::string escaped = Escape(text);
  if (!escaped.empty() && (escaped[0] == '.' || escaped[0] == '\'')) return "\\&" + escaped;
  return escaped;
}

// A usage line or an option term: options and command words bold,
// placeholders (upper-case words) italic, the punctuation between plain.
// A space inside brackets, or after an option, does not break the line, so
// that an option stays beside its value.
std::string FormatTerm(const std::string& term) {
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

// The one-line description of the NAME section: the first sentence of the
// running text, as a phrase.
std::string Summary(const HelpText& help) {
  for (const HelpBlock& block : help.blocks) {
    if (block.verbatim) continue;
    std::string text;
    for (const std::string& line : block.lines) text += (text.empty() ? "" : " ") + line;
    const std::size_t stop = text.find(". ");
    if (stop != std::string::npos) text.resize(stop);
    if (!text.empty() && text.back() == '.') text.pop_back();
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
  const std::string summary = command.summary.empty() ? Summary(command.help) : command.summary;
  return Page("runpack-" + command.name, "runpack\\-" + Escape(command.name) + " \\- " + Escape(summary),
              "runpack " + command.name + " --help", program.version, command.help, {"runpack"});
}

}  // namespace runpack::docs
