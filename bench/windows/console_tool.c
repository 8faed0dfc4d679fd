/* console_tool.exe: the command-line program of the console start-up benchmark. About
 * 100 KiB, as a small real tool is, with no C runtime; asked for its version, as a build
 * script might, it writes one line to its standard output and ends with exit code 0. */
#include <windows.h>

/* Read-only bytes that make the file the size of a small tool; the loader maps them. */
static const volatile unsigned char bulk[100 * 1024] = {1};

__attribute__((force_align_arg_pointer, used)) void ConsoleToolEntry(void)
{
    static const char line[] = "console_tool 1.0\r\n";
    DWORD written;
    /* bulk[0] is 1: reading it keeps the bytes in the image. */
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, sizeof line - 1 - (1 - bulk[0]), &written, NULL);
    ExitProcess(0);
}
