/* bench-baseline.exe: the least that a windowed self-extractor has to do, with no
 * archive logic, as the yardstick for the stub's extraction time.
 *
 *   bench-baseline.exe DATA LIST
 *
 * DATA holds the contents of the files back to back, in the order of LIST. LIST has one
 * line per file, "<flag> <size> <name>": flag R marks the program to start, "-" any other
 * file; size in bytes, decimal; name relative, backslashes between folders. Lines end
 * with LF or CR LF.
 *
 * What it does, like the stub but nothing more: shows one 320x96 borderless tool window
 * and pumps its messages once at the start and once per chunk; creates a fresh folder
 * under the temp folder; copies each file's bytes from DATA in chunks of 524,288 bytes
 * (ReadFile, WriteFile), creating folders as names need them; closes the window; starts
 * the marked program in that folder and waits for it; deletes the files, then the folders;
 * exits with the program's exit code. No checksums, no file times or attributes, no
 * painting of its own, no free-space check.
 *
 * Exit codes of its own (all with the high nibble 0xB): 0xB0000001 bad command line,
 * ...02 DATA or LIST cannot be read, ...03 LIST is malformed, ...04 no folder could be
 * made, ...05 a file cannot be created or written, ...06 DATA is too short, ...07 the
 * program cannot be started, ...08 no file is marked to run.
 */
#include "nocrt.h"

#define CHUNK 524288
#define MAX_FOLDERS 256

static unsigned char buffer[CHUNK];
static char data_path[MAX_PATH], list_path[MAX_PATH];
static char work[MAX_PATH];   /* the work folder, with a trailing backslash */
static int work_length;
static char path[MAX_PATH * 2], run_path[MAX_PATH * 2];
static char folders[MAX_FOLDERS][MAX_PATH];  /* folders made below work, in order made */
static int folder_count;

static void fail(DWORD code)
{
    ExitProcess(0xB0000000u | code);
}

/* One line of LIST: sets flag, size and the name's place; returns the next line. */
static char *parse_line(char *p, char *end, char *flag, DWORD *size, char **name, int *name_length)
{
    if (p + 4 > end)
        fail(3);
    *flag = *p;
    p += 2;
    DWORD value = 0;
    while (p < end && *p >= '0' && *p <= '9')
        value = value * 10 + (DWORD)(*p++ - '0');
    if (p >= end || *p != ' ')
        fail(3);
    ++p;
    *size = value;
    *name = p;
    while (p < end && *p != '\n' && *p != '\r')
        ++p;
    *name_length = (int)(p - *name);
    while (p < end && (*p == '\n' || *p == '\r'))
        ++p;
    return p;
}

/* Makes every folder level of path (relative part from work_length on) that has not been
 * made yet; path holds a file's full path. */
static void make_folders(void)
{
    for (int i = work_length; path[i]; ++i) {
        if (path[i] != '\\')
            continue;
        path[i] = '\0';
        int known = 0;
        for (int f = folder_count - 1; f >= 0 && !known; --f) {
            const char *a = folders[f], *b = path;
            while (*a && *a == *b)
                ++a, ++b;
            known = !*a && !*b;
        }
        if (!known && folder_count < MAX_FOLDERS) {
            CreateDirectoryA(path, 0);
            append(folders[folder_count++], path);
        }
        path[i] = '\\';
    }
}

static HANDLE open_read(const char *name)
{
    HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, 0, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, 0);
    if (h == INVALID_HANDLE_VALUE)
        fail(2);
    return h;
}

__attribute__((force_align_arg_pointer, used)) void BaselineEntry(void)
{
    const char *args = next_argument(GetCommandLineA(), path, sizeof path);
    if (!args || !(args = next_argument(args, data_path, sizeof data_path)) ||
        !next_argument(args, list_path, sizeof list_path))
        fail(1);

    /* The window, as the stub shows it: borderless, no taskbar button, centred. */
    HWND window = show_progress_sized_window("runpackbenchbaseline");

    /* A fresh folder under the temp folder. */
    DWORD temp_length = GetTempPathA(MAX_PATH - 16, work);
    if (temp_length == 0 || temp_length > MAX_PATH - 16)
        fail(4);
    DWORD seed = GetTickCount() ^ (GetCurrentProcessId() << 16);
    for (int attempt = 0;; ++attempt) {
        char *end = append_hex8(append(work + temp_length, "~bsl"), seed + (DWORD)attempt);
        if (CreateDirectoryA(work, 0)) {
            append(end, "\\");
            work_length = (int)(end + 1 - work);
            path[0] = '\0';
            append(path, work);
            break;
        }
        if (attempt == 100)
            fail(4);
    }

    /* The list, read whole. */
    HANDLE list_file = open_read(list_path);
    DWORD list_size = GetFileSize(list_file, 0), got = 0;
    char *list = VirtualAlloc(0, list_size + 1, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!list || !ReadFile(list_file, list, list_size, &got, 0) || got != list_size)
        fail(2);
    CloseHandle(list_file);
    char *list_end = list + list_size;

    /* The copy. */
    HANDLE data = open_read(data_path);
    for (char *p = list; p < list_end;) {
        char flag, *name;
        DWORD size;
        int name_length;
        p = parse_line(p, list_end, &flag, &size, &name, &name_length);
        append_n(path + work_length, name, name_length);
        make_folders();
        HANDLE out = CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, 0, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, 0);
        if (out == INVALID_HANDLE_VALUE)
            fail(5);
        for (DWORD done = 0; done < size;) {
            DWORD chunk = size - done < CHUNK ? size - done : CHUNK, n = 0;
            if (!ReadFile(data, buffer, chunk, &n, 0) || n != chunk)
                fail(6);
            if (!WriteFile(out, buffer, chunk, &n, 0) || n != chunk)
                fail(5);
            done += chunk;
            pump_messages();
        }
        CloseHandle(out);
        if (flag == 'R')
            append(run_path, path);
    }
    CloseHandle(data);
    DestroyWindow(window);

    /* The marked program, started in the work folder, waited for. */
    if (!run_path[0])
        fail(8);
    char command[MAX_PATH * 2 + 4];
    append(append(append(command, "\""), run_path), "\"");
    work[work_length - 1] = '\0';
    STARTUPINFOA startup = {0};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessA(0, command, 0, 0, FALSE, 0, 0, work, &startup, &process))
        fail(7);
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exit_code = 0;
    GetExitCodeProcess(process.hProcess, &exit_code);
    CloseHandle(process.hProcess);

    /* Clean-up: the files, then the folders innermost first, then the work folder. */
    work[work_length - 1] = '\\';
    for (char *p = list; p < list_end;) {
        char flag, *name;
        DWORD size;
        int name_length;
        p = parse_line(p, list_end, &flag, &size, &name, &name_length);
        append_n(path + work_length, name, name_length);
        DeleteFileA(path);
    }
    while (folder_count > 0)
        RemoveDirectoryA(folders[--folder_count]);
    work[work_length - 1] = '\0';
    RemoveDirectoryA(work);
    ExitProcess(exit_code);
}
