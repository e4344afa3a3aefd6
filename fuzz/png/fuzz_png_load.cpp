// libFuzzer target: LoadFromStream on arbitrary bytes, then the queries and the blend that drawing
// would run on whatever was decoded.
#include "png/pngblend.h"
#include "png/pngimage.h"
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool registered = (AddStandardChunkClasses(), true);
    (void)registered;
    TPNGObject picture;
    TBufferStream stream(data, size);
    try {
        picture.LoadFromStream(stream);
    } catch (const Exception&) {
        // Refused files keep what was read; that part must still be safe to use.
    }
    if (!picture.HasHeader() || !picture.HeaderChunk().Pixels())
        return 0;
    const TChunkIHDR& header = picture.HeaderChunk();
    try {
        picture.KeyColor();
        picture.GetPixel(static_cast<int32_t>(header.Width) - 1, static_cast<int32_t>(header.Height) - 1);
        if (picture.TransparencyKind() == TTransparencyKind::PerPixel
            && uint64_t { header.Width } * header.Height <= (1u << 18)) {
            std::vector<uint8_t> own(size_t { header.Width } * header.Height * 4, 0x40);
            BlendPicture(picture, own.data(), static_cast<int32_t>(header.Width), static_cast<int32_t>(header.Height));
            std::vector<uint8_t> stretched(7 * 5 * 4, 0x40);
            BlendPicture(picture, stretched.data(), 7, 5);
        }
    } catch (const Exception&) {
    }
    return 0;
}
