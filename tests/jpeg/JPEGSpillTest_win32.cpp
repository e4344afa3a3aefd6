// A progressive JPEG whose coefficients are over libjpeg's share of memory decodes through a
// temporary file: the same pixels as decoded in memory, no file left whichever way the decode
// ends, and a file the system will not make is a failure of the system (forgotten, tried again).
// The shares are made small here so that a small picture spills; TMP names the folder the files
// go to, one of the test's own.
#include "jpeg/JPEGImage.h"
#include "platform/Exceptions.h"
#include "platform/MemoryBudget.h"
#include "platform/Stream.h"
#include "tests/jpeg/JpegWriter.h"
#include "tests/platform/GdiTestSupport.h"
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

constexpr TCoefficientMemory kSpilling { 0, 4096 };
constexpr uint32_t kWidth = 344, kHeight = 232;

// Photo-like samples (light that changes across the picture, fine noise), progressive, 4:2:0.
std::vector<uint8_t> ProgressivePicture()
{
    std::vector<uint8_t> samples(size_t { kWidth } * kHeight * 3);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x)
            for (uint32_t c = 0; c < 3; ++c) {
                const uint32_t noise = (x * 0x9E3779B1u ^ y * 0x85EBCA77u ^ c * 0xC2B2AE3Du) >> 27;
                samples[(size_t { y } * kWidth + x) * 3 + c]
                    = static_cast<uint8_t>((x * (c + 1) + y * (3 - c)) / 3 + noise);
            }
    jpegtest::TJpegOptions options;
    options.Quality = 90;
    options.Progressive = true;
    return jpegtest::EncodeJpeg(samples.data(), kWidth, kHeight, options);
}

// A folder of the test's own named by TMP while it lives; the files in it.
class TTemporaryFolder {
public:
    explicit TTemporaryFolder(bool exists = true)
    {
        wchar_t temp[MAX_PATH + 1] {};
        GetTempPathW(MAX_PATH + 1, temp);
        m_path = std::wstring(temp) + L"dt2vis-spill-" + std::to_wstring(GetCurrentProcessId());
        if (exists)
            CreateDirectoryW(m_path.c_str(), nullptr);
        m_hadTmp = GetEnvironmentVariableW(L"TMP", m_tmp, MAX_PATH) > 0;
        SetEnvironmentVariableW(L"TMP", m_path.c_str());
    }
    ~TTemporaryFolder()
    {
        SetEnvironmentVariableW(L"TMP", m_hadTmp ? m_tmp : nullptr);
        RemoveDirectoryW(m_path.c_str());
    }
    TTemporaryFolder(const TTemporaryFolder&) = delete;
    TTemporaryFolder& operator=(const TTemporaryFolder&) = delete;
    int Files() const
    {
        int files = 0;
        WIN32_FIND_DATAW found;
        const HANDLE search = FindFirstFileW((m_path + L"\\*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE)
            return 0;
        do
            files += (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
        while (FindNextFileW(search, &found));
        FindClose(search);
        return files;
    }

private:
    std::wstring m_path;
    wchar_t m_tmp[MAX_PATH] {};
    bool m_hadTmp = false;
};

void Load(TJPEGImage& image, const std::vector<uint8_t>& bytes, const TCoefficientMemory& shares = {})
{
    image.SetCoefficientMemory(shares);
    TMemoryStream stream(bytes);
    image.LoadFromStream(stream);
}

std::vector<uint8_t> BitsOf(TBitmap& bitmap)
{
    const auto* bits = static_cast<const uint8_t*>(bitmap.Bits());
    const size_t stride = (size_t(bitmap.GetWidth()) * bitmap.BitsPerPixel() + 31) / 32 * 4;
    return { bits, bits + stride * size_t(bitmap.GetHeight()) };
}

// Every way the picture is decoded: whole at its own size, at a DCT scale, a window at its own
// size.
TEST(JPEGSpill, DecodesThroughATemporaryFileTheSamePixelsAsInMemory)
{
    const std::vector<uint8_t> bytes = ProgressivePicture();
    const struct {
        const char* What;
        TDecodedPart Need;
    } cases[] = {
        { "whole", WholePart(kWidth, kHeight) },
        { "scaled", { { 0, 0, kWidth, kHeight }, kWidth / 4, kHeight / 4 } },
        { "window", { { 100, 60, 260, 180 }, 160, 120 } },
    };
    TTemporaryFolder folder;
    for (const auto& c : cases) {
        TJPEGImage inMemory, spilled;
        Load(inMemory, bytes);
        Load(spilled, bytes, kSpilling);
        const std::vector<uint8_t> expected = BitsOf(inMemory.Bitmap(24, c.Need));
        EXPECT_EQ(BitsOf(spilled.Bitmap(24, c.Need)), expected) << c.What;
        EXPECT_EQ(spilled.DecodedPart(), inMemory.DecodedPart()) << c.What;
        EXPECT_EQ(folder.Files(), 0) << c.What;
    }
}

// For a low-colour display a spilling decode reduces the colours in one pass (libjpeg's two-pass
// buffer cannot spill): 8 bits, at most 236 colours, near the full colour decode.
TEST(JPEGSpill, ALowColourDisplayGetsOnePassColoursNearTheFullColourDecode)
{
    const std::vector<uint8_t> bytes = ProgressivePicture();
    TTemporaryFolder folder;
    TJPEGImage full, spilled;
    Load(full, bytes);
    Load(spilled, bytes, kSpilling);
    const std::vector<uint8_t> colour = BitsOf(full.Bitmap(24));
    TBitmap& reduced = spilled.Bitmap(8);
    ASSERT_EQ(reduced.BitsPerPixel(), 8);
    PALETTEENTRY palette[256] {};
    const UINT colours = GetPaletteEntries(spilled.GetPalette(), 0, 256, palette);
    EXPECT_GT(colours, 100u);
    EXPECT_LE(colours, 236u);
    // Dithering moves each pixel by up to a step of the colour cube but keeps the colour of every
    // 8 x 8 block: the blocks' average colours are compared.
    const std::vector<uint8_t> indices = BitsOf(reduced);
    const size_t colourStride = (kWidth * 3 + 3) / 4 * 4, indexStride = (kWidth + 3) / 4 * 4;
    double difference = 0;
    for (uint32_t by = 0; by < kHeight / 8; ++by)
        for (uint32_t bx = 0; bx < kWidth / 8; ++bx) {
            int sums[3] = {};
            for (uint32_t y = by * 8; y < by * 8 + 8; ++y)
                for (uint32_t x = bx * 8; x < bx * 8 + 8; ++x) {
                    const PALETTEENTRY& p = palette[indices[y * indexStride + x]];
                    const uint8_t* want = &colour[y * colourStride + x * 3];
                    sums[0] += p.peBlue - want[0];
                    sums[1] += p.peGreen - want[1];
                    sums[2] += p.peRed - want[2];
                }
            for (const int sum : sums)
                difference += std::abs(sum) / 64.0;
        }
    const double mean = difference / (3.0 * (kWidth / 8) * (kHeight / 8));
    std::printf("one-pass colours: %u, mean difference of 8 x 8 blocks %.2f\n", colours, mean);
    EXPECT_LT(mean, 2.0); // measured 0.68
    EXPECT_EQ(folder.Files(), 0);
}

// The decoder's temporary file is gone when a decode is refused halfway (its scans over the work
// budget, after the file was made), and a folder where none can be made ends the decode as a
// failure of the system, which the same picture gets over once the folder is there.
TEST(JPEGSpill, NoTemporaryFileOutlivesItsDecodeAndOneThatCannotBeMadeIsRetried)
{
    {
        TTemporaryFolder folder;
        TJPEGImage image;
        Load(image, jpegtest::ScanBombJpeg(256, 128, 17), kSpilling);
        EXPECT_THROW(image.Bitmap(24), EInvalidGraphic);
        EXPECT_EQ(folder.Files(), 0);
    }
    TJPEGImage image;
    Load(image, ProgressivePicture(), kSpilling);
    {
        TTemporaryFolder missing(false);
        std::exception_ptr failure;
        try {
            image.Bitmap(24);
        } catch (...) {
            failure = std::current_exception();
        }
        ASSERT_TRUE(failure);
        EXPECT_TRUE(IsSystemFailure(failure));
        try {
            std::rethrow_exception(failure);
        } catch (const EOutOfResources& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Failed to create temporary file (", 0), 0u) << e.what();
        }
        EXPECT_EQ(image.DecodedBitmap(), nullptr);
    }
    TTemporaryFolder folder;
    EXPECT_EQ(image.Bitmap(24).GetWidth(), static_cast<int32_t>(kWidth));
    EXPECT_EQ(folder.Files(), 0);
}

// Spilled, every scan moves the whole of each component it names through the file: at most 10
// such passes (a file of one grey component: its DC scan and one scan per extra coefficient band),
// while in memory the same file passes over a small part of its coefficients and draws.
TEST(JPEGSpill, SpilledScansPassThroughTheFileAtMostTenTimes)
{
    const struct {
        int BandScans;
        bool Spills;
        bool Draws;
    } cases[] = { { 9, true, true }, { 10, true, false }, { 10, false, true } };
    TTemporaryFolder folder;
    for (const auto& c : cases) {
        TJPEGImage image;
        Load(image, jpegtest::ScanBombJpeg(256, 128, c.BandScans, 1), c.Spills ? kSpilling : TCoefficientMemory {});
        try {
            image.Bitmap(24);
            EXPECT_TRUE(c.Draws) << c.BandScans;
        } catch (const EInvalidGraphic& e) {
            EXPECT_FALSE(c.Draws) << c.BandScans;
            EXPECT_STREQ(e.what(),
                "The JPEG file's scans pass through its coefficients in a temporary file more than "
                "10 times.");
        }
        EXPECT_EQ(folder.Files(), 0);
    }
}

TRect StretchPlace(int32_t, int32_t, int32_t w, int32_t h)
{
    return { 0, 0, w, h };
}

// libjpeg addresses its temporary file with 32-bit longs here: coefficients of 2 GiB or more are
// refused at load, however small the picture is to be drawn; just under that, they load.
TEST(JPEGSpill, CoefficientsOfTwoGibibytesAreRefusedAtLoad)
{
    jpegtest::TJpegOptions progressive;
    progressive.Progressive = true;
    const std::vector<uint8_t> small = jpegtest::EncodeFlatJpeg(16, 16, 0x80, progressive);
    // 4:2:0 takes 3 bytes of coefficients a pixel: 26 000 square 1.89 GiB, 27 000 square 2.04 GiB.
    TJPEGImage under, over;
    under.SetDecodeTarget({ &StretchPlace, 200, 150 });
    over.SetDecodeTarget({ &StretchPlace, 200, 150 });
    TMemoryStream underBytes(jpegtest::DeclaringSize(small, 26000, 26000));
    EXPECT_NO_THROW(under.LoadFromStream(underBytes));
    TMemoryStream overBytes(jpegtest::DeclaringSize(small, 27000, 27000));
    try {
        over.LoadFromStream(overBytes);
        ADD_FAILURE() << "27 000 square loaded";
    } catch (const EInvalidGraphic& e) {
        EXPECT_STREQ(e.what(), SPictureTooLarge);
    }
}

} // namespace
