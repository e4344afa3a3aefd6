#pragma once
// JPEG files with an Exif orientation, made by libjpeg from one upright picture: the picture is
// stored turned the other way, so that each of the eight tags shows the same upright pixels.
#include "jpeg/ExifOrientation.h"
#include "tests/jpeg/JpegWriter.h"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace exiftest {

using Bytes = std::vector<uint8_t>;

// 48 × 32 in flat 8 × 8 blocks of distinct colours; with full-resolution colour at quality 100
// each block comes back within a few steps, whichever way the picture is stored.
constexpr uint32_t kWidth = 48, kHeight = 32;

inline uint32_t UprightColour(uint32_t x, uint32_t y) // 0xRRGGBB
{
    const uint32_t bx = x / 8, by = y / 8;
    return (bx * 40 + 20) << 16 | (by * 60 + 30) << 8 | ((bx + by) % 2 ? 220 : 50);
}

struct TStored {
    uint32_t Width = 0;
    uint32_t Height = 0;
    Bytes Rgb; // top-down
};

// The picture as a camera that wrote this tag stores it.
inline TStored StoredFor(TExifOrientation o)
{
    TStored s;
    s.Width = SwapsSides(o) ? kHeight : kWidth;
    s.Height = SwapsSides(o) ? kWidth : kHeight;
    s.Rgb.resize(size_t { s.Width } * s.Height * 3);
    for (uint32_t y = 0; y < s.Height; ++y)
        for (uint32_t x = 0; x < s.Width; ++x) {
            const TPlace at = UprightPlace(o, x, y, s.Width, s.Height);
            const uint32_t c = UprightColour(at.X, at.Y);
            uint8_t* p = &s.Rgb[(size_t { y } * s.Width + x) * 3];
            p[0] = static_cast<uint8_t>(c >> 16), p[1] = static_cast<uint8_t>(c >> 8), p[2] = static_cast<uint8_t>(c);
        }
    return s;
}

// "Exif\0\0" and a little-endian TIFF structure whose first directory holds the Make tag and the
// orientation tag.
inline Bytes ExifBlock(uint16_t orientation)
{
    return { 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 2, 0, //
        0x0F, 0x01, 2, 0, 4, 0, 0, 0, 'C', 'a', 'm', 0, //
        0x12, 0x01, 3, 0, 1, 0, 0, 0, static_cast<uint8_t>(orientation), static_cast<uint8_t>(orientation >> 8), 0, 0,
        0, 0, 0, 0 };
}

// Exif blocks that are damaged on the way to the tag: each is ignored.
struct TMalformedExif {
    const char* Name;
    std::function<void(Bytes&)> Apply;
};
inline const std::vector<TMalformedExif>& MalformedExifBlocks()
{
    static const std::vector<TMalformedExif> blocks = {
        { "exif-cut-in-the-directory", [](Bytes& b) { b.resize(30); } },
        { "exif-orientation-nine", [](Bytes& b) { b[36] = 9; } },
        { "exif-orientation-as-long", [](Bytes& b) { b[30] = 4; } },
        { "exif-unknown-byte-order", [](Bytes& b) { b[6] = 'X'; } },
        { "exif-directory-past-the-end", [](Bytes& b) { b[10] = 0xF0; } },
        { "exif-directory-wraps-around", [](Bytes& b) { b[10] = 0xFC, b[11] = b[12] = b[13] = 0xFF; } },
        { "exif-entry-count-too-large", [](Bytes& b) { b[14] = 0xFF, b[15] = 0xFF; } },
    };
    return blocks;
}

// Baseline JPEG at quality 100 without chroma subsampling, with an APP1 block when one is given;
// or CMYK as Adobe writes it (inverted, here with no black ink), which decodes to the same colours.
inline Bytes EncodeJPEG(const TStored& s, const Bytes& app1, bool cmyk = false)
{
    jpegtest::TJpegOptions options;
    options.Quality = 100;
    options.FullResolutionColour = true;
    options.App1 = app1;
    if (!cmyk)
        return jpegtest::EncodeJpeg(s.Rgb.data(), s.Width, s.Height, options);
    Bytes inks(size_t { s.Width } * s.Height * 4);
    for (size_t i = 0; i < size_t { s.Width } * s.Height; ++i) {
        for (int c = 0; c < 3; ++c)
            inks[4 * i + c] = s.Rgb[3 * i + c];
        inks[4 * i + 3] = 255;
    }
    options.Space = JCS_CMYK;
    return jpegtest::EncodeJpeg(inks.data(), s.Width, s.Height, options);
}

inline void WriteFile(const std::string& path, const Bytes& bytes)
{
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out)
        return;
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
}

} // namespace exiftest
