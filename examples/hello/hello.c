/* hello.exe: a small console program to pack together with greeting.txt.
 *
 * It lists the arguments it was given, one numbered line each, so that a packed run shows
 * what reached it; then it prints greeting.txt from its current folder, which for a packed
 * run is the folder its files were unpacked to.
 */
#include <stdio.h>
#include <windows.h>

int main(int argc, char **argv)
{
    printf("hello: %d argument%s\n", argc - 1, argc == 2 ? "" : "s");
    for (int i = 1; i < argc; ++i)
        printf("  %d: %s\n", i, argv[i]);

    char folder[MAX_PATH];
    DWORD length = GetCurrentDirectoryA(sizeof folder, folder);
    if (length == 0 || length >= sizeof folder)
        folder[0] = '\0';

    FILE *greeting = fopen("greeting.txt", "r");
    if (!greeting) {
        fprintf(stderr, "hello: cannot open greeting.txt in %s\n", folder);
        return 1;
    }
    printf("greeting.txt from %s:\n", folder);
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, greeting)) > 0)
        fwrite(buffer, 1, got, stdout);
    fclose(greeting);
    fflush(stdout);
    return 0;
}
