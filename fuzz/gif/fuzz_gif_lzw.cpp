// libFuzzer target: the decoder against the plain transcription of its rules in the tests. The
// first three bytes choose the frame (width, height, interlacing); the rest is the image data,
// from the minimum code size byte on. Any difference in pixels, warnings or error aborts.
#include "gif/GIFImage.h"
#include "tests/gif/GifBuilder.h"
#include "tests/gif/LzwReference.h"
#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const int width = 1 + data[0] % 64;
    const int height = 1 + data[1] % 64;
    const bool interlaced = data[2] & 1;
    const bool transparent = data[2] & 2;
    std::vector<uint8_t> lzw(data + 3, data + size);
    // Bytes after the image data would be read as further blocks: the stream ends with the data.
    lzw.resize(std::min(lzw.size(), lzwref::Decode(lzw, width, height, interlaced, 0).End));
    const auto expected = lzwref::Decode(lzw, width, height, interlaced, transparent ? 7 : 0);

    gifbuild::GifBuilder gif;
    gif.Header(width, height, 256);
    if (transparent)
        gif.Control(0, 0, true, 7);
    gif.Descriptor(0, 0, width, height, 0, interlaced).Raw(lzw);
    TMemoryStream stream(gif.Bytes);
    TGIFImage image;
    std::vector<std::string> warnings;
    image.WarningHandler = [&](TGIFPersistent&, int, const std::string& message) { warnings.push_back(message); };
    std::string error;
    try {
        image.LoadFromStream(stream);
    } catch (const GIFException& e) {
        error = e.Message();
    }
    if (error != expected.Error)
        std::abort();
    if (!error.empty())
        return 0;
    if (image.FrameCount() < 1)
        std::abort();
    const TGIFSubImage& frame = *image.Frame(0);
    if (std::vector<uint8_t>(frame.Indices.get(), frame.Indices.get() + frame.IndexCount) != expected.Pixels)
        std::abort();
    if (warnings != expected.Warnings)
        std::abort();
    return 0;
}
