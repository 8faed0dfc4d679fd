/* quick_exit.exe: the program the benchmark packs and marks to run. A GUI program
 * (so no console host is started for it) with no C runtime that ends at once with
 * exit code 0. */
#include <windows.h>

__attribute__((force_align_arg_pointer, used)) void QuickExitEntry(void)
{
    ExitProcess(0);
}
