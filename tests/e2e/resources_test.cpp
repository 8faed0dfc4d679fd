// A distributable with rebuilt resources under Wine: the shell reads its version strings
// and icon through GetFileVersionInfoW, VerQueryValueW and ExtractIconExW, and it still
// runs its program, passes the exit code through and leaves nothing behind, signed or not.
#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {
namespace {

// A distributable of the probe and a data file, wearing hello.exe's icon and version
// strings of its own.
fs::path BuildDressed(const TestFolder& folder) {
  // The folder itself is the input and its contents land at the root of the distributable: the run
  // name is plain "probe.exe", and the probe later reports "data.txt" with no "in\" before it.
  fs::create_directories(folder / "in");
  WriteBytes(folder / "in" / "probe.exe", ReadBytes(WindowsBin() / "e2e-probe.exe"));
  WriteBytes(folder / "in" / "data.txt", BytesOf("dressed payload"));
  const Bytes stub = StubBytes();
  runpack::BuildOptions options;
  options.output = folder / "app.exe";
  options.run = "probe.exe";
  options.inputs = {folder / "in"};
  options.stubImage = stub;
  options.resources.icon = WindowsBin() / "hello.exe";
  // Just these three strings are given, so the tests can tell replaced values from kept ones:
  // FileDescription is not listed and must still be the stub's. FileVersion has to reach both the
  // fixed numeric block and the string table. The umlauts in ProductName show whether text outside
  // ASCII survives the rebuild and the reading back.
  options.resources.versionInfo = {"FileVersion=2.3.4.5", "ProductName=Probe Ünïcode", "Comments=seen by the shell"};
  options.resources.credit = "tested";
  runpack::BuildDistributable(options);
  return options.output;
}

// Runs the viewer program under Wine on the given file and parses the key and value report it
// writes. A non-zero status is recorded without stopping, so a caller should check the "end" key
// before relying on the other values.
KeyValues ShellView(const TestFolder& folder, const fs::path& file) {
  const fs::path report = folder / "shell-view.txt";
  const int status = RunCommand({"wine", (WindowsBin() / "e2e-shell-view.exe").string(), WindowsPath(file),
                                 WindowsPath(report)},
                                {{"WINEPREFIX", PrefixDir(Prefix::kMain).string()},
                                 {"WINEDEBUG", "-all"},
                                 {"DISPLAY", Display(Prefix::kMain)}},
                                folder / "shell-view.log");
  EXPECT_EQ(status, 0);
  // The string copies the bytes within this one expression, so the pointer is not used after it.
  return ParseKeyValues(std::string(reinterpret_cast<const char*>(ReadBytes(report).data()), ReadBytes(report).size()));
}

// Runs the file to its end and checks exit code, payload and clean-up. An ASSERT that fails here
// returns from this helper alone, not from the calling test, so both tests call it last.
void ExpectRunsThrough(const TestFolder& folder, const fs::path& exe) {
  RunOptions options;
  // The code has its top bit and low bits set, so a cut to 8 bits would give 7 and fail the
  // comparison.
  options.probeExit = "0x80000007";
  RunResult result = RunToEnd(folder, exe, options);
  EXPECT_EQ(result.ExitCode(), 0x80000007u) << result["box_text"];
  ASSERT_TRUE(result.probe.complete);
  const ProbeFile* data = result.probe.File("data.txt");
  ASSERT_NE(data, nullptr);
  // The text must stay the same as the one BuildDressed writes to data.txt.
  EXPECT_EQ(data->hash, Fnv1a64(BytesOf("dressed payload")));
  EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{});
}

TEST(Resources, TheShellSeesTheNewFaceAndTheProgramStillRuns) {
  TestFolder folder;
  const fs::path exe = BuildDressed(folder);
  const KeyValues shell = ShellView(folder, exe);
  ASSERT_EQ(shell["end"], "1");
  EXPECT_EQ(shell["fixed_file"], "2.3.4.5");
  EXPECT_EQ(shell["fixed_product"], "0.0.0.0") << "the probe has no version information, and the stub none of its own";
  EXPECT_EQ(shell["string_FileVersion"], "2.3.4.5");
  EXPECT_EQ(shell["string_ProductName"], "Probe Ünïcode");
  EXPECT_EQ(shell["string_Comments"], "seen by the shell");
  EXPECT_FALSE(shell.Has("string_FileDescription")) << "only what the options set";
  EXPECT_EQ(shell["icons"], "1");
  EXPECT_EQ(shell["large_icon"], "32x32") << "hello.exe's icon has a 32 x 32 image; the stub's has none";
  EXPECT_EQ(shell["small_icon"], "16x16");
  ExpectRunsThrough(folder, exe);
}

TEST(Resources, SignedAfterwardsItVerifiesAndRuns) {
  TestFolder folder;
  const fs::path exe = BuildDressed(folder);
  const fs::path log = folder / "signing.log";
  // The certificate is self-signed, so the same file can serve as the trusted root in the verify
  // step. The key is written without a passphrase, which lets signing run unattended.
  ASSERT_EQ(RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=runpack test signer", "-addext", "extendedKeyUsage=codeSigning", "-keyout",
                        (folder / "key.pem").string(), "-out", (folder / "cert.pem").string()},
                       {}, log),
            0);
  const fs::path signedExe = folder / "signed.exe";
  ASSERT_EQ(RunCommand({"osslsigncode", "sign", "-certs", (folder / "cert.pem").string(), "-key",
                        (folder / "key.pem").string(), "-h", "sha256", "-in", exe.string(), "-out", signedExe.string()},
                       {}, log),
            0);
  ASSERT_EQ(RunCommand({"osslsigncode", "verify", "-CAfile", (folder / "cert.pem").string(), "-in", signedExe.string()},
                       {}, log),
            0);
  const runpack::Distributable read = runpack::ReadDistributable(signedExe);
  // The signature is appended behind the terminator record, so the reader must still accept the
  // file and count those extra bytes.
  EXPECT_GT(read.bytesAfterTerminator, 0u);
  ASSERT_TRUE(read.image);
  EXPECT_EQ(read.image->fileVersion, "2.3.4.5");
  EXPECT_EQ(ShellView(folder, signedExe)["string_ProductName"], "Probe Ünïcode");
  ExpectRunsThrough(folder, signedExe);
}

}  // namespace
}  // namespace e2e
