// libFuzzer target: LoadFromStream on any bytes, then every frame's indices and colour lookups.
//
// A 32-bit plugin cannot allocate the gigabytes a hostile header may ask for; this process can,
// and would only be slow. So allocations here fail the way they fail there, as std::bad_alloc:
// one block above 64 KB, or more than 2 MB alive at once. (Frames of up to 64 K pixels are
// decoded; larger ones exercise the failure path.)
#include "gif/GIFImage.h"
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr size_t MaxBlock = size_t(64) << 10;
constexpr size_t MaxLive = size_t(2) << 20;
constexpr size_t HeaderSize = 16; // keeps the block's alignment
std::atomic<size_t> Live { 0 };
// The limits hold only while one input is being read (the fuzzer itself allocates freely).
std::atomic<bool> Limited { false };
std::atomic<size_t> LiveAtStart { 0 };

void* Allocate(size_t size)
{
    if (Limited && (size > MaxBlock || Live.load() + size > LiveAtStart.load() + MaxLive))
        throw std::bad_alloc();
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
    try {
        image.LoadFromStream(stream);
    } catch (const Exception&) {
        // Errors keep the frames read before them; they are checked below as well.
    } catch (const std::bad_alloc&) {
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
