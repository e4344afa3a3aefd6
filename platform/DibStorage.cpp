/*
 * Hands out zeroed heap blocks from calloc, and the deleter that gives them back through free.
 */
#include "platform/DibStorage.h"
#include <cstdlib>

void TFreeDeleter::operator()(void* block) const
{
    std::free(block);
}

uint8_t* AllocateZeroedPixels(uint64_t byteCount)
{
    if (byteCount == 0 || byteCount > MaxPixelBufferBytes)
        return nullptr;
    return static_cast<uint8_t*>(std::calloc(static_cast<size_t>(byteCount), 1));
}
