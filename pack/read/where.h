// How the reading side names an entry in what it reports, so that read,
// verify and extract point at the same place the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pack/packer.h"

namespace runpack::reading {

// "entry 3 at offset 1234", of the third record.
inline std::string At(std::size_t entry, std::uint64_t offset) {
  return "entry " + std::to_string(entry) + " at offset " + std::to_string(offset);
}

// The same with the name, of the entry at index (from 0) of a walk.
inline std::string Where(const StoredEntry& e, std::size_t index, int codePage) {
  return At(index + 1, e.offset) + " (\"" + StoredNameToUtf8(e.name, codePage) + "\")";
}

}  // namespace runpack::reading
