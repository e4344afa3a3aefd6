// Frame bitmaps, transparency masks and palettes, the DIB writer and the composite bitmap.
//
// Everything here is built on first use after loading and cached; the image's CacheLock
// serialises the builds, since a painter thread prepares frames while the main thread draws.
#include "gif/GIFDither.h"
#include "gif/GIFImage.h"
#include "gif/GIFTexts.h"
#include "platform/Bitmap.h"
#include "platform/Canvas.h"
#include "platform/DibHeader.h"
#include <algorithm>
#include <cstring>
#include <optional>
#include <windows.h>

namespace {

constexpr int PaletteVersion = 0x300;

// Builds the palette in a byte buffer because LOGPALETTE has a variable length. The callback is
// asked once per index, in order, and the returned wrapper owns the new handle.
TPaletteHandle NewPalette(int count, const std::function<PALETTEENTRY(int)>& entry)
{
    // LOGPALETTE already contains one entry, so 216 colours need room for 215 more. The max stops
    // a count of 0 from becoming a negative, and so huge, size.
    std::vector<uint8_t> buffer(sizeof(LOGPALETTE) + sizeof(PALETTEENTRY) * std::max(0, count - 1));
    auto* palette = reinterpret_cast<LOGPALETTE*>(buffer.data());
    palette->palVersion = PaletteVersion;
    palette->palNumEntries = static_cast<WORD>(count);
    for (int i = 0; i < count; ++i)
        palette->palPalEntry[i] = entry(i);
    return TPaletteHandle(CheckGDIResult(CreatePalette(palette)));
}

// A copy that the receiver may own.
HPALETTE CopyPalette(HPALETTE source)
{
    if (!source)
        return nullptr;
    WORD count = 0;
    // For a palette, GetObject stores just the number of entries, as a WORD, which sizes the array
    // for the second call.
    if (GetObject(source, sizeof count, &count) == 0 || count == 0)
        return nullptr;
    std::vector<PALETTEENTRY> entries(count);
    GetPaletteEntries(source, 0, count, entries.data());
    return NewPalette(count, [&](int i) { return entries[i]; }).Release();
}

// Adding half of the whole before dividing rounds to the nearest percent: row 64 of 96 gives (6400
// + 48) / 96 = 67, not 66. A whole of 0 gives 0 instead of a division by zero.
int RoundedPercent(int64_t part, int64_t whole)
{
    return whole > 0 ? static_cast<int>((part * 100 + whole / 2) / whole) : 0;
}

// The mask buffer of a frame: rows padded to 16 bits, leftmost pixel in the top bit, set bits
// transparent.
struct TMaskBuilder {
    int32_t Stride = 0;
    std::vector<uint8_t> Bits;
    bool AnyTransparent = false;

    // CreateBitmap expects rows aligned to 16 bits: a width of 17 gives (17 + 15) / 16 * 2 = 4
    // bytes. The buffer starts zeroed, so a pixel is opaque until it is marked.
    TMaskBuilder(int32_t width, int32_t height)
        : Stride((width + 15) / 16 * 2)
        , Bits(static_cast<size_t>(Stride) * height)
    {
    }
    void Mark(int32_t x, int32_t row)
    {
        Bits[static_cast<size_t>(row) * Stride + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        AnyTransparent = true;
    }
    // Packs eight pixels into each mask byte. With a width of 10 the second byte takes n = 2
    // pixels, in bits 7 and 6, and its other bits stay 0. AnyTransparent accumulates over the
    // rows, so that the caller can leave out a mask that would hide nothing.
    void MarkRow(const uint8_t* indices, int32_t width, int32_t row, uint8_t transparent)
    {
        uint8_t* out = Bits.data() + static_cast<size_t>(row) * Stride;
        for (int32_t x = 0; x < width; x += 8) {
            uint8_t byte = 0;
            const int32_t n = std::min<int32_t>(8, width - x);
            for (int32_t i = 0; i < n; ++i)
                byte |= static_cast<uint8_t>(indices[x + i] == transparent) << (7 - i);
            out[x / 8] = byte;
            AnyTransparent |= byte != 0;
        }
    }
    TGIFMaskHandle Create(int32_t width, int32_t height) const
    {
        return TGIFMaskHandle(CheckGDIResult(CreateBitmap(width, height, 1, 1, Bits.data())));
    }
};

// A frame may have no image, in which case there is nobody to notify.
void ReportRendering(TGIFImage* image, TProgressStage stage, int percent, bool redrawNow = false)
{
    if (image)
        image->ReportProgress(stage, percent, redrawNow, giftext::Rendering);
}

} // namespace

// ---- module routines ----

void TGIFGdiDeleter::operator()(void* object) const
{
    if (object)
        DeleteObject(static_cast<HGDIOBJ>(object));
}

void TGIFBitmapDeleter::operator()(TBitmap* bitmap) const
{
    std::default_delete<TBitmap>()(bitmap);
}

// Throws on every path: with the system's text for the last error where there is one, otherwise
// with the general out-of-resources text.
void RaiseLastGDIError()
{
    // Read before anything else, since another API call could overwrite the thread's error code.
    const DWORD code = GetLastError();
    if (code != 0) {
        char text[256] = {};
        DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
            MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
        // System messages usually end in a line break, which would spoil the exception text.
        while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' '))
            --length;
        if (length > 0)
            throw EOutOfResources(std::string(text, length));
    }
    throw EOutOfResources(giftext::OutOfResources);
}

// The 6 x 6 x 6 colour cube with index 36 * red + 6 * green + blue and levels 51 apart. Index 100
// splits into 2, 4 and 4, giving the colour (102, 204, 204). The caller owns the handle and has to
// free it or store it in an owner.
HPALETTE CubePalette()
{
    return NewPalette(216, [](int i) {
        return PALETTEENTRY { static_cast<BYTE>(51 * (i / 36)), static_cast<BYTE>(51 * (i / 6 % 6)),
            static_cast<BYTE>(51 * (i % 6)), 0 };
    }).Release();
}

// Turns the packed three-byte entries into a palette the caller owns; an empty map gives null.
// PC_NOCOLLAPSE asks for a separate system palette entry per colour instead of a match with an
// existing one.
HPALETTE TGIFColorMap::MakePalette() const
{
    if (EntryCount == 0)
        return nullptr;
    return NewPalette(EntryCount, [&](int i) {
        const uint8_t* rgb = Entries.get() + i * 3;
        return PALETTEENTRY { rgb[0], rgb[1], rgb[2], PC_NOCOLLAPSE };
    }).Release();
}

// ---- the DIB writer ----

TDIBWriter::TDIBWriter(TBitmap& bitmap, int bitsPerPixel, int32_t width, int32_t height, HPALETTE palette)
    : m_target(bitmap)
    , m_bitsPerPixel(bitsPerPixel)
    , m_sourcePalette(palette)
    , m_width(width)
    , m_height(height)
{
    if (bitsPerPixel != 8 && bitsPerPixel != 24)
        RaiseGIFError(giftext::UnsupportedPixelFormat);
    if (width == 0 || height == 0)
        RaiseGIFError(giftext::InvalidDimensions);
}

TDIBWriter::~TDIBWriter()
{
    ReleaseDIB();
}

// Can be called repeatedly: clearing the handle means that Commit followed by the destructor frees
// the memory once.
void TDIBWriter::ReleaseDIB()
{
    if (m_pixelBits) {
        GlobalUnlock(m_pixelBits);
        GlobalFree(m_pixelBits);
    }
    m_pixelBits = nullptr;
    m_pixels = nullptr;
    m_header.clear();
}

// Prepares the header, the colour table at 8 bits, and locked global memory for the pixels. Any
// earlier DIB is released first, so its pixels are lost. The pixel memory is not cleared, so the
// caller has to fill each row before Commit.
void TDIBWriter::AllocateDIB()
{
    ReleaseDIB();
    const size_t headerSize
        = m_bitsPerPixel == 8 ? sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD) : sizeof(BITMAPINFOHEADER);
    m_header.assign(headerSize, 0);
    BITMAPINFOHEADER info = DibHeader(m_width, m_height, m_bitsPerPixel);
    if (m_bitsPerPixel == 8) {
        // The table has 256 slots whatever the palette's size, matching the header size computed
        // above. Slots beyond count keep the zeros from assign and are black.
        info.biClrUsed = 256;
        PALETTEENTRY entries[256];
        UINT count = m_sourcePalette ? GetPaletteEntries(m_sourcePalette, 0, 256, entries) : 0;
        info.biClrImportant = count;
        auto* colors = reinterpret_cast<RGBQUAD*>(m_header.data() + sizeof info);
        for (UINT i = 0; i < count; ++i)
            colors[i] = RGBQUAD { entries[i].peBlue, entries[i].peGreen, entries[i].peRed, 0 };
    }
    std::memcpy(m_header.data(), &info, sizeof info);

    // DIB rows are padded to 32 bits: 10 pixels at 8 bits occupy 12 bytes.
    m_pixelBitsSize = static_cast<size_t>(RowBytes(m_width, m_bitsPerPixel, 32)) * std::abs(m_height);
    m_pixelBits = GlobalAlloc(GMEM_MOVEABLE, m_pixelBitsSize);
    if (!m_pixelBits) {
        m_header.clear();
        throw EOutOfMemory(giftext::DIBAllocationFailed);
    }
    m_pixels = static_cast<uint8_t*>(GlobalLock(m_pixelBits));
    if (!m_pixels) {
        ReleaseDIB();
        throw EOutOfMemory(giftext::DIBAllocationFailed);
    }
}

// Gives the writable start of a row counted from the top of the picture, allocating the DIB on the
// first call. The pointer is valid until Commit or ReleaseDIB.
uint8_t* TDIBWriter::RowPointer(int32_t row)
{
    if (!m_pixelBits)
        AllocateDIB();
    if (!m_pixelBits)
        RaiseGIFError(giftext::NoDIB);
    if (row < 0 || row >= m_height)
        throw EInvalidGraphicOperation(giftext::ScanLineOutOfRange);
    GdiFlush();
    // A DIB with a positive height is stored bottom row first: with 100 rows, picture row 0 is
    // stored row 99.
    const int32_t i = m_height >= 1 ? m_height - row - 1 : row;
    return m_pixels + static_cast<size_t>(i) * RowBytes(m_width, m_bitsPerPixel, 32);
}

// Writes the BMP layout: file header, info header with any colour table, then pixels. At 8 bits
// bfOffBits is 14 + 40 + 1024 = 1078.
void TDIBWriter::WriteBMP(TStream& stream) const
{
    BITMAPFILEHEADER file {};
    file.bfType = 0x4D42; // "BM"
    file.bfSize = static_cast<DWORD>(sizeof file + m_header.size() + m_pixelBitsSize);
    file.bfOffBits = static_cast<DWORD>(sizeof file + m_header.size());
    stream.WriteBuffer(&file, sizeof file);
    stream.WriteBuffer(m_header.data(), static_cast<int32_t>(m_header.size()));
    stream.WriteBuffer(m_pixels, static_cast<int32_t>(m_pixelBitsSize));
}

// Hands the pixels to the target by way of a BMP file in memory. Until this runs the target is
// unchanged, and if no row was ever requested it stays so.
void TDIBWriter::Commit()
{
    if (!m_pixelBits)
        return;
    TMemoryStream bmp;
    WriteBMP(bmp);
    // Writing left the position at the end, and the load has to begin at the file header.
    bmp.SetPosition(0);
    m_target.LoadFromStream(bmp);
    ReleaseDIB();
}

// ---- frame caches ----

TBitmap* TGIFSubImage::AcquireBitmap()
{
    auto lock = LockCaches(OwnerImage);
    // An empty frame gives null rather than an error, so callers must check the result.
    if (FrameBitmap || IsEmptyFrame())
        return FrameBitmap.get();
    // The build's work buffers (the DIB in global memory and the BMP file handed to the bitmap;
    // the dithered build also its cube pixels and mask) count against the picture's budget while
    // they live, so that a frame too large to be turned into a bitmap fails here, cleanly.
    const bool dither = OwnerImage && OwnerImage->WantsDither();
    const uint64_t workBytes = FrameBitmapWorkBytes(FrameWidth(), FrameHeight(), dither);
    // Charged before the guard below exists: if this throws, nothing was taken and nothing may be
    // released.
    if (OwnerImage)
        OwnerImage->ChargeMemory(workBytes);
    // Returns the charge on every way out, including an exception from the build.
    struct TReleaseWork {
        TGIFImage* Image;
        uint64_t Bytes;
        ~TReleaseWork()
        {
            if (Image)
                Image->ReleaseMemory(Bytes);
        }
    } releaseWork { OwnerImage, workBytes };
    ReportRendering(OwnerImage, TProgressStage::Starting, 0);
    try {
        FrameBitmap = dither ? BuildDitheredBitmap() : BuildFrameBitmap();
    } catch (...) {
        // Listeners that saw Starting also get an Ending when the build fails. FrameBitmap is
        // assigned only after a successful build, so a later call tries again.
        ReportRendering(OwnerImage, TProgressStage::Ending, 0, OwnerImage && OwnerImage->PaletteModified);
        throw;
    }
    const bool paletteModified = OwnerImage && OwnerImage->PaletteModified;
    ReportRendering(OwnerImage, TProgressStage::Ending, 100, paletteModified);
    if (paletteModified)
        OwnerImage->Changed();
    return FrameBitmap.get();
}

// Copies the colour indices into an 8-bit DIB that uses the frame's palette and, while the mask is
// still pending, derives the mask in the same pass.
TGIFBitmapPtr TGIFSubImage::BuildFrameBitmap()
{
    auto lock = LockCaches(OwnerImage);
    TGIFBitmapPtr bitmap(std::make_unique<TBitmap>().release());
    TDIBWriter writer(*bitmap, 8, FrameWidth(), FrameHeight(), FramePalette());
    const bool masking = MaskPending && HasTransparency;
    MaskPending = false;
    const uint8_t transparent = (masking && ControlExt) ? ControlExt->TransparentIndex() : 0;
    const int32_t width = FrameWidth();
    const int32_t height = FrameHeight();
    std::optional<TMaskBuilder> mask;
    if (masking)
        mask.emplace(width, height);
    for (int32_t row = 0; row < height; ++row) {
        uint8_t* out = writer.RowPointer(row);
        if (row % 32 == 0)
            ReportRendering(OwnerImage, TProgressStage::Running, RoundedPercent(row, height));
        const uint8_t* indices = Indices.get() + static_cast<size_t>(row) * width;
        // The indices can be copied unchanged because palette order equals colour table order. It
        // has to go row by row: Indices has no padding, but DIB rows do.
        std::memcpy(out, indices, static_cast<size_t>(width));
        if (mask)
            mask->MarkRow(indices, width, row, transparent);
    }
    // Without a transparent pixel no mask is made, and HasTransparencyMask then answers false.
    if (mask && mask->AnyTransparent)
        TransparencyMask = mask->Create(width, height);
    writer.Commit();
    return bitmap;
}

// Works like BuildFrameBitmap, except that the pixels are first dithered as a whole and the mask
// comes from that result. The pixels index the colour cube, which FramePalette creates when the
// image wants dithering.
TGIFBitmapPtr TGIFSubImage::BuildDitheredBitmap()
{
    auto lock = LockCaches(OwnerImage);
    TGIFBitmapPtr bitmap(std::make_unique<TBitmap>().release());
    TDIBWriter writer(*bitmap, 8, FrameWidth(), FrameHeight(), FramePalette());
    const bool masking = MaskPending && HasTransparency;
    MaskPending = false;
    const int32_t width = FrameWidth();
    const int32_t height = FrameHeight();
    const TGIFColorMap& colors = EffectiveColorMap();
    TDitherSource source;
    source.Indices = Indices.get();
    source.Width = width;
    source.Height = height;
    source.Colors = colors.Entries.get();
    source.ColorCount = colors.EntryCount;
    // An 8-bit index cannot equal -1, so this value means that no pixel is transparent.
    source.TransparentIndex = (masking && ControlExt) ? ControlExt->TransparentIndex() : -1;
    const TDitherResult dithered = DitherToCube(source);

    for (int32_t row = 0; row < height; ++row) {
        uint8_t* out = writer.RowPointer(row);
        if (row % 32 == 0)
            ReportRendering(OwnerImage, TProgressStage::Running, RoundedPercent(row, height));
        std::memcpy(out, dithered.Pixels.data() + static_cast<size_t>(row) * width, width);
    }
    if (dithered.AnyTransparent)
        TransparencyMask = TGIFMaskHandle(CheckGDIResult(CreateBitmap(width, height, 1, 1, dithered.Mask.data())));
    writer.Commit();
    return bitmap;
}

bool TGIFSubImage::HasTransparencyMask()
{
    auto lock = LockCaches(OwnerImage);
    // The mask is a by-product of building the bitmap. After DropMask the bitmap may still be
    // cached, and AcquireBitmap would return it without building a mask, so it is dropped first.
    if (MaskPending && HasTransparency) {
        DropFrameBitmap();
        AcquireBitmap();
    }
    return static_cast<bool>(TransparencyMask);
}

// Looks in the frame bitmap, then the cached handle, then builds from the cube or the local
// colours. The handle is borrowed: the caller must not free it, and uses CopyPalette where it has
// to give one away.
HPALETTE TGIFSubImage::FramePalette()
{
    auto lock = LockCaches(OwnerImage);
    if (FrameBitmap && FrameBitmap->GetPalette())
        return FrameBitmap->GetPalette();
    if (LocalPaletteHandle)
        return LocalPaletteHandle.get();
    HPALETTE palette = nullptr;
    if (OwnerImage && OwnerImage->WantsDither())
        palette = CubePalette();
    else if (LocalColors.EntryCount > 0)
        palette = LocalColors.MakePalette();
    else
        return OwnerImage ? OwnerImage->GetPalette() : nullptr;
    // Only palettes created here are stored. The image's palette is returned above without being
    // stored, since this owner would otherwise delete a handle that belongs to the image.
    LocalPaletteHandle.reset(palette);
    return palette;
}

// Takes ownership of the palette. A cached bitmap that carries a different palette is dropped, to
// be rebuilt on next use.
void TGIFSubImage::ReplaceFramePalette(HPALETTE palette)
{
    auto lock = LockCaches(OwnerImage);
    // Setting the handle already held must do nothing, as the reset below would free it and then
    // store a dead handle.
    if (palette == LocalPaletteHandle.get())
        return;
    LocalPaletteHandle.reset();
    const bool differs = FrameBitmap && FrameBitmap->GetPalette() && FrameBitmap->GetPalette() != palette;
    LocalPaletteHandle.reset(palette);
    if (differs) {
        DropFrameBitmap();
        if (OwnerImage) {
            OwnerImage->PaletteModified = true;
            OwnerImage->Changed();
        }
    }
}

// ---- image palette and composite ----

HPALETTE TGIFImage::GetPalette() const
{
    auto lock = LockCaches(this);
    // Catches a loop: a first frame without local colours asks the image for its palette, and an
    // image without global colours asks that frame. The lock is recursive and would not stop this
    // on one thread. The nested call throws before its own reset object exists, so the outer call
    // clears the flag.
    if (PaletteGuard)
        RaiseGIFError(giftext::NoColorTable);
    PaletteGuard = true;
    struct TGuardReset {
        bool& Flag;
        ~TGuardReset() { Flag = false; }
    } reset { PaletteGuard };

    if (CompositeBitmap && CompositeBitmap->GetPalette())
        return CompositeBitmap->GetPalette();
    if (GlobalPaletteHandle)
        return GlobalPaletteHandle.get();
    if (WantsDither()) {
        GlobalPaletteHandle.reset(CubePalette());
        return GlobalPaletteHandle.get();
    }
    if (ScreenHeader.GlobalColors.EntryCount > 0) {
        GlobalPaletteHandle.reset(ScreenHeader.GlobalColors.MakePalette());
        return GlobalPaletteHandle.get();
    }
    if (Frames.ItemCount() == 0)
        return nullptr;
    return Frames.Frame(0)->FramePalette();
}

// The image-level counterpart of ReplaceFramePalette, with the composite in place of the frame
// bitmap. Dropping the composite also asks the active painter to stop.
void TGIFImage::SetPalette(HPALETTE palette)
{
    auto lock = LockCaches(this);
    if (palette == GlobalPaletteHandle.get())
        return;
    GlobalPaletteHandle.reset();
    const bool differs = CompositeBitmap && CompositeBitmap->GetPalette() && CompositeBitmap->GetPalette() != palette;
    GlobalPaletteHandle.reset(palette);
    if (differs) {
        DropCompositeBitmap();
        PaletteModified = true;
        Changed();
    }
}

// Makes a composite of screen size without drawing a frame into it; AcquireCompositeBitmap is the
// one that draws frame 0.
TBitmap* TGIFImage::PrepareCompositeBitmap()
{
    auto lock = LockCaches(this);
    if (CompositeBitmap)
        return CompositeBitmap.get();
    TGIFBitmapPtr bitmap(std::make_unique<TBitmap>().release());
    bitmap->OnChange = [this](TGraphic&) { Changed(); };
    // The bitmap gets its own copy because the handle from GetPalette still belongs to the image
    // or a frame.
    bitmap->SetPalette(CopyPalette(GetPalette()));
    bitmap->SetHeight(GetHeight());
    bitmap->SetWidth(GetWidth());
    // Cached only once complete, so an exception above leaves no half-prepared composite.
    CompositeBitmap = std::move(bitmap);
    return CompositeBitmap.get();
}

TBitmap* TGIFImage::AcquireCompositeBitmap()
{
    auto lock = LockCaches(this);
    if (GetEmpty())
        return nullptr;
    if (CompositeBitmap)
        return CompositeBitmap.get();
    // Stored before it is filled, unlike in PrepareCompositeBitmap, which is why the handler below
    // has to reset it.
    CompositeBitmap.reset(std::make_unique<TBitmap>().release());
    TBitmap& composite = *CompositeBitmap;
    composite.OnChange = [this](TGraphic&) { Changed(); };
    try {
        TGIFSubImage& first = *Frames.Frame(0);
        // A frame as large as the screen is copied through a BMP stream. One of another size, such
        // as 100 x 80 on a 200 x 160 screen, is drawn unmasked onto a screen-sized canvas instead.
        if (first.FrameWidth() == GetWidth() && first.FrameHeight() == GetHeight()) {
            // A copy of frame 0's bitmap, whatever frame 0's position.
            if (TBitmap* source = first.AcquireBitmap()) {
                TMemoryStream copy;
                source->SaveToStream(copy);
                copy.SetPosition(0);
                composite.LoadFromStream(copy);
            }
        } else {
            composite.SetPalette(CopyPalette(GetPalette()));
            composite.SetHeight(GetHeight());
            composite.SetWidth(GetWidth());
            first.DrawFrame(composite.Canvas(), composite.Canvas().ClipRect(), false, false);
        }
    } catch (...) {
        // A composite that could not be completed is not kept.
        CompositeBitmap.reset();
        throw;
    }
    return CompositeBitmap.get();
}
