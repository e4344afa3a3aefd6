// libFuzzer target: LoadFromStream on arbitrary bytes, then the queries and the blend that drawing
// would run on whatever was decoded; then the same bytes loaded for frames that keep them reduced.
#include "png/pngblend.h"
#include "png/pngimage.h"
#include <vector>

namespace {

TRect Stretched(int32_t, int32_t, int32_t W, int32_t H)
{
    return { 0, 0, W, H };
}

TRect Centred(int32_t gw, int32_t gh, int32_t W, int32_t H)
{
    return { (W - gw) / 2, (H - gh) / 2, (W - gw) / 2 + gw, (H - gh) / 2 + gh };
}

} // namespace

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
    // Again, kept reduced: drawn smaller (each row shrunk as it is decoded) and shown in part (the
    // window of a frame smaller than the picture, the rows below it never decoded).
    for (const TDecodeTarget target : { TDecodeTarget { &Stretched, 7, 5 }, TDecodeTarget { &Centred, 5, 3 } }) {
        TPNGObject reduced;
        reduced.SetDecodeTarget(target);
        TBufferStream again(data, size);
        try {
            reduced.LoadFromStream(again);
        } catch (const Exception&) {
        }
        if (reduced.Reduced && reduced.Reduced->HasHeader()) {
            std::vector<uint8_t> drawn(7 * 5 * 4, 0x40);
            BlendPicture(*reduced.Reduced, drawn.data(), 7, 5);
        }
    }
    return 0;
}
