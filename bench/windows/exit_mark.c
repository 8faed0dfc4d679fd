/* exit_mark.exe: the program of the benchmark's run-end row. A GUI program with no C
 * runtime that, given `leave`, first writes one small file beside itself (as a program
 * that keeps its settings next to it does), then notes the time it exits at and ends
 * with exit code 0.
 *
 *   exit_mark.exe [leave]
 *
 * The time is one QueryPerformanceCounter reading, its 8 bytes written to the file that
 * the environment variable BENCH_EXIT_MARK names (nothing is written without it); the
 * counter is the same for every process, so bench-timer tells from it how long the stub
 * took to end after the program had. */
#include "nocrt.h"

__attribute__((force_align_arg_pointer, used)) void ExitMarkEntry(void)
{
    char argument[MAX_PATH];
    const char *args = next_argument(GetCommandLineA(), argument, sizeof argument);
    if (args && next_argument(args, argument, sizeof argument) && argument[0] == 'l') {
        char path[MAX_PATH + 16];
        DWORD length = GetModuleFileNameA(0, path, MAX_PATH);
        while (length > 0 && path[length - 1] != '\\')
            --length;
        append(path + length, "settings.ini");
        HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0);
        if (file == INVALID_HANDLE_VALUE)
            ExitProcess(2);
        static const char text[] = "[window]\r\nleft=100\r\n";
        DWORD written;
        WriteFile(file, text, sizeof text - 1, &written, 0);
        CloseHandle(file);
    }
    char mark_path[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("BENCH_EXIT_MARK", mark_path, sizeof mark_path);
    if (n > 0 && n < sizeof mark_path) {
        HANDLE mark = CreateFileA(mark_path, GENERIC_WRITE, 0, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0);
        if (mark == INVALID_HANDLE_VALUE)
            ExitProcess(3);
        LARGE_INTEGER now;
        DWORD written;
        QueryPerformanceCounter(&now);
        WriteFile(mark, &now, sizeof now, &written, 0);
        CloseHandle(mark);
    }
    ExitProcess(0);
}
