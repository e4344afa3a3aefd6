/*
 * Times DitherToCube over a generated indexed picture and, as a baseline, a row-by-row copy of the
 * same kind of indices. Both benchmarks build a square picture with MakePicture before their timed
 * loop and count one item per pixel, so their rates can be set side by side. The picture comes
 * from a fixed seed, so separate runs work on the same data.
 */
#include "gif/GIFDither.h"
#include <benchmark/benchmark.h>
#include <cstring>

namespace {

struct TPicture {
    int32_t Width, Height;
    std::vector<uint8_t> Indices;
    std::vector<uint8_t> Colors;
};

// A frame with smooth runs and noise over a 256-entry table of unrelated colours.
TPicture MakePicture(int32_t width, int32_t height)
{
    TPicture picture { width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height), {} };
    // The upper half of the state is handed out because the low bits of such a generator repeat
    // after short periods, and the callers keep just the lowest bits.
    uint32_t state = 1;
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        return state >> 16;
    };
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            picture.Indices[static_cast<size_t>(y) * width + x]
                = static_cast<uint8_t>((next() & 7) == 0 ? next() : (x / 3 + y / 2));
    for (int i = 0; i < 256 * 3; ++i)
        picture.Colors.push_back(static_cast<uint8_t>(next()));
    return picture;
}

void BM_DitherToCube(benchmark::State& state)
{
    const TPicture picture = MakePicture(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(0)));
    // The source is built from raw pointers into picture, which therefore has to outlive the loop.
    // A second argument of 0 sets the last field to -1, a nonzero one to 7.
    const TDitherSource source { picture.Indices.data(), picture.Width, picture.Height, picture.Colors.data(), 256,
        state.range(1) ? 7 : -1 };
    for (auto _ : state)
        benchmark::DoNotOptimize(DitherToCube(source));
    state.SetItemsProcessed(state.iterations() * picture.Indices.size());
}

void BM_CopyIndices(benchmark::State& state)
{
    const TPicture picture = MakePicture(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(0)));
    std::vector<uint8_t> out(picture.Indices.size());
    for (auto _ : state) {
        for (int32_t y = 0; y < picture.Height; ++y)
            std::memcpy(out.data() + static_cast<size_t>(y) * picture.Width,
                picture.Indices.data() + static_cast<size_t>(y) * picture.Width, picture.Width);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * picture.Indices.size());
}

} // namespace

BENCHMARK(BM_DitherToCube)->Args({ 64, 0 })->Args({ 512, 0 })->Args({ 512, 1 });
BENCHMARK(BM_CopyIndices)->Arg(512);
BENCHMARK_MAIN();
