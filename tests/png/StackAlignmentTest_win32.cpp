// A 32-bit Windows caller keeps the stack aligned to 4 bytes only, while the vector loops keep
// 16-byte values on it: decoding and blending from a misaligned stack must neither fault nor give
// other pixels than from an aligned one, on every tier.
#include "platform/CpuTier.h"
#include "png/pngblend.h"
#include "tests/png/PngTestSupport.h"
#include <random>

using namespace pngtest;

namespace {

// Calls work(context) with the stack pointer four bytes past a 16-byte boundary at its entry, where
// an aligned caller leaves it twelve bytes past.
void CallOnMisalignedStack(void (*work)(void*), void* context)
{
    asm volatile("movl %%esp, %%esi\n\t"
                 "andl $-16, %%esp\n\t"
                 "subl $8, %%esp\n\t"
                 "pushl %1\n\t"
                 "call *%0\n\t"
                 "movl %%esi, %%esp\n\t"
                 :
                 : "r"(work), "r"(context)
                 : "esi", "eax", "ecx", "edx", "memory", "cc");
}

// An RGBA picture whose rows are all Paeth-filtered, so the widest loops run.
Bytes PaethPicture(uint32_t width, uint32_t height)
{
    std::mt19937 random(5);
    const size_t rowSize = size_t { width } * 4;
    Bytes raw, previous(rowSize, 0);
    for (uint32_t y = 0; y < height; ++y) {
        Bytes row(rowSize);
        for (uint8_t& b : row)
            b = static_cast<uint8_t>(random() & 0x3F);
        raw.push_back(4);
        for (size_t i = 0; i < rowSize; ++i) {
            const int a = i >= 4 ? row[i - 4] : 0, b = previous[i], c = i >= 4 ? previous[i - 4] : 0;
            const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            raw.push_back(static_cast<uint8_t>(row[i] - (pa <= pb && pa <= pc ? a : pb <= pc ? b : c)));
        }
        previous = row;
    }
    return File(Header(width, height, 8, 6), {}, raw);
}

struct TWork {
    const Bytes* File = nullptr;
    Bytes Pixels; // the picture blended at its own size and shrunk, one after the other
    std::string Error;
};

void DecodeAndBlend(void* context)
{
    auto& work = *static_cast<TWork*>(context);
    LoadResult loaded = Load(*work.File);
    work.Error = loaded.Error;
    if (!work.Error.empty())
        return;
    const int32_t w = loaded.Picture->GetWidth(), h = loaded.Picture->GetHeight();
    Bytes own(size_t(w) * h * 4, 0x40), shrunk(size_t(w / 3) * (h / 3) * 4, 0x40);
    BlendPicture(*loaded.Picture, own.data(), w, h);
    BlendPicture(*loaded.Picture, shrunk.data(), w / 3, h / 3);
    work.Pixels = own;
    work.Pixels.insert(work.Pixels.end(), shrunk.begin(), shrunk.end());
}

} // namespace

TEST(PngStackAlignment, MisalignedCallerGetsTheAlignedPixelsOnEveryTier)
{
    const Bytes file = PaethPicture(97, 31);
    const TCpuTier top = CpuTier();
    for (int t = 0; t <= static_cast<int>(top); ++t) {
        const auto tier = static_cast<TCpuTier>(t);
        SCOPED_TRACE(CpuTierName(tier));
        ForceCpuTier(tier);
        TWork aligned, misaligned;
        aligned.File = misaligned.File = &file;
        DecodeAndBlend(&aligned);
        CallOnMisalignedStack(&DecodeAndBlend, &misaligned);
        EXPECT_EQ(aligned.Error, "");
        EXPECT_EQ(misaligned.Error, "");
        EXPECT_EQ(misaligned.Pixels, aligned.Pixels);
    }
    ForceCpuTier(TCpuTier::Avx2);
}
