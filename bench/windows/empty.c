/* bench-empty.exe: the reference for peak memory. A GUI program with no C runtime
 * that creates one window of the progress window's size and kind, lets it paint once,
 * and exits. Whatever the stub needs beyond this is its own. */
#include "nocrt.h"

__attribute__((force_align_arg_pointer, used)) void EmptyEntry(void)
{
    WNDCLASSEXA wc = {0};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(0);
    wc.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
    wc.lpszClassName = "runpackbenchempty";
    RegisterClassExA(&wc);
    HWND window = CreateWindowExA(WS_EX_TOOLWINDOW, wc.lpszClassName, 0, WS_POPUP | WS_VISIBLE,
                                  (GetSystemMetrics(SM_CXSCREEN) - 320) / 2,
                                  (GetSystemMetrics(SM_CYSCREEN) - 96) / 2, 320, 96, 0, 0,
                                  wc.hInstance, 0);
    pump_messages();
    DestroyWindow(window);
    ExitProcess(window ? 0 : 1);
}
