// The POSIX layer's code pages: iconv's CPnnnn converters.
#include <iconv.h>

#include <cerrno>
#include <map>
#include <utility>

#include "pack/host/host.h"

namespace runpack::host {

namespace {

// One open conversion per direction and code page, kept for the process:
// opening one costs more than converting a name.
class Converters {
 public:
  ~Converters() {
    for (const auto& [key, handle] : open_) iconv_close(handle);
  }
  // Handles stay owned by the map, so callers must not close them. A failed open throws before
  // anything is stored, and the next call for that page tries again.
  iconv_t Get(int codePage, bool toUtf8) {
    const auto key = std::make_pair(codePage, toUtf8);
    const auto it = open_.find(key);
    if (it != open_.end()) return it->second;
    const std::string page = "CP" + std::to_string(codePage);
    const iconv_t handle = toUtf8 ? iconv_open("UTF-8", page.c_str()) : iconv_open(page.c_str(), "UTF-8");
    if (handle == reinterpret_cast<iconv_t>(-1))
      throw Error("this system's iconv cannot convert between UTF-8 and " + page);
    open_.emplace(key, handle);
    return handle;
  }

 private:
  std::map<std::pair<int, bool>, iconv_t> open_;
};

iconv_t Converter(int codePage, bool toUtf8) {
  static Converters converters;
  return converters.Get(codePage, toUtf8);
}

std::optional<std::string> Convert(iconv_t handle, std::string_view in) {
  // The handle is reused, so this puts it back in its initial shift state; a conversion that
  // stopped halfway could otherwise affect this one.
  iconv(handle, nullptr, nullptr, nullptr, nullptr);
  // Four bytes for each input byte plus 16, so a 10-byte name starts with 56.
  std::string out(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t srcLeft = in.size();
  char* dst = out.data();
  std::size_t dstLeft = out.size();
  while (srcLeft > 0) {
    if (iconv(handle, &src, &srcLeft, &dst, &dstLeft) == std::size_t(-1)) {
      // E2BIG only means the output is full. Other errors, such as an invalid or cut-off sequence,
      // give no result at all rather than a partial one.
      if (errno != E2BIG) return std::nullopt;
      // Resizing may move the buffer, so the write position is kept as an offset; src and srcLeft
      // already stand after what was converted.
      const std::size_t used = std::size_t(dst - out.data());
      out.resize(out.size() * 2);
      dst = out.data() + used;
      dstLeft = out.size() - used;
    }
  }
  if (iconv(handle, nullptr, nullptr, &dst, &dstLeft) == std::size_t(-1)) return std::nullopt;
  out.resize(std::size_t(dst - out.data()));
  return out;
}

}  // namespace

std::optional<std::string> Utf8ToCodePage(std::string_view utf8, int codePage) {
  return Convert(Converter(codePage, false), utf8);
}

std::optional<std::string> CodePageToUtf8(std::string_view bytes, int codePage) {
  return Convert(Converter(codePage, true), bytes);
}

}  // namespace runpack::host
