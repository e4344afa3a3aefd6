// Writes the seeds of the differential target: lossless pictures and lossy pictures with alpha,
// narrow and tall, and larger than the decoder's window (a little over 2 MP), narrow and wide, made by libwebp's
// encoder from patterns that compress to 2 to 600 kB, so that mutations reach the window.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>
#include <webp/encode.h>

namespace {

struct TSeed {
    const char* Name;
    int Width;
    int Height;
    bool Lossless;
    int Method;
};

// Pictures up to 128 wide are held whole even at 16383 tall (a copy may still reach a million
// pixels back); from about 130 wide the window slides, over thousands of rows.
constexpr TSeed kSeeds[] = {
    { "lossless-1-wide", 1, 16383, true, 0 },
    { "lossless-64-wide", 64, 16383, true, 2 },
    { "lossy-alpha-7-wide", 7, 16383, false, 0 },
    { "lossless-narrow", 140, 16383, true, 0 },
    { "lossless-wide", 4000, 600, true, 1 },
    { "lossless-square", 1600, 1600, true, 4 },
    { "lossy-alpha-narrow", 160, 16383, false, 0 },
    { "lossy-alpha-wide", 3000, 900, false, 2 },
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const std::string folder = argv[1];
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return 1;
    for (const TSeed& seed : kSeeds) {
        std::vector<uint8_t> rgba(size_t(seed.Width) * size_t(seed.Height) * 4);
        for (int y = 0; y < seed.Height; ++y)
            for (int x = 0; x < seed.Width; ++x) {
                uint8_t* p = &rgba[(size_t(y) * size_t(seed.Width) + size_t(x)) * 4];
                p[0] = static_cast<uint8_t>(x / 8 * 16);
                p[1] = static_cast<uint8_t>(y / 64 * 8);
                p[2] = static_cast<uint8_t>((x / 32 + y / 32) % 2 * 200);
                p[3] = static_cast<uint8_t>((x / 16 + y / 128) % 3 * 120);
            }
        WebPConfig config;
        WebPConfigInit(&config);
        config.lossless = seed.Lossless;
        config.method = seed.Method;
        config.quality = 20;
        WebPPicture picture;
        WebPPictureInit(&picture);
        picture.width = seed.Width;
        picture.height = seed.Height;
        picture.use_argb = 1;
        WebPMemoryWriter writer;
        WebPMemoryWriterInit(&writer);
        picture.writer = WebPMemoryWrite;
        picture.custom_ptr = &writer;
        if (!WebPPictureImportRGBA(&picture, rgba.data(), seed.Width * 4) || !WebPEncode(&config, &picture))
            return 1;
        FILE* out = std::fopen((folder + "/" + seed.Name + ".webp").c_str(), "wb");
        if (!out || std::fwrite(writer.mem, 1, writer.size, out) != writer.size || std::fclose(out) != 0)
            return 1;
        std::printf("%s: %dx%d, %zu bytes\n", seed.Name, seed.Width, seed.Height, writer.size);
        WebPPictureFree(&picture);
        WebPMemoryWriterClear(&writer);
    }
    return 0;
}
