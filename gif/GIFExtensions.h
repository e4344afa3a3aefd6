#pragma once
// The extension blocks of a frame: the list a frame keeps them in, the class per extension kind
// (graphic control, plain text, comment, application and its looping kind), and the two
// registries that find a class by label and by application identifier.
#include "gif/GIFBlocks.h"
#include "platform/PictureBytes.h"
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TGIFExtension;
class TGIFGraphicControlExtension;

class TGIFExtensionList : public TGIFList {
public:
    explicit TGIFExtensionList(TGIFSubImage* frame);
    // Reads the extensions of one frame, up to the next ',' or ';' (left for the caller).
    void LoadFromStream(TStream& stream, TGIFSubImage* frame);
    TGIFExtension* Extension(int index) const;
};

// ---- extensions ----
// A class reference for extensions: the virtual constructor and the class-level lookup step.
struct TGIFExtensionClassInfo {
    const char* Name;
    std::unique_ptr<TGIFExtension> (*Create)(TGIFSubImage* frame);
    // The class to use for the extension whose body starts at the stream position; self when it
    // cannot tell more.
    const TGIFExtensionClassInfo* (*ResolveClass)(const TGIFExtensionClassInfo* self, TStream& stream);
};
using TGIFExtensionClass = const TGIFExtensionClassInfo*;

class TGIFExtension : public TGIFItem {
public:
    explicit TGIFExtension(TGIFSubImage* frame);
    ~TGIFExtension() override;
    int RequiredVersion() const override { return 2; }
    virtual uint8_t ExtensionLabel() const = 0;
    void SaveToStream(TStream& stream) override;
    // Reads the introducer and label and checks them.
    void LoadFromStream(TStream& stream) override;
    // With the stream just after an introducer: the class for the extension, or none. The stream
    // is left where it was.
    static TGIFExtensionClass FindExtensionClass(TStream& stream);

    TGIFSubImage* OwnerFrame;
};

// What becomes of a frame's area before the next frame is drawn (the graphic control extension's
// Disposal Method). Values 4 to 7 are reserved; they are kept as read.
enum class TGIFDisposal : uint8_t {
    Unspecified = 0,
    DoNotDispose = 1,
    RestoreBackground = 2,
    RestorePrevious = 3,
};

class TGIFGraphicControlExtension : public TGIFExtension {
public:
    static constexpr uint8_t Label = 0xF9;
    static TGIFExtensionClass ClassRef();
    explicit TGIFGraphicControlExtension(TGIFSubImage* frame);
    ~TGIFGraphicControlExtension() override;
    uint8_t ExtensionLabel() const override { return Label; }
    void SaveToStream(TStream& stream) override;
    void LoadFromStream(TStream& stream) override;

    bool IsTransparent() const { return (ControlBlock[1] & 1) != 0; }
    void SetTransparency(bool flag);
    uint8_t TransparentIndex() const { return ControlBlock[4]; }
    void SetTransparentIndex(int index);
    uint16_t FrameDelay() const { return Little16(ControlBlock.data() + 2); }
    bool UserInputFlag() const { return (ControlBlock[1] & 2) != 0; }
    TGIFDisposal DisposalMethod() const { return static_cast<TGIFDisposal>((ControlBlock[1] >> 2) & 7); }
    void SetDisposalMethod(TGIFDisposal value);

    // Block Size, Packed Fields, Delay Time (2), Transparent Color Index, Block Terminator.
    std::array<uint8_t, 6> ControlBlock { 4, 0, 0, 0, 0, 0 };
};

class TGIFTextExtension : public TGIFExtension {
public:
    static constexpr uint8_t Label = 0x01;
    static TGIFExtensionClass ClassRef();
    explicit TGIFTextExtension(TGIFSubImage* frame);
    uint8_t ExtensionLabel() const override { return Label; }
    void SaveToStream(TStream& stream) override;
    void LoadFromStream(TStream& stream) override;

    std::array<uint8_t, 13> TextHeader { 12 };
    std::vector<std::string> TextLines;
};

class TGIFCommentExtension : public TGIFExtension {
public:
    static constexpr uint8_t Label = 0xFE;
    static TGIFExtensionClass ClassRef();
    using TGIFExtension::TGIFExtension;
    uint8_t ExtensionLabel() const override { return Label; }
    void SaveToStream(TStream& stream) override;
    void LoadFromStream(TStream& stream) override;

    std::vector<std::string> TextLines;
};

// One raw data sub-block.
struct TGIFBlock {
    explicit TGIFBlock(uint8_t count)
        : ByteCount(count)
        , BlockBytes(count)
    {
    }
    uint8_t ByteCount;
    std::vector<uint8_t> BlockBytes;
};

class TGIFApplicationExtension : public TGIFExtension {
public:
    static constexpr uint8_t Label = 0xFF;
    static TGIFExtensionClass ClassRef();
    using TGIFExtension::TGIFExtension;
    uint8_t ExtensionLabel() const override { return Label; }
    void SaveToStream(TStream& stream) override;
    void LoadFromStream(TStream& stream) override;
    virtual void WriteAppData(TStream& stream);
    // The data sub-blocks after the identifier. This class keeps them as raw blocks: it is used
    // for blocks whose Block Size is 12 or more, which no registered class understands.
    virtual void ReadAppData(TStream& stream);

    std::array<uint8_t, 11> AppIdentifier {};
    std::vector<TGIFBlock> DataBlocks;
};

class TGIFUnknownAppExtension : public TGIFApplicationExtension {
public:
    static TGIFExtensionClass ClassRef();
    using TGIFApplicationExtension::TGIFApplicationExtension;
};

// The looping extension (NETSCAPE2.0, ANIMEXTS1.0).
class TGIFAppExtNSLoop : public TGIFApplicationExtension {
public:
    static TGIFExtensionClass ClassRef();
    explicit TGIFAppExtNSLoop(TGIFSubImage* frame);
    void WriteAppData(TStream& stream) override;
    void ReadAppData(TStream& stream) override;

    uint16_t LoopCount = 0;
    uint32_t BufferHint = 0;
};

// The two registries: by label and by 11-byte application identifier. The newest registration of
// a key wins.
struct TExtensionEntry {
    TGIFExtensionClass ExtensionClass;
    uint8_t Label;
};
struct TAppExtensionEntry {
    TGIFExtensionClass ExtensionClass;
    std::array<uint8_t, 11> Identifier;
};
using TExtensionList = std::vector<TExtensionEntry>;
using TAppExtensionList = std::vector<TAppExtensionEntry>;
TExtensionList& ExtensionRegistry();
TAppExtensionList& AppExtensionRegistry();
void RegisterExtension(uint8_t label, TGIFExtensionClass extensionClass);
void RegisterAppExtension(const char identifier[11], TGIFExtensionClass extensionClass);
TGIFExtensionClass FindExtension(uint8_t label);
TGIFExtensionClass FindAppExtension(const uint8_t identifier[11]);
void FreeExtensionRegistries();

// Reads data sub-blocks as text lines (each up to its first 0 byte), charging each line to the
// budget of the image given.
void ReadTextBlocks(TStream& stream, std::vector<std::string>& lines, TGIFImage* budget = nullptr);
