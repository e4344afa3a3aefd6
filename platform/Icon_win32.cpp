#include "platform/Canvas.h"
#include "platform/DibGeometry.h"
#include "platform/Exceptions.h"
#include "platform/Icon.h"
#include "platform/PictureBytes.h"
#include "platform/Stream.h"
#include <algorithm>
#include <cstring>

namespace {

constexpr const char* kInvalidIcon = "Icon image is not valid";
constexpr size_t kDirectoryHeaderSize = 6;
constexpr size_t kDirectoryEntrySize = 16;
constexpr uint8_t kPngSignature[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' };
// The version that CreateIconFromResourceEx expects of icon resources.
constexpr DWORD kIconResourceVersion = 0x00030000;

[[noreturn]] void InvalidIcon()
{
    throw EInvalidGraphic(kInvalidIcon);
}

void ReadExact(TStream& stream, void* buffer, uint64_t count)
{
    ReadPictureBytes(stream, buffer, count, kInvalidIcon);
}

// What the system takes for an icon of this size: a 32-bit colour bitmap and its mask.
uint64_t IconMemory(int32_t width, int32_t height)
{
    const auto w = static_cast<uint64_t>(width);
    return (DibRowSize(w, 32) + DibRowSize(w, 1)) * static_cast<uint64_t>(height);
}

} // namespace

TIcon::TIcon() = default;
TIcon::~TIcon() = default;

int32_t TIcon::GetWidth() const
{
    return m_images.empty() ? 0 : m_images[m_largest].Width;
}

int32_t TIcon::GetHeight() const
{
    return m_images.empty() ? 0 : m_images[m_largest].Height;
}

void TIcon::SetWidth(int32_t)
{
    throw EInvalidGraphicOperation("Cannot change the size of an icon");
}

void TIcon::SetHeight(int32_t)
{
    throw EInvalidGraphicOperation("Cannot change the size of an icon");
}

int TIcon::ImageIndexFor(int32_t width, int32_t height) const
{
    int best = -1;
    auto area = [](const TImage& image) { return static_cast<int64_t>(image.Width) * image.Height; };
    auto covers = [&](const TImage& image) { return image.Width >= width && image.Height >= height; };
    for (int i = 0; i < static_cast<int>(m_images.size()); ++i) {
        if (best < 0) {
            best = i;
            continue;
        }
        const TImage& candidate = m_images[i];
        const TImage& current = m_images[best];
        bool better;
        if (covers(candidate) != covers(current))
            better = covers(candidate);
        else if (area(candidate) != area(current))
            // Among covering images the smallest needs the least shrinking; among the others the
            // largest needs the least enlarging.
            better = covers(candidate) ? area(candidate) < area(current) : area(candidate) > area(current);
        else
            better = candidate.BitCount > current.BitCount;
        if (better)
            best = i;
    }
    return best;
}

HICON TIcon::Handle(int index)
{
    if (index < 0 || index >= static_cast<int>(m_images.size()))
        return nullptr;
    TImage& image = m_images[index];
    if (!image.Icon) {
        // Every image made stays with the icon, so all of them share its budget.
        m_budget.Charge(IconMemory(image.Width, image.Height));
        image.Icon.Reset(CreateIconFromResourceEx(m_data.data() + image.Offset, image.Size, TRUE, kIconResourceVersion,
            image.Width, image.Height, LR_DEFAULTCOLOR));
        if (!image.Icon) {
            m_budget.Release(IconMemory(image.Width, image.Height));
            InvalidIcon();
        }
    }
    return image.Icon.Get();
}

void TIcon::Draw(TCanvas& canvas, const TRect& rect)
{
    if (GetEmpty() || rect.Width() <= 0 || rect.Height() <= 0)
        return;
    // Only the largest image is proved at load; one that fits better but cannot be made gives way
    // to it.
    HICON icon = nullptr;
    try {
        icon = Handle(ImageIndexFor(rect.Width(), rect.Height()));
    } catch (const EInvalidGraphic&) {
        icon = Handle(m_largest);
    }
    DrawIconEx(canvas.Handle(), rect.Left, rect.Top, icon, rect.Width(), rect.Height(), 0, nullptr, DI_NORMAL);
}

void TIcon::LoadFromStream(TStream& stream)
{
    uint8_t header[kDirectoryHeaderSize];
    ReadExact(stream, header, sizeof header);
    const uint16_t count = Little16(header + 4);
    // Reserved word zero, type 1 (an icon, not a cursor), at least one image.
    if (Little16(header) != 0 || Little16(header + 2) != 1 || count == 0)
        InvalidIcon();
    std::vector<uint8_t> data(header, header + sizeof header);
    data.resize(kDirectoryHeaderSize + count * kDirectoryEntrySize);
    ReadExact(stream, data.data() + kDirectoryHeaderSize, count * kDirectoryEntrySize);

    // The images follow the directory; the file ends with the last of them.
    std::vector<TImage> images(count);
    uint64_t end = data.size();
    for (int i = 0; i < count; ++i) {
        const uint8_t* entry = data.data() + kDirectoryHeaderSize + i * kDirectoryEntrySize;
        images[i].Size = Little32(entry + 8);
        images[i].Offset = Little32(entry + 12);
        if (images[i].Offset < data.size() || images[i].Size < 8)
            InvalidIcon();
        end = std::max<uint64_t>(end, uint64_t { images[i].Offset } + images[i].Size);
    }
    // The file is read whole and kept; it counts against the icon's budget with the images made.
    const int64_t remaining = stream.Size() - stream.Position();
    if (remaining < 0 || end - data.size() > static_cast<uint64_t>(remaining))
        InvalidIcon();
    TMemoryBudget budget;
    budget.Charge(end);
    const size_t directorySize = data.size();
    data.resize(static_cast<size_t>(end));
    ReadExact(stream, data.data() + directorySize, data.size() - directorySize);

    // The sizes come from the images themselves; the directory's one-byte sizes cannot say 256
    // and are often wrong.
    for (TImage& image : images) {
        const uint8_t* p = data.data() + image.Offset;
        if (std::memcmp(p, kPngSignature, sizeof kPngSignature) == 0) {
            // The header chunk must come first: length, "IHDR", width, height.
            if (image.Size < 33 || std::memcmp(p + 12, "IHDR", 4) != 0)
                InvalidIcon();
            image.Width = static_cast<int32_t>(Big32(p + 16));
            image.Height = static_cast<int32_t>(Big32(p + 20));
            image.BitCount = 32;
        } else {
            if (image.Size < sizeof(BITMAPINFOHEADER) || Little32(p) != sizeof(BITMAPINFOHEADER))
                InvalidIcon();
            image.Width = static_cast<int32_t>(Little32(p + 4));
            // The height counts the colour bitmap and the mask.
            image.Height = static_cast<int32_t>(Little32(p + 8)) / 2;
            image.BitCount = Little16(p + 14);
            // The colour bitmap and the AND mask must both lie inside the image's data.
            const int bits = image.BitCount;
            const uint32_t compression = Little32(p + 16);
            const uint32_t listed = Little32(p + 32);
            // Icons are never run-length coded.
            const bool known = IsKnownDibLayout(bits, compression) && compression != BI_RLE8 && compression != BI_RLE4;
            if (!known || image.Width <= 0 || image.Height <= 0 || image.Width > 1024 || image.Height > 1024)
                InvalidIcon();
            const uint64_t colors = listed != 0 ? listed : bits <= 8 ? 1u << bits : 0;
            const uint64_t colourRow = DibRowSize(static_cast<uint32_t>(image.Width), bits);
            const uint64_t maskRow = DibRowSize(static_cast<uint32_t>(image.Width), 1);
            const uint64_t needed = sizeof(BITMAPINFOHEADER) + (compression == BI_BITFIELDS ? 12 : 0) + colors * 4
                + (colourRow + maskRow) * image.Height;
            if (colors > 256 || needed > image.Size)
                InvalidIcon();
        }
        if (image.Width <= 0 || image.Height <= 0 || image.Width > 1024 || image.Height > 1024)
            InvalidIcon();
    }

    int largest = 0;
    for (int i = 1; i < count; ++i)
        if (static_cast<int64_t>(images[i].Width) * images[i].Height
            > static_cast<int64_t>(images[largest].Width) * images[largest].Height)
            largest = i;

    // The icon's own image must be one the system can make; the others are made when drawn.
    std::swap(m_data, data);
    std::swap(m_images, images);
    std::swap(m_largest, largest);
    std::swap(m_budget, budget);
    try {
        Handle(m_largest);
    } catch (...) {
        std::swap(m_data, data);
        std::swap(m_images, images);
        std::swap(m_largest, largest);
        std::swap(m_budget, budget);
        throw;
    }
    Changed();
}

void TIcon::SaveToStream(TStream& stream)
{
    if (!m_data.empty())
        stream.WriteBuffer(m_data.data(), static_cast<int32_t>(m_data.size()));
}
