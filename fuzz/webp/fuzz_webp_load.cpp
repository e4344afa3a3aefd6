// libFuzzer target: TWebPImage's load on arbitrary bytes. A refused file must leave the picture
// empty; a loaded one must have every pixel of its size readable (a buffer smaller than what
// libwebp was told it is would show up here).
#include "platform/Exceptions.h"
#include "platform/Stream.h"
#include "webp/WebPImage.h"
#include "png/pngimage.h"
#include <cstdlib>
#include <webp/decode.h>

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
    TBufferStream stream(data, size);
    try {
        image.LoadFromStream(stream);
    } catch (const Exception&) {
        if (!image.GetEmpty() || image.GetWidth() != 0)
            std::abort();
        return 0;
    }
    const auto* picture = dynamic_cast<const TPNGObject*>(image.Picture());
    if (!picture || picture->GetWidth() != image.GetWidth() || picture->GetHeight() != image.GetHeight())
        std::abort();
    const TChunkIHDR& header = picture->HeaderChunk();
    unsigned sum = 0;
    for (uint32_t y = 0; y < header.Height; ++y) {
        const uint8_t* row = header.StoredRow(y);
        for (uint32_t x = 0; x < header.Width * 3; ++x)
            sum += row[x];
        if (header.AlphaPlane())
            sum += header.AlphaPlane()[size_t { header.Width } * y + header.Width - 1];
    }
    // Every stored byte was read (the sanitizers check each read); the sum keeps the reads.
    asm volatile("" : : "r"(sum));
    return 0;
}
