#pragma once
// The PNG picture class: the chunk stream as a list of chunk objects, the header that owns the
// decoded bitmap and alpha plane, the image-data decoder and the drawing with transparency.
#include "platform/DibStorage.h"
#include "platform/Exceptions.h"
#include "platform/Graphic.h"
#include "platform/MemoryBudget.h"
#include "platform/Stream.h"
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Module start-up and shutdown: the chunk classes, and the "PNG" entry of the picture registry.
void PNGModuleInitialize();
void PNGModuleFinalize();

class TPNGObject;
class TChunk;

// The sixteen failures of the reader; the message is their only content.
class EPNGOutMemory : public Exception {
    using Exception::Exception;
};
class EPngError : public Exception {
    using Exception::Exception;
};
class EPngUnexpectedEnd : public Exception {
    using Exception::Exception;
};
class EPngInvalidCRC : public Exception {
    using Exception::Exception;
};
class EPngInvalidIHDR : public Exception {
    using Exception::Exception;
};
class EPNGMissingMultipleIDAT : public Exception {
    using Exception::Exception;
};
class EPNGZLIBError : public Exception {
    using Exception::Exception;
};
class EPNGInvalidPalette : public Exception {
    using Exception::Exception;
};
class EPNGInvalidFileHeader : public Exception {
    using Exception::Exception;
};
class EPNGIHDRNotFirst : public Exception {
    using Exception::Exception;
};
class EPNGSizeExceeds : public Exception {
    using Exception::Exception;
};
class EPNGUnknownCriticalChunk : public Exception {
    using Exception::Exception;
};
class EPNGUnknownCompression : public Exception {
    using Exception::Exception;
};
class EPNGUnknownInterlace : public Exception {
    using Exception::Exception;
};
class EPNGNoImageData : public Exception {
    using Exception::Exception;
};
class EPNGHeaderNotPresent : public Exception {
    using Exception::Exception;
};

// Every failure of the module goes through here.
template <typename E> [[noreturn]] void RaisePNGError(const TPNGObject*, const std::string& text)
{
    throw E(text);
}

// Continues a CRC-32 over count bytes; takes and gives the running register (not complemented).
uint32_t UpdateCrc(uint32_t crc, const uint8_t* bytes, size_t count);

using TChunkName = std::array<uint8_t, 4>;

// The colour types of the PNG header. The header's byte can hold any value; those not named here
// are refused when the header is read.
enum class TPngColorType : uint8_t { Grey = 0, RGB = 2, Palette = 3, GreyAlpha = 4, RGBA = 6 };

// Reads up to count bytes, as many as the stream still holds; gives the number read.
int32_t ReadUpTo(TStream& stream, void* buffer, int32_t count);

// A chunk class reference: its name, its parent class and its virtual constructor.
struct TChunkClassInfo {
    const char* ClassName;
    const TChunkClassInfo* Parent;
    std::unique_ptr<TChunk> (*Create)(TPNGObject& owner);
};
using TChunkClass = const TChunkClassInfo*;

// The class name without its "TChunk" prefix: "IHDR" for TChunkIHDR, empty for TChunk.
std::string TypeName(TChunkClass chunkClass);
bool InheritsFrom(TChunkClass chunkClass, TChunkClass ancestor);

void AddChunkClass(TChunkClass chunkClass);
void AddStandardChunkClasses();
// Drops every registered chunk class.
void ReleaseChunkClasses();
std::unique_ptr<TChunk> NewChunkFor(TPNGObject& picture, const TChunkName& type);

class TChunk {
public:
    static const TChunkClassInfo ClassInfo;
    explicit TChunk(TPNGObject& owner, TChunkClass chunkClass = &ClassInfo);
    virtual ~TChunk() = default;
    TChunk(const TChunk&) = delete;
    TChunk& operator=(const TChunk&) = delete;

    virtual TChunkClass ClassType() const { return &ClassInfo; }
    virtual void CopyFrom(const TChunk& source);
    // Reads the chunk's data and CRC; the stream stands just after the type field.
    virtual bool ReadChunk(TStream& stream, const TChunkName& type, uint32_t length);

    void ResizePayload(uint32_t size);
    uint8_t* Payload() { return m_payload.data(); }
    const uint8_t* Payload() const { return m_payload.data(); }
    uint32_t PayloadSize() const { return m_payloadSize; }
    TPNGObject& OwnerImage() const { return m_owner; }
    TChunkName ChunkType {};

protected:
    std::vector<uint8_t> m_payload;
    uint32_t m_payloadSize = 0;
    TPNGObject& m_owner;
};

// Colour table and header of a stored picture: the 40-byte header and 256 colour entries.
struct TDibInfo {
    BITMAPINFOHEADER Header {};
    RGBQUAD Colors[256] {};
    const BITMAPINFO* AsBitmapInfo() const { return reinterpret_cast<const BITMAPINFO*>(this); }
};

class TChunkIHDR : public TChunk {
public:
    static const TChunkClassInfo ClassInfo;
    explicit TChunkIHDR(TPNGObject& owner)
        : TChunk(owner, &ClassInfo)
    {
    }
    TChunkClass ClassType() const override { return &ClassInfo; }
    void CopyFrom(const TChunk& source) override;
    bool ReadChunk(TStream& stream, const TChunkName& type, uint32_t length) override;

    void BuildImageBuffers();
    void ReleaseImageBuffers();
    // Gives the picture an alpha plane (zero) when it has none; false when it cannot be had.
    bool EnsureAlphaPlane();

    HBITMAP DibHandle() const { return m_dib.Handle(); }
    HDC DibDC() const { return m_dib.DC(); }
    uint8_t* Pixels() const { return m_dib.Bits(); }
    uint8_t* AlphaPlane() const { return m_alphaPlane.get(); }
    // The stored row of an image row (the bitmap is bottom-up).
    uint8_t* StoredRow(uint32_t imageRow) const
    {
        return Pixels() + static_cast<size_t>(DibRowSize) * (Height - 1 - imageRow);
    }

    bool Paletted = false;
    TDibInfo DibInfo;
    int32_t DibRowSize = 0;
    uint32_t Width = 0;
    uint32_t Height = 0;
    uint8_t BitDepth = 0;
    uint8_t ColorType = 0;
    TPngColorType Color() const { return static_cast<TPngColorType>(ColorType); }
    uint8_t CompressionMethod = 0;
    uint8_t FilterMethod = 0;
    uint8_t InterlaceMethod = 0;
    // A 16-bit grey or RGB key was matched on the full samples while decoding: the alpha plane
    // holds 0 for the key's pixels and 255 for the others.
    bool KeyedAlpha = false;

    // Colour types 4 and 6 carry an alpha sample with every pixel.
    bool AlphaChannel() const { return Color() == TPngColorType::GreyAlpha || Color() == TPngColorType::RGBA; }
    // What of the picture is kept: the whole of it, or, where its decode target draws it smaller or
    // shows only a part of it, that part. A header that keeps a part has no buffers of the whole
    // picture (the layout above only describes its rows as they are decoded); the picture's
    // Reduced picture holds what is kept.
    TDecodedPart Part() const
    {
        return m_reducing ? m_part : WholePart(static_cast<int32_t>(Width), static_cast<int32_t>(Height));
    }
    bool Reducing() const { return m_reducing; }
    // From now on the header keeps only this part (its picture's Reduced picture holds it): the
    // whole picture's buffers go.
    void KeepOnly(const TDecodedPart& part)
    {
        m_part = part;
        m_reducing = true;
        ReleaseImageBuffers();
    }

private:
    TDecodedPart m_part;
    bool m_reducing = false;
    TDibStorage m_dib;
    std::unique_ptr<uint8_t, TFreeDeleter> m_alphaPlane;
};

class TChunkIDAT : public TChunk {
public:
    static const TChunkClassInfo ClassInfo;
    explicit TChunkIDAT(TPNGObject& owner)
        : TChunk(owner, &ClassInfo)
    {
    }
    TChunkClass ClassType() const override { return &ClassInfo; }
    // Decodes the whole image data, following the IDAT chunks that come after this one.
    bool ReadChunk(TStream& stream, const TChunkName& type, uint32_t length) override;

    TChunkIHDR* HeaderRef = nullptr;
    int32_t PixelWidth = 0;
    int32_t PixelHeight = 0;
    int32_t RowSize = 0;
    uint32_t FilterStride = 0;
    // The image data was inflated in one call (a file held in memory whose data is intact), not
    // through the streaming inflate.
    bool InflatedWhole = false;
};

class TChunkIEND : public TChunk {
public:
    static const TChunkClassInfo ClassInfo;
    explicit TChunkIEND(TPNGObject& owner)
        : TChunk(owner, &ClassInfo)
    {
    }
    TChunkClass ClassType() const override { return &ClassInfo; }
};

class TChunkPLTE : public TChunk {
public:
    static const TChunkClassInfo ClassInfo;
    explicit TChunkPLTE(TPNGObject& owner)
        : TChunk(owner, &ClassInfo)
    {
    }
    TChunkClass ClassType() const override { return &ClassInfo; }
    void CopyFrom(const TChunk& source) override;
    bool ReadChunk(TStream& stream, const TChunkName& type, uint32_t length) override;
    // The colour table entry: blue in the low byte, then green, red and 0.
    uint32_t PaletteEntry(int index) const;

    int32_t EntryCount = 0;
};

class TChunkgAMA : public TChunk {
public:
    static const TChunkClassInfo ClassInfo;
    explicit TChunkgAMA(TPNGObject& owner);
    TChunkClass ClassType() const override { return &ClassInfo; }
    void CopyFrom(const TChunk& source) override;
    bool ReadChunk(TStream& stream, const TChunkName& type, uint32_t length) override;
    uint32_t GammaValue() const;
    void SetGammaValue(uint32_t value);
};

class TChunktRNS : public TChunk {
public:
    static const TChunkClassInfo ClassInfo;
    explicit TChunktRNS(TPNGObject& owner)
        : TChunk(owner, &ClassInfo)
    {
    }
    TChunkClass ClassType() const override { return &ClassInfo; }
    void CopyFrom(const TChunk& source) override;
    bool ReadChunk(TStream& stream, const TChunkName& type, uint32_t length) override;
    // The key colour as the picture displays it (red in the low byte).
    TColor TransparentRGB() const;

    bool SingleKey = false;
    std::array<uint8_t, 256> AlphaValues {};
};

class TChunktIME : public TChunk {
public:
    static const TChunkClassInfo ClassInfo;
    explicit TChunktIME(TPNGObject& owner)
        : TChunk(owner, &ClassInfo)
    {
    }
    TChunkClass ClassType() const override { return &ClassInfo; }
    bool ReadChunk(TStream& stream, const TChunkName& type, uint32_t length) override;

    uint16_t Year = 0;
    uint8_t Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
};

class TChunktEXt : public TChunk {
public:
    static const TChunkClassInfo ClassInfo;
    explicit TChunktEXt(TPNGObject& owner, TChunkClass chunkClass = &ClassInfo)
        : TChunk(owner, chunkClass)
    {
    }
    TChunkClass ClassType() const override { return &ClassInfo; }
    void CopyFrom(const TChunk& source) override;
    bool ReadChunk(TStream& stream, const TChunkName& type, uint32_t length) override;

    std::string Keyword;
    std::string Text;
};

class TChunkzTXt : public TChunktEXt {
public:
    static const TChunkClassInfo ClassInfo;
    explicit TChunkzTXt(TPNGObject& owner)
        : TChunktEXt(owner, &ClassInfo)
    {
    }
    TChunkClass ClassType() const override { return &ClassInfo; }
    bool ReadChunk(TStream& stream, const TChunkName& type, uint32_t length) override;
};

// The chunks of a picture in file order. Setting the count keeps exactly that many slots; reading
// past the count gives null and writing past it does nothing.
class TPNGPointerList {
public:
    explicit TPNGPointerList(TPNGObject& owner)
        : m_owner(owner)
    {
    }
    TPNGObject& Owner() const { return m_owner; }
    int32_t Count() const { return static_cast<int32_t>(m_items.size()); }
    void SetCount(int32_t count) { m_items.resize(count > 0 ? static_cast<size_t>(count) : 0); }
    TChunk* Item(int32_t index) const
    {
        return index >= 0 && index < Count() ? m_items[static_cast<size_t>(index)].get() : nullptr;
    }
    void SetItem(int32_t index, std::unique_ptr<TChunk> item)
    {
        if (index >= 0 && index < Count())
            m_items[static_cast<size_t>(index)] = std::move(item);
    }
    void Add(std::unique_ptr<TChunk> item) { m_items.push_back(std::move(item)); }

private:
    TPNGObject& m_owner;
    std::vector<std::unique_ptr<TChunk>> m_items;
};

class TPNGList : public TPNGPointerList {
public:
    using TPNGPointerList::TPNGPointerList;
    // The first chunk that is of the class or of a class derived from it.
    TChunk* ItemOfClass(TChunkClass chunkClass) const;
    template <typename T> T* ItemOf() const { return static_cast<T*>(ItemOfClass(&T::ClassInfo)); }
};

enum class TTransparencyKind { Opaque, ColorKey, PerPixel };

// Owns the logical palette that GetPalette makes; deleted by the drawing side.
class TPNGPaletteHandle {
public:
    TPNGPaletteHandle() = default;
    ~TPNGPaletteHandle() { Reset(); }
    TPNGPaletteHandle(const TPNGPaletteHandle&) = delete;
    TPNGPaletteHandle& operator=(const TPNGPaletteHandle&) = delete;
    HPALETTE Get() const { return m_handle; }
    void Reset(HPALETTE handle = nullptr);

private:
    HPALETTE m_handle = nullptr;
};

class TPNGObject : public TGraphic {
public:
    TPNGObject();
    ~TPNGObject() override;

    void Assign(const TPNGObject& source);
    void Draw(TCanvas& canvas, const TRect& rect) override;
    bool GetEmpty() const override { return ChunkList.Count() == 0; }
    int32_t GetHeight() const override;
    int32_t GetWidth() const override;
    HPALETTE GetPalette() const override;
    bool GetTransparent() const override { return TransparencyKind() != TTransparencyKind::Opaque; }
    void SetHeight(int32_t) override;
    void SetWidth(int32_t) override;
    void LoadFromStream(TStream& stream) override;
    void SaveToStream(TStream& stream) override;
    // Pixel access by coordinates; outside the picture reading gives 0 and writing does nothing.
    TColor GetPixel(int32_t x, int32_t y) const;
    void SetPixel(int32_t x, int32_t y, TColor color);

    bool HasHeader() const;
    TChunkIHDR& HeaderChunk() const;
    void DiscardChunks();
    void ResetGamma();
    TTransparencyKind TransparencyKind() const;
    TColor KeyColor() const;
    // Paints the per-pixel picture into rect of the target, resampled to the rectangle's size.
    void DrawBlended(HDC target, const TRect& rect) const;
    // Whether what the picture keeps draws for the target as a fresh load for it would.
    bool ServesTarget(const TDecodeTarget& target) const override;
    // Where the header keeps only a part of the picture: that part, as a picture of its own (blue,
    // green, red rows and, where the picture has any transparency, an alpha plane), which drawing
    // puts where the part lies.
    std::unique_ptr<TPNGObject> Reduced;

    std::array<uint8_t, 256> GammaLut {};
    std::array<uint8_t, 256> InverseGammaLut {};
    mutable TPNGPaletteHandle PaletteHandle;
    uint8_t WriteFilters = 2;
    uint8_t CompressionLevel = 7;
    int32_t MaxDataChunkSize = 65535;
    uint8_t Interlacing = 0;
    TPNGList ChunkList { *this };
    // What the current picture may still allocate: pixels, alpha plane, drawing buffer, work rows,
    // chunk payloads and text. Each load starts it anew.
    TMemoryBudget Budget;
    // Bytes of text (tEXt, zTXt, iTXt payloads and inflated zTXt text) the picture keeps.
    uint64_t TextBytes = 0;
};

// Adds a header chunk alone, with the buffers of its colour type (2: blue, green, red rows; 6: the
// same and an alpha plane), to a picture that holds decoded pixels made elsewhere.
TChunkIHDR& AddPixelHeader(TPNGObject& picture, uint32_t width, uint32_t height, uint8_t colorType);

// The drawing side's palette and colour helpers (GDI on Windows; no palette elsewhere).
HPALETTE CreatePaletteFromColors(const RGBQUAD (&colors)[256]);
COLORREF ColorValueToRGB(TColor color);

// Draws pixels through the key colour's monochrome masks, scaled to rect.
void DrawKeyed(HDC target, const uint8_t* pixels, const TDibInfo& info, COLORREF key, const TRect& rect);
