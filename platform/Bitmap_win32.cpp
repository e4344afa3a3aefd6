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

// What the file's headers say, normalised to a 40-byte header.
// (Outside the anonymous namespace: TBitmap's declaration names it.)
struct TBMPHeader {
    BITMAPINFOHEADER Info {};
    DWORD Masks[3] {};
    std::array<RGBQUAD, 256> Colors {};
    int ColorCount = 0;
    bool TopDown = false;
    uint64_t PixelOffset = 0; // from the start of the file; 0 = right after the colour table
};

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

// A plain bottom-up DIB of this size and depth; one of 8 bits or fewer takes the palette's colours
// or the default ones (grey levels at 8 bits).
TDIBInfo SectionInfo(int32_t width, int32_t height, int bitsPerPixel, HPALETTE palette)
{
    TDIBInfo info;
    info.Header = DibHeader(width, height, bitsPerPixel);
    if (bitsPerPixel <= 8)
        info.Header.biClrUsed = DefaultColors(bitsPerPixel, palette, info.Colors.data());
    return info;
}

TBitmapHandle CreateSection(TDIBInfo& info, void** bits)
{
    TScreenDC screen;
    TBitmapHandle bitmap(CreateDIBSection(screen.Get(), info.Get(), DIB_RGB_COLORS, bits, nullptr, 0));
    CheckGDIResult(static_cast<bool>(bitmap) && *bits);
    return bitmap;
}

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

// The DIB a file's pixels are kept in at their own depth: the file's colour table or masks, rows
// unpacked from runs.
TDIBInfo FileDepthInfo(const TBMPHeader& bmp, int32_t width, int32_t height)
{
    TDIBInfo info;
    info.Header = bmp.Info;
    info.Header.biWidth = width;
    info.Header.biHeight = height;
    info.Header.biSizeImage = 0;
    info.Header.biXPelsPerMeter = 0;
    info.Header.biYPelsPerMeter = 0;
    info.Header.biClrImportant = 0;
    const DWORD compression = bmp.Info.biCompression;
    if (compression == BI_RLE4 || compression == BI_RLE8)
        info.Header.biCompression = BI_RGB;
    if (bmp.Info.biBitCount <= 8) {
        info.Header.biClrUsed = bmp.ColorCount;
        std::copy_n(bmp.Colors.begin(), bmp.ColorCount, info.Colors.begin());
    } else {
        info.Header.biClrUsed = 0;
        if (compression == BI_BITFIELDS)
            SetMasks(info, bmp.Masks);
    }
    return info;
}

TDibRowLayout RowLayout(const TBMPHeader& bmp)
{
    TDibRowLayout layout { bmp.Info.biBitCount };
    if (layout.BitsPerPixel <= 8) {
        layout.Colors = reinterpret_cast<const uint8_t*>(bmp.Colors.data());
        layout.ColorCount = bmp.ColorCount;
    } else if (bmp.Info.biCompression == BI_BITFIELDS) {
        layout.RedMask = bmp.Masks[0];
        layout.GreenMask = bmp.Masks[1];
        layout.BlueMask = bmp.Masks[2];
    }
    return layout;
}

// Unpacks RLE8 or RLE4 data one stored row at a time, in the order the rows lie (bottom-up),
// reading the stream through a small buffer: the runs are never held whole, nor the pixels they
// describe. Pixels a delta skips, and rows past the end of the data, are index 0; runs past the
// row's end are dropped.
class TRunLengthRows {
public:
    static constexpr size_t BufferBytes = 64 * 1024;

    TRunLengthRows(TStream& stream, uint64_t size, int bitsPerPixel, int32_t width)
        : m_stream(stream)
        , m_left(size)
        , m_four(bitsPerPixel == 4)
        , m_width(width)
        , m_rowBytes(static_cast<size_t>(DibRowSize(width, bitsPerPixel)))
    {
    }

    void Next(uint8_t* out)
    {
        std::memset(out, 0, m_rowBytes);
        if (m_blankRows > 0) {
            --m_blankRows;
            return;
        }
        int32_t x = m_startX;
        m_startX = 0;
        while (!m_ended) {
            const int count = Byte();
            const int value = Byte();
            if (value < 0)
                break;
            if (count > 0) {
                for (int i = 0; i < count; ++i)
                    Put(out, x++, m_four ? ((i & 1) ? value & 15 : value >> 4) : value);
                continue;
            }
            if (value == 0) // end of the row
                return;
            if (value == 1) // end of the picture
                break;
            if (value == 2) {
                // A delta: right dx, and dy rows on; the rows it passes over stay blank.
                const int dx = Byte();
                const int dy = Byte();
                if (dy < 0)
                    break;
                x += dx;
                if (dy > 0) {
                    m_blankRows = dy - 1;
                    m_startX = x;
                    return;
                }
                continue;
            }
            // Stored pixels, padded to a whole 16-bit word.
            const int bytes = m_four ? (value + 1) / 2 : value;
            for (int i = 0; i < bytes; ++i) {
                const int b = Byte();
                if (b < 0)
                    break;
                if (m_four) {
                    Put(out, x++, b >> 4);
                    if (2 * i + 1 < value)
                        Put(out, x++, b & 15);
                } else {
                    Put(out, x++, b);
                }
            }
            if (bytes & 1)
                Byte();
        }
        m_ended = true;
    }

private:
    int Byte()
    {
        if (m_at == m_have) {
            if (m_left == 0)
                return -1;
            m_buffer.resize(BufferBytes);
            m_have = static_cast<size_t>(std::min<uint64_t>(m_left, BufferBytes));
            ReadExact(m_stream, m_buffer.data(), m_have);
            m_left -= m_have;
            m_at = 0;
        }
        return m_buffer[m_at++];
    }
    void Put(uint8_t* out, int32_t x, int index) const
    {
        if (x < 0 || x >= m_width)
            return;
        if (m_four)
            out[x / 2] |= static_cast<uint8_t>((x & 1) ? index : index << 4);
        else
            out[x] = static_cast<uint8_t>(index);
    }

    TStream& m_stream;
    uint64_t m_left = 0;
    bool m_four = false;
    int32_t m_width = 0;
    size_t m_rowBytes = 0;
    std::vector<uint8_t> m_buffer;
    size_t m_at = 0;
    size_t m_have = 0;
    int32_t m_blankRows = 0;
    int32_t m_startX = 0;
    bool m_ended = false;
};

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
    return (!m_bitmap && !m_kept) || m_width == 0 || m_height == 0;
}

bool TBitmap::ServesTarget(const TDecodeTarget& target) const
{
    return !m_kept || PartServes(m_part, PartToDecode(target, m_width, m_height));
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
    m_kept.reset();
    m_part = {};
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
        TDIBInfo info = SectionInfo(width, height, bitsPerPixel, m_palette.Get());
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

    // A file too short for its pixels is refused before the bitmap is made; run-length data ends
    // where the header says, or with the stream.
    const int64_t remaining = std::max<int64_t>(0, stream.Size() - stream.Position());
    const uint64_t pixelBytes = DibRowSize(width, bits) * height;
    if (!rle && static_cast<uint64_t>(remaining) < pixelBytes)
        InvalidBitmap();
    const uint64_t runBytes = !rle ? 0
        : header.biSizeImage != 0  ? header.biSizeImage
                                   : static_cast<uint64_t>(remaining);
    if (rle && (runBytes == 0 || runBytes > static_cast<uint64_t>(remaining)))
        InvalidBitmap();

    // Shrunk, or partly shown, only what the target needs is kept.
    const TDecodedPart part = PartToDecode(DecodeTarget(), width, height);
    if (part != WholePart(width, height)) {
        LoadPart(stream, bmp, part, runBytes);
        return;
    }

    // The bitmap, and the packed runs it is unpacked from, must fit one picture's budget; a few
    // bytes of runs can describe gigabytes of pixels.
    TMemoryBudget budget;
    budget.Charge(pixelBytes);

    std::vector<uint8_t> packed;
    if (rle) {
        budget.Charge(runBytes);
        packed.resize(runBytes);
        ReadExact(stream, packed.data(), runBytes);
    }

    // The picture is kept as a bottom-up DIB section of the file's depth.
    TDIBInfo info = FileDepthInfo(bmp, width, height);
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

void TBitmap::LoadPart(TStream& stream, const TBMPHeader& bmp, TDecodedPart part, uint64_t runBytes)
{
    const BITMAPINFOHEADER& header = bmp.Info;
    const int bits = header.biBitCount;
    const int32_t width = header.biWidth;
    const int32_t height = header.biHeight;
    const auto rowBytes = static_cast<size_t>(DibRowSize(width, bits));
    const bool rle = runBytes != 0;
    const bool reduced = part.Reduced();
    // Columns are taken from a whole byte of the stored row on: eight pixels of any depth fill
    // whole bytes. A part kept at its own size keeps those few columns more.
    const int32_t left = part.Window.Left / 8 * 8;
    if (!reduced) {
        part.Window.Left = left;
        part.Width = part.Window.Width();
    }
    const TDibRowLayout layout = RowLayout(bmp);
    const TDibRowReader reader(layout);
    const int channels = reader.Channels();
    // At its own size the part keeps the file's depth and colours (its pixels are the file's);
    // shrunk, it is blue, green, red, or grey levels where every colour is grey.
    const int keptBits = !reduced ? bits : channels == 1 ? 8 : 24;
    const int32_t windowWidth = part.Window.Width();
    const int32_t windowHeight = part.Window.Height();
    const int32_t readWidth = part.Window.Right - left;

    // What is kept, and what reading and shrinking the rows holds meanwhile.
    TMemoryBudget budget;
    budget.Charge(DibRowSize(part.Width, keptBits) * part.Height);
    budget.Charge(rowBytes + (rle ? TRunLengthRows::BufferBytes : 0));
    if (reduced) {
        budget.Charge(uint64_t(readWidth) * channels);
        budget.Charge(TRowShrinker::WorkingBytes(windowWidth, windowHeight, part.Width, part.Height, channels));
    }

    // Shrunk, the part is kept as blue, green, red, or as grey levels through a grey colour table.
    TDIBInfo info = reduced ? SectionInfo(part.Width, part.Height, keptBits, nullptr)
                            : FileDepthInfo(bmp, part.Width, part.Height);
    void* pixels = nullptr;
    TBitmapHandle section = CreateSection(info, &pixels);
    auto* kept = static_cast<uint8_t*>(pixels);
    const auto keptRowBytes = static_cast<size_t>(DibRowSize(part.Width, keptBits));
    // The window's rows come in the file's order: from the bottom in a bottom-up file, whose k-th
    // row is then the kept section's k-th stored row as well; from the top in a top-down one.
    const auto keptRow
        = [&](int32_t k) { return kept + keptRowBytes * static_cast<size_t>(bmp.TopDown ? part.Height - 1 - k : k); };

    std::vector<uint8_t> stored(rowBytes);
    std::unique_ptr<TRunLengthRows> runs;
    if (rle)
        runs = std::make_unique<TRunLengthRows>(stream, runBytes, bits, width);
    const auto next = [&]() -> const uint8_t* {
        if (runs)
            runs->Next(stored.data());
        else
            ReadExact(stream, stored.data(), rowBytes);
        return stored.data();
    };
    // Rows before the window are passed over: plain rows by seeking, runs by unpacking them.
    const int32_t first = bmp.TopDown ? part.Window.Top : height - part.Window.Bottom;
    if (runs)
        for (int32_t k = 0; k < first; ++k)
            next();
    else
        stream.SetPosition(stream.Position() + int64_t { first } * static_cast<int64_t>(rowBytes));

    const size_t leftByte = static_cast<size_t>(left) * bits / 8;
    if (!reduced) {
        const size_t copied = (static_cast<size_t>(windowWidth) * bits + 7) / 8;
        for (int32_t k = 0; k < windowHeight; ++k)
            std::memcpy(keptRow(k), next() + leftByte, copied);
    } else {
        // A bottom-up file gives the shrinker the picture upside down, and its output rows go
        // where they belong upside down again: the weights are those of the flipped picture.
        std::vector<uint8_t> converted(static_cast<size_t>(readWidth) * channels);
        const size_t skip = static_cast<size_t>(part.Window.Left - left) * channels;
        const size_t keptBytes = static_cast<size_t>(part.Width) * channels;
        TRowShrinker shrinker(windowWidth, windowHeight, part.Width, part.Height, channels,
            [&](int32_t k, const uint8_t* row) { std::memcpy(keptRow(k), row, keptBytes); });
        for (int32_t k = 0; k < windowHeight; ++k) {
            reader.Read(next() + leftByte, readWidth, converted.data());
            shrinker.PushRow(converted.data() + skip);
        }
    }
    GdiFlush();

    auto keptBitmap = std::make_unique<TBitmap>();
    keptBitmap->m_width = part.Width;
    keptBitmap->m_height = part.Height;
    keptBitmap->m_bitsPerPixel = keptBits;
    if (!reduced && bits <= 8)
        keptBitmap->m_palette = PaletteFromColors(bmp.Colors.data(), bmp.ColorCount);
    keptBitmap->Install(std::move(section));

    // Everything is read: only now does the new picture replace the old one.
    m_width = width;
    m_height = height;
    m_bitsPerPixel = bits;
    TPaletteHandle oldPalette = std::move(m_palette);
    Install({});
    m_kept = std::move(keptBitmap);
    m_part = part;
    Changed();
}

void TBitmap::SaveToStream(TStream& stream)
{
    // A file loaded for a target holds only its kept part.
    if (m_kept) {
        m_kept->SaveToStream(stream);
        return;
    }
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
    if (m_kept) {
        // The kept part, drawn where it lies in the whole picture's rectangle.
        m_kept->Draw(canvas, WindowDestination(m_part, m_width, m_height, rect));
        return;
    }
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
