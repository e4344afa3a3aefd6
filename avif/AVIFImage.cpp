#include "avif/AVIFImage.h"
#include "platform/DibGeometry.h"
#include "platform/Exceptions.h"
#include "platform/MemoryBudget.h"
#include "platform/Picture.h"
#include "platform/Stream.h"
#include "webp/WebPImage.h"
#include <algorithm>
#include <avif/avif.h>
#include <string>

namespace {

constexpr const char* kNotAVIF = "This is not an AVIF file.";
constexpr const char* kPrematureEnd = "Premature end of AVIF file";
constexpr const char* kDamaged = "The AVIF file is damaged.";
constexpr const char* kUnsupported = "The AVIF file uses a feature that cannot be decoded.";

struct TDecoderDeleter {
    void operator()(avifDecoder* decoder) const { avifDecoderDestroy(decoder); }
};
using TDecoder = std::unique_ptr<avifDecoder, TDecoderDeleter>;
struct TImageDeleter {
    void operator()(avifImage* image) const { avifImageDestroy(image); }
};

// libavif's own diagnostic follows the text, so that the debug line says which box or which
// plane was wrong: "The AVIF file is damaged: Box[iloc] ...".
[[noreturn]] void FailWith(avifResult result, const avifDecoder& decoder)
{
    const char* text = kDamaged;
    switch (result) {
    case AVIF_RESULT_INVALID_FTYP:
        text = kNotAVIF;
        break;
    case AVIF_RESULT_TRUNCATED_DATA:
    case AVIF_RESULT_IO_ERROR:
        text = kPrematureEnd;
        break;
    case AVIF_RESULT_NO_CODEC_AVAILABLE:
    case AVIF_RESULT_NOT_IMPLEMENTED:
    case AVIF_RESULT_UNSUPPORTED_DEPTH:
        text = kUnsupported;
        break;
    case AVIF_RESULT_OUT_OF_MEMORY:
        throw EInvalidGraphic(SPictureTooLarge);
    default:
        break;
    }
    if (decoder.diag.error[0] == '\0')
        throw EInvalidGraphic(text);
    std::string line = text;
    if (line.back() == '.')
        line.pop_back();
    throw EInvalidGraphic(line + ": " + decoder.diag.error);
}

void Check(avifResult result, const avifDecoder& decoder)
{
    if (result != AVIF_RESULT_OK)
        FailWith(result, decoder);
}

// The bytes of the colour planes (and the alpha plane) that the AV1 decoder hands back.
uint64_t PlaneBytes(const avifImage& image, bool alpha)
{
    const uint64_t samples = uint64_t { image.width } * image.height;
    const uint64_t sampleBytes = image.depth > 8 ? 2 : 1;
    // Luma, and chroma in quarters of the luma plane.
    uint64_t quarters = 4;
    switch (image.yuvFormat) {
    case AVIF_PIXEL_FORMAT_YUV444:
        quarters += 8;
        break;
    case AVIF_PIXEL_FORMAT_YUV422:
        quarters += 4;
        break;
    case AVIF_PIXEL_FORMAT_YUV420:
        quarters += 2;
        break;
    default:
        break;
    }
    if (alpha)
        quarters += 4;
    return samples * sampleBytes * quarters / 4;
}

// The part of the coded picture that shows: its clean aperture (clap), or the whole of it when it
// has none or one that is no rectangle inside it starting on the chroma grid (ignored, as the
// strict checks are off).
avifCropRect CleanAperture(const avifImage& image)
{
    const avifCropRect whole { 0, 0, image.width, image.height };
    if (!(image.transformFlags & AVIF_TRANSFORM_CLAP))
        return whole;
    avifCropRect crop {};
    avifDiagnostics ignored {};
    if (!avifCropRectConvertCleanApertureBox(&crop, &image.clap, image.width, image.height, image.yuvFormat, &ignored))
        return whole;
    avifPixelFormatInfo format {};
    avifGetPixelFormatInfo(image.yuvFormat, &format);
    if (crop.width == 0 || crop.height == 0 || crop.width > image.width || crop.height > image.height
        || crop.x > image.width - crop.width || crop.y > image.height - crop.height || (crop.x & format.chromaShiftX)
        || (crop.y & format.chromaShiftY))
        return whole;
    return crop;
}

struct TDecoded {
    std::unique_ptr<TGraphic> Picture;
    uint32_t Depth = 0;
    bool HasAlpha = false;
    bool Sequence = false;
};

// Places the stored top-down rows (bytesPerPixel bytes a pixel, stride bytes a row) of a turned
// picture into the upright one, whose image row r starts at uprightRow(r).
template <typename RowAt>
void PlaceUpright(TExifOrientation orientation, const uint8_t* stored, size_t stride, uint32_t width, uint32_t height,
    uint32_t bytesPerPixel, RowAt uprightRow)
{
    for (uint32_t y = 0; y < height; ++y)
        PlaceUprightRow(orientation, stored + stride * y, y, width, height, bytesPerPixel, uprightRow);
}

// Everything is decoded before anything is kept; the memory is charged from the container's
// sizes before the AV1 decoder runs.
TDecoded Decode(const std::vector<uint8_t>& data, TMemoryBudget& budget)
{
    if (data.empty())
        throw EInvalidGraphic(kNotAVIF);
#if defined(__i386__)
    // libavif is built with SSE2 arithmetic (tools/bootstrap.sh): on a processor without it the
    // picture fails as any other that cannot be decoded.
    if (!__builtin_cpu_supports("sse2"))
        throw EInvalidGraphic("AVIF pictures need a processor with SSE2.");
#endif
    TDecoder decoder(avifDecoderCreate());
    if (!decoder)
        throw EInvalidGraphic(SPictureTooLarge);
    // One thread: the decode runs on the host's thread and starts no others. The size limits
    // bound what one frame can ask of the AV1 decoder before its first pixel.
    decoder->maxThreads = 1;
    decoder->codecChoice = AVIF_CODEC_CHOICE_DAV1D;
    decoder->imageSizeLimit = AVIFPixelLimit;
    decoder->imageDimensionLimit = AVIFSideLimit;
    // Pictures that a browser shows are shown: the checks that only a conforming writer passes
    // (a missing pixi box, an odd clean aperture) are off. Metadata is not wanted.
    decoder->strictFlags = AVIF_STRICT_DISABLED;
    decoder->ignoreExif = AVIF_TRUE;
    decoder->ignoreXMP = AVIF_TRUE;
    Check(avifDecoderSetIOMemory(decoder.get(), data.data(), data.size()), *decoder);
    Check(avifDecoderParse(decoder.get()), *decoder);

    const avifImage& parsed = *decoder->image;
    const uint32_t codedWidth = parsed.width, codedHeight = parsed.height;
    if (codedWidth == 0 || codedHeight == 0)
        throw EInvalidGraphic(kDamaged);
    if (uint64_t { codedWidth } * codedHeight > AVIFPixelLimit || codedWidth > AVIFSideLimit
        || codedHeight > AVIFSideLimit)
        throw EInvalidGraphic(SPictureTooLarge);
    // What shows is the clean aperture (clap) of the coded picture, then rotated and mirrored.
    const avifCropRect shown = CleanAperture(parsed);
    const uint32_t width = shown.width, height = shown.height;
    const bool alpha = decoder->alphaPresent;
    const TExifOrientation orientation
        = OrientationOfTransforms((parsed.transformFlags & AVIF_TRANSFORM_IROT) ? parsed.irot.angle & 3 : -1,
            (parsed.transformFlags & AVIF_TRANSFORM_IMIR) ? parsed.imir.mode & 1 : -1);
    const bool turned = orientation != TExifOrientation::Upright;
    const uint32_t uprightWidth = SwapsSides(orientation) ? height : width;
    const uint32_t uprightHeight = SwapsSides(orientation) ? width : height;

    // The decoder's planes three times over: measured, a still picture's decode peaks at twice its
    // planes (dav1d's picture and its frame state) and a grid's at two and a half (every tile's
    // picture, and the whole picture that libavif copies them into).
    const uint64_t planes = 3 * PlaneBytes(parsed, alpha);
    budget.Charge(planes);
    // An opaque upright picture's rows go straight into its bitmap. Otherwise libavif writes 8-bit
    // rows (blue, green, red and, with alpha, alpha) of their own, turned into a copy when the
    // picture is turned and has alpha; then the picture that keeps them.
    const bool straight = !alpha && !turned;
    const uint64_t stride = alpha ? uint64_t { width } * 4 : DibRowSize(width, 24);
    if (!straight)
        budget.Charge(stride * height);
    if (alpha && turned)
        budget.Charge(uint64_t { width } * height * 4);
    budget.Charge(DibRowSize(uprightWidth, 24) * uprightHeight + (alpha ? uint64_t { width } * height : 0));

    // The AV1 decoder is opened by the first frame and takes its frame-size limit from here: a
    // frame (or a grid's tile) of more pixels than the container announced, and so than was
    // charged, is refused before it is decoded.
    decoder->imageSizeLimit = codedWidth * codedHeight;
    Check(avifDecoderNextImage(decoder.get()), *decoder);
    const avifImage& image = *decoder->image;
    if (image.width != codedWidth || image.height != codedHeight || (alpha && !image.alphaPlane))
        throw EInvalidGraphic(kDamaged);
    // A view of the aperture on the decoder's own planes.
    std::unique_ptr<avifImage, TImageDeleter> view(avifImageCreateEmpty());
    if (!view)
        throw EInvalidGraphic(SPictureTooLarge);
    Check(avifImageSetViewRect(view.get(), &image, &shown), *decoder);

    TOpaqueSurface surface;
    std::unique_ptr<uint8_t[]> rows;
    if (straight)
        surface = MakeOpaqueSurface(static_cast<int32_t>(width), static_cast<int32_t>(height));
    else
        rows = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(stride * height));
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, view.get());
    rgb.depth = 8;
    rgb.format = alpha ? AVIF_RGB_FORMAT_BGRA : AVIF_RGB_FORMAT_BGR;
    rgb.pixels = straight ? surface.Bits : rows.get();
    rgb.rowBytes = static_cast<uint32_t>(stride);
    Check(avifImageYUVToRGB(view.get(), &rgb), *decoder);

    TDecoded decoded;
    decoded.Depth = image.depth;
    decoded.Sequence = decoder->imageCount > 1;
    view.reset();
    decoder.reset();
    budget.Release(planes);

    if (straight) {
        // libavif writes the top row first; the bitmap keeps the bottom row first.
        for (uint32_t y = 0; y < height / 2; ++y) {
            uint8_t* top = surface.Bits + size_t(stride) * y;
            std::swap_ranges(top, top + stride, surface.Bits + size_t(stride) * (height - 1 - y));
        }
        decoded.Picture = std::move(surface.Picture);
        return decoded;
    }
    if (!alpha) {
        // Bottom-up rows of the bitmap, turned upright on the way.
        surface = MakeOpaqueSurface(static_cast<int32_t>(uprightWidth), static_cast<int32_t>(uprightHeight));
        PlaceUpright(orientation, rows.get(), static_cast<size_t>(stride), width, height, 3,
            [&](uint32_t r) { return surface.Bits + size_t(surface.Stride) * (uprightHeight - 1 - r); });
        decoded.Picture = std::move(surface.Picture);
        return decoded;
    }
    const uint8_t* upright = rows.get();
    std::unique_ptr<uint8_t[]> turnedRows;
    if (turned) {
        turnedRows = std::make_unique_for_overwrite<uint8_t[]>(size_t { width } * height * 4);
        PlaceUpright(orientation, rows.get(), static_cast<size_t>(stride), width, height, 4,
            [&](uint32_t r) { return turnedRows.get() + size_t { uprightWidth } * 4 * r; });
        upright = turnedRows.get();
    }
    decoded.Picture = PictureFromBgra(
        upright, static_cast<int32_t>(uprightWidth), static_cast<int32_t>(uprightHeight), decoded.HasAlpha, budget);
    return decoded;
}

} // namespace

TExifOrientation OrientationOfTransforms(int rotationAngle, int mirrorMode)
{
    using enum TExifOrientation;
    // Rows: no rotation, then a quarter, half and three quarter turn anticlockwise. Columns: no
    // mirror, top and bottom exchanged, left and right exchanged.
    constexpr TExifOrientation table[4][3] = {
        { Upright, MirroredDown, MirroredAcross },
        { TurnLeft, Transposed, Transversed },
        { HalfTurn, MirroredAcross, MirroredDown },
        { TurnRight, Transversed, Transposed },
    };
    const int row = rotationAngle < 0 ? 0 : rotationAngle & 3;
    const int column = mirrorMode < 0 ? 0 : 1 + (mirrorMode & 1);
    return table[row][column];
}

TAVIFImage::TAVIFImage() = default;
TAVIFImage::~TAVIFImage() = default;

void TAVIFImage::SetWidth(int32_t)
{
    throw EInvalidGraphicOperation("Cannot change the size of an AVIF image");
}

void TAVIFImage::SetHeight(int32_t)
{
    throw EInvalidGraphicOperation("Cannot change the size of an AVIF image");
}

void TAVIFImage::Draw(TCanvas& canvas, const TRect& rect)
{
    if (m_picture)
        m_picture->Draw(canvas, rect);
}

void TAVIFImage::LoadFromStream(TStream& stream)
{
    std::vector<uint8_t> data = ReadWholeStream(stream);
    TMemoryBudget budget;
    budget.Charge(data.size());
    TDecoded decoded = Decode(data, budget);
    m_data = std::move(data);
    m_picture = std::move(decoded.Picture);
    m_width = m_picture->GetWidth();
    m_height = m_picture->GetHeight();
    m_depth = decoded.Depth;
    m_hasAlpha = decoded.HasAlpha;
    m_sequence = decoded.Sequence;
    Changed();
}

void TAVIFImage::SaveToStream(TStream& stream)
{
    if (!m_data.empty())
        stream.WriteBuffer(m_data.data(), static_cast<int32_t>(m_data.size()));
}

void AVIFModuleInitialize()
{
    TPicture::RegisterFileFormat("avif", "AVIF Image File", &CreateGraphic<TAVIFImage>);
}

void AVIFModuleFinalize()
{
    TPicture::UnregisterGraphicClass(&CreateGraphic<TAVIFImage>);
}
