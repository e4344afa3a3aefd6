// How long this reader takes to load each AVIF file given, from memory, against libavif's own
// decode of it as avifdec does it (dav1d on one thread, then 8-bit blue, green, red rows, with
// alpha when there is some): built for Windows and run under Wine, where the DLL's libavif and
// dav1d (32-bit, without libyuv) do the work. Median of seven of each; one line per file.
//
//   avif_load_timing FILE...
// (bench_avif --write FOLDER writes the benchmark's pictures.)
#include "avif/AVIFImage.h"
#include "platform/Stream.h"
#include <algorithm>
#include <avif/avif.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

double Milliseconds()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void LibavifDecode(const std::vector<uint8_t>& file)
{
    avifDecoder* decoder = avifDecoderCreate();
    decoder->maxThreads = 1;
    decoder->codecChoice = AVIF_CODEC_CHOICE_DAV1D;
    avifImage* image = avifImageCreateEmpty();
    if (avifDecoderReadMemory(decoder, image, file.data(), file.size()) == AVIF_RESULT_OK) {
        avifRGBImage rgb;
        avifRGBImageSetDefaults(&rgb, image);
        rgb.depth = 8;
        rgb.format = image->alphaPlane ? AVIF_RGB_FORMAT_BGRA : AVIF_RGB_FORMAT_BGR;
        avifRGBImageAllocatePixels(&rgb);
        avifImageYUVToRGB(image, &rgb);
        avifRGBImageFreePixels(&rgb);
    }
    avifImageDestroy(image);
    avifDecoderDestroy(decoder);
}

template <typename Work> double Median(Work work)
{
    std::vector<double> times;
    for (int run = 0; run < 7; ++run) {
        const double start = Milliseconds();
        work();
        times.push_back(Milliseconds() - start);
    }
    std::sort(times.begin(), times.end());
    return times[3];
}

} // namespace

int main(int argc, char** argv)
{
    std::printf("%-40s %10s %10s %9s\n", "file", "libavif", "load", "overhead");
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "avif_load_timing: cannot read %s\n", argv[i]);
            return 1;
        }
        const std::vector<uint8_t> file { std::istreambuf_iterator<char>(in), {} };
        const double libavif = Median([&] { LibavifDecode(file); });
        const double load = Median([&] {
            TAVIFImage image;
            TBufferStream stream(file.data(), file.size());
            image.LoadFromStream(stream);
        });
        std::printf("%-40s %10.2f %10.2f %8.1f%%\n", argv[i], libavif, load, (load / libavif - 1) * 100);
    }
    return 0;
}
