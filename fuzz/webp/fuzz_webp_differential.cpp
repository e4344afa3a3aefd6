// libFuzzer target: libwebp as the plugin has it (tools/libwebp-window.patch: lossless pictures
// and alpha decoded through a sliding window) against the same libwebp source without that patch,
// linked in with its symbols renamed (ReferenceWebPDecode). Any file must give both the same status
// and the same pixels: decoded whole, scaled (as the plugin draws a picture smaller) and fed in
// pieces to the incremental decoder. The last bytes of the input choose the scaled size and the
// pieces.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <webp/decode.h>

extern "C" {
VP8StatusCode ReferenceWebPDecode(const uint8_t* data, size_t size, WebPDecoderConfig* config);
WebPIDecoder* ReferenceWebPINewDecoder(WebPDecBuffer* output);
VP8StatusCode ReferenceWebPIAppend(WebPIDecoder* decoder, const uint8_t* data, size_t size);
void ReferenceWebPIDelete(WebPIDecoder* decoder);
void ReferenceWebPFreeDecBuffer(WebPDecBuffer* buffer);
}

namespace {

struct TOutcome {
    VP8StatusCode Status = VP8_STATUS_OK;
    std::vector<uint8_t> Pixels;
};

bool operator==(const TOutcome& a, const TOutcome& b)
{
    return a.Status == b.Status && a.Pixels == b.Pixels;
}

// A part of the picture to decode (Width 0: all of it).
struct TCrop {
    int Left = 0;
    int Top = 0;
    int Width = 0;
    int Height = 0;
};

// The pixels of a decode into memory of our own, blue, green, red, alpha rows.
TOutcome Decode(bool reference, const uint8_t* data, size_t size, int width, int height, int scaledWidth,
    int scaledHeight, TCrop crop = {})
{
    WebPDecoderConfig config;
    WebPInitDecoderConfig(&config);
    if (crop.Width) {
        config.options.use_cropping = 1;
        config.options.crop_left = crop.Left;
        config.options.crop_top = crop.Top;
        config.options.crop_width = crop.Width;
        config.options.crop_height = crop.Height;
        width = crop.Width;
        height = crop.Height;
    }
    const int outWidth = scaledWidth ? scaledWidth : width, outHeight = scaledWidth ? scaledHeight : height;
    if (scaledWidth) {
        config.options.use_scaling = 1;
        config.options.scaled_width = scaledWidth;
        config.options.scaled_height = scaledHeight;
    }
    TOutcome outcome;
    outcome.Pixels.assign(size_t(outWidth) * size_t(outHeight) * 4, 0);
    config.output.colorspace = MODE_BGRA;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = outcome.Pixels.data();
    config.output.u.RGBA.stride = outWidth * 4;
    config.output.u.RGBA.size = outcome.Pixels.size();
    outcome.Status = reference ? ReferenceWebPDecode(data, size, &config) : WebPDecode(data, size, &config);
    if (outcome.Status != VP8_STATUS_OK)
        outcome.Pixels.clear();
    return outcome;
}

// The same through the incremental decoder, the file given in pieces of 'piece' bytes.
TOutcome DecodeInPieces(bool reference, const uint8_t* data, size_t size, int width, int height, size_t piece)
{
    TOutcome outcome;
    outcome.Pixels.assign(size_t(width) * size_t(height) * 4, 0);
    WebPDecBuffer buffer;
    WebPInitDecBuffer(&buffer);
    buffer.colorspace = MODE_BGRA;
    buffer.is_external_memory = 1;
    buffer.u.RGBA.rgba = outcome.Pixels.data();
    buffer.u.RGBA.stride = width * 4;
    buffer.u.RGBA.size = outcome.Pixels.size();
    WebPIDecoder* decoder = reference ? ReferenceWebPINewDecoder(&buffer) : WebPINewDecoder(&buffer);
    outcome.Status = VP8_STATUS_SUSPENDED;
    for (size_t at = 0; at < size && outcome.Status == VP8_STATUS_SUSPENDED; at += piece) {
        const size_t n = std::min(piece, size - at);
        outcome.Status = reference ? ReferenceWebPIAppend(decoder, data + at, n) : WebPIAppend(decoder, data + at, n);
    }
    reference ? ReferenceWebPIDelete(decoder) : WebPIDelete(decoder);
    if (outcome.Status != VP8_STATUS_OK)
        outcome.Pixels.clear();
    return outcome;
}

void Check(const char* what, const TOutcome& actual, const TOutcome& expected)
{
    if (actual == expected)
        return;
    size_t at = 0;
    while (at < actual.Pixels.size() && at < expected.Pixels.size() && actual.Pixels[at] == expected.Pixels[at])
        ++at;
    std::fprintf(stderr, "%s: status %d against %d, %zu pixel bytes against %zu, first difference at byte %zu\n", what,
        actual.Status, expected.Status, actual.Pixels.size(), expected.Pixels.size(), at);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A few bytes can make a picture of hundreds of megapixels (copies cost no bits when their code
    // has one symbol): up to 6 MP, which is past the window (a little over 2 MP) so that it slides.
    WebPBitstreamFeatures features {};
    if (size < 4 || WebPGetFeatures(data, size, &features) != VP8_STATUS_OK)
        return 0;
    const int width = features.width, height = features.height;
    if (width <= 0 || height <= 0 || uint64_t(width) * uint64_t(height) > 6u << 20)
        return 0;
    const uint8_t a = data[size - 1], b = data[size - 2];
    Check("whole", Decode(false, data, size, width, height, 0, 0), Decode(true, data, size, width, height, 0, 0));
    const int scaledWidth = 1 + width * (a % 16 + 1) / 17, scaledHeight = 1 + height * (b % 16 + 1) / 17;
    Check("scaled", Decode(false, data, size, width, height, scaledWidth, scaledHeight),
        Decode(true, data, size, width, height, scaledWidth, scaledHeight));
    // A part, as a picture shown at its own size in part is decoded: rows above it are decoded for
    // their predictors only, and the alpha plane's window must still hold what the part reads.
    const TCrop crop { width * (a % 8) / 9, height * (b % 8) / 9, 0, 0 };
    const TCrop part { crop.Left, crop.Top, std::max(1, (width - crop.Left) * (a / 8 % 8 + 1) / 8),
        std::max(1, (height - crop.Top) * (b / 8 % 8 + 1) / 8) };
    Check("cropped", Decode(false, data, size, width, height, 0, 0, part),
        Decode(true, data, size, width, height, 0, 0, part));
    if (!features.has_animation) {
        // At most 16 pieces: each append decodes again from the last checkpoint.
        const size_t piece = 1 + size / (2 + a % 15);
        Check("in pieces", DecodeInPieces(false, data, size, width, height, piece),
            DecodeInPieces(true, data, size, width, height, piece));
    }
    return 0;
}
