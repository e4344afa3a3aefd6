#pragma once
// A fixture for painting decoded pictures through the real DLL over a coloured background, and
// for comparing what shows with the picture composed over that background by hand.
#include "png/pngblend.h"
#include "tests/RgbaPicture.h"
#include "tests/plugin/PaintHarness.h"
#include "tests/png/PngWriter.h"
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace picturepaint {

using rgbatest::TRgba;

constexpr COLORREF Background = RGB(0x10, 0x40, 0xF0); // BackgroundColor=$1040F0
constexpr COLORREF FallbackColour = RGB(0x01, 0xC8, 0x03);

struct TPicturePaint : ::testing::Test {
    explicit TPicturePaint(const std::string& folderName)
        : folder { folderName }
    {
    }

    TTempFolder folder;

    // The picture painted at (10, 10) in a rectangle of w × h, with a border of 10 around it.
    std::unique_ptr<THostSurface> Paint(
        const std::string& file, const std::string& fit, int32_t w, int32_t h, const std::string& more = "")
    {
        return PaintOverBackground(file, fit, w, h, more);
    }
    std::string Write(const std::string& name, const rgbatest::Bytes& bytes)
    {
        const std::string file = folder.File(name);
        WriteFileBytes(file, bytes);
        return file;
    }
    // The same pixels in a file that the plugin draws through the same path: a PNG with alpha for
    // a transparent picture, a BMP for an opaque one.
    std::string WriteSamePixels(const TRgba& p, bool alpha)
    {
        if (!alpha) {
            const std::string file = folder.File("same.bmp");
            WriteBmp(file, p.Width, p.Height, [&](int32_t x, int32_t y) {
                const uint8_t* c = p.At(x, y);
                return RGB(c[0], c[1], c[2]);
            });
            return file;
        }
        std::vector<pngtest::Bytes> rows(static_cast<size_t>(p.Height));
        for (int y = 0; y < p.Height; ++y)
            rows[static_cast<size_t>(y)].assign(p.At(0, y), p.At(0, y) + size_t(p.Width) * 4);
        return Write("same.png",
            pngtest::File(pngtest::Header(static_cast<uint32_t>(p.Width), static_cast<uint32_t>(p.Height), 8, 6), {},
                pngtest::Unfiltered(rows)));
    }
};

// The picture composed over the background at (10, 10); the rest of the rectangle is background.
inline int LargestDifferenceFromComposed(const THostSurface& surface, const TRgba& p, int32_t w, int32_t h)
{
    int largest = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            COLORREF want = Background;
            if (x < p.Width && y < p.Height) {
                const uint8_t* c = p.At(x, y);
                const uint32_t a = c[3];
                want = RGB(BlendChannel(c[0] * a, a, GetRValue(Background)),
                    BlendChannel(c[1] * a, a, GetGValue(Background)), BlendChannel(c[2] * a, a, GetBValue(Background)));
            }
            const COLORREF got = surface.Pixel(10 + x, 10 + y);
            largest = std::max({ largest, std::abs(GetRValue(got) - GetRValue(want)),
                std::abs(GetGValue(got) - GetGValue(want)), std::abs(GetBValue(got) - GetBValue(want)) });
        }
    return largest;
}

} // namespace picturepaint
