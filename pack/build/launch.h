// How a distributable starts its program and where it unpacks: the arguments
// the program gets, a program of the system to start instead of a packed one,
// the folder it starts in, and the folder the files go under. A build that
// sets any of them carries them in the payload's launch record
// (archive/payload_layout.h); one that sets none has no such record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace runpack {

// As the command line gives them, in UTF-8; each absent when not given.
struct LaunchOptions {
  std::optional<std::string> arguments = {};    // --args TEMPLATE
  std::optional<std::string> runSystem = {};    // --run-system PATH
  std::optional<std::string> startFolder = {};  // --cwd unpacked|caller
  std::optional<std::string> unpackTo = {};     // --unpack-to BASE
  std::optional<std::string> windowText = {};   // --window-text "LINE1|LINE2"
  bool noWindow = false;                        // --no-window
  std::optional<std::string> cache = {};        // --cache[=verify]: "on" or "verify"

  bool Any() const { return arguments || runSystem || startFolder || unpackTo || windowText || noWindow || cache; }
};

// A path below one of the folders the system names.
struct RootedPath {
  std::uint8_t root = 0;  // payload::kSystemFolderRoot... for a program, payload::kTempRoot... for a base
  std::u16string rest;    // from a backslash on; empty for the folder itself

  bool operator==(const RootedPath&) const = default;
};

// The progress window's two lines for every language, and the character set
// (a Win32 CHARSET number) of the fonts they are drawn with.
struct WindowText {
  std::uint8_t charset = 0;
  std::string first, second;  // UTF-8

  bool operator==(const WindowText&) const = default;
};

// A distributable that keeps its unpacked files for the next start, under
// a folder named by the key, reused after a check of every entry.
struct CacheSetting {
  std::uint8_t mode = 0;  // payload::kCacheChecked or payload::kCacheVerified
  std::string key;        // payload::kCacheKeyLength lower-case hexadecimal digits
  std::string app;        // the folder for this program's keys: payload::IsCacheAppName

  bool operator==(const CacheSetting&) const = default;
};

// What a launch record holds.
struct LaunchSettings {
  std::optional<std::u16string> arguments = {};  // the template, its tokens as written
  std::optional<RootedPath> systemProgram = {};
  std::optional<std::uint8_t> startFolder = {};  // payload::kStartInUnpacked or payload::kStartInCaller
  std::optional<RootedPath> unpackBase = {};
  std::optional<WindowText> windowText = {};
  bool noWindow = false;
  std::optional<CacheSetting> cache = {};  // its key is filled in once the entries are known
  bool utf8Names = false;  // the names mark: every stored name is UTF-8

  bool Empty() const {
    return !arguments && !systemProgram && !startFolder && !unpackBase && !windowText && !noWindow && !cache &&
           !utf8Names;
  }
  bool operator==(const LaunchSettings&) const = default;
};

// The settings the options give, or an Error that says what is wrong with
// which option. --unpack-to {temp} is the default and gives no setting.
LaunchSettings ParseLaunchOptions(const LaunchOptions& options);

// What a build warns of in the settings: a window text line that likely does not
// fit the window. The packer cannot measure the stub's font, so the width is an
// estimate: a character of the single-byte code pages as wide as Wine's face for
// the window's font draws it (window_widths.inc), any other as a full em of 16
// pixels, which the East Asian faces do not exceed.
std::vector<std::string> LaunchWarnings(const LaunchSettings& settings);
// That estimate of a line's width in pixels.
std::size_t EstimatedLineWidth(const std::string& utf8);

// The whole launch record; empty for empty settings.
std::vector<std::uint8_t> EncodeLaunchRecord(const LaunchSettings& settings);

// The settings in a launch record's data, or an Error saying what the stub
// refuses in it (it then ends with 193).
LaunchSettings DecodeLaunchData(std::span<const std::uint8_t> data);

// Whether a stub reads launch records: its image carries their fixed bytes.
bool StubReadsLaunchRecords(std::span<const std::uint8_t> stub);
// Whether a stub keeps folders for --cache: its image carries the stamp's name.
bool StubKeepsFolders(std::span<const std::uint8_t> stub);
// Whether it reads the names mark, and so UTF-8 names: its image carries the mark's bytes too.
bool StubReadsUtf8Names(std::span<const std::uint8_t> stub);

// "{system}\cscript.exe", "{localappdata}\MyApp", in UTF-8.
std::string FormatSystemProgram(const RootedPath& path);
std::string FormatUnpackBase(const RootedPath& path);

// The cache key of a build: the first payload::kCacheKeyLength hexadecimal
// digits of the SHA-256 of everything that decides what the stub unpacks.
struct Plan;
std::string ComputeCacheKey(const Plan& plan, const LaunchSettings& settings);
// The folder name for the keys of a program called name (its product name, or
// the distributable's file name): what is no letter, digit, '-', '_' or '.'
// becomes '_', cut to payload::kCacheAppLimit; "app" when nothing is left.
std::string CacheAppName(const std::string& name);
// The ProductName of the image's version information; "" without one.
std::string ProductName(std::span<const std::uint8_t> image);

// The settings as `list` shows them, a line each ("Arguments: ...").
std::string FormatLaunch(const LaunchSettings& settings);

}  // namespace runpack
