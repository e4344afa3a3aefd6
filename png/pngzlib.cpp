#include "png/pngzlib.h"
#include "platform/MemoryBudget.h"
#include "platform/PictureBytes.h"
#include "png/pngimage.h"
#include "png/pnglang.h"
#include "png/pngrows_x86.h"
#include <algorithm>
#include <cstring>
#include <libdeflate.h>
#include <vector>

TInflateState::~TInflateState()
{
    EndInflate(*this);
}

void BeginInflate(TStream& source, TInflateState& state, uint32_t firstChunkLength)
{
    // This must come before the record is zeroed, or zlib's memory for an earlier stream would be
    // lost.
    EndInflate(state);
    state.Stream = z_stream {};
    // A first chunk of 100 bytes gets a block of 4096, one of 1000000 bytes a block of 65535.
    state.InputSize = firstChunkLength == 0 ? 0 : std::clamp<uint32_t>(firstChunkLength, 4096, InflateBlockSize);
    if (state.InputSize > 0)
        state.Input = std::make_unique_for_overwrite<uint8_t[]>(state.InputSize);
    state.Source = &source;
    state.Finished = false;
    // inflateInit passes the version and record size of the zlib we were built against.
    const int result = inflateInit(&state.Stream);
    if (result != Z_OK)
        RaisePNGError<EPNGZLIBError>(nullptr, std::string(pnglang::ZLIBError) + ZlibResultText(result));
    // Set only after inflateInit has succeeded, so that EndInflate never passes inflateEnd a
    // stream that was not started.
    state.Active = true;
}

void EndInflate(TInflateState& state)
{
    if (state.Active)
        inflateEnd(&state.Stream);
    state.Active = false;
    state.Input.reset();
}

std::string ZlibResultText(int code)
{
    static constexpr const char* texts[]
        = { "incompatible version (-6)", "buffer error (-5)", "insufficient memory (-4)", "data error (-3)",
              "stream error (-2)", "file error (-1)", "(0)", "stream end (1)", "need dictionary (2)" };
    if (code < -6 || code > 2)
        return std::string(1, '(').append(std::to_string(code)).append(1, ')');
    // Code -6 is entry 0, so -3 gives entry 3, the data error.
    return texts[code + 6];
}

bool InflateBlock(const uint8_t* data, size_t size, std::string& output, uint64_t limit)
{
    output.clear();
    z_stream stream {};
    if (inflateInit(&stream) != Z_OK)
        return false;
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    // Output is taken in steps of 256 bytes until zlib reports the end of the data.
    uint8_t step[256];
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = step;
        stream.avail_out = sizeof step;
        result = inflate(&stream, Z_NO_FLUSH);
        output.append(reinterpret_cast<const char*>(step), sizeof step - stream.avail_out);
        // Checked after each step, so the text exceeds the limit by at most 256 bytes before it is
        // dropped. This also overrides a stream end reached in the same step.
        if (output.size() > limit)
            result = Z_MEM_ERROR;
        // No input left and no output made: the data stops before its end.
        if (result == Z_OK && stream.avail_in == 0 && stream.avail_out != 0)
            result = Z_BUF_ERROR;
    }
    inflateEnd(&stream);
    if (result != Z_STREAM_END)
        output.clear();
    return result == Z_STREAM_END;
}

namespace {

struct TDecompressorDeleter {
    void operator()(libdeflate_decompressor* decompressor) const { libdeflate_free_decompressor(decompressor); }
};

// Chunk lengths of 2^31 and more are not PNG; the streaming reader refuses them.
constexpr uint32_t MaxChunkLength = 0x7FFFFFFF;

struct TDataPiece {
    const uint8_t* Data = nullptr;
    uint32_t Size = 0;
};

} // namespace

bool InflateImageDataOnce(const uint8_t* data, size_t available, const uint8_t* type, uint32_t length, uint8_t* output,
    size_t size, TMemoryBudget& budget, size_t& runEnd)
{
    // The run: each chunk whole and intact. A chunk the file does not hold whole ends it (the
    // streaming reader meets it only if the rows need it, and then fails there); a wrong CRC leaves
    // the failure, or its absence when the rows end before that chunk, to the streaming reader.
    std::vector<TDataPiece> pieces;
    uint64_t joinedSize = 0;
    size_t at = 0;
    uint8_t chunkType[4];
    std::memcpy(chunkType, type, 4);
    uint32_t chunkLength = length;
    for (;;) {
        if (available - at < uint64_t { chunkLength } + 4)
            break;
        uint32_t crc = static_cast<uint32_t>(crc32(0, chunkType, 4));
        crc = pngrows::Crc32(crc, data + at, chunkLength);
        if (crc != Big32(data + at + chunkLength))
            return false;
        pieces.push_back({ data + at, chunkLength });
        joinedSize += chunkLength;
        at += size_t { chunkLength } + 4;
        runEnd = at;
        if (available - at < 8 || std::memcmp(data + at + 4, "IDAT", 4) != 0)
            break;
        chunkLength = Big32(data + at);
        if (chunkLength > MaxChunkLength)
            break;
        std::memcpy(chunkType, data + at + 4, 4);
        at += 8;
    }
    if (pieces.empty())
        return false;

    // One chunk is inflated where it lies; several are joined first (libdeflate needs its whole
    // input in one block).
    const uint8_t* input = pieces[0].Data;
    std::unique_ptr<uint8_t[]> joined;
    uint64_t charged = InflateOnceStateBytes;
    if (pieces.size() > 1)
        charged += joinedSize;
    if (charged > budget.Limit - budget.Used)
        return false;
    budget.Charge(charged);
    bool inflated = false;
    try {
        if (pieces.size() > 1) {
            joined = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(joinedSize));
            size_t filled = 0;
            for (const TDataPiece& piece : pieces) {
                std::memcpy(joined.get() + filled, piece.Data, piece.Size);
                filled += piece.Size;
            }
            input = joined.get();
        }
        const std::unique_ptr<libdeflate_decompressor, TDecompressorDeleter> decompressor(
            libdeflate_alloc_decompressor());
        // Without a place for the output's size, libdeflate accepts only data that fills the
        // output exactly; it checks the zlib header and the adler32 of the output itself.
        inflated = decompressor
            && libdeflate_zlib_decompress(
                   decompressor.get(), input, static_cast<size_t>(joinedSize), output, size, nullptr)
                == LIBDEFLATE_SUCCESS;
    } catch (const std::bad_alloc&) {
        inflated = false;
    }
    budget.Release(charged);
    return inflated;
}
