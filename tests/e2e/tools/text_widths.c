/* e2e-text-widths.exe: how wide the progress window's text font draws text, for the packer's
 * width table and the test that holds the packer's estimate to what is drawn.
 *
 *   e2e-text-widths.exe CHARSET HEX...        the width in pixels of each line, one a row
 *   e2e-text-widths.exe CHARSET -CODEPAGE     "U+XXXX WIDTH" for every character of the code
 *                                             page's bytes 0x20-0xFF (single-byte pages)
 *
 * CHARSET is the font's character set (decimal), as the progress window asks for it; HEX is
 * a line's UTF-8 bytes in hexadecimal, so that no code page comes between the test and the text.
 */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include "hex_text.h"

static int width(HDC dc, const WCHAR *text, int length)
{
    SIZE size = {0, 0};
    GetTextExtentPoint32W(dc, text, length, &size);
    return size.cx;
}

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    HDC dc = CreateCompatibleDC(NULL);
    HFONT font = CreateFontW(16, 0, 0, 0, FW_NORMAL, 0, 0, 0, (BYTE)atoi(argv[1]), OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"MS Sans Serif");
    if (!dc || !font)
        return 3;
    SelectObject(dc, font);
    if (argv[2][0] == '-') {
        UINT codePage = (UINT)atoi(argv[2] + 1);
        for (int byte = 0x20; byte <= 0xFF; ++byte) {
            char c = (char)byte;
            WCHAR wide;
            if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, &c, 1, &wide, 1) != 1 || wide < 0x20 ||
                (wide >= 0x7F && wide < 0xA0))
                continue;
            printf("U+%04X %d\n", (unsigned)wide, width(dc, &wide, 1));
        }
        return 0;
    }
    for (int i = 2; i < argc; ++i) {
        WCHAR line[256];
        printf("%d\n", width(dc, line, decode(argv[i], line, 256)));
    }
    return 0;
}
