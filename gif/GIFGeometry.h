#pragma once
// Where frames and tiles land when a GIF is drawn into a rectangle. GDI-free.
#include "platform/Graphic.h"

// Visits the tiles of a grid column by column: the first tile's top-left corner is (left, top);
// columns step by stepX while a tile's left edge is left of bounds.Right, rows by stepY while its
// top edge is above bounds.Bottom. A step of 0 or less gives a single column (or row), since a
// picture without size cannot be repeated.
template <typename Visit>
void ForEachTile(int32_t left, int32_t top, int32_t stepX, int32_t stepY, const TRect& bounds, Visit visit)
{
    for (int64_t x = left; x < bounds.Right; x += stepX) {
        for (int64_t y = top; y < bounds.Bottom; y += stepY) {
            visit(static_cast<int32_t>(x), static_cast<int32_t>(y));
            if (stepY <= 0)
                break;
        }
        if (stepX <= 0)
            break;
    }
}

// A frame's rectangle on the logical screen (left, top, width, height, screen width and height)
// scaled into rect; both edges are mapped separately, so neighbouring frames meet without gaps.
// A screen without width or height maps every frame to an empty rectangle at rect's corner.
TRect MapScreenRect(int32_t frameLeft, int32_t frameTop, int32_t frameWidth, int32_t frameHeight, int32_t screenWidth,
    int32_t screenHeight, const TRect& rect);
