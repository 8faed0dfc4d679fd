/* console_launcher.exe: the floor of any console launcher, the yardstick for the console
 * stub's start-up. It extracts nothing: it starts the program its own command line names,
 * with the rest of that line, with its standard handles passed on, and waits for it.
 *
 *   console_launcher.exe PROGRAM [ARGUMENT]...
 *
 * One CreateProcessW with the command line's tail after its own name unchanged, the
 * standard handles made inheritable and given with STARTF_USESTDHANDLES, the same console;
 * then the wait, and the program's exit code as its own. 0xB0000007 when the start fails. */
#include <windows.h>

__attribute__((force_align_arg_pointer, used)) void ConsoleLauncherEntry(void)
{
    WCHAR *tail = GetCommandLineW();
    if (*tail == L'"') {
        do
            ++tail;
        while (*tail && *tail != L'"');
        if (*tail)
            ++tail;
    } else {
        while (*tail && *tail != L' ' && *tail != L'\t')
            ++tail;
    }
    while (*tail == L' ' || *tail == L'\t')
        ++tail;

    STARTUPINFOW startup = {0};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    SetHandleInformation(startup.hStdInput, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SetHandleInformation(startup.hStdOutput, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SetHandleInformation(startup.hStdError, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    PROCESS_INFORMATION process;
    if (!CreateProcessW(NULL, tail, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process))
        ExitProcess(0xB0000007u);
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    ExitProcess(code);
}
