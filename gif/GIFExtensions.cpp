// Extension blocks: graphic control, plain text, comment and application extensions, and the two
// registries that map a label or an application identifier to the class that reads it.
#include "gif/GIFImage.h"
#include "gif/GIFTexts.h"
#include "platform/PictureBytes.h"
#include <cstring>
#include <optional>

namespace {

constexpr uint8_t ExtensionIntroducer = 0x21;
constexpr uint8_t ImageSeparator = 0x2C;
constexpr uint8_t TrailerByte = 0x3B;

template <typename T> std::unique_ptr<TGIFExtension> CreateExtension(TGIFSubImage* frame)
{
    return std::make_unique<T>(frame);
}

// Final answer for a class that needs no look at the data: returning self ends the loop in
// FindExtensionClass with nothing read.
TGIFExtensionClass ResolveToSelf(TGIFExtensionClass self, TStream&)
{
    return self;
}

// Picks the class for an application block from its size byte and identifier. Running out of data
// at the size byte or inside a 10-byte identifier gives nullptr; another size, or a short 11-byte
// identifier, rewinds and keeps self. The other reads move the stream, which FindExtensionClass
// puts back after its loop.
TGIFExtensionClass ResolveApplication(TGIFExtensionClass self, TStream& stream)
{
    const int64_t start = stream.Position();
    uint8_t blockSize = 0;
    if (stream.Read(&blockSize, 1) != 1)
        return nullptr;
    uint8_t identifier[11];
    // Registered identifiers are 11 bytes long, so a 10-byte one goes straight to the unknown
    // class.
    if (blockSize == 10) {
        if (stream.Read(identifier, 10) != 10)
            return nullptr;
        return TGIFUnknownAppExtension::ClassRef();
    }
    if (blockSize == 11 && stream.Read(identifier, 11) == 11) {
        const TGIFExtensionClass registered = FindAppExtension(identifier);
        return registered ? registered : TGIFUnknownAppExtension::ClassRef();
    }
    stream.SetPosition(start);
    return self;
}

void Skip(TStream& stream, int64_t count)
{
    if (count > 0)
        stream.Seek(count, TSeekOrigin::Current);
}

// The optional tells "not built yet" from "built", so ExtensionRegistry fills in the built-in
// classes on first use and again after FreeExtensionRegistries.
std::optional<TExtensionList>& ExtensionRegistryStorage()
{
    static std::optional<TExtensionList> registry;
    return registry;
}

std::optional<TAppExtensionList>& AppExtensionRegistryStorage()
{
    static std::optional<TAppExtensionList> registry;
    return registry;
}

} // namespace

// ---- registries ----

TExtensionList& ExtensionRegistry()
{
    auto& registry = ExtensionRegistryStorage();
    if (!registry)
        registry = TExtensionList {
            { TGIFTextExtension::ClassRef(), TGIFTextExtension::Label },
            { TGIFGraphicControlExtension::ClassRef(), TGIFGraphicControlExtension::Label },
            { TGIFCommentExtension::ClassRef(), TGIFCommentExtension::Label },
            { TGIFApplicationExtension::ClassRef(), TGIFApplicationExtension::Label },
        };
    return *registry;
}

static std::array<uint8_t, 11> Identifier(const char text[11])
{
    std::array<uint8_t, 11> identifier {};
    std::memcpy(identifier.data(), text, 11);
    return identifier;
}

// Both identifiers lead to one class, as ANIMEXTS1.0 blocks carry the same loop data as
// NETSCAPE2.0 ones.
TAppExtensionList& AppExtensionRegistry()
{
    auto& registry = AppExtensionRegistryStorage();
    if (!registry)
        registry = TAppExtensionList {
            { TGIFAppExtNSLoop::ClassRef(), Identifier("NETSCAPE2.0") },
            { TGIFAppExtNSLoop::ClassRef(), Identifier("ANIMEXTS1.0") },
        };
    return *registry;
}

void RegisterExtension(uint8_t label, TGIFExtensionClass extensionClass)
{
    ExtensionRegistry().push_back({ extensionClass, label });
}

void RegisterAppExtension(const char identifier[11], TGIFExtensionClass extensionClass)
{
    AppExtensionRegistry().push_back({ extensionClass, Identifier(identifier) });
}

// Searches backwards so that the last entry added for a label wins. RegisterExtension appends
// behind the built-in entries, so a registration can replace a built-in class without removing it.
TGIFExtensionClass FindExtension(uint8_t label)
{
    const auto& registry = ExtensionRegistry();
    for (auto it = registry.rbegin(); it != registry.rend(); ++it)
        if (it->Label == label)
            return it->ExtensionClass;
    return nullptr;
}

TGIFExtensionClass FindAppExtension(const uint8_t identifier[11])
{
    const auto& registry = AppExtensionRegistry();
    for (auto it = registry.rbegin(); it != registry.rend(); ++it)
        if (std::memcmp(it->Identifier.data(), identifier, 11) == 0)
            return it->ExtensionClass;
    return nullptr;
}

// Custom registrations are lost here: the next lookup starts over with the built-in entries alone.
// References taken from the registry functions dangle afterwards.
void FreeExtensionRegistries()
{
    ExtensionRegistryStorage().reset();
    AppExtensionRegistryStorage().reset();
}

// Reads size-prefixed blocks, one string per block, until a size of 0. A stream that ends where a
// size byte is due also ends the chain quietly and keeps the lines read so far. A null budget
// skips the memory accounting.
void ReadTextBlocks(TStream& stream, std::vector<std::string>& lines, TGIFImage* budget)
{
    lines.clear();
    uint8_t size = 0;
    if (stream.Read(&size, 1) != 1)
        return;
    char buffer[256];
    while (size > 0) {
        if (budget)
            budget->ChargeMemory(SubBlockOverheadBytes + size);
        ReadExact(stream, buffer, size);
        buffer[size] = 0;
        lines.emplace_back(buffer); // up to the first 0 byte
        if (stream.Read(&size, 1) != 1)
            return;
    }
}

// ---- the extension list ----

TGIFExtensionList::TGIFExtensionList(TGIFSubImage* frame)
    : TGIFList(frame->OwnerImage)
{
}

TGIFExtension* TGIFExtensionList::Extension(int index) const
{
    return static_cast<TGIFExtension*>(ItemAt(index));
}

// Reads extensions up to an image separator or the trailer and leaves the stream on that byte for
// the caller to read again. An unexpected byte gives a warning and is put back likewise; at the
// end of the stream there is nothing to put back.
void TGIFExtensionList::LoadFromStream(TStream& stream, TGIFSubImage* frame)
{
    uint8_t byte = 0;
    if (stream.Read(&byte, 1) != 1)
        return;
    while (byte != ImageSeparator && byte != TrailerByte) {
        if (byte != ExtensionIntroducer) {
            ReportWarning(1, giftext::InvalidIntroducer);
            break;
        }
        const TGIFExtensionClass extensionClass = TGIFExtension::FindExtensionClass(stream);
        if (!extensionClass)
            RaiseGIFError(giftext::UnknownExtension);
        // FindExtensionClass leaves the stream at the label. One step back reaches the introducer,
        // as TGIFExtension::LoadFromStream reads both bytes itself.
        stream.Seek(-1, TSeekOrigin::Current);
        if (OwnerImage)
            OwnerImage->ChargeMemory(ExtensionOverheadBytes);
        // The list takes the extension only after it has loaded. If loading throws, the object is
        // destroyed here and never enters the list.
        std::unique_ptr<TGIFExtension> extension = extensionClass->Create(frame);
        extension->LoadFromStream(stream);
        Append(std::move(extension));
        if (stream.Read(&byte, 1) != 1)
            return;
    }
    stream.Seek(-1, TSeekOrigin::Current);
}

// ---- extensions ----

TGIFExtension::TGIFExtension(TGIFSubImage* frame)
    : TGIFItem(frame ? frame->OwnerImage : nullptr)
    , OwnerFrame(frame)
{
}

// Leaves the frame's list first; otherwise deleting an extension on its own would leave a dangling
// pointer there.
TGIFExtension::~TGIFExtension()
{
    if (OwnerFrame)
        OwnerFrame->ExtensionItems.Detach(this);
}

void TGIFExtension::SaveToStream(TStream& stream)
{
    const uint8_t bytes[2] = { ExtensionIntroducer, ExtensionLabel() };
    stream.WriteBuffer(bytes, 2);
}

// Derived classes call this first: it consumes the introducer and label, confirms that the class
// fits the block, and leaves the stream at the first size byte.
void TGIFExtension::LoadFromStream(TStream& stream)
{
    uint8_t bytes[2];
    ReadExact(stream, bytes, 2);
    if (bytes[0] != ExtensionIntroducer)
        RaiseGIFError(giftext::InvalidIntroducer);
    if (bytes[1] != ExtensionLabel())
        RaiseGIFError(giftext::LabelMismatch);
}

// Expects the stream at the label and leaves it there. A class may name a more specific one until
// one names itself. For a NETSCAPE2.0 block the label gives TGIFApplicationExtension, which reads
// size 11 and the identifier and names TGIFAppExtNSLoop; that class reads the next size byte, 3
// for a loop count, and returns itself.
TGIFExtensionClass TGIFExtension::FindExtensionClass(TStream& stream)
{
    const int64_t start = stream.Position();
    uint8_t label = 0;
    if (stream.Read(&label, 1) != 1)
        return nullptr;
    TGIFExtensionClass found = FindExtension(label);
    while (found) {
        const TGIFExtensionClass next = found->ResolveClass(found, stream);
        if (next == found)
            break;
        found = next;
    }
    stream.SetPosition(start);
    return found;
}

// Graphic control extension.

TGIFExtensionClass TGIFGraphicControlExtension::ClassRef()
{
    // FindExtensionClass compares classes by the address of this object, so there must be a single
    // instance per class.
    static const TGIFExtensionClassInfo info { "TGIFGraphicControlExtension",
        &CreateExtension<TGIFGraphicControlExtension>, &ResolveToSelf };
    return &info;
}

TGIFGraphicControlExtension::TGIFGraphicControlExtension(TGIFSubImage* frame)
    : TGIFExtension(frame)
{
    // With several control blocks for one frame, the first stays in effect.
    if (frame && !frame->ControlExt)
        frame->ControlExt = this;
}

TGIFGraphicControlExtension::~TGIFGraphicControlExtension()
{
    if (!OwnerFrame)
        return;
    if (IsTransparent())
        OwnerFrame->HasTransparency = false;
    if (OwnerFrame->ControlExt == this)
        OwnerFrame->ControlExt = nullptr;
}

void TGIFGraphicControlExtension::SaveToStream(TStream& stream)
{
    TGIFExtension::SaveToStream(stream);
    stream.WriteBuffer(ControlBlock.data(), 6);
}

// The six bytes are kept as they stand, from size byte to terminator, and the setters edit them in
// place. A short read only warns and returns before HasTransparency is touched.
void TGIFGraphicControlExtension::LoadFromStream(TStream& stream)
{
    TGIFExtension::LoadFromStream(stream);
    if (stream.Read(ControlBlock.data(), 6) != 6) {
        ReportWarning(1, giftext::PrematureEnd);
        return;
    }
    if (IsTransparent() && OwnerFrame)
        OwnerFrame->HasTransparency = true;
}

// Changes bit 0 of the flags and the frame's copy together, because the bitmap builders look at
// HasTransparency and not at the block.
void TGIFGraphicControlExtension::SetTransparency(bool flag)
{
    ControlBlock[1] = static_cast<uint8_t>(flag ? (ControlBlock[1] | 1) : (ControlBlock[1] & ~1));
    if (OwnerFrame)
        OwnerFrame->HasTransparency = flag;
}

// An index beyond the effective colour map becomes 0 with a warning. Without a frame, or with an
// empty map, there is nothing to check against and the low byte is stored.
void TGIFGraphicControlExtension::SetTransparentIndex(int index)
{
    if (OwnerFrame) {
        const int count = OwnerFrame->EffectiveColorMap().EntryCount;
        if (count > 0 && index >= count) {
            ReportWarning(1, giftext::InvalidColorIndex);
            index = 0;
        }
    }
    ControlBlock[4] = static_cast<uint8_t>(index);
}

// The method sits in bits 2 to 4. With flags 0x05 and value 2, masking with 0xE3 leaves 0x01 and 2
// << 2 adds 0x08, giving 0x09: the transparency bit survives.
void TGIFGraphicControlExtension::SetDisposalMethod(TGIFDisposal value)
{
    ControlBlock[1] = static_cast<uint8_t>((ControlBlock[1] & 0xE3) | ((static_cast<int>(value) << 2) & 0x1C));
}

// Plain text extension: stored, never drawn.

TGIFExtensionClass TGIFTextExtension::ClassRef()
{
    static const TGIFExtensionClassInfo info { "TGIFTextExtension", &CreateExtension<TGIFTextExtension>,
        &ResolveToSelf };
    return &info;
}

TGIFTextExtension::TGIFTextExtension(TGIFSubImage* frame)
    : TGIFExtension(frame)
{
}

// A size byte ends at 255, so 300 characters become blocks of 255 and 45, which ReadTextBlocks
// reads back as two lines. An empty line writes nothing, because a size of 0 would end the chain
// early.
static void WriteTextBlocks(TStream& stream, const std::vector<std::string>& lines)
{
    for (const std::string& line : lines) {
        for (size_t at = 0; at < line.size(); at += 255) {
            const uint8_t size = static_cast<uint8_t>(std::min<size_t>(255, line.size() - at));
            stream.WriteBuffer(&size, 1);
            stream.WriteBuffer(line.data() + at, size);
        }
    }
    const uint8_t terminator = 0;
    stream.WriteBuffer(&terminator, 1);
}

void TGIFTextExtension::SaveToStream(TStream& stream)
{
    TGIFExtension::SaveToStream(stream);
    stream.WriteBuffer(TextHeader.data(), 13);
    WriteTextBlocks(stream, TextLines);
}

void TGIFTextExtension::LoadFromStream(TStream& stream)
{
    TGIFExtension::LoadFromStream(stream);
    ReadExact(stream, TextHeader.data(), 13);
    ReadTextBlocks(stream, TextLines, OwnerImage);
}

// Comment extension.

TGIFExtensionClass TGIFCommentExtension::ClassRef()
{
    static const TGIFExtensionClassInfo info { "TGIFCommentExtension", &CreateExtension<TGIFCommentExtension>,
        &ResolveToSelf };
    return &info;
}

void TGIFCommentExtension::SaveToStream(TStream& stream)
{
    TGIFExtension::SaveToStream(stream);
    WriteTextBlocks(stream, TextLines);
}

void TGIFCommentExtension::LoadFromStream(TStream& stream)
{
    TGIFExtension::LoadFromStream(stream);
    ReadTextBlocks(stream, TextLines, OwnerImage);
}

// Application extensions.

TGIFExtensionClass TGIFApplicationExtension::ClassRef()
{
    static const TGIFExtensionClassInfo info { "TGIFApplicationExtension", &CreateExtension<TGIFApplicationExtension>,
        &ResolveApplication };
    return &info;
}

TGIFExtensionClass TGIFUnknownAppExtension::ClassRef()
{
    static const TGIFExtensionClassInfo info { "TGIFUnknownAppExtension", &CreateExtension<TGIFUnknownAppExtension>,
        &ResolveApplication };
    return &info;
}

TGIFExtensionClass TGIFAppExtNSLoop::ClassRef()
{
    static const TGIFExtensionClassInfo info { "TGIFAppExtNSLoop", &CreateExtension<TGIFAppExtNSLoop>,
        &ResolveApplication };
    return &info;
}

// The identifier is written with 11 bytes even if it came from a 10-byte block; the last byte is
// then the 0 that padded it.
void TGIFApplicationExtension::SaveToStream(TStream& stream)
{
    TGIFExtension::SaveToStream(stream);
    const uint8_t blockSize = 11;
    stream.WriteBuffer(&blockSize, 1);
    stream.WriteBuffer(AppIdentifier.data(), 11);
    WriteAppData(stream);
}

// Accepts 10 bytes, leaving the eleventh 0, or 11 and more, skipping the excess: a size of 13
// keeps 11 bytes and passes over 2. Either way ReadAppData starts at the first data block.
void TGIFApplicationExtension::LoadFromStream(TStream& stream)
{
    TGIFExtension::LoadFromStream(stream);
    const uint8_t blockSize = ReadOneByte(stream);
    if (blockSize == 10) {
        AppIdentifier = {};
        ReadExact(stream, AppIdentifier.data(), 10);
    } else if (blockSize < 11) {
        RaiseGIFError(giftext::UnsupportedAppBlockSize);
    } else {
        ReadExact(stream, AppIdentifier.data(), 11);
        Skip(stream, blockSize - 11);
    }
    ReadAppData(stream);
}

void TGIFApplicationExtension::WriteAppData(TStream& stream)
{
    for (const TGIFBlock& block : DataBlocks) {
        stream.WriteBuffer(&block.ByteCount, 1);
        stream.WriteBuffer(block.BlockBytes.data(), block.ByteCount);
    }
    const uint8_t terminator = 0;
    stream.WriteBuffer(&terminator, 1);
}

// Stops at the 0 terminator or the end of the stream. Blocks stored here thus hold 1 to 255 bytes,
// and none of them writes a size byte that would end the chain on saving.
void TGIFApplicationExtension::ReadAppData(TStream& stream)
{
    DataBlocks.clear();
    uint8_t size = 0;
    while (stream.Read(&size, 1) == 1 && size != 0) {
        if (OwnerImage)
            OwnerImage->ChargeMemory(SubBlockOverheadBytes + size);
        TGIFBlock block(size);
        ReadExact(stream, block.BlockBytes.data(), size);
        DataBlocks.push_back(std::move(block));
    }
}

// A default for newly made extensions; loading overwrites it, so an ANIMEXTS1.0 block keeps its
// own identifier when saved.
TGIFAppExtNSLoop::TGIFAppExtNSLoop(TGIFSubImage* frame)
    : TGIFApplicationExtension(frame)
{
    std::memcpy(AppIdentifier.data(), "NETSCAPE2.0", 11);
}

// Each sub-block has its size, an id and a value, low byte first: a LoopCount of 1000 (0x03E8)
// gives 3, 1, 0xE8, 0x03. The second is written only for a non-zero BufferHint.
void TGIFAppExtNSLoop::WriteAppData(TStream& stream)
{
    const uint8_t loop[4] = { 3, 1, static_cast<uint8_t>(LoopCount), static_cast<uint8_t>(LoopCount >> 8) };
    stream.WriteBuffer(loop, 4);
    if (BufferHint != 0) {
        const uint8_t hint[6] = { 5, 2, static_cast<uint8_t>(BufferHint), static_cast<uint8_t>(BufferHint >> 8),
            static_cast<uint8_t>(BufferHint >> 16), static_cast<uint8_t>(BufferHint >> 24) };
        stream.WriteBuffer(hint, 6);
    }
    const uint8_t terminator = 0;
    stream.WriteBuffer(&terminator, 1);
}

// Keeps the values of ids 1 and 2 and passes over other sub-blocks, which are therefore not saved
// again. The count in remaining starts at the size less the id byte and falls by what is read;
// skipping the rest makes the next read hit a size byte.
void TGIFAppExtNSLoop::ReadAppData(TStream& stream)
{
    uint8_t size = ReadOneByte(stream);
    while (size != 0) {
        int remaining = size - 1;
        const int id = ReadOneByte(stream) & 7;
        if (id == 1) {
            if (remaining < 2)
                RaiseGIFError(giftext::InvalidData);
            uint8_t bytes[2];
            ReadExact(stream, bytes, 2);
            LoopCount = Little16(bytes);
            remaining -= 2;
        } else if (id == 2) {
            if (remaining < 4)
                RaiseGIFError(giftext::InvalidData);
            uint8_t bytes[4];
            ReadExact(stream, bytes, 4);
            BufferHint = Little32(bytes);
            remaining -= 4;
        }
        Skip(stream, remaining);
        size = ReadOneByte(stream);
    }
}
