// The dithered frame bitmap: the frame's colours mapped onto the 216-colour cube, for displays of
// 8 bits per pixel or fewer. Same bitmap layout and mask convention as the plain build.
#include "gif/GIFDither.h"
#include "gif/GIFImage.h"
#include "platform/Bitmap.h"
#include "platform/SystemError.h"
#include <cstring>
#include <vector>

namespace {

// A copy of a palette, for a bitmap that takes ownership of the one it is given.
HPALETTE CopyPalette(HPALETTE palette)
{
    if (!palette)
        return nullptr;
    const UINT count = GetPaletteEntries(palette, 0, 0, nullptr);
    std::vector<uint8_t> block(sizeof(LOGPALETTE) + sizeof(PALETTEENTRY) * (count ? count : 1));
    auto* logical = reinterpret_cast<LOGPALETTE*>(block.data());
    logical->palVersion = 0x300;
    logical->palNumEntries = static_cast<WORD>(count);
    GetPaletteEntries(palette, 0, count, logical->palPalEntry);
    HPALETTE copy = CreatePalette(logical);
    CheckGDIResult(copy != nullptr);
    return copy;
}

} // namespace

TGIFBitmapPtr TGIFSubImage::BuildDitheredBitmap()
{
    TGIFBitmapPtr bitmap(new TBitmap);
    const int32_t width = FrameWidth();
    const int32_t height = FrameHeight();

    const bool masking = MaskPending && HasTransparency;
    MaskPending = false;
    TGIFColorMap& colors = EffectiveColorMap();
    TDitherSource source;
    source.Indices = Indices.get();
    source.Width = width;
    source.Height = height;
    source.Colors = colors.Entries.get();
    source.ColorCount = colors.EntryCount;
    source.TransparentIndex = masking && ControlExt ? ControlExt->TransparentIndex() : -1;
    const TDitherResult dithered = DitherToCube(source);

    bitmap->SetBitsPerPixel(8);
    bitmap->SetPalette(CopyPalette(FramePalette()));
    bitmap->SetSize(width, height);
    auto* bits = static_cast<uint8_t*>(bitmap->Bits());
    if (!bits)
        throw EOutOfResources("Out of system resources");
    GdiFlush();
    const int32_t stride = RowBytes(width, 8, 32);
    for (int32_t row = 0; row < height; ++row) {
        if (row % 32 == 0)
            OwnerImage->ReportProgress(
                TProgressStage::Running, (row * 100 + height / 2) / height, false, "Rendering...");
        // Bottom-up rows.
        std::memcpy(bits + static_cast<size_t>(height - 1 - row) * stride, dithered.Pixels.data() + row * width, width);
    }
    if (masking && dithered.AnyTransparent) {
        HBITMAP mask = CreateBitmap(width, height, 1, 1, dithered.Mask.data());
        CheckGDIResult(mask != nullptr);
        TransparencyMask.reset(mask);
    }
    return bitmap;
}
