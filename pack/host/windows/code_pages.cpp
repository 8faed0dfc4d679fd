// The Windows layer's code pages: MultiByteToWideChar and WideCharToMultiByte,
// for UTF-8 and for the code pages of the stored names.
#include "pack/host/windows/layer.h"

namespace runpack::host {

namespace windows {

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring out(std::size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
  return out;
}

std::optional<std::string> Utf8(std::wstring_view wide, bool strict) {
  if (wide.empty()) return std::string();
  const DWORD flags = strict ? WC_ERR_INVALID_CHARS : 0;
  const int n = WideCharToMultiByte(CP_UTF8, flags, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(std::size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, flags, wide.data(), int(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace windows

using windows::Utf8;

std::optional<std::string> Utf8ToCodePage(std::string_view utf8, int codePage) {
  if (utf8.empty()) return std::string();
  const int wn = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), nullptr, 0);
  if (wn <= 0) return std::nullopt;
  std::wstring wide(std::size_t(wn), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), wide.data(), wn);
  // No best fit: a character the page lacks must not quietly become a
  // look-alike (or a '?', which no file name may hold).
  BOOL usedDefault = FALSE;
  const int n =
      WideCharToMultiByte(UINT(codePage), WC_NO_BEST_FIT_CHARS, wide.data(), wn, nullptr, 0, nullptr, &usedDefault);
  if (n <= 0 || usedDefault) return std::nullopt;
  std::string out(std::size_t(n), '\0');
  WideCharToMultiByte(UINT(codePage), WC_NO_BEST_FIT_CHARS, wide.data(), wn, out.data(), n, nullptr, &usedDefault);
  if (usedDefault) return std::nullopt;
  return out;
}

std::optional<std::string> CodePageToUtf8(std::string_view bytes, int codePage) {
  if (bytes.empty()) return std::string();
  const int wn = MultiByteToWideChar(UINT(codePage), MB_ERR_INVALID_CHARS, bytes.data(), int(bytes.size()), nullptr, 0);
  if (wn <= 0) return std::nullopt;
  std::wstring wide(std::size_t(wn), L'\0');
  MultiByteToWideChar(UINT(codePage), MB_ERR_INVALID_CHARS, bytes.data(), int(bytes.size()), wide.data(), wn);
  return Utf8(wide, true);
}

}  // namespace runpack::host
