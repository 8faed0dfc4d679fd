// The stub's entry point. There is no C runtime: the process starts here.
#include "run/run.h"

extern "C" {

// The compiler may turn plain loops and record copies into these calls.
__attribute__((used)) void* memset(void* to, int value, __SIZE_TYPE__ count) {
  u8* t = static_cast<u8*>(to);
  while (count--) *t++ = u8(value);
  return to;
}

__attribute__((used)) void* memcpy(void* to, const void* from, __SIZE_TYPE__ count) {
  u8* t = static_cast<u8*>(to);
  const u8* f = static_cast<const u8*>(from);
  while (count--) *t++ = *f++;
  return to;
}

__attribute__((force_align_arg_pointer, used)) void StubEntry() { RunExtractor(); }

}
