#include "platform/Canvas.h"
#include "platform/DibGeometry.h"
#include "platform/Exceptions.h"
#include "platform/MemoryBudget.h"
#include "platform/Metafile.h"
#include "platform/MetafileRecords.h"
#include "platform/PictureBytes.h"
#include "platform/Stream.h"
#include "platform/SystemError.h"
#include <algorithm>
#include <cstring>

namespace {

constexpr const char* kInvalidMetafile = "Metafile is not valid";
constexpr uint32_t kPlaceableKey = 0x9AC6CDD7;
constexpr size_t kPlaceableHeaderSize = 22;
constexpr size_t kMetaHeaderSize = 18;
constexpr size_t kEnhHeaderMinSize = 88;
constexpr uint32_t kEnhSignature = 0x464D4520; // " EMF"
// Larger files are refused before anything is allocated.
constexpr uint64_t kMaxMetafileSize = 64u * 1024 * 1024;
// No screen is wider than this, and the system's rasterisers spend minutes on a shape millions of
// pixels across even when nearly all of it is clipped away.
constexpr int64_t kMaxPlayedSide = 1 << 16;

[[noreturn]] void InvalidMetafile()
{
    throw EInvalidGraphic(kInvalidMetafile);
}

void ReadExact(TStream& stream, void* buffer, uint64_t count)
{
    ReadPictureBytes(stream, buffer, count, kInvalidMetafile);
}

int16_t Signed16(const uint8_t* p)
{
    return static_cast<int16_t>(Little16(p));
}

// Whether a drawing this many pixels wide and high may be played: each side within
// kMaxPlayedSide and, as a 32-bit bitmap, within what one picture may use (the limit of bitmaps).
bool IsPlayableSize(int64_t width, int64_t height)
{
    return width > 0 && height > 0 && width <= kMaxPlayedSide && height <= kMaxPlayedSide
        && DibRowSize(static_cast<uint64_t>(width), 32) * static_cast<uint64_t>(height) <= PictureMemoryBudget;
}

// Reads the rest of a file whose first bytes are already in data and whose whole size is known.
// The file may end up to shortBy bytes before that size.
void ReadUpTo(TStream& stream, std::vector<uint8_t>& data, uint64_t size, uint64_t shortBy = 0)
{
    if (size < data.size() || size > kMaxMetafileSize)
        InvalidMetafile();
    const int64_t remaining = stream.Size() - stream.Position();
    if (remaining >= 0 && data.size() + static_cast<uint64_t>(remaining) < size
        && size - data.size() - static_cast<uint64_t>(remaining) <= shortBy)
        size = data.size() + static_cast<uint64_t>(remaining);
    const size_t have = data.size();
    data.resize(static_cast<size_t>(size));
    ReadExact(stream, data.data() + have, data.size() - have);
}

// The Windows metafile header: type 1 (memory) or 2 (disk), nine words long, version 1 or 3.
// Gives the size of the whole metafile in bytes.
uint64_t MetafileSize(const uint8_t* header)
{
    const uint16_t type = Little16(header);
    const uint16_t words = Little16(header + 2);
    const uint16_t version = Little16(header + 4);
    const uint64_t size = uint64_t { Little32(header + 6) } * 2;
    if ((type != 1 && type != 2) || words != 9 || (version != 0x100 && version != 0x300) || size < kMetaHeaderSize)
        InvalidMetafile();
    return size;
}

// The work budget: the system's player takes 1.5 to 3 µs for each record under Wine, and every
// record is played twice before the first paint ends (once to measure the drawing at load, once
// to draw it, in every fit: a tiled picture is drawn once and copied). 64 MiB of file hold four
// million small records; 500 000 end a first paint within about 1.5 s, and drawn pictures have a
// few thousand, maps and plots some tens of thousands.
constexpr size_t kMaxRecords = 500000;

void CheckRecordCount(size_t records)
{
    if (records > kMaxRecords)
        throw EInvalidGraphic("The metafile has more than 500000 records.");
}

void CheckWindowsRecords(const uint8_t* data, size_t size)
{
    size_t records = 0;
    if (!WindowsRecordsAreSound(data, size, records))
        InvalidMetafile();
    CheckRecordCount(records);
}

void CheckEnhancedRecords(const uint8_t* data, size_t size)
{
    size_t records = 0;
    if (!EnhancedRecordsAreSound(data, size, records))
        InvalidMetafile();
    CheckRecordCount(records);
}

// The size of an enhanced metafile's frame (hundredths of a millimetre) in screen pixels.
void FrameInPixels(HENHMETAFILE metafile, int32_t& width, int32_t& height)
{
    ENHMETAHEADER header {};
    if (!GetEnhMetaFileHeader(metafile, sizeof header, &header))
        InvalidMetafile();
    TScreenDC screen;
    const int pixelsX = GetDeviceCaps(screen.Get(), HORZRES);
    const int pixelsY = GetDeviceCaps(screen.Get(), VERTRES);
    const int millimetresX = GetDeviceCaps(screen.Get(), HORZSIZE);
    const int millimetresY = GetDeviceCaps(screen.Get(), VERTSIZE);
    // The frame is inclusive, so its extent is one unit short of the picture.
    width = MulDiv(header.rclFrame.right - header.rclFrame.left + 1, pixelsX, millimetresX * 100);
    height = MulDiv(header.rclFrame.bottom - header.rclFrame.top + 1, pixelsY, millimetresY * 100);
}

// Plays an enhanced metafile's records into dc, the picture's frame stretched over target, as
// the system's player does. Records whose whole effect is one call on the DC or on the handle
// table (solid brushes and plain pens made, selected and deleted; colours and modes) are made here
// with that call; every other record goes to the system's player, record by record. Some systems'
// players spend several times such a call's own cost on every record they play, and a drawing of
// many shapes, each in its own colour, is mostly these records.
//
// Played only to measure what the records draw, a solid brush is a stock one: a brush's colour
// never moves a drawing's bounds, and a recorder records each brush it is given anew.
enum class TPlayFor { Frame, Measure };
constexpr int kMeasuringBrush = BLACK_BRUSH;

class TRecordPlayer {
public:
    TRecordPlayer(uint32_t handles, TPlayFor playFor)
        : m_madeHere(handles, false)
        , m_playFor(playFor)
    {
    }

    bool Play(HDC dc, HENHMETAFILE metafile, const RECT& target)
    {
        return EnumEnhMetaFile(dc, metafile, &TRecordPlayer::Callback, this, &target) != FALSE;
    }

private:
    // The slots holding an object made here; only those are selected and deleted here too.
    std::vector<bool> m_madeHere;
    TPlayFor m_playFor;

    static int CALLBACK Callback(HDC dc, HANDLETABLE* table, const ENHMETARECORD* record, int handles, LPARAM self)
    {
        TRecordPlayer& player = *reinterpret_cast<TRecordPlayer*>(self);
        if (player.PlayedHere(dc, table, record, static_cast<uint32_t>(handles)))
            return TRUE;
        const BOOL played = PlayEnhMetaFileRecord(dc, table, record, static_cast<UINT>(handles));
        // A measure goes on past a record the system refuses, so that it covers every record that
        // draws; a play into the frame stops there, and the picture cannot be shown.
        return player.m_playFor == TPlayFor::Measure ? TRUE : played;
    }

    // Stock brushes and pens, whose selection is the same whoever makes it.
    static bool IsStockBrushOrPen(uint32_t stock) { return stock <= NULL_PEN || stock == DC_BRUSH || stock == DC_PEN; }

    bool MadeHere(uint32_t slot, uint32_t handles) const
    {
        return slot < handles && slot < m_madeHere.size() && m_madeHere[slot];
    }

    // Whether an object may be made here into this slot: one of the table's, and free (the record
    // check refuses files that make an object over a live one).
    bool IsFreeSlot(const HANDLETABLE* table, uint32_t slot, uint32_t handles) const
    {
        return slot != 0 && slot < handles && slot < m_madeHere.size() && !table->objectHandle[slot];
    }

    void Keep(HANDLETABLE* table, uint32_t slot, HGDIOBJ object)
    {
        table->objectHandle[slot] = object;
        m_madeHere[slot] = object != nullptr;
    }

    bool PlayedHere(HDC dc, HANDLETABLE* table, const ENHMETARECORD* record, uint32_t handles)
    {
        const auto fits = [&](size_t size) { return record->nSize >= size; };
        switch (record->iType) {
        case EMR_CREATEBRUSHINDIRECT: {
            if (!fits(sizeof(EMRCREATEBRUSHINDIRECT)))
                return false;
            const auto& r = *reinterpret_cast<const EMRCREATEBRUSHINDIRECT*>(record);
            if (r.lb.lbStyle != BS_SOLID || !IsFreeSlot(table, r.ihBrush, handles))
                return false;
            if (m_playFor == TPlayFor::Measure) {
                Keep(table, r.ihBrush, GetStockObject(kMeasuringBrush));
                return true;
            }
            const LOGBRUSH brush = { r.lb.lbStyle, r.lb.lbColor, r.lb.lbHatch };
            Keep(table, r.ihBrush, CreateBrushIndirect(&brush));
            return true;
        }
        case EMR_CREATEPEN: {
            if (!fits(sizeof(EMRCREATEPEN)))
                return false;
            const auto& r = *reinterpret_cast<const EMRCREATEPEN*>(record);
            if (!IsFreeSlot(table, r.ihPen, handles))
                return false;
            Keep(table, r.ihPen, CreatePenIndirect(&r.lopn));
            return true;
        }
        case EMR_SELECTOBJECT: {
            if (!fits(sizeof(EMRSELECTOBJECT)))
                return false;
            const uint32_t index = reinterpret_cast<const EMRSELECTOBJECT*>(record)->ihObject;
            if (index & ENHMETA_STOCK_OBJECT) {
                const uint32_t stock = index & ~ENHMETA_STOCK_OBJECT;
                if (!IsStockBrushOrPen(stock))
                    return false;
                SelectObject(dc, GetStockObject(static_cast<int>(stock)));
                return true;
            }
            if (!MadeHere(index, handles))
                return false;
            SelectObject(dc, table->objectHandle[index]);
            return true;
        }
        case EMR_DELETEOBJECT: {
            if (!fits(sizeof(EMRDELETEOBJECT)))
                return false;
            const uint32_t index = reinterpret_cast<const EMRDELETEOBJECT*>(record)->ihObject;
            if (!MadeHere(index, handles))
                return false;
            // The stock brush standing in for a solid one when measuring is not deleted.
            if (table->objectHandle[index] != GetStockObject(kMeasuringBrush))
                DeleteObject(table->objectHandle[index]);
            table->objectHandle[index] = nullptr;
            m_madeHere[index] = false;
            return true;
        }
        case EMR_SETBKMODE:
        case EMR_SETPOLYFILLMODE:
        case EMR_SETROP2:
        case EMR_SETBKCOLOR:
        case EMR_SETTEXTCOLOR: {
            // One value after the type and size: a mode or a colour.
            if (!fits(12))
                return false;
            const DWORD value = record->dParm[0];
            switch (record->iType) {
            case EMR_SETBKMODE:
                SetBkMode(dc, static_cast<int>(value));
                break;
            case EMR_SETPOLYFILLMODE:
                SetPolyFillMode(dc, static_cast<int>(value));
                break;
            case EMR_SETROP2:
                SetROP2(dc, static_cast<int>(value));
                break;
            case EMR_SETBKCOLOR:
                SetBkColor(dc, value);
                break;
            default:
                SetTextColor(dc, value);
                break;
            }
            return true;
        }
        default:
            return false;
        }
    }
};

bool PlayRecords(HDC dc, HENHMETAFILE metafile, const RECT& target, TPlayFor playFor)
{
    ENHMETAHEADER header {};
    if (!GetEnhMetaFileHeader(metafile, sizeof header, &header))
        return false;
    TRecordPlayer player(header.nHandles, playFor);
    return player.Play(dc, metafile, target);
}

// How far the picture draws when played at its own size, in pixels: its frame and whatever its
// records draw outside it. The records are played into a recorder, which only measures them; a
// file cannot lie about this as it can in its header.
TDrawingExtent DrawingExtent(HENHMETAFILE metafile, int32_t width, int32_t height)
{
    // The screen is the recorder's reference, as it is when none is given; given, it is not
    // opened once more (which costs some systems a good part of the measure).
    TScreenDC screen;
    TMemoryDC recorder(CreateEnhMetaFileA(screen.Get(), nullptr, nullptr, nullptr));
    CheckGDIResult(static_cast<bool>(recorder)); // a recorder not made is no fault of the file
    const RECT own = { 0, 0, width, height };
    PlayRecords(recorder.Get(), metafile, own, TPlayFor::Measure);
    TEnhMetafileHandle recorded(CloseEnhMetaFile(recorder.Release()));
    ENHMETAHEADER header {};
    if (!recorded || !GetEnhMetaFileHeader(recorded.Get(), sizeof header, &header))
        InvalidMetafile();
    int64_t left = 0;
    int64_t top = 0;
    int64_t right = width;
    int64_t bottom = height;
    // Nothing drawn leaves the bounds empty; they are inclusive otherwise.
    const RECTL& drawn = header.rclBounds;
    if (drawn.right >= drawn.left && drawn.bottom >= drawn.top) {
        left = std::min<int64_t>(left, drawn.left);
        top = std::min<int64_t>(top, drawn.top);
        right = std::max<int64_t>(right, int64_t { drawn.right } + 1);
        bottom = std::max<int64_t>(bottom, int64_t { drawn.bottom } + 1);
    }
    return { right - left, bottom - top, width, height };
}

} // namespace

TMetafile::TMetafile() = default;
TMetafile::~TMetafile() = default;

void TMetafile::SetWidth(int32_t value)
{
    if (value == m_width)
        return;
    m_width = value;
    Changed();
}

void TMetafile::SetHeight(int32_t value)
{
    if (value == m_height)
        return;
    m_height = value;
    Changed();
}

void TMetafile::Draw(TCanvas& canvas, const TRect& rect)
{
    if (!m_metafile || rect.Width() == 0 || rect.Height() == 0)
        return;
    // The drawing scales with the rectangle; stretched too far it would be no cheaper to play than
    // a picture of that size, which is refused when loading.
    const TDrawingExtent& d = m_drawing;
    const int64_t scaledWidth = (d.Width * std::abs(int64_t { rect.Width() }) + d.FrameWidth - 1) / d.FrameWidth;
    const int64_t scaledHeight = (d.Height * std::abs(int64_t { rect.Height() }) + d.FrameHeight - 1) / d.FrameHeight;
    if (!IsPlayableSize(scaledWidth, scaledHeight))
        InvalidMetafile();
    const HDC dc = canvas.Handle();
    // Records may draw outside the picture's frame and may set their own clipping: the target
    // rectangle, within the canvas's clipping, becomes the meta region, which no record can widen.
    TSavedDC saved(dc);
    IntersectClipRect(dc, std::min(rect.Left, rect.Right), std::min(rect.Top, rect.Bottom),
        std::max(rect.Left, rect.Right), std::max(rect.Top, rect.Bottom));
    SetMetaRgn(dc);
    const RECT target = { rect.Left, rect.Top, rect.Right, rect.Bottom };
    // A metafile the system refuses to play is a picture that cannot be shown.
    if (!PlayRecords(dc, m_metafile.Get(), target, TPlayFor::Frame))
        InvalidMetafile();
}

void TMetafile::LoadFromStream(TStream& stream)
{
    std::vector<uint8_t> data(kPlaceableHeaderSize);
    ReadExact(stream, data.data(), data.size());

    TEnhMetafileHandle metafile;
    bool enhanced = false;
    int32_t width = 0;
    int32_t height = 0;
    if (Little32(data.data()) == kPlaceableKey) {
        // The placeable header: key, handle, bounding box, units per inch, reserved, checksum;
        // the Windows metafile follows it.
        const int16_t left = Signed16(&data[6]);
        const int16_t top = Signed16(&data[8]);
        const int16_t right = Signed16(&data[10]);
        const int16_t bottom = Signed16(&data[12]);
        const uint16_t inch = Little16(&data[14]);
        if (inch == 0 || right == left || bottom == top)
            InvalidMetafile();
        data.resize(kPlaceableHeaderSize + kMetaHeaderSize);
        ReadExact(stream, data.data() + kPlaceableHeaderSize, kMetaHeaderSize);
        // Some writers count the placeable header in the metafile's size; the system's player
        // goes by the bytes it is given, and so does the record check.
        ReadUpTo(stream, data, kPlaceableHeaderSize + MetafileSize(&data[kPlaceableHeaderSize]), kPlaceableHeaderSize);
        CheckWindowsRecords(data.data() + kPlaceableHeaderSize, data.size() - kPlaceableHeaderSize);

        TScreenDC screen;
        const int logicalX = GetDeviceCaps(screen.Get(), LOGPIXELSX);
        const int logicalY = GetDeviceCaps(screen.Get(), LOGPIXELSY);
        width = MulDiv(std::abs(right - left), logicalX, inch);
        height = MulDiv(std::abs(bottom - top), logicalY, inch);
        // GDI plays the metafile into a frame of the bounding box's physical size.
        METAFILEPICT picture {};
        picture.mm = MM_ANISOTROPIC;
        picture.xExt = MulDiv(std::abs(right - left), 2540, inch);
        picture.yExt = MulDiv(std::abs(bottom - top), 2540, inch);
        metafile.Reset(SetWinMetaFileBits(static_cast<UINT>(data.size() - kPlaceableHeaderSize),
            data.data() + kPlaceableHeaderSize, screen.Get(), &picture));
        if (!metafile)
            InvalidMetafile();
    } else if (Little32(data.data()) == EMR_HEADER) {
        data.resize(kEnhHeaderMinSize);
        ReadExact(stream, data.data() + kPlaceableHeaderSize, kEnhHeaderMinSize - kPlaceableHeaderSize);
        // Record size, then the signature at 40 and the file size at 48.
        if (Little32(&data[4]) < kEnhHeaderMinSize || Little32(&data[40]) != kEnhSignature)
            InvalidMetafile();
        ReadUpTo(stream, data, Little32(&data[48]));
        CheckEnhancedRecords(data.data(), data.size());
        metafile.Reset(SetEnhMetaFileBits(static_cast<UINT>(data.size()), data.data()));
        if (!metafile)
            InvalidMetafile();
        FrameInPixels(metafile.Get(), width, height);
        enhanced = true;
    } else {
        // A plain Windows metafile says nothing about its size: it is recorded into an enhanced
        // metafile, whose frame GDI sets around what the drawing covers.
        ReadUpTo(stream, data, MetafileSize(data.data()));
        CheckWindowsRecords(data.data(), data.size());
        TMetafileHandle plain(SetMetaFileBitsEx(static_cast<UINT>(data.size()), data.data()));
        if (!plain)
            InvalidMetafile();
        TMemoryDC recorder(CreateEnhMetaFileA(nullptr, nullptr, nullptr, nullptr));
        CheckGDIResult(static_cast<bool>(recorder));
        const BOOL played = PlayMetaFile(recorder.Get(), plain.Get());
        // Closing ends the recording whatever happened; the DC is gone afterwards.
        metafile.Reset(CloseEnhMetaFile(recorder.Release()));
        if (!played || !metafile)
            InvalidMetafile();
        FrameInPixels(metafile.Get(), width, height);
    }
    if (!IsPlayableSize(width, height))
        InvalidMetafile();
    const TDrawingExtent drawing = DrawingExtent(metafile.Get(), width, height);
    if (!IsPlayableSize(drawing.Width, drawing.Height))
        InvalidMetafile();

    m_metafile = std::move(metafile);
    m_drawing = drawing;
    m_data = std::move(data);
    m_enhanced = enhanced;
    m_width = width;
    m_height = height;
    Changed();
}

void TMetafile::SaveToStream(TStream& stream)
{
    if (!m_data.empty())
        stream.WriteBuffer(m_data.data(), static_cast<int32_t>(m_data.size()));
}
