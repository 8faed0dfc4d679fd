/* The token an ordinary start under UAC gives: the process token's linked one, made a
 * primary token for CreateProcessAsUser; NULL when there is none. Under Wine every process
 * is elevated, and this token is not. Shared by e2e-runner.exe and bench-timer.exe. */
#pragma once
#include <windows.h>

static HANDLE linked_primary_token(void)
{
    HANDLE own, token = NULL;
    TOKEN_LINKED_TOKEN linked = {0};
    DWORD length;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &own)) {
        if (GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked, &length)) {
            DuplicateTokenEx(linked.LinkedToken, MAXIMUM_ALLOWED, NULL, SecurityImpersonation, TokenPrimary, &token);
            CloseHandle(linked.LinkedToken);
        }
        CloseHandle(own);
    }
    return token;
}
