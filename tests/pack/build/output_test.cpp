// Where a build writes: through links, straight into devices and pipes, to
// standard output; what it leaves when it cannot finish, and what it clears
// up of builds that were killed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "pack/host/host.h"
#include "pack/packer.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using packtest::Bytes;
using packtest::ReadFileBytes;
using packtest::WriteFileBytes;
using packtest::WriteFileText;

class OutputTest : public packtest::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    WriteFileBytes(dir / "stub.exe", packtest::MakeStub());
    WriteFileBytes(dir / "in" / "app.exe", packtest::MakeStub(0x1000));
    WriteFileText(dir / "in" / "readme.txt", "hello");
    fs::create_directory(dir / "out");
  }
  runpack::BuildOptions Options(const fs::path& output) {
    runpack::BuildOptions o;
    o.output = output;
    o.run = "app.exe";
    o.inputs = {dir / "in"};
    o.stub = dir / "stub.exe";
    o.warn = [](const std::string& w) { ADD_FAILURE() << w; };
    return o;
  }
  // The bytes a build writes to a plain new file.
  Bytes Expected() {
    runpack::BuildDistributable(Options(dir / "expected.exe"));
    const Bytes bytes = ReadFileBytes(dir / "expected.exe");
    fs::remove(dir / "expected.exe");
    return bytes;
  }
  packtest::ZoneGuard zone{"UTC0"};
};

TEST_F(OutputTest, ALinkIsWrittenThroughAndStaysALink) {
  const Bytes expected = Expected();
  WriteFileText(dir / "out" / "app.exe", "an older build");
  fs::create_symlink("out/app.exe", dir / "link.exe");
  fs::create_symlink("out/new.exe", dir / "dangling.exe");
  runpack::BuildDistributable(Options(dir / "link.exe"));
  runpack::BuildDistributable(Options(dir / "dangling.exe"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.exe"));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.exe"));
  EXPECT_EQ(ReadFileBytes(dir / "out" / "app.exe"), expected);
  EXPECT_EQ(ReadFileBytes(dir / "out" / "new.exe"), expected);
  EXPECT_EQ(packtest::FolderContents(dir / "out"), (std::vector<std::string>{"app.exe", "new.exe"}))
      << "the temporary files went beside the targets, and are gone";
}

// Links in a folder that others can write to, such as /tmp: the build runs as
// an ordinary user, since the rule is about whose link it is. Users by number:
// the one who builds, another one, and the owner of the shared folder.
constexpr uid_t kBuilder = 52001, kOther = 52002, kFolderOwner = 52003;

struct SharedLink {
  const char* what;
  mode_t folderMode;    // of shared/, owned by kFolderOwner
  uid_t linkOwner;      // of shared/MyApp.exe, which leads to the builder's victim/app.exe
  bool throughOwnLink;  // the output is the builder's own link out/MyApp.exe to shared/MyApp.exe
  bool refused;
};
void PrintTo(const SharedLink& c, std::ostream* os) { *os << c.what; }

class OutputThroughSharedLink : public OutputTest, public ::testing::WithParamInterface<SharedLink> {};

TEST_P(OutputThroughSharedLink, FollowsTheKernelsRuleForLinks) {
  const SharedLink& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's link takes root";
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);  // the builder reaches the inputs
  const fs::path shared = dir / "shared", victim = dir / "victim" / "app.exe";
  WriteFileText(victim, "the builder's own file");
  ASSERT_EQ(chown(victim.parent_path().c_str(), kBuilder, kBuilder), 0);
  ASSERT_EQ(chown(victim.c_str(), kBuilder, kBuilder), 0);
  fs::create_directory(shared);
  ASSERT_EQ(chown(shared.c_str(), kFolderOwner, kFolderOwner), 0);
  ASSERT_EQ(chmod(shared.c_str(), c.folderMode), 0);
  fs::create_symlink(victim, shared / "MyApp.exe");
  ASSERT_EQ(lchown((shared / "MyApp.exe").c_str(), c.linkOwner, c.linkOwner), 0);
  std::string output = "shared/MyApp.exe";
  if (c.throughOwnLink) {
    fs::create_symlink(shared / "MyApp.exe", dir / "out" / "MyApp.exe");
    ASSERT_EQ(chown((dir / "out").c_str(), kBuilder, kBuilder), 0);
    ASSERT_EQ(lchown((dir / "out" / "MyApp.exe").c_str(), kBuilder, kBuilder), 0);
    output = "out/MyApp.exe";
  }

  const std::string builder = std::to_string(kBuilder);
  const packtest::CliResult r = packtest::RunProgram(
      "setpriv", {"--reuid=" + builder, "--regid=" + builder, "--clear-groups", RUNPACK_EXE, "build", "-o", output,
                  "--run", "app.exe", "--stub", "stub.exe", "in"},
      dir);
  if (c.refused) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("runpack: error: ", 0), 0u) << r.err;
    const std::string link = c.throughOwnLink ? "leads through the symbolic link " + (shared / "MyApp.exe").string()
                                              : "is a symbolic link";
    EXPECT_NE(r.err.find(output + ": " + link + " of another user (uid " + std::to_string(c.linkOwner) + ") in "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("shared, a folder anyone can write to (sticky and world-writable); runpack does not write "
                         "through a link someone else may have planted"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadFileBytes(victim), packtest::ToBytes("the builder's own file"));
  } else {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(runpack::ReadDistributable(victim).entries.size(), 2u) << "written through the link";
  }
  EXPECT_TRUE(fs::is_symlink(shared / "MyApp.exe"));
  EXPECT_EQ(packtest::FolderContents(shared), std::vector<std::string>{"MyApp.exe"}) << "no temporary file";
  EXPECT_EQ(packtest::FolderContents(victim.parent_path()), std::vector<std::string>{"app.exe"});
}

INSTANTIATE_TEST_SUITE_P(
    Table, OutputThroughSharedLink,
    ::testing::Values(SharedLink{"another user's link in a sticky world-writable folder", 01777, kOther, false, true},
                      SharedLink{"the same reached through the builder's own link", 01777, kOther, true, true},
                      SharedLink{"the builder's own link there", 01777, kBuilder, false, false},
                      SharedLink{"a link of the folder's owner", 01777, kFolderOwner, false, false},
                      SharedLink{"another user's link in a folder without the sticky bit", 0777, kOther, false, false},
                      SharedLink{"another user's link in a sticky folder others cannot write to", 01775, kOther, false,
                                 false}));

TEST_F(OutputTest, ACharacterDeviceIsWrittenStraightAndNeverReplaced) {
  // A private twin of /dev/null; the real one is never touched.
  const fs::path device = dir / "out" / "null";
  if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod needs privileges here";
  runpack::BuildDistributable(Options(device));
  struct stat st;
  ASSERT_EQ(lstat(device.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "still the device";
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
  EXPECT_EQ(packtest::FolderContents(dir / "out"), (std::vector<std::string>{"null"})) << "no temporary file";
}

TEST_F(OutputTest, APipeGetsTheSameBytes) {
  const Bytes expected = Expected();
  const fs::path fifo = dir / "out" / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Bytes got;
  std::thread reader([&] {
    const int fd = open(fifo.c_str(), O_RDONLY);
    std::uint8_t buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) got.insert(got.end(), buffer, buffer + n);
    close(fd);
  });
  runpack::BuildDistributable(Options(fifo));
  reader.join();
  EXPECT_EQ(got, expected);
  EXPECT_EQ(packtest::FolderContents(dir / "out"), (std::vector<std::string>{"pipe"}));
}

TEST_F(OutputTest, DashIsStandardOutput) {
  const Bytes expected = Expected();
  const packtest::CliResult r =
      packtest::RunCli({"build", "-o", "-", "--run", "app.exe", "--stub", "stub.exe", "in"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), expected);
  EXPECT_NE(r.err.find("runpack: wrote -: 2 files"), std::string::npos) << "the summary keeps off the output";
  EXPECT_FALSE(fs::exists(dir / "-"));

  // A file that happens to be named "-" is no output, so it may be packed.
  WriteFileText(dir / "-", "dash");
  const packtest::CliResult named =
      packtest::RunCli({"build", "-o", "-", "--run", "app.exe", "--stub", "stub.exe", "in", "-"}, dir);
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_NE(named.err.find("3 files"), std::string::npos) << named.err;
}

TEST_F(OutputTest, CompressionNeedsAFileToGoBackInto) {
  const fs::path fifo = dir / "out" / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const char* output : {"-", "out/pipe"}) {
    const packtest::CliResult r = packtest::RunCli(
        {"build", "--compress", "-o", output, "--run", "app.exe", "--stub", "stub.exe", "in"}, dir);
    EXPECT_EQ(r.status, 1) << output;
    EXPECT_NE(r.err.find("which --compress cannot write (it goes back to fill in sizes)"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << "nothing reached standard output";
  }
  EXPECT_EQ(packtest::FolderContents(dir / "out"), (std::vector<std::string>{"pipe"}));
}

TEST_F(OutputTest, AnythingElseThatIsNoFileIsRefused) {
  fs::create_directory(dir / "out" / "app.exe");
  for (const fs::path& output : {dir / "out", dir / "out" / "app.exe"}) {
    try {
      runpack::BuildDistributable(Options(output));
      ADD_FAILURE() << output;
    } catch (const runpack::Error& e) {
      EXPECT_NE(std::string(e.what()).find("is a folder"), std::string::npos) << e.what();
    }
  }
}

// A pid no process has: a child's, after it has ended and been waited for.
pid_t GonePid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

// Older than the minute a temporary file that no lock holds is kept for.
void MakeOld(const fs::path& path) { packtest::SetModified(path, std::int64_t(time(nullptr)) - 120); }

TEST_F(OutputTest, StaleTemporaryOutputsOfKilledBuildsAreRemoved) {
  const std::string gone = std::to_string(GonePid()), alive = std::to_string(getppid());
  const std::vector<std::string> kept = {
      ".app.exe.runpack-" + alive + "-abcdef",  // a build still running
      ".other.exe.runpack-" + gone + "-abcdef",  // of another output
      ".app.exe.runpack-abcdef",                 // of no process we can tell
      "app.exe.runpack-" + gone + "-abcdef",
  };
  for (const std::string& name : kept) WriteFileText(dir / "out" / name, "x");
  WriteFileText(dir / "out" / (".app.exe.runpack-" + gone + "-abcdef"), "a killed build's");
  for (const std::string& name : packtest::FolderContents(dir / "out")) MakeOld(dir / "out" / name);
  runpack::BuildDistributable(Options(dir / "out" / "app.exe"));
  std::vector<std::string> expected = kept;
  expected.push_back("app.exe");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(packtest::FolderContents(dir / "out"), expected);
}

// A build of the same output by another user, which kill cannot look into
// (EPERM): its temporary file is kept. The build runs as a user who may not
// signal the process named: as root, in a child given nobody's ids, where this
// process is that other user's; otherwise here, where pid 1 is.
TEST_F(OutputTest, TheTemporaryOutputOfAnotherUsersBuildIsKept) {
  const bool root = geteuid() == 0;
  const std::string other = std::to_string(root ? getpid() : 1), gone = std::to_string(GonePid());
  const std::string kept = ".app.exe.runpack-" + other + "-abcdef";
  WriteFileText(dir / "out" / kept, "a build still running");
  WriteFileText(dir / "out" / (".app.exe.runpack-" + gone + "-abcdef"), "a killed build's");
  // Both old enough that only the process tells them apart.
  MakeOld(dir / "out" / kept);
  MakeOld(dir / "out" / (".app.exe.runpack-" + gone + "-abcdef"));
  enum { kBuilt = 0, kFailed = 1, kNoSuchUser = 2 };
  const auto build = [&]() -> int {
    if (kill(pid_t(std::stol(other)), 0) == 0 || errno != EPERM) return kNoSuchUser;
    runpack::BuildOptions o = Options(dir / "out" / "app.exe");
    o.warn = {};
    try {
      runpack::BuildDistributable(o);
    } catch (const runpack::Error&) {
      return kFailed;
    }
    return kBuilt;
  };
  int result;
  if (root) {
    constexpr uid_t kNobody = 65534;
    fs::permissions(dir, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
    ASSERT_EQ(chown((dir / "out").c_str(), kNobody, kNobody), 0);
    const pid_t child = fork();
    if (child == 0)
      _exit(setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0 ? build() : kNoSuchUser);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    result = WEXITSTATUS(status);
  } else {
    result = build();
  }
  if (result == kNoSuchUser) GTEST_SKIP() << "no user here may not signal process " << other;
  ASSERT_EQ(result, kBuilt);
  EXPECT_EQ(packtest::FolderContents(dir / "out"), (std::vector<std::string>{kept, "app.exe"}));
}

// A write lock on the whole file, as a build holds on its temporary file
// (through an open file description of its own, so it holds against this
// very process too).
int LockForWriting(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0) << path;
  return fd;
}

// What the process number in a temporary file's name cannot tell: a build in
// another PID namespace or on another machine sharing the folder may be
// writing it. Only the lock it holds tells, and age.
struct Temporary {
  const char* what;
  bool locked, old, processAlive;
  bool kept;
};
void PrintTo(const Temporary& c, std::ostream* os) { *os << c.what; }

class StaleTemporary : public OutputTest, public ::testing::WithParamInterface<Temporary> {};

TEST_P(StaleTemporary, IsRemovedOnlyWhenUnlockedAndOld) {
  const Temporary& c = GetParam();
  const fs::path temporary =
      dir / "out" / (".app.exe.runpack-" + std::to_string(c.processAlive ? getppid() : GonePid()) + "-abcdef");
  WriteFileText(temporary, "another build's");
  if (c.old) MakeOld(temporary);
  const int lock = c.locked ? LockForWriting(temporary) : -1;
  runpack::BuildDistributable(Options(dir / "out" / "app.exe"));
  if (lock >= 0) close(lock);
  EXPECT_EQ(fs::exists(temporary), c.kept);
  EXPECT_TRUE(fs::exists(dir / "out" / "app.exe"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, StaleTemporary,
    ::testing::Values(Temporary{"unlocked, a minute old, its process gone", false, true, false, false},
                      Temporary{"locked by a build whose process is not in sight", true, true, false, true},
                      Temporary{"unlocked but written within the minute", false, false, false, true},
                      Temporary{"unlocked and old, but its process runs", false, true, true, true}));

TEST_F(OutputTest, ABuildHoldsItsTemporaryFileLockedWhileItWrites) {
  WriteFileBytes(dir / "in" / "big.bin", Bytes(4 << 20, 1));
  runpack::BuildOptions o = Options(dir / "out" / "app.exe");
  int seen = 0;
  o.progress = [&](const runpack::BuildProgress& p) {
    if (p.bytesDone == 0 || seen > 0) return;
    for (const std::string& name : packtest::FolderContents(dir / "out")) {
      const int fd = open((dir / "out" / name).c_str(), O_RDONLY | O_CLOEXEC);
      struct flock lock {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      ASSERT_EQ(fcntl(fd, F_OFD_GETLK, &lock), 0);
      close(fd);
      EXPECT_EQ(lock.l_type, F_WRLCK) << name << " is not locked";
      ++seen;
    }
  };
  runpack::BuildDistributable(o);
  EXPECT_EQ(seen, 1) << "one temporary file, seen while it was written";
}

TEST_F(OutputTest, AFullDiskNamesTheOutputAndLeavesNothing) {
  WriteFileBytes(dir / "in" / "big.bin", Bytes(256 * 1024, 7));
  // A file size limit fails the write as a full disk would, for this process only.
  const packtest::CliResult r = packtest::RunProgram(
      "bash",
      {"-c", "ulimit -f 64; trap '' XFSZ; exec \"$0\" \"$@\"", RUNPACK_EXE, "build", "-o", "out/app.exe", "--run",
       "app.exe", "--stub", "stub.exe", "in"},
      dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("runpack: error: out/app.exe: cannot write: File too large"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(".runpack-"), std::string::npos) << "no hidden name the user never gave";
  EXPECT_TRUE(packtest::FolderContents(dir / "out").empty());
}

TEST_F(OutputTest, AnInterruptSaysSoAndEndsWithTheShellsStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WriteFileBytes(dir / "in" / "big.bin", Bytes(4 << 20, 1));
  for (const int signal : {SIGINT, SIGTERM}) {
    runpack::BuildOptions o = Options(dir / "out" / "app.exe");
    o.progress = [signal](const runpack::BuildProgress& p) {
      if (p.bytesDone >= (2u << 20)) kill(getpid(), signal);
    };
    EXPECT_EXIT(
        {
          runpack::host::RemovePendingFilesOnInterrupt();
          runpack::BuildDistributable(o);
        },
        testing::ExitedWithCode(128 + signal), "runpack: interrupted; nothing was written");
    EXPECT_TRUE(packtest::FolderContents(dir / "out").empty());
  }
}

}  // namespace
