/*
 * Starts and ends the inflate stream held in a TInflateState, words zlib's result codes, and
 * inflates a whole memory block in one call. BeginInflate first ends what the state still holds,
 * so one state can serve several runs, and the destructor ends the last one. Active records
 * whether zlib holds memory for the stream, which makes repeated calls of EndInflate harmless.
 * InflateBlock uses none of this: its z_stream lives only for the call.
 */
#include "png/pngzlib.h"
#include "png/pngimage.h"
#include "png/pnglang.h"
#include <algorithm>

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
