#pragma once
// The GIF reader's foundations: the module's exception and warning types, its read routines, the
// owners of the GDI objects and pixel buffers a frame caches, the items and lists every block
// derives from, the colour tables, and the two blocks that frame the file: the header with its
// Logical Screen Descriptor, and the trailer. Everything here builds everywhere except the GDI
// helpers, which exist only on Windows.
#include "platform/Exceptions.h"
#include "platform/Graphic.h"
#include "platform/Stream.h"
#include "platform/WinTypes.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

class TBitmap;
class TGIFImage;
class TGIFSubImage;

// The module's exception class: every GIF error is raised as one of these.
class GIFException : public EInvalidGraphic {
    using EInvalidGraphic::EInvalidGraphic;
};

// Common base of everything that can send a warning (items, lists, colour maps).
class TGIFPersistent {
public:
    virtual ~TGIFPersistent() = default;
};

// Warnings: sender, severity (always 1 from the reader) and the message text. The plugin attaches
// no handler; tests do.
using TGIFWarningHandler = std::function<void(TGIFPersistent& sender, int severity, const std::string& message)>;

// Owners for the GDI objects a frame or image caches. The deleters live with the GDI code.
struct TGIFGdiDeleter {
    void operator()(void* object) const;
};
struct TGIFBitmapDeleter {
    void operator()(TBitmap* bitmap) const;
};
using TGIFMaskHandle = std::unique_ptr<std::remove_pointer_t<HBITMAP>, TGIFGdiDeleter>;
using TGIFPaletteHandle = std::unique_ptr<std::remove_pointer_t<HPALETTE>, TGIFGdiDeleter>;
using TGIFBitmapPtr = std::unique_ptr<TBitmap, TGIFBitmapDeleter>;

// Frame indices and decoding work buffers (uninitialised). Blocks of 64 KiB and more are kept
// when freed, up to 16 MiB in all, and reused by the next frames: fresh memory faults in page by
// page, which under Wine costs more than decoding into it.
struct TGIFPixelBufferDeleter {
    void operator()(uint8_t* block) const;
};
using TGIFPixelBuffer = std::unique_ptr<uint8_t[], TGIFPixelBufferDeleter>;
TGIFPixelBuffer NewPixelBuffer(size_t size);
// Gives the kept blocks back to the heap (module shut-down); the bytes kept at the moment.
void FreeKeptPixelBuffers();
size_t KeptPixelBufferBytes();

// What a frame and an extension cost besides their pixels and texts, charged against the
// picture's memory budget as they are read.
inline constexpr uint64_t FrameOverheadBytes = 1024;
inline constexpr uint64_t ExtensionOverheadBytes = 256;
inline constexpr uint64_t SubBlockOverheadBytes = 64; // a text line or a kept data sub-block, and its list slot
// What turning a frame into its bitmap takes while it is built, charged then: the 8-bit DIB with
// its headers and colour table, twice (the DIB and the file handed to the bitmap), and once more
// for the cube pixels of a dithered build.
inline constexpr uint64_t FrameBitmapWorkBytes(int32_t width, int32_t height, bool dither)
{
    const uint64_t bitmap
        = static_cast<uint64_t>(((int64_t { width } * 8 + 31) / 32) * 4) * static_cast<uint64_t>(height) + 14 + 40
        + 256 * 4;
    return (dither ? 3 : 2) * bitmap;
}

// ---- module routines ----
[[noreturn]] void RaiseGIFError(const std::string& message);
// Reads count bytes or raises "Premature end of data".
void ReadExact(TStream& stream, void* buffer, int32_t count);
// One byte, or 0 when the stream has none left.
uint8_t ReadOneByte(TStream& stream);
// 0 for no colours, else the smallest b >= 1 with 2^b >= n.
int BitsForColors(int n);
// Bytes of a row of width pixels at bpp bits, padded to align bits.
constexpr int32_t RowBytes(int32_t width, int bpp, int align)
{
    return ((width * bpp + align - 1) / align * align) / 8;
}

#ifdef _WIN32
// Raises the platform's EOutOfResources with the system's message for the calling thread's last
// error, or "Out of system resources" when there is none or it has no text.
[[noreturn]] void RaiseLastGDIError();
// Gives value when it is not 0; otherwise raises as above. Wraps GDI calls.
template <typename T> T CheckGDIResult(T value)
{
    if (!value)
        RaiseLastGDIError();
    return value;
}
// Copies the source rectangle into the destination one (stretching when the sizes differ), leaving
// the destination untouched where the mask (selected into maskDC) has a set bit.
void MaskedStretchBlt(HDC dstDC, int32_t dstX, int32_t dstY, int32_t dstW, int32_t dstH, HDC srcDC, int32_t srcX,
    int32_t srcY, int32_t srcW, int32_t srcH, HDC maskDC, int32_t maskX, int32_t maskY);
// A new GDI palette of the 6 x 6 x 6 colour cube (216 entries, red 51 * r and so on).
HPALETTE CubePalette();

// Turns raw rows into a platform bitmap: the pixel rows are assembled in global memory behind a
// BITMAPINFOHEADER (and, at 8 bits, a 256-entry colour table from the palette), and Commit hands
// the bitmap one complete BMP file.
class TDIBWriter {
public:
    TDIBWriter(TBitmap& bitmap, int bitsPerPixel, int32_t width, int32_t height, HPALETTE palette);
    ~TDIBWriter();
    TDIBWriter(const TDIBWriter&) = delete;
    TDIBWriter& operator=(const TDIBWriter&) = delete;

    // The start of a row (row 0 at the top); allocates the DIB on first use.
    uint8_t* RowPointer(int32_t row);
    // Writes the BMP file (file header, info header and colours, pixels).
    void WriteBMP(TStream& stream) const;
    // Loads the target bitmap from the BMP file; nothing when no row was asked for.
    void Commit();

private:
    void AllocateDIB();
    void ReleaseDIB();

    TBitmap& m_target;
    int m_bitsPerPixel;
    HPALETTE m_sourcePalette;
    int32_t m_width;
    int32_t m_height;
    std::vector<uint8_t> m_header; // BITMAPINFOHEADER and colour table
    HGLOBAL m_pixelBits = nullptr; // movable global memory, locked while the writer lives
    uint8_t* m_pixels = nullptr;
    size_t m_pixelBitsSize = 0;
};
#endif

// ---- items and lists ----
class TGIFItem : public TGIFPersistent {
public:
    explicit TGIFItem(TGIFImage* image)
        : OwnerImage(image)
    {
    }
    // The GIF version the item needs when written: 1 = 87a, 2 = 89a.
    virtual int RequiredVersion() const { return 1; }
    virtual void ReportWarning(int severity, const std::string& message);
    virtual void SaveToStream(TStream& stream) = 0;
    virtual void LoadFromStream(TStream& stream) = 0;
    void SaveToFile(const std::string& fileName);
    void LoadFromFile(const std::string& fileName);

    TGIFImage* OwnerImage = nullptr;
};

// An owning list of items; destroying or clearing it frees them.
class TGIFList : public TGIFPersistent {
public:
    explicit TGIFList(TGIFImage* image)
        : OwnerImage(image)
    {
    }
    ~TGIFList() override { ClearItems(); }
    TGIFList(const TGIFList&) = delete;
    TGIFList& operator=(const TGIFList&) = delete;

    virtual void ReportWarning(int severity, const std::string& message);
    virtual void SaveToStream(TStream& stream);

    TGIFItem* ItemAt(int index) const { return m_items.at(index); }
    int ItemCount() const { return static_cast<int>(m_items.size()); }
    // Takes ownership; gives the index.
    int Append(std::unique_ptr<TGIFItem> item);
    void ClearItems();
    void DeleteAt(int index);
    // Removes without freeing (the caller takes ownership back); nothing if not listed.
    void Detach(TGIFItem* item);

    TGIFImage* OwnerImage = nullptr;

private:
    std::vector<TGIFItem*> m_items; // owned
};

// ---- colour tables ----
class TGIFColorMap : public TGIFPersistent {
public:
    ~TGIFColorMap() override = default;
    void Assign(const TGIFColorMap& source);
    virtual void ReportWarning(int severity, const std::string& message) { }
    virtual void ContentChanged() { }

    void ResetMap();
    void EnsureCapacity(int n);
    void ReadEntries(TStream& stream, int count);
    // The colour of an entry as 0x00BBGGRR; a bad index warns "Invalid color index" and uses
    // entry 0; an empty map raises "Color table is empty".
    TColor ColorAt(int index);
    int IndexBits() const { return BitsForColors(EntryCount); }
    // A GDI palette of the entries (no-collapse), or none for an empty map. Windows only.
    HPALETTE MakePalette() const;

    std::unique_ptr<uint8_t[]> Entries; // red, green, blue per entry, file order
    int32_t EntryCount = 0;
    int32_t EntryCapacity = 0;
    bool SortedByUse = false;
};

class TGIFHeader;
class TGIFGlobalColorMap : public TGIFColorMap {
public:
    explicit TGIFGlobalColorMap(TGIFHeader* header)
        : Header(header)
    {
    }
    void ReportWarning(int severity, const std::string& message) override;
    void ContentChanged() override;
    TGIFHeader* Header;
};

class TGIFLocalColorMap : public TGIFColorMap {
public:
    explicit TGIFLocalColorMap(TGIFSubImage* frame)
        : Frame(frame)
    {
    }
    void ReportWarning(int severity, const std::string& message) override;
    void ContentChanged() override;
    TGIFSubImage* Frame;
};

// ---- header and trailer ----
struct TLogicalScreenDescriptor {
    uint16_t ScreenWidth = 0;
    uint16_t ScreenHeight = 0;
    uint8_t PackedFields = 0;
    uint8_t BackgroundColorIndex = 0;
    uint8_t AspectRatio = 0;
};

class TGIFHeader : public TGIFItem {
public:
    explicit TGIFHeader(TGIFImage* image);
    void Assign(const TGIFHeader& source);
    int RequiredVersion() const override;
    void SaveToStream(TStream& stream) override;
    void LoadFromStream(TStream& stream) override;
    // The packed fields as a writer would put them, from the global table.
    void PreparePackedFields();
    TColor BackgroundColorValue() { return GlobalColors.ColorAt(ScreenDescriptor.BackgroundColorIndex); }

    TLogicalScreenDescriptor ScreenDescriptor;
    TGIFGlobalColorMap GlobalColors;
};

class TGIFTrailer : public TGIFItem {
public:
    using TGIFItem::TGIFItem;
    void SaveToStream(TStream& stream) override;
    void LoadFromStream(TStream& stream) override;
};
