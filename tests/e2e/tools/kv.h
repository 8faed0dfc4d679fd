/* key=value report lines shared by the end-to-end helpers.
 *
 * One line per value: key, '=', the escaped value, LF. Escapes keep every value on one
 * line and byte-exact: "\\" backslash, "\r" CR, "\n" LF, "\xHH" any other byte below 0x20.
 * All other bytes (0x80-0xFF included) are written unchanged.
 */
#ifndef RUNPACK_E2E_KV_H
#define RUNPACK_E2E_KV_H

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

static void kv_put_n(FILE *out, const char *key, const char *value, size_t length)
{
    fputs(key, out);
    fputc('=', out);
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = (unsigned char)value[i];
        if (c == '\\')
            fputs("\\\\", out);
        else if (c == '\r')
            fputs("\\r", out);
        else if (c == '\n')
            fputs("\\n", out);
        else if (c < 0x20)
            fprintf(out, "\\x%02X", c);
        else
            fputc(c, out);
    }
    fputc('\n', out);
}

static void kv_put(FILE *out, const char *key, const char *value)
{
    kv_put_n(out, key, value, strlen(value));
}

static void kv_putf(FILE *out, const char *key, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

static void kv_putf(FILE *out, const char *key, const char *format, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0)
        n = 0;
    if ((size_t)n >= sizeof buffer)
        n = sizeof buffer - 1;
    kv_put_n(out, key, buffer, (size_t)n);
}

#endif
