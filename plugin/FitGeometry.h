#pragma once
// Where each fit mode puts a picture of gw x gh in a frame of W x H. Pure arithmetic, so it is
// tested on its own.
#include "platform/Graphic.h"
#include <cstdint>

enum class TFitCode : int { Unknown = -1, None = 0, Stretch = 1, Center = 2, Tile = 3, Scale = 4 };

// The largest rectangle of the picture's aspect ratio that fits the frame, centred. A square
// picture keeps its size unless it is larger than the frame. Computed exactly: each product is a
// true quotient, truncated, so a picture that fits one side exactly fills that side.
TRect ScaleRect(int32_t gw, int32_t gh, int32_t W, int32_t H);

// Centre placement: each halving truncated toward zero.
inline int32_t CenterOffset(int32_t frame, int32_t picture)
{
    return (frame - picture) / 2;
}
