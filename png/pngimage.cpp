/*
 * Loads a PNG stream into a list of chunk objects and answers questions about the picture they
 * describe: its size, its kind of transparency and its pixels. LoadFromStream finds a class for a
 * chunk's type in a registry, puts a new object into the list and lets that object's ReadChunk
 * take the payload; the readers here check the CRC first and then store what they parsed in the
 * chunk or in the owning picture. The header has to sit first in the list, because it holds the
 * pixel buffers and the colour table that palette, transparency and pixel access work on. The
 * gamma tables, the memory budget and the text total are shared through the picture, and
 * DiscardChunks resets them before a new load. The registry is shared by all pictures and must be
 * filled by PNGModuleInitialize before the first load.
 */
#include "png/pngimage.h"
#include "platform/DibGeometry.h"
#include "platform/DibHeader.h"
#include "platform/Picture.h"
#include "platform/PictureBytes.h"
#include "png/pnglang.h"
#include "png/pngreduce.h"
#include "png/pngzlib.h"
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <zlib.h>

namespace {

constexpr uint8_t PngSignature[8] = { 137, 80, 78, 71, 13, 10, 26, 10 };
// Chunk lengths of 2^31 and more are not PNG; they are refused before anything is allocated.
constexpr uint32_t MaxChunkLength = 0x7FFFFFFF;
// The payload of a chunk is read in pieces of this size, so that a length the file does not hold
// costs no more memory than the bytes that are really there.
constexpr uint32_t PayloadReadStep = 1 << 20;
// Text chunks hold titles, comments and the like, which the picture never shows: one of more than
// 1 MiB (compressed or inflated), or past 4 MiB of text in all, is passed over unread, so that a
// small file cannot make the host hold or inflate hundreds of megabytes of text.
constexpr uint32_t TextChunkCap = 1 << 20;
// The total counts payload lengths as stored and also the inflated size of compressed text, so a
// zTXt chunk adds to it twice: once in LoadFromStream and once when its text has been inflated.
constexpr uint64_t TextTotalCap = 4 << 20;

// A text chunk passed over for its size is still read through its CRC, piece by piece and not
// kept, so that a damaged one fails as any chunk does. Whether the CRC matches (a payload or CRC
// cut short by the end of the file does not).
bool PassOverWithCrc(TStream& stream, const TChunkName& type, uint32_t length)
{
    // At most 64 KiB is held at a time, whatever length the chunk claims. A length of 0 gives an
    // empty buffer and skips the loop, and the CRC then covers the type alone.
    std::vector<uint8_t> piece(std::min<uint32_t>(length, 1 << 16));
    // The CRC register starts as all ones and takes the four type bytes before the payload; the
    // length field is not part of it. The register is complemented only at the end, where it is
    // compared with the stored value.
    uint32_t crc = UpdateCrc(0xFFFFFFFF, type.data(), 4);
    for (uint32_t left = length; left > 0;) {
        const auto want = static_cast<int32_t>(std::min<uint32_t>(left, static_cast<uint32_t>(piece.size())));
        const int32_t got = ReadUpTo(stream, piece.data(), want);
        crc = UpdateCrc(crc, piece.data(), static_cast<size_t>(got));
        if (got < want)
            return false;
        left -= static_cast<uint32_t>(got);
    }
    uint8_t stored[4] {};
    return ReadUpTo(stream, stored, 4) == 4 && ~crc == Big32(stored);
}

bool IsTextChunk(const TChunkName& type)
{
    return std::memcmp(type.data(), "tEXt", 4) == 0 || std::memcmp(type.data(), "zTXt", 4) == 0
        || std::memcmp(type.data(), "iTXt", 4) == 0;
}

bool SameType(const TChunkName& type, const char* text)
{
    return std::memcmp(type.data(), text, 4) == 0;
}

// The registry is created by the first AddChunkClass and emptied by ReleaseChunkClasses; while it
// is empty, NewChunkFor finds no class but TChunk. It has no lock of its own.
std::optional<std::vector<TChunkClass>>& ChunkClassRegistry()
{
    static std::optional<std::vector<TChunkClass>> registry;
    return registry;
}

// The factory whose address each ClassInfo carries: it lets NewChunkFor and Assign make an object
// of the right class from a descriptor alone. The new chunk keeps a reference to its owner, so it
// must not outlive that picture.
template <typename T> std::unique_ptr<TChunk> CreateChunk(TPNGObject& owner)
{
    return std::make_unique<T>(owner);
}

// Colour table entries (blue, green, red, 0) as a colour value with red in the low byte.
TColor ColorOf(const RGBQUAD& entry)
{
    return RGB(entry.rgbRed, entry.rgbGreen, entry.rgbBlue);
}

// How one pixel is kept in the DIB. Zero bits per pixel means that the combination cannot be
// decoded, which is what IHDR reading tests for.
struct TLayout {
    uint16_t BitsPerPixel = 0;
    bool Paletted = false;
};

// The stored layout of each colour type and bit depth that has a decoding path; zero otherwise.
TLayout StoredLayout(uint8_t colorType, uint8_t bitDepth)
{
    switch (static_cast<TPngColorType>(colorType)) {
    case TPngColorType::Grey:
        if (bitDepth == 1 || bitDepth == 4 || bitDepth == 8)
            return { bitDepth, true };
        // 2-bit samples are widened to 4 bits, as GDI's bitmaps have no common 2-bit format.
        // TransparentRGB has to allow for this when it looks up a 2-bit grey key.
        if (bitDepth == 2)
            return { 4, true };
        // 16-bit samples are reduced to one byte per pixel, so a grey picture always stays an
        // index into at most 256 colours.
        if (bitDepth == 16)
            return { 8, true };
        break;
    case TPngColorType::Palette:
        if (bitDepth == 1 || bitDepth == 4 || bitDepth == 8)
            return { bitDepth, true };
        if (bitDepth == 2)
            return { 4, true };
        break;
    case TPngColorType::GreyAlpha:
        // Only the grey part is stored here; alpha goes into the header's separate plane, as it
        // does for RGBA below with its 24 bits.
        if (bitDepth == 8 || bitDepth == 16)
            return { 8, true };
        break;
    case TPngColorType::RGB:
    case TPngColorType::RGBA:
        if (bitDepth == 8 || bitDepth == 16)
            return { 24, false };
        break;
    }
    return {};
}

// The gamma table of a gAMA value (not 0). The extended-precision powers are slow and a session
// meets few values, so the tables of the last few values seen on this thread are kept.
const std::array<uint8_t, 256>& GammaTableFor(uint32_t g)
{
    struct TCached {
        uint32_t Value = 0;
        std::array<uint8_t, 256> Table {};
    };
    // One cache per thread needs no lock. A Value of 0 marks an unused slot, which is why 0 must
    // never be asked for: it would match such a slot and give a table of zeros. The returned
    // reference holds only until its slot is reused, so callers copy the table.
    thread_local std::array<TCached, 4> cache;
    thread_local size_t next = 0;
    for (const TCached& c : cache)
        if (c.Value == g)
            return c.Table;
    // Slots are replaced in turn: a fifth different value overwrites the oldest table.
    TCached& slot = cache[next];
    next = (next + 1) % cache.size();
    // Extended precision, and rounding to nearest with halves to even (the default rounding mode).
    const long double exponent = 1.0L / ((g / 100000.0L) * 2.2L);
    // For g = 100000 the exponent is 1 / 2.2, about 0.4545, so sample 128 becomes 255 *
    // 0.502^0.4545 = 186.4, stored as 186. The ends stay fixed: 0 gives 0 and 255 gives 255.
    for (int i = 0; i < 256; ++i)
        slot.Table[i] = static_cast<uint8_t>(std::nearbyint(255.0L * std::pow(i / 255.0L, exponent)));
    slot.Value = g;
    return slot.Table;
}

} // namespace

// ---- CRC and the chunk class registry ----

uint32_t UpdateCrc(uint32_t crc, const uint8_t* bytes, size_t count)
{
    // zlib's crc32 takes and gives the complemented register.
    uint32_t value = ~crc;
    while (count > 0) {
        // zlib counts in uInt, which is narrower than size_t on 64-bit systems, so a large block
        // is fed in pieces of at most 2^30 bytes; a plain cast could cut the count short.
        const uInt piece = static_cast<uInt>(std::min<size_t>(count, 1u << 30));
        value = static_cast<uint32_t>(crc32(value, bytes, piece));
        bytes += piece;
        count -= piece;
    }
    return ~value;
}

// Drops the six letters of "TChunk", so "TChunkIHDR" gives "IHDR" and the base class gives an
// empty name. A registered class must therefore be named TChunk plus the exact four letters of its
// type, and a name shorter than six letters would make substr throw.
std::string TypeName(TChunkClass chunkClass)
{
    return std::string(chunkClass->ClassName).substr(6);
}

// Walks up the Parent links and compares descriptors by address. A class counts as its own
// ancestor, and a null class inherits from nothing.
bool InheritsFrom(TChunkClass chunkClass, TChunkClass ancestor)
{
    for (; chunkClass; chunkClass = chunkClass->Parent)
        if (chunkClass == ancestor)
            return true;
    return false;
}

// Duplicates are not refused, but NewChunkFor takes the first match, so a class added later under
// a name already present is never chosen.
void AddChunkClass(TChunkClass chunkClass)
{
    auto& registry = ChunkClassRegistry();
    if (!registry)
        registry.emplace();
    registry->push_back(chunkClass);
}

// iTXt is not in this set, so such a chunk is kept as a plain TChunk with its raw payload and
// without a parsed keyword or text.
void AddStandardChunkClasses()
{
    for (TChunkClass chunkClass : { &TChunkIEND::ClassInfo, &TChunkIHDR::ClassInfo, &TChunkIDAT::ClassInfo,
             &TChunkPLTE::ClassInfo, &TChunkgAMA::ClassInfo, &TChunktRNS::ClassInfo, &TChunktIME::ClassInfo,
             &TChunktEXt::ClassInfo, &TChunkzTXt::ClassInfo })
        AddChunkClass(chunkClass);
}

void ReleaseChunkClasses()
{
    ChunkClassRegistry().reset();
}

// Compares the type's letters, up to a zero byte, with the registered names and falls back to
// TChunk when none fits. The caller decides whether an unknown type is acceptable; nothing is
// refused here.
std::unique_ptr<TChunk> NewChunkFor(TPNGObject& picture, const TChunkName& type)
{
    std::string text;
    for (uint8_t byte : type) {
        if (byte == 0)
            break;
        text += static_cast<char>(byte);
    }
    TChunkClass chunkClass = &TChunk::ClassInfo;
    if (const auto& registry = ChunkClassRegistry()) {
        const auto found
            = std::find_if(registry->begin(), registry->end(), [&](TChunkClass c) { return TypeName(c) == text; });
        if (found != registry->end())
            chunkClass = *found;
    }
    auto chunk = chunkClass->Create(picture);
    // The type as read replaces the name the constructor derived from the class, so an unknown
    // chunk still knows what it was in the file.
    chunk->ChunkType = type;
    return chunk;
}

// The registry is emptied first, so that calling this again does not list the standard classes
// twice. Classes added by AddChunkClass before this call are lost, so they have to be added after
// it.
void PNGModuleInitialize()
{
    ReleaseChunkClasses();
    AddStandardChunkClasses();
    TPicture::RegisterFileFormat("PNG", "Portable Network Graphics", &CreateGraphic<TPNGObject>);
}

void PNGModuleFinalize()
{
    // The picture class is found again by the address of its creating function, so this must name
    // the same function as the registration did.
    TPicture::UnregisterGraphicClass(&CreateGraphic<TPNGObject>);
    ReleaseChunkClasses();
}

// ---- TChunk ----

const TChunkClassInfo TChunk::ClassInfo { "TChunk", nullptr, &CreateChunk<TChunk> };
const TChunkClassInfo TChunkIHDR::ClassInfo { "TChunkIHDR", &TChunk::ClassInfo, &CreateChunk<TChunkIHDR> };
const TChunkClassInfo TChunkIDAT::ClassInfo { "TChunkIDAT", &TChunk::ClassInfo, &CreateChunk<TChunkIDAT> };
const TChunkClassInfo TChunkIEND::ClassInfo { "TChunkIEND", &TChunk::ClassInfo, &CreateChunk<TChunkIEND> };
const TChunkClassInfo TChunkPLTE::ClassInfo { "TChunkPLTE", &TChunk::ClassInfo, &CreateChunk<TChunkPLTE> };
const TChunkClassInfo TChunkgAMA::ClassInfo { "TChunkgAMA", &TChunk::ClassInfo, &CreateChunk<TChunkgAMA> };
const TChunkClassInfo TChunktRNS::ClassInfo { "TChunktRNS", &TChunk::ClassInfo, &CreateChunk<TChunktRNS> };
const TChunkClassInfo TChunktIME::ClassInfo { "TChunktIME", &TChunk::ClassInfo, &CreateChunk<TChunktIME> };
const TChunkClassInfo TChunktEXt::ClassInfo { "TChunktEXt", &TChunk::ClassInfo, &CreateChunk<TChunktEXt> };
// The only class here whose parent is not TChunk: asking ItemOfClass for TChunktEXt also finds
// compressed text, and the text members are inherited.
const TChunkClassInfo TChunkzTXt::ClassInfo { "TChunkzTXt", &TChunktEXt::ClassInfo, &CreateChunk<TChunkzTXt> };

// The payload starts with its one spare byte and a size of 0. Only a class name that leaves
// exactly four letters sets ChunkType; for the base class the name is empty and the type is left
// to NewChunkFor or CopyFrom.
TChunk::TChunk(TPNGObject& owner, TChunkClass chunkClass)
    : m_payload(1)
    , m_owner(owner)
{
    const std::string name = TypeName(chunkClass);
    if (name.size() == 4)
        std::memcpy(ChunkType.data(), name.data(), 4);
}

// The buffer is one byte longer than the payload, so its data pointer can be used even for an
// empty chunk. The size is changed only after the allocation has succeeded, and bytes already
// there are kept, which lets ReadChunk grow the payload piece by piece.
void TChunk::ResizePayload(uint32_t size)
{
    try {
        m_payload.resize(static_cast<size_t>(size) + 1);
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory("Out of memory");
    }
    m_payloadSize = size;
}

void TChunk::CopyFrom(const TChunk& source)
{
    ChunkType = source.ChunkType;
    ResizePayload(source.m_payloadSize);
    std::memcpy(m_payload.data(), source.m_payload.data(), source.m_payloadSize);
}

// Reads payload and CRC and leaves the stream at the next chunk. The derived readers call this
// first and look at the payload only after it returns, so they never parse bytes whose CRC did not
// match.
bool TChunk::ReadChunk(TStream& stream, const TChunkName& type, uint32_t length)
{
    ResizePayload(0);
    uint32_t have = 0;
    bool shortRead = false;
    while (have < length) {
        const uint32_t piece = std::min(length - have, PayloadReadStep);
        // Each piece is charged before it is allocated. A file of 100 bytes that claims a chunk of
        // 1 GiB costs one piece of 1 MiB: the first read comes up short and ends the loop.
        m_owner.Budget.Charge(piece);
        ResizePayload(have + piece);
        const int32_t got = ReadUpTo(stream, m_payload.data() + have, static_cast<int32_t>(piece));
        have += static_cast<uint32_t>(got);
        if (static_cast<uint32_t>(got) < piece) {
            shortRead = true;
            break;
        }
    }
    uint8_t stored[4] {};
    // A payload or CRC cut short by the end of the file counts as a CRC mismatch.
    shortRead = ReadUpTo(stream, stored, 4) != 4 || shortRead;
    // The CRC runs over the type and the bytes that really came. After a short read the payload
    // size is larger than that count, but the error below is raised before anyone uses it.
    uint32_t crc = UpdateCrc(0xFFFFFFFF, type.data(), 4);
    crc = ~UpdateCrc(crc, m_payload.data(), have);
    if (shortRead || crc != Big32(stored))
        RaisePNGError<EPngInvalidCRC>(&m_owner, pnglang::InvalidCRC);
    return true;
}

// A stream may hand out fewer bytes than asked without being at its end, so reading goes on until
// the count is reached or Read gives 0 or less. A result below count therefore means that the
// stream has no more to give.
int32_t ReadUpTo(TStream& stream, void* buffer, int32_t count)
{
    auto* out = static_cast<uint8_t*>(buffer);
    int32_t total = 0;
    while (total < count) {
        const int32_t got = stream.Read(out + total, count - total);
        if (got <= 0)
            break;
        total += got;
    }
    return total;
}

// ---- IHDR ----

bool TChunkIHDR::ReadChunk(TStream& stream, const TChunkName& type, uint32_t length)
{
    TChunk::ReadChunk(stream, type, length);
    // Bytes after the 13th are covered by the CRC but otherwise ignored.
    if (m_payloadSize < 13)
        RaisePNGError<EPngInvalidIHDR>(&m_owner, pnglang::InvalidIHDR);
    const uint8_t* p = m_payload.data();
    Width = Big32(p);
    Height = Big32(p + 4);
    BitDepth = p[8];
    ColorType = p[9];
    CompressionMethod = p[10];
    FilterMethod = p[11];
    InterlaceMethod = p[12];
    // The limit is checked before any size is computed from these fields; the row sizes and
    // products in BuildImageBuffers rely on it.
    if (Width > 65535 || Height > 65535)
        RaisePNGError<EPNGSizeExceeds>(&m_owner, pnglang::SizeExceeds);
    if (CompressionMethod != 0)
        RaisePNGError<EPNGUnknownCompression>(&m_owner, pnglang::UnknownCompression);
    if (InterlaceMethod != 0 && InterlaceMethod != 1)
        RaisePNGError<EPNGUnknownInterlace>(&m_owner, pnglang::UnknownInterlace);
    // A colour type and bit depth without a stored layout has no decoding path.
    if (StoredLayout(ColorType, BitDepth).BitsPerPixel == 0)
        RaisePNGError<EPngInvalidIHDR>(&m_owner, pnglang::InvalidIHDR);
    m_owner.Interlacing = InterlaceMethod;
    // A picture that its target draws smaller, or shows only a part of, keeps only that part: its
    // rows (an interlaced picture's passes) are reduced as they are decoded.
    const auto width = static_cast<int32_t>(Width), height = static_cast<int32_t>(Height);
    m_part = PartToDecode(m_owner.DecodeTarget(), width, height);
    m_reducing = m_part != WholePart(width, height);
    // This has to follow the two assignments above: whether a full bitmap or only the kept part is
    // budgeted depends on them.
    BuildImageBuffers();
    return true;
}

// Brings the buffers in line with the header's fields; used after reading, after copying and by
// AddPixelHeader. It starts from nothing: the colour table is cleared, old pixels and alpha are
// freed and any reduced picture is dropped, so whatever should survive must be written afterwards.
void TChunkIHDR::BuildImageBuffers()
{
    DibInfo = TDibInfo {};
    ReleaseImageBuffers();
    KeyedAlpha = false;
    const TLayout layout = StoredLayout(ColorType, BitDepth);
    Paletted = layout.Paletted;
    if (layout.BitsPerPixel != 0) {
        DibInfo.Header = DibHeader(static_cast<LONG>(Width), static_cast<LONG>(Height), layout.BitsPerPixel);
    }
    // Width and height are at most 65535, so the row size fits and 64-bit products cannot overflow.
    DibRowSize = static_cast<int32_t>(::DibRowSize(Width, layout.BitsPerPixel));
    m_owner.Reduced.reset();
    if (Reducing()) {
        // The kept part, with an alpha plane and the 32-bit buffer of drawing it (a transparency
        // chunk may still come), and the rows that decoding reduces.
        const TDecodedPart part = Part();
        const uint64_t kept = uint64_t(part.Width) * uint64_t(part.Height);
        // Five bytes per kept pixel are one of alpha and four of the 32-bit buffer. A kept part of
        // 100 x 50 charges 300 * 50 = 15000 bytes of rows and 25000 for those, plus the reducer's
        // working rows.
        m_owner.Budget.Charge(::DibRowSize(static_cast<uint64_t>(part.Width), 24) * uint64_t(part.Height) + 5 * kept
            + TRowReducer::WorkingBytes(part, Width, InterlaceMethod != 0));
        // The cached palette was made from the old colour table, so it is dropped here and
        // GetPalette makes a new one when asked. The return that follows leaves the header without
        // pixels of its own; drawing then goes through the owner's Reduced picture.
        m_owner.PaletteHandle.Reset();
        return;
    }
    // The pixels, the alpha plane and, for pictures that always blend, the 32-bit buffer that
    // drawing them at their own size needs.
    const uint64_t pixels = uint64_t { Width } * Height;
    const bool alpha = AlphaChannel();
    // The budget is charged before anything is allocated, so a picture that is too large fails
    // without taking the memory. 100 x 50 RGBA pixels count 15000 + 5 * 5000 = 40000 bytes.
    m_owner.Budget.Charge(uint64_t(DibRowSize) * Height + (alpha ? 5 * pixels : 0));
    if (alpha) {
        if (!EnsureAlphaPlane())
            throw EOutOfMemory("Out of memory");
    }
    if (!m_dib.Create(*DibInfo.AsBitmapInfo(), uint64_t(DibRowSize) * Height))
        RaisePNGError<EPNGOutMemory>(&m_owner, pnglang::OutMemory);
    m_owner.PaletteHandle.Reset();
}

// Makes the zeroed plane of one byte per pixel on the first call and does nothing on later ones.
// Colour types with their own alpha were already charged for it in BuildImageBuffers, so only the
// others are charged here. Gives false if the memory could not be had, which callers must check.
bool TChunkIHDR::EnsureAlphaPlane()
{
    if (!m_alphaPlane) {
        if (Color() != TPngColorType::GreyAlpha && Color() != TPngColorType::RGBA)
            m_owner.Budget.Charge(uint64_t { Width } * Height);
        m_alphaPlane.reset(AllocateZeroedPixels(uint64_t { Width } * Height));
    }
    return m_alphaPlane != nullptr;
}

void TChunkIHDR::ReleaseImageBuffers()
{
    m_dib.Release();
    m_alphaPlane.reset();
}

// Only another IHDR chunk is accepted. The fields come first because BuildImageBuffers sizes
// everything from them; the contents come after it because it clears the colour table and frees
// the buffers.
void TChunkIHDR::CopyFrom(const TChunk& source)
{
    if (source.ClassType() != &TChunkIHDR::ClassInfo)
        RaisePNGError<EPngError>(&m_owner, pnglang::NotCompatible);
    const auto& header = static_cast<const TChunkIHDR&>(source);
    Width = header.Width;
    Height = header.Height;
    BitDepth = header.BitDepth;
    ColorType = header.ColorType;
    CompressionMethod = header.CompressionMethod;
    FilterMethod = header.FilterMethod;
    InterlaceMethod = header.InterlaceMethod;
    m_part = header.m_part;
    m_reducing = header.m_reducing;
    BuildImageBuffers();
    // The reduced picture is copied in depth, so neither picture depends on the other's lifetime.
    if (header.m_owner.Reduced) {
        m_owner.Reduced = std::make_unique<TPNGObject>();
        m_owner.Reduced->Assign(*header.m_owner.Reduced);
    }
    // Both sides are tested because a reducing header has no pixels. The sizes agree, as both row
    // sizes were computed from the same width and layout.
    if (Pixels() && header.Pixels())
        std::memcpy(Pixels(), header.Pixels(), static_cast<size_t>(DibRowSize) * Height);
    if (header.AlphaPlane() && EnsureAlphaPlane())
        std::memcpy(AlphaPlane(), header.AlphaPlane(), static_cast<size_t>(Width) * Height);
    std::memcpy(DibInfo.Colors, header.DibInfo.Colors, sizeof DibInfo.Colors);
}

// ---- PLTE ----

bool TChunkPLTE::ReadChunk(TStream& stream, const TChunkName& type, uint32_t length)
{
    TChunk::ReadChunk(stream, type, length);
    // The payload must be whole triples and no more than 256 of them, which is what the colour
    // table can take.
    if (m_payloadSize % 3 != 0 || m_payloadSize / 3 > 256)
        RaisePNGError<EPNGInvalidPalette>(&m_owner, pnglang::InvalidPalette);
    EntryCount = static_cast<int32_t>(m_payloadSize / 3);
    TChunkIHDR& header = m_owner.HeaderChunk();
    // Entries are stored as they will be displayed, using the gamma table as it is at this moment.
    // TChunkgAMA::ReadChunk does not go back over them, so a gAMA chunk only affects the palette
    // if it is read first.
    const auto& gamma = m_owner.GammaLut;
    for (int32_t i = 0; i < EntryCount; ++i) {
        const uint8_t* rgb = m_payload.data() + 3 * i;
        // The file gives red, green, blue; RGBQUAD is laid out blue, green, red.
        header.DibInfo.Colors[i] = { gamma[rgb[2]], gamma[rgb[1]], gamma[rgb[0]], 0 };
    }
    return true;
}

// Gives the colour with red in the high byte, the reverse of a TColor: pure red is 0xFF0000 here
// but 0x0000FF from ColorOf. An index past the entries read raises an error, although the table
// itself always has 256.
uint32_t TChunkPLTE::PaletteEntry(int index) const
{
    if (index < 0 || index >= EntryCount)
        RaisePNGError<EPngError>(&m_owner, pnglang::UnknownPaletteEntry);
    const RGBQUAD& entry = m_owner.HeaderChunk().DibInfo.Colors[index];
    return entry.rgbBlue | entry.rgbGreen << 8 | static_cast<uint32_t>(entry.rgbRed) << 16;
}

// Only the count is taken over. The colours are in the header's table, and TChunkIHDR::CopyFrom
// copies them.
void TChunkPLTE::CopyFrom(const TChunk& source)
{
    if (source.ClassType() != &TChunkPLTE::ClassInfo)
        RaisePNGError<EPngError>(&m_owner, pnglang::NotCompatible);
    EntryCount = static_cast<const TChunkPLTE&>(source).EntryCount;
}

// ---- tRNS ----

bool TChunktRNS::ReadChunk(TStream& stream, const TChunkName& type, uint32_t length)
{
    TChunk::ReadChunk(stream, type, length);
    if (m_payloadSize > 256)
        RaisePNGError<EPNGInvalidPalette>(&m_owner, pnglang::InvalidPalette);
    // The chunk may list fewer entries than the palette has; those it leaves out are opaque, so
    // the fill has to come before the copy.
    AlphaValues.fill(255);
    std::memcpy(AlphaValues.data(), m_payload.data(), m_payloadSize);
    switch (m_owner.HeaderChunk().Color()) {
    case TPngColorType::Grey:
    case TPngColorType::RGB:
        SingleKey = true;
        break;
    case TPngColorType::Palette:
        // A palette has a single key when exactly one listed entry is not fully opaque: alphas
        // 255, 0, 255 do, while 0, 128 do not and are blended per pixel. The entry may still be
        // translucent, which TransparencyKind tells apart.
        SingleKey = std::count_if(AlphaValues.begin(), AlphaValues.begin() + m_payloadSize, [](uint8_t alpha) {
            return alpha != 255;
        }) == 1;
        break;
    default:
        break;
    }
    return true;
}

// The key as a displayed colour, to be compared with stored pixels that have been through gamma
// too. Where no key can be found it gives 0, which is also black, so a caller has to know from
// TransparencyKind that a key exists.
TColor TChunktRNS::TransparentRGB() const
{
    const TChunkIHDR& header = m_owner.HeaderChunk();
    const auto& gamma = m_owner.GammaLut;
    switch (header.Color()) {
    case TPngColorType::Grey: {
        // The key is the sample's low byte, shown as the colour that sample is displayed as: its
        // grey ramp entry. Below 8 bits only the sample's own bits count, as libpng takes them.
        uint32_t index = AlphaValues[1];
        if (header.BitDepth < 8)
            index &= (1u << header.BitDepth) - 1;
        // 2-bit grey is stored in 4 bits, where samples 0 to 3 take the indices 0, 5, 10 and 15; a
        // key of 2 is therefore looked up at entry 10.
        if (header.BitDepth == 2)
            index *= 5;
        return ColorOf(header.DibInfo.Colors[index]);
    }
    case TPngColorType::RGB:
        // Each sample is two bytes, high byte first, so the low bytes are at offsets 1, 3 and 5.
        return RGB(gamma[AlphaValues[1]], gamma[AlphaValues[3]], gamma[AlphaValues[5]]);
    case TPngColorType::Palette: {
        const auto* palette = m_owner.ChunkList.ItemOf<TChunkPLTE>();
        // The first fully clear entry is the key; translucent ones are passed over.
        for (uint32_t i = 0; i < m_payloadSize && i < 256; ++i) {
            if (AlphaValues[i] != 0)
                continue;
            // Without a palette the key is black; an entry beyond it is refused.
            if (!palette)
                return 0;
            // Called only for its range check, which raises an error for an entry the palette does
            // not have. Its result has red and blue the other way round, so the colour is taken
            // from the table instead.
            palette->PaletteEntry(static_cast<int>(i));
            return ColorOf(header.DibInfo.Colors[i]);
        }
        return 0;
    }
    default:
        return 0;
    }
}

// The base copy is needed as well: TransparentRGB and TransparencyKind go by the payload size to
// know how many alpha values the file gave.
void TChunktRNS::CopyFrom(const TChunk& source)
{
    if (const auto* other = dynamic_cast<const TChunktRNS*>(&source)) {
        AlphaValues = other->AlphaValues;
        SingleKey = other->SingleKey;
    }
    TChunk::CopyFrom(source);
}

// ---- gAMA ----

TChunkgAMA::TChunkgAMA(TPNGObject& owner)
    : TChunk(owner, &ClassInfo)
{
    // A new chunk gets a well-formed payload at once. The value 1 is also what GammaValue reports
    // for a payload of the wrong size.
    SetGammaValue(1);
}

uint32_t TChunkgAMA::GammaValue() const
{
    return m_payloadSize == 4 ? Big32(m_payload.data()) : 1;
}

// Writes the value high byte first, as the file has it, so that GammaValue reads it back with
// Big32.
void TChunkgAMA::SetGammaValue(uint32_t value)
{
    if (m_payloadSize != 4)
        ResizePayload(4);
    const uint8_t bytes[4] = { static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
        static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value) };
    std::memcpy(m_payload.data(), bytes, 4);
}

bool TChunkgAMA::ReadChunk(TStream& stream, const TChunkName& type, uint32_t length)
{
    TChunk::ReadChunk(stream, type, length);
    if (m_payloadSize != 4)
        SetGammaValue(1);
    const uint32_t g = GammaValue();
    // Zero would be a division by zero in the exponent and would match an unused cache slot, so
    // such a chunk leaves the picture's tables as they were.
    if (g == 0)
        return true;
    m_owner.GammaLut = GammaTableFor(g);
    // Where several samples share an output, the largest wins, as the loop runs upwards. Outputs
    // that no sample reaches keep their former value: with g = 100000 sample 1 becomes 21, so
    // InverseGammaLut[21] is set to 1 while entries 1 to 20 stay as they were.
    for (int i = 0; i < 256; ++i)
        m_owner.InverseGammaLut[m_owner.GammaLut[i]] = static_cast<uint8_t>(i);
    return true;
}

// Copies the value only; the tables made from it belong to the picture and are copied by Assign.
void TChunkgAMA::CopyFrom(const TChunk& source)
{
    if (source.ClassType() != &TChunkgAMA::ClassInfo)
        RaisePNGError<EPngError>(&m_owner, pnglang::NotCompatible);
    SetGammaValue(static_cast<const TChunkgAMA&>(source).GammaValue());
}

// ---- tIME, tEXt, zTXt ----

bool TChunktIME::ReadChunk(TStream& stream, const TChunkName& type, uint32_t length)
{
    TChunk::ReadChunk(stream, type, length);
    // A payload of any other size is no error; the fields just keep what they had. The year is two
    // bytes, high byte first, and the values are not checked for range.
    if (m_payloadSize == 7) {
        const uint8_t* p = m_payload.data();
        Year = static_cast<uint16_t>(p[0] * 256 + p[1]);
        Month = p[2];
        Day = p[3];
        Hour = p[4];
        Minute = p[5];
        Second = p[6];
    }
    return true;
}

bool TChunktEXt::ReadChunk(TStream& stream, const TChunkName& type, uint32_t length)
{
    TChunk::ReadChunk(stream, type, length);
    Keyword.clear();
    Text.clear();
    if (m_payloadSize >= 3) {
        const char* p = reinterpret_cast<const char*>(m_payload.data());
        // The search stops at the payload's end, since a damaged chunk may have no zero byte; the
        // whole payload is then the keyword and the text stays empty. For "Title", a zero and "Hi"
        // the size is 8, the keyword length 5, and the text starts at offset 6 with 8 - 5 - 1 = 2
        // bytes.
        const size_t keywordLength = strnlen(p, m_payloadSize);
        Keyword.assign(p, keywordLength);
        if (m_payloadSize > keywordLength + 1)
            Text.assign(p + keywordLength + 1, m_payloadSize - keywordLength - 1);
    }
    return true;
}

// Copies the text as parsed, so a compressed chunk is not inflated a second time.
void TChunktEXt::CopyFrom(const TChunk& source)
{
    TChunk::CopyFrom(source);
    if (const auto* other = dynamic_cast<const TChunktEXt*>(&source)) {
        Keyword = other->Keyword;
        Text = other->Text;
    }
}

bool TChunkzTXt::ReadChunk(TStream& stream, const TChunkName& type, uint32_t length)
{
    TChunktEXt::ReadChunk(stream, type, length);
    if (m_payloadSize < 4)
        return true;
    // The base reader has put the method byte and the compressed data into Text; that is cleared
    // so that every early return leaves it empty.
    Text.clear();
    // The method byte follows the keyword's zero: for "Title" it is at offset 6 and the data
    // starts at 7. A method other than 0, or none at all, is not an error, and the chunk simply
    // has no text.
    const size_t methodAt = Keyword.size() + 1;
    if (methodAt >= m_payloadSize || m_payload[methodAt] != 0)
        return true;
    // The inflated text counts against the text caps and the budget; past them it is dropped.
    const uint64_t room = std::min<uint64_t>(TextChunkCap, TextTotalCap - std::min(TextTotalCap, m_owner.TextBytes));
    if (InflateBlock(m_payload.data() + methodAt + 1, m_payloadSize - methodAt - 1, Text, room)) {
        m_owner.Budget.Charge(Text.size());
        m_owner.TextBytes += Text.size();
    }
    return true;
}

// ---- chunk lists ----

TChunk* TPNGList::ItemOfClass(TChunkClass chunkClass) const
{
    // Gives the first match in file order. Null items are skipped because LoadFromStream keeps
    // spare empty slots in the list while it reads, and chunk readers may search the list during
    // that time.
    for (int32_t i = 0; i < Count(); ++i)
        if (TChunk* chunk = Item(i); chunk && InheritsFrom(chunk->ClassType(), chunkClass))
            return chunk;
    return nullptr;
}

// ---- TPNGObject ----

TPNGObject::TPNGObject()
{
    ResetGamma();
}

TPNGObject::~TPNGObject()
{
    DiscardChunks();
}

// The identity tables: without a gAMA chunk samples are shown unchanged.
void TPNGObject::ResetGamma()
{
    for (int i = 0; i < 256; ++i) {
        GammaLut[i] = static_cast<uint8_t>(i);
        InverseGammaLut[i] = static_cast<uint8_t>(i);
    }
}

// Returns the picture to its empty state. The budget and the text total count what the dropped
// chunks held, so they go back to 0 with them; otherwise loading several pictures into one object
// would add up until it failed.
void TPNGObject::DiscardChunks()
{
    Reduced.reset();
    ResetGamma();
    ChunkList.SetCount(0);
    Budget.Used = 0;
    TextBytes = 0;
}

TChunkIHDR& AddPixelHeader(TPNGObject& picture, uint32_t width, uint32_t height, uint8_t colorType)
{
    auto owned = std::make_unique<TChunkIHDR>(picture);
    // The reference is taken before the move, which leaves the pointer null but does not move the
    // object itself. HeaderChunk only looks at the first item, so the picture's list should be
    // empty when this is called.
    TChunkIHDR& header = *owned;
    picture.ChunkList.Add(std::move(owned));
    header.ChunkType = { 'I', 'H', 'D', 'R' };
    header.Width = width;
    header.Height = height;
    header.BitDepth = 8;
    header.ColorType = colorType;
    header.BuildImageBuffers();
    return header;
}

// Whether the part already decoded is enough for a new target, or the picture has to be loaded
// again. Without a header there is nothing that could be decoded better, so the answer is yes.
bool TPNGObject::ServesTarget(const TDecodeTarget& target) const
{
    if (!HasHeader())
        return true;
    const TChunkIHDR& header = HeaderChunk();
    return PartServes(
        header.Part(), PartToDecode(target, static_cast<int32_t>(header.Width), static_cast<int32_t>(header.Height)));
}

bool TPNGObject::HasHeader() const
{
    const TChunk* first = ChunkList.Item(0);
    return first && first->ClassType() == &TChunkIHDR::ClassInfo;
}

// The reference is good until the list is cleared, as by a new load or by Assign. Callers that
// must not raise an error ask HasHeader first.
TChunkIHDR& TPNGObject::HeaderChunk() const
{
    if (!HasHeader())
        RaisePNGError<EPNGHeaderNotPresent>(this, pnglang::HeaderNotPresent);
    return *static_cast<TChunkIHDR*>(ChunkList.Item(0));
}

int32_t TPNGObject::GetWidth() const
{
    return HasHeader() ? static_cast<int32_t>(HeaderChunk().Width) : 0;
}

int32_t TPNGObject::GetHeight() const
{
    return HasHeader() ? static_cast<int32_t>(HeaderChunk().Height) : 0;
}

void TPNGObject::SetWidth(int32_t)
{
    RaisePNGError<EPngError>(this, pnglang::CannotResize);
}

void TPNGObject::SetHeight(int32_t)
{
    RaisePNGError<EPngError>(this, pnglang::CannotResize);
}

void TPNGObject::Assign(const TPNGObject& source)
{
    // DiscardChunks would destroy the very chunks that are to be copied.
    if (&source == this)
        return;
    Interlacing = source.Interlacing;
    MaxDataChunkSize = source.MaxDataChunkSize;
    CompressionLevel = source.CompressionLevel;
    WriteFilters = source.WriteFilters;
    DiscardChunks();
    // Only after DiscardChunks, which sets both tables back to the identity.
    GammaLut = source.GammaLut;
    InverseGammaLut = source.InverseGammaLut;
    for (int32_t i = 0; i < source.ChunkList.Count(); ++i) {
        const TChunk* from = source.ChunkList.Item(i);
        if (!from)
            continue;
        auto chunk = from->ClassType()->Create(*this);
        ChunkList.Add(std::move(chunk));
        // Chunks are copied in order, so the header and its buffers are in place before the chunks
        // that refer to it. Each one is in the list before it is filled, just as while loading.
        ChunkList.Item(ChunkList.Count() - 1)->CopyFrom(*from);
    }
}

void TPNGObject::SaveToStream(TStream&)
{
    // Compressed image data is never kept, so the picture cannot be written back as it was read.
    throw EInvalidGraphicOperation("Saving PNG pictures is not supported");
}

// Reads chunks until IEND or until a reader asks to stop. Errors are raised as exceptions, and the
// chunks read before one stay in the list, trimmed to those in use.
void TPNGObject::LoadFromStream(TStream& stream)
{
    DiscardChunks();
    uint8_t signature[8] {};
    if (ReadUpTo(stream, signature, 8) != 8 || std::memcmp(signature, PngSignature, 8) != 0)
        RaisePNGError<EPNGInvalidFileHeader>(this, pnglang::InvalidFileHeader);

    ChunkList.SetCount(10);
    // Counts the list slots in use, the current chunk's included. Slots are added ten at a time,
    // so each way out sets the count to n, or to n - 1 if the current chunk has no object yet;
    // otherwise empty slots would remain.
    int32_t n = 0;
    bool hasImageData = false;
    TChunkName type {};
    do {
        ++n;
        if (ChunkList.Count() < n)
            ChunkList.SetCount(ChunkList.Count() + 10);
        uint8_t lengthBytes[4] {};
        // Only a stream that ends exactly between two chunks counts as an unexpected end. One that
        // ends within the length or type leaves zeros there and fails further down as a CRC error.
        if (ReadUpTo(stream, lengthBytes, 4) == 0) {
            ChunkList.SetCount(n - 1);
            RaisePNGError<EPngUnexpectedEnd>(this, pnglang::UnexpectedEnd);
        }
        const uint32_t length = Big32(lengthBytes);
        type = {};
        ReadUpTo(stream, type.data(), 4);
        if (n == 1 && !SameType(type, "IHDR")) {
            ChunkList.SetCount(n - 1);
            RaisePNGError<EPNGIHDRNotFirst>(this, pnglang::IHDRNotFirst);
        }
        if (length > MaxChunkLength) {
            ChunkList.SetCount(n - 1);
            RaisePNGError<EPngInvalidCRC>(this, pnglang::InvalidCRC);
        }
        // The image data reader has taken the whole run of IDAT chunks; later ones, and chromaticity,
        // are passed over unread; text past its caps is passed over with its CRC checked.
        const bool textTooLarge = IsTextChunk(type) && (length > TextChunkCap || TextBytes + length > TextTotalCap);
        if (textTooLarge) {
            // Gives the slot back, as the chunk gets no object. The continue below goes to the
            // loop's condition, not to its top; that is harmless because a text type is never
            // IEND.
            --n;
            if (!PassOverWithCrc(stream, type, length)) {
                ChunkList.SetCount(n);
                RaisePNGError<EPngInvalidCRC>(this, pnglang::InvalidCRC);
            }
            continue;
        }
        if ((hasImageData && SameType(type, "IDAT")) || SameType(type, "cHRM")) {
            --n;
            // Skips payload and CRC. The sum is made in 64 bits, since the largest length, 2^31 -
            // 1, plus 4 would overflow a 32-bit offset.
            stream.Seek(int64_t { length } + 4, TSeekOrigin::Current);
            continue;
        }
        if (SameType(type, "IDAT"))
            hasImageData = true;
        // The chunk enters the list before it is read, because readers reach the header through
        // the list; the header itself is always slot 0 thanks to the check on the first chunk.
        ChunkList.SetItem(n - 1, NewChunkFor(*this, type));
        TChunk* chunk = ChunkList.Item(n - 1);
        // Bit 32 of the first letter is clear in capitals, which mark chunks a decoder must
        // understand: 'I' (73) lacks it, 't' (116) has it. An unknown lowercase chunk is kept as a
        // plain TChunk. A type of zeros from a stream cut short passes here and fails in
        // ReadChunk.
        if (chunk->ClassType() == &TChunk::ClassInfo && (type[0] & 32) == 0 && type[0] != 0) {
            ChunkList.SetCount(n);
            RaisePNGError<EPNGUnknownCriticalChunk>(this, pnglang::UnknownCriticalChunk);
        }
        // Counted before reading, so that the room TChunkzTXt computes for its inflated text
        // already allows for this chunk's stored bytes.
        if (IsTextChunk(type))
            TextBytes += length;
        bool goOn = false;
        try {
            goOn = chunk->ReadChunk(stream, type, length);
        } catch (...) {
            ChunkList.SetCount(n);
            throw;
        }
        // A reader that returns false ends loading without an error of its own; the check for
        // image data below still applies.
        if (!goOn)
            break;
    } while (!SameType(type, "IEND"));
    ChunkList.SetCount(n);
    if (!hasImageData)
        RaisePNGError<EPNGNoImageData>(this, pnglang::NoImageData);
}

// ---- transparency ----

TTransparencyKind TPNGObject::TransparencyKind() const
{
    const TChunkIHDR& header = HeaderChunk();
    const auto* transparency = ChunkList.ItemOf<TChunktRNS>();
    switch (header.Color()) {
    case TPngColorType::Grey:
    case TPngColorType::RGB:
        if (!transparency)
            return TTransparencyKind::Opaque;
        // 16-bit keys are matched on the full samples while decoding, into an alpha plane; a key
        // read after the image data, and every other key, goes by its low bytes.
        if (header.BitDepth == 16 && header.KeyedAlpha)
            return TTransparencyKind::PerPixel;
        return TTransparencyKind::ColorKey;
    case TPngColorType::Palette: {
        if (!transparency)
            return TTransparencyKind::Opaque;
        // Any number of non-opaque entries other than one is blended, including none at all.
        if (!transparency->SingleKey)
            return TTransparencyKind::PerPixel;
        // Keying by colour can only make pixels vanish; a single translucent entry needs blending.
        const auto& alpha = transparency->AlphaValues;
        const bool clear = std::find(alpha.begin(),
                               alpha.begin() + std::min<uint32_t>(transparency->PayloadSize(), 256), uint8_t { 0 })
            != alpha.begin() + std::min<uint32_t>(transparency->PayloadSize(), 256);
        // One entry with alpha 0 can be drawn by its colour; one with alpha 128 is blended.
        return clear ? TTransparencyKind::ColorKey : TTransparencyKind::PerPixel;
    }
    case TPngColorType::GreyAlpha:
    case TPngColorType::RGBA:
        return TTransparencyKind::PerPixel;
    }
    return TTransparencyKind::Opaque;
}

TColor TPNGObject::KeyColor() const
{
    const auto* transparency = ChunkList.ItemOf<TChunktRNS>();
    return transparency ? transparency->TransparentRGB() : 0;
}

// ---- pixel access ----

namespace {

// The colour table entry nearest to a colour, as the system's nearest-palette-index query finds it.
uint32_t NearestColorIndex(const TDibInfo& info, uint32_t count, COLORREF color)
{
    // Compares squared distances in red, green and blue. The test is strict, so of equally near
    // entries the lowest index wins.
    uint32_t best = 0;
    int64_t bestDistance = INT64_MAX;
    for (uint32_t i = 0; i < count; ++i) {
        const RGBQUAD& entry = info.Colors[i];
        const int64_t dr = int64_t { entry.rgbRed } - GetRValue(color);
        const int64_t dg = int64_t { entry.rgbGreen } - GetGValue(color);
        const int64_t db = int64_t { entry.rgbBlue } - GetBValue(color);
        const int64_t distance = dr * dr + dg * dg + db * db;
        if (distance < bestDistance) {
            bestDistance = distance;
            best = i;
        }
    }
    return best;
}

} // namespace

// Gives 0, the same as black, outside the picture and where no pixels are kept, as in a picture
// that was reduced while decoding.
TColor TPNGObject::GetPixel(int32_t x, int32_t y) const
{
    if (!HasHeader())
        return 0;
    const TChunkIHDR& header = HeaderChunk();
    if (x < 0 || y < 0 || static_cast<uint32_t>(x) >= header.Width || static_cast<uint32_t>(y) >= header.Height
        || !header.Pixels())
        return 0;
    const uint8_t* row = header.StoredRow(static_cast<uint32_t>(y));
    const uint16_t bits = header.DibInfo.Header.biBitCount;
    if (bits == 24) {
        const uint8_t* p = row + 3 * x;
        return RGB(p[2], p[1], p[0]);
    }
    if (bits == 0)
        return 0;
    // Indexed layouts report the colour their index is displayed as.
    const uint32_t bitOffset = static_cast<uint32_t>(x) * bits;
    // The leftmost pixel is in the byte's high bits. With 4 bits, x = 2 has bit offset 8 and is
    // shifted right by 4, while x = 3 has offset 12 and is not shifted; both are in byte 1.
    const uint32_t index = (row[bitOffset / 8] >> (8 - bits - bitOffset % 8)) & ((1u << bits) - 1);
    return ColorOf(header.DibInfo.Colors[index]);
}

void TPNGObject::SetPixel(int32_t x, int32_t y, TColor color)
{
    if (!HasHeader())
        return;
    TChunkIHDR& header = HeaderChunk();
    if (x < 0 || y < 0 || static_cast<uint32_t>(x) >= header.Width || static_cast<uint32_t>(y) >= header.Height
        || !header.Pixels())
        return;
    uint8_t* row = header.StoredRow(static_cast<uint32_t>(y));
    const uint16_t bits = header.DibInfo.Header.biBitCount;
    if (bits == 24) {
        uint8_t* p = row + 3 * x;
        p[0] = GetBValue(color);
        p[1] = GetGValue(color);
        p[2] = GetRValue(color);
        return;
    }
    if (bits == 0)
        return;
    GetPalette();
    // The table is never changed, so an indexed picture shows the nearest colour it has rather
    // than the exact one asked for. All entries the index can reach are considered, not just those
    // a PLTE chunk gave.
    const uint32_t index = NearestColorIndex(header.DibInfo, 1u << bits, ColorValueToRGB(color));
    const uint32_t bitOffset = static_cast<uint32_t>(x) * bits;
    const int shift = static_cast<int>(8 - bits - bitOffset % 8);
    // Clears this pixel's bits only, as its neighbours share the byte. With 1 bit and x = 10 the
    // byte is 1, the shift 8 - 1 - 2 = 5 and the mask 0x20.
    const uint32_t mask = ((1u << bits) - 1) << shift;
    uint8_t& target = row[bitOffset / 8];
    target = static_cast<uint8_t>((target & ~mask) | (index << shift));
}

// Made on first use and kept in PaletteHandle, which owns it, so callers must not delete it.
// BuildImageBuffers drops it, but a later change to the colour table alone does not. Null for
// colour types other than grey and palette, and wherever the platform makes no palettes.
HPALETTE TPNGObject::GetPalette() const
{
    const TChunkIHDR& header = HeaderChunk();
    if (header.Color() != TPngColorType::Grey && header.Color() != TPngColorType::Palette)
        return nullptr;
    if (!PaletteHandle.Get())
        PaletteHandle.Reset(CreatePaletteFromColors(header.DibInfo.Colors));
    return PaletteHandle.Get();
}
