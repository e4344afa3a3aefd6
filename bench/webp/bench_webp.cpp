// TWebPImage's load against libwebp's plain decode (what dwebp does before it writes a file) of
// the same pictures, in one run, and the blend that the first paint of a transparent picture
// adds at its own size. Prints each kind's overhead beyond decoding at the end.
#include "bench/LoadOverhead.h"
#include "bench/PhotoDrawing.h"
#include "platform/Stream.h"
#include "png/pngblend.h"
#include "png/pngimage.h"
#include "webp/WebPImage.h"
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>
#include <webp/decode.h>
#include <webp/encode.h>

namespace {

// The table heading printed in main spells this size out as text, so a change here has to be made
// there too.
constexpr int kWidth = 1280, kHeight = 800;

// Name is both the cache key in FileOf and the tail of each benchmark's name, so two kinds sharing
// one would share a file and a result.
struct TKind {
    const char* Name;
    bool Lossless;
    bool Alpha;
};
constexpr TKind kKinds[] = {
    { "lossy", false, false },
    { "lossy-alpha", false, true },
    { "lossless", true, false },
    { "lossless-alpha", true, true },
};

// Encodes a kind's picture on first use and keeps it for later calls. The returned reference stays
// good while other kinds are added, since std::map never moves its elements.
const std::vector<uint8_t>& FileOf(const TKind& kind)
{
    static std::map<std::string, std::vector<uint8_t>> files;
    auto& file = files[kind.Name];
    if (file.empty()) {
        const std::vector<uint8_t> rgba = PhotoDrawing(kWidth, kHeight, kind.Alpha);
        WebPConfig config;
        WebPConfigInit(&config);
        config.lossless = kind.Lossless;
        // For lossless encoding libwebp reads quality as compression effort, not fidelity: 25
        // gives up some file size for speed and loses no pixels.
        config.quality = kind.Lossless ? 25 : 80;
        WebPPicture picture;
        WebPPictureInit(&picture);
        picture.width = kWidth;
        picture.height = kHeight;
        // Must be set before the import, which fills either the ARGB or the YUV planes according
        // to it.
        picture.use_argb = kind.Lossless;
        if (kind.Alpha)
            WebPPictureImportRGBA(&picture, rgba.data(), kWidth * 4);
        else
            WebPPictureImportRGBX(&picture, rgba.data(), kWidth * 4);
        WebPMemoryWriter writer;
        WebPMemoryWriterInit(&writer);
        picture.writer = WebPMemoryWrite;
        picture.custom_ptr = &writer;
        WebPEncode(&config, &picture);
        // Copies the bytes out before the writer's own buffer is released below.
        file.assign(writer.mem, writer.mem + writer.size);
        WebPMemoryWriterClear(&writer);
        WebPPictureFree(&picture);
    }
    return file;
}

void Libwebp(benchmark::State& state, TKind kind)
{
    // Fetched ahead of the loop so that the encoding on first use stays out of the timing.
    const std::vector<uint8_t>& file = FileOf(kind);
    for (auto _ : state) {
        int w = 0, h = 0;
        // Four bytes a pixel with alpha, three without; libwebp allocates the block, hence
        // WebPFree.
        uint8_t* pixels = kind.Alpha ? WebPDecodeBGRA(file.data(), file.size(), &w, &h)
                                     : WebPDecodeBGR(file.data(), file.size(), &w, &h);
        benchmark::DoNotOptimize(pixels);
        WebPFree(pixels);
    }
}

void Load(benchmark::State& state, TKind kind)
{
    LoadEachTime<TWebPImage>(state, FileOf(kind));
}

// The load and the per-pixel blend onto a buffer of the picture's size (a Draw at its own size).
void FirstPaint(benchmark::State& state, TKind kind)
{
    const std::vector<uint8_t>& file = FileOf(kind);
    // 1280 * 800 * 4 = 4,096,000 bytes, filled once and not reset between iterations.
    std::vector<uint8_t> buffer(size_t(kWidth) * kHeight * 4, 0x40);
    for (auto _ : state) {
        TWebPImage image;
        TBufferStream stream(file.data(), file.size());
        image.LoadFromStream(stream);
        BlendPicture(*static_cast<const TPNGObject*>(image.Picture()), buffer.data(), kWidth, kHeight);
        benchmark::DoNotOptimize(buffer.data());
    }
}

} // namespace

int main(int argc, char** argv)
{
    for (const TKind& kind : kKinds) {
        benchmark::RegisterBenchmark((std::string("libwebp/") + kind.Name).c_str(), Libwebp, kind)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("load/") + kind.Name).c_str(), Load, kind)
            ->Unit(benchmark::kMillisecond);
        // Opaque kinds get no first paint run, so their table rows end after the load overhead.
        if (kind.Alpha)
            benchmark::RegisterBenchmark((std::string("firstpaint/") + kind.Name).c_str(), FirstPaint, kind)
                ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    TOverheadReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-16s %10s %10s %9s %12s %9s\n", "kind (1280x800)", "libwebp", "load", "overhead", "first paint",
        "overhead");
    for (const TKind& kind : kKinds) {
        // A run left out by a benchmark filter has no entry; operator[] then yields 0 and the row
        // is skipped, which also avoids dividing by zero.
        const double base = reporter.times[std::string("libwebp/") + kind.Name];
        const double load = reporter.times[std::string("load/") + kind.Name];
        if (base <= 0 || load <= 0)
            continue;
        // Overhead is the extra over libwebp: 12 against a base of 10 prints 20.0%.
        std::printf("%-16s %10.2f %10.2f %8.1f%%", kind.Name, base, load, (load / base - 1) * 100);
        const auto paint = reporter.times.find(std::string("firstpaint/") + kind.Name);
        // FirstPaint loads the picture as well, so this overhead covers load and blend together.
        if (paint != reporter.times.end() && paint->second > 0)
            std::printf(" %12.2f %8.1f%%", paint->second, (paint->second / base - 1) * 100);
        std::printf("\n");
    }
    return 0;
}
