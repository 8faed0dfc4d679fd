/* e2e-text-reference.exe: the progress window's two lines of text as the wide text functions
 * draw them, for the screenshots to compare the stub's window with.
 *
 *   e2e-text-reference.exe CHARSET LINE1 LINE2 [CREDIT_CHARSET CREDIT]
 *
 * CHARSET is the character set of the font (decimal); LINE1 and LINE2 are the lines' UTF-8
 * bytes in hexadecimal, so that no code page comes between the test and the text; CREDIT,
 * likewise, is the credit line in the top right corner, in its own font. The window
 * stands where the progress window does, in the same colours, and the font is the one the
 * progress window asks for. Once it is painted, a message box comes up for the runner to
 * hold while the picture is taken; the program ends when the box is answered.
 */
#include <windows.h>
#include <stdlib.h>

#include "hex_text.h"

static HFONT font, smallFont;
static WCHAR lines[3][256];
static int lengths[3];

static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_PAINT) {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(window, &paint);
        if (smallFont) {
            SIZE size = {0, 0};
            SelectObject(dc, smallFont);
            SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
            SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
            GetTextExtentPoint32W(dc, lines[2], lengths[2], &size);
            TextOutW(dc, 312 - size.cx, 4, lines[2], lengths[2]);
        }
        SelectObject(dc, font);
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        TextOutW(dc, 16, 12, lines[0], lengths[0]);
        TextOutW(dc, 16, 32, lines[1], lengths[1]);
        EndPaint(window, &paint);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show)
{
    (void)previous;
    (void)commandLine;
    (void)show;
    if (__argc != 4 && __argc != 6)
        return 2;
    for (int i = 0; i < 2; ++i)
        lengths[i] = decode(__argv[2 + i], lines[i], 256);
    font = CreateFontW(16, 0, 0, 0, FW_NORMAL, 0, 0, 0, (BYTE)atoi(__argv[1]), OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"MS Sans Serif");
    if (__argc == 6) {
        lengths[2] = decode(__argv[5], lines[2], 256);
        smallFont = CreateFontW(11, 0, 0, 0, FW_NORMAL, 0, 0, 0, (BYTE)atoi(__argv[4]), OUT_DEFAULT_PRECIS,
                                CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"MS Sans Serif");
    }
    WNDCLASSEXW windowClass;
    ZeroMemory(&windowClass, sizeof windowClass);
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = instance;
    windowClass.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = L"e2etextreference";
    RegisterClassExW(&windowClass);
    HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, L"e2etextreference", NULL, WS_POPUP | WS_VISIBLE,
                                  (GetSystemMetrics(SM_CXSCREEN) - 320) / 2, (GetSystemMetrics(SM_CYSCREEN) - 96) / 2,
                                  320, 96, NULL, NULL, instance, NULL);
    if (!window)
        return 3;
    UpdateWindow(window);
    MessageBoxW(NULL, L"reference drawn", NULL, MB_OK);
    return 0;
}
