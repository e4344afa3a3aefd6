#include "webp/WebPImage.h"
#include "platform/CpuTier.h"
#include "platform/DibGeometry.h"
#include "platform/Exceptions.h"
#include "platform/MemoryBudget.h"
#include "platform/Picture.h"
#include "platform/Stream.h"
#include "webp/WebPPicture.h"
#include <algorithm>
#include <cstring>
#include <webp/decode.h>
#include <webp/demux.h>
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace {

constexpr const char* kNotWebP = "This is not a WebP file.";
constexpr const char* kPrematureEnd = "Premature end of WebP file";
constexpr const char* kDamaged = "The WebP file is damaged.";
constexpr const char* kUnsupported = "The WebP file uses a feature that cannot be decoded.";

[[noreturn]] void FailWith(VP8StatusCode status)
{
    switch (status) {
    case VP8_STATUS_NOT_ENOUGH_DATA:
        throw EInvalidGraphic(kPrematureEnd);
    case VP8_STATUS_UNSUPPORTED_FEATURE:
        throw EInvalidGraphic(kUnsupported);
    case VP8_STATUS_OUT_OF_MEMORY:
        throw EInvalidGraphic(SPictureTooLarge);
    default:
        throw EInvalidGraphic(kDamaged);
    }
}

uint32_t LittleEndian32(const uint8_t* p)
{
    return uint32_t { p[0] } | uint32_t { p[1] } << 8 | uint32_t { p[2] } << 16 | uint32_t { p[3] } << 24;
}

// The RIFF container must hold all that its header announces. libwebp takes a short file for one
// still arriving and decodes what is there; a file on disk that is shorter is truncated.
void CheckContainer(const std::vector<uint8_t>& data)
{
    if (data.size() < 12 || std::memcmp(data.data(), "RIFF", 4) != 0 || std::memcmp(data.data() + 8, "WEBP", 4) != 0)
        throw EInvalidGraphic(kNotWebP);
    if (uint64_t { LittleEndian32(data.data() + 4) } + 8 > data.size())
        throw EInvalidGraphic(kPrematureEnd);
}

// What libwebp holds besides its output while it decodes a still picture into outputHeight rows
// (tools/libwebp-window.patch makes both of these windows): the decoded pixels of a lossless
// picture, or of a lossy picture's alpha, slide along the picture in a window of twice the farthest
// a reference reaches back (1 << 20 pixels), the longest copy and 18 rows, four bytes a pixel, with
// 17 rows of four bytes after it for the rows being converted; a lossy picture's alpha plane is a
// window of 64 rows and those read again: the row above, or when scaling the rows its rescaler has
// not taken in yet (up to one output row's worth).
uint64_t DecoderBytes(const WebPBitstreamFeatures& features, const TDecodedPart& part)
{
    constexpr uint64_t reach = uint64_t { 1 } << 20, longestCopy = 4096, windowRows = 18, convertedRows = 17,
                       alphaRows = 64;
    const auto width = static_cast<uint64_t>(features.width), height = static_cast<uint64_t>(features.height);
    const uint64_t lossless
        = std::min(width * height, 2 * reach + longestCopy + windowRows * width) * 4 + convertedRows * width * 4;
    if (features.format == 2)
        return lossless;
    if (!features.has_alpha)
        return 0;
    const uint64_t behind = part.Cropped(features.width, features.height)
        ? 1
        : height / static_cast<uint64_t>(std::max(part.Height, 1)) + 2;
    return lossless + std::min(height, alphaRows + behind) * width;
}

// The crop that gives the window's pixels exactly as the whole decode has them. A lossless
// picture's pixels stand on their own. A lossy picture's colour planes have half the resolution:
// libwebp starts a crop on even coordinates (it would move an odd start back and keep the size),
// and its upsampler takes a crop's outer rows and columns for the picture's edge, mirroring the
// colour there where the whole decode blends in its neighbour's. So the crop reaches one pixel
// beyond the window on each side, back to an even start, and keeps what lies past it too.
TRect CropFor(const WebPBitstreamFeatures& features, const TRect& window)
{
    if (features.format == 2)
        return window;
    const auto start = [](int32_t first) { return first > 0 ? (first - 1) & ~1 : 0; };
    return { start(window.Left), start(window.Top), std::min(features.width, window.Right + 1),
        std::min(features.height, window.Bottom + 1) };
}

struct TAnimDecoderDeleter {
    void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

// A decoded first frame: the libwebp output as blue, green, red, alpha, top-down rows.
struct TFrame {
    const uint8_t* Pixels = nullptr;
    int32_t Width = 0;
    int32_t Height = 0;
};

// One row of blue, green, red, alpha into its colour row and alpha row; gives the AND of the
// alphas. The three never overlap.
uint8_t SplitRow(const uint8_t* __restrict in, uint8_t* __restrict colour, uint8_t* __restrict alpha, uint32_t width)
{
    uint8_t all = 255;
    for (uint32_t x = 0; x < width; ++x) {
        colour[3 * x] = in[4 * x];
        colour[3 * x + 1] = in[4 * x + 1];
        colour[3 * x + 2] = in[4 * x + 2];
        alpha[x] = in[4 * x + 3];
        all &= in[4 * x + 3];
    }
    return all;
}

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
// Four pixels a step: one shuffle gathers their colours, another their alphas. Each step stores
// 16 colour bytes of which the last 4 belong to the next step, so it stops 6 pixels before the end
// and the plain loop finishes the row.
[[gnu::target("ssse3")]] uint8_t SplitRowSsse3(const uint8_t* in, uint8_t* colour, uint8_t* alpha, uint32_t width)
{
    const __m128i colours = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m128i alphas = _mm_setr_epi8(3, 7, 11, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    __m128i all = _mm_set1_epi8(-1);
    uint32_t x = 0;
    for (; x + 6 <= width; x += 4) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(colour + 3 * x), _mm_shuffle_epi8(pixels, colours));
        const int four = _mm_cvtsi128_si32(_mm_shuffle_epi8(pixels, alphas));
        std::memcpy(alpha + x, &four, 4);
        all = _mm_and_si128(all, pixels);
    }
    const auto lanes = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi8(all, alphas)));
    const auto vector = static_cast<uint8_t>(lanes & lanes >> 8 & lanes >> 16 & lanes >> 24);
    return vector & SplitRow(in + 4 * x, colour + 3 * x, alpha + x, width - x);
}
#endif

// Turns the decoded frame into the graphic that draws it: a per-pixel PNG picture (bottom-up
// blue, green, red rows and a top-down alpha plane), which the PNG blending draws, or, when every
// pixel is opaque after all, a bitmap with the same rows.
std::unique_ptr<TGraphic> PictureOf(const TFrame& frame, bool& hasAlpha, TMemoryBudget& budget)
{
    const auto width = static_cast<uint32_t>(frame.Width), height = static_cast<uint32_t>(frame.Height);
    auto picture = std::make_unique<TPNGObject>();
    const TChunkIHDR& header = AddPixelHeader(*picture, width, height, 6);
    auto split = &SplitRow;
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
    if (CpuHas(TCpuTier::Ssse3))
        split = &SplitRowSsse3;
#endif
    uint8_t opaque = 255;
    for (uint32_t y = 0; y < height; ++y)
        opaque &= split(frame.Pixels + size_t { width } * 4 * y, header.StoredRow(y),
            header.AlphaPlane() + size_t { width } * y, width);
    hasAlpha = opaque != 255;
    if (hasAlpha)
        return picture;
    budget.Charge(uint64_t(header.DibRowSize) * height);
    TOpaqueSurface surface = MakeOpaqueSurface(frame.Width, frame.Height);
    std::memcpy(surface.Bits, header.Pixels(), size_t(surface.Stride) * height);
    return std::move(surface.Picture);
}

struct TDecoded {
    std::unique_ptr<TGraphic> Picture;
    int32_t Width = 0; // the picture's own size; Picture may hold it reduced
    int32_t Height = 0;
    TDecodedPart Part;
    bool HasAlpha = false;
    bool Animated = false;
};

// Everything is decoded before anything is kept; the memory is charged before it is taken. A
// still picture drawn smaller than it is comes out of libwebp at the drawn size (its rescaler
// averages by area, on premultiplied colour where there is alpha); one of which only a part shows
// at its own size is cropped to (about) that part; an animation's first frame is decoded whole.
TDecoded Decode(const std::vector<uint8_t>& data, TMemoryBudget& budget, const TDecodeTarget& target)
{
    CheckContainer(data);
    WebPBitstreamFeatures features {};
    if (const VP8StatusCode status = WebPGetFeatures(data.data(), data.size(), &features); status != VP8_STATUS_OK)
        FailWith(status);
    if (features.width <= 0 || features.height <= 0)
        throw EInvalidGraphic(kDamaged);
    TDecoded decoded;
    decoded.Width = features.width;
    decoded.Height = features.height;
    decoded.Part = WholePart(features.width, features.height);
    TDecodedPart part = PartToDecode(target, features.width, features.height);
    if (!features.has_animation && !part.Reduced() && part.Cropped(features.width, features.height)) {
        const TRect crop = CropFor(features, part.Window);
        decoded.Part = { crop, crop.Width(), crop.Height() };
    } else if (!features.has_animation && part.Reduced() && !part.Cropped(features.width, features.height)) {
        // Lossy colour is rescaled at half resolution and then only repeated, which turns a hard
        // colour edge into blocks: at twice the drawn size the colour planes come out at the drawn
        // size, and drawing averages the rest.
        if (features.format != 2) {
            part.Width = std::min(features.width, 2 * part.Width);
            part.Height = std::min(features.height, 2 * part.Height);
        }
        decoded.Part = part;
    }
    const int32_t outputWidth = decoded.Part.Width, outputHeight = decoded.Part.Height;
    const auto width = static_cast<uint64_t>(outputWidth), height = static_cast<uint64_t>(outputHeight);
    const uint64_t bgra = width * height * 4;

    if (features.has_animation) {
        // The animation decoder keeps the canvas and the one before it, both blue, green, red,
        // alpha; the first frame is drawn onto a transparent canvas.
        budget.Charge(2 * bgra);
        budget.Charge(DibRowSize(width, 24) * height + width * height);
        WebPAnimDecoderOptions options;
        if (!WebPAnimDecoderOptionsInit(&options))
            throw EInvalidGraphic(kUnsupported);
        options.color_mode = MODE_BGRA;
        options.use_threads = 0;
        const WebPData whole { data.data(), data.size() };
        std::unique_ptr<WebPAnimDecoder, TAnimDecoderDeleter> decoder(WebPAnimDecoderNew(&whole, &options));
        if (!decoder)
            throw EInvalidGraphic(kDamaged);
        WebPAnimInfo info {};
        if (!WebPAnimDecoderGetInfo(decoder.get(), &info) || info.canvas_width != width || info.canvas_height != height)
            throw EInvalidGraphic(kDamaged);
        uint8_t* pixels = nullptr;
        int timestamp = 0;
        if (!WebPAnimDecoderGetNext(decoder.get(), &pixels, &timestamp) || !pixels)
            throw EInvalidGraphic(kDamaged);
        decoded.Picture = PictureOf({ pixels, features.width, features.height }, decoded.HasAlpha, budget);
        decoded.Animated = true;
        return decoded;
    }

    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config))
        throw EInvalidGraphic(kUnsupported);
    budget.Charge(DecoderBytes(features, decoded.Part));
    if (decoded.Part.Cropped(features.width, features.height)) {
        const TRect& crop = decoded.Part.Window;
        config.options.use_cropping = 1;
        config.options.crop_left = crop.Left;
        config.options.crop_top = crop.Top;
        config.options.crop_width = crop.Width();
        config.options.crop_height = crop.Height();
    } else if (decoded.Part.Reduced()) {
        config.options.use_scaling = 1;
        config.options.scaled_width = outputWidth;
        config.options.scaled_height = outputHeight;
    }
    WebPDecBuffer& output = config.output;
    output.is_external_memory = 1;
    output.width = outputWidth;
    output.height = outputHeight;
    if (!features.has_alpha) {
        // Straight into the bitmap: libwebp writes blue, green, red rows, bottom row first.
        const uint64_t stride = DibRowSize(width, 24);
        budget.Charge(stride * height);
        TOpaqueSurface surface = MakeOpaqueSurface(outputWidth, outputHeight);
        output.colorspace = MODE_BGR;
        output.u.RGBA.rgba = surface.Bits;
        output.u.RGBA.stride = surface.Stride;
        output.u.RGBA.size = size_t(stride * height);
        config.options.flip = 1;
        const VP8StatusCode status = WebPDecode(data.data(), data.size(), &config);
        WebPFreeDecBuffer(&output);
        if (status != VP8_STATUS_OK)
            FailWith(status);
        decoded.Picture = std::move(surface.Picture);
        return decoded;
    }
    budget.Charge(bgra);
    budget.Charge(DibRowSize(width, 24) * height + width * height);
    // libwebp writes every pixel: the buffer need not be cleared first.
    const auto pixels = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(bgra));
    output.colorspace = MODE_BGRA;
    output.u.RGBA.rgba = pixels.get();
    output.u.RGBA.stride = outputWidth * 4;
    output.u.RGBA.size = static_cast<size_t>(bgra);
    const VP8StatusCode status = WebPDecode(data.data(), data.size(), &config);
    WebPFreeDecBuffer(&output);
    if (status != VP8_STATUS_OK)
        FailWith(status);
    decoded.Picture = PictureOf({ pixels.get(), outputWidth, outputHeight }, decoded.HasAlpha, budget);
    return decoded;
}

} // namespace

TWebPImage::TWebPImage() = default;
TWebPImage::~TWebPImage() = default;

void TWebPImage::SetWidth(int32_t)
{
    throw EInvalidGraphicOperation("Cannot change the size of a WebP image");
}

void TWebPImage::SetHeight(int32_t)
{
    throw EInvalidGraphicOperation("Cannot change the size of a WebP image");
}

void TWebPImage::Draw(TCanvas& canvas, const TRect& rect)
{
    // A cropped picture's pixels go where they lie in the whole picture's rectangle.
    if (m_picture)
        m_picture->Draw(canvas, WindowDestination(m_part, m_width, m_height, rect));
}

bool TWebPImage::ServesTarget(const TDecodeTarget& target) const
{
    return !m_picture || PartServes(m_part, PartToDecode(target, m_width, m_height));
}

void TWebPImage::LoadFromStream(TStream& stream)
{
    std::vector<uint8_t> data = ReadWholeStream(stream);
    TMemoryBudget budget;
    budget.Charge(data.size());
    TDecoded decoded = Decode(data, budget, DecodeTarget());
    m_data = std::move(data);
    m_picture = std::move(decoded.Picture);
    m_width = decoded.Width;
    m_height = decoded.Height;
    m_part = decoded.Part;
    m_hasAlpha = decoded.HasAlpha;
    m_animated = decoded.Animated;
    Changed();
}

void TWebPImage::SaveToStream(TStream& stream)
{
    if (!m_data.empty())
        stream.WriteBuffer(m_data.data(), static_cast<int32_t>(m_data.size()));
}

void WebPModuleInitialize()
{
    TPicture::RegisterFileFormat("webp", "WebP Image File", &CreateGraphic<TWebPImage>);
}

void WebPModuleFinalize()
{
    TPicture::UnregisterGraphicClass(&CreateGraphic<TWebPImage>);
}

std::unique_ptr<TGraphic> PictureFromBgra(
    const uint8_t* pixels, int32_t width, int32_t height, bool& hasAlpha, TMemoryBudget& budget)
{
    return PictureOf({ pixels, width, height }, hasAlpha, budget);
}
