/*
 * Decodes one image's LZW data into a pixel vector, using closures that share the local state of a
 * single call. Pixels are asked for one at a time: a request pops the stack or, when that is
 * empty, decodes the next code, which refills a small bit window from the stream's length-prefixed
 * blocks as needed. A negative value instead of a pixel stops the filling, so the pixels not
 * reached keep the fill value. Warnings collect along the way, and a circular table ends decoding
 * through an exception caught inside.
 */
#pragma once
// A plain transcription of the decoder's rules, one pixel request at a time, to check the
// optimised decoder against: same pixels, same warnings, same error, same place in the stream.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace lzwref {

// Error stays empty unless a circular table entry stopped the decoding; Pixels then keeps what was
// written before it.
struct TResult {
    std::vector<uint8_t> Pixels;
    std::vector<std::string> Warnings;
    std::string Error;
    size_t End = 0; // where the stream is left
};

// data: from the minimum code size byte on. Pixels start as fill; rows follow interlace order
// when interlaced.
inline TResult Decode(const std::vector<uint8_t>& data, int width, int height, bool interlaced, uint8_t fill)
{
    TResult r;
    r.Pixels.assign(static_cast<size_t>(width) * height, fill);
    size_t pos = 0;
    auto readByte = [&](uint8_t& b) {
        if (pos >= data.size())
            return false;
        b = data[pos++];
        return true;
    };
    uint8_t rootBits = 0;
    if (!readByte(rootBits)) {
        r.End = pos;
        return r;
    }
    // Root codes of 12 bits would put Clear at 4096, past the last table slot. The blocks are
    // skipped without a warning and the pixels stay at fill.
    if (rootBits > 11) {
        uint8_t n = 0;
        while (readByte(n) && n != 0)
            pos += n;
        r.End = pos;
        return r;
    }
    const int clear = 1 << rootBits, end = clear + 1;
    // With 2 root bits: Clear is 4, End is 5, the first free slot is 6, codes start 3 bits wide
    // and widen when slot 8 is reached.
    int codeWidth = rootBits + 1, widthLimit = 2 * clear, nextSlot = clear + 2;
    std::vector<int> prefix(4096, 0), suffix(4096, 0), stack;
    int firstSuffix = 0, previous = 0;
    uint8_t window[260] = {};
    int windowFill = 2, bitPos = 0, bitEnd = 0;
    // pendingClear makes the first readCode return a Clear without using bits, so the tables are
    // set up even when the stream does not begin with one.
    bool terminator = false, endHandled = false, pendingClear = true;

    auto skipBlocks = [&] {
        uint8_t n = 0;
        while (readByte(n) && n != 0)
            pos += n;
    };
    // Keeps the last two bytes in front of the new block, so a code can straddle blocks. The
    // unread bits then end at bit 16: with bitPos 21 of 24, three are left and bitPos becomes 13.
    auto refill = [&] {
        window[0] = window[windowFill - 2];
        window[1] = window[windowFill - 1];
        uint8_t size = 0;
        if (!readByte(size))
            return false;
        int n = size;
        if (n == 0) {
            terminator = true;
        } else {
            const int64_t left = pos <= data.size() ? static_cast<int64_t>(data.size() - pos) : 0;
            if (n > left) {
                r.Warnings.push_back("Premature end of data");
                n = static_cast<int>(left);
            }
            for (int i = 0; i < n; ++i)
                window[2 + i] = data[pos++];
        }
        windowFill = n + 2;
        bitPos = bitPos - bitEnd + 16;
        bitEnd = (n + 2) * 8;
        return true;
    };
    auto readCode = [&](int w) -> int {
        if (pendingClear) {
            pendingClear = false;
            return clear;
        }
        // The >= refills even when the code would just fit, so the next size byte is consumed one
        // code earlier, which shows in End.
        if (bitPos + w >= bitEnd) {
            if (terminator) {
                if (bitPos >= bitEnd)
                    r.Warnings.push_back("Decoder bit buffer under-run");
                return -1;
            }
            if (!refill())
                return -1;
            // A block may hold a single byte, too little for a 12-bit code.
            while (bitPos + w > bitEnd && !terminator)
                if (!refill())
                    return -1;
        }
        int code = 0;
        // The lowest bit comes first: byte 44 at 3 bits gives 4, then 5.
        for (int i = 0; i < w; ++i)
            code |= ((window[(bitPos + i) / 8] >> ((bitPos + i) % 8)) & 1) << i;
        bitPos += w;
        return code;
    };
    // The limit catches cycles through several entries, which the self-reference test in
    // decodeCodes does not see.
    auto push = [&](int v) {
        if (stack.size() >= 8192)
            throw std::runtime_error("Circular decoder table entry");
        stack.push_back(v);
    };
    auto decodeCodes = [&]() -> int {
        if (endHandled)
            return -2;
        int code = readCode(codeWidth);
        if (code < 0)
            return code;
        if (code == clear) {
            for (int i = 0; i < 4096; ++i) {
                prefix[i] = 0;
                suffix[i] = i < clear ? i : 0;
            }
            codeWidth = rootBits + 1;
            widthLimit = 2 * clear;
            nextSlot = clear + 2;
            stack.clear();
            // The first code after a Clear has no predecessor, so it is returned directly and adds
            // no table entry.
            do
                code = readCode(codeWidth);
            while (code == clear);
            firstSuffix = previous = code;
            return code;
        }
        if (code == end) {
            endHandled = true;
            if (!terminator)
                skipBlocks();
            return -2;
        }
        const int incoming = code;
        // A code not yet in the table means the previous string plus its own first pixel. With 2
        // root bits, codes 1, 6 give 1, then 1 1.
        if (code >= nextSlot) {
            push(firstSuffix);
            code = previous;
        }
        while (code >= clear) {
            push(suffix[code]);
            if (prefix[code] == code)
                throw std::runtime_error("Circular decoder table entry");
            code = prefix[code];
        }
        firstSuffix = suffix[code];
        push(firstSuffix);
        if (nextSlot <= 4095) {
            prefix[nextSlot] = previous;
            suffix[nextSlot] = firstSuffix;
            ++nextSlot;
            if (nextSlot >= widthLimit && widthLimit <= 4095) {
                widthLimit *= 2;
                ++codeWidth;
            }
        }
        // Not code, which the walk has reduced to a root by now.
        previous = incoming;
        const int top = stack.back();
        stack.pop_back();
        return top;
    };
    auto nextPixel = [&]() -> int {
        if (!stack.empty()) {
            const int top = stack.back();
            stack.pop_back();
            return top;
        }
        return decodeCodes();
    };
    try {
        if (!interlaced) {
            for (auto& p : r.Pixels) {
                const int v = nextPixel();
                if (v < 0)
                    break;
                p = static_cast<uint8_t>(v);
            }
        } else {
            int row = 0, pass = 0, step = 8;
            bool stop = false;
            for (int i = 0; i < height && !stop; ++i) {
                for (int x = 0; x < width; ++x) {
                    const int v = nextPixel();
                    if (v < 0) {
                        stop = true;
                        break;
                    }
                    r.Pixels[static_cast<size_t>(row) * width + x] = static_cast<uint8_t>(v);
                }
                row += step;
                // Passes without a row are skipped. For height 10 the order is 0, 8, 4, 2, 6, 1,
                // 3, 5, 7, 9.
                while (row >= height) {
                    if (pass > 0)
                        step /= 2;
                    ++pass;
                    row = step / 2;
                }
            }
        }
        // One request beyond the last pixel takes in the End code, so the stream is left after the
        // image's blocks.
        nextPixel();
        if (!endHandled && !terminator)
            skipBlocks();
    } catch (const std::runtime_error& e) {
        r.Error = e.what();
    }
    r.End = pos;
    return r;
}

} // namespace lzwref
