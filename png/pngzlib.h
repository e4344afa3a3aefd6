#pragma once
// The glue between the PNG reader and zlib: one inflate stream fed from a byte stream in blocks,
// and one-shot inflation of a memory block (compressed text).
#include <cstdint>
#include <memory>
#include <string>
#include <zlib.h>

class TStream;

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
