/* e2e-runner.exe: starts one program, watches its windows and message boxes, answers the
 * boxes, and writes down what it saw together with the full 32-bit exit code.
 *
 * Input comes from environment variables, because Wine re-quotes arguments given to it
 * from a Unix shell and the tests need byte-exact command lines:
 *   RUNPACK_E2E_CMDLINE      required: the raw command line for CreateProcessW (no
 *                            application name, so the system splits off the program)
 *   RUNPACK_E2E_RESULT       required: Windows path of the result file to write
 *   RUNPACK_E2E_TEMP         optional: value for TMP and TEMP in the child's environment
 *   RUNPACK_E2E_CWD          optional: current folder for the child (else the runner's)
 *   RUNPACK_E2E_TIMEOUT_MS   optional, default 60000: after this the child and everything
 *                            it started are killed and timeout=1 is reported
 *   RUNPACK_E2E_BOX_PAUSE_MS optional: how long a message box stays up before OK is
 *                            pressed, so that a screenshot can be taken from outside
 *   RUNPACK_E2E_ANY_PROCESS  optional, "1": also count windows and boxes of other processes
 *                            (for a child that is not itself the program under test);
 *                            "job": only those of processes in the child's job, that is the
 *                            child and what it started (safe beside other runners)
 *   RUNPACK_E2E_BOX_MOVE     optional "x,y": the first message box is moved there (size and
 *                            z-order kept) before the pause, so that a screenshot shows the
 *                            progress window it would otherwise cover
 *   RUNPACK_E2E_BOX_READY    optional: Windows path of a file the runner creates once the first
 *                            box has been examined and moved (what the box uncovered is then
 *                            repainted by the program itself, a moment later)
 *   RUNPACK_E2E_BOX_RELEASE  optional: Windows path; while a box pauses, it is answered as soon
 *                            as this file exists (the pause then only bounds the wait)
 *   RUNPACK_E2E_LIMITED      optional, "1": start the child with the runner's linked token,
 *                            the one an ordinary start under UAC gives (under Wine every
 *                            process is elevated, and that token is not)
 *
 * Exit status of the runner: 0 when the result file was written (whatever the child did),
 * 1 for missing input, 2 when the result file could not be written.
 *
 * Result file: key=value lines, values escaped as in kv.h. Keys, in this order:
 *   started=1|0                 whether CreateProcessW (or CreateProcessAsUserW) succeeded
 *   start_error=<code>          only when started=0: GetLastError of CreateProcessW
 *   pid=<decimal>, pid_hex=<8 upper-case hex digits>   the child's process id
 *   exit=<decimal u32>, exit_hex=<8 hex digits>        GetExitCodeProcess
 *   timeout=1|0                 whether the child was killed for taking too long
 *   elapsed_ms=<decimal>        informational only
 *   job_processes=<n>           processes that ran in the child's job (child + descendants)
 *   job_left=<n>                of those, still running when the child ended (they are
 *                               killed when the runner ends); -1 when jobs are unavailable
 *   windows_seen=<n>            distinct "vartuwindowclass" top-level windows seen
 *   window_seen=1|0             whether one was seen at all; if so, the first one as it was
 *                               when first seen visible (or, never seen visible, when first seen):
 *   window_rect=<l>,<t>,<r>,<b> GetWindowRect, screen coordinates
 *   window_client=<l>,<t>,<r>,<b>  GetClientRect
 *   window_style=<8 hex>, window_exstyle=<8 hex>   GWL_STYLE, GWL_EXSTYLE
 *   window_visible=1|0          IsWindowVisible
 *   window_title=<text>         its window text
 *   window_found_by=event|poll  informational: which of the two ways below saw it first
 *   boxes=<n>                   message boxes ("#32770" windows) shown and answered
 *   for the first box only:
 *   box_caption=<text>, box_text=<text of the longest static control>
 *   box_caption_utf8=<the caption read with the wide call, in UTF-8>
 *   box_buttons=<visible button texts joined by '|'>
 *   box_icon=1|0                whether a visible icon control is in the box
 *   window_exists_at_box=1|0    a progress window existed when the box was found
 *   window_at_box=1|0           ... and was visible
 *   window_close_result=<n>     what the progress window returned for the WM_CLOSE the runner
 *                               sent it (-1: there was none, -2: it did not answer in 5 s)
 *   window_after_close=1|0      the progress window still existed after WM_CLOSE
 *
 * Windows are found two ways: by polling every ~20 ms, and through an out-of-context
 * WinEvent hook on object creation and showing, so that a window which exists for only a
 * few milliseconds is usually still recorded. Neither is certain for such a window: the
 * events arrive asynchronously (and under Wine only creation is reported, before the
 * window is shown). A window that stays up, as it does behind a message box, is always
 * seen.
 */
#include <windows.h>
#include <stdint.h>
#include <stdlib.h>

#include "kv.h"
#include "linked_token.h"

#define PROGRESS_CLASS "vartuwindowclass"
#define MAX_SEEN 64

static DWORD child_pid;
static BOOL any_process, job_processes_only;
static HANDLE job;
static struct {
    BOOL move;
    int x, y;
    char *ready, *release;
} box_options;

static struct {
    int seen;
    RECT rect, client;
    LONG style, exstyle;
    int visible;
    const char *found_by;
    char title[256];
    HWND handles[MAX_SEEN];
    int count;
} progress;

static struct {
    int count;
    HWND last;
    char caption[1024];
    char caption_utf8[1024];
    char text[8192];
    char buttons[512];
    int icon;
    int window_exists, window_visible;
    LONG_PTR close_result;
    int after_close;
} box = {.close_result = -1};

static BOOL belongs_to_child(HWND window)
{
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (any_process || pid == child_pid)
        return TRUE;
    if (!job_processes_only || !job || !pid)
        return FALSE;
    /* By the job's list of process ids: under Wine, IsProcessInJob refuses a handle opened
     * with only limited query rights. The record is JOBOBJECT_BASIC_PROCESS_ID_LIST with
     * room for more ids than its one-element array declares. */
    struct {
        DWORD assigned, listed;
        ULONG_PTR ids[MAX_SEEN];
    } list;
    if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, &list, sizeof list, NULL))
        return FALSE;
    for (DWORD i = 0; i < list.listed && i < MAX_SEEN; ++i)
        if (list.ids[i] == pid)
            return TRUE;
    return FALSE;
}

static BOOL has_class(HWND window, const char *name)
{
    char class_name[64];
    return GetClassNameA(window, class_name, sizeof class_name) > 0 && strcmp(class_name, name) == 0;
}

/* Text of a window of another process. GetWindowTextA reads the text the system keeps for
 * the window without sending a message, so a hung child cannot hang the runner (under
 * Wine a cross-process WM_GETTEXTLENGTH waits forever, whatever the timeout). */
static void window_text(HWND window, char *out, size_t out_size)
{
    out[0] = '\0';
    GetWindowTextA(window, out, (int)out_size);
}

/* The first progress window is described as it was first seen visible, or, if it never
 * was, as it was first seen at all (under Wine the creation event comes before the window
 * is shown, and a poll can fall between creation and showing). */
static void note_progress_window(HWND window, const char *found_by)
{
    int known = 0;
    for (int i = 0; i < progress.count; ++i)
        known |= progress.handles[i] == window;
    if (!known && progress.count < MAX_SEEN)
        progress.handles[progress.count++] = window;
    if (progress.seen && (progress.visible || window != progress.handles[0]))
        return;
    RECT rect, client;
    if (!GetWindowRect(window, &rect) || !GetClientRect(window, &client))
        return; /* already gone */
    int visible = IsWindowVisible(window) != 0;
    if (progress.seen && !visible)
        return;
    progress.rect = rect;
    progress.client = client;
    progress.style = GetWindowLongA(window, GWL_STYLE);
    progress.exstyle = GetWindowLongA(window, GWL_EXSTYLE);
    progress.visible = visible;
    window_text(window, progress.title, sizeof progress.title);
    if (!progress.seen)
        progress.found_by = found_by;
    progress.seen = 1;
}

static BOOL CALLBACK find_progress(HWND window, LPARAM found)
{
    if (has_class(window, PROGRESS_CLASS) && belongs_to_child(window)) {
        *(HWND *)found = window;
        return FALSE;
    }
    return TRUE;
}

static HWND current_progress_window(void)
{
    HWND found = NULL;
    EnumWindows(find_progress, (LPARAM)&found);
    return found;
}

static BOOL CALLBACK find_box(HWND window, LPARAM found)
{
    if (window != box.last && has_class(window, "#32770") && belongs_to_child(window) && IsWindowVisible(window)) {
        *(HWND *)found = window;
        return FALSE;
    }
    return TRUE;
}

typedef struct {
    size_t best_length;
    char *text;
    size_t text_size;
    char *buttons;
    size_t buttons_size;
    HWND ok_button;
    int icon;
} BoxParts;

static BOOL CALLBACK inspect_box_child(HWND child, LPARAM param)
{
    BoxParts *parts = (BoxParts *)param;
    char text[8192];
    if (has_class(child, "Static")) {
        if ((GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
            if (IsWindowVisible(child))
                parts->icon = 1;
            return TRUE;
        }
        window_text(child, text, sizeof text);
        size_t length = strlen(text);
        if (length > parts->best_length || parts->best_length == 0) {
            parts->best_length = length;
            snprintf(parts->text, parts->text_size, "%s", text);
        }
    } else if (has_class(child, "Button") && IsWindowVisible(child)) {
        window_text(child, text, sizeof text);
        size_t used = strlen(parts->buttons);
        snprintf(parts->buttons + used, parts->buttons_size - used, "%s%s", used ? "|" : "", text);
        if (!parts->ok_button || GetDlgCtrlID(child) == IDOK)
            parts->ok_button = child;
    }
    return TRUE;
}

static void answer_box(HWND window, DWORD pause_ms)
{
    char text[8192] = "", buttons[512] = "";
    BoxParts parts = {0, text, sizeof text, buttons, sizeof buttons, NULL, 0};
    EnumChildWindows(window, inspect_box_child, (LPARAM)&parts);

    if (box.count++ == 0) {
        window_text(window, box.caption, sizeof box.caption);
        WCHAR wide[512] = L"";
        GetWindowTextW(window, wide, 512);
        WideCharToMultiByte(CP_UTF8, 0, wide, -1, box.caption_utf8, sizeof box.caption_utf8, NULL, NULL);
        snprintf(box.text, sizeof box.text, "%s", text);
        snprintf(box.buttons, sizeof box.buttons, "%s", buttons);
        box.icon = parts.icon;
        HWND shown = current_progress_window();
        if (shown) {
            note_progress_window(shown, "poll");
            box.window_exists = 1;
            box.window_visible = IsWindowVisible(shown) != 0;
            DWORD_PTR result = 0;
            box.close_result = SendMessageTimeoutA(shown, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG, 5000, &result)
                                   ? (LONG_PTR)result
                                   : -2;
            box.after_close = IsWindow(shown) != 0;
        }
        if (box_options.move)
            SetWindowPos(window, NULL, box_options.x, box_options.y, 0, 0,
                         SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        if (box_options.ready) {
            HANDLE ready = CreateFileA(box_options.ready, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, NULL);
            if (ready != INVALID_HANDLE_VALUE)
                CloseHandle(ready);
        }
    }
    for (DWORD paused_at = GetTickCount(); pause_ms && GetTickCount() - paused_at < pause_ms; Sleep(20))
        if (box_options.release && GetFileAttributesA(box_options.release) != INVALID_FILE_ATTRIBUTES)
            break;

    /* The box's own handler for the button does the closing, as a click would. */
    int id = parts.ok_button ? GetDlgCtrlID(parts.ok_button) : IDOK;
    PostMessageA(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)parts.ok_button);
    box.last = window;
}

static void CALLBACK on_win_event(HWINEVENTHOOK hook, DWORD event, HWND window, LONG object, LONG child,
                                  DWORD thread, DWORD time)
{
    (void)hook, (void)event, (void)thread, (void)time;
    if (object == OBJID_WINDOW && child == CHILDID_SELF && window && GetAncestor(window, GA_PARENT) == GetDesktopWindow()
        && has_class(window, PROGRESS_CLASS) && belongs_to_child(window))
        note_progress_window(window, "event");
}

static void observe(DWORD pause_ms)
{
    HWND shown = current_progress_window();
    if (shown)
        note_progress_window(shown, "poll");
    HWND found = NULL;
    EnumWindows(find_box, (LPARAM)&found);
    if (found)
        answer_box(found, pause_ms);
}

static void pump(void)
{
    MSG message;
    while (PeekMessageA(&message, NULL, 0, 0, PM_REMOVE))
        DispatchMessageA(&message);
}

/* Returns a malloc'ed copy of the variable, or NULL when it is not set. */
static char *env(const char *name)
{
    DWORD size = GetEnvironmentVariableA(name, NULL, 0);
    if (size == 0)
        return NULL;
    char *value = malloc(size);
    if (!value || GetEnvironmentVariableA(name, value, size) >= size)
        return NULL;
    return value;
}

/* The same in UTF-16, for values outside the ANSI code page (paths, command lines). */
static WCHAR *wenv(const WCHAR *name)
{
    DWORD size = GetEnvironmentVariableW(name, NULL, 0);
    if (size == 0)
        return NULL;
    WCHAR *value = malloc(size * sizeof *value);
    if (!value || GetEnvironmentVariableW(name, value, size) >= size)
        return NULL;
    return value;
}

static DWORD env_number(const char *name, DWORD fallback)
{
    char *value = env(name);
    DWORD number = value ? (DWORD)strtoul(value, NULL, 0) : fallback;
    free(value);
    return number;
}

int main(void)
{
    char *command_line = env("RUNPACK_E2E_CMDLINE");
    char *result_path = env("RUNPACK_E2E_RESULT");
    if (!command_line || !result_path) {
        fputs("e2e-runner: RUNPACK_E2E_CMDLINE and RUNPACK_E2E_RESULT must be set\n", stderr);
        return 1;
    }
    WCHAR *command_line_w = wenv(L"RUNPACK_E2E_CMDLINE");
    WCHAR *temp = wenv(L"RUNPACK_E2E_TEMP");
    WCHAR *cwd = wenv(L"RUNPACK_E2E_CWD");
    char *any = env("RUNPACK_E2E_ANY_PROCESS");
    any_process = any && strcmp(any, "1") == 0;
    job_processes_only = any && strcmp(any, "job") == 0;
    char *move = env("RUNPACK_E2E_BOX_MOVE");
    box_options.move = move && sscanf(move, "%d,%d", &box_options.x, &box_options.y) == 2;
    box_options.ready = env("RUNPACK_E2E_BOX_READY");
    box_options.release = env("RUNPACK_E2E_BOX_RELEASE");
    DWORD timeout_ms = env_number("RUNPACK_E2E_TIMEOUT_MS", 60000);
    DWORD pause_ms = env_number("RUNPACK_E2E_BOX_PAUSE_MS", 0);

    if (temp) {
        SetEnvironmentVariableW(L"TMP", temp);
        SetEnvironmentVariableW(L"TEMP", temp);
    }

    /* Under Wine the first process to touch the desktop starts the desktop process
     * (explorer.exe); let that be the runner, outside the job, so that the job counts only
     * what the child itself started. */
    GetDesktopWindow();

    /* Everything the child starts lands in this job: a timeout can then end the whole tree,
     * and what is left running after the child ends can be counted. */
    job = CreateJobObjectA(NULL, NULL);
    if (job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {0};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }

    STARTUPINFOW startup = {.cb = sizeof startup};
    PROCESS_INFORMATION process;
    char *limited = env("RUNPACK_E2E_LIMITED");
    HANDLE limited_token = NULL;
    if (limited && strcmp(limited, "1") == 0) limited_token = linked_primary_token();
    DWORD started_at = GetTickCount();
    BOOL started = limited_token ? CreateProcessAsUserW(limited_token, NULL, command_line_w, NULL, NULL, FALSE,
                                                        CREATE_SUSPENDED, NULL, cwd, &startup, &process)
                   : limited ? FALSE
                             : CreateProcessW(NULL, command_line_w, NULL, NULL, FALSE, CREATE_SUSPENDED, NULL, cwd,
                                              &startup, &process);
    DWORD start_error = started ? 0 : limited && !limited_token ? ERROR_NO_TOKEN : GetLastError();

    DWORD exit_code = 0;
    int timed_out = 0;
    long job_processes = -1, job_left = -1;
    if (started) {
        child_pid = process.dwProcessId;
        BOOL in_job = job && AssignProcessToJobObject(job, process.hProcess);
        /* For all processes: under Wine a hook limited to the child's process id reports
         * nothing; the callback filters by process itself. */
        HWINEVENTHOOK hook =
            SetWinEventHook(EVENT_OBJECT_CREATE, EVENT_OBJECT_SHOW, NULL, on_win_event, 0, 0,
                            WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS);
        ResumeThread(process.hThread);
        for (;;) {
            DWORD waited = MsgWaitForMultipleObjects(1, &process.hProcess, FALSE, 20, QS_ALLINPUT);
            pump();
            if (waited == WAIT_OBJECT_0)
                break;
            observe(pause_ms);
            if (GetTickCount() - started_at >= timeout_ms) {
                timed_out = 1;
                if (!in_job || !TerminateJobObject(job, 0xDEADDEAD))
                    TerminateProcess(process.hProcess, 0xDEADDEAD);
                WaitForSingleObject(process.hProcess, 10000);
                break;
            }
        }
        pump();
        GetExitCodeProcess(process.hProcess, &exit_code);
        if (in_job) {
            JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting;
            if (QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting,
                                          NULL)) {
                job_processes = (long)accounting.TotalProcesses;
                job_left = (long)accounting.ActiveProcesses;
            }
        }
        if (hook)
            UnhookWinEvent(hook);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    DWORD elapsed = GetTickCount() - started_at;

    FILE *out = fopen(result_path, "wb");
    if (!out) {
        fprintf(stderr, "e2e-runner: cannot write %s (error %lu)\n", result_path, GetLastError());
        return 2;
    }
    kv_putf(out, "started", "%d", started ? 1 : 0);
    if (!started)
        kv_putf(out, "start_error", "%lu", start_error);
    kv_putf(out, "pid", "%lu", child_pid);
    kv_putf(out, "pid_hex", "%08lX", child_pid);
    kv_putf(out, "exit", "%lu", exit_code);
    kv_putf(out, "exit_hex", "%08lX", exit_code);
    kv_putf(out, "timeout", "%d", timed_out);
    kv_putf(out, "elapsed_ms", "%lu", elapsed);
    kv_putf(out, "job_processes", "%ld", job_processes);
    kv_putf(out, "job_left", "%ld", job_left);
    kv_putf(out, "windows_seen", "%d", progress.count);
    kv_putf(out, "window_seen", "%d", progress.seen);
    if (progress.seen) {
        const RECT *r = &progress.rect, *c = &progress.client;
        kv_putf(out, "window_rect", "%ld,%ld,%ld,%ld", r->left, r->top, r->right, r->bottom);
        kv_putf(out, "window_client", "%ld,%ld,%ld,%ld", c->left, c->top, c->right, c->bottom);
        kv_putf(out, "window_style", "%08lX", (unsigned long)progress.style);
        kv_putf(out, "window_exstyle", "%08lX", (unsigned long)progress.exstyle);
        kv_putf(out, "window_visible", "%d", progress.visible);
        kv_put(out, "window_title", progress.title);
        kv_put(out, "window_found_by", progress.found_by);
    }
    kv_putf(out, "boxes", "%d", box.count);
    if (box.count) {
        kv_put(out, "box_caption", box.caption);
        kv_put(out, "box_caption_utf8", box.caption_utf8);
        kv_put(out, "box_text", box.text);
        kv_put(out, "box_buttons", box.buttons);
        kv_putf(out, "box_icon", "%d", box.icon);
        kv_putf(out, "window_exists_at_box", "%d", box.window_exists);
        kv_putf(out, "window_at_box", "%d", box.window_exists && box.window_visible);
        kv_putf(out, "window_close_result", "%ld", (long)box.close_result);
        kv_putf(out, "window_after_close", "%d", box.after_close);
    }
    kv_put(out, "end", "1");
    fclose(out);
    return 0;
}
