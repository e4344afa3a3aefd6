// The object model and the block stream: header, colour tables, frames, trailer and the image's
// load order.
#include "gif/GIFImage.h"
#include "gif/GIFTexts.h"
#include "platform/PictureBytes.h"
#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t ExtensionIntroducer = 0x21; // '!'
constexpr uint8_t ImageSeparator = 0x2C; // ','
constexpr uint8_t TrailerByte = 0x3B; // ';'

// One byte, skipping zero bytes; false when the stream ends.
bool ReadBlockStart(TStream& stream, uint8_t& byte)
{
    // Zero bytes between blocks are skipped as padding. On true the stream stands one past the
    // byte found, so the frame loop steps back by one before handing it on.
    do {
        if (stream.Read(&byte, 1) != 1)
            return false;
    } while (byte == 0);
    return true;
}

// Adding half of the whole before dividing rounds to the nearest percent: 2 of 3 gives (200 + 1) /
// 3 = 67. An empty or unknown size gives 0, and the clamp keeps a position beyond the size at 100.
int RoundedPercent(int64_t part, int64_t whole)
{
    if (whole <= 0)
        return 0;
    return static_cast<int>(std::clamp<int64_t>((part * 100 + whole / 2) / whole, 0, 100));
}

// Letter case is ignored, and only the first three bytes are compared; the three version
// characters after them are accepted whatever they are.
bool HasSignature(const uint8_t* bytes)
{
    auto upper = [](uint8_t c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; };
    return upper(bytes[0]) == 'G' && upper(bytes[1]) == 'I' && upper(bytes[2]) == 'F';
}

} // namespace

// ---- module routines ----

void RaiseGIFError(const std::string& message)
{
    throw GIFException(message);
}

// All or nothing for the caller: a short read throws, though the buffer may be partly filled and
// the stream has moved on. A count of zero or less reads nothing.
void ReadExact(TStream& stream, void* buffer, int32_t count)
{
    if (count <= 0)
        return;
    if (stream.Read(buffer, count) != count)
        RaiseGIFError(giftext::PrematureEnd);
}

// The end of the stream gives 0 rather than an error, so a caller can't tell it from a real zero
// byte.
uint8_t ReadOneByte(TStream& stream)
{
    uint8_t byte = 0;
    if (stream.Read(&byte, 1) != 1)
        return 0;
    return byte;
}

// The smallest bit count whose range holds n colours, but at least 1 for a positive n: 1 and 2
// give 1, 3 gives 2, 5 gives 3, 256 gives 8.
int BitsForColors(int n)
{
    if (n <= 0)
        return 0;
    int bits = 1;
    while ((1 << bits) < n)
        ++bits;
    return bits;
}

// ---- items and lists ----

void TGIFItem::ReportWarning(int severity, const std::string& message)
{
    if (OwnerImage)
        OwnerImage->IssueWarning(*this, severity, message);
}

void TGIFItem::SaveToFile(const std::string& fileName)
{
    TFileStream stream(fileName, TFileMode::Create);
    SaveToStream(stream);
}

void TGIFItem::LoadFromFile(const std::string& fileName)
{
    TFileStream stream(fileName, TFileMode::OpenReadDenyWrite);
    LoadFromStream(stream);
}

void TGIFList::ReportWarning(int severity, const std::string& message)
{
    if (OwnerImage)
        OwnerImage->IssueWarning(*this, severity, message);
}

void TGIFList::SaveToStream(TStream& stream)
{
    for (TGIFItem* item : m_items)
        item->SaveToStream(stream);
}

// The list takes ownership here: it holds plain pointers, and DeleteAt is what deletes them.
// Returns the new item's index.
int TGIFList::Append(std::unique_ptr<TGIFItem> item)
{
    m_items.push_back(item.release());
    return static_cast<int>(m_items.size()) - 1;
}

void TGIFList::ClearItems()
{
    while (!m_items.empty())
        DeleteAt(0);
}

// An index out of range throws from at() before the list is changed. The item is destroyed on
// return, when the list no longer holds it.
void TGIFList::DeleteAt(int index)
{
    // Removed first, so that the item's own destructor finds nothing left to detach.
    std::unique_ptr<TGIFItem> item(m_items.at(index));
    m_items.erase(m_items.begin() + index);
}

// Only forgets the pointer and deletes nothing. It is called from a frame's destructor, and does
// no harm when DeleteAt has already removed the item.
void TGIFList::Detach(TGIFItem* item)
{
    std::erase(m_items, item);
}

// ---- colour maps ----

void TGIFColorMap::Assign(const TGIFColorMap& source)
{
    // Without this check ResetMap would wipe the entries that are about to be copied.
    if (&source == this)
        return;
    ResetMap();
    EnsureCapacity(source.EntryCount);
    if (source.EntryCount > 0)
        std::memcpy(Entries.get(), source.Entries.get(), static_cast<size_t>(source.EntryCount) * 3);
    EntryCount = source.EntryCount;
    SortedByUse = source.SortedByUse;
    // Lets the owner drop the palette that was made from the old colours.
    ContentChanged();
}

void TGIFColorMap::ResetMap()
{
    Entries.reset();
    EntryCount = 0;
    EntryCapacity = 0;
    SortedByUse = false;
}

// Room grows to 16 entries, then in steps of 32 up to 256: 17 asks for 32, 33 for 64. A larger n
// still gets 256, so callers must stay within that. The new array starts zeroed and replaces the
// old one only after the copy, so a failed allocation leaves the map as it was.
void TGIFColorMap::EnsureCapacity(int n)
{
    if (n < EntryCapacity)
        return;
    const int capacity = n <= 16 ? 16 : std::min(256, (n + 31) / 32 * 32);
    auto entries = std::make_unique<uint8_t[]>(static_cast<size_t>(capacity) * 3);
    if (Entries)
        std::memcpy(entries.get(), Entries.get(), static_cast<size_t>(std::min(EntryCapacity, capacity)) * 3);
    Entries = std::move(entries);
    EntryCapacity = capacity;
}

// EntryCount is set only after the whole table has arrived, so a table cut short leaves the map
// empty instead of half valid. The callers pass 2 to 256 entries.
void TGIFColorMap::ReadEntries(TStream& stream, int count)
{
    ResetMap();
    EnsureCapacity(count);
    ReadExact(stream, Entries.get(), count * 3);
    EntryCount = count;
}

// A bad index is reported and replaced by entry 0; only an empty table throws. Entries are stored
// as red, green, blue, and TColor has red in the low byte: bytes 0x10, 0x20, 0x30 give 0x302010.
TColor TGIFColorMap::ColorAt(int index)
{
    if (index < 0 || index >= EntryCount) {
        ReportWarning(1, giftext::InvalidColorIndex);
        if (EntryCount == 0)
            RaiseGIFError(giftext::ColorTableEmpty);
        index = 0;
    }
    const uint8_t* entry = Entries.get() + index * 3;
    return entry[0] | (entry[1] << 8) | (static_cast<TColor>(entry[2]) << 16);
}

// The map reaches the image through its header; without a header or an image the warning is
// dropped.
void TGIFGlobalColorMap::ReportWarning(int severity, const std::string& message)
{
    if (Header && Header->OwnerImage)
        Header->OwnerImage->IssueWarning(*this, severity, message);
}

void TGIFGlobalColorMap::ContentChanged()
{
    if (Header && Header->OwnerImage)
        Header->OwnerImage->SetPalette(nullptr);
}

void TGIFLocalColorMap::ReportWarning(int severity, const std::string& message)
{
    if (Frame && Frame->OwnerImage)
        Frame->OwnerImage->IssueWarning(*this, severity, message);
}

void TGIFLocalColorMap::ContentChanged()
{
    if (Frame)
        Frame->ReplaceFramePalette(nullptr);
}

// ---- header ----

TGIFHeader::TGIFHeader(TGIFImage* image)
    : TGIFItem(image)
    , GlobalColors(this)
{
}

void TGIFHeader::Assign(const TGIFHeader& source)
{
    if (&source == this)
        return;
    GlobalColors.Assign(source.GlobalColors);
    ScreenDescriptor = source.ScreenDescriptor;
}

int TGIFHeader::RequiredVersion() const
{
    // The aspect ratio and the sort flag exist only from 89a on.
    return (ScreenDescriptor.AspectRatio != 0 || GlobalColors.SortedByUse) ? 2 : 1;
}

void TGIFHeader::SaveToStream(TStream&)
{
    RaiseGIFError(giftext::WritingNotSupported);
}

// Rebuilds the table flag, sort flag and size from the colour map; an empty map clears all three.
// The size field holds bits - 1, which loading turns back into 2 << field: 8 bits store 7, read as
// 256 entries. The minimum of 1 keeps bits - 1 from becoming -1, which the mask would turn into 7.
void TGIFHeader::PreparePackedFields()
{
    uint8_t packed = ScreenDescriptor.PackedFields & 0x70; // colour resolution is kept
    if (GlobalColors.EntryCount > 0) {
        const int bits = std::max(1, GlobalColors.IndexBits());
        packed |= 0x80 | ((bits - 1) & 7);
        if (GlobalColors.SortedByUse)
            packed |= 0x08;
    }
    ScreenDescriptor.PackedFields = packed;
}

void TGIFHeader::LoadFromStream(TStream& stream)
{
    // Kept so that the second attempt counts its four bytes from where the header began, not from
    // after the failed read.
    const int64_t start = stream.Position();
    uint8_t signature[6];
    ReadExact(stream, signature, 6);
    if (!HasSignature(signature)) {
        // A GIF may sit behind a four-byte prefix.
        stream.SetPosition(start + 4);
        ReadExact(stream, signature, 6);
        if (!HasSignature(signature))
            RaiseGIFError(giftext::InvalidSignature);
    }
    uint8_t lsd[7];
    ReadExact(stream, lsd, 7);
    ScreenDescriptor.ScreenWidth = Little16(lsd);
    ScreenDescriptor.ScreenHeight = Little16(lsd + 2);
    ScreenDescriptor.PackedFields = lsd[4];
    ScreenDescriptor.BackgroundColorIndex = lsd[5];
    ScreenDescriptor.AspectRatio = lsd[6];
    // The low three bits give the table size: 0 means 2 entries, 7 means 256. Without the flag, a
    // table left from before must go.
    if (ScreenDescriptor.PackedFields & 0x80)
        GlobalColors.ReadEntries(stream, 2 << (ScreenDescriptor.PackedFields & 7));
    else
        GlobalColors.ResetMap();
}

// ---- frames ----

TGIFSubImage::TGIFSubImage(TGIFImage* image)
    : TGIFItem(image)
    , LocalColors(this)
    , ExtensionItems(this)
{
}

// Detaching first keeps the image's list from holding a dead pointer when a frame is deleted
// directly. ResetFrame then still uses the image's budget and screen size, so the image must
// outlive its frames.
TGIFSubImage::~TGIFSubImage()
{
    if (OwnerImage)
        OwnerImage->Frames.Detach(this);
    ResetFrame();
    LocalPaletteHandle.reset();
}

int TGIFSubImage::RequiredVersion() const
{
    int version = 1;
    for (int i = 0; i < ExtensionItems.ItemCount(); ++i)
        version = std::max(version, ExtensionItems.ItemAt(i)->RequiredVersion());
    return version;
}

void TGIFSubImage::SaveToStream(TStream&)
{
    RaiseGIFError(giftext::WritingNotSupported);
}

void TGIFSubImage::AllocateIndices()
{
    ReleaseIndices();
    // Counted in 64 bits, since 65535 x 65535 does not fit in 32.
    const int64_t count = static_cast<int64_t>(FrameWidth()) * FrameHeight();
    if (count == 0)
        return;
    // Charged before allocating, so a frame over the budget is refused before any memory is taken
    // for it.
    if (OwnerImage)
        OwnerImage->ChargeMemory(static_cast<uint64_t>(count));
    Indices = NewPixelBuffer(static_cast<size_t>(count));
    std::memset(Indices.get(), 0, static_cast<size_t>(count));
    IndexCount = count;
}

// Gives back what AllocateIndices charged. The test on Indices makes a second call harmless, and
// IndexCount must be read before it is cleared.
void TGIFSubImage::ReleaseIndices()
{
    if (Indices && OwnerImage)
        OwnerImage->ReleaseMemory(static_cast<uint64_t>(IndexCount));
    Indices.reset();
    IndexCount = 0;
}

// Rows are stored without padding, so with a width of 100 row 3 starts at byte 300. Pixels are
// allocated on first use, filled with index 0; a frame of zero width has valid rows but no pixels,
// and throws ImageEmpty.
uint8_t* TGIFSubImage::RowAt(int32_t y)
{
    if (y < 0 || y >= FrameHeight())
        RaiseGIFError(giftext::InvalidPixelCoordinates);
    if (!Indices)
        AllocateIndices();
    if (IndexCount == 0)
        RaiseGIFError(giftext::ImageEmpty);
    return Indices.get() + static_cast<int64_t>(y) * FrameWidth();
}

TGIFColorMap& TGIFSubImage::EffectiveColorMap()
{
    if (LocalColors.EntryCount > 0)
        return LocalColors;
    if (OwnerImage && OwnerImage->GlobalColors().EntryCount > 0)
        return OwnerImage->GlobalColors();
    // Neither table has colours. The empty local map is returned, so a lookup in it fails through
    // ColorAt.
    return LocalColors;
}

void TGIFSubImage::ResetFrame()
{
    ExtensionItems.ClearItems();
    LocalColors.ResetMap();
    ReleaseIndices();
    // Left and Top are kept while the size goes to zero.
    SetBounds(FrameLeft(), FrameTop(), FrameWidth(), 0);
    SetBounds(FrameLeft(), FrameTop(), 0, 0);
    HasTransparency = false;
    // The extensions were deleted by ClearItems above, so this pointer must not outlive them.
    ControlExt = nullptr;
    DropFrameBitmap();
    DropMask();
}

void TGIFSubImage::SetBounds(int32_t left, int32_t top, int32_t width, int32_t height)
{
    // Moving a frame keeps its pixels; changing its size throws them away together with the bitmap
    // and mask, and starts again with zeroed indices.
    const bool resized = width != FrameWidth() || height != FrameHeight();
    Descriptor.Left = static_cast<uint16_t>(left);
    Descriptor.Top = static_cast<uint16_t>(top);
    Descriptor.Width = static_cast<uint16_t>(width);
    Descriptor.Height = static_cast<uint16_t>(height);
    if (resized) {
        DropFrameBitmap();
        DropMask();
        AllocateIndices();
    }
    if (!OwnerImage)
        return;
    // The screen grows to hold the frame and never shrinks here: left 10 and width 100 on a screen
    // 80 wide make it 110. A screen size of 0 counts as not yet set, so the warning for that
    // dimension is left out, but ExceedsScreen is still reported.
    auto& screen = OwnerImage->ScreenHeader.ScreenDescriptor;
    bool grown = false;
    if (FrameLeft() + FrameWidth() > screen.ScreenWidth) {
        if (screen.ScreenWidth >= 1)
            ReportWarning(1, giftext::WidthTooSmall);
        screen.ScreenWidth = static_cast<uint16_t>(FrameLeft() + FrameWidth());
        grown = true;
    }
    if (FrameTop() + FrameHeight() > screen.ScreenHeight) {
        if (screen.ScreenHeight >= 1)
            ReportWarning(1, giftext::HeightTooSmall);
        screen.ScreenHeight = static_cast<uint16_t>(FrameTop() + FrameHeight());
        grown = true;
    }
    if (grown)
        ReportWarning(1, giftext::ExceedsScreen);
}

void TGIFSubImage::LoadFromStream(TStream& stream)
{
    ResetFrame();
    ExtensionItems.LoadFromStream(stream, this);

    uint8_t next = 0;
    if (stream.Read(&next, 1) != 1)
        return;
    // The byte was only looked at; the descriptor read below includes it as its separator.
    stream.Seek(-1, TSeekOrigin::Current);
    if (next == TrailerByte || next == 0)
        return; // extensions without an image: a frame without data

    uint8_t descriptor[10];
    ReadExact(stream, descriptor, 10);
    Descriptor.Separator = descriptor[0];
    Descriptor.Left = Little16(descriptor + 1);
    Descriptor.Top = Little16(descriptor + 3);
    Descriptor.Width = Little16(descriptor + 5);
    Descriptor.Height = Little16(descriptor + 7);
    Descriptor.PackedFields = descriptor[9];
    // If either dimension is zero, both are taken from the screen: a 0 x 50 frame on a 320 x 200
    // screen becomes 320 x 200.
    if (Descriptor.Width == 0 || Descriptor.Height == 0) {
        Descriptor.Height = static_cast<uint16_t>(OwnerImage ? OwnerImage->GetHeight() : 0);
        Descriptor.Width = static_cast<uint16_t>(OwnerImage ? OwnerImage->GetWidth() : 0);
        ReportWarning(1, giftext::ExceedsScreen);
    }
    if (Descriptor.PackedFields & 0x80)
        LocalColors.ReadEntries(stream, 2 << (Descriptor.PackedFields & 7));
    DecodeImageData(stream);
}

void TGIFImageList::LoadFromStream(TStream& stream, TGIFImage* parent)
{
    uint8_t byte = 0;
    if (!ReadBlockStart(stream, byte))
        return;
    const int64_t size = stream.Size();
    std::vector<uint64_t> usedBefore; // the budget used before each frame was read
    while (byte != TrailerByte) {
        stream.Seek(-1, TSeekOrigin::Current);
        // Reading stops without an error and keeps the frames so far. The unknown byte is left in
        // the stream, where the trailer reads it and warns as well.
        if (byte != ExtensionIntroducer && byte != ImageSeparator) {
            ReportWarning(1, giftext::UnknownBlockType);
            return;
        }
        const uint64_t before = parent ? parent->Budget.Used : 0;
        try {
            if (parent)
                parent->ChargeMemory(FrameOverheadBytes);
            // Owned here until Append, so an exception destroys the half-read frame before the
            // handler below runs.
            auto frame = std::make_unique<TGIFSubImage>(parent);
            frame->LoadFromStream(stream);
            Append(std::move(frame));
        } catch (const GIFException& error) {
            // Frames after the first that the budget cannot hold are left unread, as a file cut
            // short leaves them: the picture keeps the frames that fit and shows its first.
            if (!parent || ItemCount() == 0 || error.Message() != SPictureTooLarge)
                throw;
            // The frame's destructor has already given back its pixels; setting the earlier figure
            // also takes back the fixed overhead charged above.
            parent->Budget.Used = before;
            KeepRoomToDrawTheFirstFrame(parent, usedBefore);
            ReportWarning(1, SPictureTooLarge);
            return;
        }
        // Added only once the frame is in the list, so the last entry belongs to the last frame,
        // as KeepRoomToDrawTheFirstFrame needs.
        usedBefore.push_back(before);
        if (parent)
            parent->ReportProgress(
                TProgressStage::Running, RoundedPercent(stream.Position(), size), false, giftext::Loading);
        if (!ReadBlockStart(stream, byte))
            return;
    }
    stream.Seek(-1, TSeekOrigin::Current); // the trailer reads it
}

void TGIFImageList::KeepRoomToDrawTheFirstFrame(TGIFImage* parent, std::vector<uint64_t>& usedBefore)
{
    // Drawing builds the first frame's bitmap within the same budget; the last frames read give
    // way to it.
    const TGIFSubImage& first = *Frame(0);
    const uint64_t draw = FrameBitmapWorkBytes(first.FrameWidth(), first.FrameHeight(), true);
    // With a limit of 100, 90 used and 30 needed, dropping a last frame read at 60 leaves 40 free
    // and ends the loop. The first frame stays even if the room is still too small.
    while (ItemCount() > 1 && parent->Budget.Limit - parent->Budget.Used < draw) {
        DeleteAt(ItemCount() - 1);
        // Must follow DeleteAt: the frame's destructor lowers Used itself, and doing that after
        // this line would subtract its pixels twice.
        parent->Budget.Used = usedBefore.back();
        usedBefore.pop_back();
    }
}

void TGIFTrailer::SaveToStream(TStream& stream)
{
    const uint8_t trailer = TrailerByte;
    stream.WriteBuffer(&trailer, 1);
}

void TGIFTrailer::LoadFromStream(TStream& stream)
{
    // A stream that simply ends here is accepted silently; a wrong byte only warns.
    uint8_t byte = 0;
    if (stream.Read(&byte, 1) == 1 && byte != TrailerByte)
        ReportWarning(1, giftext::InvalidTrailer);
}

// ---- the image ----

TGIFImage::TGIFImage()
    : Frames(this)
    , ScreenHeader(this)
{
    ResetImage();
}

TGIFImage::~TGIFImage()
{
    // The order matters: background painters are waited for, then painters still listed, such as a
    // foreground one, lose their pointer to this image so that their release does not touch its
    // list. Only then are the frames deleted.
    HaltAllPainters();
    DetachPainters();
    ResetImage();
}

void TGIFImage::IssueWarning(TGIFPersistent& sender, int severity, const std::string& message)
{
    if (WarningHandler)
        WarningHandler(sender, severity, message);
}

void TGIFImage::ChargeMemory(uint64_t bytes)
{
    // Compared with what is left, because Used + bytes could wrap around; this relies on Used
    // never exceeding Limit. The frame loop recognises this error by its message, so both places
    // must use the same text.
    if (bytes > Budget.Limit - Budget.Used)
        RaiseGIFError(SPictureTooLarge);
    Budget.Charge(bytes);
}

void TGIFImage::ResetImage()
{
    // Comes first because a painter thread may be reading the frames deleted below.
    HaltAllPainters();
    DropCompositeBitmap();
    Frames.ClearItems();
    // Everything charged belonged to the frames.
    Budget.Used = 0;
    ScreenHeader.GlobalColors.ResetMap();
    ScreenHeader.ScreenDescriptor.ScreenWidth = 0;
    ScreenHeader.ScreenDescriptor.ScreenHeight = 0;
    ScreenHeader.PreparePackedFields();
    SetPalette(nullptr);
}

void TGIFImage::SetHeight(int32_t value)
{
    // Every frame is checked before anything changes: a frame at top 10 with height 50 needs at
    // least 60. Unlike SetBounds, which adapts the screen to the frame, this refuses.
    for (int i = 0; i < Frames.ItemCount(); ++i)
        if (value < Frames.Frame(i)->FrameTop() + Frames.Frame(i)->FrameHeight())
            RaiseGIFError(giftext::HeightTooSmall);
    if (value == GetHeight())
        return;
    ScreenHeader.ScreenDescriptor.ScreenHeight = static_cast<uint16_t>(value);
    DropCompositeBitmap();
    Changed();
}

void TGIFImage::SetWidth(int32_t value)
{
    for (int i = 0; i < Frames.ItemCount(); ++i)
        if (value < Frames.Frame(i)->FrameLeft() + Frames.Frame(i)->FrameWidth())
            RaiseGIFError(giftext::WidthTooSmall);
    if (value == GetWidth())
        return;
    ScreenHeader.ScreenDescriptor.ScreenWidth = static_cast<uint16_t>(value);
    // The composite was made for the old screen size.
    DropCompositeBitmap();
    Changed();
}

void TGIFImage::SaveToStream(TStream&)
{
    RaiseGIFError(giftext::WritingNotSupported);
}

void TGIFImage::LoadFromStream(TStream& stream)
{
    ReportProgress(TProgressStage::Starting, 0, false, giftext::Loading);
    try {
        ResetImage();
        const int64_t start = stream.Position();
        try {
            ScreenHeader.LoadFromStream(stream);
            Frames.LoadFromStream(stream, this);
            TGIFTrailer trailer(this);
            trailer.LoadFromStream(stream);
        } catch (...) {
            // A failed load puts the stream back where it began, but the image's former content is
            // already gone and frames read before the error stay in it.
            stream.SetPosition(start);
            throw;
        }
    } catch (...) {
        // Sent on failure too, so that each Starting report is followed by an Ending one.
        ReportProgress(TProgressStage::Ending, 0, true, giftext::Loading);
        throw;
    }
    ReportProgress(TProgressStage::Ending, 100, true, giftext::Loading);
}
