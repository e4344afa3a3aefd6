/*
 * Fills a buffer from the Linux kernel's random generator, looping because getrandom may give
 * fewer bytes than asked.
 */
#include "platform/SystemRandom.h"
#include <sys/random.h>

bool SystemRandomBytes(void* buffer, size_t size)
{
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t got = getrandom(out, size, 0);
        if (got <= 0)
            return false;
        out += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}
