// What `list` and `verify` show of a distributable's resources: the icon's
// images, the version strings and numbers, the execution level and the
// credit line, or why the resources cannot be read.
#include "pack/image/resources.h"
#include "pack/packer.h"

namespace runpack {

// The checksums are the caller's.
void DescribeImage(const pe::Headers& headers, const pe::ReadAt& readAt, std::uint64_t fileSize, ImageInfo& info) {
  try {
    const res::Tree tree = res::ReadTree(headers, readAt, fileSize);
    for (const res::IconImage& image : res::FirstIconGroup(tree)) info.icons.push_back(res::DescribeIcon(image));
    if (const auto* version = res::First(tree, res::kVersion)) {
      const res::VersionNode root = res::ParseVersion(version->second);
      info.versionStrings = res::VersionStrings(root);
      info.fileVersion = res::FixedVersion(root, false);
      info.productVersion = res::FixedVersion(root, true);
    }
    if (const auto* manifest = res::First(tree, res::kManifest)) {
      const std::string_view text(reinterpret_cast<const char*>(manifest->second.data()), manifest->second.size());
      const std::string problem = res::XmlProblem(text);
      if (!problem.empty()) throw Error("the manifest is not well-formed XML: " + problem);
      info.executionLevel = res::ExecutionLevel(text);
    }
    // An empty string is as none: the window draws nothing, the box has the system's caption.
    if (const std::optional<std::u16string> credit = res::GetString(tree, payload::kCreditTextId);
        credit && !credit->empty())
      info.credit = res::Utf16ToUtf8(*credit);
    if (const std::optional<std::u16string> caption = res::GetString(tree, payload::kCaptionTextId);
        caption && !caption->empty())
      info.caption = res::Utf16ToUtf8(*caption);
  } catch (const Error& e) {
    info.resourceProblem = e.what();
  }
}

}  // namespace runpack
