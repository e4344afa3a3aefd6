#pragma once
// The orientation a camera records in a JPEG file's Exif block (APP1), and the pixel walk that
// turns the stored picture upright. GDI-free, so it builds and is fuzzed natively too.
#include <cstddef>
#include <cstdint>

// The Exif orientation values: how the stored rows must be turned to show the picture upright.
enum class TExifOrientation : uint8_t {
    Upright = 1, // as stored
    MirroredAcross = 2, // left and right swapped
    HalfTurn = 3,
    MirroredDown = 4, // top and bottom swapped
    Transposed = 5, // mirrored along the main diagonal
    TurnRight = 6, // stored a quarter turn anticlockwise: shown turned clockwise
    Transversed = 7, // mirrored along the other diagonal
    TurnLeft = 8,
};

// The orientation tag of the first Exif block of a JPEG file, found by walking its segments up to
// the first scan. Upright when there is none, when its value is not 1 to 8, or when any part of
// the way to it is malformed: a damaged Exif block never stops the picture from loading.
TExifOrientation ReadExifOrientation(const uint8_t* data, size_t size);

// Orientations 5 to 8 swap width and height.
constexpr bool SwapsSides(TExifOrientation o)
{
    return static_cast<uint8_t>(o) >= 5;
}

// Where the stored pixel (x, y) of a width × height picture lands in the upright one.
struct TPlace {
    uint32_t X = 0;
    uint32_t Y = 0;
};
constexpr TPlace UprightPlace(TExifOrientation o, uint32_t x, uint32_t y, uint32_t width, uint32_t height)
{
    switch (o) {
    case TExifOrientation::MirroredAcross:
        return { width - 1 - x, y };
    case TExifOrientation::HalfTurn:
        return { width - 1 - x, height - 1 - y };
    case TExifOrientation::MirroredDown:
        return { x, height - 1 - y };
    case TExifOrientation::Transposed:
        return { y, x };
    case TExifOrientation::TurnRight:
        return { height - 1 - y, x };
    case TExifOrientation::Transversed:
        return { height - 1 - y, width - 1 - x };
    case TExifOrientation::TurnLeft:
        return { y, width - 1 - x };
    case TExifOrientation::Upright:
        break;
    }
    return { x, y };
}

// Places one stored row (image row y of a width × height picture, bytesPerPixel bytes a pixel)
// into the upright picture, whose image row r starts at uprightRow(r).
template <typename RowAt>
void PlaceUprightRow(TExifOrientation o, const uint8_t* row, uint32_t y, uint32_t width, uint32_t height,
    uint32_t bytesPerPixel, RowAt uprightRow)
{
    for (uint32_t x = 0; x < width; ++x) {
        const TPlace at = UprightPlace(o, x, y, width, height);
        uint8_t* target = uprightRow(at.Y) + size_t { at.X } * bytesPerPixel;
        for (uint32_t c = 0; c < bytesPerPixel; ++c)
            target[c] = row[size_t { x } * bytesPerPixel + c];
    }
}
