/* bench-timer.exe: runs programs side by side, alternating, and times each run from
 * start to exit with QueryPerformanceCounter.
 *
 *   bench-timer.exe PLAN REPS OUT [memory]
 *
 * PLAN has one line per program, "<label><TAB><command line>"; the command line is passed
 * to CreateProcessA unchanged (no application name). Each program is run once untimed to
 * warm the caches, then the programs run in turn, REPS rounds: A B A B ... Environment:
 * BENCH_TEMP, when set, becomes TMP and TEMP of the programs; BENCH_TIMEOUT_MS (default
 * 600000) bounds each run: a program still running then is ended and the timer fails;
 * BENCH_LIMITED=1 starts the programs with the linked token, not elevated, as an ordinary
 * start under UAC (Wine elevates every process otherwise); BENCH_EXIT_MARK names a file
 * that a program started by the one timed writes its exit time into, as the 8 bytes of a
 * QueryPerformanceCounter reading (bench/windows/exit_mark.c): deleted before each run,
 * read after it.
 *
 * OUT gets one line per timed run:
 *   <label> <round> <elapsed us> <exit code> <entries left in TEMP> <peak working set> <peak pagefile>
 *   <peak threads> <tail us>
 * Working set and pagefile are bytes; they and the threads are only measured in memory mode
 * (0 otherwise): then the timer polls GetProcessMemoryInfo and the process's threads every
 * millisecond while the program runs and keeps the largest answers, since Wine answers no
 * query once the process has ended. Polling costs the program time, so memory mode is for
 * memory only. The tail is the time from the exit mark to the end of the run (-1 without
 * a mark). What a run leaves in TEMP is counted, then deleted, so that each run's count is
 * its own.
 *
 * Exit status: 0 when every run was carried out, 1 for a bad command line or plan, 2 when
 * a program could not be started or OUT not written, 3 when a run took too long.
 */
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>

#include "../../tests/e2e/tools/linked_token.h"

#define MAX_PROGRAMS 8

static char labels[MAX_PROGRAMS][64];
static char commands[MAX_PROGRAMS][2048];
static int programs;
static char temp_folder[MAX_PATH];
static DWORD timeout_ms = 600000;
static HANDLE limited_token;
static char exit_mark[MAX_PATH];

struct run {
    double elapsed_us;
    DWORD exit_code;
    int left;
    SIZE_T peak_ws, peak_pf;
    int peak_threads;
    double tail_us;
};

static int read_plan(const char *name)
{
    FILE *f = fopen(name, "rb");
    if (!f)
        return 0;
    char line[4096];
    while (fgets(line, sizeof line, f) && programs < MAX_PROGRAMS) {
        line[strcspn(line, "\r\n")] = '\0';
        char *tab = strchr(line, '\t');
        if (!tab || tab == line || tab - line >= 64 || strlen(tab + 1) >= sizeof commands[0])
            continue;
        *tab = '\0';
        strcpy(labels[programs], line);
        strcpy(commands[programs], tab + 1);
        ++programs;
    }
    fclose(f);
    return programs > 0;
}

/* Deletes a folder's contents, read-only ones too, and with whole set the folder itself. */
static void delete_tree(const char *folder, int whole)
{
    char pattern[MAX_PATH * 2], path[MAX_PATH * 2];
    snprintf(pattern, sizeof pattern, "%s\\*", folder);
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA(pattern, &found);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            if (!strcmp(found.cFileName, ".") || !strcmp(found.cFileName, ".."))
                continue;
            snprintf(path, sizeof path, "%s\\%s", folder, found.cFileName);
            SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                delete_tree(path, 1);
            else
                DeleteFileA(path);
        } while (FindNextFileA(h, &found));
        FindClose(h);
    }
    if (whole)
        RemoveDirectoryA(folder);
}

/* Entries other than . and .. in the temp folder: what a run left behind; then gone. */
static int entries_left(void)
{
    if (!temp_folder[0])
        return 0;
    char pattern[MAX_PATH + 4];
    snprintf(pattern, sizeof pattern, "%s\\*", temp_folder);
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA(pattern, &found);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    int n = 0;
    do {
        if (strcmp(found.cFileName, ".") && strcmp(found.cFileName, ".."))
            ++n;
    } while (FindNextFileA(h, &found));
    FindClose(h);
    if (n)
        delete_tree(temp_folder, 0);
    return n;
}

/* The number of threads the process has now, or 0 when the system does not say. */
static int thread_count(DWORD process_id)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    int n = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        n += entry.th32OwnerProcessID == process_id;
    CloseHandle(snapshot);
    return n;
}

/* The exit mark's time, or 0 when there is none. */
static LONGLONG read_exit_mark(void)
{
    LARGE_INTEGER mark = {0};
    HANDLE h = CreateFileA(exit_mark, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL, OPEN_EXISTING, 0,
                           NULL);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    DWORD got = 0;
    if (!ReadFile(h, &mark, sizeof mark, &got, NULL) || got != sizeof mark)
        mark.QuadPart = 0;
    CloseHandle(h);
    return mark.QuadPart;
}

/* Keeps the largest peak working set and pagefile usage the process has shown so far. */
static void note_peaks(HANDLE process, DWORD process_id, struct run *r)
{
    int threads = thread_count(process_id);
    if (threads > r->peak_threads)
        r->peak_threads = threads;
    PROCESS_MEMORY_COUNTERS counters;
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(process, &counters, sizeof counters))
        return;
    if (counters.PeakWorkingSetSize > r->peak_ws)
        r->peak_ws = counters.PeakWorkingSetSize;
    if (counters.PeakPagefileUsage > r->peak_pf)
        r->peak_pf = counters.PeakPagefileUsage;
}

static int run_once(int index, int memory, struct run *r)
{
    STARTUPINFOA startup;
    PROCESS_INFORMATION process;
    LARGE_INTEGER frequency, start, end;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    memset(r, 0, sizeof *r);
    QueryPerformanceFrequency(&frequency);
    char command[sizeof commands[0]];
    strcpy(command, commands[index]);

    if (exit_mark[0])
        DeleteFileA(exit_mark);
    QueryPerformanceCounter(&start);
    BOOL started = limited_token ? CreateProcessAsUserA(limited_token, NULL, command, NULL, NULL, FALSE, 0, NULL, NULL,
                                                        &startup, &process)
                                 : CreateProcessA(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process);
    if (!started) {
        fprintf(stderr, "bench-timer: cannot start %s (error %lu)\n", commands[index], GetLastError());
        return 2;
    }
    DWORD waited;
    if (memory) {
        DWORD limit = GetTickCount() + timeout_ms;
        while ((waited = WaitForSingleObject(process.hProcess, 1)) == WAIT_TIMEOUT) {
            note_peaks(process.hProcess, process.dwProcessId, r);
            if ((LONG)(GetTickCount() - limit) > 0)
                break;
        }
    } else {
        waited = WaitForSingleObject(process.hProcess, timeout_ms);
    }
    QueryPerformanceCounter(&end);
    if (waited != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
        fprintf(stderr, "bench-timer: %s took over %lu ms and was ended\n", labels[index],
                (unsigned long)timeout_ms);
        return 3;
    }
    if (memory) {
        /* Windows still answers for an ended process; Wine does not, which leaves the
         * last polled values in place. */
        note_peaks(process.hProcess, process.dwProcessId, r);
    }
    GetExitCodeProcess(process.hProcess, &r->exit_code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    r->elapsed_us = (double)(end.QuadPart - start.QuadPart) * 1e6 / (double)frequency.QuadPart;
    r->left = entries_left();
    LONGLONG mark = exit_mark[0] ? read_exit_mark() : 0;
    r->tail_us = mark ? (double)(end.QuadPart - mark) * 1e6 / (double)frequency.QuadPart : -1;
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 4 || argc > 5 || (argc == 5 && strcmp(argv[4], "memory"))) {
        fprintf(stderr, "usage: bench-timer PLAN REPS OUT [memory]\n");
        return 1;
    }
    int reps = atoi(argv[2]), memory = argc == 5;
    if (reps < 1 || !read_plan(argv[1])) {
        fprintf(stderr, "bench-timer: bad repetition count or empty plan %s\n", argv[1]);
        return 1;
    }
    char temp[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("BENCH_TEMP", temp, sizeof temp);
    if (n > 0 && n < sizeof temp) {
        SetEnvironmentVariableA("TMP", temp);
        SetEnvironmentVariableA("TEMP", temp);
        strcpy(temp_folder, temp);
    }
    n = GetEnvironmentVariableA("BENCH_LIMITED", temp, sizeof temp);
    if (n == 1 && temp[0] == '1') {
        limited_token = linked_primary_token();
        if (!limited_token) {
            fprintf(stderr, "bench-timer: no linked token for BENCH_LIMITED (error %lu)\n", GetLastError());
            return 2;
        }
    }
    n = GetEnvironmentVariableA("BENCH_EXIT_MARK", exit_mark, sizeof exit_mark);
    if (n >= sizeof exit_mark)
        exit_mark[0] = '\0';
    n = GetEnvironmentVariableA("BENCH_TIMEOUT_MS", temp, sizeof temp);
    if (n > 0 && n < sizeof temp && atol(temp) > 0)
        timeout_ms = (DWORD)atol(temp);
    FILE *out = fopen(argv[3], "w");
    if (!out) {
        fprintf(stderr, "bench-timer: cannot write %s\n", argv[3]);
        return 2;
    }
    struct run r;
    int status;
    for (int i = 0; i < programs; ++i)
        if ((status = run_once(i, memory, &r)) != 0)
            return status;
    for (int round = 1; round <= reps; ++round) {
        for (int i = 0; i < programs; ++i) {
            if ((status = run_once(i, memory, &r)) != 0)
                return status;
            fprintf(out, "%s %d %.1f %lu %d %lu %lu %d %.1f\n", labels[i], round, r.elapsed_us,
                    (unsigned long)r.exit_code, r.left, (unsigned long)r.peak_ws,
                    (unsigned long)r.peak_pf, r.peak_threads, r.tail_us);
            fflush(out);
        }
    }
    return fclose(out) == 0 ? 0 : 2;
}
