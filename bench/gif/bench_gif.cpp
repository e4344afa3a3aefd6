// This reader against giflib (DGifSlurp) and stb_image on the GIF benchmark corpus: the first frame
// and all frames of every file of a group, from memory. Prints the ratios at the end.
#include "gif/GIFImage.h"
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gif_lib.h>
#include <map>
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_GIF
#include <stb/stb_image.h>

namespace fs = std::filesystem;

namespace {

struct TFile {
    std::string Name;
    std::vector<uint8_t> Bytes;
    size_t FirstFrameEnd = 0; // the bytes up to the end of frame 0's image data
};

// The registered benchmarks keep pointers to the vectors in this map. Map nodes do not move when
// further groups are added, so those pointers stay valid; a container that relocates its elements
// would break them.
std::map<std::string, std::vector<TFile>>& Groups()
{
    static std::map<std::string, std::vector<TFile>> groups;
    return groups;
}

// Where frame 0's image data ends: header, global table, then blocks up to the first image.
size_t FirstFrameEnd(const std::vector<uint8_t>& b)
{
    // A GIF opens with a 6-byte signature and a 7-byte screen descriptor, whose packed flags are
    // byte 10.
    size_t at = 13;
    if (b.size() < at)
        return b.size();
    // The low three bits give the table size as a power of two, three bytes an entry: a value of 7
    // means 3 << 8 = 768 bytes for 256 colours.
    if (b[10] & 0x80)
        at += 3u << ((b[10] & 7) + 1);
    // Each sub-block is a length byte and that many data bytes, and a zero length ends the chain.
    // For 02 AA BB 00 the loop moves 3 bytes and the last step passes the zero, 4 in all. On
    // truncated data the position can land beyond the end, which is why the result is clamped.
    auto skipSubBlocks = [&] {
        while (at < b.size() && b[at] != 0)
            at += b[at] + 1u;
        ++at;
    };
    while (at < b.size()) {
        if (b[at] == 0x21) {
            // Passes the introducer and the label; what follows in an extension is a chain of
            // sub-blocks.
            at += 2;
            skipSubBlocks();
        } else if (b[at] == 0x2C) {
            // An image descriptor takes 10 bytes with its separator, and its last byte holds the
            // flags of the local colour table.
            if (at + 10 > b.size())
                return b.size();
            const uint8_t packed = b[at + 9];
            at += 10;
            if (packed & 0x80)
                at += 3u << ((packed & 7) + 1);
            ++at; // minimum code size
            skipSubBlocks();
            return std::min(at, b.size());
        } else {
            // A trailer or an unknown byte before any image leaves nothing to cut at, so the whole
            // size is returned.
            break;
        }
    }
    return b.size();
}

// A read cursor over bytes owned by the TFile; giflib carries its address in UserData, so it must
// live until the GIF is closed.
struct TMemoryInput {
    const uint8_t* Data;
    size_t Size;
    size_t At = 0;
};

// The read callback for giflib. The count is cut to what is left, so at the end of the data it
// returns a short count or 0, which giflib takes as a failed read.
int ReadMemory(GifFileType* gif, GifByteType* out, int count)
{
    auto* input = static_cast<TMemoryInput*>(gif->UserData);
    const size_t n = std::min<size_t>(static_cast<size_t>(count), input->Size - input->At);
    std::memcpy(out, input->Data + input->At, n);
    input->At += n;
    return static_cast<int>(n);
}

// For the first frame alone the stream is cut at FirstFrameEnd, so the reader meets the end of the
// data right after frame 0 and cannot spend time on later frames.
int64_t ThisReader(const TFile& file, bool firstOnly)
{
    TBufferStream stream(file.Bytes.data(), firstOnly ? file.FirstFrameEnd : file.Bytes.size());
    TGIFImage image;
    image.LoadFromStream(stream);
    int64_t pixels = 0;
    for (int i = 0; i < image.FrameCount(); ++i)
        pixels += image.Frame(i)->IndexCount;
    return pixels;
}

int64_t GiflibAll(const TFile& file)
{
    TMemoryInput input { file.Bytes.data(), file.Bytes.size() };
    int error = 0;
    GifFileType* gif = DGifOpen(&input, ReadMemory, &error);
    if (!gif)
        return 0;
    int64_t pixels = 0;
    // Counts the area of each frame's own rectangle, which may be smaller than the screen. A
    // failed slurp counts 0 pixels, but the file is still closed below.
    if (DGifSlurp(gif) == GIF_OK)
        for (int i = 0; i < gif->ImageCount; ++i)
            pixels += static_cast<int64_t>(gif->SavedImages[i].ImageDesc.Width) * gif->SavedImages[i].ImageDesc.Height;
    DGifCloseFile(gif, &error);
    return pixels;
}

// Walks the records by hand and stops after one image, since DGifSlurp would decode the whole
// file.
int64_t GiflibFirst(const TFile& file)
{
    TMemoryInput input { file.Bytes.data(), file.Bytes.size() };
    int error = 0;
    GifFileType* gif = DGifOpen(&input, ReadMemory, &error);
    if (!gif)
        return 0;
    int64_t pixels = 0;
    GifRecordType type;
    while (DGifGetRecordType(gif, &type) == GIF_OK && type != TERMINATE_RECORD_TYPE) {
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif, &code, &block) != GIF_OK)
                break;
            // Drains the sub-blocks of the extension up to the null block that ends it; the next
            // record type can be read only from that point.
            while (block && DGifGetExtensionNext(gif, &block) == GIF_OK) { }
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE || DGifGetImageDesc(gif) != GIF_OK)
            break;
        const int w = gif->Image.Width;
        const int h = gif->Image.Height;
        std::vector<GifPixelType> raster(static_cast<size_t>(w) * h);
        for (int y = 0; y < h; ++y)
            if (DGifGetLine(gif, raster.data() + static_cast<size_t>(y) * w, w) != GIF_OK)
                break;
        pixels = static_cast<int64_t>(w) * h;
        benchmark::DoNotOptimize(raster.data());
        break;
    }
    DGifCloseFile(gif, &error);
    return pixels;
}

// stb_image expands the colour table into RGBA pixels while giflib leaves indices, so the two do
// different amounts of work per pixel.
int64_t StbFirst(const TFile& file)
{
    int w = 0, h = 0, n = 0;
    stbi_uc* pixels = stbi_load_from_memory(file.Bytes.data(), static_cast<int>(file.Bytes.size()), &w, &h, &n, 0);
    stbi_image_free(pixels);
    return static_cast<int64_t>(w) * h;
}

// Each frame comes back as a full canvas, so frames are counted at screen size even where the file
// stores a smaller rectangle. The delays are a second allocation that the caller has to free.
int64_t StbAll(const TFile& file)
{
    int w = 0, h = 0, frames = 0, n = 0;
    int* delays = nullptr;
    stbi_uc* pixels = stbi_load_gif_from_memory(
        file.Bytes.data(), static_cast<int>(file.Bytes.size()), &delays, &w, &h, &frames, &n, 0);
    stbi_image_free(pixels);
    stbi_image_free(delays);
    return static_cast<int64_t>(w) * h * frames;
}

using TDecoder = int64_t (*)(const TFile&);

// One iteration decodes every file of the group, so the reported time is per group. The byte count
// takes whole files, also for decoders that stop after the first frame.
void RunGroup(benchmark::State& state, const std::vector<TFile>* files, TDecoder decode)
{
    int64_t pixels = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        for (const TFile& file : *files) {
            benchmark::DoNotOptimize(pixels += decode(file));
            bytes += static_cast<int64_t>(file.Bytes.size());
        }
    }
    state.SetItemsProcessed(pixels);
    state.SetBytesProcessed(bytes);
}

// Collects the timings so the ratios can be printed after the table.
class TRatioReporter : public benchmark::ConsoleReporter {
public:
    TRatioReporter()
        : ConsoleReporter(OO_Tabular)
    {
    }
    // Stores CPU time per iteration under the full benchmark name. When a name is reported again,
    // as with repetitions, the later time replaces the earlier one.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            Times[run.benchmark_name()] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> Times;
};

int Run(int argc, char** argv)
{
    const char* cache = std::getenv("DT2VIS_CACHE");
    const fs::path corpus = cache
        ? fs::path(cache) / "bench-corpus"
        : fs::path(std::getenv("HOME") ? std::getenv("HOME") : ".") / ".cache/dt2vis/bench-corpus";
    for (const char* group : { "gif-anim", "gif-still", "gif-photo" }) {
        if (!fs::is_directory(corpus / group))
            continue;
        // This creates the entry even when the folder holds no GIF, so the check for an empty map
        // below catches only the case where none of the group folders exists.
        auto& files = Groups()[group];
        for (const auto& entry : fs::directory_iterator(corpus / group)) {
            if (entry.path().extension() != ".gif")
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            TFile file { entry.path().filename().string(),
                std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}) };
            // Worked out once at load time, so the scan is not part of any timing.
            file.FirstFrameEnd = FirstFrameEnd(file.Bytes);
            files.push_back(std::move(file));
        }
    }
    if (Groups().empty()) {
        std::fprintf(stderr, "bench_gif: no corpus in %s (run tools/bootstrap.sh --bench)\n", corpus.c_str());
        return 1;
    }
    const std::pair<const char*, TDecoder> first[] = { { "this", [](const TFile& f) { return ThisReader(f, true); } },
        { "giflib", GiflibFirst }, { "stb_image", StbFirst } };
    const std::pair<const char*, TDecoder> all[] = { { "this", [](const TFile& f) { return ThisReader(f, false); } },
        { "giflib", GiflibAll }, { "stb_image", StbAll } };
    for (auto& [group, files] : Groups()) {
        // Names such as gif-anim/first/giflib are also the keys by which the ratio table finds the
        // times, so both places must build them alike.
        for (auto [name, decode] : first)
            benchmark::RegisterBenchmark((group + "/first/" + name).c_str(), RunGroup, &files, decode)
                ->Unit(benchmark::kMillisecond);
        for (auto [name, decode] : all)
            benchmark::RegisterBenchmark((group + "/all/" + name).c_str(), RunGroup, &files, decode)
                ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    TRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nSpeed of this reader relative to the others, by CPU time (> 1: this reader is faster)\n");
    std::printf("%-24s %10s %10s\n", "", "giflib", "stb_image");
    for (auto& [group, files] : Groups())
        for (const char* mode : { "first", "all" }) {
            const std::string base = group + "/" + mode + "/";
            auto& t = reporter.Times;
            // A benchmark filter can leave this reader out of a group, and then there is no time
            // to divide by. Otherwise 30 ms for giflib against 20 ms here prints as 1.50x.
            if (!t.count(base + "this"))
                continue;
            std::printf("%-24s %9.2fx %9.2fx\n", (group + " " + mode).c_str(), t[base + "giflib"] / t[base + "this"],
                t[base + "stb_image"] / t[base + "this"]);
        }
    benchmark::Shutdown();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // A file that vanishes or cannot be read ends the run with one line, not an uncaught exception.
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_gif: %s\n", e.what());
        return 1;
    }
}
