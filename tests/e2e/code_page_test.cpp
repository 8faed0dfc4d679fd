// Names in a double-byte code page: in GBK (936) the character 誠 is D5 5C, its second byte
// that of a backslash. The stub must step over such names by characters, so that this byte
// neither splits a folder off nor ends one.
#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {
namespace {

TEST(CodePage, ABackslashTrailByteStaysInsideItsCharacter) {
  TestFolder folder;
  const std::string cheng = "\xD5\x5C";
  const std::vector<runpack::Entry> data = {
      {cheng + "\\file.txt", BytesOf("in the folder"), DosDateTime(2024, 1, 1, 0, 0, 0), 0x20, false},
      {"a" + cheng + ".txt", BytesOf("one file"), DosDateTime(2024, 1, 1, 0, 0, 0), 0x20, false},
      {"b\\" + cheng, BytesOf("ends with the character"), DosDateTime(2024, 1, 1, 0, 0, 0), 0x20, false},
  };
  std::vector<runpack::Entry> entries = {ProgramEntry("e2e-probe.exe", "e2e-probe.exe")};
  entries.insert(entries.end(), data.begin(), data.end());
  WriteExe(folder / "app.exe", entries);

  RunOptions options;
  options.prefix = Prefix::kExclusive;
  options.lang = "zh_CN.UTF-8";
  RunResult result = RunToEnd(folder, folder / "app.exe", options);
  ASSERT_EQ(result["end"], "1") << result.log;
  EXPECT_EQ(result.ExitCode(), 0u);
  EXPECT_EQ(result["boxes"], "0") << result["box_text"];
  ASSERT_TRUE(result.probe.complete);

  for (const auto& entry : data) {
    SCOPED_TRACE(entry.name);
    const ProbeFile* seen = result.probe.File(entry.name);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->hash, Fnv1a64(entry.data));
  }
  const std::map<std::string, std::uint32_t> folders = {{cheng, 0x10}, {"b", 0x10}};
  EXPECT_EQ(result.probe.folders, folders);
  EXPECT_EQ(result.probe.files.size(), data.size() + 1);
  EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{});
}

}  // namespace
}  // namespace e2e
