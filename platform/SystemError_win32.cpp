/*
 * Turns Windows error codes into text and raises failed GDI calls as exceptions carrying that
 * text.
 */
#include "platform/Exceptions.h"
#include "platform/SystemError.h"
#include <windows.h>

std::string SystemErrorMessage(uint32_t code)
{
    char buffer[512] = {};
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer, sizeof buffer, nullptr);
    // System messages end in a line break; a failed lookup gives length 0, so the result is an
    // empty string.
    while (length > 0 && (buffer[length - 1] == '\r' || buffer[length - 1] == '\n' || buffer[length - 1] == ' '))
        --length;
    return std::string(buffer, length);
}

void CheckGDIResult(bool ok)
{
    if (ok)
        return;
    const DWORD code = GetLastError();
    // A GDI call that fails without setting an error still fails.
    throw EOutOfResources(code != 0 ? SystemErrorMessage(code) : std::string("Out of system resources"));
}
