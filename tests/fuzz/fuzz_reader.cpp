// The packer's reading side over arbitrary files: the input, appended to a
// small executable image, is listed, verified and extracted as `runpack
// list`, `verify` and `extract` would. Every input must end in a verdict or
// a runpack::Error (anything else escaping aborts, which the fuzzer reports
// as a crash), and extraction must write nothing outside its target folder
// and leave no staging folder behind.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pack/packer.h"
#include "tests/unit/small_image.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void Broken(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "invariant broken: %s %s\n", what, detail.c_str());
  std::abort();
}

// One folder per process, holding only the input file and, after a
// successful extraction, the target folder.
const fs::path& Work() {
  static const fs::path work = [] {
    std::string pattern = (fs::temp_directory_path() / "runpack-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) Broken("cannot make the work folder");
    return fs::path(pattern);
  }();
  return work;
}

void CheckTree(const fs::path& folder) {
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_symlink()) Broken("extraction made a link", e.path().string());
    const fs::path relative = e.path().lexically_relative(folder);
    if (relative.empty() || *relative.begin() == "..") Broken("extraction wrote outside", e.path().string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string image = testing_support::SmallImage();
  const fs::path file = Work() / "in.exe", out = Work() / "out";
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(image.data(), std::streamsize(image.size()));
    f.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  for (const int codePage : {1252, 932}) {
    try {
      const runpack::Distributable partly = runpack::ReadDistributablePartly(file);
      std::vector<std::string> problems;
      if (partly.damage.empty()) problems = runpack::FindProblems(partly, codePage);
      runpack::FormatListingJson(partly, codePage, problems);
      const runpack::Distributable whole = runpack::ReadDistributable(file);
      runpack::FormatListing(whole, codePage);
      runpack::Examine(whole, codePage);
    } catch (const runpack::Error&) {
    }
  }

  runpack::ExtractOptions options;
  options.file = file;
  options.folder = out;
  options.warn = [](const std::string&) {};
  bool extracted = false;
  try {
    runpack::ExtractDistributable(options);
    extracted = true;
  } catch (const runpack::Error&) {
  }
  for (const fs::directory_entry& e : fs::directory_iterator(Work())) {
    const std::string name = e.path().filename().string();
    if (name == "in.exe" || (name == "out" && extracted)) continue;
    Broken("left behind", name);
  }
  if (extracted) {
    CheckTree(out);
    // Read-only files stay removable: the folders keep their permissions.
    std::error_code ignored;
    fs::remove_all(out, ignored);
    if (fs::exists(out)) Broken("cannot remove what was extracted");
  }
  return 0;
}
