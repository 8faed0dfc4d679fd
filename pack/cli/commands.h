// The commands of `runpack`, one to a file beside this one, each with its
// help text: what main.cpp's table of commands names.
#pragma once

#include <string>
#include <vector>

namespace runpack::cli {

extern const char kBuildHelp[];
extern const char kListHelp[];
extern const char kVerifyHelp[];
extern const char kExtractHelp[];

// Each takes the arguments after the command's name and gives the exit
// status; a UsageError when the command line is wrong, an Error when the
// work fails.
int Build(const std::vector<std::string>& args);
int List(const std::vector<std::string>& args);
int Verify(const std::vector<std::string>& args);
int Extract(const std::vector<std::string>& args);

}  // namespace runpack::cli
