# cmake -DINPUT=file -DOUTPUT=file.cpp [-DFUNCTION=name] -P embed.cmake
# Writes a C++ source whose runpack::FUNCTION() (EmbeddedStub() unless
# named) returns INPUT's bytes.
# OUTPUT is only touched when its text changes, so an unchanged stub costs no
# rebuild of what includes it.
if(NOT DEFINED INPUT OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "embed.cmake needs -DINPUT=... and -DOUTPUT=...")
endif()
if(NOT DEFINED FUNCTION)
  set(FUNCTION EmbeddedStub)
endif()
if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "embed.cmake: ${INPUT} does not exist")
endif()
file(SIZE "${INPUT}" size)
if(size EQUAL 0)
  message(FATAL_ERROR "embed.cmake: ${INPUT} is empty")
endif()
file(READ "${INPUT}" hex HEX)
# 32 bytes to a line.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUTPUT}.new"
"// Generated from ${INPUT}; do not edit.
#include <cstdint>
#include <span>

namespace runpack {

namespace {
alignas(16) const std::uint8_t kStub[${size}] = {
  ${bytes}
};
}  // namespace

std::span<const std::uint8_t> ${FUNCTION}() { return kStub; }

}  // namespace runpack
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
