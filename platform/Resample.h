#pragma once
// Resampling of 8-bit-per-channel pixel rows: area averaging where a side shrinks (every source
// pixel counts by how much of it an output pixel covers, so fine detail keeps its mean colour),
// bilinear where it grows. GDI's own stretching drops or ANDs pixels instead.
#include <cstddef>
#include <cstdint>

struct TPixelView {
    uint8_t* Pixels = nullptr;
    int32_t Width = 0;
    int32_t Height = 0;
    ptrdiff_t Stride = 0; // bytes from one row to the next (negative for bottom-up walking)
};

// Resamples src into dst; both hold `channels` interleaved bytes per pixel (1 to 4). Channels are
// filtered independently, so premultiplied colour stays premultiplied.
void ResamplePixels(const TPixelView& src, const TPixelView& dst, int channels);
