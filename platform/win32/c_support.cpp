// The little of a C library that zlib's inflateBack needs, for the stub that
// inflates, which has no C runtime: memcpy, and zlib's default allocation
// functions, which stand in for its own (those would bring malloc and free).
#include <stddef.h>

extern "C" {

// One string move: a few bytes of code, and fast on every x86 since long ago.
void* memcpy(void* to, const void* from, size_t count) {
  void* d = to;
  asm volatile("rep movsb" : "+D"(d), "+S"(from), "+c"(count) : : "memory");
  return to;
}

// The stub always hands inflate allocation functions of its own
// (archive/inflate.cpp), so zlib's defaults are never called.
void* zcalloc(void*, unsigned, unsigned) { return nullptr; }
void zcfree(void*, void*) {}
}
