#include "platform/SystemRandom.h"
#include <windows.h>
// The declaration of RtlGenRandom needs the definitions above it.
#include <ntsecapi.h>

bool SystemRandomBytes(void* buffer, size_t size)
{
    return RtlGenRandom(buffer, static_cast<ULONG>(size)) != FALSE;
}
