#pragma once
// Every routine that has a 256-bit form, as the code calls it, for timing each form against the
// 128-bit one it would replace: the tier is capped to each in turn (ForceCpuTier), or the two
// row stores are called by name. Shared by the native Google Benchmark (bench_tiers) and the
// plain timer that runs under Wine (tier_timing), so both time the same work.
#include "platform/ContentHash.h"
#include "platform/CpuTier.h"
#include "platform/Resample.h"
#include "png/pngrows_x86.h"
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tierbench {

inline std::vector<uint8_t> Noise(size_t size, uint32_t seed = 1)
{
    std::vector<uint8_t> bytes(size);
    for (uint8_t& value : bytes) {
        seed = seed * 1664525u + 1013904223u;
        value = static_cast<uint8_t>(seed >> 24);
    }
    return bytes;
}

// A photo-like picture: smooth gradients with a little noise, and opaque, clear and partly
// transparent areas for the blend.
inline std::vector<uint8_t> Picture(int32_t width, int32_t height, int channels)
{
    std::vector<uint8_t> pixels(size_t(width) * height * channels);
    uint32_t seed = 7;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            uint8_t* p = &pixels[(size_t(y) * width + x) * channels];
            for (int c = 0; c < channels; ++c)
                p[c] = static_cast<uint8_t>((x * (c + 1) / 7 + y / 5 + (seed >> 29)) & 0xFF);
            if (channels == 4)
                p[3] = x < width / 3 ? 255 : x < 2 * width / 3 ? static_cast<uint8_t>(y * 255 / height) : 0;
        }
    return pixels;
}

struct TWorkload {
    std::string Name;
    // The two forms timed: the 128-bit one first.
    std::string Narrow;
    std::string Wide;
    // Runs the work once in the named form (0: 128-bit, 1: 256-bit); gives a value to keep.
    std::function<uint64_t(int form)> Run;
};

inline std::vector<TWorkload> Workloads()
{
    std::vector<TWorkload> list;
    // The opaque shrink: the horizontal pass is SSSE3 at both tiers, the vertical one is
    // DownToBytesSse2 or DownToBytesAvx2.
    for (const int channels : { 3, 4 }) {
        auto source = std::make_shared<std::vector<uint8_t>>(Picture(3840, 2160, channels));
        auto target = std::make_shared<std::vector<uint8_t>>(size_t(1280) * 720 * channels);
        list.push_back({ "shrink " + std::to_string(channels * 8) + "-bit 3840x2160 to 1280x720", "ssse3", "avx2",
            [source, target, channels](int form) -> uint64_t {
                ForceCpuTier(form ? TCpuTier::Avx2 : TCpuTier::Ssse3);
                ResamplePixels({ source->data(), 3840, 2160, 3840 * channels },
                    { target->data(), 1280, 720, 1280 * channels }, channels);
                ForceCpuTier(TCpuTier::Avx2);
                return (*target)[12345];
            } });
    }
    // The per-pixel-alpha blend, shrunk (premultiplying pass and resolve) and at its own size.
    {
        auto source = std::make_shared<std::vector<uint8_t>>(Picture(3840, 2160, 4));
        auto under = std::make_shared<std::vector<uint8_t>>(size_t(1280) * 720 * 3);
        list.push_back({ "blend RGBA 3840x2160 shrunk to 1280x720", "ssse3", "avx2", [source, under](int form) {
                            ForceCpuTier(form ? TCpuTier::Avx2 : TCpuTier::Ssse3);
                            BlendResampled(
                                [&](int32_t y, uint8_t* out) {
                                    std::memcpy(out, source->data() + size_t(y) * 3840 * 4, 3840 * 4);
                                },
                                3840, 2160, { under->data(), 1280, 720, 0, 0, 1280, 720, 3 });
                            ForceCpuTier(TCpuTier::Avx2);
                            return uint64_t { (*under)[777] };
                        } });
        auto small = std::make_shared<std::vector<uint8_t>>(Picture(1920, 1080, 4));
        auto ground = std::make_shared<std::vector<uint8_t>>(size_t(1920) * 1080 * 3);
        list.push_back(
            { "blend RGBA 1920x1080 at its own size", "ssse3", "avx2", [small, ground](int form) {
                 ForceCpuTier(form ? TCpuTier::Avx2 : TCpuTier::Ssse3);
                 BlendResampled(
                     [&](int32_t y, uint8_t* out) { std::memcpy(out, small->data() + size_t(y) * 1920 * 4, 1920 * 4); },
                     1920, 1080, { ground->data(), 1920, 1080, 0, 0, 1920, 1080, 3 });
                 ForceCpuTier(TCpuTier::Avx2);
                 return uint64_t { (*ground)[777] };
             } });
    }
    // The PNG decoder's row stores, 2160 rows of 3840 pixels.
    {
        auto rgb = std::make_shared<std::vector<uint8_t>>(Noise(3840 * 3 + 64));
        auto rgba = std::make_shared<std::vector<uint8_t>>(Noise(3840 * 4 + 64));
        auto pixels = std::make_shared<std::vector<uint8_t>>(3840 * 3);
        auto alpha = std::make_shared<std::vector<uint8_t>>(3840);
        list.push_back({ "PNG store RGB8, 2160 rows of 3840", "sse4.1", "avx2", [rgb, pixels](int form) {
                            for (int y = 0; y < 2160; ++y)
                                (form ? pngrows::StoreRGB8Avx2 : pngrows::StoreRGB8)(rgb->data(), pixels->data(), 3840);
                            return uint64_t { (*pixels)[99] };
                        } });
        list.push_back({ "PNG store RGBA8, 2160 rows of 3840", "sse4.1", "avx2", [rgba, pixels, alpha](int form) {
                            for (int y = 0; y < 2160; ++y)
                                (form ? pngrows::StoreRGBA8Avx2 : pngrows::StoreRGBA8)(
                                    rgba->data(), pixels->data(), alpha->data(), 3840);
                            return uint64_t { (*pixels)[99] } + (*alpha)[5];
                        } });
    }
    // zlib's check value over a 3840 x 2160 RGBA picture's bytes, and the content hash.
    {
        auto bytes = std::make_shared<std::vector<uint8_t>>(Noise(23 * 1000 * 1000));
        list.push_back({ "Adler-32 of 23 MB", "ssse3", "avx2", [bytes](int form) {
                            ForceCpuTier(form ? TCpuTier::Avx2 : TCpuTier::Ssse3);
                            const uint32_t sum = pngrows::Adler32(1, bytes->data(), bytes->size());
                            ForceCpuTier(TCpuTier::Avx2);
                            return uint64_t { sum };
                        } });
        list.push_back({ "content hash of 23 MB", "aes-ni", "vaes", [bytes](int form) {
                            ForceCpuTier(form ? TCpuTier::Avx2 : TCpuTier::Avx);
                            const TContentHash hash = ContentHash(
                                bytes->data(), bytes->size(), ProcessContentHashKey(), TContentHashFamily::Aes);
                            ForceCpuTier(TCpuTier::Avx2);
                            uint64_t first = 0;
                            std::memcpy(&first, &hash, sizeof first < sizeof hash ? sizeof first : sizeof hash);
                            return first;
                        } });
    }
    return list;
}

// Whether this processor has the 256-bit form of a workload (and the content hash its AES forms).
inline bool HasWideForms()
{
    return CpuHas(TCpuTier::Avx2);
}

} // namespace tierbench
