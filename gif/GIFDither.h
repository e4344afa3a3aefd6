#pragma once
// Maps a frame's colours to the 216-colour cube with Floyd-Steinberg error diffusion, for frame
// bitmaps shown on displays of 8 bits per pixel or fewer. GDI-free.
#include <cstdint>
#include <vector>

// The cube level of one channel value (0..5) and the cube index of a colour.
constexpr int CubeLevel(int value)
{
    return (value + 3) / 51;
}
constexpr int CubeIndex(int red, int green, int blue)
{
    return 36 * CubeLevel(red) + 6 * CubeLevel(green) + CubeLevel(blue);
}

struct TDitherSource {
    const uint8_t* Indices = nullptr; // Width x Height colour indices, top row first
    int32_t Width = 0;
    int32_t Height = 0;
    const uint8_t* Colors = nullptr; // red, green, blue per entry
    int32_t ColorCount = 0;
    // The index whose pixels are transparent, or -1.
    int32_t TransparentIndex = -1;
};

struct TDitherResult {
    // Width x Height cube indices, top row first.
    std::vector<uint8_t> Pixels;
    // With a transparent index: rows of ((Width + 15) / 16) * 2 bytes, leftmost pixel in the most
    // significant bit, a set bit for a transparent pixel. Empty otherwise.
    std::vector<uint8_t> Mask;
    bool AnyTransparent = false;
};

// Rows are visited in serpentine order (even rows left to right, odd rows right to left), and the
// error of each pixel goes 7/16 ahead, 3/16 behind below, 5/16 below and 1/16 ahead below.
// Transparent pixels take no part: they neither pass on error nor receive it, and they keep the
// cube colour of their own entry. An index beyond the colour table counts as entry 0.
TDitherResult DitherToCube(const TDitherSource& source);
