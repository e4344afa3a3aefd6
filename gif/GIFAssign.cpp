// Assigning one GIF image to another: a deep copy of the header, the draw settings and the frames.
#include "gif/GIFImage.h"
#include "gif/GIFTexts.h"
#include <cstring>

namespace {

// An extension copied through its own stream form, so every kind keeps exactly what it read.
std::unique_ptr<TGIFExtension> CopyExtension(TGIFExtension& source, TGIFSubImage* frame)
{
    TMemoryStream bytes;
    source.SaveToStream(bytes);
    // Position 1 skips the extension introducer, so the class is looked up from the label; loading
    // then starts again at byte 0.
    bytes.SetPosition(1);
    const TGIFExtensionClass extensionClass = TGIFExtension::FindExtensionClass(bytes);
    if (!extensionClass)
        RaiseGIFError(giftext::UnknownExtension);
    bytes.SetPosition(0);
    std::unique_ptr<TGIFExtension> copy = extensionClass->Create(frame);
    copy->LoadFromStream(bytes);
    return copy;
}

} // namespace

void TGIFImage::Assign(const TGIFImage* source)
{
    // Must come before ResetImage, which would otherwise empty the source as well. A null source
    // just leaves this image reset.
    if (source == this)
        return;
    ResetImage();
    if (!source)
        return;
    ReportProgress(TProgressStage::Starting, 0, false, giftext::Copying);
    bool done = false;
    // The destructor reports the end on every way out, exceptions included: 100 only once done is
    // set, otherwise 0.
    struct TEnd {
        TGIFImage& Image;
        bool& Done;
        ~TEnd() { Image.ReportProgress(TProgressStage::Ending, Done ? 100 : 0, true, giftext::Copying); }
    } end { *this, done };

    ScreenHeader.Assign(source->ScreenHeader);
    AssignDrawSettings(*source);
    const int count = source->FrameCount();
    for (int i = 0; i < count; ++i) {
        TGIFSubImage& from = *source->Frame(i);
        auto frame = std::make_unique<TGIFSubImage>(this);
        for (int e = 0; e < from.ExtensionItems.ItemCount(); ++e)
            frame->ExtensionItems.Append(CopyExtension(*from.ExtensionItems.Extension(e), frame.get()));
        frame->Descriptor = from.Descriptor;
        frame->LocalColors.Assign(from.LocalColors);
        // Pixels are copied only when the count equals width x height, which bounds the memcpy;
        // otherwise the new frame gets none here. The 64-bit product cannot overflow.
        if (from.Indices && from.IndexCount > 0
            && from.IndexCount == static_cast<int64_t>(from.FrameWidth()) * from.FrameHeight()) {
            frame->AllocateIndices();
            std::memcpy(frame->Indices.get(), from.Indices.get(), static_cast<size_t>(from.IndexCount));
        }
        frame->HasTransparency = from.HasTransparency;
        // Appended only when complete, so an exception while copying drops this frame and keeps
        // the earlier ones.
        Frames.Append(std::move(frame));
        // Three frames report 33, 66 and 100; with none, the division is never reached.
        ReportProgress(TProgressStage::Running, (i + 1) * 100 / count, false, giftext::Copying);
    }
    done = true;
}
