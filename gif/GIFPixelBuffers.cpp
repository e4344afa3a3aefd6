// Blocks for frame indices and decoding work buffers, and the pool that keeps large ones.
//
// A large block freed to the heap goes back to the system, and the next one is fresh memory that
// faults in page by page. Under Wine that costs several times the decoding itself (a 256 KB block
// taken, written and freed: 125 us, against 11 us for writing a kept one), and every paint loads
// its picture afresh. So blocks of 64 KiB and more are kept when freed, up to 16 MiB in all, and
// handed to the next frames that fit in them. On Windows those large blocks come straight from the
// system's virtual memory rather than from the heap, so that what is not kept is given back whole:
// a heap may keep the room of a failed 250 MB load committed for good.
#include "gif/GIFImage.h"
#include "platform/ThreadLock.h"
#include <algorithm>
#include <new>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#endif

namespace {

constexpr size_t PooledSize = size_t { 64 } << 10; // smaller blocks the heap serves well
constexpr size_t PoolCapacity = size_t { 16 } << 20;
// In front of every block: its usable size, padded so the block keeps the heap's alignment.
constexpr size_t HeaderSize = 16;

struct TKeptBlock {
    uint8_t* Start = nullptr; // the header
    size_t Capacity = 0;
};

struct TPool {
    TLock Lock;
    std::vector<TKeptBlock> Blocks; // oldest first
    size_t Kept = 0;

    ~TPool();
};

void FreeBlock(uint8_t* start);

TPool::~TPool()
{
    for (const TKeptBlock& block : Blocks)
        FreeBlock(block.Start);
}

TPool& Pool()
{
    static TPool pool;
    return pool;
}

size_t& CapacityOf(uint8_t* start)
{
    return *reinterpret_cast<size_t*>(start);
}

// Whole 64 KiB steps for the large blocks (header included), so frames of nearly the same size
// share blocks and no system allocation wastes address space.
size_t LargeCapacity(size_t size)
{
    return (size + HeaderSize + PooledSize - 1) / PooledSize * PooledSize - HeaderSize;
}

uint8_t* NewBlock(size_t capacity)
{
    uint8_t* start = nullptr;
#ifdef _WIN32
    if (capacity >= PooledSize) {
        start = static_cast<uint8_t*>(
            VirtualAlloc(nullptr, capacity + HeaderSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (!start)
            throw std::bad_alloc();
    }
#endif
    if (!start)
        start = static_cast<uint8_t*>(::operator new(capacity + HeaderSize));
    CapacityOf(start) = capacity;
    return start + HeaderSize;
}

void FreeBlock(uint8_t* start)
{
#ifdef _WIN32
    if (CapacityOf(start) >= PooledSize) {
        VirtualFree(start, 0, MEM_RELEASE);
        return;
    }
#endif
    ::operator delete(start);
}

// A kept block of at least size bytes that wastes no more than half of itself.
uint8_t* TakeKept(size_t size)
{
    TPool& pool = Pool();
    std::lock_guard guard(pool.Lock);
    auto best = pool.Blocks.end();
    for (auto it = pool.Blocks.begin(); it != pool.Blocks.end(); ++it) {
        if (it->Capacity >= size && it->Capacity / 2 <= size
            && (best == pool.Blocks.end() || it->Capacity < best->Capacity))
            best = it;
    }
    if (best == pool.Blocks.end())
        return nullptr;
    uint8_t* start = best->Start;
    pool.Kept -= best->Capacity;
    pool.Blocks.erase(best);
    return start + HeaderSize;
}

} // namespace

void TGIFPixelBufferDeleter::operator()(uint8_t* block) const
{
    if (!block)
        return;
    uint8_t* start = block - HeaderSize;
    const size_t capacity = CapacityOf(start);
    if (capacity >= PooledSize && capacity <= PoolCapacity) {
        TPool& pool = Pool();
        std::lock_guard guard(pool.Lock);
        // The oldest blocks make room for the newest.
        while (pool.Kept + capacity > PoolCapacity) {
            FreeBlock(pool.Blocks.front().Start);
            pool.Kept -= pool.Blocks.front().Capacity;
            pool.Blocks.erase(pool.Blocks.begin());
        }
        pool.Blocks.push_back({ start, capacity });
        pool.Kept += capacity;
        return;
    }
    FreeBlock(start);
}

TGIFPixelBuffer NewPixelBuffer(size_t size)
{
    if (size >= PooledSize) {
        if (uint8_t* kept = TakeKept(size))
            return TGIFPixelBuffer(kept);
        return TGIFPixelBuffer(NewBlock(LargeCapacity(size)));
    }
    return TGIFPixelBuffer(NewBlock(size));
}

void FreeKeptPixelBuffers()
{
    TPool& pool = Pool();
    std::lock_guard guard(pool.Lock);
    for (const TKeptBlock& block : pool.Blocks)
        FreeBlock(block.Start);
    pool.Blocks.clear();
    pool.Kept = 0;
}

size_t KeptPixelBufferBytes()
{
    TPool& pool = Pool();
    std::lock_guard guard(pool.Lock);
    return pool.Kept;
}
