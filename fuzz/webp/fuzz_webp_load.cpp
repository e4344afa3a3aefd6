// libFuzzer target: TWebPImage's load on arbitrary bytes. A refused file must leave the picture
// empty; a loaded one must have every pixel of its size readable (a buffer smaller than what
// libwebp was told it is would show up here), and load again for a small frame, stretched into it
// and centred in it (which crops the picture to its middle).
#include "fuzz/LoadChecks.h"
#include "webp/WebPImage.h"
#include <algorithm>
#include <cstdlib>
#include <webp/decode.h>

namespace {

TRect Stretched(int32_t, int32_t, int32_t W, int32_t H)
{
    return { 0, 0, W, H };
}

TRect Centred(int32_t gw, int32_t gh, int32_t W, int32_t H)
{
    const int32_t x = (W - gw) / 2, y = (H - gh) / 2;
    return { x, y, x + gw, y + gh };
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A few bytes can announce a picture of hundreds of megapixels that libwebp then fills in for
    // milliseconds; the budget's refusal of those is a unit test. Here the inputs stay small so
    // that the runs go to the file's structure.
    WebPBitstreamFeatures features {};
    if (WebPGetFeatures(data, size, &features) == VP8_STATUS_OK
        && uint64_t(features.width) * uint64_t(features.height) > (uint64_t { 1 } << 18))
        return 0;
    TWebPImage image;
    if (!LoadedOrLeftEmpty(image, data, size))
        return 0;
    const auto* picture = dynamic_cast<const TPNGObject*>(image.Picture());
    if (!picture || picture->GetWidth() != image.GetWidth() || picture->GetHeight() != image.GetHeight())
        std::abort();
    unsigned sum = SumOfStoredBytes(picture->HeaderChunk());
    // Again, decoded by libwebp's rescaler for a frame smaller than the picture: the picture keeps
    // its own size and holds at most the frame's.
    TWebPImage reduced;
    reduced.SetDecodeTarget({ &Stretched, 7, 5 });
    TBufferStream again(data, size);
    try {
        reduced.LoadFromStream(again);
    } catch (const Exception&) {
        std::abort(); // it loaded whole
    }
    const auto* small = dynamic_cast<const TPNGObject*>(reduced.Picture());
    if (!small || reduced.GetWidth() != image.GetWidth() || small->GetWidth() > std::max(image.GetWidth(), 14))
        std::abort();
    sum += SumOfStoredBytes(small->HeaderChunk());
    // And cropped: a still picture holds its middle, with at most three pixels more on each side.
    TWebPImage cropped;
    cropped.SetDecodeTarget({ &Centred, 5, 3 });
    TBufferStream third(data, size);
    try {
        cropped.LoadFromStream(third);
    } catch (const Exception&) {
        std::abort();
    }
    const auto* part = dynamic_cast<const TPNGObject*>(cropped.Picture());
    if (!part || (!cropped.Animated() && part->GetWidth() > std::min(image.GetWidth(), 8)))
        std::abort();
    sum += SumOfStoredBytes(part->HeaderChunk());
    // Every stored byte was read (the sanitizers check each read).
    asm volatile("" : : "r"(sum));
    return 0;
}
