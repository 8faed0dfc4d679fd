/* bench-empty.exe: the reference for peak memory. A GUI program with no C runtime
 * that creates one window of the progress window's size and kind, lets it paint once,
 * and exits. Whatever the stub needs beyond this is its own. */
#include "nocrt.h"

__attribute__((force_align_arg_pointer, used)) void EmptyEntry(void)
{
    HWND window = show_progress_sized_window("runpackbenchempty");
    DestroyWindow(window);
    ExitProcess(window ? 0 : 1);
}
