// JPEG photos turned upright by their Exif orientation, painted through the real DLL: each of the
// eight tags shows the same upright picture in every fit mode, and a damaged Exif block changes
// nothing.
#include "jpeg/JPEGImage.h"
#include "tests/jpeg/JPEGExifFixtures.h"
#include "tests/platform/GdiTestSupport.h"
#include "tests/plugin/PaintHarness.h"
#include <gtest/gtest.h>

using namespace exiftest;

namespace {

struct JPEGOrientationPaint : ::testing::Test {
    TTempFolder folder { "dt2vis-jpegexif" };

    std::unique_ptr<THostSurface> Paint(const Bytes& jpeg, const char* fit, int32_t w, int32_t h)
    {
        const std::string file = folder.File("photo.jpg");
        WriteFile(file, jpeg);
        return PaintOverBackground(file, fit, w, h);
    }
};

struct TFrame {
    const char* Fit;
    int32_t Width;
    int32_t Height;
};
// None and Center show the upright size; Scale fits the upright shape (48 × 32 into 90 × 40 gives
// 60 × 40), Stretch fills a frame whose shape differs from the stored one.
constexpr TFrame kFrames[] = { { "None", 70, 60 }, { "Center", 70, 60 }, { "Scale", 90, 40 }, { "Stretch", 96, 40 } };

TEST_F(JPEGOrientationPaint, EveryTagShowsTheSameUprightPicture)
{
    for (const TFrame& frame : kFrames) {
        SCOPED_TRACE(frame.Fit);
        auto upright
            = Paint(EncodeJPEG(StoredFor(TExifOrientation::Upright), {}), frame.Fit, frame.Width, frame.Height);
        // The upright picture itself, where it is placed: its corner block's colour.
        if (std::string(frame.Fit) == "None") {
            const uint32_t c = UprightColour(0, 0);
            const COLORREF corner = upright->Pixel(14, 14);
            EXPECT_LE(std::abs(GetRValue(corner) - static_cast<int>(c >> 16)), 4);
            EXPECT_EQ(upright->Pixel(10 + kWidth, 10), RGB(0x10, 0x40, 0xF0)) << "the picture is 48 wide";
            EXPECT_EQ(upright->Pixel(10, 10 + kHeight), RGB(0x10, 0x40, 0xF0)) << "and 32 high";
        }
        for (int value = 1; value <= 8; ++value) {
            SCOPED_TRACE(value);
            const auto o = static_cast<TExifOrientation>(value);
            auto turned = Paint(EncodeJPEG(StoredFor(o), ExifBlock(static_cast<uint16_t>(value))), frame.Fit,
                frame.Width, frame.Height);
            EXPECT_LE(turned->LargestDifference(*upright), 6);
        }
    }
}

TEST_F(JPEGOrientationPaint, ADamagedExifBlockChangesNothing)
{
    const TStored stored = StoredFor(TExifOrientation::Upright);
    for (const TFrame& frame : kFrames) {
        SCOPED_TRACE(frame.Fit);
        auto plain = Paint(EncodeJPEG(stored, {}), frame.Fit, frame.Width, frame.Height);
        for (const TMalformedExif& malformed : MalformedExifBlocks()) {
            SCOPED_TRACE(malformed.Name);
            // A block that would turn the picture, were it whole.
            Bytes block = ExifBlock(6);
            malformed.Apply(block);
            auto painted = Paint(EncodeJPEG(stored, block), frame.Fit, frame.Width, frame.Height);
            EXPECT_EQ(painted->LargestDifference(*plain), 0);
        }
    }
}

// The decoded bitmap itself, for each way of decoding (24 bits, the low-colour display's 8 bits
// with a palette, and CMYK) and each tag: the upright size and the upright pixels.
TEST(JPEGOrientation, TheDecodedBitmapIsUprightForEveryDecoding)
{
    struct TDecoding {
        const char* Name;
        int DisplayBits;
        bool Cmyk;
        int Tolerance;
    };
    const TDecoding decodings[] = { { "24 bits", 32, false, 6 }, { "8 bits", 8, false, 40 }, { "CMYK", 32, true, 8 } };
    for (const TDecoding& d : decodings) {
        for (int value = 1; value <= 8; ++value) {
            SCOPED_TRACE(std::string(d.Name) + ", orientation " + std::to_string(value));
            const auto o = static_cast<TExifOrientation>(value);
            const Bytes file = EncodeJPEG(StoredFor(o), ExifBlock(static_cast<uint16_t>(value)), d.Cmyk);
            TJPEGImage image;
            TMemoryStream stream(file);
            image.LoadFromStream(stream);
            EXPECT_EQ(image.GetWidth(), static_cast<int32_t>(kWidth));
            EXPECT_EQ(image.GetHeight(), static_cast<int32_t>(kHeight));
            TBitmap& bitmap = image.Bitmap(d.DisplayBits);
            ASSERT_EQ(bitmap.GetWidth(), static_cast<int32_t>(kWidth));
            ASSERT_EQ(bitmap.GetHeight(), static_cast<int32_t>(kHeight));
            TSurface surface(kWidth, kHeight);
            surface.Canvas().Draw(0, 0, &image);
            int largest = 0;
            for (uint32_t y = 0; y < kHeight; ++y)
                for (uint32_t x = 0; x < kWidth; ++x) {
                    const TPixel got = surface.At(static_cast<int>(x), static_cast<int>(y)), want = UprightColour(x, y);
                    for (int shift = 0; shift < 24; shift += 8)
                        largest = std::max(largest,
                            std::abs(
                                static_cast<int>((got >> shift) & 0xFF) - static_cast<int>((want >> shift) & 0xFF)));
                }
            EXPECT_LE(largest, d.Tolerance);
        }
    }
}

} // namespace
