// The JPEG picture over libjpeg: fixtures are encoded by libjpeg in the test.
#include "platform/Exceptions.h"
#include "platform/JPEGImage.h"
#include "platform/Picture.h"
#include "platform/Stream.h"
#include "tests/platform/GdiTestSupport.h"
#include "tests/platform/JpegWriter.h"
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>

namespace {

// Four flat 16 x 16 blocks (red, green / blue, white), so the coded colours come back nearly exact.
constexpr int kSide = 32;
constexpr TPixel kBlocks[4] = { 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF };

// The index is row times two plus column: (20, 5) lies right of the middle and above it, giving 0
// * 2 + 1, the green block. The encoder and the expected colours both come from here, so they
// cannot drift apart.
TPixel BlockAt(int x, int y)
{
    return kBlocks[(y >= kSide / 2) * 2 + (x >= kSide / 2)];
}

// The defaults describe a baseline RGB file, so EncodeJPEG({}) gives one and a test names only
// what differs.
struct TEncoding {
    J_COLOR_SPACE Space = JCS_RGB;
    bool Progressive = false;
};

// Fills one interleaved sample buffer from BlockAt, with one, three or four bytes per pixel as the
// colour space needs, and hands it to the shared encoder.
std::vector<uint8_t> EncodeJPEG(const TEncoding& e)
{
    const int components = jpegtest::ComponentsOf(e.Space);
    // The first factor is a size_t, so the whole product is computed in that type. For CMYK it is
    // 32 * 32 * 4 = 4096 bytes.
    std::vector<uint8_t> samples(size_t { kSide } * kSide * components);
    for (int y = 0; y < kSide; ++y) {
        uint8_t* row = &samples[size_t(y) * kSide * components];
        for (int x = 0; x < kSide; ++x) {
            const TPixel p = BlockAt(x, y);
            const uint8_t r = p >> 16, g = (p >> 8) & 0xFF, b = p & 0xFF;
            uint8_t* out = &row[x * components];
            if (components == 1) {
                // Integer luma, truncated: red gives 255 * 30 / 100 = 76, green 150, blue 28 and
                // white 255. ExpectBlocks repeats this formula for grey files, so the two must
                // change together.
                out[0] = static_cast<uint8_t>((r * 30 + g * 59 + b * 11) / 100);
            } else if (components == 3) {
                out[0] = r, out[1] = g, out[2] = b;
            } else {
                // Inverted CMYK, as Adobe writes it: full channels with no black.
                out[0] = r, out[1] = g, out[2] = b, out[3] = 255;
            }
        }
    }
    jpegtest::TJpegOptions options;
    options.Space = e.Space;
    // A high quality keeps the coding loss small enough for the tolerance of 6 that the drawing
    // tests allow.
    options.Quality = 95;
    options.Progressive = e.Progressive;
    return jpegtest::EncodeJpeg(samples.data(), kSide, kSide, options);
}

void Load(TJPEGImage& image, const std::vector<uint8_t>& bytes)
{
    TMemoryStream stream(bytes);
    image.LoadFromStream(stream);
}

// Compares the three low bytes one by one and ignores the top byte. The casts to int let a
// difference go negative before abs. With tolerance 6, 0xFF0000 and 0xFA0305 differ by 5, 3 and 5
// and so match.
bool Near(TPixel a, TPixel b, int tolerance)
{
    for (int shift = 0; shift < 24; shift += 8)
        if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > tolerance)
            return false;
    return true;
}

// Compares the middle of each block, away from the edges where coding blurs.
void ExpectBlocks(const TSurface& surface, int scale, int tolerance, bool grey = false)
{
    for (int by = 0; by < 2; ++by) {
        for (int bx = 0; bx < 2; ++bx) {
            // The scale is that of the drawing on the surface. At scale 1 the sampled coordinates
            // are 8 and 24, at scale 2 they are 16 and 48.
            const int x = (bx * 16 + 8) * scale;
            const int y = (by * 16 + 8) * scale;
            // Takes the colour at the block's top-left corner in unscaled picture coordinates; the
            // block is flat, so this is also the colour expected in its middle.
            TPixel expected = BlockAt(bx * 16, by * 16);
            if (grey) {
                const int r = expected >> 16, g = (expected >> 8) & 0xFF, b = expected & 0xFF;
                const int v = (r * 30 + g * 59 + b * 11) / 100;
                expected = (v << 16) | (v << 8) | v;
            }
            EXPECT_TRUE(Near(surface.At(x, y), expected, tolerance))
                << std::hex << surface.At(x, y) << " at " << std::dec << x << "," << y;
        }
    }
}

// Grey tells ExpectBlocks to expect the luma of each block instead of its colour.
struct TKind {
    const char* Name;
    TEncoding Encoding;
    bool Grey;
};

// The names end up in the test names, so they must be unique and hold no spaces or punctuation.
// SurvivesDamagedFiles goes through this table too, so a kind added here is also tested with
// damage.
constexpr TKind kKinds[] = {
    { "Baseline", { JCS_RGB, false }, false },
    { "Progressive", { JCS_RGB, true }, false },
    { "Greyscale", { JCS_GRAYSCALE, false }, true },
    { "AdobeCMYK", { JCS_CMYK, false }, false },
};

class JPEGKind : public testing::TestWithParam<TKind> { };

// Loading reads only as much as gives the size; the pixels are decoded by the first draw. The test
// therefore expects no bitmap after the load, one after the first draw, and the same one after the
// second.
TEST_P(JPEGKind, DecodesOnFirstDrawAndStretches)
{
    TJPEGImage image;
    Load(image, EncodeJPEG(GetParam().Encoding));
    EXPECT_EQ(image.GetWidth(), kSide);
    EXPECT_EQ(image.GetHeight(), kSide);
    EXPECT_EQ(image.DecodedBitmap(), nullptr);

    TSurface surface(kSide * 2, kSide * 2);
    surface.Canvas().StretchDraw({ 0, 0, kSide * 2, kSide * 2 }, &image);
    // An ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(image.DecodedBitmap(), nullptr);
    EXPECT_EQ(image.DecodedBitmap()->BitsPerPixel(), 24);
    // Scale 2, since the 32-pixel picture was stretched over 64 pixels.
    ExpectBlocks(surface, 2, 6, GetParam().Grey);
    // The bitmap is kept.
    TBitmap* decoded = image.DecodedBitmap();
    surface.Canvas().Draw(0, 0, &image);
    EXPECT_EQ(image.DecodedBitmap(), decoded);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, JPEGKind, testing::ValuesIn(kKinds), [](const auto& info) { return std::string(info.param.Name); });

// Asks for the bitmap at a given display depth instead of letting a draw choose it. At 8 bits the
// picture must come with a palette, while at 16 it must stay at 24 bits without one.
TEST(JPEG, ALowColourDisplayGetsEightBitsWithAtMost236Colours)
{
    TJPEGImage image;
    Load(image, EncodeJPEG({}));
    TBitmap& bitmap = image.Bitmap(8);
    EXPECT_EQ(bitmap.BitsPerPixel(), 8);
    ASSERT_NE(image.GetPalette(), nullptr);
    // With no buffer and a count of zero, GetPaletteEntries returns the number of entries in the
    // palette.
    const UINT colours = GetPaletteEntries(image.GetPalette(), 0, 0, nullptr);
    // The picture has four distinct block colours, so a palette with fewer entries could not show
    // it.
    EXPECT_GE(colours, 4u);
    EXPECT_LE(colours, 236u);
    TSurface surface(kSide, kSide);
    surface.Canvas().Draw(0, 0, &image);
    // The tolerance is 24 instead of 6, because the colours now pass through a limited palette on
    // top of the JPEG coding.
    ExpectBlocks(surface, 1, 24);

    TJPEGImage deep;
    Load(deep, EncodeJPEG({}));
    EXPECT_EQ(deep.Bitmap(16).BitsPerPixel(), 24);
    EXPECT_EQ(deep.GetPalette(), nullptr);
}

// Saving must give back the loaded bytes exactly, which a second encoding would not, as JPEG
// coding loses detail. The size belongs to the file, so setting a width raises.
TEST(JPEG, SavesTheFileItReadAndKeepsItsSize)
{
    const std::vector<uint8_t> bytes = EncodeJPEG({});
    TJPEGImage image;
    EXPECT_TRUE(image.GetEmpty());
    Load(image, bytes);
    TMemoryStream saved;
    image.SaveToStream(saved);
    EXPECT_EQ(saved.Data(), bytes);
    EXPECT_THROW(image.SetWidth(3), EInvalidGraphicOperation);
}

// Offsets into a baseline file from libjpeg: SOI, then APP0 (JFIF) at 2.
size_t FindMarker(const std::vector<uint8_t>& b, uint8_t marker)
{
    // Writing the bound as i + 1 keeps the loop from reading past the end and lets it do nothing
    // for an empty vector. The first match wins.
    for (size_t i = 0; i + 1 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == marker)
            return i;
    // The size stands for "not found". The callers here use the result as an index or an offset,
    // so they ask only for markers that their file has.
    return b.size();
}

// Each entry changes a fresh baseline file in place. The end marker is the last two bytes, so
// cutting them leaves the scan whole. NoFrame turns the frame header's marker (0xC0) into a
// comment's (0xFE), so a reader skips the segment and meets the scan without a frame.
const TFileDamage kDamages[] = {
    { "Empty", [](std::vector<uint8_t>& b) { b.clear(); } },
    { "NotAJPEG", [](std::vector<uint8_t>& b) { b[0] = 'B', b[1] = 'M'; } },
    { "TruncatedHeader", [](std::vector<uint8_t>& b) { b.resize(40); } },
    { "TruncatedScan", [](std::vector<uint8_t>& b) { b.resize(FindMarker(b, 0xDA) + 40); } },
    { "NoEndMarker", [](std::vector<uint8_t>& b) { b.resize(b.size() - 2); } },
    { "ZeroWidth",
        [](std::vector<uint8_t>& b) {
            // After the frame header's two marker bytes come the length (2 bytes), the precision
            // (1) and the height (2), so the width is at offsets 7 and 8.
            const size_t sof = FindMarker(b, 0xC0);
            b[sof + 7] = b[sof + 8] = 0;
        } },
    { "NoFrame", [](std::vector<uint8_t>& b) { b[FindMarker(b, 0xC0) + 1] = 0xFE; } },
};

class JPEGDamage : public testing::TestWithParam<TFileDamage> { };

// Loads a good picture, then a damaged one into the same object. The failed load must leave the
// first in place, which the saved bytes show.
TEST_P(JPEGDamage, RaisesOnLoadAndKeepsThePreviousPicture)
{
    TJPEGImage image;
    // A greyscale file, so its bytes differ from those of the colour file being damaged and the
    // last comparison can tell which of them was kept.
    std::vector<uint8_t> small = EncodeJPEG({ JCS_GRAYSCALE });
    Load(image, small);
    std::vector<uint8_t> bytes = EncodeJPEG({});
    GetParam().Apply(bytes);
    try {
        Load(image, bytes);
        FAIL() << "no exception";
    } catch (const EInvalidGraphic& e) {
        EXPECT_GT(std::strlen(e.what()), 0u);
    }
    TMemoryStream saved;
    image.SaveToStream(saved);
    EXPECT_EQ(saved.Data(), small);
}

INSTANTIATE_TEST_SUITE_P(
    Files, JPEGDamage, testing::ValuesIn(kDamages), [](const auto& info) { return std::string(info.param.Name); });

// The load stands outside the try, so it must accept the file: the headers before the first scan
// and the end marker are intact. Only the draw may raise, and then no half-decoded bitmap may be
// kept.
TEST(JPEG, DamagedScanDataDecodesOrRaisesButNeverCrashes)
{
    std::vector<uint8_t> bytes = EncodeJPEG({ JCS_RGB, true });
    const size_t scan = FindMarker(bytes, 0xDA);
    // Overwrite the middle of the coded data, keeping the end marker.
    for (size_t i = scan + 20; i < bytes.size() - 10; i += 3)
        bytes[i] = static_cast<uint8_t>(i * 7);
    TJPEGImage image;
    Load(image, bytes);
    TSurface surface(kSide, kSide);
    try {
        surface.Canvas().Draw(0, 0, &image);
    } catch (const EInvalidGraphic&) {
        EXPECT_EQ(image.DecodedBitmap(), nullptr);
    }
}

// The registry is static, so it is released first to start from the four platform formats. The
// module's four follow them at indexes 4 to 7, and finalizing must take out just those.
TEST(JPEG, ModuleRegistersItsFourExtensionsAndRemovesThem)
{
    TPicture::ReleaseFileFormats();
    JPEGModuleInitialize();
    const std::vector<TFileFormat> formats = TPicture::FileFormats();
    ASSERT_EQ(formats.size(), 8u);
    EXPECT_EQ(formats[4].Extension, "jpeg");
    EXPECT_EQ(formats[5].Extension, "jpg");
    EXPECT_EQ(formats[5].Description, "JPEG Image File");
    EXPECT_EQ(formats[6].Extension, "jfif");
    EXPECT_EQ(formats[7].Extension, "jpe");
    EXPECT_EQ(formats[7].Description, "JPEG Image File");

    const std::vector<uint8_t> bytes = EncodeJPEG({});
    for (const char* name : { "photo.JPG", "photo.jpeg", "photo.jfif", "photo.JPE" }) {
        // The stream is a temporary that closes the file at the end of this statement, before the
        // picture opens it. The mixed case of the names shows that extensions are matched without
        // regard to case.
        std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        TPicture picture;
        picture.LoadFromFile(name);
        EXPECT_NE(dynamic_cast<TJPEGImage*>(picture.Graphic()), nullptr) << name;
    }
    JPEGModuleFinalize();
    EXPECT_EQ(TPicture::FileFormats().size(), 4u);
    EXPECT_EQ(TPicture::FindGraphicClass("jpg"), nullptr);
    TPicture::ReleaseFileFormats();
}

TEST(JPEG, SurvivesDamagedFiles)
{
    for (const TKind& kind : kKinds)
        EXPECT_GT(LoadDamagedCopies<TJPEGImage>(EncodeJPEG(kind.Encoding), 200, 5), 0) << kind.Name;
}

// The count is taken once the surface exists, and each image is destroyed before the second count,
// so any difference is an object the picture failed to release.
TEST(JPEG, ReleasesEveryGdiObject)
{
    const std::vector<uint8_t> good = EncodeJPEG({});
    std::vector<uint8_t> bad = good;
    bad.resize(bad.size() / 2);
    TSurface surface(kSide, kSide);
    const long before = FreeGdiHandles();
    for (int i = 0; i < 3; ++i) {
        // One depth decodes with a palette and the other without, so the release of both kinds of
        // bitmap is covered.
        for (int depth : { 8, 24 }) {
            TJPEGImage image;
            Load(image, good);
            image.Bitmap(depth);
            surface.Canvas().StretchDraw({ 0, 0, 10, 10 }, &image);
            // The load fails while the image holds a decoded bitmap, so the failure path is
            // counted as well.
            EXPECT_THROW(Load(image, bad), EInvalidGraphic);
        }
    }
    EXPECT_EQ(FreeGdiHandles(), before);
}

} // namespace

TEST(JPEG, AStrayByteBetweenSegmentsStillLoads)
{
    // libjpeg steps over it with a warning; the end marker is still there.
    std::vector<uint8_t> bytes = EncodeJPEG({});
    // The byte lands right before the first quantization table's marker, which is between two
    // segments and not inside one.
    bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(FindMarker(bytes, 0xDB)), 0x00);
    TJPEGImage image;
    Load(image, bytes);
    TSurface surface(kSide, kSide);
    surface.Canvas().Draw(0, 0, &image);
    ASSERT_NE(image.DecodedBitmap(), nullptr);
    // The picture itself, not just a bitmap: the four blocks that were encoded.
    ExpectBlocks(surface, 1, 6);
}

// A file of many scans that each pass over the whole picture for a few bytes is refused when its
// scans exceed the budget (100 scans, 16 passes over the coefficients), before the scan that
// goes over is decoded; every file within both loads, and the picture shows as its scans say.
TEST(JPEG, ScansBeyondTheWorkBudgetAreRefusedAtTheFirstDraw)
{
    // Scans leaves out one further scan in the file, as the labels show: 100 gives the 101-scan
    // case just over the limit, 98 the 99-scan case within it. When Last is 63 a scan reads nearly
    // all 64 coefficients, so the limit on passes is reached long before the 101st scan; when Last
    // is 1 the limit on scans comes first.
    const struct {
        const char* What;
        int Scans;
        uint8_t Last; // coefficient
        const char* Refusal; // null: draws
    } cases[] = {
        { "20 000 scans", 20000, 63, "The JPEG file's scans read its coefficients more than 16 times over." },
        { "20 000 scans of one coefficient", 20000, 1, "The JPEG file has more than 100 scans." },
        { "101 scans of one coefficient", 100, 1, "The JPEG file has more than 100 scans." },
        { "99 scans of one coefficient", 98, 1, nullptr },
        { "17 passes", 17, 63, "The JPEG file's scans read its coefficients more than 16 times over." },
        { "15 passes", 15, 63, nullptr },
    };
    for (const auto& c : cases) {
        TJPEGImage image;
        // The load is outside the try: every case must load, and the budget is applied only at the
        // draw.
        Load(image, jpegtest::ScanBombJpeg(256, 128, c.Scans, c.Last));
        TSurface surface(8, 8);
        try {
            surface.Canvas().StretchDraw({ 0, 0, 8, 8 }, &image);
            // Reached only when the draw succeeded, so it fails for a case that names a refusal.
            EXPECT_EQ(c.Refusal, nullptr) << c.What;
            EXPECT_EQ(surface.At(4, 4) & 0xFFFFFF, 0x808080u) << c.What; // every coefficient but DC is 0
        } catch (const EInvalidGraphic& e) {
            EXPECT_STREQ(e.what(), c.Refusal) << c.What;
        }
        // A bitmap is kept exactly when the draw was not refused.
        EXPECT_EQ(image.DecodedBitmap() != nullptr, c.Refusal == nullptr) << c.What;
    }
}
