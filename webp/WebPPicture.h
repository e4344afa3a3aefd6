#pragma once
// The PNG picture that holds a decoded picture's pixels (WebP, AVIF): a header chunk alone, with
// the buffers of its colour type (2: blue, green, red rows; 6: the same and an alpha plane).
#include "platform/MemoryBudget.h"
#include "png/pngimage.h"
#include <memory>

inline TChunkIHDR& AddPixelHeader(TPNGObject& picture, uint32_t width, uint32_t height, uint8_t colorType)
{
    auto owned = std::make_unique<TChunkIHDR>(picture);
    TChunkIHDR& header = *owned;
    picture.ChunkList.Add(std::move(owned));
    header.ChunkType = { 'I', 'H', 'D', 'R' };
    header.Width = width;
    header.Height = height;
    header.BitDepth = 8;
    header.ColorType = colorType;
    header.BuildImageBuffers();
    return header;
}

// Turns a decoded picture (blue, green, red, alpha, top-down rows of width × 4 bytes) into the
// graphic that draws it: a per-pixel PNG picture (bottom-up blue, green, red rows and a top-down
// alpha plane), which the PNG blending draws, or, when every pixel is opaque after all, a bitmap
// with the same rows. The caller has charged the PNG picture's buffers; the bitmap is charged here.
std::unique_ptr<TGraphic> PictureFromBgra(
    const uint8_t* pixels, int32_t width, int32_t height, bool& hasAlpha, TMemoryBudget& budget);
