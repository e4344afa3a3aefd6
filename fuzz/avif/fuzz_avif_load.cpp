// libFuzzer target: TAVIFImage's load on arbitrary bytes. A refused file must leave the picture
// empty; a loaded one must fit the size its container announced and have every pixel of its size
// readable (a picture smaller than what libavif was told it is would show up here).
#include "avif/AVIFImage.h"
#include "fuzz/LoadChecks.h"
#include <avif/avif.h>
#include <cstdlib>

namespace {

// The container's sides, or 0 × 0 when it does not parse.
struct TSides {
    uint32_t Width = 0;
    uint32_t Height = 0;
};
TSides ContainerSides(const uint8_t* data, size_t size)
{
    avifDecoder* decoder = avifDecoderCreate();
    decoder->strictFlags = AVIF_STRICT_DISABLED;
    TSides sides;
    if (avifDecoderSetIOMemory(decoder, data, size) == AVIF_RESULT_OK && avifDecoderParse(decoder) == AVIF_RESULT_OK)
        sides = { decoder->image->width, decoder->image->height };
    avifDecoderDestroy(decoder);
    return sides;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A few bytes can announce a picture of millions of pixels that dav1d then decodes for
    // milliseconds; the budget's refusal of those is a unit test. Here the inputs stay small so
    // that the runs go to the file's structure.
    const TSides sides = ContainerSides(data, size);
    if (uint64_t { sides.Width } * sides.Height > (uint64_t { 1 } << 18))
        return 0;
    TAVIFImage image;
    if (!LoadedOrLeftEmpty(image, data, size))
        return 0;
    // The picture is the container's, or its clean aperture, possibly turned on its side.
    const auto width = static_cast<uint32_t>(image.GetWidth()), height = static_cast<uint32_t>(image.GetHeight());
    if (width == 0 || height == 0
        || !((width <= sides.Width && height <= sides.Height) || (width <= sides.Height && height <= sides.Width)))
        std::abort();
    const auto* picture = dynamic_cast<const TPNGObject*>(image.Picture());
    if (!picture || picture->GetWidth() != image.GetWidth() || picture->GetHeight() != image.GetHeight())
        std::abort();
    const unsigned sum = SumOfStoredBytes(picture->HeaderChunk());
    // Every stored byte was read (the sanitizers check each read).
    asm volatile("" : : "r"(sum));
    return 0;
}
