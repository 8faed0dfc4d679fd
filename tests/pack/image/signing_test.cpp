// A distributable signed after it is built: the signature goes after the
// terminator record, where the stub never reads, and the packer's own
// commands still accept the file.
#include <gtest/gtest.h>

#include "support.h"

namespace packtest {
namespace {

class SigningTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    if (RunProgram("osslsigncode", {"--version"}, dir).status < 0 || RunProgram("openssl", {"version"}, dir).status != 0)
      GTEST_SKIP() << "osslsigncode and openssl are needed";
    // A throwaway code-signing certificate, made for this test alone.
    CliResult made = RunProgram("openssl",
                                {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                 "/CN=runpack test signer", "-addext", "extendedKeyUsage=codeSigning",
                                 "-keyout", "key.pem", "-out", "cert.pem"},
                                dir);
    ASSERT_EQ(made.status, 0) << made.err;
    WriteFileText(dir / "in" / "app.exe", "MZ not really a program, but packed all the same");
    WriteFileText(dir / "in" / "data.txt", "payload data");
    CliResult built = RunCli({"build", "-o", "app-unsigned.exe", "--run", "app.exe", "--quiet", "in"}, dir);
    ASSERT_EQ(built.status, 0) << built.err;
  }
  CliResult Sign() {
    return RunProgram("osslsigncode", {"sign", "-certs", "cert.pem", "-key", "key.pem", "-n", "runpack test", "-h",
                                       "sha256", "-in", "app-unsigned.exe", "-out", "app.exe"},
                      dir);
  }
};

TEST_F(SigningTest, TheSignatureVerifiesAndThePayloadStaysIntact) {
  CliResult signedResult = Sign();
  ASSERT_EQ(signedResult.status, 0) << signedResult.out << signedResult.err;
  CliResult verified = RunProgram("osslsigncode", {"verify", "-CAfile", "cert.pem", "-in", "app.exe"}, dir);
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find("Signature verification: ok"), std::string::npos) << verified.out;

  Bytes unsignedBytes = ReadFileBytes(dir / "app-unsigned.exe");
  Bytes signedBytes = ReadFileBytes(dir / "app.exe");
  ASSERT_GT(signedBytes.size(), unsignedBytes.size());

  for (const char* command : {"verify", "list"}) {
    CliResult r = RunCli({command, "app.exe"}, dir);
    EXPECT_EQ(r.status, 0) << command << "\n" << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("after the payload"), std::string::npos) << command << ": " << r.out << r.err;
  }
  CliResult listed = RunCli({"list", "app.exe"}, dir);
  EXPECT_NE(listed.out.find("data.txt"), std::string::npos) << listed.out;
  // The signing tool summed the whole file, its signature included, and so does verify.
  CliResult ours = RunCli({"verify", "app.exe"}, dir);
  EXPECT_NE(ours.out.find(" is right"), std::string::npos) << ours.out << ours.err;
  EXPECT_EQ(ours.err.find("image checksum"), std::string::npos) << ours.err;
}

TEST_F(SigningTest, APackedFileIsNotAStubToPackAgain) {
  ASSERT_EQ(Sign().status, 0);
  CliResult r = RunCli({"build", "-o", "again.exe", "--run", "app.exe", "--stub", "app.exe", "in"}, dir);
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(fs::exists(dir / "again.exe"));
}

}  // namespace
}  // namespace packtest
