#include "platform/Bitmap.h"
#include "platform/Canvas.h"
#include "platform/DibGeometry.h"
#include "platform/DibHeader.h"
#include "platform/Exceptions.h"
#include "platform/MemoryBudget.h"
#include "platform/PictureBytes.h"
#include "platform/Resample.h"
#include "platform/Stream.h"
#include "platform/SystemError.h"
#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr const char* kInvalidBitmap = "Bitmap image is not valid";
constexpr WORD kBitmapSignature = 0x4D42; // "BM"
// No DIB section is asked for beyond this: a 32-bit process cannot have one, and size arithmetic
// inside GDI must not be trusted near 4 GB.
constexpr uint64_t kMaxSectionBytes = 1024u * 1024 * 1024;

[[noreturn]] void InvalidBitmap()
{
    throw EInvalidGraphic(kInvalidBitmap);
}

// A truncated file is a damaged picture, not a stream failure.
void ReadExact(TStream& stream, void* buffer, uint64_t count)
{
    ReadPictureBytes(stream, buffer, count, kInvalidBitmap);
}

// The header and colour table of a DIB, with room for the largest colour table.
struct TDIBInfo {
    BITMAPINFOHEADER Header {};
    std::array<RGBQUAD, 256> Colors {};
    BITMAPINFO* Get() { return reinterpret_cast<BITMAPINFO*>(this); }
};
static_assert(offsetof(TDIBInfo, Colors) == sizeof(BITMAPINFOHEADER));

// BI_BITFIELDS stores its three masks where the colour table would be.
void SetMasks(TDIBInfo& info, const DWORD masks[3])
{
    std::memcpy(info.Colors.data(), masks, 3 * sizeof(DWORD));
}

TPaletteHandle PaletteFromColors(const RGBQUAD* colors, int count)
{
    if (count <= 0)
        return {};
    std::vector<uint8_t> block(sizeof(LOGPALETTE) + count * sizeof(PALETTEENTRY));
    auto* palette = reinterpret_cast<LOGPALETTE*>(block.data());
    palette->palVersion = 0x300;
    palette->palNumEntries = static_cast<WORD>(count);
    for (int i = 0; i < count; ++i)
        palette->palPalEntry[i] = { colors[i].rgbRed, colors[i].rgbGreen, colors[i].rgbBlue, 0 };
    TPaletteHandle handle(CreatePalette(palette));
    CheckGDIResult(static_cast<bool>(handle));
    return handle;
}

// The colour table a new paletted DIB section gets: the bitmap's palette, or a plain default.
int DefaultColors(int bitsPerPixel, HPALETTE palette, RGBQUAD* colors)
{
    const int count = 1 << bitsPerPixel;
    if (palette) {
        std::array<PALETTEENTRY, 256> entries {};
        const UINT got = GetPaletteEntries(palette, 0, count, entries.data());
        for (UINT i = 0; i < got; ++i)
            colors[i] = { entries[i].peBlue, entries[i].peGreen, entries[i].peRed, 0 };
        return count;
    }
    if (bitsPerPixel == 1) {
        colors[1] = { 255, 255, 255, 0 };
        return count;
    }
    if (bitsPerPixel == 4) {
        // The sixteen colours of the VGA palette.
        constexpr std::array<COLORREF, 16> vga = { 0x000000, 0x000080, 0x008000, 0x008080, 0x800000, 0x800080, 0x808000,
            0xC0C0C0, 0x808080, 0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF };
        for (int i = 0; i < 16; ++i)
            colors[i] = { GetBValue(vga[i]), GetGValue(vga[i]), GetRValue(vga[i]), 0 };
        return count;
    }
    for (int i = 0; i < 256; ++i)
        colors[i] = { static_cast<BYTE>(i), static_cast<BYTE>(i), static_cast<BYTE>(i), 0 };
    return count;
}

TBitmapHandle CreateSection(TDIBInfo& info, void** bits)
{
    TScreenDC screen;
    TBitmapHandle bitmap(CreateDIBSection(screen.Get(), info.Get(), DIB_RGB_COLORS, bits, nullptr, 0));
    CheckGDIResult(static_cast<bool>(bitmap) && *bits);
    return bitmap;
}

// What the file's headers say, normalised to a 40-byte header.
struct TBMPHeader {
    BITMAPINFOHEADER Info {};
    DWORD Masks[3] {};
    std::array<RGBQUAD, 256> Colors {};
    int ColorCount = 0;
    bool TopDown = false;
    uint64_t PixelOffset = 0; // from the start of the file; 0 = right after the colour table
};

constexpr DWORD kCoreHeaderSize = 12;

TBMPHeader ReadHeaders(TStream& stream)
{
    BITMAPFILEHEADER file {};
    ReadExact(stream, &file, sizeof file);
    if (file.bfType != kBitmapSignature)
        InvalidBitmap();

    TBMPHeader result;
    DWORD headerSize = 0;
    ReadExact(stream, &headerSize, sizeof headerSize);
    BITMAPINFOHEADER& info = result.Info;
    int colorBytes = 4;
    if (headerSize == kCoreHeaderSize) {
        // The OS/2 header: 16-bit sizes and three-byte colours.
        struct {
            WORD Width, Height, Planes, BitCount;
        } core {};
        ReadExact(stream, &core, sizeof core);
        info.biWidth = core.Width;
        info.biHeight = core.Height;
        info.biPlanes = core.Planes;
        info.biBitCount = core.BitCount;
        info.biCompression = BI_RGB;
        colorBytes = 3;
    } else if (headerSize >= sizeof(BITMAPINFOHEADER) && headerSize <= 124) {
        // Later versions of the header extend the 40-byte one; the masks of BI_BITFIELDS are
        // inside them from 52 bytes on.
        std::array<uint8_t, 124> block {};
        std::memcpy(block.data(), &headerSize, sizeof headerSize);
        ReadExact(stream, block.data() + 4, headerSize - 4);
        std::memcpy(&info, block.data(), sizeof info);
        if (headerSize >= 52)
            std::memcpy(result.Masks, block.data() + sizeof info, sizeof result.Masks);
    } else {
        InvalidBitmap();
    }
    info.biSize = sizeof(BITMAPINFOHEADER);

    const int bits = info.biBitCount;
    const DWORD compression = info.biCompression;
    if (!IsKnownDibLayout(bits, compression) || info.biPlanes != 1 || info.biWidth <= 0 || info.biHeight == 0
        || info.biHeight == INT32_MIN)
        InvalidBitmap();
    result.TopDown = info.biHeight < 0;
    if (result.TopDown && compression != BI_RGB && compression != BI_BITFIELDS)
        InvalidBitmap();
    info.biHeight = result.TopDown ? -info.biHeight : info.biHeight;

    if (compression == BI_BITFIELDS && headerSize == sizeof(BITMAPINFOHEADER))
        ReadExact(stream, result.Masks, sizeof result.Masks);

    // A colour table belongs to 1, 4 and 8 bits per pixel; deeper pictures may carry one as a
    // display hint, which is skipped with the rest of the gap before the pixels.
    if (bits <= 8) {
        const int maxColors = 1 << bits;
        const int listed
            = info.biClrUsed == 0 ? maxColors : static_cast<int>(std::min<DWORD>(info.biClrUsed, maxColors));
        for (int i = 0; i < listed; ++i) {
            ReadExact(stream, &result.Colors[i], colorBytes);
            result.Colors[i].rgbReserved = 0;
        }
        result.ColorCount = listed;
    }
    result.PixelOffset = file.bfOffBits;
    return result;
}

} // namespace

struct TBitmap::CanvasState {
    TMemoryDC DC;
    HGDIOBJ OriginalBitmap = nullptr;
    HPALETTE OriginalPalette = nullptr;
    TCanvas Surface;

    CanvasState()
        : DC(CreateCompatibleDC(nullptr))
    {
        CheckGDIResult(static_cast<bool>(DC));
        Surface.SetHandle(DC.Get());
        OriginalBitmap = GetCurrentObject(DC.Get(), OBJ_BITMAP);
        OriginalPalette = static_cast<HPALETTE>(GetCurrentObject(DC.Get(), OBJ_PAL));
    }
    ~CanvasState()
    {
        // The bitmap and palette belong to the TBitmap: hand them back before the DC goes.
        SelectObject(DC.Get(), OriginalBitmap);
        SelectPalette(DC.Get(), OriginalPalette, TRUE);
    }
    void Select(HBITMAP bitmap, HPALETTE palette)
    {
        SelectObject(DC.Get(), bitmap ? static_cast<HGDIOBJ>(bitmap) : OriginalBitmap);
        SelectPalette(DC.Get(), palette ? palette : OriginalPalette, FALSE);
        if (palette)
            RealizePalette(DC.Get());
    }
};

TBitmap::TBitmap() = default;

TBitmap::~TBitmap()
{
    FreeCanvas();
}

bool TBitmap::GetEmpty() const
{
    return !m_bitmap || m_width == 0 || m_height == 0;
}

void TBitmap::FreeCanvas()
{
    m_canvas.reset();
}

TCanvas& TBitmap::Canvas()
{
    if (!m_canvas) {
        m_canvas = std::make_unique<CanvasState>();
        m_canvas->Select(m_bitmap.Get(), m_palette.Get());
    }
    return m_canvas->Surface;
}

void* TBitmap::Bits() const
{
    DIBSECTION section {};
    if (!m_bitmap || GetObject(m_bitmap.Get(), sizeof section, &section) != sizeof section)
        return nullptr;
    return section.dsBm.bmBits;
}

void TBitmap::Install(TBitmapHandle bitmap)
{
    TBitmapHandle old = std::move(m_bitmap);
    m_bitmap = std::move(bitmap);
    if (m_canvas)
        m_canvas->Select(m_bitmap.Get(), m_palette.Get());
}

void TBitmap::SetPalette(HPALETTE palette)
{
    if (palette == m_palette.Get())
        return;
    TPaletteHandle old = std::move(m_palette);
    m_palette.Reset(palette);
    // A paletted DIB section takes the palette's colours as its colour table.
    if (m_bitmap && m_bitsPerPixel <= 8 && palette && Bits()) {
        std::array<RGBQUAD, 256> colors {};
        const int count = DefaultColors(m_bitsPerPixel, palette, colors.data());
        if (m_canvas) {
            SetDIBColorTable(m_canvas->DC.Get(), 0, count, colors.data());
        } else {
            TMemoryDC dc(CreateCompatibleDC(nullptr));
            CheckGDIResult(static_cast<bool>(dc));
            TSelectObject select(dc.Get(), m_bitmap.Get());
            SetDIBColorTable(dc.Get(), 0, count, colors.data());
        }
    }
    if (m_canvas)
        m_canvas->Select(m_bitmap.Get(), m_palette.Get());
    Changed();
}

void TBitmap::Recreate(int32_t width, int32_t height, int bitsPerPixel)
{
    // The new section is made first: when that fails, the bitmap stays as it was.
    TBitmapHandle section;
    if (width != 0 && height != 0) {
        if (DibRowSize(width, bitsPerPixel) * height > kMaxSectionBytes)
            throw EOutOfResources("Out of system resources");
        TDIBInfo info;
        info.Header = DibHeader(width, height, bitsPerPixel);
        if (bitsPerPixel <= 8)
            info.Header.biClrUsed = DefaultColors(bitsPerPixel, m_palette.Get(), info.Colors.data());
        void* bits = nullptr;
        section = CreateSection(info, &bits);
    }
    Install(std::move(section));
    m_width = width;
    m_height = height;
    m_bitsPerPixel = bitsPerPixel;
}

void TBitmap::SetSize(int32_t width, int32_t height)
{
    if (width < 0 || height < 0)
        throw EInvalidGraphicOperation("Invalid image dimensions");
    if (width == m_width && height == m_height && (m_bitmap || width == 0 || height == 0))
        return;
    Recreate(width, height, m_bitsPerPixel);
    Changed();
}

void TBitmap::SetBitsPerPixel(int bitsPerPixel)
{
    if (bitsPerPixel != 1 && bitsPerPixel != 4 && bitsPerPixel != 8 && bitsPerPixel != 24 && bitsPerPixel != 32)
        throw EInvalidGraphicOperation("Unsupported PixelFormat");
    if (bitsPerPixel == m_bitsPerPixel)
        return;
    Recreate(m_width, m_height, bitsPerPixel);
    Changed();
}

void TBitmap::SetHandle(HBITMAP bitmap)
{
    TBitmapHandle next(bitmap);
    BITMAP info {};
    if (bitmap && !GetObject(bitmap, sizeof info, &info))
        throw EInvalidGraphicOperation(kInvalidBitmap);
    m_width = bitmap ? info.bmWidth : 0;
    m_height = bitmap ? std::abs(info.bmHeight) : 0;
    if (bitmap)
        m_bitsPerPixel = info.bmBitsPixel * info.bmPlanes;
    Install(std::move(next));
    Changed();
}

HBITMAP TBitmap::ReleaseHandle()
{
    if (m_canvas)
        m_canvas->Select(nullptr, m_palette.Get());
    m_width = 0;
    m_height = 0;
    return m_bitmap.Release();
}

void TBitmap::LoadFromStream(TStream& stream)
{
    const int64_t start = stream.Position();
    TBMPHeader bmp = ReadHeaders(stream);
    const BITMAPINFOHEADER& header = bmp.Info;
    const int bits = header.biBitCount;
    const int32_t width = header.biWidth;
    const int32_t height = header.biHeight;
    const auto rowBytes = static_cast<size_t>(DibRowSize(width, bits));
    const bool rle = header.biCompression == BI_RLE4 || header.biCompression == BI_RLE8;

    // The pixels start at the file header's offset; a missing or too small offset means right
    // after the colour table.
    const int64_t here = stream.Position();
    if (bmp.PixelOffset != 0 && static_cast<int64_t>(start + bmp.PixelOffset) > here)
        stream.SetPosition(start + static_cast<int64_t>(bmp.PixelOffset));

    // A file too short for its pixels is refused before the bitmap is made.
    const int64_t remaining = stream.Size() - stream.Position();
    const uint64_t pixelBytes = DibRowSize(width, bits) * height;
    if (!rle && static_cast<uint64_t>(std::max<int64_t>(0, remaining)) < pixelBytes)
        InvalidBitmap();
    // The bitmap, and the packed runs it is unpacked from, must fit one picture's budget; a few
    // bytes of runs can describe gigabytes of pixels.
    TMemoryBudget budget;
    budget.Charge(pixelBytes);

    std::vector<uint8_t> packed;
    if (rle) {
        // Run-length data ends where the header says, or with the stream.
        const int64_t available = stream.Size() - stream.Position();
        uint64_t size
            = header.biSizeImage != 0 ? header.biSizeImage : static_cast<uint64_t>(std::max<int64_t>(0, available));
        if (size == 0 || static_cast<int64_t>(size) > available)
            InvalidBitmap();
        budget.Charge(size);
        packed.resize(size);
        ReadExact(stream, packed.data(), size);
    }

    // The picture is kept as a bottom-up DIB section of the file's depth.
    TDIBInfo info;
    info.Header = header;
    info.Header.biSizeImage = 0;
    info.Header.biXPelsPerMeter = 0;
    info.Header.biYPelsPerMeter = 0;
    info.Header.biClrImportant = 0;
    if (rle)
        info.Header.biCompression = BI_RGB;
    if (bits <= 8) {
        info.Header.biClrUsed = bmp.ColorCount;
        std::copy_n(bmp.Colors.begin(), bmp.ColorCount, info.Colors.begin());
    } else {
        info.Header.biClrUsed = 0;
        if (header.biCompression == BI_BITFIELDS)
            SetMasks(info, bmp.Masks);
    }
    void* pixels = nullptr;
    TBitmapHandle section = CreateSection(info, &pixels);
    auto* target = static_cast<uint8_t*>(pixels);

    if (rle) {
        // GDI unpacks the runs; it fails on data it cannot read.
        TDIBInfo source;
        source.Header = header;
        source.Header.biSizeImage = static_cast<DWORD>(packed.size());
        source.Header.biClrUsed = bmp.ColorCount;
        std::copy_n(bmp.Colors.begin(), bmp.ColorCount, source.Colors.begin());
        TScreenDC screen;
        if (SetDIBits(screen.Get(), section.Get(), 0, height, packed.data(), source.Get(), DIB_RGB_COLORS) == 0)
            InvalidBitmap();
    } else if (bmp.TopDown) {
        for (int32_t row = 0; row < height; ++row)
            ReadExact(stream, target + (height - 1 - row) * rowBytes, rowBytes);
    } else {
        ReadExact(stream, target, rowBytes * height);
    }

    TPaletteHandle palette = bits <= 8 ? PaletteFromColors(bmp.Colors.data(), bmp.ColorCount) : TPaletteHandle {};

    // Everything is read: only now does the new picture replace the old one.
    m_width = width;
    m_height = height;
    m_bitsPerPixel = bits;
    TPaletteHandle oldPalette = std::move(m_palette);
    m_palette = std::move(palette);
    Install(std::move(section));
    Changed();
}

void TBitmap::SaveToStream(TStream& stream)
{
    if (!m_bitmap)
        return;
    TDIBInfo info;
    int colorCount = 0;
    int maskBytes = 0;
    std::vector<uint8_t> pixels;

    DIBSECTION section {};
    if (GetObject(m_bitmap.Get(), sizeof section, &section) == sizeof section && section.dsBm.bmBits) {
        info.Header = section.dsBmih;
        info.Header.biSize = sizeof info.Header;
        const int bits = info.Header.biBitCount;
        const uint64_t size = DibRowSize(info.Header.biWidth, bits) * std::abs(info.Header.biHeight);
        const auto* begin = static_cast<const uint8_t*>(section.dsBm.bmBits);
        pixels.assign(begin, begin + size);
        if (bits <= 8) {
            colorCount = 1 << bits;
            TMemoryDC dc;
            HDC use = m_canvas ? m_canvas->DC.Get() : nullptr;
            std::unique_ptr<TSelectObject> select;
            if (!use) {
                dc.Reset(CreateCompatibleDC(nullptr));
                CheckGDIResult(static_cast<bool>(dc));
                select = std::make_unique<TSelectObject>(dc.Get(), m_bitmap.Get());
                use = dc.Get();
            }
            GetDIBColorTable(use, 0, colorCount, info.Colors.data());
        } else if (info.Header.biCompression == BI_BITFIELDS) {
            SetMasks(info, section.dsBitfields);
            maskBytes = 3 * sizeof(DWORD);
        }
    } else {
        // A device bitmap: GDI converts it to a DIB of 1, 24 or 32 bits per pixel.
        BITMAP bm {};
        GetObject(m_bitmap.Get(), sizeof bm, &bm);
        const int depth = bm.bmBitsPixel * bm.bmPlanes;
        const int bits = depth == 1 ? 1 : depth == 32 ? 32 : 24;
        info.Header = DibHeader(bm.bmWidth, bm.bmHeight, bits);
        colorCount = bits == 1 ? 2 : 0;
        pixels.resize(DibRowSize(bm.bmWidth, bits) * bm.bmHeight);
        // GetDIBits wants the bitmap out of every DC.
        if (m_canvas)
            m_canvas->Select(nullptr, m_palette.Get());
        TScreenDC screen;
        const int got
            = GetDIBits(screen.Get(), m_bitmap.Get(), 0, bm.bmHeight, pixels.data(), info.Get(), DIB_RGB_COLORS);
        if (m_canvas)
            m_canvas->Select(m_bitmap.Get(), m_palette.Get());
        CheckGDIResult(got != 0);
    }
    info.Header.biClrUsed = colorCount;
    info.Header.biSizeImage = static_cast<DWORD>(pixels.size());
    const DWORD headerBytes = sizeof(BITMAPINFOHEADER) + maskBytes + colorCount * sizeof(RGBQUAD);
    BITMAPFILEHEADER file {};
    file.bfType = kBitmapSignature;
    file.bfOffBits = sizeof(BITMAPFILEHEADER) + headerBytes;
    file.bfSize = file.bfOffBits + static_cast<DWORD>(pixels.size());
    stream.WriteBuffer(&file, sizeof file);
    stream.WriteBuffer(info.Get(), static_cast<int32_t>(headerBytes));
    stream.WriteBuffer(pixels.data(), static_cast<int32_t>(pixels.size()));
}

// The stored layout of a DIB section, for the project's resampler: its depth, colour table or
// masks, and where its top row lies.
static bool SectionLayout(HBITMAP bitmap, HDC selectedIn, std::array<RGBQUAD, 256>& colors, TDibRowLayout& layout,
    const uint8_t*& top, ptrdiff_t& stride)
{
    DIBSECTION section {};
    if (GetObject(bitmap, sizeof section, &section) != sizeof section || !section.dsBm.bmBits)
        return false;
    const int bits = section.dsBmih.biBitCount;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return false;
    layout = { bits };
    if (bits <= 8) {
        TMemoryDC dc;
        std::unique_ptr<TSelectObject> select;
        if (!selectedIn) {
            dc.Reset(CreateCompatibleDC(nullptr));
            CheckGDIResult(static_cast<bool>(dc));
            select = std::make_unique<TSelectObject>(dc.Get(), bitmap);
            selectedIn = dc.Get();
        }
        layout.ColorCount = static_cast<int>(GetDIBColorTable(selectedIn, 0, 1u << bits, colors.data()));
        layout.Colors = reinterpret_cast<const uint8_t*>(colors.data());
    } else if (section.dsBmih.biCompression == BI_BITFIELDS) {
        layout.RedMask = section.dsBitfields[0];
        layout.GreenMask = section.dsBitfields[1];
        layout.BlueMask = section.dsBitfields[2];
    }
    const auto rowBytes = static_cast<ptrdiff_t>(section.dsBm.bmWidthBytes);
    auto* bitsStart = static_cast<const uint8_t*>(section.dsBm.bmBits);
    // A section made from a top-down header keeps its negative height.
    const bool topDown = section.dsBmih.biHeight < 0;
    top = topDown ? bitsStart : bitsStart + rowBytes * (section.dsBm.bmHeight - 1);
    stride = topDown ? rowBytes : -rowBytes;
    return true;
}

void TBitmap::Draw(TCanvas& canvas, const TRect& rect)
{
    if (GetEmpty())
        return;
    const HDC dest = canvas.Handle();
    // Every layout shrinks by the project's own area average, a row at a time: GDI's stretch
    // drops or ANDs pixels, and fails outright on a huge bitmap.
    const bool shrinks = rect.Width() > 0 && rect.Height() > 0 && (rect.Width() < m_width || rect.Height() < m_height);
    std::array<RGBQUAD, 256> colors {};
    TDibRowLayout layout;
    const uint8_t* top = nullptr;
    ptrdiff_t stride = 0;
    if (shrinks
        && SectionLayout(m_bitmap.Get(), m_canvas ? m_canvas->DC.Get() : nullptr, colors, layout, top, stride)) {
        DrawDibResampled(dest, rect, layout, top, stride, m_width, m_height);
        return;
    }
    TSelectPalette destPalette(dest, m_palette.Get(), true);
    TColorStretchMode mode(dest);
    // At its own size only the part the target shows is copied (a huge bitmap drawn at (0, 0)
    // shows a corner of itself); enlarged, GDI stretches the whole of it.
    TRect part;
    const bool ownSize = rect.Width() == m_width && rect.Height() == m_height && VisiblePart(dest, rect, part);
    if (ownSize && part.Width() <= 0)
        return;
    auto blit = [&](HDC source) {
        const bool copied = ownSize ? BitBlt(dest, part.Left, part.Top, part.Width(), part.Height(), source,
                                part.Left - rect.Left, part.Top - rect.Top, SRCCOPY)
                                    : StretchBlt(dest, rect.Left, rect.Top, rect.Width(), rect.Height(), source, 0, 0,
                                        m_width, m_height, SRCCOPY);
        CheckGDIResult(copied);
    };
    if (m_canvas) {
        blit(m_canvas->DC.Get());
        return;
    }
    TMemoryDC dc(CreateCompatibleDC(dest));
    CheckGDIResult(static_cast<bool>(dc));
    TSelectObject select(dc.Get(), m_bitmap.Get());
    TSelectPalette sourcePalette(dc.Get(), m_palette.Get(), true);
    blit(dc.Get());
}
