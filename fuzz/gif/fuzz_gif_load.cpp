// libFuzzer target: LoadFromStream on any bytes, then every frame's indices and colour lookups.
//
// A hostile header asks for gigabytes; what stops it must be the picture's memory budget, not
// this process's allocator. So each input is read with a budget of 4 MiB, and the allocator lets
// one input have 8 MiB alive at once: the budget's 4 MiB, and as much again for what it does not
// count exactly (objects, lists, string overheads). An allocation past that means memory the
// budget did not see, and it stops the run as a finding.
#include "gif/GIFImage.h"
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint64_t FuzzBudget = uint64_t(4) << 20;
constexpr size_t MaxLive = size_t(8) << 20;
constexpr size_t HeaderSize = 16; // keeps the block's alignment
std::atomic<size_t> Live { 0 };
// The limits hold only while one input is being read (the fuzzer itself allocates freely).
std::atomic<bool> Limited { false };
std::atomic<size_t> LiveAtStart { 0 };

void* Allocate(size_t size)
{
    if (Limited && Live.load() + size > LiveAtStart.load() + MaxLive) {
        std::fprintf(stderr, "an allocation of %zu bytes passed the picture's memory budget\n", size);
        std::abort();
    }
    auto* block = static_cast<unsigned char*>(std::malloc(size + HeaderSize));
    if (!block)
        throw std::bad_alloc();
    *reinterpret_cast<size_t*>(block) = size;
    Live += size;
    return block + HeaderSize;
}

void Free(void* pointer)
{
    if (!pointer)
        return;
    auto* block = static_cast<unsigned char*>(pointer) - HeaderSize;
    Live -= *reinterpret_cast<size_t*>(block);
    std::free(block);
}

} // namespace

void* operator new(size_t size)
{
    return Allocate(size);
}
void* operator new[](size_t size)
{
    return Allocate(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* pointer, const std::nothrow_t&) noexcept
{
    Free(pointer);
}
void operator delete[](void* pointer, const std::nothrow_t&) noexcept
{
    Free(pointer);
}
void operator delete(void* pointer) noexcept
{
    Free(pointer);
}
void operator delete[](void* pointer) noexcept
{
    Free(pointer);
}
void operator delete(void* pointer, size_t) noexcept
{
    Free(pointer);
}
void operator delete[](void* pointer, size_t) noexcept
{
    Free(pointer);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    LiveAtStart = Live.load();
    Limited = true;
    struct TUnlimit {
        ~TUnlimit() { Limited = false; }
    } unlimit;
    TBufferStream stream(data, size);
    TGIFImage image;
    image.Budget.Limit = FuzzBudget;
    try {
        image.LoadFromStream(stream);
    } catch (const Exception&) {
        // Errors, the budget's among them, keep the frames read before them; they are checked
        // below as well.
    }
    unsigned checksum = 0;
    for (int i = 0; i < image.FrameCount(); ++i) {
        TGIFSubImage& frame = *image.Frame(i);
        if (frame.IsEmptyFrame())
            continue;
        // The whole index buffer is read (memchr is checked by the address sanitizer) and the
        // rows at both ends are looked up.
        checksum += std::memchr(frame.Indices.get(), 0xA5, static_cast<size_t>(frame.IndexCount)) != nullptr;
        checksum += frame.RowAt(0)[0] + frame.RowAt(frame.FrameHeight() - 1)[frame.FrameWidth() - 1];
        try {
            TGIFColorMap& colors = frame.EffectiveColorMap();
            checksum += colors.ColorAt(frame.Indices[0]);
            if (frame.ControlExt)
                checksum += colors.ColorAt(frame.ControlExt->TransparentIndex());
        } catch (const GIFException&) {
            // An empty colour table.
        }
    }
    try {
        checksum += image.BackgroundColorValue();
    } catch (const GIFException&) {
    }
    return checksum == 0xFFFFFFFFu ? 1 : 0;
}
