// The AVIF picture class on its own: what it decodes against avifdec's decode and against the
// pictures the files were made from, the rotation and mirroring, the first frame of a sequence,
// and damaged files, which must leave the previous picture in place.
#include "avif/AVIFImage.h"
#include "platform/Exceptions.h"
#include "platform/MemoryBudget.h"
#include "platform/Picture.h"
#include "platform/Stream.h"
#include "png/pngimage.h"
#include "tests/DecodedPixel.h"
#include "tests/avif/AVIFFixtures.h"
#include <array>
#include <gtest/gtest.h>

using namespace aviftest;

namespace {

void Load(TAVIFImage& image, const Bytes& file)
{
    TMemoryStream stream(file);
    image.LoadFromStream(stream);
}

// The largest difference of any channel over the pixels that show (alpha above 0 in the
// reference or the decode); a fully transparent pixel's colour is free.
int LargestDifference(const TAVIFImage& image, const TRgba& reference)
{
    EXPECT_EQ(image.GetWidth(), reference.Width);
    EXPECT_EQ(image.GetHeight(), reference.Height);
    if (image.GetWidth() != reference.Width || image.GetHeight() != reference.Height)
        return 256;
    int largest = 0;
    for (int y = 0; y < reference.Height; ++y)
        for (int x = 0; x < reference.Width; ++x) {
            const auto got = DecodedPixel(image.Picture(), x, y);
            const uint8_t* want = reference.At(x, y);
            largest = std::max(largest, std::abs(got[3] - want[3]));
            if (got[3] != 0 || want[3] != 0)
                for (int c = 0; c < 3; ++c)
                    largest = std::max(largest, std::abs(got[c] - want[c]));
        }
    return largest;
}

struct TKind {
    const char* Name;
    uint32_t Depth;
    bool Alpha;
    // Against avifdec's 8-bit decode; -1 where avifdec shows the stored picture (it does not
    // turn it upright).
    int AvifdecTolerance;
    // Against the picture the file was made from, upright; -1 where the coding is lossy.
    int SourceTolerance;
};

constexpr TKind kKinds[] = {
    { "lossless-opaque", 8, false, 0, 0 },
    { "lossless-alpha", 8, true, 0, 0 },
    { "lossless-10bit-alpha", 10, true, 0, 0 },
    { "lossless-12bit", 12, false, 0, 0 },
    { "lossy-10bit-420", 10, false, 2, -1 },
    { "lossy-alpha-8bit-420", 8, true, 2, -1 },
    { "lossy-12bit-422-limited", 12, false, 2, -1 },
    { "lossy-10bit-444-alpha", 10, true, 2, -1 },
    { "lossy-8bit-monochrome", 8, false, 2, -1 },
    { "grid-2x2", 8, false, 0, 0 },
    { "irot1", 8, false, -1, 0 },
    { "irot2-alpha", 8, true, -1, 0 },
    { "irot3", 8, false, -1, 0 },
    { "imir0", 8, false, -1, 0 },
    { "imir1-alpha", 8, true, -1, 0 },
    { "irot1-imir0", 8, false, -1, 0 },
    { "irot3-imir1-alpha", 8, true, -1, 0 },
    // A clean aperture crops the stored picture, before any rotation (avifdec shows it whole).
    { "clap", 8, false, -1, 0 },
    { "clap-irot1-alpha", 8, true, -1, 0 },
};

class AVIFKind : public testing::TestWithParam<TKind> { };

TEST_P(AVIFKind, DecodesLikeAvifdecAndShowsUpright)
{
    if (!PicturesReady())
        return;
    const TKind& kind = GetParam();
    const Bytes file = Picture(kind.Name);
    TAVIFImage image;
    EXPECT_TRUE(image.GetEmpty());
    Load(image, file);
    EXPECT_FALSE(image.GetEmpty());
    EXPECT_FALSE(image.Sequence());
    EXPECT_EQ(image.StoredDepth(), kind.Depth);
    EXPECT_EQ(image.GetTransparent(), kind.Alpha);
    // A transparent picture draws through the PNG blending, an opaque one as a bitmap.
    const auto* png = dynamic_cast<TPNGObject*>(image.Picture());
    EXPECT_EQ(png && png->TransparencyKind() == TTransparencyKind::PerPixel, kind.Alpha);
    if (kind.AvifdecTolerance >= 0) {
        EXPECT_LE(LargestDifference(image, Reference(kind.Name, "avifdec")), kind.AvifdecTolerance);
    }
    if (kind.SourceTolerance >= 0) {
        EXPECT_LE(LargestDifference(image, Reference(kind.Name, "source")), kind.SourceTolerance);
    }

    TMemoryStream saved;
    image.SaveToStream(saved);
    EXPECT_EQ(saved.Data(), file);
    EXPECT_THROW(image.SetWidth(3), EInvalidGraphicOperation);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AVIFKind, testing::ValuesIn(kKinds), [](const auto& info) {
    std::string name = info.param.Name;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

// The table against the transforms done one after the other: a quarter turn anticlockwise takes
// (x, y) of a w × h picture to (y, w - 1 - x) of an h × w one; the mirror follows the rotation.
TEST(AVIF, TransformsMapToTheOrientationThatDoesTheSame)
{
    constexpr uint32_t w = 3, h = 2;
    for (int angle = -1; angle <= 3; ++angle)
        for (int mirror = -1; mirror <= 1; ++mirror) {
            const TExifOrientation o = OrientationOfTransforms(angle, mirror);
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) {
                    uint32_t px = x, py = y, pw = w, ph = h;
                    for (int turn = 0; turn < angle; ++turn) {
                        const uint32_t nx = py, ny = pw - 1 - px;
                        px = nx, py = ny;
                        std::swap(pw, ph);
                    }
                    if (mirror == 0)
                        py = ph - 1 - py;
                    if (mirror == 1)
                        px = pw - 1 - px;
                    const TPlace at = UprightPlace(o, x, y, w, h);
                    EXPECT_TRUE(at.X == px && at.Y == py)
                        << "irot " << angle << ", imir " << mirror << ": (" << x << ", " << y << ") lands at (" << at.X
                        << ", " << at.Y << ") instead of (" << px << ", " << py << ")";
                }
        }
}

TEST(AVIF, ASequenceShowsItsFirstFrame)
{
    if (!PicturesReady())
        return;
    TAVIFImage image;
    Load(image, Picture("sequence"));
    EXPECT_TRUE(image.Sequence());
    EXPECT_TRUE(image.GetTransparent());
    EXPECT_EQ(LargestDifference(image, Reference("sequence", "source")), 0);
}

struct TDamage {
    const char* Name;
    const char* Source;
    void (*Apply)(Bytes&);
    const char* Text; // the start of the message
};

void PutBig32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The sides in the spatial extents box (ispe: size, type, version and flags, width, height).
void SetSides(Bytes& b, uint32_t width, uint32_t height)
{
    const size_t at = FindBox(b, "ispe");
    PutBig32(b, at + 12, width);
    PutBig32(b, at + 16, height);
}

const TDamage kDamages[] = {
    { "Empty", "lossless-opaque", [](Bytes& b) { b.clear(); }, "" },
    { "NotAnAVIFBrand", "lossless-opaque",
        [](Bytes& b) {
            // Every brand of the file type box (major and compatible) becomes another format's.
            const size_t ftyp = FindBox(b, "ftyp");
            for (size_t at = ftyp + 8; at + 4 <= ftyp + Get32(b, ftyp); at += 4)
                if (at != ftyp + 12) // the minor version
                    std::copy_n("jpeg", 4, b.begin() + static_cast<ptrdiff_t>(at));
        },
        "This is not an AVIF file" },
    { "TruncatedInTheMetadata", "lossless-alpha", [](Bytes& b) { b.resize(FindBox(b, "iloc") + 6); },
        "Premature end of AVIF file" },
    { "TruncatedInTheImageData", "lossy-10bit-420", [](Bytes& b) { b.resize(b.size() - 40); },
        "Premature end of AVIF file" },
    { "TruncatedSequence", "sequence", [](Bytes& b) { b.resize(b.size() - 10); }, "" },
    { "TruncatedGrid", "grid-2x2", [](Bytes& b) { b.resize(b.size() * 3 / 4); }, "" },
    { "ImageDataZeroed", "lossy-10bit-420",
        [](Bytes& b) {
            const size_t data = FindBox(b, "mdat") + 8;
            std::fill(b.begin() + static_cast<ptrdiff_t>(data), b.end(), 0);
        },
        "The AVIF file is damaged" },
    // The container announces a smaller picture than the frame holds: the frame must not be
    // written into memory charged for the container's size.
    { "FrameLargerThanItsContainerSays", "lossy-10bit-420", [](Bytes& b) { SetSides(b, 16, 10); },
        "The AVIF file is damaged" },
    { "SidesZero", "lossless-opaque", [](Bytes& b) { SetSides(b, 0, 0); }, "" },
    { "BeyondTheSizeLimit", "lossless-opaque", [](Bytes& b) { SetSides(b, 40000, 40000); }, "" },
};

class AVIFDamage : public testing::TestWithParam<TDamage> { };

TEST_P(AVIFDamage, RaisesOnLoadAndKeepsThePreviousPicture)
{
    if (!PicturesReady())
        return;
    const Bytes previous = Picture("lossless-alpha");
    TAVIFImage image;
    Load(image, previous);
    Bytes file = Picture(GetParam().Source);
    GetParam().Apply(file);
    try {
        Load(image, file);
        ADD_FAILURE() << "no exception";
    } catch (const EInvalidGraphic& e) {
        EXPECT_EQ(std::string(e.what()).rfind(GetParam().Text, 0), 0u) << e.what();
    }
    EXPECT_EQ(image.GetWidth(), 37);
    EXPECT_EQ(image.GetHeight(), 22);
    TMemoryStream saved;
    image.SaveToStream(saved);
    EXPECT_EQ(saved.Data(), previous);
}

INSTANTIATE_TEST_SUITE_P(
    Files, AVIFDamage, testing::ValuesIn(kDamages), [](const auto& info) { return std::string(info.param.Name); });

TEST(AVIF, EveryCutOfAFileIsRefused)
{
    if (!PicturesReady())
        return;
    for (const char* name : { "lossless-alpha", "lossy-10bit-420", "irot1", "sequence", "grid-2x2" }) {
        const Bytes whole = Picture(name);
        for (size_t keep = 0; keep < whole.size(); keep += 1 + whole.size() / 60) {
            const Bytes cut(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(keep));
            TAVIFImage image;
            EXPECT_THROW(Load(image, cut), EInvalidGraphic) << name << ": " << keep << " of " << whole.size();
            EXPECT_TRUE(image.GetEmpty());
        }
    }
}

// A container that announces 8000 × 8000 pixels at 10 bits: within the decoder's limits, but the
// planes and rows would take some 700 MB, so the load fails before the AV1 decoder runs.
TEST(AVIF, APictureBeyondTheMemoryBudgetIsRefusedBeforeDecoding)
{
    if (!PicturesReady())
        return;
    Bytes file = Picture("lossy-10bit-420");
    SetSides(file, 8000, 8000);
    TAVIFImage image;
    try {
        Load(image, file);
        ADD_FAILURE() << "no exception";
    } catch (const EInvalidGraphic& e) {
        EXPECT_STREQ(e.what(), SPictureTooLarge);
    }
}

TEST(AVIF, AnotherFormatIsRefused)
{
    const Bytes png = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R' };
    TAVIFImage image;
    EXPECT_THROW(Load(image, png), EInvalidGraphic);
    EXPECT_TRUE(image.GetEmpty());
}

TEST(AVIF, ModuleRegistersItsExtensionAndRemovesIt)
{
    TPicture::ReleaseFileFormats();
    const size_t before = TPicture::FileFormats().size();
    AVIFModuleInitialize();
    const std::vector<TFileFormat> formats = TPicture::FileFormats();
    ASSERT_EQ(formats.size(), before + 1);
    EXPECT_EQ(formats.back().Extension, "avif");
    EXPECT_EQ(formats.back().Description, "AVIF Image File");
    EXPECT_NE(TPicture::FindGraphicClass("AVIF"), nullptr);
    AVIFModuleFinalize();
    EXPECT_EQ(TPicture::FindGraphicClass("avif"), nullptr);
    TPicture::ReleaseFileFormats();
}

} // namespace
