#pragma once
// The geometry of a device-independent bitmap: each row is padded to a whole number of 32-bit
// words. 64-bit arithmetic, so a damaged header's width cannot wrap the size.
#include <cstdint>

constexpr uint64_t DibRowSize(uint64_t width, uint32_t bitsPerPixel)
{
    return (width * bitsPerPixel + 31) / 32 * 4;
}

static_assert(DibRowSize(1, 1) == 4 && DibRowSize(33, 1) == 8 && DibRowSize(3, 24) == 12 && DibRowSize(5, 8) == 8);
