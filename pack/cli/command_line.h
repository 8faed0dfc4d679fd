// The options and operands of one runpack command, parsed by CLI11 the way
// POSIX getopt and GNU getopt_long read them: "-o OUT", "-oOUT", clustered
// short options ("-qo OUT"), "--output OUT", "--output=OUT", options among
// the operands, and "--" ending the options. Each command declares what it
// takes, then parses; anything wrong is a UsageError with a message in the
// program's own words.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace CLI {
class App;
}

namespace runpack::cli {

// A command line that cannot be carried out as written.
struct UsageError {
  std::string message;
  std::string command;  // whose help to point at; empty for runpack itself
};

class CommandLine {
 public:
  CommandLine(std::string command, const char* help);
  ~CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // names as CLI11 takes them: "-o,--output" or "--run".
  // An option with one value, given at most once.
  void Value(const char* names, std::optional<std::string>& slot);
  // An option with one value, given any number of times, in order.
  void Values(const char* names, std::vector<std::string>& values);
  // A long option whose value is optional, as getopt_long's optional
  // argument: "--name=VALUE", or "--name" alone for bare. A value never
  // comes from the next argument.
  void OptionalValue(const char* name, std::optional<std::string>& slot, const char* bare);
  // An option without a value.
  void Flag(const char* names, bool& set);
  // The arguments that are not options, in order.
  void Operands(std::vector<std::string>& operands);

  // False when the command's help was asked for (and printed); the values
  // are then not filled in.
  bool Parse(const std::vector<std::string>& args);

  const std::string& Command() const { return command_; }
  [[noreturn]] void Fail(std::string message) const;

 private:
  struct Single;

  // The arguments as CLI11 is to read them: a flag given a value ("--quiet=yes")
  // is a mistake, "--output=" an empty value rather than a request for the
  // next argument, and an optional value left out its bare value.
  std::vector<std::string> Normalized(const std::vector<std::string>& args) const;

  std::string command_;
  const char* help_;
  std::unique_ptr<CLI::App> app_;
  std::vector<std::unique_ptr<Single>> singles_;
  std::vector<std::string> valueNames_, flagNames_;  // "-o", "--output", ... for the checks CLI11 lacks
  std::vector<std::pair<std::string, std::string>> bareValues_;  // of the optional values
};

// The values more than one command reads alike: --codepage N (the default
// when not given), and the one FILE of list and verify.
int ParseCodePage(const std::optional<std::string>& text, const CommandLine& line);
const std::string& OnlyFile(const std::vector<std::string>& files, const CommandLine& line);

}  // namespace runpack::cli
