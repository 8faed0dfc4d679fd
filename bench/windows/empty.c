/* bench-empty.exe: the reference for peak memory. A GUI program with no C runtime
 * that creates one window of the progress window's size and kind, lets it paint once,
 * and exits. Whatever the stub needs beyond this is its own.
 *
 *   bench-empty.exe [THREADS]
 *
 * With THREADS (0 to 8, default 0) it also starts that many threads with the default
 * stack, as the stub starts its worker threads, keeps them all alive for a moment (long
 * enough for bench-timer's polling to count them), then lets them end and joins them:
 * a thread's stack and its share of the system's per-thread state are part of any
 * program that starts one, so the stub is measured against an empty program with as
 * many threads as it runs. */
#include "nocrt.h"

#define MAX_THREADS 8

static HANDLE release;

static DWORD WINAPI wait_for_release(void *unused)
{
    (void)unused;
    WaitForSingleObject(release, INFINITE);
    return 0;
}

__attribute__((force_align_arg_pointer, used)) void EmptyEntry(void)
{
    char argument[16];
    const char *args = next_argument(GetCommandLineA(), argument, sizeof argument);
    int threads = 0;
    if (args && next_argument(args, argument, sizeof argument))
        for (const char *p = argument; *p >= '0' && *p <= '9'; ++p)
            threads = threads * 10 + (*p - '0');
    if (threads > MAX_THREADS)
        ExitProcess(2);

    HWND window = show_progress_sized_window("runpackbenchempty");
    HANDLE handles[MAX_THREADS];
    release = CreateEventA(0, TRUE, FALSE, 0);
    for (int i = 0; i < threads; ++i)
        if (!(handles[i] = CreateThread(0, 0, wait_for_release, 0, 0, 0)))
            ExitProcess(3);
    if (threads > 0) {
        Sleep(50);
        SetEvent(release);
        WaitForMultipleObjects((DWORD)threads, handles, TRUE, INFINITE);
    }
    DestroyWindow(window);
    ExitProcess(window ? 0 : 1);
}
