#pragma once
// Loading a PNG from memory and naming the failure, for the tests and the fuzz targets.
#include "png/pngimage.h"
#include "tests/png/PngWriter.h"
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace pngtest {

struct LoadResult {
    std::unique_ptr<TPNGObject> Picture = std::make_unique<TPNGObject>();
    std::string Error; // empty on success
    std::string ErrorClass;
};

template <typename E> bool Is(const std::exception& e)
{
    return dynamic_cast<const E*>(&e) != nullptr;
}

// The class of a reader failure, by name.
inline std::string FailureClass(const std::exception& e)
{
    if (Is<EPNGInvalidFileHeader>(e))
        return "EPNGInvalidFileHeader";
    if (Is<EPngUnexpectedEnd>(e))
        return "EPngUnexpectedEnd";
    if (Is<EPNGIHDRNotFirst>(e))
        return "EPNGIHDRNotFirst";
    if (Is<EPNGUnknownCriticalChunk>(e))
        return "EPNGUnknownCriticalChunk";
    if (Is<EPNGNoImageData>(e))
        return "EPNGNoImageData";
    if (Is<EPngInvalidCRC>(e))
        return "EPngInvalidCRC";
    if (Is<EPngInvalidIHDR>(e))
        return "EPngInvalidIHDR";
    if (Is<EPNGSizeExceeds>(e))
        return "EPNGSizeExceeds";
    if (Is<EPNGUnknownCompression>(e))
        return "EPNGUnknownCompression";
    if (Is<EPNGUnknownInterlace>(e))
        return "EPNGUnknownInterlace";
    if (Is<EPNGInvalidPalette>(e))
        return "EPNGInvalidPalette";
    if (Is<EPNGMissingMultipleIDAT>(e))
        return "EPNGMissingMultipleIDAT";
    if (Is<EPNGZLIBError>(e))
        return "EPNGZLIBError";
    if (Is<EPngError>(e))
        return "EPngError";
    if (Is<EPNGHeaderNotPresent>(e))
        return "EPNGHeaderNotPresent";
    if (Is<EPNGOutMemory>(e))
        return "EPNGOutMemory";
    if (Is<EOutOfMemory>(e))
        return "EOutOfMemory";
    if (Is<EInvalidGraphic>(e))
        return "EInvalidGraphic";
    return typeid(e).name();
}

// A picture told where it will be drawn keeps only what that drawing needs.
inline LoadResult LoadFrom(TStream& stream, const TDecodeTarget& target = {})
{
    LoadResult result;
    result.Picture->SetDecodeTarget(target);
    try {
        result.Picture->LoadFromStream(stream);
    } catch (const std::exception& e) {
        result.Error = e.what();
        result.ErrorClass = FailureClass(e);
    }
    return result;
}

// From a view of the bytes, as the plugin loads: the reader inflates the image data where it lies.
inline LoadResult Load(const Bytes& file)
{
    TBufferStream stream(file.data(), file.size());
    return LoadFrom(stream);
}

// From a stream that can only copy its bytes out, as a file can: the reader reads the image data
// into an input block first.
inline LoadResult LoadCopying(const Bytes& file)
{
    TMemoryStream stream(file);
    return LoadFrom(stream);
}

// From a stream that copies its bytes out, for a decode target.
inline LoadResult LoadFor(const Bytes& file, const TDecodeTarget& target)
{
    TMemoryStream stream(file);
    return LoadFrom(stream, target);
}

// What a reduced picture holds, blue, green, red, alpha per pixel.
inline std::vector<uint8_t> KeptPixels(const TPNGObject& kept)
{
    const TChunkIHDR& header = kept.HeaderChunk();
    std::vector<uint8_t> out;
    for (uint32_t y = 0; y < header.Height; ++y)
        for (uint32_t x = 0; x < header.Width; ++x) {
            const uint8_t* p = header.StoredRow(y) + 3 * x;
            out.insert(out.end(),
                { p[0], p[1], p[2], header.AlphaPlane() ? header.AlphaPlane()[header.Width * y + x] : uint8_t(255) });
        }
    return out;
}

// The largest difference between two kept pictures of the same size, their colours premultiplied
// again (what drawing blends, and what a shrink averages).
inline int LargestPremultipliedDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    int largest = a.size() == b.size() ? 0 : 256;
    for (size_t i = 0; i + 3 < std::min(a.size(), b.size()); i += 4) {
        largest = std::max(largest, std::abs(a[i + 3] - b[i + 3]));
        for (int c = 0; c < 3; ++c)
            largest
                = std::max(largest, std::abs((a[i + c] * a[i + 3] + 127) / 255 - (b[i + c] * b[i + 3] + 127) / 255));
    }
    return largest;
}

// The picture's image data was inflated in one call rather than through the streaming inflate.
inline bool InflatedWhole(const TPNGObject& picture)
{
    const auto* imageData = picture.ChunkList.ItemOf<TChunkIDAT>();
    return imageData && imageData->InflatedWhole;
}

} // namespace pngtest
