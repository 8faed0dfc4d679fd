/* e2e-planted.dll: planted beside a distributable under the names of system libraries, to
 * show whether anything loads it from there. When a process loads it, it appends its own
 * module path and the process's to the file named by RUNPACK_PLANTED_MARKER (a Windows
 * path), one line each, and then loads normally. It exports nothing. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)reserved;
    if (reason != DLL_PROCESS_ATTACH)
        return TRUE;
    WCHAR marker[1024], line[2048];
    DWORD n = GetEnvironmentVariableW(L"RUNPACK_PLANTED_MARKER", marker, 1024);
    if (n == 0 || n >= 1024)
        return TRUE;
    DWORD length = GetModuleFileNameW(instance, line, 1000);
    line[length++] = L' ';
    length += GetModuleFileNameW(NULL, line + length, 1000);
    line[length++] = L'\n';
    HANDLE file = CreateFileW(marker, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written;
        WriteFile(file, line, length * sizeof *line, &written, NULL);
        CloseHandle(file);
    }
    return TRUE;
}
