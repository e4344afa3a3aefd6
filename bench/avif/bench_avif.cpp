// TAVIFImage's load against libavif's own decode (what avifdec does before it writes a file: the
// AV1 decode through dav1d on one thread and the conversion to 8-bit blue, green, red (and alpha)
// rows) of the same pictures, in one run. Prints each kind's overhead beyond decoding at the end;
// --write FOLDER writes the pictures instead.
#include "avif/AVIFImage.h"
#include "bench/LoadOverhead.h"
#include "bench/PhotoDrawing.h"
#include "platform/Stream.h"
#include <algorithm>
#include <avif/avif.h>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Draws one 1280x800 picture per entry of a fixed table, encodes it to AVIF in memory, and times
// two ways of decoding those bytes. FileOf is the common source: both benchmarks, the closing
// table and the --write branch take their files from it, so they work on the same encoder
// settings. The benchmarks are registered in pairs, "libavif/" and "load/" plus the kind's name,
// and main finds their times in the reporter under the same strings once the run is over.
constexpr int kWidth = 1280, kHeight = 800;

struct TKind {
    // Serves as cache key in FileOf, as file name and as part of the benchmark names, so it has to
    // be unique in the table.
    const char* Name;
    uint32_t Depth;
    avifPixelFormat Format;
    bool Alpha;
    bool Lossless;
};
constexpr TKind kKinds[] = {
    { "8bit-420", 8, AVIF_PIXEL_FORMAT_YUV420, false, false },
    { "10bit-420", 10, AVIF_PIXEL_FORMAT_YUV420, false, false },
    { "8bit-444-alpha", 8, AVIF_PIXEL_FORMAT_YUV444, true, false },
    { "lossless", 8, AVIF_PIXEL_FORMAT_YUV444, false, true },
};

struct TEncoderDeleter {
    void operator()(avifEncoder* e) const { avifEncoderDestroy(e); }
};
struct TImageDeleter {
    void operator()(avifImage* i) const { avifImageDestroy(i); }
};
struct TDecoderDeleter {
    void operator()(avifDecoder* d) const { avifDecoderDestroy(d); }
};

// Encodes a kind on its first request and keeps the bytes for the life of the process. The
// returned reference stays valid when other kinds are added, because std::map does not move its
// elements. A failed encode leaves the entry empty, so the next call tries again.
const std::vector<uint8_t>& FileOf(const TKind& kind)
{
    static std::map<std::string, std::vector<uint8_t>> files;
    auto& file = files[kind.Name];
    if (!file.empty())
        return file;
    std::vector<uint8_t> rgba = PhotoDrawing(kWidth, kHeight, kind.Alpha);
    std::unique_ptr<avifImage, TImageDeleter> image(avifImageCreate(kWidth, kHeight, kind.Depth, kind.Format));
    // The identity matrix stores the colour channels as planes without a YUV conversion, whose
    // rounding would lose bits before the encoder even ran. It needs 4:4:4, which the lossless
    // entry has.
    if (kind.Lossless)
        image->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_IDENTITY;
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, image.get());
    rgb.depth = 8;
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    rgb.pixels = rgba.data();
    rgb.rowBytes = kWidth * 4;
    // The drawing has four channels even when opaque; this keeps its constant 255 alpha from
    // becoming an alpha plane.
    rgb.ignoreAlpha = !kind.Alpha;
    avifImageRGBToYUV(image.get(), &rgb);
    std::unique_ptr<avifEncoder, TEncoderDeleter> encoder(avifEncoderCreate());
    encoder->speed = 8;
    encoder->maxThreads = 8;
    const int quantizer = kind.Lossless ? AVIF_QUANTIZER_LOSSLESS : 24;
    // Equal limits pin the quantizer, so the encoder has no range to choose from. Lower is finer:
    // alpha at 10 is kept closer than colour at 24.
    encoder->minQuantizer = encoder->maxQuantizer = quantizer;
    encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = kind.Lossless ? quantizer : 10;
    avifRWData output = AVIF_DATA_EMPTY;
    if (avifEncoderWrite(encoder.get(), image.get(), &output) == AVIF_RESULT_OK)
        file.assign(output.data, output.data + output.size);
    // The bytes were copied into the cache, and libavif's buffer is released whether or not the
    // write succeeded.
    avifRWDataFree(&output);
    return file;
}

void Libavif(benchmark::State& state, TKind kind)
{
    // Fetched before the timed loop, so that drawing and encoding stay out of the measurement.
    const std::vector<uint8_t>& file = FileOf(kind);
    // Sized for four bytes a pixel, which also holds the three-byte rows of opaque kinds, and
    // reused by every iteration.
    std::vector<uint8_t> rows(size_t(kWidth) * kHeight * 4);
    for (auto _ : state) {
        std::unique_ptr<avifDecoder, TDecoderDeleter> decoder(avifDecoderCreate());
        decoder->maxThreads = 1;
        decoder->codecChoice = AVIF_CODEC_CHOICE_DAV1D;
        avifImage* image = avifImageCreateEmpty();
        if (avifDecoderReadMemory(decoder.get(), image, file.data(), file.size()) != AVIF_RESULT_OK)
            state.SkipWithError("libavif refused the file");
        avifRGBImage rgb;
        avifRGBImageSetDefaults(&rgb, image);
        rgb.depth = 8;
        rgb.format = kind.Alpha ? AVIF_RGB_FORMAT_BGRA : AVIF_RGB_FORMAT_BGR;
        rgb.pixels = rows.data();
        rgb.rowBytes = kWidth * (kind.Alpha ? 4 : 3);
        avifImageYUVToRGB(image, &rgb);
        benchmark::DoNotOptimize(rows.data());
        avifImageDestroy(image);
    }
}

void Load(benchmark::State& state, TKind kind)
{
    LoadEachTime<TAVIFImage>(state, FileOf(kind));
}

} // namespace

int main(int argc, char** argv)
{
    // --write FOLDER: the pictures as files, for avif_load_timing under Wine.
    if (argc == 3 && std::string(argv[1]) == "--write") {
        std::filesystem::create_directories(argv[2]);
        for (const TKind& kind : kKinds) {
            const std::vector<uint8_t>& file = FileOf(kind);
            const std::string name = std::string(argv[2]) + "/" + kind.Name + ".avif";
            FILE* out = std::fopen(name.c_str(), "wb");
            if (!out) {
                std::fprintf(stderr, "bench_avif: cannot write %s\n", name.c_str());
                return 1;
            }
            std::fwrite(file.data(), 1, file.size(), out);
            std::fclose(out);
        }
        return 0;
    }
    for (const TKind& kind : kKinds) {
        benchmark::RegisterBenchmark((std::string("libavif/") + kind.Name).c_str(), Libavif, kind)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("load/") + kind.Name).c_str(), Load, kind)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    TOverheadReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-16s %10s %10s %9s %10s\n", "kind (1280x800)", "libavif", "load", "overhead", "file (KB)");
    for (const TKind& kind : kKinds) {
        // A benchmark that did not run, for example one filtered out on the command line, has no
        // entry; operator[] then gives 0 and the kind is skipped below, which also avoids dividing
        // by zero.
        const double base = reporter.times[std::string("libavif/") + kind.Name];
        const double load = reporter.times[std::string("load/") + kind.Name];
        if (base <= 0 || load <= 0)
            continue;
        // Both times are in milliseconds, the unit set at registration. With 10 for libavif and 12
        // for the load, the overhead is (12 / 10 - 1) * 100 = 20%.
        std::printf("%-16s %10.2f %10.2f %8.1f%% %10.1f\n", kind.Name, base, load, (load / base - 1) * 100,
            FileOf(kind).size() / 1024.0);
    }
    return 0;
}
