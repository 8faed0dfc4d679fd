// Icon files and programs whose entries name one image many times over: the
// packer must read and keep each image once, however often it is named.
#pragma once

#include <cstdint>

#include "support.h"

namespace packtest {

// A PNG image of `bytes` bytes (its header, then filler).
Bytes LargePng(std::size_t bytes);

// An .ico file whose `count` entries all name the one image.
Bytes IcoNamingOneImage(std::uint16_t count, const Bytes& image);

enum class Repeat {
  kGroupEntry,  // the icon group names icon 1 `count` times
  kDataEntry,   // icons 1 to `count`, in the group in that order, share icon 1's data entry
  kData,        // ... have data entries of their own, all on icon 1's bytes
};
// The built-in stub with a resource section of its own whose icons name the
// one image `count` times, as `how` says.
Bytes ProgramNamingOneImage(Repeat how, std::uint16_t count, const Bytes& image);

}  // namespace packtest
