#pragma once
// Loading a PNG from memory and naming the failure, for the tests and the fuzz targets.
#include "png/pngimage.h"
#include "tests/png/PngWriter.h"
#include <memory>
#include <string>
#include <typeinfo>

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

inline LoadResult LoadFrom(TStream& stream)
{
    LoadResult result;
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

// The picture's image data was inflated in one call rather than through the streaming inflate.
inline bool InflatedWhole(const TPNGObject& picture)
{
    const auto* imageData = picture.ChunkList.ItemOf<TChunkIDAT>();
    return imageData && imageData->InflatedWhole;
}

} // namespace pngtest
