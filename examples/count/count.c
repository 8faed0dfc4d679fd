/* count.exe: a small command-line tool to pack with --console.
 *
 *   count [FILE]...
 *
 * Counts the lines, words and bytes of each FILE (a path relative to the folder it is
 * started in, as a caller expects) or, without one or for "-", of its standard input, and
 * writes one line per input to standard output. A file that cannot be opened is named on
 * standard error. Packed, it also says on standard error where it came from: the
 * distributable (RUNPACK_EXE) and the folder that was current when it was started
 * (RUNPACK_CWD). Its exit code is the number of files it could not open.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void count(FILE *in, const char *name)
{
    unsigned long lines = 0, words = 0, bytes = 0;
    int c, inside = 0;
    while ((c = getc(in)) != EOF) {
        ++bytes;
        if (c == '\n')
            ++lines;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            inside = 0;
        } else if (!inside) {
            inside = 1;
            ++words;
        }
    }
    printf("%7lu %7lu %7lu %s\n", lines, words, bytes, name);
}

int main(int argc, char **argv)
{
    const char *exe = getenv("RUNPACK_EXE"), *cwd = getenv("RUNPACK_CWD");
    if (exe)
        fprintf(stderr, "count: packed in %s, started in %s\n", exe, cwd ? cwd : "?");
    int failed = 0;
    if (argc == 1)
        count(stdin, "-");
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-") == 0) {
            count(stdin, "-");
            continue;
        }
        FILE *in = fopen(argv[i], "rb");
        if (!in) {
            fprintf(stderr, "count: cannot open %s\n", argv[i]);
            ++failed;
            continue;
        }
        count(in, argv[i]);
        fclose(in);
    }
    return failed;
}
