// The stub's entry point. There is no C runtime: the process starts here.
// Nor are memset and memcpy defined: the compiler writes the stub's few fills
// and copies out in place, and should it ever call one, the link fails.
#include "run/run.h"

namespace win32 {
// Fills the table of the system functions that platform_win32.cpp calls.
void LoadKernelFunctions();
}  // namespace win32

extern "C" {

__attribute__((force_align_arg_pointer, used)) void StubEntry() {
  win32::LoadKernelFunctions();
  RunExtractor();
}

}
