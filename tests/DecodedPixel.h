#pragma once
// A decoded pixel as red, green, blue, alpha, whichever graphic a loader left it in: a PNG object
// (colour rows with an alpha plane beside them) or, on Windows, an opaque 24-bit bitmap.
#include "platform/Graphic.h"
#include "png/pngimage.h"
#include <array>
#include <cstddef>
#include <cstdint>
#include <gtest/gtest.h>
#ifdef _WIN32
#include "platform/Bitmap.h"
#endif

inline std::array<uint8_t, 4> DecodedPixel(const TGraphic* picture, int x, int y)
{
    if (const auto* png = dynamic_cast<const TPNGObject*>(picture)) {
        const TChunkIHDR& header = png->HeaderChunk();
        const uint8_t* p = header.StoredRow(static_cast<uint32_t>(y)) + 3 * x;
        const uint8_t a = header.AlphaPlane() ? header.AlphaPlane()[size_t(y) * header.Width + x] : 255;
        return { p[2], p[1], p[0], a };
    }
#ifdef _WIN32
    if (const auto* bitmap = dynamic_cast<const TBitmap*>(picture)) {
        const size_t stride = (size_t(bitmap->GetWidth()) * 3 + 3) & ~size_t(3);
        const uint8_t* p = static_cast<const uint8_t*>(bitmap->Bits()) + stride * (bitmap->GetHeight() - 1 - y) + 3 * x;
        return { p[2], p[1], p[0], 255 };
    }
#endif
    ADD_FAILURE() << "no decoded picture";
    return {};
}
