#pragma once
// The glue between the PNG reader and its inflaters: one zlib inflate stream fed from a byte stream
// in blocks, one-shot inflation of a memory block (compressed text), and the whole image data of a
// file held in memory inflated in one call by libdeflate.
#include <cstdint>
#include <memory>
#include <string>
#include <zlib.h>

class TStream;
struct TMemoryBudget;

// Compressed image data is pulled from the file in blocks of at most this size.
constexpr uint32_t InflateBlockSize = 65535;

struct TInflateState {
    TInflateState() = default;
    ~TInflateState();
    TInflateState(const TInflateState&) = delete;
    TInflateState& operator=(const TInflateState&) = delete;

    z_stream Stream {};
    std::unique_ptr<uint8_t[]> Input;
    uint32_t InputSize = 0;
    TStream* Source = nullptr;
    bool Active = false;
    // zlib has reported the end of the compressed data, and its data check has been made.
    bool Finished = false;
};

// Raises EPNGZLIBError when zlib cannot start. The input block starts with room for
// firstChunkLength bytes, at least 4 KiB and at most InflateBlockSize: small pictures would
// otherwise spend more time on the block's memory than on decoding. With 0 there is no input block
// (the caller hands zlib bytes that lie elsewhere).
void BeginInflate(TStream& source, TInflateState& state, uint32_t firstChunkLength = InflateBlockSize);
void EndInflate(TInflateState& state);

// The text of a zlib result code as the failure message quotes it.
std::string ZlibResultText(int code);

// Inflates a whole memory block; false (and output left empty) when the data is not a complete,
// valid zlib stream, or inflates to more than limit bytes.
bool InflateBlock(const uint8_t* data, size_t size, std::string& output, uint64_t limit = UINT64_MAX);

// What the one-call inflate of image data holds besides its input and output: libdeflate's
// decompressor (its decode tables, some 12 KiB).
constexpr uint32_t InflateOnceStateBytes = 16 * 1024;

// Inflates a run of IDAT chunks held in memory in one call. data is the first chunk's data, whose
// type (4 bytes) and length the chunk stream has read, and available the bytes the file holds from
// there on. The run is the chunks from there on that are IDAT chunks held whole (data and CRC);
// every one's CRC must match, and their data, joined, must be one valid zlib stream that inflates
// to exactly size bytes (libdeflate as the bootstrap builds it refuses every stream zlib refuses). Then output holds
// them, runEnd is the offset (from data) just past the run's last CRC, and the result is true. Otherwise the result is
// false and nothing is said about why: the caller reads the data again through the streaming inflate, which finds the
// fault and its place. Data spread over several chunks is joined in a block of its own, charged to budget while it is
// held; false as well when that does not fit.
bool InflateImageDataOnce(const uint8_t* data, size_t available, const uint8_t* type, uint32_t length, uint8_t* output,
    size_t size, TMemoryBudget& budget, size_t& runEnd);
