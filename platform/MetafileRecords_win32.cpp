#include "platform/DibGeometry.h"
#include "platform/MemoryBudget.h"
#include "platform/MetafileRecords.h"
#include "platform/PictureBytes.h"
#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>
#include <windows.h>

namespace {

// A reference device larger than this (pixels or millimetres) is taken for damage.
constexpr int32_t kMaxReferenceSize = 1 << 16;

// Font sizes beyond this (logical units) are taken for damage: the font engine would render
// glyphs of that size.
constexpr int64_t kMaxFontSize = 1 << 16;

// A monochrome brush bitmap without a colour table.
constexpr uint32_t kPaletteMonochrome = 2;

// Bitmaps inside a metafile larger than one picture may be are refused: GDI would allocate them
// while playing.
constexpr uint64_t kMaxBitmapBytes = PictureMemoryBudget;

// A device-independent bitmap given as its header block and the size of its pixel block: the
// header must be one GDI reads, its colour table must lie in the header block, and the pixels it
// describes (rows of them, at most) must lie in the pixel block.
bool BitmapFits(const uint8_t* header, uint64_t headerBytes, uint64_t bitsBytes, uint32_t usage, uint64_t rows)
{
    if (headerBytes < 12)
        return false;
    const uint32_t size = Little32(header);
    int64_t width = 0;
    int64_t height = 0;
    int planes = 0;
    int bits = 0;
    uint32_t compression = BI_RGB;
    uint32_t imageSize = 0;
    uint32_t used = 0;
    if (size == 12) {
        width = Little16(header + 4);
        height = Little16(header + 6);
        planes = Little16(header + 8);
        bits = Little16(header + 10);
    } else if (size >= sizeof(BITMAPINFOHEADER) && size <= headerBytes) {
        width = static_cast<int32_t>(Little32(header + 4));
        height = static_cast<int32_t>(Little32(header + 8));
        planes = Little16(header + 12);
        bits = Little16(header + 14);
        compression = Little32(header + 16);
        imageSize = Little32(header + 20);
        used = Little32(header + 32);
    } else {
        return false;
    }
    height = std::abs(height);
    if (width <= 0 || height == 0 || planes != 1 || !IsKnownDibLayout(bits, compression))
        return false;
    const uint64_t rowBytes = DibRowSize(static_cast<uint64_t>(width), bits);
    if (rowBytes * height > kMaxBitmapBytes)
        return false;
    const uint64_t colors = bits <= 8 ? (used != 0 && used < (1u << bits) ? used : 1u << bits) : used;
    // Colours as RGB quads, as palette indices, or (monochrome brushes) left out.
    const uint64_t entryBytes = size == 12 ? 3 : usage == DIB_PAL_COLORS ? 2 : usage == kPaletteMonochrome ? 0 : 4;
    const uint64_t masks = size == sizeof(BITMAPINFOHEADER) && compression == BI_BITFIELDS ? 12 : 0;
    if (size + masks + colors * entryBytes > headerBytes)
        return false;
    if (compression == BI_RLE4 || compression == BI_RLE8)
        return imageSize != 0 && imageSize <= bitsBytes;
    return rowBytes * std::min<uint64_t>(rows, height) <= bitsBytes;
}

// One record of an enhanced metafile.
struct TEnhRecord {
    const uint8_t* Data = nullptr;
    uint32_t Size = 0;

    uint32_t At(size_t offset) const { return Little32(Data + offset); }
    bool Holds(uint64_t offset, uint64_t length) const { return offset <= Size && length <= Size - offset; }
    // A bitmap given by four fields of the record: offset and size of its header, of its pixels.
    bool HoldsBitmap(size_t fields, bool required, uint32_t usage, uint64_t rows = UINT64_MAX) const
    {
        const uint32_t offHeader = At(fields);
        const uint32_t headerBytes = At(fields + 4);
        const uint32_t offBits = At(fields + 8);
        const uint32_t bitsBytes = At(fields + 12);
        if (offHeader == 0 && headerBytes == 0)
            return !required;
        return Holds(offHeader, headerBytes) && Holds(offBits, bitsBytes)
            && BitmapFits(Data + offHeader, headerBytes, bitsBytes, usage, rows);
    }
    // Region data (a RGNDATAHEADER and its rectangles) of the given size at offset.
    bool HoldsRegion(size_t offset, uint32_t bytes) const
    {
        if (!Holds(offset, bytes) || bytes < sizeof(RGNDATAHEADER))
            return false;
        const uint32_t headerSize = At(offset);
        const uint32_t count = At(offset + 8);
        return headerSize == sizeof(RGNDATAHEADER)
            && sizeof(RGNDATAHEADER) + uint64_t { count } * sizeof(RECT) <= bytes;
    }
    // An EMRTEXT at offset: its string and its character spacing lie in the record.
    bool HoldsText(size_t offset, int charBytes) const
    {
        if (!Holds(offset, sizeof(EMRTEXT)))
            return false;
        const uint64_t chars = At(offset + offsetof(EMRTEXT, nChars));
        const uint32_t options = At(offset + offsetof(EMRTEXT, fOptions));
        const uint64_t spacing = chars * sizeof(INT) * ((options & ETO_PDY) ? 2 : 1);
        return Holds(At(offset + offsetof(EMRTEXT, offString)), chars * charBytes)
            && Holds(At(offset + offsetof(EMRTEXT, offDx)), spacing);
    }
};

// Text at a point with its options, clipping rectangle and characters in one record; its options
// tell whether the rectangle is left out and whether characters are one byte each.
constexpr DWORD kSmallTextOut = 108;
constexpr uint32_t kNoRectangle = 0x0100;
constexpr uint32_t kSmallChars = 0x0200;

// The fixed part of every record whose fields GDI reads.
struct TMinimumSize {
    DWORD Type;
    size_t Size;
};

constexpr TMinimumSize kEnhMinimumSizes[] = {
    { EMR_POLYBEZIER, offsetof(EMRPOLYLINE, aptl) },
    { EMR_POLYGON, offsetof(EMRPOLYLINE, aptl) },
    { EMR_POLYLINE, offsetof(EMRPOLYLINE, aptl) },
    { EMR_POLYBEZIERTO, offsetof(EMRPOLYLINE, aptl) },
    { EMR_POLYLINETO, offsetof(EMRPOLYLINE, aptl) },
    { EMR_POLYPOLYLINE, offsetof(EMRPOLYPOLYLINE, aPolyCounts) },
    { EMR_POLYPOLYGON, offsetof(EMRPOLYPOLYLINE, aPolyCounts) },
    { EMR_SETWINDOWEXTEX, sizeof(EMRSETWINDOWEXTEX) },
    { EMR_SETWINDOWORGEX, sizeof(EMRSETWINDOWORGEX) },
    { EMR_SETVIEWPORTEXTEX, sizeof(EMRSETVIEWPORTEXTEX) },
    { EMR_SETVIEWPORTORGEX, sizeof(EMRSETVIEWPORTORGEX) },
    { EMR_SETBRUSHORGEX, sizeof(EMRSETBRUSHORGEX) },
    { EMR_EOF, sizeof(EMREOF) },
    { EMR_SETPIXELV, sizeof(EMRSETPIXELV) },
    { EMR_SETMAPPERFLAGS, sizeof(EMRSETMAPPERFLAGS) },
    { EMR_SETMAPMODE, sizeof(EMRSETMAPMODE) },
    { EMR_SETBKMODE, sizeof(EMRSETBKMODE) },
    { EMR_SETPOLYFILLMODE, sizeof(EMRSETPOLYFILLMODE) },
    { EMR_SETROP2, sizeof(EMRSETROP2) },
    { EMR_SETSTRETCHBLTMODE, sizeof(EMRSETSTRETCHBLTMODE) },
    { EMR_SETTEXTALIGN, sizeof(EMRSETTEXTALIGN) },
    { EMR_SETCOLORADJUSTMENT, sizeof(EMRSETCOLORADJUSTMENT) },
    { EMR_SETTEXTCOLOR, sizeof(EMRSETTEXTCOLOR) },
    { EMR_SETBKCOLOR, sizeof(EMRSETBKCOLOR) },
    { EMR_OFFSETCLIPRGN, sizeof(EMROFFSETCLIPRGN) },
    { EMR_MOVETOEX, sizeof(EMRMOVETOEX) },
    { EMR_EXCLUDECLIPRECT, sizeof(EMREXCLUDECLIPRECT) },
    { EMR_INTERSECTCLIPRECT, sizeof(EMRINTERSECTCLIPRECT) },
    { EMR_SCALEVIEWPORTEXTEX, sizeof(EMRSCALEVIEWPORTEXTEX) },
    { EMR_SCALEWINDOWEXTEX, sizeof(EMRSCALEWINDOWEXTEX) },
    { EMR_RESTOREDC, sizeof(EMRRESTOREDC) },
    { EMR_SETWORLDTRANSFORM, sizeof(EMRSETWORLDTRANSFORM) },
    { EMR_MODIFYWORLDTRANSFORM, sizeof(EMRMODIFYWORLDTRANSFORM) },
    { EMR_SELECTOBJECT, sizeof(EMRSELECTOBJECT) },
    { EMR_CREATEPEN, sizeof(EMRCREATEPEN) },
    { EMR_CREATEBRUSHINDIRECT, sizeof(EMRCREATEBRUSHINDIRECT) },
    { EMR_DELETEOBJECT, sizeof(EMRDELETEOBJECT) },
    { EMR_ANGLEARC, sizeof(EMRANGLEARC) },
    { EMR_ELLIPSE, sizeof(EMRELLIPSE) },
    { EMR_RECTANGLE, sizeof(EMRRECTANGLE) },
    { EMR_ROUNDRECT, sizeof(EMRROUNDRECT) },
    { EMR_ARC, sizeof(EMRARC) },
    { EMR_CHORD, sizeof(EMRCHORD) },
    { EMR_PIE, sizeof(EMRPIE) },
    { EMR_SELECTPALETTE, sizeof(EMRSELECTPALETTE) },
    { EMR_CREATEPALETTE, offsetof(EMRCREATEPALETTE, lgpl.palPalEntry) },
    { EMR_SETPALETTEENTRIES, offsetof(EMRSETPALETTEENTRIES, aPalEntries) },
    { EMR_RESIZEPALETTE, sizeof(EMRRESIZEPALETTE) },
    { EMR_EXTFLOODFILL, sizeof(EMREXTFLOODFILL) },
    { EMR_LINETO, sizeof(EMRLINETO) },
    { EMR_ARCTO, sizeof(EMRARCTO) },
    { EMR_POLYDRAW, offsetof(EMRPOLYDRAW, aptl) },
    { EMR_SETARCDIRECTION, sizeof(EMRSETARCDIRECTION) },
    { EMR_SETMITERLIMIT, sizeof(EMRSETMITERLIMIT) },
    { EMR_FILLPATH, sizeof(EMRFILLPATH) },
    { EMR_STROKEANDFILLPATH, sizeof(EMRSTROKEANDFILLPATH) },
    { EMR_STROKEPATH, sizeof(EMRSTROKEPATH) },
    { EMR_SELECTCLIPPATH, sizeof(EMRSELECTCLIPPATH) },
    { EMR_GDICOMMENT, offsetof(EMRGDICOMMENT, Data) },
    { EMR_FILLRGN, offsetof(EMRFILLRGN, RgnData) },
    { EMR_FRAMERGN, offsetof(EMRFRAMERGN, RgnData) },
    { EMR_INVERTRGN, offsetof(EMRINVERTRGN, RgnData) },
    { EMR_PAINTRGN, offsetof(EMRPAINTRGN, RgnData) },
    { EMR_EXTSELECTCLIPRGN, offsetof(EMREXTSELECTCLIPRGN, RgnData) },
    { EMR_BITBLT, sizeof(EMRBITBLT) },
    { EMR_STRETCHBLT, sizeof(EMRSTRETCHBLT) },
    { EMR_MASKBLT, sizeof(EMRMASKBLT) },
    { EMR_PLGBLT, sizeof(EMRPLGBLT) },
    { EMR_SETDIBITSTODEVICE, sizeof(EMRSETDIBITSTODEVICE) },
    { EMR_STRETCHDIBITS, sizeof(EMRSTRETCHDIBITS) },
    { EMR_EXTCREATEFONTINDIRECTW, offsetof(EMREXTCREATEFONTINDIRECTW, elfw) + sizeof(LOGFONTW) },
    { EMR_EXTTEXTOUTA, sizeof(EMREXTTEXTOUTA) },
    { EMR_EXTTEXTOUTW, sizeof(EMREXTTEXTOUTW) },
    { EMR_POLYBEZIER16, offsetof(EMRPOLYLINE16, apts) },
    { EMR_POLYGON16, offsetof(EMRPOLYLINE16, apts) },
    { EMR_POLYLINE16, offsetof(EMRPOLYLINE16, apts) },
    { EMR_POLYBEZIERTO16, offsetof(EMRPOLYLINE16, apts) },
    { EMR_POLYLINETO16, offsetof(EMRPOLYLINE16, apts) },
    { EMR_POLYPOLYLINE16, offsetof(EMRPOLYPOLYLINE16, aPolyCounts) },
    { EMR_POLYPOLYGON16, offsetof(EMRPOLYPOLYLINE16, aPolyCounts) },
    { EMR_POLYDRAW16, offsetof(EMRPOLYDRAW16, apts) },
    { EMR_CREATEMONOBRUSH, sizeof(EMRCREATEMONOBRUSH) },
    { EMR_CREATEDIBPATTERNBRUSHPT, sizeof(EMRCREATEDIBPATTERNBRUSHPT) },
    { EMR_EXTCREATEPEN, offsetof(EMREXTCREATEPEN, elp.elpStyleEntry) },
    { EMR_POLYTEXTOUTA, offsetof(EMRPOLYTEXTOUTA, aemrtext) },
    { EMR_POLYTEXTOUTW, offsetof(EMRPOLYTEXTOUTW, aemrtext) },
    { EMR_SETICMMODE, sizeof(EMRSETICMMODE) },
    { EMR_CREATECOLORSPACE, sizeof(EMRCREATECOLORSPACE) },
    { EMR_SETCOLORSPACE, sizeof(EMRSETCOLORSPACE) },
    { EMR_DELETECOLORSPACE, sizeof(EMRDELETECOLORSPACE) },
    { EMR_PIXELFORMAT, sizeof(EMRPIXELFORMAT) },
    { EMR_ALPHABLEND, sizeof(EMRALPHABLEND) },
    { EMR_SETLAYOUT, 12 },
    { EMR_TRANSPARENTBLT, sizeof(EMRTRANSPARENTBLT) },
    { EMR_GRADIENTFILL, offsetof(EMRGRADIENTFILL, Ver) },
    { kSmallTextOut, 36 },
    { EMR_CREATECOLORSPACEW, offsetof(EMRCREATECOLORSPACEW, Data) },
};

// The fixed part's size by record type, zero where the record has none GDI reads: every record is
// looked up once.
constexpr auto kEnhMinimumSizeByType = [] {
    std::array<uint32_t, 128> sizes {};
    for (const TMinimumSize& minimum : kEnhMinimumSizes)
        sizes.at(minimum.Type) = static_cast<uint32_t>(minimum.Size);
    return sizes;
}();

// What playing the records so far has left: the number of saved DC states, and which slots of
// the object table hold an object. The system's players never delete an object a record puts
// over another one (nor one that finds the table full), so such a file would leak GDI objects
// on every paint.
struct TPlayState {
    explicit TPlayState(uint32_t tableSize)
        : Occupied(tableSize, false)
    {
    }
    int64_t SavedStates = 0;
    std::vector<bool> Occupied;

    // Puts an object into a given slot, which must be free.
    bool Make(uint32_t slot)
    {
        if (slot >= Occupied.size() || Occupied[slot])
            return false;
        Occupied[slot] = true;
        return true;
    }
    // Puts an object into the lowest free slot, which must exist.
    bool MakeInFreeSlot()
    {
        for (size_t slot = 0; slot < Occupied.size(); ++slot)
            if (!Occupied[slot])
                return Occupied[slot] = true;
        return false;
    }
    void Delete(uint32_t slot)
    {
        if (slot < Occupied.size())
            Occupied[slot] = false;
    }
};

bool EnhRecordIsSound(const TEnhRecord& r, DWORD type, uint32_t handles, TPlayState& state)
{
    if (type < kEnhMinimumSizeByType.size() && r.Size < kEnhMinimumSizeByType[type])
        return false;
    // Objects are made into the header's table (index 0 is the metafile itself); stock objects
    // may be selected by their number with the top bit set.
    const auto made = [&](size_t field) { return r.At(field) >= 1 && r.At(field) < handles; };
    const auto makes = [&](size_t field) { return made(field) && state.Make(r.At(field)); };
    const auto selected = [&](size_t field) {
        const uint32_t index = r.At(field);
        return (index & 0x80000000u) ? (index & 0x7FFFFFFFu) <= STOCK_LAST : index < handles;
    };
    switch (type) {
    case EMR_HEADER:
        return false; // only the first record
    case EMR_SAVEDC:
        ++state.SavedStates;
        return true;
    case EMR_RESTOREDC: {
        // Back by a number of states that were saved by the metafile itself.
        const int32_t relative = static_cast<int32_t>(r.At(offsetof(EMRRESTOREDC, iRelative)));
        if (relative >= 0 || -int64_t { relative } > state.SavedStates)
            return false;
        state.SavedStates += relative;
        return true;
    }
    case EMR_POLYBEZIER:
    case EMR_POLYGON:
    case EMR_POLYLINE:
    case EMR_POLYBEZIERTO:
    case EMR_POLYLINETO:
        return r.Holds(offsetof(EMRPOLYLINE, aptl), uint64_t { r.At(offsetof(EMRPOLYLINE, cptl)) } * sizeof(POINTL));
    case EMR_POLYBEZIER16:
    case EMR_POLYGON16:
    case EMR_POLYLINE16:
    case EMR_POLYBEZIERTO16:
    case EMR_POLYLINETO16:
        return r.Holds(
            offsetof(EMRPOLYLINE16, apts), uint64_t { r.At(offsetof(EMRPOLYLINE16, cpts)) } * sizeof(POINTS));
    case EMR_POLYDRAW:
        return r.Holds(
            offsetof(EMRPOLYDRAW, aptl), uint64_t { r.At(offsetof(EMRPOLYDRAW, cptl)) } * (sizeof(POINTL) + 1));
    case EMR_POLYDRAW16:
        return r.Holds(
            offsetof(EMRPOLYDRAW16, apts), uint64_t { r.At(offsetof(EMRPOLYDRAW16, cpts)) } * (sizeof(POINTS) + 1));
    case EMR_POLYPOLYLINE:
    case EMR_POLYPOLYGON:
    case EMR_POLYPOLYLINE16:
    case EMR_POLYPOLYGON16: {
        // Both layouts share their fields; only the size of a point differs.
        const bool small = type == EMR_POLYPOLYLINE16 || type == EMR_POLYPOLYGON16;
        const uint64_t polys = r.At(offsetof(EMRPOLYPOLYLINE, nPolys));
        const uint64_t points = r.At(offsetof(EMRPOLYPOLYLINE, cptl));
        const size_t counts = offsetof(EMRPOLYPOLYLINE, aPolyCounts);
        if (!r.Holds(counts, polys * 4 + points * (small ? sizeof(POINTS) : sizeof(POINTL))))
            return false;
        uint64_t total = 0;
        for (uint64_t i = 0; i < polys; ++i)
            total += r.At(counts + i * 4);
        return total <= points;
    }
    case EMR_EXTTEXTOUTA:
    case EMR_EXTTEXTOUTW:
        return r.HoldsText(offsetof(EMREXTTEXTOUTW, emrtext), type == EMR_EXTTEXTOUTA ? 1 : 2);
    case EMR_POLYTEXTOUTA:
    case EMR_POLYTEXTOUTW: {
        const uint64_t strings = r.At(offsetof(EMRPOLYTEXTOUTW, cStrings));
        const size_t first = offsetof(EMRPOLYTEXTOUTW, aemrtext);
        if (!r.Holds(first, strings * sizeof(EMRTEXT)))
            return false;
        for (uint64_t i = 0; i < strings; ++i)
            if (!r.HoldsText(first + i * sizeof(EMRTEXT), type == EMR_POLYTEXTOUTA ? 1 : 2))
                return false;
        return true;
    }
    case kSmallTextOut: {
        const uint64_t chars = r.At(16);
        const uint32_t options = r.At(20);
        return r.Holds((options & kNoRectangle) ? 36 : 52, chars * ((options & kSmallChars) ? 1 : 2));
    }
    case EMR_GDICOMMENT:
        return r.Holds(offsetof(EMRGDICOMMENT, Data), r.At(offsetof(EMRGDICOMMENT, cbData)));
    case EMR_EXTSELECTCLIPRGN: {
        // No region data resets the clipping region.
        const uint32_t bytes = r.At(offsetof(EMREXTSELECTCLIPRGN, cbRgnData));
        return bytes == 0 || r.HoldsRegion(offsetof(EMREXTSELECTCLIPRGN, RgnData), bytes);
    }
    case EMR_FILLRGN:
        return made(offsetof(EMRFILLRGN, ihBrush))
            && r.HoldsRegion(offsetof(EMRFILLRGN, RgnData), r.At(offsetof(EMRFILLRGN, cbRgnData)));
    case EMR_FRAMERGN:
        return made(offsetof(EMRFRAMERGN, ihBrush))
            && r.HoldsRegion(offsetof(EMRFRAMERGN, RgnData), r.At(offsetof(EMRFRAMERGN, cbRgnData)));
    case EMR_INVERTRGN:
    case EMR_PAINTRGN:
        return r.HoldsRegion(offsetof(EMRINVERTRGN, RgnData), r.At(offsetof(EMRINVERTRGN, cbRgnData)));
    case EMR_CREATEPALETTE:
        return makes(offsetof(EMRCREATEPALETTE, ihPal))
            && r.Holds(offsetof(EMRCREATEPALETTE, lgpl.palPalEntry),
                uint64_t { Little16(r.Data + offsetof(EMRCREATEPALETTE, lgpl.palNumEntries)) } * sizeof(PALETTEENTRY));
    case EMR_SETPALETTEENTRIES:
        return made(offsetof(EMRSETPALETTEENTRIES, ihPal))
            && r.Holds(offsetof(EMRSETPALETTEENTRIES, aPalEntries),
                uint64_t { r.At(offsetof(EMRSETPALETTEENTRIES, cEntries)) } * sizeof(PALETTEENTRY));
    case EMR_RESIZEPALETTE:
        return made(offsetof(EMRRESIZEPALETTE, ihPal));
    case EMR_CREATEPEN:
        return makes(offsetof(EMRCREATEPEN, ihPen));
    case EMR_CREATEBRUSHINDIRECT: {
        // A pattern brush comes as its own record; here the hatch field is never a handle.
        const uint32_t style = r.At(offsetof(EMRCREATEBRUSHINDIRECT, lb.lbStyle));
        return (style == BS_SOLID || style == BS_NULL || style == BS_HATCHED)
            && makes(offsetof(EMRCREATEBRUSHINDIRECT, ihBrush));
    }
    case EMR_EXTCREATEFONTINDIRECTW: {
        const int32_t height
            = static_cast<int32_t>(r.At(offsetof(EMREXTCREATEFONTINDIRECTW, elfw.elfLogFont.lfHeight)));
        const int32_t width = static_cast<int32_t>(r.At(offsetof(EMREXTCREATEFONTINDIRECTW, elfw.elfLogFont.lfWidth)));
        return std::abs(int64_t { height }) <= kMaxFontSize && std::abs(int64_t { width }) <= kMaxFontSize
            && makes(offsetof(EMREXTCREATEFONTINDIRECTW, ihFont));
    }
    case EMR_EXTCREATEPEN:
        return r.Holds(offsetof(EMREXTCREATEPEN, elp.elpStyleEntry),
                   uint64_t { r.At(offsetof(EMREXTCREATEPEN, elp.elpNumEntries)) } * sizeof(DWORD))
            && r.HoldsBitmap(offsetof(EMREXTCREATEPEN, offBmi), false, DIB_RGB_COLORS)
            && makes(offsetof(EMREXTCREATEPEN, ihPen));
    case EMR_CREATEMONOBRUSH:
    case EMR_CREATEDIBPATTERNBRUSHPT:
        return r.HoldsBitmap(offsetof(EMRCREATEDIBPATTERNBRUSHPT, offBmi), true,
                   r.At(offsetof(EMRCREATEDIBPATTERNBRUSHPT, iUsage)))
            && makes(offsetof(EMRCREATEDIBPATTERNBRUSHPT, ihBrush));
    case EMR_SELECTOBJECT:
        return selected(offsetof(EMRSELECTOBJECT, ihObject));
    case EMR_SELECTPALETTE:
        return selected(offsetof(EMRSELECTPALETTE, ihPal));
    case EMR_DELETEOBJECT:
        if (!made(offsetof(EMRDELETEOBJECT, ihObject)))
            return false;
        state.Delete(r.At(offsetof(EMRDELETEOBJECT, ihObject)));
        return true;
    case EMR_CREATECOLORSPACE:
    case EMR_CREATECOLORSPACEW:
        return makes(offsetof(EMRSETCOLORSPACE, ihCS));
    case EMR_SETCOLORSPACE:
        return made(offsetof(EMRSETCOLORSPACE, ihCS));
    case EMR_DELETECOLORSPACE:
        if (!made(offsetof(EMRSETCOLORSPACE, ihCS)))
            return false;
        state.Delete(r.At(offsetof(EMRSETCOLORSPACE, ihCS)));
        return true;
    case EMR_BITBLT:
        return r.HoldsBitmap(offsetof(EMRBITBLT, offBmiSrc), false, r.At(offsetof(EMRBITBLT, iUsageSrc)));
    case EMR_STRETCHBLT:
        return r.HoldsBitmap(offsetof(EMRSTRETCHBLT, offBmiSrc), false, r.At(offsetof(EMRSTRETCHBLT, iUsageSrc)));
    case EMR_ALPHABLEND:
        return r.HoldsBitmap(offsetof(EMRALPHABLEND, offBmiSrc), false, r.At(offsetof(EMRALPHABLEND, iUsageSrc)));
    case EMR_TRANSPARENTBLT:
        return r.HoldsBitmap(
            offsetof(EMRTRANSPARENTBLT, offBmiSrc), false, r.At(offsetof(EMRTRANSPARENTBLT, iUsageSrc)));
    case EMR_MASKBLT:
        return r.HoldsBitmap(offsetof(EMRMASKBLT, offBmiSrc), false, r.At(offsetof(EMRMASKBLT, iUsageSrc)))
            && r.HoldsBitmap(offsetof(EMRMASKBLT, offBmiMask), false, r.At(offsetof(EMRMASKBLT, iUsageMask)));
    case EMR_PLGBLT:
        return r.HoldsBitmap(offsetof(EMRPLGBLT, offBmiSrc), false, r.At(offsetof(EMRPLGBLT, iUsageSrc)))
            && r.HoldsBitmap(offsetof(EMRPLGBLT, offBmiMask), false, r.At(offsetof(EMRPLGBLT, iUsageMask)));
    case EMR_SETDIBITSTODEVICE:
        return r.HoldsBitmap(offsetof(EMRSETDIBITSTODEVICE, offBmiSrc), true,
            r.At(offsetof(EMRSETDIBITSTODEVICE, iUsageSrc)), r.At(offsetof(EMRSETDIBITSTODEVICE, cScans)));
    case EMR_STRETCHDIBITS:
        return r.HoldsBitmap(offsetof(EMRSTRETCHDIBITS, offBmiSrc), true, r.At(offsetof(EMRSTRETCHDIBITS, iUsageSrc)));
    case EMR_GRADIENTFILL: {
        const uint64_t vertices = r.At(offsetof(EMRGRADIENTFILL, nVer));
        const uint64_t shapes = r.At(offsetof(EMRGRADIENTFILL, nTri));
        const uint32_t mode = r.At(offsetof(EMRGRADIENTFILL, ulMode));
        const uint64_t corners = mode == GRADIENT_FILL_TRIANGLE ? 3 : 2;
        const size_t first = offsetof(EMRGRADIENTFILL, Ver);
        const uint64_t meshes = first + vertices * sizeof(TRIVERTEX);
        if (!r.Holds(first, vertices * sizeof(TRIVERTEX) + shapes * corners * 4))
            return false;
        for (uint64_t i = 0; i < shapes * corners; ++i)
            if (r.At(static_cast<size_t>(meshes + i * 4)) >= vertices)
                return false;
        return true;
    }
    case EMR_EOF: {
        const uint64_t entries = r.At(offsetof(EMREOF, nPalEntries));
        return entries == 0 || r.Holds(r.At(offsetof(EMREOF, offPalEntries)), entries * sizeof(PALETTEENTRY));
    }
    default:
        return true;
    }
}

// Windows metafile records: size in words (4 bytes), function (2 bytes), parameters (words).
struct TWinRecord {
    const uint8_t* Data = nullptr;
    uint64_t Params = 0; // parameter words
    uint64_t Available = 0; // bytes from the record's start to the end of the file

    uint16_t Param(uint64_t index) const { return index < Params ? Little16(Data + 6 + index * 2) : 0; }
    bool HoldsWords(uint64_t first, uint64_t count) const { return first <= Params && count <= Params - first; }
    // A bitmap (header, colours, pixels) filling the parameters from word first on.
    bool HoldsBitmapFrom(uint64_t first, uint32_t usage, uint64_t rows = UINT64_MAX) const
    {
        if (first >= Params)
            return false;
        const uint64_t bytes = (Params - first) * 2;
        const uint8_t* header = Data + 6 + first * 2;
        if (bytes < 12)
            return false;
        const uint32_t size = Little32(header);
        if (size != 12 && (size < sizeof(BITMAPINFOHEADER) || size > bytes))
            return false;
        // The pixels follow the header and colour table; BitmapFits checks both against the block.
        uint64_t tableBytes = 0;
        if (size != 12) {
            const int bits = Little16(header + 14);
            const uint32_t used = Little32(header + 32);
            const uint32_t compression = Little32(header + 16);
            const uint64_t colors
                = bits <= 8 && bits > 0 ? (used != 0 && used < (1u << bits) ? used : 1u << bits) : used;
            tableBytes = colors * (usage == DIB_PAL_COLORS ? 2 : 4)
                + (size == sizeof(BITMAPINFOHEADER) && compression == BI_BITFIELDS ? 12 : 0);
        } else {
            const int bits = Little16(header + 10);
            tableBytes = bits <= 8 ? (uint64_t { 1 } << bits) * 3 : 0;
        }
        const uint64_t headerBytes = size + tableBytes;
        return headerBytes <= bytes && BitmapFits(header, headerBytes, bytes - headerBytes, usage, rows);
    }
};

struct TWinMinimum {
    uint16_t Function;
    uint64_t Params;
};

// The fixed parameters of the records GDI plays.
constexpr TWinMinimum kWinMinimumParams[] = {
    { META_SETBKCOLOR, 2 },
    { META_SETBKMODE, 1 },
    { META_SETMAPMODE, 1 },
    { META_SETROP2, 1 },
    { META_SETRELABS, 1 },
    { META_SETPOLYFILLMODE, 1 },
    { META_SETSTRETCHBLTMODE, 1 },
    { META_SETTEXTCHAREXTRA, 1 },
    { META_SETTEXTCOLOR, 2 },
    { META_SETTEXTJUSTIFICATION, 2 },
    { META_SETWINDOWORG, 2 },
    { META_SETWINDOWEXT, 2 },
    { META_SETVIEWPORTORG, 2 },
    { META_SETVIEWPORTEXT, 2 },
    { META_OFFSETWINDOWORG, 2 },
    { META_SCALEWINDOWEXT, 4 },
    { META_OFFSETVIEWPORTORG, 2 },
    { META_SCALEVIEWPORTEXT, 4 },
    { META_LINETO, 2 },
    { META_MOVETO, 2 },
    { META_EXCLUDECLIPRECT, 4 },
    { META_INTERSECTCLIPRECT, 4 },
    { META_ARC, 8 },
    { META_ELLIPSE, 4 },
    { META_FLOODFILL, 4 },
    { META_PIE, 8 },
    { META_RECTANGLE, 4 },
    { META_ROUNDRECT, 6 },
    { META_PATBLT, 6 },
    { META_RESTOREDC, 1 },
    { META_SETPIXEL, 4 },
    { META_OFFSETCLIPRGN, 2 },
    { META_TEXTOUT, 1 },
    { META_POLYGON, 1 },
    { META_POLYLINE, 1 },
    { META_ESCAPE, 2 },
    { META_SELECTCLIPREGION, 1 },
    { META_SELECTOBJECT, 1 },
    { META_SETTEXTALIGN, 1 },
    { META_CHORD, 8 },
    { META_SETMAPPERFLAGS, 2 },
    { META_EXTTEXTOUT, 4 },
    { META_SETDIBTODEV, 9 },
    { META_SELECTPALETTE, 1 },
    { META_REALIZEPALETTE, 0 },
    { META_ANIMATEPALETTE, 2 },
    { META_SETPALENTRIES, 2 },
    { META_POLYPOLYGON, 1 },
    { META_RESIZEPALETTE, 1 },
    { META_DIBBITBLT, 9 },
    { META_DIBSTRETCHBLT, 11 },
    { META_DIBCREATEPATTERNBRUSH, 2 },
    { META_STRETCHDIB, 11 },
    { META_EXTFLOODFILL, 5 },
    { META_DELETEOBJECT, 1 },
    { META_CREATEPALETTE, 2 },
    { META_CREATEPENINDIRECT, 5 },
    { META_CREATEFONTINDIRECT, 9 },
    { META_CREATEBRUSHINDIRECT, 4 },
    { META_CREATEREGION, 11 },
    { META_FILLREGION, 2 },
    { META_FRAMEREGION, 4 },
    { META_INVERTREGION, 1 },
    { META_PAINTREGION, 1 },
};

bool WinRecordIsSound(const TWinRecord& r, uint16_t function, uint32_t objects, TPlayState& state)
{
    for (const TWinMinimum& minimum : kWinMinimumParams)
        if (minimum.Function == function && r.Params < minimum.Params)
            return false;
    const auto object = [&](uint64_t index) { return r.Param(index) < objects; };
    switch (function) {
    case META_SAVEDC:
        ++state.SavedStates;
        return true;
    case META_RESTOREDC: {
        const int16_t relative = static_cast<int16_t>(r.Param(0));
        if (relative >= 0 || -int64_t { relative } > state.SavedStates)
            return false;
        state.SavedStates += relative;
        return true;
    }
    case META_POLYGON:
    case META_POLYLINE:
        return r.HoldsWords(1, uint64_t { r.Param(0) } * 2);
    case META_POLYPOLYGON: {
        // The counts are signed words.
        const uint64_t polys = r.Param(0);
        if (!r.HoldsWords(1, polys))
            return false;
        uint64_t points = 0;
        for (uint64_t i = 0; i < polys; ++i) {
            if (r.Param(1 + i) > 0x7FFF)
                return false;
            points += r.Param(1 + i);
        }
        return r.HoldsWords(1 + polys, points * 2);
    }
    case META_TEXTOUT:
        // The length is a signed word; the position follows the characters.
        return r.Param(0) <= 0x7FFF && r.HoldsWords(1, (uint64_t { r.Param(0) } + 1) / 2 + 2);
    case META_EXTTEXTOUT: {
        const bool rectangle = r.Param(3) & (ETO_OPAQUE | ETO_CLIPPED);
        return r.HoldsWords(4 + (rectangle ? 4 : 0), (uint64_t { r.Param(2) } + 1) / 2);
    }
    case META_ESCAPE:
        return r.HoldsWords(2, (uint64_t { r.Param(1) } + 1) / 2);
    case META_CREATEPALETTE:
        return r.HoldsWords(2, uint64_t { r.Param(1) } * 2) && state.MakeInFreeSlot();
    case META_CREATEPENINDIRECT:
    case META_CREATEBRUSHINDIRECT:
        return state.MakeInFreeSlot();
    case META_SETPALENTRIES:
    case META_ANIMATEPALETTE:
        return r.HoldsWords(2, uint64_t { r.Param(1) } * 2);
    case META_CREATEFONTINDIRECT:
        // The face name is read as a whole, even where the record ends early.
        return r.Available >= 6 + 18 + LF_FACESIZE && state.MakeInFreeSlot();
    case META_CREATEREGION: {
        // Scans from word 11 on: count, top, bottom, count coordinates, count again.
        uint64_t at = 11;
        for (uint64_t scan = 0; scan < r.Param(5); ++scan) {
            if (!r.HoldsWords(at, 1))
                return false;
            const uint64_t count = r.Param(at);
            if (!r.HoldsWords(at, count + 4))
                return false;
            at += count + 4;
        }
        return state.MakeInFreeSlot();
    }
    case META_SELECTPALETTE:
        // Some players take the index from the second word of a longer record.
        return object(0) && (r.Params < 2 || object(1));
    case META_DELETEOBJECT:
        if (!object(0))
            return false;
        state.Delete(r.Param(0));
        return true;
    case META_SELECTOBJECT:
    case META_SELECTCLIPREGION:
    case META_INVERTREGION:
    case META_PAINTREGION:
        return object(0);
    // Parameters stand in reverse order of the call's arguments: brush then region for a fill;
    // height, width, brush, region for a frame.
    case META_FILLREGION:
        return object(0) && object(1);
    case META_FRAMEREGION:
        return object(2) && object(3);
    case META_DIBBITBLT:
        // Without a bitmap the record is a pattern blit of nine words.
        return r.Params == 9 || r.HoldsBitmapFrom(8, DIB_RGB_COLORS);
    case META_DIBSTRETCHBLT:
        return r.Params == 11 || r.HoldsBitmapFrom(10, DIB_RGB_COLORS);
    case META_STRETCHDIB:
        return r.HoldsBitmapFrom(11, r.Param(2));
    case META_SETDIBTODEV:
        return r.HoldsBitmapFrom(9, r.Param(0), r.Param(1));
    case META_DIBCREATEPATTERNBRUSH:
        // A device-independent bitmap in either style; a plain pattern ignores the colour usage.
        return r.HoldsBitmapFrom(2, r.Param(0) == BS_PATTERN ? DIB_RGB_COLORS : r.Param(1)) && state.MakeInFreeSlot();
    case META_CREATEPATTERNBRUSH:
    case META_BITBLT:
    case META_STRETCHBLT:
        // Records with an embedded device-dependent bitmap, from the first Windows versions, whose
        // layout players read differently; no current program writes them.
        return false;
    default:
        return true;
    }
}

} // namespace

bool EnhancedRecordsAreSound(const uint8_t* data, size_t size, size_t& records)
{
    records = 0;
    // The header record's fields up to the palette size are always there.
    constexpr size_t kHeaderMinSize = 88;
    if (size < kHeaderMinSize)
        return false;
    const uint32_t handles = Little16(data + offsetof(ENHMETAHEADER, nHandles));
    TPlayState state(handles);
    size_t at = 0;
    for (bool first = true;; first = false) {
        if (at + 8 > size)
            return false;
        TEnhRecord record { data + at, Little32(data + at + 4) };
        const DWORD type = Little32(data + at);
        if (record.Size < 8 || record.Size % 4 != 0 || record.Size > size - at)
            return false;
        if (first) {
            if (type != EMR_HEADER || record.Size < kHeaderMinSize)
                return false;
            const uint64_t description = record.At(offsetof(ENHMETAHEADER, nDescription));
            if (description != 0 && !record.Holds(record.At(offsetof(ENHMETAHEADER, offDescription)), description * 2))
                return false;
            // The reference device's size in pixels and millimetres scales every record when the
            // file is played; a damaged one would scale the drawing to millions of pixels.
            const auto plausible = [&](size_t field) {
                const int32_t value = static_cast<int32_t>(record.At(field));
                return value >= 1 && value <= kMaxReferenceSize;
            };
            if (!plausible(offsetof(ENHMETAHEADER, szlDevice.cx)) || !plausible(offsetof(ENHMETAHEADER, szlDevice.cy))
                || !plausible(offsetof(ENHMETAHEADER, szlMillimeters.cx))
                || !plausible(offsetof(ENHMETAHEADER, szlMillimeters.cy)))
                return false;
            const RECTL frame = { static_cast<LONG>(record.At(offsetof(ENHMETAHEADER, rclFrame.left))),
                static_cast<LONG>(record.At(offsetof(ENHMETAHEADER, rclFrame.top))),
                static_cast<LONG>(record.At(offsetof(ENHMETAHEADER, rclFrame.right))),
                static_cast<LONG>(record.At(offsetof(ENHMETAHEADER, rclFrame.bottom))) };
            if (frame.right < frame.left || frame.bottom < frame.top)
                return false;
        } else if (!EnhRecordIsSound(record, type, handles, state)) {
            return false;
        }
        at += record.Size;
        ++records;
        if (type == EMR_EOF)
            return true;
    }
}

bool WindowsRecordsAreSound(const uint8_t* data, size_t size, size_t& records)
{
    records = 0;
    constexpr size_t kHeaderSize = 18;
    if (size < kHeaderSize)
        return false;
    const uint32_t objects = Little16(data + 10);
    TPlayState state(objects);
    size_t at = kHeaderSize;
    for (;;) {
        if (at + 6 > size)
            return false;
        const uint64_t bytes = uint64_t { Little32(data + at) } * 2;
        const uint16_t function = Little16(data + at + 4);
        if (bytes < 6 || bytes > size - at)
            return false;
        const TWinRecord record { data + at, (bytes - 6) / 2, size - at };
        ++records;
        if (function == 0)
            return true;
        if (!WinRecordIsSound(record, function, objects, state))
            return false;
        at += static_cast<size_t>(bytes);
    }
}
