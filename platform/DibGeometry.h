#pragma once
// The geometry of a device-independent bitmap: each row is padded to a whole number of 32-bit
// words. 64-bit arithmetic, so a damaged header's width cannot wrap the size.
#include <cstdint>

constexpr uint64_t DibRowSize(uint64_t width, uint32_t bitsPerPixel)
{
    return (width * bitsPerPixel + 31) / 32 * 4;
}

static_assert(DibRowSize(1, 1) == 4 && DibRowSize(33, 1) == 8 && DibRowSize(3, 24) == 12 && DibRowSize(5, 8) == 8);

// The compressions of a device-independent bitmap's header (BI_RGB, BI_RLE8, BI_RLE4, BI_BITFIELDS).
enum class TDibCompression : uint32_t { Rgb = 0, RunLength8 = 1, RunLength4 = 2, BitFields = 3 };

// The layouts GDI reads: 1, 4, 8, 16, 24 or 32 bits per pixel; run-length coding only at 8 and 4
// bits, colour masks only at 16 and 32.
constexpr bool IsKnownDibLayout(uint32_t bitsPerPixel, uint32_t compression)
{
    const uint32_t b = bitsPerPixel;
    const bool knownDepth = b == 1 || b == 4 || b == 8 || b == 16 || b == 24 || b == 32;
    switch (static_cast<TDibCompression>(compression)) {
    case TDibCompression::Rgb:
        return knownDepth;
    case TDibCompression::RunLength8:
        return b == 8;
    case TDibCompression::RunLength4:
        return b == 4;
    case TDibCompression::BitFields:
        return b == 16 || b == 32;
    }
    return false;
}

static_assert(IsKnownDibLayout(24, 0) && IsKnownDibLayout(4, 2) && !IsKnownDibLayout(8, 2) && !IsKnownDibLayout(7, 0)
    && !IsKnownDibLayout(32, 1) && IsKnownDibLayout(16, 3) && !IsKnownDibLayout(24, 3) && !IsKnownDibLayout(8, 9));
