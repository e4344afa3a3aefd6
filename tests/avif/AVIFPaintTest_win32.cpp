// AVIF pictures painted through the real DLL over a coloured background: lossless pictures
// exactly as the pictures they were made from, lossy ones within 2 of avifdec's decode, pictures
// with a rotation or mirror upright, at any other size the same pixels as a PNG (with alpha) or
// BMP (opaque) of the same picture painted the same way, and the fallback for a damaged file.
#include "tests/avif/AVIFFixtures.h"
#include "tests/plugin/PicturePaint.h"
#include <gtest/gtest.h>

using namespace aviftest;
using namespace picturepaint;

namespace {

struct AVIFPaint : TPicturePaint {
    AVIFPaint()
        : TPicturePaint("dt2vis-avifpaint")
    {
    }
};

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
