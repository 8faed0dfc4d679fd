/* e2e-probe.exe: the program the end-to-end tests pack, so that they can see what the
 * stub handed to the program it launched.
 *
 * A GUI-subsystem program on purpose: started by the stub it gets no console host, which
 * would otherwise hold the working folder open after the probe has ended. The same source
 * is also built as the console program e2e-probe-console.exe, for the test of exactly that.
 *
 * Environment (inherited through the stub):
 *   RUNPACK_PROBE_REPORT    Windows path of the report to write; no report without it
 *   RUNPACK_PROBE_EXIT      exit code, decimal (optionally negative) or 0x hex, all 32 bits
 *                           (e.g. 0x80000000); 0 without it
 *   RUNPACK_PROBE_SLEEP_MS  milliseconds to sleep after writing the report, before exiting
 *   RUNPACK_PROBE_LEAVE     a file name: after the report, the probe writes a file of that
 *                           name beside itself (in its own folder), as a program does that
 *                           keeps its settings there
 *   RUNPACK_PROBE_NAMES     "utf8": the entries below the current folder are reported in
 *                           UTF-8; otherwise in the ANSI code page, as its functions give them
 *   RUNPACK_PROBE_STREAMS   "1": after the report, copy standard input to standard output,
 *                           then the contents of every argument that names a readable file
 *                           (relative to the current folder), then write the line
 *                           "probe: to standard error" CR LF to standard error
 *
 * Report: key=value lines, values escaped as in kv.h, in this order:
 *   cmdline=<GetCommandLineA, raw>
 *   cmdline_w=<GetCommandLineW, raw, in UTF-8>
 *   argc=<the number of arguments CommandLineToArgvW splits GetCommandLineW into>
 *   arg=<each of those arguments after argv[0], in UTF-8, one line each>
 *   module_w=<GetModuleFileNameW of the probe itself, in UTF-8>
 *   cwd=<GetCurrentDirectoryA>
 *   module=<GetModuleFileNameA of the probe itself>
 *   temp=<the TEMP variable as the probe sees it>
 *   pid=<the probe's process id, decimal>
 *   parent_pid=<the process id of the program that started it, decimal; 0 if unknown>
 *   window_present=<1 if a top-level "vartuwindowclass" window exists, else 0>
 *   parent_window_present=<1 if such a window exists that belongs to the parent process>
 *   user_sid=<the SID of the probe's user, as a string; "error:<code>" if unknown>
 *   elevated=<1 if the probe's token is elevated (TokenElevation), 0 if not, "error:<code>">
 *   cwd_dacl=<1 if the current folder's DACL is protected from inheritance, else 0>|<its
 *        number of ACEs>, or "error:<code>" when its security cannot be read
 *   cwd_ace=<type>|<flags, 2 hex digits>|<access mask, 8 hex digits>|<SID as a string>
 *        (one line per ACE, in their order)
 *   runpack_exe=<RUNPACK_EXE as UTF-8>, runpack_cwd=<RUNPACK_CWD as UTF-8>, each only when set
 *   then one line per entry below the current folder, recursively, all entries sorted
 *   together by relative path (byte order, backslash separators):
 *   dir=<relative path>|<attributes, 8 hex digits>
 *   file=<relative path>|<size, decimal>|<attributes, 8 hex digits>|<last-write FILETIME,
 *        decimal>|<FNV-1a 64 of the contents, 16 hex digits, or "error:<code>" if unreadable>
 *   end=1   (written last, so a reader can tell a complete report from a cut one)
 * Hex digits are upper-case.
 */
#include <windows.h>
#include <shellapi.h>
#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>
#include <stdint.h>
#include <stdlib.h>

#include "kv.h"

/* A wide text as its UTF-8 bytes. */
static void kv_put_wide(FILE *out, const char *key, const WCHAR *value)
{
    int size = WideCharToMultiByte(CP_UTF8, 0, value, -1, NULL, 0, NULL, NULL);
    char *utf8 = size > 0 ? malloc((size_t)size) : NULL;
    if (!utf8 || !WideCharToMultiByte(CP_UTF8, 0, value, -1, utf8, size, NULL, NULL)) {
        kv_put(out, key, "error");
        free(utf8);
        return;
    }
    kv_put(out, key, utf8);
    free(utf8);
}

typedef struct {
    WCHAR *path; /* relative to the current folder */
    char *shown; /* the path as reported */
    WIN32_FIND_DATAW data;
} Entry;

static Entry *entries;
static size_t entry_count, entry_capacity;
static UINT shown_code_page = CP_ACP;

static void add_entry(const WCHAR *path, const WIN32_FIND_DATAW *data)
{
    if (entry_count == entry_capacity) {
        entry_capacity = entry_capacity ? entry_capacity * 2 : 64;
        entries = realloc(entries, entry_capacity * sizeof *entries);
        if (!entries)
            ExitProcess(0xE2E00001u);
    }
    int size = WideCharToMultiByte(shown_code_page, 0, path, -1, NULL, 0, NULL, NULL);
    char *shown = malloc(size > 0 ? (size_t)size : 1);
    if (!shown)
        ExitProcess(0xE2E00001u);
    if (size <= 0 || !WideCharToMultiByte(shown_code_page, 0, path, -1, shown, size, NULL, NULL))
        shown[0] = 0;
    entries[entry_count].path = _wcsdup(path);
    entries[entry_count].shown = shown;
    entries[entry_count].data = *data;
    ++entry_count;
}

/* prefix: "" for the current folder, else "sub\\dir\\" */
static void walk(const WCHAR *prefix)
{
    WCHAR pattern[MAX_PATH * 2];
    if (wcslen(prefix) + 2 > MAX_PATH * 2)
        return;
    wcscpy(pattern, prefix);
    wcscat(pattern, L"*");
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern, &data);
    if (find == INVALID_HANDLE_VALUE)
        return;
    do {
        if (wcscmp(data.cFileName, L".") == 0 || wcscmp(data.cFileName, L"..") == 0)
            continue;
        WCHAR path[MAX_PATH * 2];
        if (wcslen(prefix) + wcslen(data.cFileName) + 2 > MAX_PATH * 2)
            continue;
        wcscpy(path, prefix);
        wcscat(path, data.cFileName);
        add_entry(path, &data);
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            wcscat(path, L"\\");
            walk(path);
        }
    } while (FindNextFileW(find, &data));
    FindClose(find);
}

static int compare_entries(const void *a, const void *b)
{
    return strcmp(((const Entry *)a)->shown, ((const Entry *)b)->shown);
}

/* Writes the hash, or "error:<code>", into out (at least 24 bytes). */
static void hash_file(const WCHAR *path, char *out, size_t out_size)
{
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        snprintf(out, out_size, "error:%lu", GetLastError());
        return;
    }
    uint64_t hash = 0xCBF29CE484222325ull;
    static unsigned char buffer[1 << 16];
    DWORD got;
    for (;;) {
        if (!ReadFile(file, buffer, sizeof buffer, &got, NULL)) {
            snprintf(out, out_size, "error:%lu", GetLastError());
            CloseHandle(file);
            return;
        }
        if (got == 0)
            break;
        for (DWORD i = 0; i < got; ++i) {
            hash ^= buffer[i];
            hash *= 0x100000001B3ull;
        }
    }
    CloseHandle(file);
    snprintf(out, out_size, "%016llX", (unsigned long long)hash);
}

static DWORD parent_process_id(void)
{
    DWORD self = GetCurrentProcessId(), parent = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    PROCESSENTRY32 process = {.dwSize = sizeof process};
    for (BOOL more = Process32First(snapshot, &process); more; more = Process32Next(snapshot, &process))
        if (process.th32ProcessID == self)
            parent = process.th32ParentProcessID;
    CloseHandle(snapshot);
    return parent;
}

static void put_sid(FILE *out, const char *key, PSID sid)
{
    char *text;
    if (!ConvertSidToStringSidA(sid, &text)) {
        kv_putf(out, key, "error:%lu", GetLastError());
        return;
    }
    kv_put(out, key, text);
    LocalFree(text);
}

static void put_user_sid(FILE *out)
{
    HANDLE token;
    union {
        TOKEN_USER user;
        unsigned char bytes[256];
    } owner;
    DWORD length = 0;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        kv_putf(out, "user_sid", "error:%lu", GetLastError());
        kv_putf(out, "elevated", "error:%lu", GetLastError());
        return;
    }
    BOOL got = GetTokenInformation(token, TokenUser, &owner, sizeof owner, &length);
    DWORD error = GetLastError();
    if (got)
        put_sid(out, "user_sid", owner.user.User.Sid);
    else
        kv_putf(out, "user_sid", "error:%lu", error);
    TOKEN_ELEVATION elevation = {0};
    if (GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &length))
        kv_putf(out, "elevated", "%d", elevation.TokenIsElevated ? 1 : 0);
    else
        kv_putf(out, "elevated", "error:%lu", GetLastError());
    CloseHandle(token);
}

/* The folder's DACL as the system reports it, read by name as any other program would. */
static void put_folder_security(FILE *out, const char *folder)
{
    PACL dacl = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    DWORD error = GetNamedSecurityInfoA(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL, &dacl, NULL,
                                        &descriptor);
    if (error != ERROR_SUCCESS) {
        kv_putf(out, "cwd_dacl", "error:%lu", error);
        return;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    unsigned aces = dacl ? dacl->AceCount : 0;
    kv_putf(out, "cwd_dacl", "%d|%u", (control & SE_DACL_PROTECTED) ? 1 : 0, aces);
    for (unsigned i = 0; i < aces; ++i) {
        ACCESS_ALLOWED_ACE *ace;
        if (!GetAce(dacl, i, (void **)&ace))
            break;
        char *sid = NULL;
        ConvertSidToStringSidA(&ace->SidStart, &sid);
        kv_putf(out, "cwd_ace", "%u|%02X|%08lX|%s", ace->Header.AceType, ace->Header.AceFlags, ace->Mask,
                sid ? sid : "?");
        LocalFree(sid);
    }
    LocalFree(descriptor);
}

typedef struct {
    DWORD pid;
    BOOL found;
} WindowSearch;

static BOOL CALLBACK find_progress_of(HWND window, LPARAM param)
{
    WindowSearch *search = (WindowSearch *)param;
    char class_name[64];
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid == search->pid && GetClassNameA(window, class_name, sizeof class_name) > 0
        && strcmp(class_name, "vartuwindowclass") == 0) {
        search->found = TRUE;
        return FALSE;
    }
    return TRUE;
}

static DWORD parse_exit_code(const char *text)
{
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return (DWORD)strtoull(text + 2, NULL, 16);
    if (text[0] == '-')
        return (DWORD)(0u - (DWORD)strtoull(text + 1, NULL, 10));
    return (DWORD)strtoull(text, NULL, 10);
}

/* The variable's value as UTF-8 under key, when it is set. */
static void put_wide_variable(FILE *out, const char *key, const wchar_t *name)
{
    static wchar_t wide[32768];
    static char utf8[32768 * 3];
    DWORD n = GetEnvironmentVariableW(name, wide, sizeof wide / sizeof *wide);
    if (n == 0 || n >= sizeof wide / sizeof *wide)
        return;
    int length = WideCharToMultiByte(CP_UTF8, 0, wide, (int)n, utf8, sizeof utf8, NULL, NULL);
    kv_put_n(out, key, utf8, length > 0 ? (size_t)length : 0);
}

static void copy_handle_to(HANDLE from, HANDLE to)
{
    char buffer[4096];
    DWORD got, put;
    while (ReadFile(from, buffer, sizeof buffer, &got, NULL) && got > 0)
        WriteFile(to, buffer, got, &put, NULL);
}

static void pass_streams(void)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    copy_handle_to(GetStdHandle(STD_INPUT_HANDLE), out);
    for (int i = 1; i < __argc; ++i) {
        HANDLE file = CreateFileA(__argv[i], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
        if (file == INVALID_HANDLE_VALUE)
            continue;
        copy_handle_to(file, out);
        CloseHandle(file);
    }
    static const char line[] = "probe: to standard error\r\n";
    DWORD put;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, sizeof line - 1, &put, NULL);
}

static void write_report(const char *report_path)
{
    FILE *out = fopen(report_path, "wb");
    if (!out)
        return;

    kv_put(out, "cmdline", GetCommandLineA());
    kv_put_wide(out, "cmdline_w", GetCommandLineW());
    int argc = 0;
    LPWSTR *argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    kv_putf(out, "argc", "%d", argv ? argc : -1);
    for (int i = 1; argv && i < argc; ++i)
        kv_put_wide(out, "arg", argv[i]);
    static WCHAR module_w[32768];
    DWORD length_w = GetModuleFileNameW(NULL, module_w, 32768);
    if (length_w >= 32768)
        length_w = 0;
    module_w[length_w] = 0;
    kv_put_wide(out, "module_w", module_w);

    char text[32768];
    DWORD n = GetCurrentDirectoryA(sizeof text, text);
    kv_put_n(out, "cwd", text, n < sizeof text ? n : 0);
    n = GetModuleFileNameA(NULL, text, sizeof text);
    kv_put_n(out, "module", text, n < sizeof text ? n : 0);
    n = GetEnvironmentVariableA("TEMP", text, sizeof text);
    kv_put_n(out, "temp", text, n < sizeof text ? n : 0);
    DWORD parent = parent_process_id();
    kv_putf(out, "pid", "%lu", GetCurrentProcessId());
    kv_putf(out, "parent_pid", "%lu", parent);
    kv_putf(out, "window_present", "%d", FindWindowA("vartuwindowclass", NULL) != NULL);
    /* The test may run others in parallel; this one tells about the stub that started us. */
    WindowSearch search = {parent, FALSE};
    if (parent)
        EnumWindows(find_progress_of, (LPARAM)&search);
    kv_putf(out, "parent_window_present", "%d", search.found ? 1 : 0);
    put_user_sid(out);
    n = GetCurrentDirectoryA(sizeof text, text);
    put_folder_security(out, n < sizeof text ? text : "");
    put_wide_variable(out, "runpack_exe", L"RUNPACK_EXE");
    put_wide_variable(out, "runpack_cwd", L"RUNPACK_CWD");

    char names[8];
    n = GetEnvironmentVariableA("RUNPACK_PROBE_NAMES", names, sizeof names);
    if (n == 4 && strcmp(names, "utf8") == 0)
        shown_code_page = CP_UTF8;
    walk(L"");
    qsort(entries, entry_count, sizeof *entries, compare_entries);
    for (size_t i = 0; i < entry_count; ++i) {
        const WIN32_FIND_DATAW *d = &entries[i].data;
        if (d->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            kv_putf(out, "dir", "%s|%08lX", entries[i].shown, d->dwFileAttributes);
        } else {
            char hash[32];
            hash_file(entries[i].path, hash, sizeof hash);
            unsigned long long size = ((unsigned long long)d->nFileSizeHigh << 32) | d->nFileSizeLow;
            unsigned long long written =
                ((unsigned long long)d->ftLastWriteTime.dwHighDateTime << 32) | d->ftLastWriteTime.dwLowDateTime;
            kv_putf(out, "file", "%s|%llu|%08lX|%llu|%s", entries[i].shown, size, d->dwFileAttributes, written, hash);
        }
    }
    kv_put(out, "end", "1");
    fclose(out);
}

/* Writes a few bytes into a new file of this name in the probe's own folder. */
static void leave_file(const char *name)
{
    static char path[32768 + 64];
    DWORD n = GetModuleFileNameA(NULL, path, 32768);
    while (n > 0 && path[n - 1] != '\\')
        --n;
    path[n] = '\0';
    lstrcatA(path, name);
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, "left=1\r\n", 8, &written, NULL);
    CloseHandle(file);
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show)
{
    (void)instance, (void)previous, (void)command_line, (void)show;
    char value[64];

    static char report_path[32768];
    DWORD n = GetEnvironmentVariableA("RUNPACK_PROBE_REPORT", report_path, sizeof report_path);
    if (n > 0 && n < sizeof report_path)
        write_report(report_path);

    n = GetEnvironmentVariableA("RUNPACK_PROBE_STREAMS", value, sizeof value);
    if (n == 1 && value[0] == '1')
        pass_streams();

    n = GetEnvironmentVariableA("RUNPACK_PROBE_LEAVE", value, sizeof value);
    if (n > 0 && n < sizeof value)
        leave_file(value);

    n = GetEnvironmentVariableA("RUNPACK_PROBE_SLEEP_MS", value, sizeof value);
    if (n > 0 && n < sizeof value)
        Sleep((DWORD)strtoul(value, NULL, 10));

    DWORD code = 0;
    n = GetEnvironmentVariableA("RUNPACK_PROBE_EXIT", value, sizeof value);
    if (n > 0 && n < sizeof value)
        code = parse_exit_code(value);
    ExitProcess(code);
}
