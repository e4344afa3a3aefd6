#include "jpeg/ExifOrientation.h"
#include <cstring>
#include <optional>

namespace {

constexpr uint8_t kStartOfImage = 0xD8;
constexpr uint8_t kStartOfScan = 0xDA;
constexpr uint8_t kEndOfImage = 0xD9;
constexpr uint8_t kApp1 = 0xE1;
constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kShortType = 3;
constexpr size_t kIfdEntrySize = 12;
constexpr uint8_t kExifSignature[6] = { 'E', 'x', 'i', 'f', 0, 0 };

// A bounds-checked view of the TIFF structure inside the Exif block; every read that would leave
// the block gives nothing.
struct TTiffReader {
    const uint8_t* Data = nullptr;
    size_t Size = 0;
    bool BigEndian = false;

    // Offsets are 64-bit: a 32-bit offset from the file plus an entry's place must not wrap.
    std::optional<uint16_t> U16(uint64_t at) const
    {
        if (at > Size || Size - at < 2)
            return std::nullopt;
        const uint8_t* p = Data + static_cast<size_t>(at);
        return static_cast<uint16_t>(BigEndian ? p[0] << 8 | p[1] : p[1] << 8 | p[0]);
    }
    std::optional<uint32_t> U32(uint64_t at) const
    {
        const auto high = U16(BigEndian ? at : at + 2), low = U16(BigEndian ? at + 2 : at);
        if (!high || !low)
            return std::nullopt;
        return uint32_t { *high } << 16 | *low;
    }
};

// The orientation in the TIFF structure that follows "Exif\0\0": the byte order, the magic 42,
// then the first directory (the main picture's) with its entries of 12 bytes.
std::optional<TExifOrientation> OrientationInTiff(const uint8_t* data, size_t size)
{
    if (size < 8)
        return std::nullopt;
    TTiffReader tiff { data, size };
    if (data[0] == 'M' && data[1] == 'M')
        tiff.BigEndian = true;
    else if (data[0] != 'I' || data[1] != 'I')
        return std::nullopt;
    const auto magic = tiff.U16(2);
    const auto directory = tiff.U32(4);
    if (!magic || *magic != 42 || !directory)
        return std::nullopt;
    const auto count = tiff.U16(*directory);
    // The whole directory must lie in the block, or it is not the camera's.
    if (!count || uint64_t { *directory } + 2 + uint64_t { *count } * kIfdEntrySize > size)
        return std::nullopt;
    for (uint64_t i = 0; i < *count; ++i) {
        const uint64_t entry = uint64_t { *directory } + 2 + i * kIfdEntrySize;
        const auto tag = tiff.U16(entry);
        if (!tag)
            return std::nullopt;
        if (*tag != kOrientationTag)
            continue;
        const auto type = tiff.U16(entry + 2);
        const auto values = tiff.U32(entry + 4);
        const auto value = tiff.U16(entry + 8); // a single SHORT sits at the start of the value field
        if (!type || *type != kShortType || !values || *values != 1 || !value || *value < 1 || *value > 8)
            return std::nullopt;
        return static_cast<TExifOrientation>(*value);
    }
    return std::nullopt;
}

} // namespace

TExifOrientation ReadExifOrientation(const uint8_t* data, size_t size)
{
    if (!data || size < 4 || data[0] != 0xFF || data[1] != kStartOfImage)
        return TExifOrientation::Upright;
    size_t at = 2;
    while (at < size) {
        if (data[at] != 0xFF)
            break; // not a marker where one must be: the segments are damaged
        // Any number of 0xFF fill bytes may come before a marker code.
        while (at < size && data[at] == 0xFF)
            ++at;
        if (at >= size)
            break;
        const uint8_t marker = data[at++];
        if (marker == kStartOfScan || marker == kEndOfImage)
            break;
        // The restart markers and TEM stand alone, without a length.
        if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01)
            continue;
        if (size - at < 2)
            break;
        const size_t length = size_t { data[at] } << 8 | data[at + 1];
        if (length < 2 || length > size - at)
            break;
        const uint8_t* payload = data + at + 2;
        const size_t payloadSize = length - 2;
        if (marker == kApp1 && payloadSize >= sizeof kExifSignature
            && std::memcmp(payload, kExifSignature, sizeof kExifSignature) == 0) {
            // The first Exif block is the camera's; a damaged one counts as no orientation.
            return OrientationInTiff(payload + sizeof kExifSignature, payloadSize - sizeof kExifSignature)
                .value_or(TExifOrientation::Upright);
        }
        at += length;
    }
    return TExifOrientation::Upright;
}
