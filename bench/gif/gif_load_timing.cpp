// How long this reader takes to load each GIF given, from memory, and how many blocks it takes
// from the heap doing so: built for Windows and run under Wine, whose heap makes every small
// allocation dearer than a native one. Median of seven batches of loads; one line per file.
//
//   gif_load_timing FILE|FOLDER...
#include "gif/GIFImage.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <vector>

namespace {

// Atomic because the replaced operator new below can be entered from any thread.
std::atomic<uint64_t> Allocations { 0 };

// malloc may answer a request for 0 bytes with null, while operator new must return a distinct
// block, so at least one byte is asked for. Failure is thrown, as callers of operator new expect.
void* Allocate(size_t size)
{
    ++Allocations;
    if (void* block = std::malloc(size ? size : 1))
        return block;
    throw std::bad_alloc();
}

std::vector<uint8_t> ReadFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
}

struct TResult {
    double MsPerLoad = 0;
    uint64_t AllocationsPerLoad = 0;
    int Frames = 0;
};

// Loads the same bytes again and again: once to warm up, once to count allocations, then in
// growing batches to find a batch size, and last in seven timed batches of that size.
TResult Time(const std::vector<uint8_t>& bytes)
{
    TResult result;
    auto load = [&] {
        TGIFImage image;
        TBufferStream stream(bytes.data(), bytes.size());
        // A file that fails to load is still timed up to the exception, and the frame count is
        // whatever the image holds by then.
        try {
            image.LoadFromStream(stream);
        } catch (const Exception&) {
        }
        result.Frames = image.FrameCount();
    };
    using Clock = std::chrono::steady_clock;
    // The first load pays for anything set up once per process, which would otherwise be counted
    // as part of a load.
    load();
    const uint64_t before = Allocations.load();
    load();
    // Only blocks taken through operator new are counted; a direct malloc call does not pass
    // through the counter.
    result.AllocationsPerLoad = Allocations.load() - before;

    // Enough loads a batch for 20 ms.
    int perBatch = 1;
    // Doubles the batch until it lasts 20 ms: at 3 ms a load, batches of 1, 2 and 4 take 3, 6 and
    // 12 ms, and 8 take 24 ms and end the search. The cap of 65536 bounds it for very fast loads.
    for (;;) {
        const auto start = Clock::now();
        for (int i = 0; i < perBatch; ++i)
            load();
        if (Clock::now() - start >= std::chrono::milliseconds(20) || perBatch >= 1 << 16)
            break;
        perBatch *= 2;
    }
    std::vector<double> batches;
    for (int batch = 0; batch < 7; ++batch) {
        const auto start = Clock::now();
        for (int i = 0; i < perBatch; ++i)
            load();
        batches.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count() / perBatch);
    }
    // Puts the fourth smallest of seven in place, which is the median, without sorting the rest.
    std::nth_element(batches.begin(), batches.begin() + 3, batches.end());
    result.MsPerLoad = batches[3];
    return result;
}

} // namespace

// Replaces the global operators for the whole program. The array and sized forms are replaced too,
// so that each block from malloc goes back through free.
void* operator new(size_t size)
{
    return Allocate(size);
}
void* operator new[](size_t size)
{
    return Allocate(size);
}
void operator delete(void* block) noexcept
{
    std::free(block);
}
void operator delete[](void* block) noexcept
{
    std::free(block);
}
void operator delete(void* block, size_t) noexcept
{
    std::free(block);
}
void operator delete[](void* block, size_t) noexcept
{
    std::free(block);
}

int main(int argc, char** argv)
{
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path(argv[i]);
        std::error_code error;
        if (std::filesystem::is_directory(path, error)) {
            for (const auto& entry : std::filesystem::directory_iterator(path, error))
                if (entry.path().extension() == ".gif")
                    files.push_back(entry.path());
        } else if (std::filesystem::is_regular_file(path, error)) {
            files.push_back(path);
        } else {
            std::fprintf(stderr, "gif_load_timing: no such file or folder: %s\n", argv[i]);
            return 2;
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: gif_load_timing FILE|FOLDER...\n");
        return 2;
    }
    std::sort(files.begin(), files.end());
    double total = 0;
    uint64_t blocks = 0;
    std::printf("%-28s %7s %10s %12s\n", "file", "frames", "ms/load", "allocations");
    for (const auto& path : files) {
        const TResult result = Time(ReadFile(path));
        // The last line sums the medians of the files, so it stands for loading each file once.
        total += result.MsPerLoad;
        blocks += result.AllocationsPerLoad;
        std::printf("%-28s %7d %10.3f %12llu\n", path.filename().string().c_str(), result.Frames, result.MsPerLoad,
            static_cast<unsigned long long>(result.AllocationsPerLoad));
    }
    std::printf("%-28s %7s %10.3f %12llu\n", "all files", "", total, static_cast<unsigned long long>(blocks));
    return 0;
}
