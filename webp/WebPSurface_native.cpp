#include "webp/WebPImage.h"
#include "webp/WebPPicture.h"

// Natively there is no bitmap class: an opaque picture is kept as a 24-bit PNG picture, which
// has the same bottom-up rows.
TOpaqueSurface MakeOpaqueSurface(int32_t width, int32_t height)
{
    auto picture = std::make_unique<TPNGObject>();
    const TChunkIHDR& header = AddPixelHeader(*picture, static_cast<uint32_t>(width), static_cast<uint32_t>(height), 2);
    TOpaqueSurface surface;
    surface.Bits = header.Pixels();
    surface.Stride = header.DibRowSize;
    surface.Picture = std::move(picture);
    return surface;
}
