// AVIF pictures painted through the real DLL over a coloured background: lossless pictures
// exactly as the pictures they were made from, lossy ones within 2 of avifdec's decode, pictures
// with a rotation or mirror upright, at any other size the same pixels as a PNG (with alpha) or
// BMP (opaque) of the same picture painted the same way, and the fallback for a damaged file.
#include "png/pngblend.h"
#include "tests/avif/AVIFFixtures.h"
#include "tests/plugin/PaintHarness.h"
#include "tests/png/PngWriter.h"
#include <gtest/gtest.h>

using namespace aviftest;

namespace {

constexpr COLORREF Background = RGB(0x10, 0x40, 0xF0); // BackgroundColor=$1040F0
constexpr COLORREF FallbackColour = RGB(0x01, 0xC8, 0x03);

struct AVIFPaint : ::testing::Test {
    TTempFolder folder { "dt2vis-avifpaint" };

    std::unique_ptr<THostSurface> Paint(
        const std::string& file, const std::string& fit, int32_t w, int32_t h, const std::string& more = "")
    {
        auto surface = std::make_unique<THostSurface>(w + 20, h + 20, RGB(0x20, 0x20, 0x20));
        TPaintHarness session(*surface);
        EXPECT_TRUE(session.Ready());
        if (session.Ready())
            session.Paint("BackgroundColor=$1040F0|ImageFile=" + file + "|Fit=" + fit + more, 10, 10, w, h);
        return surface;
    }
    std::string Write(const std::string& name, const Bytes& bytes)
    {
        const std::string file = folder.File(name);
        FILE* out = std::fopen(file.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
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
int LargestDifferenceFromComposed(const THostSurface& surface, const TRgba& p, int32_t w, int32_t h)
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

struct TKind {
    const char* Name;
    const char* Reference; // "source": the picture it was made from, upright; "avifdec": avifdec's decode
    bool Alpha;
    int Tolerance;
};
constexpr TKind kKinds[] = {
    { "lossless-opaque", "source", false, 0 },
    { "lossless-alpha", "source", true, 0 },
    // Stored at 10 and 12 bits: rounded back to 8, the drawing exactly.
    { "lossless-10bit-alpha", "source", true, 0 },
    { "lossless-12bit", "source", false, 0 },
    { "lossy-10bit-420", "avifdec", false, 2 },
    { "lossy-10bit-444-alpha", "avifdec", true, 2 },
    { "lossy-12bit-422-limited", "avifdec", false, 2 },
    { "lossy-8bit-monochrome", "avifdec", false, 2 },
    { "grid-2x2", "source", false, 0 },
    // Stored on its side (a quarter turn clockwise): irot turns it back.
    { "irot1", "source", false, 0 },
    { "irot3-imir1-alpha", "source", true, 0 },
    { "irot1-imir0", "source", false, 0 },
    // Cropped by its clean aperture, then turned.
    { "clap-irot1-alpha", "source", true, 0 },
};

struct TFrame {
    const char* Fit;
    int32_t Width;
    int32_t Height;
};
// Enlarged and shrunk, with and without keeping the shape.
constexpr TFrame kFrames[] = { { "Stretch", 83, 51 }, { "Stretch", 20, 15 }, { "Scale", 90, 60 } };

TEST_F(AVIFPaint, EveryKindShowsItsPictureInEveryFit)
{
    if (!PicturesReady())
        return;
    for (const TKind& kind : kKinds) {
        SCOPED_TRACE(kind.Name);
        const TRgba reference = Reference(kind.Name, kind.Reference);
        const std::string file = Write("picture.avif", Picture(kind.Name));
        const int32_t w = reference.Width + 15, h = reference.Height + 9;
        EXPECT_LE(LargestDifferenceFromComposed(*Paint(file, "None", w, h), reference, w, h), kind.Tolerance);
        const std::string same = WriteSamePixels(reference, kind.Alpha);
        for (const TFrame& frame : kFrames) {
            SCOPED_TRACE(
                std::string(frame.Fit) + " " + std::to_string(frame.Width) + "x" + std::to_string(frame.Height));
            auto painted = Paint(file, frame.Fit, frame.Width, frame.Height);
            auto expected = Paint(same, frame.Fit, frame.Width, frame.Height);
            // Shrunk, the PNG with the same pixels is reduced as it decodes (premultiplied rows
            // averaged while they are read), while the AVIF picture is averaged when it is drawn:
            // the two turn premultiplied colour back at different points, 1 apart at most.
            const bool shrunk = frame.Width < reference.Width || frame.Height < reference.Height;
            EXPECT_LE(painted->LargestDifference(*expected), kind.Tolerance + (kind.Alpha && shrunk ? 1 : 0));
        }
    }
}

TEST_F(AVIFPaint, ASequenceShowsItsFirstFrame)
{
    if (!PicturesReady())
        return;
    const TRgba first = Reference("sequence", "source");
    const std::string file = Write("moving.avif", Picture("sequence"));
    for (int paint = 0; paint < 2; ++paint)
        EXPECT_EQ(LargestDifferenceFromComposed(*Paint(file, "None", 40, 30), first, 40, 30), 0);
}

TEST_F(AVIFPaint, ADamagedFileGivesTheFallback)
{
    if (!PicturesReady())
        return;
    const std::string fallback = folder.File("fallback.bmp");
    WriteBmp(fallback, 8, 8, [](int32_t, int32_t) { return FallbackColour; });
    struct TDamage {
        const char* Name;
        const char* Source;
        size_t Keep; // the share of the file kept, in hundredths
    };
    const TDamage damages[] = {
        { "cut in the image data", "lossy-10bit-420", 95 },
        { "cut in the metadata", "lossless-alpha", 30 },
        { "cut short of the alpha", "lossless-alpha", 80 },
        { "sequence cut", "sequence", 90 },
        { "grid cut", "grid-2x2", 60 },
        { "nothing left", "lossless-opaque", 0 },
    };
    for (const TDamage& damage : damages) {
        SCOPED_TRACE(damage.Name);
        Bytes bytes = Picture(damage.Source);
        bytes.resize(bytes.size() * damage.Keep / 100);
        const std::string file = Write("damaged.avif", bytes);
        auto painted = Paint(file, "Stretch", 40, 24, "|OnImageErrorShow=" + fallback);
        EXPECT_TRUE(painted->AllPixels({ 10, 10, 50, 34 }, [](COLORREF c) { return c == FallbackColour; }));
    }
}

} // namespace
