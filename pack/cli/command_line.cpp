#include "pack/cli/command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>

#include "pack/host/host.h"
#include "pack/packer.h"

namespace runpack::cli {

namespace {

// Thrown from inside the parse, so that "--help" wins over whatever else is wrong.
struct HelpAsked {};

std::vector<std::string> Names(const char* names) {
  std::vector<std::string> out;
  for (const std::string& name : CLI::detail::split(names, ','))
    if (!name.empty()) out.push_back(name);
  return out;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// How an unknown option reads in a message: "--name" without its value, or
// the one letter of a cluster that nothing knows.
std::string OptionShown(const std::string& arg) {
  if (arg.rfind("--", 0) == 0) return arg.substr(0, arg.find('='));
  return arg.substr(0, 2);
}

}  // namespace

struct CommandLine::Single {
  std::string name;  // the long name, for "given twice"
  std::vector<std::string> values;
  std::optional<std::string>* slot;
};

CommandLine::CommandLine(std::string command, const char* help)
    : command_(std::move(command)), help_(help), app_(std::make_unique<CLI::App>("", command_)) {
  app_->set_help_flag();
  // Unknown options are left over rather than thrown, to be named in our words.
  app_->allow_extras();
  app_->add_flag_callback("-h,--help", [] { throw HelpAsked{}; })->trigger_on_parse();
  flagNames_ = {"-h", "--help"};
}

CommandLine::~CommandLine() = default;

void CommandLine::Value(const char* names, std::optional<std::string>& slot) {
  auto single = std::make_unique<Single>();
  const std::vector<std::string> split = Names(names);
  single->name = split.back();
  single->slot = &slot;
  Values(names, single->values);
  singles_.push_back(std::move(single));
}

void CommandLine::Values(const char* names, std::vector<std::string>& values) {
  app_->add_option(names, values)->expected(1)->take_all()->allow_extra_args(false);
  for (std::string& name : Names(names)) valueNames_.push_back(std::move(name));
}

void CommandLine::OptionalValue(const char* name, std::optional<std::string>& slot, const char* bare) {
  Value(name, slot);
  bareValues_.emplace_back(name, bare);
}

void CommandLine::Flag(const char* names, bool& set) {
  app_->add_flag(names, set)->disable_flag_override();
  for (std::string& name : Names(names)) flagNames_.push_back(std::move(name));
}

void CommandLine::Operands(std::vector<std::string>& operands) { app_->add_option("operands", operands); }

void CommandLine::Fail(std::string message) const { throw UsageError{std::move(message), command_}; }

// Tracks which arguments are values of the option before them.
std::vector<std::string> CommandLine::Normalized(const std::vector<std::string>& args) const {
  std::vector<std::string> given;
  bool valueNext = false, ended = false;
  for (const std::string& arg : args) {
    const bool option = !ended && !valueNext && arg.size() > 1 && arg[0] == '-';
    valueNext = false;
    if (!option) {
      given.push_back(arg);
      continue;
    }
    if (arg == "--") {
      ended = true;
    } else if (arg[1] == '-') {
      const std::size_t equals = arg.find('=');
      const std::string name = arg.substr(0, equals);
      if (equals != std::string::npos && Contains(flagNames_, name)) Fail(name + " takes no value");
      const auto bare = std::find_if(bareValues_.begin(), bareValues_.end(),
                                     [&name](const auto& b) { return b.first == name; });
      if (equals == std::string::npos && bare != bareValues_.end()) {
        given.push_back(name + "=" + bare->second);
        continue;
      }
      if (equals == std::string::npos) {
        valueNext = Contains(valueNames_, name);
      } else if (equals + 1 == arg.size() && Contains(valueNames_, name)) {
        given.push_back(name);
        given.push_back("");
        continue;
      }
    } else {
      for (std::size_t i = 1; i < arg.size(); ++i) {
        const std::string name{'-', arg[i]};
        if (Contains(flagNames_, name)) continue;
        valueNext = Contains(valueNames_, name) && i + 1 == arg.size();
        break;
      }
    }
    given.push_back(arg);
  }
  return given;
}

bool CommandLine::Parse(const std::vector<std::string>& args) {
  const std::vector<std::string> given = Normalized(args);
  std::vector<std::string> reversed(given.rbegin(), given.rend());
  try {
    app_->parse(reversed);
  } catch (const HelpAsked&) {
    host::WriteText(1, help_);
    return false;
  } catch (const CLI::ArgumentMismatch&) {
    // Only the last argument can run out of values: an option, or a cluster
    // ending in one.
    const std::string& last = given.back();
    Fail((last.rfind("--", 0) == 0 ? last : std::string{'-', last.back()}) + " needs a value");
  } catch (const CLI::ParseError& e) {
    Fail(e.what());
  }
  for (const std::string& extra : app_->remaining())
    if (extra != "--") Fail("unknown option " + OptionShown(extra));
  for (const auto& single : singles_) {
    if (single->values.size() > 1) Fail(single->name + " was given twice");
    if (!single->values.empty()) *single->slot = single->values.front();
  }
  return true;
}

int ParseCodePage(const std::optional<std::string>& text, const CommandLine& line) {
  if (!text) return kDefaultCodePage;
  char* end = nullptr;
  const long value = std::strtol(text->c_str(), &end, 10);
  if (text->empty() || *end != '\0' || value <= 0 || value > 65535 || !IsSupportedCodePage(int(value)))
    line.Fail("unsupported code page \"" + *text + "\" (use 874, 932, 936, 949, 950 or 1250-1258)");
  return int(value);
}

const std::string& OnlyFile(const std::vector<std::string>& files, const CommandLine& line) {
  if (files.empty()) line.Fail("no file to " + line.Command());
  if (files.size() > 1) line.Fail(line.Command() + " takes one file, not " + std::to_string(files.size()));
  return files[0];
}

}  // namespace runpack::cli
