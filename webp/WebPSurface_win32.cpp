#include "platform/Bitmap.h"
#include "platform/DibGeometry.h"
#include "platform/Exceptions.h"
#include "webp/WebPImage.h"

// On Windows an opaque picture is a 24-bit DIB section bitmap, drawn as any bitmap is.
TOpaqueSurface MakeOpaqueSurface(int32_t width, int32_t height)
{
    auto bitmap = std::make_unique<TBitmap>();
    bitmap->SetBitsPerPixel(24);
    bitmap->SetSize(width, height);
    TOpaqueSurface surface;
    surface.Bits = static_cast<uint8_t*>(bitmap->Bits());
    surface.Stride = static_cast<int32_t>(DibRowSize(static_cast<uint64_t>(width), 24));
    if (!surface.Bits)
        throw EOutOfResources("Not enough memory for the picture");
    surface.Picture = std::move(bitmap);
    return surface;
}
