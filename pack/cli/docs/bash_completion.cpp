// A bash completion script made from help texts: the commands, the options
// of each, and what each option's value is completed with.
#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

#include "pack/cli/docs/help_docs.h"
#include "pack/cli/docs/words.h"

namespace runpack::docs {

namespace {

// What completes a word, from the variables and _runpack_value above it:
// the value of the option before it, else a command, an option of the
// command or a file.
constexpr const char* kCompleteFunction = R"(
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

// How a value is completed, from its placeholder: the words of a choice
// ("utc|local"), folders for a folder, nothing for numbers, patterns, texts
// and KEY=VALUE forms, file names for anything else.
std::string ValueKind(const std::string& placeholder) {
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

// What each option's value is, as the function _runpack_value: COMMAND:OPTION
// ("" for runpack's own options) to its kind.
std::string ValueFunction(const ProgramHelp& program) {
  std::map<std::string, std::vector<std::string>> byKind;
  const auto addValues = [&](const std::string& command, const std::vector<OptionSpec>& options) {
    for (const OptionSpec& option : options) {
      if (option.value.empty()) continue;
      for (const std::string& name : option.names)
        byKind[ValueKind(option.value)].push_back(command + ":" + name + (option.optionalValue ? "=" : ""));
    }
  };
  addValues("", OptionsOf(program.help));
  for (const CommandHelp& command : program.commands) addValues(command.name, OptionsOf(command.help));

  std::ostringstream out;
  out << "\n# What COMMAND:OPTION takes: file, dir, none, or \"words\" and the words to choose\n"
         "# from; nothing for an option without a value. COMMAND:OPTION= for one whose\n"
         "# value, optional, comes only after \"=\".\n";
  out << "_runpack_value() {\n    case $1 in\n";
  for (const auto& [kind, keys] : byKind) {
    std::string pattern;
    for (const std::string& key : keys) pattern += (pattern.empty() ? "" : "|") + ("'" + key + "'");
    out << "        " << pattern << ") echo '" << kind << "' ;;\n";
  }
  out << "    esac\n}\n";
  return out.str();
}

}  // namespace

std::string BashCompletion(const ProgramHelp& program) {
  std::string commands;
  for (const CommandHelp& command : program.commands) commands += (commands.empty() ? "" : " ") + command.name;
  std::ostringstream out;
  out << "# bash completion for runpack " << program.version
      << ", made from its --help texts when it was built.\n";
  out << "_runpack_commands='" << commands << "'\n";
  // `runpack help COMMAND`, where the program has it
  out << "_runpack_first_words='" << commands << (program.helpCommand ? " help" : "") << "'\n";
  out << VariableName("") << "='" << Joined(OptionsOf(program.help)) << "'\n";
  for (const CommandHelp& command : program.commands)
    out << VariableName(command.name) << "='" << Joined(OptionsOf(command.help)) << "'\n";
  out << ValueFunction(program) << kCompleteFunction;
  return out.str();
}

}  // namespace runpack::docs
