// Help texts taken apart: the usage lines, the running text, and the lists
// under headings, with the options and commands they name.
#include <algorithm>
#include <cctype>
#include <sstream>

#include "pack/cli/docs/help_docs.h"

namespace runpack::docs {

namespace {

constexpr std::size_t kBlank = std::string::npos;

std::size_t Indent(const std::string& line) { return line.find_first_not_of(' '); }

std::string Trim(const std::string& text) {
  const std::size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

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
  return Words(line).size() <= 3;
}

void StripCommonIndent(std::vector<std::string>& lines) {
  std::size_t common = kBlank;
  for (const std::string& line : lines) common = std::min(common, Indent(line));
  for (std::string& line : lines) line.erase(0, common);
}


// Reads a help text line by line. Each line is a blank, a usage line or one
// that continues it, a heading that starts a list, a line of the running
// text, an item (an option, or any term followed by two spaces) or a line
// that continues one, or a line of an indented block kept as it is.
class HelpParser {
 public:
  HelpText Parse(const std::string& text) {
    for (const std::string& line : Lines(text)) Take(line);
    Flush();
    return std::move(help_);
  }

 private:
  enum class Mode { kText, kUsage, kList };

  void Take(const std::string& line) {
    const std::size_t indent = Indent(line);
    if (indent == kBlank) return Blank();
    if (indent == 0 && StartsWithNoCase(line, "usage:")) return Usage(line);
    if (mode_ == Mode::kUsage) {
      if (indent > 0) return UsageGoesOn(line);
      mode_ = Mode::kText;
    }
    if (indent == 0) return Unindented(line);
    const bool option = line[indent] == '-';
    if (mode_ == Mode::kText && !items_ && option && !block_.verbatim) {
      Flush();
      items_ = &block_.items;
    }
    if (items_) return Item(line, indent, option);
    if (!block_.verbatim) Flush();
    block_.verbatim = true;
    block_.lines.push_back(line);
  }

  void Blank() {
    Flush();
    if (mode_ == Mode::kUsage) mode_ = Mode::kText;
  }

  void Usage(const std::string& line) {
    Flush();
    mode_ = Mode::kUsage;
    help_.usages.push_back(Trim(line.substr(6)));
  }

  void UsageGoesOn(const std::string& line) { help_.usages.back() += " " + Trim(line); }

  // A heading, or a line of the running text.
  void Unindented(const std::string& line) {
    if (block_.lines.empty() && block_.items.empty() && IsHeading(line)) {
      Flush();
      help_.lists.push_back({line.substr(0, line.size() - 1), {}});
      mode_ = Mode::kList;
      items_ = &help_.lists.back().items;
      return;
    }
    mode_ = Mode::kText;
    if (block_.verbatim || !block_.items.empty()) Flush();
    items_ = nullptr;
    block_.lines.push_back(line);
  }

  // A line indented to the description's column continues it, and so does
  // one indented more than the item that is no option itself.
  void Item(const std::string& line, std::size_t indent, bool option) {
    if (item_ && (indent >= descriptionColumn_ || (indent > itemIndent_ && !option))) {
      if (item_->description.empty()) descriptionColumn_ = indent;
      item_->description += (item_->description.empty() ? "" : " ") + Trim(line);
      return;
    }
    const std::string rest = line.substr(indent);
    const std::size_t gap = rest.find("  ");
    HelpItem next;
    if (gap == std::string::npos) {
      next.term = rest;
      descriptionColumn_ = indent + 1;
    } else {
      const std::size_t start = rest.find_first_not_of(' ', gap);
      next.term = rest.substr(0, gap);
      next.description = rest.substr(start);
      descriptionColumn_ = indent + start;
    }
    itemIndent_ = indent;
    items_->push_back(std::move(next));
    item_ = &items_->back();
  }

  // Ends the block of the running text, if any, and the item.
  void Flush() {
    if (mode_ != Mode::kList) items_ = nullptr;
    item_ = nullptr;
    if (block_.lines.empty() && block_.items.empty()) return;
    if (block_.verbatim) StripCommonIndent(block_.lines);
    help_.blocks.push_back(std::move(block_));
    block_ = {};
  }

  HelpText help_;
  Mode mode_ = Mode::kText;
  HelpBlock block_;
  std::vector<HelpItem>* items_ = nullptr;  // where the next item goes: a list, or the block
  HelpItem* item_ = nullptr;
  std::size_t itemIndent_ = 0, descriptionColumn_ = 0;
};

}  // namespace

HelpText ParseHelp(const std::string& text) { return HelpParser().Parse(text); }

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
      for (const std::string& word : Words(term)) {
        if (word[0] == '-' && word.size() > 1 && option.value.empty()) {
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

}  // namespace runpack::docs
