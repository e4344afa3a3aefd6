#pragma once
// What the loader fuzz targets check of every input: a refused file leaves the picture empty, and
// every stored byte of a loaded one can be read (the sanitizers check each read).
#include "platform/Exceptions.h"
#include "platform/Stream.h"
#include "png/pngimage.h"
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Loads the bytes; false when the loader refused them, which must have left the picture empty.
template <class TImage> bool LoadedOrLeftEmpty(TImage& image, const uint8_t* data, size_t size)
{
    TBufferStream stream(data, size);
    try {
        image.LoadFromStream(stream);
    } catch (const Exception&) {
        if (!image.GetEmpty() || image.GetWidth() != 0)
            std::abort();
        return false;
    }
    return true;
}

// Every stored byte of the decoded picture, read; the sum keeps the reads.
inline unsigned SumOfStoredBytes(const TChunkIHDR& header)
{
    unsigned sum = 0;
    for (uint32_t y = 0; y < header.Height; ++y) {
        const uint8_t* row = header.StoredRow(y);
        for (uint32_t x = 0; x < header.Width * 3; ++x)
            sum += row[x];
        if (header.AlphaPlane())
            sum += header.AlphaPlane()[size_t { header.Width } * y + header.Width - 1];
    }
    return sum;
}
