// The WebP picture class on its own: what it decodes against libwebp's plain decode, the first
// frame of an animation, and damaged files, which must leave the previous picture in place.
#include "webp/WebPImage.h"
#include "platform/CpuTier.h"
#include "platform/Exceptions.h"
#include "platform/MemoryBudget.h"
#include "platform/Picture.h"
#include "platform/Stream.h"
#include "png/pngimage.h"
#include "tests/DecodedPixel.h"
#include "tests/plugin/HugeWebP.h"
#include "tests/webp/WebPFixtures.h"
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

using namespace webptest;

namespace {

// Builds a new stream over the bytes for each load. What LoadFromStream raises passes straight
// through, and the EXPECT_THROW checks below count on that.
void Load(TWebPImage& image, const Bytes& file)
{
    TMemoryStream stream(file);
    image.LoadFromStream(stream);
}

// Every pixel that shows (alpha above 0) is libwebp's; fully transparent pixels show nothing, so
// their colour is free.
void ExpectPixelsOf(const TWebPImage& image, const TRgba& reference)
{
    ASSERT_EQ(image.GetWidth(), reference.Width);
    ASSERT_EQ(image.GetHeight(), reference.Height);
    int wrong = 0;
    for (int y = 0; y < reference.Height; ++y)
        for (int x = 0; x < reference.Width; ++x) {
            const auto got = DecodedPixel(image.Picture(), x, y);
            const uint8_t* want = reference.At(x, y);
            const bool same = got[3] == want[3] && (want[3] == 0 || std::memcmp(got.data(), want, 3) == 0);
            if (!same && wrong++ < 5)
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << int(got[0]) << " " << int(got[1]) << " "
                              << int(got[2]) << " " << int(got[3]) << " instead of " << int(want[0]) << " "
                              << int(want[1]) << " " << int(want[2]) << " " << int(want[3]);
        }
}

// Alpha decides three things at once: whether the drawing has transparent areas, whether the
// encoder is given alpha, and whether the loaded picture must report transparency.
struct TKind {
    const char* Name;
    TCoding Coding;
    bool Alpha;
};

// The names become part of the GoogleTest test names, so they must be unique and without spaces.
constexpr TKind kKinds[] = {
    { "LossyOpaque", TCoding::Lossy, false },
    { "LosslessOpaque", TCoding::Lossless, false },
    { "LossyWithAlpha", TCoding::Lossy, true },
    { "LosslessWithAlpha", TCoding::Lossless, true },
};

class WebPKind : public testing::TestWithParam<TKind> { };

TEST_P(WebPKind, DecodesLikeLibwebpAndKeepsAlphaOnlyWhenThereIsSome)
{
    const TKind& kind = GetParam();
    // An odd width makes the row padding matter. With alpha, columns 0 to 8 are transparent,
    // columns 27 to 36 opaque, and those between form the ramp, for example 17 * 510 / 37 = 234 at
    // column 26.
    const Bytes file = Encode(Drawing(37, 22, kind.Alpha), kind.Coding, kind.Alpha);
    TWebPImage image;
    EXPECT_TRUE(image.GetEmpty());
    Load(image, file);
    EXPECT_FALSE(image.GetEmpty());
    EXPECT_FALSE(image.Animated());
    EXPECT_EQ(image.GetTransparent(), kind.Alpha);
    // A transparent picture draws through the PNG blending, an opaque one as a bitmap.
    EXPECT_EQ(dynamic_cast<TPNGObject*>(image.Picture()) != nullptr
            && static_cast<TPNGObject*>(image.Picture())->TransparencyKind() == TTransparencyKind::PerPixel,
        kind.Alpha);
    ExpectPixelsOf(image, ReferenceDecode(file));

    // Saving writes back the bytes kept from the load and encodes nothing, so the result must
    // equal the file exactly, for lossy pictures too.
    TMemoryStream saved;
    image.SaveToStream(saved);
    EXPECT_EQ(saved.Data(), file);
    EXPECT_THROW(image.SetWidth(3), EInvalidGraphicOperation);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WebPKind, testing::ValuesIn(kKinds), [](const auto& info) { return std::string(info.param.Name); });

// The rows of a transparent picture are split by a vector loop that finishes each row with the
// plain one: every width, in both, gives libwebp's pixels.
TEST(WebP, EveryWidthSplitsAlikeInEveryTier)
{
    // The vector loop takes four pixels while at least six remain. Widths 2 to 5 therefore use the
    // plain loop alone, width 6 takes one step and leaves two pixels, width 9 leaves five, and
    // width 14 takes three steps and leaves two. Width 2 is the smallest possible, because Drawing
    // divides by width - 1.
    for (const TCpuTier tier : { TCpuTier::Scalar, TCpuTier::Avx2 }) {
        ForceCpuTier(tier);
        for (int width = 2; width <= 14; ++width) {
            SCOPED_TRACE(std::string(CpuTierName(tier)) + ", width " + std::to_string(width));
            const Bytes file = Encode(Drawing(width, 3, true), TCoding::Lossless, true);
            TWebPImage image;
            Load(image, file);
            ExpectPixelsOf(image, ReferenceDecode(file));
        }
    }
    ForceCpuTier(TCpuTier::Avx2);
}

TEST(WebP, AnAnimationShowsItsFirstFrame)
{
    // The second frame is opaque and has inverted colours, so showing it instead of the first
    // would fail both the transparency check and the pixel check. The encoding is lossless, so the
    // drawing itself serves as the reference.
    const TRgba first = Drawing(30, 20, true), second = Drawing(30, 20, false, true);
    TWebPImage image;
    Load(image, EncodeAnimation({ first, second }));
    EXPECT_TRUE(image.Animated());
    EXPECT_TRUE(image.GetTransparent());
    ExpectPixelsOf(image, first);
}

TEST(WebP, AFlaggedAlphaThatIsAllOpaqueDrawsAsABitmap)
{
    TWebPImage image;
    // The encoder is given an alpha channel in which every value is 255. On the decoder's alpha
    // path the AND of all alphas then stays 255, which PictureOf reports as no transparency.
    Load(image, Encode(Drawing(16, 16, false), TCoding::Lossless, true));
    EXPECT_FALSE(image.GetTransparent());
}

// Where None and Tile (their first copy) put a picture, and where Center does (each halving
// truncated toward zero, as the plugin's).
TRect AtOrigin(int32_t gw, int32_t gh, int32_t, int32_t)
{
    return { 0, 0, gw, gh };
}
TRect Centred(int32_t gw, int32_t gh, int32_t W, int32_t H)
{
    const int32_t x = (W - gw) / 2, y = (H - gh) / 2;
    return { x, y, x + gw, y + gh };
}

// A picture of which a frame shows only a part at its own size is decoded only around that part
// (lossless exactly that part; lossy from an even start, a pixel beyond each side, where its
// upsampler would take the crop's edge for the picture's), and every pixel of the part is the
// whole decode's own. Only a target that shows no more than the part is served by it.
TEST_P(WebPKind, APartShownAtItsOwnSizeIsDecodedAloneWithTheWholeDecodesPixels)
{
    const TKind& kind = GetParam();
    constexpr int32_t gw = 100, gh = 70;
    const Bytes file = Encode(Drawing(gw, gh, kind.Alpha), kind.Coding, kind.Alpha);
    TWebPImage whole;
    Load(whole, file);
    struct TCase {
        const char* Name;
        TDecodeTarget Target;
    };
    const TCase cases[] = {
        { "None", { &AtOrigin, 41, 29 } },
        { "Tile, every column", { &AtOrigin, 1000, 50 } },
        { "Center at 28,19", { &Centred, 43, 31 } },
        { "Center at 25,15", { &Centred, 50, 40 } },
        { "Center at 44,31", { &Centred, 11, 7 } },
    };
    const int32_t margin = kind.Coding == TCoding::Lossy ? 2 : 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TWebPImage image;
        image.SetDecodeTarget(c.Target);
        Load(image, file);
        ASSERT_EQ(image.GetWidth(), gw);
        const TRect need = PartToDecode(c.Target, gw, gh).Window;
        const TDecodedPart& part = image.DecodedPart();
        const TRect& have = part.Window;
        EXPECT_TRUE(
            have.Left <= need.Left && have.Top <= need.Top && have.Right >= need.Right && have.Bottom >= need.Bottom);
        EXPECT_TRUE(have.Left >= need.Left - margin && have.Top >= need.Top - margin
            && have.Right <= need.Right + margin / 2 && have.Bottom <= need.Bottom + margin / 2);
        ASSERT_EQ(image.Picture()->GetWidth(), have.Width());
        ASSERT_EQ(image.Picture()->GetHeight(), have.Height());
        EXPECT_EQ(part.Width, have.Width());
        int wrong = 0;
        for (int32_t y = need.Top; y < need.Bottom; ++y)
            for (int32_t x = need.Left; x < need.Right; ++x) {
                const auto got = DecodedPixel(image.Picture(), x - have.Left, y - have.Top);
                const auto want = DecodedPixel(whole.Picture(), x, y);
                if (got != want && wrong++ < 5)
                    ADD_FAILURE() << "pixel " << x << "," << y << ": " << int(got[0]) << " " << int(got[1]) << " "
                                  << int(got[2]) << " " << int(got[3]) << " instead of " << int(want[0]) << " "
                                  << int(want[1]) << " " << int(want[2]) << " " << int(want[3]);
            }
        EXPECT_EQ(wrong, 0);
        EXPECT_TRUE(image.ServesTarget(c.Target));
        EXPECT_FALSE(image.ServesTarget({ &Centred, gw - 1, gh - 1 }));
        EXPECT_FALSE(image.ServesTarget({}));
    }
}

class WebPDamage : public testing::TestWithParam<TWebPDamage> { };

// The numbers are those of TWebPDamage::Source, with 3 handled by the default. Each call encodes
// afresh, so the caller may damage the result freely.
Bytes SourceOf(int source)
{
    switch (source) {
    case 0:
        return Encode(Drawing(40, 24, false), TCoding::Lossy, false);
    case 1:
        return Encode(Drawing(40, 24, true), TCoding::Lossless, true);
    case 2:
        return Encode(Drawing(40, 24, true), TCoding::Lossy, true);
    default:
        return EncodeAnimation({ Drawing(40, 24, true), Drawing(40, 24, false, true) });
    }
}

TEST_P(WebPDamage, RaisesOnLoadAndKeepsThePreviousPicture)
{
    // The size 9 × 7 differs from the 40 × 24 of the damaged files, so a size taken over from a
    // failed load would show.
    const Bytes previous = Encode(Drawing(9, 7, true), TCoding::Lossless, true);
    TWebPImage image;
    Load(image, previous);
    Bytes file = SourceOf(GetParam().Source);
    GetParam().Apply(file);
    // LoadFromStream assigns its members only after Decode has returned, so an exception leaves
    // size, picture and file bytes as they were. The checks below hold it to that order.
    EXPECT_THROW(Load(image, file), EInvalidGraphic);
    EXPECT_EQ(image.GetWidth(), 9);
    EXPECT_EQ(image.GetHeight(), 7);
    TMemoryStream saved;
    image.SaveToStream(saved);
    EXPECT_EQ(saved.Data(), previous);
}

INSTANTIATE_TEST_SUITE_P(
    Files, WebPDamage, testing::ValuesIn(Damages()), [](const auto& info) { return std::string(info.param.Name); });

TEST(WebP, EveryCutOfAFileIsRefused)
{
    // The step samples about fifty lengths instead of all: a file of 500 bytes is cut at 0, 11, 22
    // and so on up to 495. Below 12 bytes the container check finds no WebP header; from there on
    // the size in the RIFF header exceeds what is left.
    for (const Bytes& whole : { SourceOf(0), SourceOf(1), SourceOf(2), SourceOf(3) })
        for (size_t keep = 0; keep < whole.size(); keep += 1 + whole.size() / 50) {
            const Bytes cut(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(keep));
            TWebPImage image;
            EXPECT_THROW(Load(image, cut), EInvalidGraphic) << keep << " of " << whole.size();
            EXPECT_TRUE(image.GetEmpty());
        }
}

// Sets a three-byte (canvas) or fourteen-bit (lossy frame) side to a huge value.
void SetCanvasSides(Bytes& file, uint32_t side)
{
    // In the VP8X payload four bytes precede the width and then the height, each stored less one
    // in three little-endian bytes. 16000 becomes 15999, or 7F 3E 00. The third byte is always
    // cleared, so side must not exceed 65536.
    const size_t header = FindChunk(file, "VP8X") + 8;
    for (size_t at : { header + 4, header + 7 }) {
        file[at] = static_cast<uint8_t>((side - 1) & 0xFF);
        file[at + 1] = static_cast<uint8_t>((side - 1) >> 8);
        file[at + 2] = 0;
    }
}
// The sides follow the three-byte frame tag and the three-byte start code. Each shares its 16 bits
// with two scaling bits at the top, so side must stay below 16384 to leave those clear; 16383 is
// written as FF 3F.
void SetLossyFrameSides(Bytes& file, uint32_t side)
{
    const size_t frame = FindChunk(file, "VP8 ") + 8;
    for (size_t at : { frame + 6, frame + 8 }) {
        file[at] = static_cast<uint8_t>(side & 0xFF);
        file[at + 1] = static_cast<uint8_t>(side >> 8);
    }
}

TEST(WebP, APictureBeyondTheMemoryBudgetIsRefusedBeforeDecoding)
{
    struct TCase {
        const char* Name;
        int Source;
        void (*Enlarge)(Bytes&);
    };
    const TCase cases[] = {
        // 16000 × 16000: each of the animation's two canvases alone would take 1 GB.
        { "animation canvas", 3, [](Bytes& b) { SetCanvasSides(b, 16000); } },
        // 16383 × 16383 at three bytes a pixel: 768 MB.
        { "lossy frame", 0, [](Bytes& b) { SetLossyFrameSides(b, 16383); } },
    };
    for (const TCase& c : cases) {
        Bytes file = SourceOf(c.Source);
        c.Enlarge(file);
        TWebPImage image;
        try {
            Load(image, file);
            ADD_FAILURE() << c.Name << ": no exception";
        } catch (const EInvalidGraphic& e) {
            EXPECT_STREQ(e.what(), SPictureTooLarge) << c.Name;
        }
    }
}

// libwebp decodes a lossless picture, and a lossy picture's alpha, through a window of about two
// million pixels that slides down the picture. Pictures past it, narrow (the window spans
// thousands of rows) and wide, whose copies reach a million pixels back: whole, every pixel is the
// picture's own; drawn smaller, the alpha (whose rescaler takes rows in up to one output row late)
// stays within a few levels of the area average of the picture's alpha.
TEST(WebP, PicturesPastTheDecodersWindowDecodeToTheirOwnPixels)
{
    struct TCase {
        const char* Name;
        uint32_t Width, Height;
        bool Lossless;
        int32_t DrawnWidth, DrawnHeight; // 0: whole
    };
    const TCase cases[] = {
        { "lossless narrow", 200, 16383, true, 0, 0 },
        { "lossless wide", 16383, 200, true, 0, 0 },
        { "lossy narrow", 300, 16383, false, 0, 0 },
        { "lossy narrow drawn smaller", 300, 16383, false, 60, 100 },
    };
    const std::string path = testing::TempDir() + "window.webp";
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_TRUE(c.Lossless ? hugewebp::WriteHugeLosslessWebP(path, c.Width, c.Height)
                               : hugewebp::WriteHugeLossyWebP(path, c.Width, c.Height));
        Bytes file;
        {
            FILE* in = std::fopen(path.c_str(), "rb");
            ASSERT_NE(in, nullptr);
            for (int ch = std::fgetc(in); ch != EOF; ch = std::fgetc(in))
                file.push_back(static_cast<uint8_t>(ch));
            std::fclose(in);
        }
        std::remove(path.c_str());
        TWebPImage image;
        if (c.DrawnWidth)
            image.SetDecodeTarget({ [](int32_t, int32_t, int32_t W, int32_t H) {
                                       return TRect { 0, 0, W, H };
                                   },
                c.DrawnWidth, c.DrawnHeight });
        Load(image, file);
        ASSERT_EQ(image.GetWidth(), int32_t(c.Width));
        // Drawn smaller, the lossy picture is held at up to twice the drawn size.
        const int32_t width = image.Picture()->GetWidth(), height = image.Picture()->GetHeight();
        EXPECT_EQ(width, c.DrawnWidth ? 2 * c.DrawnWidth : int32_t(c.Width));
        int wrong = 0, largest = 0;
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                const auto got = DecodedPixel(image.Picture(), x, y);
                if (c.DrawnWidth) {
                    const uint32_t x0 = uint32_t(x) * c.Width / uint32_t(width);
                    const uint32_t x1 = uint32_t(x + 1) * c.Width / uint32_t(width);
                    const uint32_t y0 = uint32_t(y) * c.Height / uint32_t(height);
                    const uint32_t y1 = uint32_t(y + 1) * c.Height / uint32_t(height);
                    uint64_t sum = 0;
                    for (uint32_t sy = y0; sy < y1; ++sy)
                        for (uint32_t sx = x0; sx < x1; ++sx)
                            sum += hugewebp::LossyAlpha(sx, sy, c.Width);
                    const auto mean = static_cast<int>((sum + (x1 - x0) * (y1 - y0) / 2) / ((x1 - x0) * (y1 - y0)));
                    largest = std::max(largest, std::abs(got[3] - mean));
                    continue;
                }
                if (c.Lossless) {
                    const hugewebp::TPixel p = hugewebp::LosslessPixel(uint32_t(x), uint32_t(y), c.Width);
                    wrong += got[0] != p.Red || got[1] != p.Green || got[2] != p.Blue || got[3] != p.Alpha;
                } else {
                    wrong += got[3] != hugewebp::LossyAlpha(uint32_t(x), uint32_t(y), c.Width);
                }
            }
        EXPECT_EQ(wrong, 0);
        std::printf("%s: alpha at most %d from the area average\n", c.Name, largest);
        // Measured: 14 (the rescaler weighs the pixels that a bin's edge cuts; the average here
        // takes them whole or not at all); rows lost from the window give far more.
        EXPECT_LE(largest, 24);
    }
}

#ifdef _WIN32
// The file is read through the graphic's own LoadFromFile, which denies writing to others: a file
// that someone holds open for writing cannot be read half-written.
TEST(WebP, AFileOpenForWritingIsNotRead)
{
    const std::string name = "writing.webp";
    const Bytes file = Encode(Drawing(8, 8, false), TCoding::Lossless, false);
    FILE* out = std::fopen(name.c_str(), "wb");
    std::fwrite(file.data(), 1, file.size(), out);
    std::fclose(out);
    HANDLE writer = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    TWebPImage image;
    EXPECT_THROW(image.LoadFromFile(name), EFOpenError);
    CloseHandle(writer);
    image.LoadFromFile(name);
    EXPECT_EQ(image.GetWidth(), 8);
    DeleteFileA(name.c_str());
}
#endif

TEST(WebP, ModuleRegistersItsExtensionAndRemovesIt)
{
    TPicture::ReleaseFileFormats();
    const size_t before = TPicture::FileFormats().size();
    WebPModuleInitialize();
    const std::vector<TFileFormat> formats = TPicture::FileFormats();
    // Stops the test if nothing was added, since back() on an empty list is undefined.
    ASSERT_EQ(formats.size(), before + 1);
    EXPECT_EQ(formats.back().Extension, "webp");
    EXPECT_EQ(formats.back().Description, "WebP Image File");
    // The lookup must ignore case: the extension was registered in lower case.
    EXPECT_NE(TPicture::FindGraphicClass("WEBP"), nullptr);
    WebPModuleFinalize();
    EXPECT_EQ(TPicture::FindGraphicClass("webp"), nullptr);
    TPicture::ReleaseFileFormats();
}

} // namespace
