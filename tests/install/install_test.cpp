// runpack installed from its Debian package: what the package says and holds,
// the installed packer at work, its man pages and bash completion measured
// against the help the installed packer prints, and a CMake project built
// against the installed package whose distributable runs under Wine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "harness.h"
#include "pack/packer.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using packtest::CliResult;

// These are initialised in the order they stand in, so kState must stay above kUsr, which is built
// from it. The values come from macros that the build defines.
const fs::path kState = RUNPACK_INSTALL_STATE;
const fs::path kUsr = kState / "root" / "usr";
const fs::path kSource = RUNPACK_SOURCE_ROOT;
const std::string kVersion = RUNPACK_PROJECT_VERSION;

// The full path of the packer under test, so that another runpack on PATH is not run by mistake.
std::string Installed() { return (kUsr / "bin" / "runpack").string(); }

// The package made under umask 000, which the other tests take; the same
// made under 022 lies in package-umask022.
fs::path Deb(const fs::path& folder = kState / "package") {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".deb") found.push_back(e.path());
  // With two packages in the folder, the one tested would depend on the order of the directory
  // listing. The exception fails the test that asked.
  if (found.size() != 1) throw std::runtime_error("expected one .deb in " + folder.string());
  return found[0];
}

// A file that cannot be opened gives "", so a caller sees a missing file as a failed comparison
// and not as an exception.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The README's section under the heading, to the next; "" when there is none.
std::string ReadmeSection(const std::string& heading) {
  const std::string readme = ReadText(kSource / "README.md");
  // The newlines on both sides make the heading match as a whole line. The result begins with that
  // first newline, which is why the search for the next heading starts one character later;
  // otherwise it would find this one again. In the last section that search gives npos, and substr
  // stops at the end of the text.
  const std::size_t section = readme.find("\n## " + heading + "\n");
  if (section == std::string::npos) return "";
  return readme.substr(section, readme.find("\n## ", section + 1) - section);
}

// Collects one group of each match, in text order. The strings are copied out before the return,
// so a caller may pass a temporary text or pattern, although the iterator refers to both while it
// runs.
std::vector<std::string> Matches(const std::string& text, const std::regex& pattern, int group = 1) {
  std::vector<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) found.push_back((*it)[group]);
  return found;
}

// The commands `runpack --help` lists: its indented "name  description"
// lines under a heading that names commands. Read here on its own terms, not
// with the parser the pages are made by.
std::vector<std::string> HelpCommands(const std::string& help) {
  // An unindented line opens or closes the list; a blank line leaves it as it is. "ommands:"
  // matches with a capital or a small c. A line like "  build    Pack files" gives "build", while
  // a description carried on more than eight spaces in is passed over. "help" is left out because
  // the callers expect a page and options of its own for each name returned.
  std::vector<std::string> commands;
  bool inCommands = false;
  std::istringstream lines(help);
  static const std::regex kItem("^ {1,8}([a-z][a-z0-9-]*)(  |$).*");
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != ' ') inCommands = line.find("ommands:") != std::string::npos;
    else if (inCommands && std::regex_match(line, m, kItem) && m[1] != "help") commands.push_back(m[1]);
  }
  return commands;
}

// Every option a help text lists: the names at the start of its indented
// lines that begin with a dash, up to the description.
std::set<std::string> HelpOptions(const std::string& help) {
  // For a line such as "  -o, --output FILE  Where to write", the term ends at the first two
  // spaces after the start, leaving "-o, --output FILE" and so the names -o and --output. Without
  // such a gap the term runs to the end of the line. A name must follow a space, a comma or the
  // start, so the inner dashes of "--time-zone" do not begin another one, and a bare "--" is not
  // taken.
  std::set<std::string> options;
  std::istringstream lines(help);
  static const std::regex kName("(^|[ ,])(--?[A-Za-z0-9][A-Za-z0-9-]*)");
  for (std::string line; std::getline(lines, line);) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == 0 || start == std::string::npos || line[start] != '-') continue;
    const std::string term = line.substr(start, line.find("  ", start) - start);
    for (const std::string& name : Matches(term, kName, 2)) options.insert(name);
  }
  return options;
}

// Programs run in the test's scratch folder, so relative names such as "hello-packed.exe" are
// written and found there.
class InstalledTest : public packtest::ScratchTest {
 protected:
  CliResult Run(const std::string& program, const std::vector<std::string>& args) {
    return packtest::RunProgram(program, args, dir);
  }
  CliResult Shell(const std::string& script, const std::vector<std::string>& args = {}) {
    // The "sh" after the script becomes $0, so the arguments start at $1. Paths passed that way
    // need no quoting beyond "$1" in the script.
    std::vector<std::string> all{"-c", script, "sh"};
    all.insert(all.end(), args.begin(), args.end());
    return Run("sh", all);
  }
  std::string Help(const std::vector<std::string>& args) {
    const CliResult r = Run(Installed(), args);
    // An ASSERT cannot stand in a function that returns a value. A failure is recorded here and
    // the caller goes on with whatever was printed.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
};

// ---------------------------------------------------------------------------
// The package.

TEST_F(InstalledTest, PackageNamesItsVersionAndNeedsNeitherWineNorMingw) {
  const CliResult fields = Run("dpkg-deb", {"-f", Deb().string(), "Package", "Version", "Architecture", "Depends"});
  ASSERT_EQ(fields.status, 0) << fields.err;
  EXPECT_NE(fields.out.find("Package: runpack\n"), std::string::npos) << fields.out;
  EXPECT_NE(fields.out.find("Version: " + kVersion + "\n"), std::string::npos) << fields.out;
  const CliResult arch = Run("dpkg", {"--print-architecture"});
  // The output of dpkg ends with its newline, so the architecture is compared to the end of the
  // line and not just as a prefix.
  EXPECT_NE(fields.out.find("Architecture: " + arch.out), std::string::npos) << fields.out;

  std::smatch depends;
  ASSERT_TRUE(std::regex_search(fields.out, depends, std::regex("Depends: ([^\n]*)"))) << fields.out;
  std::set<std::string> names;
  // A name counts at the start, after a comma or after the bar between alternatives, so version
  // conditions in parentheses are not taken for names. "libc6 (>= N), libstdc++6 (>= N)" gives
  // libc6 and libstdc++6.
  for (const std::string& name : Matches(depends[1], std::regex("(^|, |\\| )([a-z0-9.+-]+)"), 2)) names.insert(name);
  EXPECT_TRUE(names.count("libc6")) << depends[1];
  EXPECT_TRUE(names.count("libstdc++6")) << depends[1];
  // gcc and g++ are refused only at the start of a name, so the compiler's runtime library,
  // libgcc-s1, may be a dependency while the compiler may not.
  for (const std::string& name : names)
    EXPECT_FALSE(std::regex_search(name, std::regex("wine|mingw|^gcc|^g\\+\\+|binutils"))) << name;
}

// The README's table of installed files is the package's list of files.
TEST_F(InstalledTest, PackageHoldsTheFilesTheReadmeLists) {
  const std::string table = ReadmeSection("Installed files");
  ASSERT_NE(table, "");
  std::set<std::string> listed;
  // The pattern takes the newline in front of a row but not the one behind it, which leaves that
  // one for the next row. Taking both would skip every other row of the table.
  for (const std::string& path : Matches(table, std::regex("\n\\| `([^`]+)` \\|"))) listed.insert(path);

  const CliResult files = Shell("dpkg-deb --fsys-tarfile \"$1\" | tar -t | sed 's|^\\./usr/||'",
                                {Deb().string()});
  ASSERT_EQ(files.status, 0) << files.err;
  std::set<std::string> packaged;
  std::istringstream lines(files.out);
  // Folders end with a slash in tar's listing and are dropped, since the table is compared with
  // files. A file outside usr keeps its "./" prefix and so shows up as a difference.
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line.back() != '/') packaged.insert(line);
  EXPECT_EQ(packaged, listed);
}

// Whoever makes the package, whatever their umask, dpkg creates its folders
// writable by their owner only: made under umask 000 and under 022, the
// package holds the same modes, folders 0755 and files 0644 or 0755.
TEST_F(InstalledTest, PackageModesDoNotFollowTheUmaskOfWhoeverMadeIt) {
  std::vector<std::string> listings;
  for (const fs::path& folder : {kState / "package", kState / "package-umask022"}) {
    SCOPED_TRACE(folder.filename().string());
    const CliResult contents = Run("dpkg-deb", {"-c", Deb(folder).string()});
    ASSERT_EQ(contents.status, 0) << contents.err;
    std::string modes;
    std::istringstream lines(contents.out);
    for (std::string line; std::getline(lines, line);) {
      // The mode is what stands before the first space and the name what follows the last. Owner,
      // size and date lie between them and stay out of the comparison, as two packages may differ
      // there.
      const std::string mode = line.substr(0, line.find(' ')), name = line.substr(line.rfind(' ') + 1);
      const char* expected = name.back() == '/' ? "drwxr-xr-x" : name == "./usr/bin/runpack" ? "-rwxr-xr-x" : "-rw-r--r--";
      EXPECT_EQ(mode, expected) << line;
      modes += mode + " " + name + "\n";
    }
    // Without one folder that must be present, an empty listing would pass, because the loop above
    // would have checked nothing.
    EXPECT_NE(modes.find("drwxr-xr-x ./usr/share/runpack/cmake/\n"), std::string::npos) << modes;
    listings.push_back(modes);
  }
  // The listings are compared as text, so the two packages must also hold the same names in the
  // same order.
  EXPECT_EQ(listings[0], listings[1]);
}

// The package's copyright file, in Debian's machine-readable format: every
// paragraph of files names its copyright and a licence whose text follows,
// and runpack's own is LICENSE's, word for word.
TEST_F(InstalledTest, PackageHoldsTheCopyrightFileWithTheLicenceOfLicense) {
  const std::string text = ReadText(kUsr / "share" / "doc" / "runpack" / "copyright");
  ASSERT_EQ(text.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u)
      << text;
  EXPECT_NE(text.find("\n\nFiles: *\nCopyright: 2026-2027 the runpack developers\nLicense: Zlib\n"), std::string::npos)
      << text;
  std::set<std::string> named, given;
  std::string zlib;
  // Paragraphs are divided by blank lines. The search starts at the first of these, so the
  // paragraph with the Format line is not looked at. For the last paragraph the end is npos, and
  // substr stops at the end of the text.
  for (std::size_t start = text.find("\n\n"); start != std::string::npos; start = text.find("\n\n", start + 1)) {
    const std::string paragraph = text.substr(start + 2, text.find("\n\n", start + 2) - start - 2);
    std::smatch m;
    if (paragraph.rfind("Files: ", 0) == 0) {
      EXPECT_NE(paragraph.find("\nCopyright: "), std::string::npos) << paragraph;
      ASSERT_TRUE(std::regex_search(paragraph, m, std::regex("\nLicense: ([^\n]+)"))) << paragraph;
      // Names of licences are gathered on both sides and compared after the loop, so a licence
      // text may stand before or after the files that name it.
      named.insert(m[1]);
    } else if (std::regex_search(paragraph, m, std::regex("^License: ([^\n]+)\n"))) {
      given.insert(m[1]);
      // The text: each line indented by one space, an empty one as " ."
      std::string licence;
      // m[0] includes the newline after the licence's name, so reading starts at the first line of
      // its text.
      std::istringstream lines(paragraph.substr(m[0].length()));
      for (std::string line; std::getline(lines, line);) {
        ASSERT_EQ(line.rfind(' ', 0), 0u) << line;
        // Undoes the format's indentation: " ." becomes an empty line and any other line loses its
        // first space. The result can then be compared with LICENSE character by character.
        licence += (line == " ." ? "" : line.substr(1)) + "\n";
      }
      if (m[1] == "Zlib") zlib = licence;
    }
  }
  EXPECT_EQ(named, given) << "a licence text for every licence named";
  const std::string license = ReadText(kSource / "LICENSE");
  EXPECT_EQ(license.substr(0, license.find('\n')), "Copyright (c) 2026-2027 the runpack developers");
  EXPECT_EQ(zlib, license.substr(license.find("\n\n") + 2));
}

// ---------------------------------------------------------------------------
// The installed packer.

TEST_F(InstalledTest, InstalledPackerBuildsAndVerifiesTheExample) {
  EXPECT_EQ(Run(Installed(), {"--version"}).out, "runpack " + kVersion + "\n");
  const fs::path bin = e2e::WindowsBin();
  const std::vector<std::string> inputs{(bin / "hello.exe").string(), (bin / "greeting.txt").string()};
  // The output name must stay at index 2, as it is replaced by position further down. The inputs
  // come after all the options.
  std::vector<std::string> build{"build", "-o", "hello-packed.exe", "--run", "hello.exe"};
  build.insert(build.end(), inputs.begin(), inputs.end());
  const CliResult built = Run(Installed(), build);
  ASSERT_EQ(built.status, 0) << built.err;
  const CliResult verified = Run(Installed(), {"verify", "hello-packed.exe"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_NE(verified.out.find("hello-packed.exe: sound\n"), std::string::npos) << verified.out;
  const CliResult listed = Run(Installed(), {"list", "hello-packed.exe"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find("greeting.txt"), std::string::npos) << listed.out;

  // The stub installed beside it is the one built into it.
  const fs::path stub = kUsr / "share" / "runpack" / "runpack-stub.exe";
  EXPECT_EQ(packtest::ReadFileBytes(stub), packtest::ReadFileBytes(e2e::StubExe()));
  // The name is replaced before --stub is put in, because the insertion moves everything after
  // "build" two places on.
  build[2] = "with-stub.exe";
  build.insert(build.begin() + 1, {"--stub", stub.string()});
  ASSERT_EQ(Run(Installed(), build).status, 0);
  // Equal files show that the stub built into the packer is the one installed beside it, and that
  // naming it with --stub changes nothing else in the result.
  EXPECT_EQ(packtest::ReadFileBytes(dir / "with-stub.exe"), packtest::ReadFileBytes(dir / "hello-packed.exe"));

  // And so is the one that inflates, for --compress.
  const fs::path inflating = kUsr / "share" / "runpack" / "runpack-inflating-stub.exe";
  EXPECT_EQ(packtest::ReadFileBytes(inflating), packtest::ReadFileBytes(bin / "runpack-inflating-stub.exe"));
  for (const char* name : {"runpack-launch-stub.exe", "runpack-launch-inflating-stub.exe"})
    EXPECT_EQ(packtest::ReadFileBytes(kUsr / "share" / "runpack" / name), packtest::ReadFileBytes(bin / name)) << name;
  std::vector<std::string> compressed{"build", "--compress", "-o", "compressed.exe", "--run", "hello.exe"};
  compressed.insert(compressed.end(), inputs.begin(), inputs.end());
  ASSERT_EQ(Run(Installed(), compressed).status, 0);
  // Here --compress stands before -o, so the output name is at index 3 and not 2. As above, it is
  // replaced before the insertion shifts it.
  compressed[3] = "compressed-with-stub.exe";
  compressed.insert(compressed.begin() + 1, {"--stub", inflating.string()});
  const CliResult withStub = Run(Installed(), compressed);
  ASSERT_EQ(withStub.status, 0) << withStub.err;
  EXPECT_EQ(packtest::ReadFileBytes(dir / "compressed-with-stub.exe"), packtest::ReadFileBytes(dir / "compressed.exe"));
  EXPECT_EQ(Run(Installed(), {"verify", "compressed.exe"}).status, 0);
}

TEST_F(InstalledTest, ManPagesRenderCleanlyAndNameEveryOptionOfTheHelp) {
  const std::string main = Help({"--help"});
  const std::vector<std::string> commands = HelpCommands(main);
  ASSERT_FALSE(commands.empty()) << main;
  // The first page is the packer's own and is checked against the general help. Each command adds
  // a page named after it, such as runpack-build, which is checked against that command's --help.
  std::vector<std::pair<std::string, std::string>> pages{{"runpack", main}};
  for (const std::string& command : commands) pages.push_back({"runpack-" + command, Help({command, "--help"})});

  for (const auto& [page, help] : pages) {
    SCOPED_TRACE(page);
    const fs::path file = kUsr / "share" / "man" / "man1" / (page + ".1.gz");
    ASSERT_TRUE(fs::exists(file));
    const CliResult warnings = Shell("zcat \"$1\" | groff -man -ww -z -Tutf8", {file.string()});
    EXPECT_EQ(warnings.status, 0);
    // With -ww groff reports every kind of warning and with -z it prints no page, so anything on
    // standard error is a complaint about the page's source.
    EXPECT_EQ(warnings.err, "");
    // No hyphenation and long lines, so that no option is broken apart.
    const CliResult text = Shell("zcat \"$1\" | groff -man -rHY=0 -rLL=300n -Tascii -P-cbou", {file.string()});
    // The ascii device prints hyphens and minus signs alike as "-", and the -P flags turn off
    // colour escapes and overstriking. Without that, an option in bold would not be found by a
    // plain search.
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("runpack " + kVersion), std::string::npos);
    for (const std::string& option : HelpOptions(help))
      EXPECT_NE(text.out.find(option), std::string::npos) << option << " is missing from\n" << text.out;
    if (page == "runpack") {
      // The main page has to refer to each command's page in the usual form, for example
      // "runpack-build(1)".
      for (const std::string& command : commands)
        EXPECT_NE(text.out.find("runpack-" + command + "(1)"), std::string::npos) << text.out;
    }
  }
}

// Sources the installed completion in a bash without start-up files and
// asks it about the words, the last being the one under the cursor.
std::set<std::string> Complete(const fs::path& script, const std::vector<std::string>& words,
                               const fs::path& folder) {
  // Does what bash does when Tab is pressed: fills COMP_WORDS, sets COMP_CWORD to the last index
  // and calls the function. Folder and script are $1 and $2 and are shifted away, so {"runpack",
  // "bu"} leaves two words and a COMP_CWORD of 1. The steps are joined by &&, so one that fails
  // gives a status the check below reports.
  std::vector<std::string> args{"--norc", "--noprofile", "-c",
                                "cd \"$1\" && source \"$2\" && shift 2 && COMP_WORDS=(\"$@\") && "
                                "COMP_CWORD=$(($# - 1)) && _runpack && printf '%s\\n' \"${COMPREPLY[@]}\"",
                                "bash", folder.string(), script.string()};
  args.insert(args.end(), words.begin(), words.end());
  const CliResult r = packtest::RunProgram("bash", args, folder);
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> replies;
  // There is one reply to a line, so a file name with a space stays whole. With no replies printf
  // still prints one empty line, which is dropped, and the set comes back empty.
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) replies.insert(line);
  return replies;
}

TEST_F(InstalledTest, BashCompletionKnowsEveryCommandAndEveryOptionOfTheHelp) {
  const fs::path script = kUsr / "share" / "bash-completion" / "completions" / "runpack";
  ASSERT_TRUE(fs::exists(script));
  const std::vector<std::string> commands = HelpCommands(Help({"--help"}));
  // An empty last word stands for a cursor after a space, where anything that fits may be offered.
  const std::set<std::string> offered = Complete(script, {"runpack", ""}, dir);
  for (const std::string& command : commands) EXPECT_TRUE(offered.count(command)) << command;
  // Completion after "help" is checked when the packer's help mentions that form. The set must
  // then be equal to the commands, so nothing extra, such as an option, may be offered there.
  if (Help({"--help"}).find("runpack help COMMAND") != std::string::npos) {
    EXPECT_TRUE(offered.count("help"));
    const std::set<std::string> after = Complete(script, {"runpack", "help", ""}, dir);
    EXPECT_EQ(after, std::set<std::string>(commands.begin(), commands.end()));
  }
  for (const std::string& option : HelpOptions(Help({"--help"})))
    EXPECT_TRUE(Complete(script, {"runpack", "-"}, dir).count(option)) << option;

  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    const std::string help = Help({command, "--help"});
    const std::set<std::string> options = Complete(script, {"runpack", command, "-"}, dir);
    for (const std::string& option : HelpOptions(help))
      EXPECT_TRUE(options.count(option)) << option << " is not offered";
    // "--time-zone utc|local": the words to choose from
    static const std::regex kChoice("\n +(--[a-z-]+)[ =]([a-z0-9]+(\\|[a-z0-9]+)+)");
    // Finds the options whose help gives alternatives, where at least one bar is needed for a
    // match. The iterator points into help, which therefore has to be a named string that outlives
    // the loop.
    for (std::sregex_iterator it(help.begin(), help.end(), kChoice), end; it != end; ++it) {
      std::set<std::string> words;
      // Bars become newlines so that getline can split the words: "utc|local" gives utc and local.
      // The comparison is for equality, so a word offered beyond those in the help fails too.
      std::istringstream split(std::regex_replace((*it)[2].str(), std::regex("\\|"), "\n"));
      for (std::string word; std::getline(split, word);) words.insert(word);
      EXPECT_EQ(Complete(script, {"runpack", command, (*it)[1], ""}, dir), words) << (*it)[1];
    }
  }

  // Values: file names for a file, nothing for a number, and the operands.
  packtest::WriteFileText(dir / "app file.exe", "x");
  // The space in the name shows that a file is offered as one reply and not as two words.
  EXPECT_EQ(Complete(script, {"runpack", "build", "-o", "app"}, dir), std::set<std::string>{"app file.exe"});
  // Bash breaks a word at "=", so "--output=app" reaches the completion as three words. The result
  // has to be the same as with the option and its value apart.
  EXPECT_EQ(Complete(script, {"runpack", "build", "--output", "=", "app"}, dir),
            std::set<std::string>{"app file.exe"});
  EXPECT_EQ(Complete(script, {"runpack", "build", "--codepage", ""}, dir), std::set<std::string>{});
  EXPECT_EQ(Complete(script, {"runpack", "verify", "ap"}, dir), std::set<std::string>{"app file.exe"});
  EXPECT_EQ(Complete(script, {"runpack", "bu"}, dir), std::set<std::string>{"build"});
}

// The README's release job, its commands as written, with the installed
// runpack first on PATH and a throwaway certificate.
TEST_F(InstalledTest, TheReadmesReleaseJobPacksSignsAndVerifies) {
  const std::string text = ReadmeSection("In a release pipeline");
  ASSERT_NE(text, "");
  // The second block: the first installs.
  const std::vector<std::string> blocks = Matches(text, std::regex("```sh\n([^`]*)```"));
  // Guards the index used below: with a block added or removed in the README, blocks[1] could be
  // other commands than the release job.
  ASSERT_EQ(blocks.size(), 2u);

  // The folder and file names are those the README's commands expect, so they have to change
  // together with that section.
  fs::create_directories(dir / "dist");
  fs::copy_file(e2e::WindowsBin() / "hello.exe", dir / "dist" / "myapp.exe");
  fs::copy_file(e2e::WindowsBin() / "greeting.txt", dir / "dist" / "greeting.txt");
  const CliResult made = Run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                         "/CN=runpack release test", "-addext", "extendedKeyUsage=codeSigning",
                                         "-keyout", "signing.key", "-out", "signing.crt"});
  ASSERT_EQ(made.status, 0) << made.err;
  // The certificate is self-signed and so its own issuer. The copy plays the part of the
  // authority's certificate when the signature is verified.
  fs::copy_file(dir / "signing.crt", dir / "ca.crt");

  // The installed folder goes in front of the existing PATH and does not replace it, because the
  // job's commands also need the system's tools.
  const std::string path = (kUsr / "bin").string() + ":" + std::getenv("PATH");
  const CliResult ran = packtest::RunProgram("sh", {"-c", blocks[1]}, dir, {"PATH=" + path});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("Signature verification: ok"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("MyApp.exe: sound"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("bytes after the payload"), std::string::npos) << ran.out;
  // The comparison heeds case: "MyApp.exe" above is the distributable, while "myapp.exe" is the
  // program packed into it, which appears in the listing.
  EXPECT_NE(ran.out.find("myapp.exe"), std::string::npos) << "the listing";
}

// The cross build installs the same layout for Windows, with runpack.exe.
TEST_F(InstalledTest, WindowsBuildInstallsRunpackExeTheStubAndTheCMakePackage) {
  const fs::path prefix = dir / "windows";
  // The install is run on the cross build's own folder, the parent of the one with its programs.
  // --strip is given because it must not alter the stubs, which is compared below.
  const CliResult r = Run(RUNPACK_CMAKE, {"--install", e2e::WindowsBin().parent_path().string(), "--prefix",
                                          prefix.string(), "--strip"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(prefix))
    if (e.is_regular_file()) files.insert(fs::relative(e.path(), prefix).string());
  // The whole set is compared, so a file installed in addition fails the test as much as one that
  // is missing.
  EXPECT_EQ(files, (std::set<std::string>{"bin/runpack.exe", "share/runpack/runpack-stub.exe",
                                          "share/runpack/runpack-inflating-stub.exe",
                                          "share/runpack/runpack-launch-stub.exe",
                                          "share/runpack/runpack-launch-inflating-stub.exe",
                                          "share/runpack/cmake/runpackConfig.cmake",
                                          "share/runpack/cmake/runpackConfigVersion.cmake",
                                          "share/runpack/cmake/RunpackDistributable.cmake"}));
  EXPECT_EQ(packtest::ReadFileBytes(prefix / "share/runpack/runpack-stub.exe"),
            packtest::ReadFileBytes(e2e::StubExe()))
      << "--strip leaves the stub as it is";
  const CliResult version =
      packtest::RunProgram("wine", {(prefix / "bin" / "runpack.exe").string(), "--version"}, dir,
                           {"WINEPREFIX=" + e2e::PrefixDir(e2e::Prefix::kMain).string(), "WINEDEBUG=-all"});
  EXPECT_EQ(version.out, "runpack " + kVersion + "\n") << version.err;

  // A project on a Windows host finds that runpack.exe: the host as CMake
  // describes a Windows one.
  packtest::WriteFileText(dir / "src" / "CMakeLists.txt", R"(cmake_minimum_required(VERSION 3.20)
project(host NONE)
set(CMAKE_HOST_WIN32 1)
unset(CMAKE_HOST_UNIX)
set(CMAKE_HOST_SYSTEM_NAME Windows)
set(CMAKE_HOST_EXECUTABLE_SUFFIX .exe)
find_package(runpack REQUIRED)
get_target_property(location runpack::runpack IMPORTED_LOCATION)
message(STATUS "packer: ${RUNPACK_EXECUTABLE} ${location}")
)");
  const CliResult found = Run(RUNPACK_CMAKE, {"-S", (dir / "src").string(), "-B", (dir / "build").string(),
                                              "-DCMAKE_PREFIX_PATH=" + prefix.string()});
  ASSERT_EQ(found.status, 0) << found.out << found.err;
  const std::string packer = (prefix / "bin" / "runpack.exe").string();
  // The same path is expected twice, once from the variable and once from the imported target's
  // location, as a project may use either.
  EXPECT_NE(found.out.find("packer: " + packer + " " + packer + "\n"), std::string::npos) << found.out;
}

// ---------------------------------------------------------------------------
// A CMake project that uses the installed package.

class CMakeExample : public InstalledTest {
 protected:
  // The example and the program it builds, copied so that the test may change them.
  fs::path CopyExample(const fs::path& to) {
    // The three folders stay side by side, as they are under examples, so that relative paths
    // between them still hold. The path returned is that of the CMake project.
    fs::create_directories(to);
    fs::copy(kSource / "examples" / "cmake", to / "cmake", fs::copy_options::recursive);
    fs::copy(kSource / "examples" / "hello", to / "hello", fs::copy_options::recursive);
    fs::copy(kSource / "examples" / "count", to / "count", fs::copy_options::recursive);
    return to / "cmake";
  }
  CliResult CMake(const std::vector<std::string>& args) { return Run(RUNPACK_CMAKE, args); }
  // A stand-in for the packer that writes its arguments, one a line, to the file
  // the shell word destination names, and makes the output ($3, after build -o).
  fs::path FakePacker(const std::string& destination) {
    const fs::path fake = dir / "fake-runpack";
    // The destination is expanded when the script runs and not here: "$ARGS_FILE" comes from the
    // build's environment, and "$3.args" lies beside each output. The output is touched so that
    // the build finds the file its command was to make.
    packtest::WriteFileText(fake, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + destination +
                                      "\"\ntouch \"$3\"\n");
    fs::permissions(fake, fs::perms::owner_all);
    return fake;
  }
  CliResult Configure(const fs::path& source, const fs::path& build, const std::vector<std::string>& extra = {}) {
    // The extra arguments come last, after the 32-bit MinGW toolchain and the prefix under which
    // the installed package is found.
    std::vector<std::string> args{"-S", source.string(), "-B", build.string(),
                                  "-DCMAKE_TOOLCHAIN_FILE=" + (kSource / "cmake" / "mingw-i686.cmake").string(),
                                  "-DCMAKE_PREFIX_PATH=" + kUsr.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return CMake(args);
  }
  void ExpectSound(const fs::path& exe) {
    const CliResult r = Run(Installed(), {"verify", exe.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
};

TEST_F(CMakeExample, BuildsAgainstTheInstalledPackageAndItsDistributableRunsUnderWine) {
  e2e::TestFolder folder;
  const fs::path source = CopyExample(folder / "src"), build = folder / "build";
  const CliResult configured = Configure(source, build, {"-DCMAKE_BUILD_TYPE=Release"});
  ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
  // A runpack installed elsewhere on the machine could satisfy find_package as well, and the rest
  // of the test would then say nothing about the package under test.
  EXPECT_NE(ReadText(build / "CMakeCache.txt").find("runpack_DIR:PATH=" + (kUsr / "share/runpack/cmake").string()),
            std::string::npos)
      << "found another runpack than the installed one";
  const CliResult built = CMake({"--build", build.string()});
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  const fs::path exe = build / "hello-packed.exe";
  ExpectSound(exe);
  const runpack::Distributable packed = runpack::ReadDistributable(exe);
  ASSERT_EQ(packed.entries.size(), 2u);
  EXPECT_EQ(packed.entries[0].name, "greeting.txt");
  // The lowest attribute bit is tested by itself, so other bits may be set without failing the
  // check.
  EXPECT_EQ(packed.entries[0].header.FileAttributes & 0x01u, 0x01u) << "ATTRIBUTES greeting.txt=+R";
  EXPECT_EQ(packed.entries[1].name, "hello.exe");
  // VERSION_INFO, over hello's own version information, as pefile reads it.
  const CliResult resources =
      Run("/usr/bin/python3", {(kSource / "tests" / "pack" / "image" / "read_resources.py").string(), exe.string()});
  ASSERT_EQ(resources.status, 0) << resources.err;
  // Turns text into two lower-case digits a byte, the form in which the script's output is
  // searched: "H" becomes "48". The unsigned char matters, since a byte from 0x80 up could
  // otherwise be negative and index outside the digits.
  const auto hex = [](const std::string& text) {
    std::string out;
    for (const unsigned char c : text) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
    return out;
  };
  EXPECT_NE(resources.out.find("fixed FileVersion 1.4.0.0\n"), std::string::npos) << resources.out;
  EXPECT_NE(resources.out.find(" " + hex("FileDescription") + " " + hex("Hello, packed by CMake") + "\n"),
            std::string::npos)
      << resources.out;
  EXPECT_NE(resources.out.find(" " + hex("CompanyName") + " " + hex("runpack examples") + "\n"), std::string::npos)
      << "the rest is hello's\n"
      << resources.out;
  EXPECT_NE(resources.out.find("\nicon "), std::string::npos) << "hello's icon";

  // Packed again only when what it packs changes.
  const CliResult again = CMake({"--build", build.string()});
  // "Packing" is looked for as the sign that the packing command ran. A build with nothing changed
  // must not print it, and the one after the edit below must.
  EXPECT_EQ(again.out.find("Packing"), std::string::npos) << again.out;
  {
    // The block closes the stream, so the added line is on disk before the next build looks at the
    // file. The same line is looked for at the end, in what the packed program shows.
    std::ofstream greeting(folder / "src" / "hello" / "greeting.txt", std::ios::app);
    greeting << "One more line.\n";
  }
  const CliResult changed = CMake({"--build", build.string()});
  EXPECT_NE(changed.out.find("Packing"), std::string::npos) << changed.out;

  const CliResult installed = CMake({"--install", build.string(), "--prefix", (folder / "dist").string()});
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(packtest::ReadFileBytes(folder / "dist" / "hello-packed.exe"), packtest::ReadFileBytes(exe));
  EXPECT_TRUE(fs::exists(folder / "dist" / "count-packed.exe"));

  // CONSOLE: the tool reads the pipe and writes to the files the shell gave it.
  const fs::path count = build / "count-packed.exe";
  ExpectSound(count);
  EXPECT_NE(Run(Installed(), {"list", count.string()}).out.find("console program"), std::string::npos);
  const CliResult counted = packtest::RunProgram(
      "sh", {"-c", "printf 'one two\\nthree\\n' | wine \"$1\" - nothing.txt", "sh", count.string()}, folder.Root(),
      {"WINEPREFIX=" + e2e::PrefixDir(e2e::Prefix::kMain).string(), "WINEDEBUG=-all"});
  // The arguments name standard input and one file that does not exist, hence the exit code 1,
  // which the distributable has to pass on.
  EXPECT_EQ(counted.status, 1) << "count's exit code: the files it could not open\n" << counted.err;
  // The input "one two\nthree\n" has 2 lines, 3 words and 8 + 6 = 14 bytes. Other numbers would
  // mean that the pipe was changed or cut on its way to the program.
  EXPECT_NE(counted.out.find("      2       3      14 -"), std::string::npos) << counted.out;
  EXPECT_NE(counted.err.find("count: cannot open nothing.txt"), std::string::npos) << counted.err;

  e2e::RunOptions options;
  // The quoted part has to arrive as one argument, so hello counts two. That count is also its
  // exit code, checked below.
  options.arguments = " one \"two three\"";
  options.answerLaunchedBoxes = true;  // hello shows what it found in a box
  const e2e::RunResult result = e2e::RunToEnd(folder, exe, options);
  ASSERT_EQ(result["end"], "1") << result.log;
  EXPECT_EQ(result.ExitCode(), 2u) << "hello's exit code: its number of arguments";
  EXPECT_EQ(result["box_caption"], "hello");
  const std::string text = result["box_text"];
  EXPECT_EQ(text.rfind("hello: 2 arguments\r\n  1: one\r\n  2: two three\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("Hello from inside a runpack archive!\r\n"), std::string::npos) << text;
  // Shows that the program ran with the file as edited and so from the distributable that the
  // later build packed.
  EXPECT_NE(text.find("One more line.\r\n"), std::string::npos) << text;
  // Nothing may remain in the temporary folder once the run is over.
  EXPECT_EQ(e2e::ListTree(folder.Temp()), std::vector<std::string>{});
}

// The README's commands for examples/cmake, as written, from a folder laid
// out as the checkout is, with the installed package where CMake finds it.
TEST_F(CMakeExample, TheReadmesCommandsBuildTheExampleFromTheCheckout) {
  const std::string text = ReadmeSection("Packing from a CMake build");
  ASSERT_NE(text, "");
  const std::vector<std::string> blocks = Matches(text, std::regex("```sh\n([^`]*)```"));
  ASSERT_EQ(blocks.size(), 1u) << text;
  e2e::TestFolder folder;
  const fs::path checkout = folder / "checkout";
  fs::create_directories(checkout);
  // Links are enough, since the sources are not changed here. The build folder that the commands
  // make lies in the temporary checkout and not in the source tree.
  for (const char* part : {"examples", "cmake"}) fs::create_directory_symlink(kSource / part, checkout / part);
  const CliResult ran =
      packtest::RunProgram("sh", {"-c", "set -e\n" + blocks[0]}, checkout, {"CMAKE_PREFIX_PATH=" + kUsr.string()});
  // The block runs under "set -e", so a command that fails in the middle ends the script and shows
  // here, where otherwise the last command's status would count. The prefix comes from the
  // environment, which leaves the README's commands as they are written.
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  ExpectSound(checkout / "build-hello" / "hello-packed.exe");
  ExpectSound(checkout / "build-hello" / "count-packed.exe");
}

// The function's other inputs, in a project built for this machine (the
// packed files are only data to the packer): a target among FILES, a file
// another custom command makes, a folder that gains a file, the packed name
// as RUN, CODEPAGE, STUB, ICON and COMPRESS, a distributable left out of the
// default build.
TEST_F(CMakeExample, PacksTargetsGeneratedFilesAndFoldersAndNoticesAFileAddedToAFolder) {
  const fs::path source = dir / "src", build = dir / "build";
  fs::create_directories(source / "payload" / "bin");
  fs::copy_file(e2e::WindowsBin() / "hello.exe", source / "payload" / "bin" / "start.exe");
  packtest::WriteFileText(source / "payload" / "data.txt", "data");
  packtest::WriteFileText(source / "tool.c", "int main(void) { return 0; }\n");
  packtest::WriteFileText(source / "CMakeLists.txt", R"(cmake_minimum_required(VERSION 3.20)
project(inputs C)
find_package(runpack REQUIRED)
add_executable(tool tool.c)
add_custom_command(OUTPUT made.txt COMMAND ${CMAKE_COMMAND} -E echo made > made.txt)
runpack_add_distributable(app
  OUTPUT out/app.exe
  RUN bin/start.exe
  DIRECTORIES payload
  FILES tool ${CMAKE_CURRENT_BINARY_DIR}/made.txt
  CODEPAGE 1251
  STUB ${RUNPACK_INFLATING_STUB}
  ICON ${ICON}
  COMPRESS)
runpack_add_distributable(later OUTPUT later.exe RUN start.exe FILES payload/bin/start.exe EXCLUDE_FROM_ALL)
)");
  ASSERT_EQ(CMake({"-S", source.string(), "-B", build.string(), "-DCMAKE_PREFIX_PATH=" + kUsr.string(),
                   "-DICON=" + (kSource / "resources" / "runpack.ico").string()})
                .status,
            0);
  const CliResult built = CMake({"--build", build.string()});
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  const fs::path exe = build / "out" / "app.exe";
  ExpectSound(exe);
  // Lists the stored names in the order of the file, with " *" after the one that is run, so that
  // a single comparison covers names, order and run mark.
  const auto names = [](const fs::path& file) {
    std::vector<std::string> found;
    for (const runpack::StoredEntry& e : runpack::ReadDistributable(file).entries)
      found.push_back(e.name + (e.header.RunFlag ? " *" : ""));
    return found;
  };
  // A folder's contents are stored without the folder's own name, so payload/bin/start.exe becomes
  // bin\start.exe. The target has no extension because it is built for this machine.
  EXPECT_EQ(names(exe), (std::vector<std::string>{"bin\\start.exe *", "data.txt", "made.txt", "tool"}));
  EXPECT_FALSE(fs::exists(build / "later.exe")) << "EXCLUDE_FROM_ALL";
  EXPECT_NE(Run(Installed(), {"list", exe.string()}).out.find("Icon: 16x16 4-bit\n"), std::string::npos)
      << "the ICON, not the program's";

  // No file that was already packed changes here. What must be noticed is the new name in the
  // folder, and that by a plain build, without configuring again by hand.
  packtest::WriteFileText(source / "payload" / "new.txt", "new");
  ASSERT_EQ(CMake({"--build", build.string()}).status, 0);
  EXPECT_EQ(names(exe), (std::vector<std::string>{"bin\\start.exe *", "data.txt", "made.txt", "new.txt", "tool"}));
  // Left out of the default build does not mean unusable: when it is asked for by name, the target
  // must still be made.
  ASSERT_EQ(CMake({"--build", build.string(), "--target", "later"}).status, 0);
  ExpectSound(build / "later.exe");
}

// SOURCE=DEST items, among them a file another custom command makes, and the
// keywords that came with them, through the installed packer: EXCLUDE,
// REQUIRE_ADMIN, CREDIT, TIME_ZONE, EXTRA_ARGS, and MANIFEST with
// STUB_RESOURCES.
TEST_F(CMakeExample, PlacesItemsUnderTheirDestAndPassesTheResourceAndTimeKeywords) {
  const fs::path source = dir / "src", build = dir / "build";
  fs::create_directories(source);
  fs::copy_file(e2e::WindowsBin() / "hello.exe", source / "start.exe");
  packtest::WriteFileText(source / "notes.txt", "notes");
  packtest::WriteFileText(source / "assets" / "a.txt", "a");
  packtest::WriteFileText(source / "assets" / "sub" / "b.txt", "b");
  packtest::WriteFileText(source / "assets" / "sub" / "left.tmp", "left out");
  constexpr std::int64_t kJune2021 = 1623752431;  // 2021-06-15 10:20:31 UTC
  // The time is set after the file is written, since writing would replace it with the present.
  packtest::SetModified(source / "notes.txt", kJune2021);
  packtest::WriteFileText(source / "app.manifest", R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3"><security><requestedPrivileges>
    <requestedExecutionLevel level="highestAvailable" uiAccess="false"/>
  </requestedPrivileges></security></trustInfo>
</assembly>
)");
  packtest::WriteFileText(source / "CMakeLists.txt", R"(cmake_minimum_required(VERSION 3.20)
project(places NONE)
find_package(runpack REQUIRED)
add_custom_command(OUTPUT made.txt COMMAND ${CMAKE_COMMAND} -E echo made > made.txt)
runpack_add_distributable(app
  OUTPUT dist/App.exe
  RUN bin/start.exe
  FILES start.exe=bin/ notes.txt=doc/Read.txt ${CMAKE_CURRENT_BINARY_DIR}/made.txt=doc/
  DIRECTORIES assets=data/
  EXCLUDE **/*.tmp
  REQUIRE_ADMIN
  CREDIT "Example Ltd"
  TIME_ZONE utc
  EXTRA_ARGS --attributes doc/**=+R)
runpack_add_distributable(manifested OUTPUT manifested.exe RUN start.exe FILES start.exe
  MANIFEST app.manifest STUB_RESOURCES)
)");
  ASSERT_EQ(CMake({"-S", source.string(), "-B", build.string(), "-DCMAKE_PREFIX_PATH=" + kUsr.string()}).status, 0);
  // Three hours east of UTC: TIME_ZONE utc stores the time as it is in UTC.
  const CliResult built = packtest::RunProgram(RUNPACK_CMAKE, {"--build", build.string()}, dir, {"TZ=XXX-3"});
  ASSERT_EQ(built.status, 0) << built.out << built.err;

  const fs::path exe = build / "dist" / "App.exe";
  ExpectSound(exe);
  std::vector<std::string> names;
  for (const runpack::StoredEntry& e : runpack::ReadDistributable(exe).entries) {
    names.push_back(e.name + (e.header.RunFlag ? " *" : "") + (e.header.FileAttributes & 1 ? " R" : ""));
    // The high half, 0x52CF, is the date and the low half, 0x528F, the time: hour 10, minute 20
    // and 15 units of two seconds. Seconds are kept in steps of two, so 10:20:31 is stored as
    // 10:20:30. Taken as local time under TZ=XXX-3, which is three hours ahead, it would be
    // 13:20:30 and the low half 0x6A8F.
    if (e.name == "doc\\Read.txt") EXPECT_EQ(e.header.FileDateTime, 0x52CF528Fu) << "10:20:30 on 2021-06-15";
  }
  EXPECT_EQ(names, (std::vector<std::string>{"bin\\start.exe *", "data\\a.txt", "data\\sub\\b.txt",
                                             "doc\\Read.txt R", "doc\\made.txt R"}));
  const std::string listed = Run(Installed(), {"list", exe.string()}).out;
  EXPECT_NE(listed.find("Execution level: requireAdministrator\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("Credit: Example Ltd\n"), std::string::npos) << listed;
  // Raising the execution level must leave the version information taken over from the program in
  // place.
  EXPECT_NE(listed.find("CompanyName: runpack examples\n"), std::string::npos) << "hello's own\n" << listed;

  const std::string manifested = Run(Installed(), {"list", (build / "manifested.exe").string()}).out;
  // The level comes from app.manifest, which is why it differs both from the one REQUIRE_ADMIN
  // gives and from the plain asInvoker.
  EXPECT_NE(manifested.find("Execution level: highestAvailable\n"), std::string::npos) << manifested;
  EXPECT_NE(manifested.find("Version information: none\n"), std::string::npos)
      << "the stub's: it names no product of runpack's\n" << manifested;
  EXPECT_EQ(manifested.find("CompanyName: runpack examples"), std::string::npos) << manifested;
}

// A ';' in a value stays in it: it neither becomes a packer option of its
// own nor breaks the configuration, in a name (RUN), a version string, or a
// CODEPAGE, which the packer then refuses as a whole.
TEST_F(CMakeExample, ASemicolonInAValueReachesThePackerInsideThatValue) {
  const fs::path source = dir / "src", build = dir / "build";
  fs::create_directories(source / "payload");
  fs::copy_file(e2e::WindowsBin() / "hello.exe", source / "payload" / "my;app.exe");
  packtest::WriteFileText(source / "CMakeLists.txt", R"(cmake_minimum_required(VERSION 3.20)
project(semicolons NONE)
find_package(runpack REQUIRED)
runpack_add_distributable(app
  OUTPUT app.exe
  RUN "my;app.exe"
  DIRECTORIES payload
  VERSION_INFO "LegalCopyright=(c) Example Ltd;--require-admin" "Comments=x\\;y [beta;--console]")
runpack_add_distributable(page OUTPUT page.exe RUN "my;app.exe" DIRECTORIES payload
  CODEPAGE "1252;--require-admin" EXCLUDE_FROM_ALL)
)");
  const CliResult configured =
      CMake({"-S", source.string(), "-B", build.string(), "-DCMAKE_PREFIX_PATH=" + kUsr.string()});
  ASSERT_EQ(configured.status, 0) << configured.err;
  const CliResult built = CMake({"--build", build.string()});
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  const fs::path exe = build / "app.exe";
  ExpectSound(exe);
  const runpack::Distributable packed = runpack::ReadDistributable(exe);
  ASSERT_EQ(packed.entries.size(), 1u);
  // The name must come through whole in both places it is used: as the file found in the folder
  // and as the value of RUN that selects it.
  EXPECT_EQ(packed.entries[0].name, "my;app.exe");
  const std::string listed = Run(Installed(), {"list", exe.string()}).out;
  // The two checks match the two hidden options: had the text after a ';' become an argument of
  // its own, --require-admin would have changed the level and --console the kind of program.
  EXPECT_NE(listed.find("Execution level: asInvoker\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("windowed program"), std::string::npos) << listed;
  EXPECT_NE(listed.find("LegalCopyright: (c) Example Ltd;--require-admin\n"), std::string::npos) << listed;
  // CMake reads the two backslashes in the project file as one, so the value holds a backslash
  // followed by a semicolon. Both must survive, and so must the semicolon inside the square
  // brackets.
  EXPECT_NE(listed.find("Comments: x\\;y [beta;--console]\n"), std::string::npos) << listed;

  // This target is not part of the default build, so its refusal does not spoil the build above.
  // The message must quote the whole value, which shows that the packer received it as one
  // argument.
  const CliResult page = CMake({"--build", build.string(), "--target", "page"});
  EXPECT_NE(page.status, 0);
  EXPECT_NE((page.out + page.err).find("unsupported code page \"1252;--require-admin\""), std::string::npos)
      << page.out << page.err;
  EXPECT_FALSE(fs::exists(build / "page.exe"));
}

// Each keyword becomes its packer option, in order, values as one argument
// each: seen by a stand-in for the packer that writes down what it is given.
TEST_F(CMakeExample, EachKeywordBecomesItsPackerOption) {
  const fs::path source = dir / "src", build = dir / "build", fake = FakePacker("$ARGS_FILE");
  packtest::WriteFileText(source / "x.exe", "x");
  packtest::WriteFileText(source / "app.ico", "i");
  packtest::WriteFileText(source / "app.manifest", "m");
  packtest::WriteFileText(source / "stub.exe", "s");
  packtest::WriteFileText(source / "data" / "d.txt", "d");
  packtest::WriteFileText(source / "CMakeLists.txt", R"(cmake_minimum_required(VERSION 3.20)
project(keywords NONE)
find_package(runpack REQUIRED)
add_executable(imported IMPORTED)
set_target_properties(imported PROPERTIES IMPORTED_LOCATION ${CMAKE_CURRENT_SOURCE_DIR}/x.exe)
runpack_add_distributable(app
  OUTPUT app.exe RUN x.exe FILES x.exe x.exe=bin/y.exe imported=tools/ $<TARGET_FILE:imported>=made/
  DIRECTORIES data=assets/
  CONSOLE COMPRESS_LEVEL 6 ICON app.ico VERSION_INFO "FileDescription=Hello World" ProductName=Hello
  MANIFEST app.manifest REQUIRE_ADMIN CREDIT "by Example;Ltd" STUB_RESOURCES
  ATTRIBUTES a=+R "b c=H" EXCLUDE *.pdb "**/x;y" CODEPAGE 1251 TIME_ZONE utc STUB stub.exe
  EXTRA_ARGS --quiet "--version-info=Comments=a;b")
)");
  ASSERT_EQ(CMake({"-S", source.string(), "-B", build.string(), "-DCMAKE_PREFIX_PATH=" + kUsr.string(),
                   "-DRUNPACK_EXECUTABLE=" + fake.string()})
                .status,
            0);
  const CliResult built = packtest::RunProgram(RUNPACK_CMAKE, {"--build", build.string()}, dir,
                                               {"ARGS_FILE=" + (dir / "args.txt").string()});
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  const std::string s = source.string() + "/";
  // The files come last, after "--", although the call names them near the start. Relative paths
  // are made absolute, and the imported target, named directly or through a generator expression,
  // becomes the path of its program. The part after "=" is passed on unchanged.
  EXPECT_EQ(ReadText(dir / "args.txt"),
            "build\n--output\n" + build.string() + "/app.exe\n--run\nx.exe\n--console\n--compress=6\n--icon\n" + s +
                "app.ico\n--version-info\nFileDescription=Hello World\n--version-info\nProductName=Hello\n"
                "--manifest\n" + s + "app.manifest\n--require-admin\n--credit\nby Example;Ltd\n--stub-resources\n"
                "--attributes\na=+R\n--attributes\nb c=H\n--exclude\n*.pdb\n--exclude\n**/x;y\n--codepage\n1251\n"
                "--time-zone\nutc\n--stub\n" + s + "stub.exe\n--quiet\n--version-info=Comments=a;b\n--\n" + s +
                "x.exe\n" + s + "x.exe=bin/y.exe\n" + s + "x.exe=tools/\n" + s + "x.exe=made/\n" + s + "data=assets/\n");

  // A changed stub packs again, as a changed file does.
  fs::remove(dir / "args.txt");
  packtest::WriteFileText(source / "stub.exe", "changed");
  const CliResult again = packtest::RunProgram(RUNPACK_CMAKE, {"--build", build.string()}, dir,
                                               {"ARGS_FILE=" + (dir / "args.txt").string()});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(fs::exists(dir / "args.txt")) << "not packed again\n" << again.out;
}

// The launch keywords, RUN_SYSTEM in place of RUN; a template's quotes,
// backslashes and percent signs reach the packer as written.
TEST_F(CMakeExample, TheLaunchKeywordsBecomeTheirPackerOptions) {
  // This build packs twice, so each list is written beside its own output. With a single file the
  // second run would overwrite the first.
  const fs::path source = dir / "src", build = dir / "build", fake = FakePacker("$3.args");
  packtest::WriteFileText(source / "a.js", "WScript.Echo(1)");
  packtest::WriteFileText(source / "x.exe", "x");
  packtest::WriteFileText(source / "CMakeLists.txt", R"(cmake_minimum_required(VERSION 3.20)
project(launch NONE)
find_package(runpack REQUIRED)
runpack_add_distributable(script
  OUTPUT script.exe RUN_SYSTEM {system}/cscript.exe ARGS "//nologo \"%D\\a.js\" %*" CWD caller
  UNPACK_TO {localappdata}/App FILES a.js NO_WINDOW)
runpack_add_distributable(tool OUTPUT tool.exe RUN x.exe FILES x.exe ARGS "-x 100%%" UNPACK_TO {beside}
  WINDOW_TEXT "Установка|Подождите; 请稍等")
)");
  ASSERT_EQ(CMake({"-S", source.string(), "-B", build.string(), "-DCMAKE_PREFIX_PATH=" + kUsr.string(),
                   "-DRUNPACK_EXECUTABLE=" + fake.string()})
                .status,
            0);
  const CliResult built = packtest::RunProgram(RUNPACK_CMAKE, {"--build", build.string()}, dir, {});
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  const std::string s = source.string() + "/";
  // CMake takes away one level of escaping, which leaves //nologo "%D\a.js" %* as a single
  // argument. %D and %* are passed on unexpanded.
  EXPECT_EQ(ReadText(build / "script.exe.args"),
            "build\n--output\n" + build.string() + "/script.exe\n--run-system\n{system}/cscript.exe\n--args\n"
            "//nologo \"%D\\a.js\" %*\n--cwd\ncaller\n--unpack-to\n{localappdata}/App\n--no-window\n--\n" + s + "a.js\n");
  // Both percent signs of "100%%" must arrive, since neither the shell nor the build tool may take
  // one away. The window text stays one argument despite its bar, semicolon and letters outside
  // ASCII.
  EXPECT_EQ(ReadText(build / "tool.exe.args"), "build\n--output\n" + build.string() +
                                                   "/tool.exe\n--run\nx.exe\n--args\n-x 100%%\n--unpack-to\n{beside}\n"
                                                   "--window-text\nУстановка|Подождите; 请稍等\n--\n" +
                                                   s + "x.exe\n");
}

TEST_F(CMakeExample, AMisusedFunctionStopsTheConfigurationWithWhatIsWrong) {
  struct Case {
    const char* call;
    const char* message;
  };
  for (const Case& c : {Case{"runpack_add_distributable(a RUN x.exe FILES x.exe)", "a): OUTPUT is missing"},
                        Case{"runpack_add_distributable(a OUTPUT a.exe FILES x.exe)", "a): RUN (or RUN_SYSTEM) is missing"},
                        Case{"runpack_add_distributable(a OUTPUT a.exe RUN x.exe RUN_SYSTEM {system}/cmd.exe FILES x.exe)",
                             "a): give RUN or RUN_SYSTEM, not both"},
                        Case{"runpack_add_distributable(a OUTPUT a.exe RUN x.exe FILES x.exe UNPACK_TO)",
                             "a): UNPACK_TO needs a value"},
                        Case{"runpack_add_distributable(a OUTPUT a.exe RUN x.exe)", "a): nothing to pack"},
                        Case{"runpack_add_distributable(a OUTPUT a.exe RUN x.exe FILES x.exe ICON)",
                             "a): ICON needs a value"},
                        Case{"runpack_add_distributable(a BOGUS OUTPUT a.exe RUN x.exe FILES x.exe)",
                             "a): unknown arguments: BOGUS"},
                        Case{"add_library(lib INTERFACE)\nrunpack_add_distributable(a OUTPUT a.exe RUN lib)",
                             "RUN lib is a target of type INTERFACE_LIBRARY, not a program"},
                        // What CMake's lists cannot carry whole.
                        Case{"runpack_add_distributable(a OUTPUT \"a;b.exe\" RUN x.exe FILES x.exe)",
                             "a): OUTPUT \"a;b.exe\": a path with a ';' cannot be passed"},
                        Case{"runpack_add_distributable(a OUTPUT a.exe RUN x.exe FILES x.exe ICON \"i;j.ico\")",
                             "a): ICON \"i;j.ico\": a path with a ';' cannot be passed"},
                        Case{"runpack_add_distributable(a OUTPUT a.exe RUN x.exe FILES x.exe\n"
                             "  VERSION_INFO \"Comments=C:\\\\\" ProductName=P)",
                             "a): VERSION_INFO \"Comments=C:\\\": a value that ends with a backslash cannot be passed whole"},
                        Case{"runpack_add_distributable(a OUTPUT a.exe RUN x.exe FILES x.exe=data\\\\ y.exe)",
                             "a): FILES \"x.exe=data\\\": a value that ends with a backslash"},
                        Case{"runpack_add_distributable(a OUTPUT a.exe RUN x.exe FILES x.exe VERSION_INFO \"Comments=[beta\")",
                             "a): VERSION_INFO \"Comments=[beta\": a value whose square brackets do not pair up"},
                        Case{"runpack_add_distributable(a OUTPUT a.exe RUN x.exe FILES x.exe EXCLUDE \"\")",
                             "a): EXCLUDE \"\": an empty value cannot be passed"},
                        Case{"runpack_add_distributable(a OUTPUT a.exe RUN x.exe FILES x.exe=)",
                             "a): FILES \"x.exe=\": no stored path after '='"}}) {
    SCOPED_TRACE(c.call);
    // Both folders go, so that no cache or result of the case before can influence this one.
    fs::remove_all(dir / "src");
    fs::remove_all(dir / "build");
    packtest::WriteFileText(dir / "src" / "CMakeLists.txt",
                            std::string("cmake_minimum_required(VERSION 3.20)\nproject(misused NONE)\n"
                                        "find_package(runpack REQUIRED)\n") +
                                c.call + "\n");
    const CliResult r = CMake({"-S", (dir / "src").string(), "-B", (dir / "build").string(),
                               "-DCMAKE_PREFIX_PATH=" + kUsr.string()});
    EXPECT_NE(r.status, 0);
    // CMake wraps its messages.
    const std::string err = std::regex_replace(r.err, std::regex("\\s+"), " ");
    // The error text has had each run of white space reduced to one space, so a message is found
    // wherever CMake broke its lines. The output as it was printed is shown on failure.
    EXPECT_NE(err.find(c.message), std::string::npos) << r.err;
  }
}

// As Visual Studio's generators do, Ninja Multi-Config builds each
// configuration into its own folder; each gets its own distributable.
TEST_F(CMakeExample, EachConfigurationOfAMultiConfigurationBuildGetsItsOwnDistributable) {
  e2e::TestFolder folder;
  const fs::path source = CopyExample(folder / "src"), build = folder / "build";
  // No build type is given, because with this generator the configuration is chosen at each build
  // by --config.
  const CliResult configured = Configure(source, build, {"-G", "Ninja Multi-Config"});
  ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
  for (const char* config : {"Debug", "Release"}) {
    SCOPED_TRACE(config);
    const CliResult built = CMake({"--build", build.string(), "--config", config});
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    ExpectSound(build / config / "hello-packed.exe");
  }
  // Had both configurations packed the same hello.exe, both files could still be sound. That they
  // differ shows that each took the program of its own configuration.
  EXPECT_NE(packtest::ReadFileBytes(build / "Debug" / "hello-packed.exe"),
            packtest::ReadFileBytes(build / "Release" / "hello-packed.exe"));
}

}  // namespace
