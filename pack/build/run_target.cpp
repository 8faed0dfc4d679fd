// The program a distributable starts: the entry --run names, a name the stub
// will start (no '%'), and a file Windows can start and the stub wait for.
#include <algorithm>
#include <optional>

#include "pack/build/build_steps.h"

namespace runpack::build {

namespace {

std::string LowerExtension(const std::string& hostName) {
  const std::size_t slash = hostName.rfind('/'), dot = hostName.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string extension = hostName.substr(dot);
  for (char& c : extension) c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
  return extension;
}

}  // namespace

void MarkRunTarget(std::vector<PlannedEntry>& entries, const std::string& run, int codePage) {
  if (run.empty()) throw Error("no program to run was named (give --run NAME or --run-system PATH)");
  std::string hostForm = run;
  std::replace(hostForm.begin(), hostForm.end(), '\\', '/');
  std::optional<std::string> key;
  try {
    key = CaseKey(ToStoredName(hostForm, codePage), codePage);
  } catch (const Error&) {
    // Not a name that could be stored, so it names no entry.
  }
  for (PlannedEntry& e : entries) {
    if (key && CaseKey(e.name, codePage) == *key) {
      if (payload::RunTargetNameExpands(reinterpret_cast<const std::uint8_t*>(e.name.data()), payload::i32(e.name.size())))
        throw Error("the program to run, \"" + e.hostName + "\", has '%' in its name: " + kPercentRefused);
      e.run = true;
      return;
    }
  }
  std::string message = "the program to run, \"" + run + "\", is not among the packed files";
  constexpr std::size_t kShown = 10;
  message += entries.size() <= kShown ? "; they are:" : "; the first of them are:";
  for (std::size_t i = 0; i < entries.size() && i < kShown; ++i) message += " \"" + entries[i].hostName + "\"";
  throw Error(message);
}

// The stub hands the file to Windows to open and waits for the process
// that opens it, in the working folder. A program runs as it is; a batch file
// runs in cmd.exe; a shortcut starts something elsewhere (and the stub would
// delete the folder while that runs, or wait for nothing); anything else opens
// in the program its type is associated with, if the user's machine has one.
void CheckRunTarget(const PlannedEntry& e, const std::function<void(const std::string&)>& warn) {
  host::Reader in(e.source);
  const std::uint32_t imageEnd = FindImageEndAt([&in](std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
    return in.ReadAt(offset, buffer, count) == count;
  });
  if (imageEnd != 0) return;
  const std::string extension = LowerExtension(e.hostName);
  const std::string what = "the program to run, \"" + e.hostName + "\", ";
  for (const char* shortcut : {".lnk", ".url", ".pif", ".scf", ".website", ".appref-ms"})
    if (extension == shortcut)
      throw Error(what + "is a shortcut (" + extension +
                  "): it starts something outside the folder the files are extracted to, which the stub cannot "
                  "wait for; name the program itself");
  if (extension == ".bat" || extension == ".cmd") {
    warn(what + "is a batch file: cmd.exe runs it and expands '%' in the arguments passed to it");
    return;
  }
  warn(what + "is no Windows program; Windows opens it with the program associated with its type, if the "
              "user's machine has one");
}

}  // namespace runpack::build
