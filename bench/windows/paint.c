/* bench-paint.exe: what one repaint of a progress bar costs, the way the stub repaints
 * after each chunk: invalidate the bar's inside (no erase), paint the whole window
 * sequence at once (clipped to what is invalid), then empty the message queue.
 *
 *   bench-paint.exe N OUT [BATCHES]
 *
 * Creates a 320x96 borderless tool window with two "MS Sans Serif" fonts (16 and 11
 * pixels, the character set of the stub's English text), lets it paint once, warms up
 * with 20 cycles, then times with QueryPerformanceCounter BATCHES (default 1) times in
 * turn: N cycles of refresh + pump, and N cycles of the pump alone. The figures are the
 * medians over the batches.
 * The painting draws what a progress window shows, with the calls the stub makes for it:
 * the credit line loaded from a string resource and drawn small and grey, two text
 * lines widened from UTF-8, a raised edge, a sunken bar frame and the bar in two parts
 * with a centred percentage label, all with the wide text functions; the bar advances by
 * one step per cycle.
 *
 * OUT gets key=value lines: cycles (N), batches, paint_us (microseconds per refresh + pump
 * cycle), pump_us (per pump alone).
 */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#define CREDIT_ID 1
#define LINE_UNITS 128

static HFONT text_font, small_font;
static int done, total = 1000;

/* A line of UTF-8 text widened and drawn at (16, y), as the stub draws its two lines. */
static void draw_line(HDC dc, int y, const char *line)
{
    WCHAR wide[LINE_UNITS];
    int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, line, -1, wide, LINE_UNITS) - 1;
    TextOutW(dc, 16, y, wide, length > 0 ? length : 0);
}

static void draw(HWND window)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    SIZE size;

    SelectObject(dc, small_font);
    SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
    SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
    WCHAR credit[LINE_UNITS];
    int credit_length = LoadStringW(GetModuleHandleW(NULL), CREDIT_ID, credit, LINE_UNITS);
    GetTextExtentPoint32W(dc, credit, credit_length, &size);
    TextOutW(dc, 312 - size.cx, 4, credit, credit_length);

    SelectObject(dc, text_font);
    SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    draw_line(dc, 12, "Initializing...");
    draw_line(dc, 32, "Please wait...");

    int percent = (int)(100.0 * done / total + 0.5), width = 288 * done / total;
    char digits[8];
    WCHAR label[8];
    int length = snprintf(digits, sizeof digits, "%d %%", percent);
    for (int i = 0; i < length; ++i)
        label[i] = (WCHAR)digits[i];
    GetTextExtentPoint32W(dc, label, length, &size);
    int x = 16 + (288 - size.cx) / 2;

    RECT all = {0, 0, 320, 96}, frame = {14, 58, 306, 82};
    DrawEdge(dc, &all, EDGE_RAISED, BF_RECT);
    DrawEdge(dc, &frame, EDGE_SUNKEN, BF_RECT);
    RECT filled = {16, 60, 16 + width, 80}, rest = {16 + width, 60, 304, 80};
    SetBkColor(dc, GetSysColor(COLOR_ACTIVECAPTION));
    SetTextColor(dc, GetSysColor(COLOR_WINDOW));
    ExtTextOutW(dc, x, 62, ETO_CLIPPED | ETO_OPAQUE, &filled, label, (UINT)length, NULL);
    SetBkColor(dc, GetSysColor(COLOR_WINDOW));
    SetTextColor(dc, GetSysColor(COLOR_ACTIVECAPTION));
    ExtTextOutW(dc, x, 62, ETO_CLIPPED | ETO_OPAQUE, &rest, label, (UINT)length, NULL);
    EndPaint(window, &ps);
}

static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM w, LPARAM l)
{
    if (message == WM_PAINT) {
        draw(window);
        return 0;
    }
    return DefWindowProcA(window, message, w, l);
}

static void pump(void)
{
    MSG message;
    while (PeekMessageA(&message, 0, 0, 0, PM_REMOVE))
        DispatchMessageA(&message);
}

static void refresh(HWND window)
{
    static const RECT bar = {16, 60, 304, 80};
    InvalidateRect(window, &bar, FALSE);
    draw(window);
}

static double seconds(LARGE_INTEGER a, LARGE_INTEGER b, LARGE_INTEGER frequency)
{
    return (double)(b.QuadPart - a.QuadPart) / (double)frequency.QuadPart;
}

static int compare(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

static double median(double *values, int n)
{
    qsort(values, (size_t)n, sizeof *values, compare);
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int main(int argc, char **argv)
{
    int batches = argc == 4 ? atoi(argv[3]) : 1;
    if (argc < 3 || argc > 4 || atoi(argv[1]) < 1 || batches < 1 || batches > 99) {
        fprintf(stderr, "usage: bench-paint N OUT [BATCHES]\n");
        return 1;
    }
    int cycles = atoi(argv[1]);
    WNDCLASSEXA wc = {0};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
    wc.lpszClassName = "runpackbenchpaint";
    RegisterClassExA(&wc);
    HWND window = CreateWindowExA(WS_EX_TOOLWINDOW, wc.lpszClassName, NULL, WS_POPUP | WS_VISIBLE,
                                  (GetSystemMetrics(SM_CXSCREEN) - 320) / 2,
                                  (GetSystemMetrics(SM_CYSCREEN) - 96) / 2, 320, 96, NULL, NULL,
                                  wc.hInstance, NULL);
    text_font = CreateFontA(16, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                            DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, "MS Sans Serif");
    small_font = CreateFontA(11, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                             DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, "MS Sans Serif");
    if (!window) {
        fprintf(stderr, "bench-paint: no window (error %lu)\n", GetLastError());
        return 2;
    }
    pump();
    total = cycles * batches + 20;
    for (int i = 0; i < 20; ++i, ++done) {
        refresh(window);
        pump();
    }

    LARGE_INTEGER frequency, a, b, c;
    double paint_us[99], pump_us[99];
    QueryPerformanceFrequency(&frequency);
    for (int batch = 0; batch < batches; ++batch) {
        QueryPerformanceCounter(&a);
        for (int i = 0; i < cycles; ++i, ++done) {
            refresh(window);
            pump();
        }
        QueryPerformanceCounter(&b);
        for (int i = 0; i < cycles; ++i)
            pump();
        QueryPerformanceCounter(&c);
        paint_us[batch] = seconds(a, b, frequency) * 1e6 / cycles;
        pump_us[batch] = seconds(b, c, frequency) * 1e6 / cycles;
    }
    DestroyWindow(window);
    DeleteObject(text_font);
    DeleteObject(small_font);

    FILE *out = fopen(argv[2], "w");
    if (!out) {
        fprintf(stderr, "bench-paint: cannot write %s\n", argv[2]);
        return 2;
    }
    fprintf(out, "cycles=%d\nbatches=%d\npaint_us=%.3f\npump_us=%.3f\n", cycles, batches,
            median(paint_us, batches), median(pump_us, batches));
    return fclose(out) == 0 ? 0 : 2;
}
