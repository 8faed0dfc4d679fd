// A distributable signed after it was built still runs: the signature lies
// after the terminator record, which the stub never reads.
#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {
namespace {

// Builds the file directly from entries, signs it into a second file, verifies that and runs it.
// Each signing step is an ASSERT, since a run of an unsigned or missing app.exe would prove
// nothing.
TEST(Signed, ASignedDistributableRunsAsBefore) {
  TestFolder folder;
  // The data entry's stored time is 0, as this test compares contents and not times.
  WriteExe(folder / "unsigned.exe", {ProgramEntry("e2e-probe.exe", "probe.exe"),
                                     {"data.txt", BytesOf("signed payload"), 0, 0x20, false}});
  fs::path log = folder / "signing.log";
  ASSERT_EQ(RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=runpack test signer", "-addext", "extendedKeyUsage=codeSigning", "-keyout",
                        (folder / "key.pem").string(), "-out", (folder / "cert.pem").string()},
                       {}, log),
            0);
  ASSERT_EQ(RunCommand({"osslsigncode", "sign", "-certs", (folder / "cert.pem").string(), "-key",
                        (folder / "key.pem").string(), "-h", "sha256", "-in", (folder / "unsigned.exe").string(),
                        "-out", (folder / "app.exe").string()},
                       {}, log),
            0);
  ASSERT_EQ(RunCommand({"osslsigncode", "verify", "-CAfile", (folder / "cert.pem").string(), "-in",
                        (folder / "app.exe").string()},
                       {}, log),
            0);
  // Shows that signing really added bytes, so the run below is of a file with data after its
  // original end.
  ASSERT_GT(fs::file_size(folder / "app.exe"), fs::file_size(folder / "unsigned.exe"));

  RunOptions options;
  // Just the top bit is set: as a signed 32-bit number this is -2147483648, and it must come back
  // unchanged.
  options.probeExit = "0x80000000";
  RunResult result = RunToEnd(folder, folder / "app.exe", options);
  EXPECT_EQ(result.ExitCode(), 0x80000000u) << result["box_text"];
  ASSERT_TRUE(result.probe.complete);
  const ProbeFile* data = result.probe.File("data.txt");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->hash, Fnv1a64(BytesOf("signed payload")));
  // Nothing may remain in the temporary folder after the run.
  EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{});
}

}  // namespace
}  // namespace e2e
