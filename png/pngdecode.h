#pragma once
// The row filters and row sizes of the image-data decoder, open to the tests.
#include "platform/CpuTier.h"
#include "png/pngrows_x86.h"
#include <cstddef>
#include <cstdint>

// Bytes of one filtered row of the given width, without its filter-type byte.
int32_t FilteredRowSize(uint8_t colorType, uint8_t bitDepth, uint32_t width);
// The filters' bytes per complete pixel (1 below 8 bits).
uint32_t FilterStrideFor(uint8_t colorType, uint8_t bitDepth);

// The filter loops for one stride, chosen once per picture (or Adam7 pass width) for a tier.
struct TRowUnfilter {
    // By filter type; None and the types that do not exist leave the row as it is.
    pngrows::TRowLoop Loops[5] {};
    // Two Paeth rows at once, where the tier has the loop.
    pngrows::TRowPairLoop PaethPair = nullptr;

    // Undoes a row's filter in place; previous is the unfiltered row above (all zero for the first).
    // The row buffers have 32 spare bytes after size.
    void Unfilter(uint8_t filter, uint8_t* row, const uint8_t* previous, size_t size) const
    {
        if (filter < 5 && Loops[filter])
            Loops[filter](row, previous, size);
    }
};
TRowUnfilter ChooseRowUnfilter(uint32_t stride, TCpuTier tier);

// UnfilterRow chooses for the processor's tier at each call.
void UnfilterRow(uint8_t filter, uint8_t* row, const uint8_t* previous, size_t size, uint32_t stride);
