/* Shared by the benchmark's Windows programs that run without a C runtime, as the stub
 * does, so that their start-up costs the same as the stub's: the few routines the
 * compiler may call on its own, and small text helpers. */
#ifndef RUNPACK_BENCH_NOCRT_H
#define RUNPACK_BENCH_NOCRT_H

#include <windows.h>

/* The compiler may turn record initialisations and plain loops into these calls. */
__attribute__((used)) void *memset(void *to, int value, __SIZE_TYPE__ count)
{
    unsigned char *t = to;
    while (count--)
        *t++ = (unsigned char)value;
    return to;
}

__attribute__((used)) void *memcpy(void *to, const void *from, __SIZE_TYPE__ count)
{
    unsigned char *t = to;
    const unsigned char *f = from;
    while (count--)
        *t++ = *f++;
    return to;
}

/* Appends text at *end (kept zero-terminated); returns the new end. */
static inline char *append(char *end, const char *text)
{
    while (*text)
        *end++ = *text++;
    *end = '\0';
    return end;
}

static inline char *append_n(char *end, const char *text, int length)
{
    while (length-- > 0)
        *end++ = *text++;
    *end = '\0';
    return end;
}

static inline char *append_hex8(char *end, DWORD value)
{
    for (int shift = 28; shift >= 0; shift -= 4)
        *end++ = "0123456789ABCDEF"[(value >> shift) & 15];
    *end = '\0';
    return end;
}

/* Takes the next argument of a command line (quoted or bare, no escapes) into out;
 * returns the position after it, or 0 when there is none. */
static inline const char *next_argument(const char *p, char *out, int out_size)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    if (!*p)
        return 0;
    int n = 0;
    char stop = ' ';
    if (*p == '"') {
        stop = '"';
        ++p;
    }
    while (*p && *p != stop && !(stop == ' ' && *p == '\t')) {
        if (n + 1 < out_size)
            out[n++] = *p;
        ++p;
    }
    if (*p == '"')
        ++p;
    out[n] = '\0';
    return p;
}

/* Empties the thread's message queue without waiting, dispatching everything. */
static inline void pump_messages(void)
{
    MSG message;
    while (PeekMessageA(&message, 0, 0, 0, PM_REMOVE))
        DispatchMessageA(&message);
}

/* Shows the window as the stub shows it: a 320 x 96 borderless popup without a
 * taskbar button, centred on the screen, erased with the button-face colour;
 * returns it after its first paint. */
static inline HWND show_progress_sized_window(const char *class_name)
{
    WNDCLASSEXA wc = {0};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(0);
    wc.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
    wc.lpszClassName = class_name;
    RegisterClassExA(&wc);
    HWND window = CreateWindowExA(WS_EX_TOOLWINDOW, wc.lpszClassName, 0, WS_POPUP | WS_VISIBLE,
                                  (GetSystemMetrics(SM_CXSCREEN) - 320) / 2,
                                  (GetSystemMetrics(SM_CYSCREEN) - 96) / 2, 320, 96, 0, 0,
                                  wc.hInstance, 0);
    pump_messages();
    return window;
}

#endif
