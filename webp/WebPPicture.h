#pragma once
// The PNG picture that holds a decoded WebP picture's pixels: a header chunk alone, with the
// buffers of its colour type (2: blue, green, red rows; 6: the same and an alpha plane).
#include "png/pngimage.h"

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
