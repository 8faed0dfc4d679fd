/* hello.exe: a small Windows program to pack together with greeting.txt.
 *
 * It shows one message box with the arguments it was given, one numbered line each, so that
 * a packed run shows what reached it, followed by greeting.txt as read from its current
 * folder, which for a packed run is the folder its files were unpacked to. Its exit code is
 * the number of arguments, so the caller can see that it passes through.
 */
#include <stdio.h>
#include <string.h>
#include <windows.h>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show)
{
    (void)instance, (void)previous, (void)commandLine, (void)show;
    char text[8192];
    size_t used = 0;
#define ADD(...) used += (size_t)snprintf(text + used, used < sizeof text ? sizeof text - used : 0, __VA_ARGS__)
    ADD("hello: %d argument%s\r\n", __argc - 1, __argc == 2 ? "" : "s");
    for (int i = 1; i < __argc; ++i)
        ADD("  %d: %s\r\n", i, __argv[i]);

    char folder[MAX_PATH];
    DWORD length = GetCurrentDirectoryA(sizeof folder, folder);
    if (length == 0 || length >= sizeof folder)
        folder[0] = '\0';
    FILE *greeting = fopen("greeting.txt", "r");
    if (greeting) {
        ADD("\r\ngreeting.txt from %s:\r\n", folder);
        char line[512];
        while (fgets(line, sizeof line, greeting)) {
            line[strcspn(line, "\r\n")] = '\0';
            ADD("%s\r\n", line);
        }
        fclose(greeting);
    } else {
        ADD("\r\ncannot open greeting.txt in %s\r\n", folder);
    }
    MessageBoxA(NULL, text, "hello", greeting ? MB_ICONINFORMATION : MB_ICONERROR);
    return greeting ? __argc - 1 : 1;
}
