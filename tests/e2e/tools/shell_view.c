/* e2e-shell-view.exe FILE REPORT: what Explorer and software inventories read of FILE,
 * through the same calls they make, written to REPORT as key=value lines in UTF-8:
 *   version_size, fixed_file and fixed_product (a.b.c.d), translation (8 hex digits),
 *   string_KEY for each standard string of the first translation, icons (how many icon
 *   groups ExtractIconExW counts), large_icon and small_icon (WxH of the first group's
 *   icons as the shell picks them), and end=1 last.
 * Exit code 0 when FILE could be read at all, 1 otherwise.
 */
#include <stdio.h>
#include <string.h>
#include <windows.h>
#include <shellapi.h>

static FILE *report;

static void put_wide(const char *key, const wchar_t *value)
{
    char text[2048];
    if (!WideCharToMultiByte(CP_UTF8, 0, value, -1, text, sizeof text, NULL, NULL))
        strcpy(text, "?");
    fprintf(report, "%s=%s\n", key, text);
}

static void put_icon_size(const char *key, HICON icon)
{
    ICONINFO info;
    BITMAP bitmap;
    if (!icon || !GetIconInfo(icon, &info)) {
        fprintf(report, "%s=none\n", key);
        return;
    }
    HBITMAP shape = info.hbmColor ? info.hbmColor : info.hbmMask;
    if (GetObjectA(shape, sizeof bitmap, &bitmap))
        fprintf(report, "%s=%ldx%ld\n", key, (long)bitmap.bmWidth,
                (long)(info.hbmColor ? bitmap.bmHeight : bitmap.bmHeight / 2));
    if (info.hbmColor)
        DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
}

static void put_version(const char *key, const VS_FIXEDFILEINFO *fixed, int product)
{
    DWORD high = product ? fixed->dwProductVersionMS : fixed->dwFileVersionMS;
    DWORD low = product ? fixed->dwProductVersionLS : fixed->dwFileVersionLS;
    fprintf(report, "%s=%lu.%lu.%lu.%lu\n", key, high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF);
}

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    wchar_t file[MAX_PATH];
    if (!MultiByteToWideChar(CP_ACP, 0, argv[1], -1, file, MAX_PATH))
        return 2;
    report = fopen(argv[2], "wb");
    if (!report)
        return 2;

    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(file, &handle);
    fprintf(report, "version_size=%lu\n", size);
    static BYTE block[65536];
    int readable = size > 0 && size <= sizeof block && GetFileVersionInfoW(file, 0, size, block);
    if (readable) {
        VS_FIXEDFILEINFO *fixed;
        UINT length;
        if (VerQueryValueW(block, L"\\", (void **)&fixed, &length) && length >= sizeof *fixed) {
            put_version("fixed_file", fixed, 0);
            put_version("fixed_product", fixed, 1);
        }
        WORD *translation;
        if (VerQueryValueW(block, L"\\VarFileInfo\\Translation", (void **)&translation, &length) && length >= 4) {
            fprintf(report, "translation=%04x%04x\n", translation[0], translation[1]);
            static const wchar_t *const keys[] = {L"CompanyName", L"FileDescription", L"FileVersion",
                                                  L"InternalName", L"LegalCopyright", L"OriginalFilename",
                                                  L"ProductName", L"ProductVersion", L"Comments"};
            for (size_t i = 0; i < sizeof keys / sizeof keys[0]; ++i) {
                wchar_t query[128];
                wchar_t *value;
                swprintf(query, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translation[0], translation[1], keys[i]);
                if (VerQueryValueW(block, query, (void **)&value, &length) && length > 0) {
                    char key[64];
                    snprintf(key, sizeof key, "string_%ls", keys[i]);
                    put_wide(key, value);
                }
            }
        }
    }

    UINT icons = ExtractIconExW(file, -1, NULL, NULL, 0);
    fprintf(report, "icons=%u\n", icons);
    HICON large = NULL, small = NULL;
    if (icons > 0 && ExtractIconExW(file, 0, &large, &small, 1) > 0) {
        put_icon_size("large_icon", large);
        put_icon_size("small_icon", small);
    }
    fprintf(report, "end=1\n");
    fclose(report);
    return readable || icons > 0 ? 0 : 1;
}
