#pragma once
// Per-pixel transparency: the picture blended onto what lies under it, pixel by pixel.
#include "platform/Graphic.h"
#include "platform/Resample.h"
#include <cstdint>

class TPNGObject;

// The blend of one channel: s × a + 255 + (255 − a) × d, divided by 256 rounding down, with the
// colour already multiplied by its alpha (premultiplied = s × a).
inline uint8_t BlendChannel(uint32_t premultiplied, uint32_t alpha, uint32_t under)
{
    return static_cast<uint8_t>((premultiplied + 255 + (255 - alpha) * under) >> 8);
}

// Blends the picture onto a top-down buffer of width × height pixels of four bytes each (blue,
// green, red, and a fourth byte that is never written), which holds what lies under the picture.
// At the picture's own size every pixel is blended as it is; at another size the picture is
// resampled on premultiplied colour first (area average when shrinking, bilinear when enlarging),
// so that transparent pixels lend no colour to their neighbours.
void BlendPicture(const TPNGObject& picture, uint8_t* buffer, int32_t width, int32_t height);
// The same for the part `window` of the width x height rectangle: the buffer holds that part
// only, its rows window.Width() pixels apart.
void BlendPicture(const TPNGObject& picture, uint8_t* buffer, int32_t width, int32_t height, const TRect& window);
// The same for a target of any layout Resample.h describes (a three-byte bitmap's rows in place).
void BlendPicture(const TPNGObject& picture, const TBlendTarget& target);
// A picture with one transparent key colour, drawn at another size: each pixel shown in the key
// colour (0x00BBGGRR) counts as alpha 0, every other one as 255, and the picture is resampled and
// blended as a per-pixel one is, so a shrunk picture's edges average with what lies under them.
void BlendKeyedPicture(const TPNGObject& picture, uint32_t key, const TBlendTarget& target);
