// libFuzzer target: TWebPImage's load on arbitrary bytes. A refused file must leave the picture
// empty; a loaded one must have every pixel of its size readable (a buffer smaller than what
// libwebp was told it is would show up here).
#include "platform/Exceptions.h"
#include "platform/Stream.h"
#include "platform/WebPImage.h"
#include "png/pngimage.h"
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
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
    static volatile unsigned sink;
    sink = sum;
    return 0;
}
