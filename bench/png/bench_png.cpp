// Decoding speed of this reader against libpng, libspng and stb_image on the benchmark corpus, with
// zlib inflating the same image data alone as the floor of any streaming decoder, and libdeflate
// inflating it in one call beside it.
//   bench_png [Google Benchmark flags]     the timed run, CPU-time ratios to libpng and the floor
//   bench_png --once DECODER GROUP         decodes each file of a group once (for callgrind)
//   bench_png --peak FILE                  peak memory of one decode by this reader
#include "png/pngdecode.h"
#include "png/pngimage.h"
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <libdeflate.h>
#include <map>
#include <png.h>
#include <spng.h>
#include <stb/stb_image.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

struct TCorpusFile {
    std::string Name;
    Bytes Data;
    Bytes ImageData; // the IDAT payloads joined
    size_t RawSize = 0; // inflated size of the image data
    size_t FilteredSize = 0; // the size of the filtered rows, as the header gives it
};

fs::path CorpusFolder()
{
    if (const char* cache = std::getenv("DT2VIS_CACHE"))
        return fs::path(cache) / "bench-corpus";
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : ".") / ".cache" / "dt2vis" / "bench-corpus";
}

Bytes ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    Bytes data(fs::file_size(path));
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return data;
}

Bytes JoinedImageData(const Bytes& file)
{
    Bytes out;
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t length = uint32_t(file[at]) << 24 | file[at + 1] << 16 | file[at + 2] << 8 | file[at + 3];
        if (std::memcmp(&file[at + 4], "IDAT", 4) == 0)
            out.insert(out.end(), file.begin() + at + 8, file.begin() + at + 8 + length);
        at += 12 + size_t(length);
    }
    return out;
}

// The filtered rows' size by the header (each Adam7 pass's rows for an interlaced picture).
size_t FilteredSize(const Bytes& file)
{
    if (file.size() < 33)
        return 0;
    const auto big32
        = [&](size_t at) { return uint32_t(file[at]) << 24 | file[at + 1] << 16 | file[at + 2] << 8 | file[at + 3]; };
    const uint32_t width = big32(16), height = big32(20);
    const uint8_t depth = file[24], colorType = file[25], interlace = file[28];
    constexpr uint32_t firstRow[7] = { 0, 0, 4, 0, 2, 0, 1 }, firstColumn[7] = { 0, 4, 0, 2, 0, 1, 0 };
    constexpr uint32_t rowStep[7] = { 8, 8, 8, 4, 4, 2, 2 }, columnStep[7] = { 8, 8, 4, 4, 2, 2, 1 };
    if (interlace == 0)
        return size_t(height) * (size_t(FilteredRowSize(colorType, depth, width)) + 1);
    size_t total = 0;
    for (int pass = 0; pass < 7; ++pass) {
        if (width <= firstColumn[pass] || height <= firstRow[pass])
            continue;
        const uint32_t w = (width - firstColumn[pass] + columnStep[pass] - 1) / columnStep[pass];
        const uint32_t h = (height - firstRow[pass] + rowStep[pass] - 1) / rowStep[pass];
        total += size_t(h) * (size_t(FilteredRowSize(colorType, depth, w)) + 1);
    }
    return total;
}

size_t InflatedSize(const Bytes& data)
{
    z_stream z {};
    inflateInit(&z);
    Bytes out(1 << 16);
    size_t total = 0;
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    int result = Z_OK;
    while (result == Z_OK) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        result = inflate(&z, Z_NO_FLUSH);
        total += out.size() - z.avail_out;
    }
    inflateEnd(&z);
    return total;
}

// libdeflate inflating the same joined image data in one call into a block of the filtered rows'
// size, its adler32 check included: what a one-shot inflate takes before anything is unfiltered.
libdeflate_result InflateWithLibdeflate(const TCorpusFile& file)
{
    static Bytes rows;
    if (rows.size() < file.FilteredSize)
        rows.resize(file.FilteredSize);
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    const libdeflate_result result = libdeflate_zlib_decompress(
        decompressor, file.ImageData.data(), file.ImageData.size(), rows.data(), file.FilteredSize, nullptr);
    benchmark::DoNotOptimize(rows.data());
    libdeflate_free_decompressor(decompressor);
    return result;
}

void LibdeflateOnly(const TCorpusFile& file)
{
    benchmark::DoNotOptimize(InflateWithLibdeflate(file));
}

std::map<std::string, std::vector<TCorpusFile>>& Groups()
{
    static std::map<std::string, std::vector<TCorpusFile>> groups;
    return groups;
}

// Reads the corpus (one group, or all when only is empty); the raw sizes are needed for timing only.
void LoadCorpus(const std::string& only = {}, bool measure = true)
{
    const fs::path root = CorpusFolder();
    if (!fs::is_directory(root))
        return;
    for (const auto& group : fs::directory_iterator(root)) {
        const std::string name = group.path().filename().string();
        if (!group.is_directory() || (name.rfind("png-", 0) != 0 && name != "pngsuite")
            || (!only.empty() && name != only))
            continue;
        std::vector<fs::path> paths;
        for (const auto& entry : fs::directory_iterator(group.path()))
            if (entry.path().extension() == ".png")
                paths.push_back(entry.path());
        std::sort(paths.begin(), paths.end());
        for (const fs::path& path : paths) {
            TCorpusFile file;
            file.Name = path.filename().string();
            file.Data = ReadFile(path);
            file.ImageData = JoinedImageData(file.Data);
            file.FilteredSize = FilteredSize(file.Data);
            if (measure) {
                file.RawSize = InflatedSize(file.ImageData);
                // The libdeflate row means something only where libdeflate takes the data.
                if (InflateWithLibdeflate(file) != LIBDEFLATE_SUCCESS)
                    std::fprintf(stderr, "bench_png: libdeflate refuses the image data of %s\n", file.Name.c_str());
            }
            Groups()[name].push_back(std::move(file));
        }
    }
}

// ---- the decoders, each decoding a whole file from memory ----

void DecodeOurs(const TCorpusFile& file)
{
    TPNGObject picture;
    TBufferStream stream(file.Data.data(), file.Data.size());
    picture.LoadFromStream(stream);
    benchmark::DoNotOptimize(picture.HeaderChunk().Pixels());
}

struct TMemoryReader {
    const Bytes* Data;
    size_t Position = 0;
};

void DecodeLibpng(const TCorpusFile& file)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    TMemoryReader reader { &file.Data, 8 };
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return;
    }
    png_set_sig_bytes(png, 8);
    png_set_read_fn(png, &reader, [](png_structp p, png_bytep out, png_size_t n) {
        auto* r = static_cast<TMemoryReader*>(png_get_io_ptr(p));
        if (r->Position + n > r->Data->size())
            png_error(p, "end of data");
        std::memcpy(out, r->Data->data() + r->Position, n);
        r->Position += n;
    });
    png_read_info(png, info);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    const uint32_t height = png_get_image_height(png, info);
    Bytes pixels(rowBytes * height);
    std::vector<png_bytep> rows(height);
    for (uint32_t y = 0; y < height; ++y)
        rows[y] = pixels.data() + rowBytes * y;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    benchmark::DoNotOptimize(pixels.data());
    png_destroy_read_struct(&png, &info, nullptr);
}

void DecodeSpng(const TCorpusFile& file)
{
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, file.Data.data(), file.Data.size());
    size_t size = 0;
    if (spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size) == 0) {
        Bytes pixels(size);
        spng_decode_image(ctx, pixels.data(), size, SPNG_FMT_PNG, 0);
        benchmark::DoNotOptimize(pixels.data());
    }
    spng_ctx_free(ctx);
}

void DecodeStb(const TCorpusFile& file)
{
    int w = 0, h = 0, n = 0;
    stbi_uc* pixels = stbi_load_from_memory(file.Data.data(), static_cast<int>(file.Data.size()), &w, &h, &n, 0);
    benchmark::DoNotOptimize(pixels);
    stbi_image_free(pixels);
}

// The floor: zlib inflating the file's image data, streaming through a window as a row decoder
// would, with nothing done to the bytes.
void InflateOnly(const TCorpusFile& file)
{
    static Bytes window(1 << 16);
    z_stream z {};
    inflateInit(&z);
    z.next_in = const_cast<Bytef*>(file.ImageData.data());
    z.avail_in = static_cast<uInt>(file.ImageData.size());
    int result = Z_OK;
    while (result == Z_OK) {
        z.next_out = window.data();
        z.avail_out = static_cast<uInt>(window.size());
        result = inflate(&z, Z_NO_FLUSH);
    }
    benchmark::DoNotOptimize(window.data());
    inflateEnd(&z);
}

using TDecoder = void (*)(const TCorpusFile&);
const std::pair<const char*, TDecoder> Decoders[]
    = { { "dt2vis", &DecodeOurs }, { "libpng", &DecodeLibpng }, { "libspng", &DecodeSpng }, { "stb_image", &DecodeStb },
          { "inflate", &InflateOnly }, { "libdeflate", &LibdeflateOnly } };

void RunGroup(benchmark::State& state, TDecoder decoder, const std::vector<TCorpusFile>* files)
{
    size_t raw = 0;
    for (const TCorpusFile& f : *files)
        raw += f.RawSize;
    for (auto _ : state)
        for (const TCorpusFile& f : *files)
            decoder(f);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw));
}

// Records each run's time per iteration, then prints the ratios to libpng and to the floor.
class TRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // With --benchmark_repetitions the median stands for the run. CPU time, not wall time: on a
        // shared machine a pinned run still loses the core now and then, and that is not decoding.
        for (const Run& run : runs) {
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                m_medians[name] = run.GetAdjustedCPUTime();
            else if (run.run_type == Run::RT_Iteration)
                m_times[name] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const auto& [name, median] : m_medians)
            m_times[name] = median;
        std::printf("\n%-12s %-10s %12s %10s %10s\n", "group", "decoder", "CPU (ms)", "÷ libpng", "÷ inflate");
        for (const auto& [group, files] : Groups()) {
            const double libpng = m_times["png/" + group + "/libpng"];
            const double floor = m_times["png/" + group + "/inflate"];
            for (const auto& [name, decoder] : Decoders) {
                const double t = m_times["png/" + group + "/" + name];
                std::printf("%-12s %-10s %12.3f %10.3f %10.3f\n", group.c_str(), name, t, t / libpng, t / floor);
            }
        }
    }

private:
    std::map<std::string, double> m_times;
    std::map<std::string, double> m_medians;
};

int DecodeOnce(const std::string& decoderName, const std::string& group)
{
    for (const auto& [name, decoder] : Decoders)
        if (decoderName == name) {
            for (const TCorpusFile& f : Groups()[group])
                decoder(f);
            return 0;
        }
    if (decoderName == "none")
        return 0;
    std::fprintf(stderr, "unknown decoder %s\n", decoderName.c_str());
    return 1;
}

long PeakKilobytes()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Decodes one file in a child process and reports how far its peak memory rose above what it had
// before, next to the size of the picture itself.
int PeakMemory(const fs::path& path)
{
    TCorpusFile file;
    file.Name = path.filename().string();
    file.Data = ReadFile(path);
    const pid_t child = fork();
    if (child == 0) {
        const long before = PeakKilobytes();
        TPNGObject picture;
        TBufferStream stream(file.Data.data(), file.Data.size());
        try {
            picture.LoadFromStream(stream);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench_png: %s: %s\n", file.Name.c_str(), e.what());
            _exit(1);
        }
        const TChunkIHDR& header = picture.HeaderChunk();
        const double pictureBytes = double(header.DibRowSize) * header.Height
            + (header.AlphaPlane() ? double(header.Width) * header.Height : 0.0);
        const long after = PeakKilobytes();
        std::printf("%s: %ux%u, peak memory rose by %.1f KiB; the picture itself holds %.1f KiB; decoding took "
                    "%.1f KiB beyond it\n",
            file.Name.c_str(), header.Width, header.Height, double(after - before), pictureBytes / 1024,
            double(after - before) - pictureBytes / 1024);
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int Run(int argc, char** argv)
{
    PNGModuleInitialize();
    if (argc == 3 && std::strcmp(argv[1], "--peak") == 0) {
        if (!fs::is_regular_file(argv[2])) {
            std::fprintf(stderr, "bench_png: no file %s\n", argv[2]);
            return 1;
        }
        return PeakMemory(argv[2]);
    }
    const bool once = argc == 4 && std::strcmp(argv[1], "--once") == 0;
    LoadCorpus(once ? argv[3] : "", !once);
    if (Groups().empty()) {
        if (once && fs::is_directory(CorpusFolder()))
            std::fprintf(stderr, "bench_png: no group %s in %s\n", argv[3], CorpusFolder().c_str());
        else
            std::fprintf(
                stderr, "bench_png: no corpus in %s (run tools/bootstrap.sh --bench)\n", CorpusFolder().c_str());
        return 1;
    }
    if (once)
        return DecodeOnce(argv[2], argv[3]);
    for (const auto& [group, files] : Groups())
        for (const auto& [name, decoder] : Decoders)
            benchmark::RegisterBenchmark(("png/" + group + "/" + name).c_str(), &RunGroup, decoder, &files)
                ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    TRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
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
        std::fprintf(stderr, "bench_png: %s\n", e.what());
        return 1;
    }
}
