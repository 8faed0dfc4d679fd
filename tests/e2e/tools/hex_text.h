/* Texts the tests hand to the text tools as their UTF-8 bytes in hexadecimal, so that no
 * code page comes between the test and the text. */
#ifndef RUNPACK_E2E_HEX_TEXT_H
#define RUNPACK_E2E_HEX_TEXT_H

#include <windows.h>
#include <stdlib.h>

/* The UTF-8 bytes written in hexadecimal, widened into line; its length in UTF-16 units. */
static int decode(const char *hex, WCHAR *line, int capacity)
{
    char bytes[512];
    int n = 0;
    while (hex[0] && hex[1] && n < (int)sizeof bytes - 1) {
        char pair[3] = {hex[0], hex[1], 0};
        bytes[n++] = (char)strtoul(pair, NULL, 16);
        hex += 2;
    }
    bytes[n] = 0;
    return n ? MultiByteToWideChar(CP_UTF8, 0, bytes, n, line, capacity) : 0;
}

#endif
