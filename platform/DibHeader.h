#pragma once
// The header of a device-independent bitmap as the drawing code makes one: 40 bytes, one plane,
// no compression. Builds natively too, so a loader fills the same header GDI later reads.
#include "platform/DibGeometry.h"
#include "platform/WinTypes.h"
#include <cstdint>

// The header of an uncompressed DIB of width x height pixels at the depth; a negative height
// makes it top-down, as GDI reads it. Colour counts, image size and resolution stay 0: a paletted
// one says how many colours follow it.
constexpr BITMAPINFOHEADER DibHeader(int32_t width, int32_t height, int bitsPerPixel)
{
    BITMAPINFOHEADER header {};
    header.biSize = sizeof(BITMAPINFOHEADER);
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = static_cast<WORD>(bitsPerPixel);
    header.biCompression = static_cast<DWORD>(TDibCompression::Rgb);
    return header;
}

// A BITMAPINFO with that header and no colour table, for the depths above 8 bits per pixel.
// Paletted layouts keep their colours after the header in a buffer of their own size.
constexpr BITMAPINFO BitmapInfo(int32_t width, int32_t height, int bitsPerPixel)
{
    BITMAPINFO info {};
    info.bmiHeader = DibHeader(width, height, bitsPerPixel);
    return info;
}

static_assert(DibHeader(3, -2, 24).biSize == 40 && DibHeader(3, -2, 24).biHeight == -2
    && BitmapInfo(1, 1, 32).bmiHeader.biPlanes == 1);
