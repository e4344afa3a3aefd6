/*
 * Error text from the C library, and a GDI check with one fixed message.
 */
#include "platform/Exceptions.h"
#include "platform/SystemError.h"
#include <cstring>

std::string SystemErrorMessage(uint32_t code)
{
    return std::strerror(static_cast<int>(code));
}

void CheckGDIResult(bool ok)
{
    if (!ok)
        throw EOutOfResources("Out of system resources");
}
