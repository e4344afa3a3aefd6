// The LZW decoder: Table Based Image Data into a frame's colour indices.
//
// The decoder never raises for data that merely ends early; the pixels it could not decode keep
// the fill value. Its tables live in one block on the stack of the decoding call, nothing is
// allocated per code or per pixel, and a string is copied from where it was first written in the
// frame instead of being rebuilt from the table pixel by pixel.
#include "gif/GIFImage.h"
#include "gif/GIFTexts.h"
#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

namespace {

constexpr int TableSize = 4096;
constexpr int StackSize = 8192;
constexpr int WindowSize = 257; // two carried bytes and one sub-block
// Codes may be taken up to three bytes past the last valid bit; the slack keeps that inside.
constexpr int WindowSlack = 4;

struct TLzwDecoder {
    TGIFSubImage& Frame;
    TStream& Stream;
    int64_t Position;
    int64_t StreamSize;

    int RootBits = 0;
    int ClearMarker = 0;
    int EndMarker = 0;
    int CodeWidth = 0;
    int WidthLimit = 0;
    int NextSlot = 0;
    int FirstSuffix = 0;
    int PreviousCode = 0;
    int WindowFill = 2;
    int BitPos = 0;
    int BitEnd = 0;
    bool TerminatorSeen = false;
    bool EndHandled = false;
    bool PendingFirstClear = true;

    // The stack grows downwards: the string being emitted lies in order from StackTop to the end.
    int StackTop = StackSize;

    uint16_t PrefixTable[TableSize];
    // Only the low 8 bits of a pixel value ever reach the frame, so suffixes are kept as bytes.
    uint8_t SuffixTable[TableSize];
    uint8_t PixelStack[StackSize];
    // Length and first pixel of each entry's string, so a string can be written in place.
    uint16_t StringLength[TableSize];
    uint8_t FirstPixel[TableSize];
    // Where in the frame each entry's string was first written (contiguous frames only).
    uint32_t StringAt[TableSize];
    // Set from a clear on when the data refers to entries before they exist.
    bool Irregular = false;
    bool TableReady = false; // the first clear initialises every entry
    int HighestSlot = 0; // entries from ClearMarker + 2 below this may have been made
    uint8_t Window[WindowSize + WindowSlack] = {};

    // A decoder for data of rootBits (at most 11) bits per root code, at the stream position.
    TLzwDecoder(TGIFSubImage& frame, TStream& stream, int rootBits)
        : Frame(frame)
        , Stream(stream)
        , Position(stream.Position())
        , StreamSize(stream.Size())
        , RootBits(rootBits)
        , ClearMarker(1 << rootBits)
        , EndMarker(ClearMarker + 1)
        , CodeWidth(rootBits + 1)
        , WidthLimit(2 * ClearMarker)
        , NextSlot(ClearMarker + 2)
    {
    }

    bool ReadByte(uint8_t& byte)
    {
        if (Stream.Read(&byte, 1) != 1)
            return false;
        ++Position;
        return true;
    }

    // Skips data sub-blocks through the block terminator (or the end of the stream).
    void SkipSubBlocks()
    {
        uint8_t size = 0;
        while (ReadByte(size) && size != 0) {
            Stream.Seek(size, TSeekOrigin::Current);
            Position += size;
        }
    }

    // Loads the next sub-block behind the two carried bytes. False when the stream has ended.
    bool Refill()
    {
        Window[0] = Window[WindowFill - 2];
        Window[1] = Window[WindowFill - 1];
        uint8_t size = 0;
        if (!ReadByte(size))
            return false;
        int n = size;
        if (n == 0) {
            TerminatorSeen = true;
        } else {
            const int64_t left = std::max<int64_t>(0, StreamSize - Position);
            if (n > left) {
                Frame.ReportWarning(1, giftext::PrematureEnd);
                n = static_cast<int>(left);
            }
            if (n > 0) {
                ReadExact(Stream, Window + 2, n);
                Position += n;
            }
        }
        WindowFill = n + 2;
        BitPos = BitPos - BitEnd + 16;
        BitEnd = (n + 2) * 8;
        return true;
    }

    int TakeCode(int width)
    {
        const uint8_t* p = Window + (BitPos >> 3);
        const uint32_t bits = p[0] | (p[1] << 8) | (static_cast<uint32_t>(p[2]) << 16);
        const int code = static_cast<int>((bits >> (BitPos & 7)) & ((1u << width) - 1));
        BitPos += width;
        return code;
    }

    // The next code of width bits, or -1 when the data has run out. Before the first code the
    // window is empty, so that call takes the slow way too.
    [[gnu::always_inline]] int ReadCode(int width)
    {
        if (BitPos + width < BitEnd)
            return TakeCode(width);
        return ReadCodeRefilling(width);
    }

    [[gnu::noinline]] int ReadCodeRefilling(int width)
    {
        if (PendingFirstClear) {
            PendingFirstClear = false;
            return ClearMarker;
        }
        if (TerminatorSeen) {
            if (BitPos >= BitEnd)
                Frame.ReportWarning(1, giftext::BitBufferUnderrun);
            return -1;
        }
        if (!Refill())
            return -1;
        // A sub-block shorter than the rest of the code: take the following ones too, so a code
        // never picks up stale bits while real data follows.
        while (BitPos + width > BitEnd && !TerminatorSeen)
            if (!Refill())
                return -1;
        return TakeCode(width);
    }

    void Push(int value)
    {
        // A string never needs more than the table's length; only a cycle in the table, which
        // damaged data can build, runs past the stack.
        if (StackTop == 0)
            RaiseGIFError(giftext::CircularEntry);
        PixelStack[--StackTop] = static_cast<uint8_t>(value);
    }

    int Pop() { return PixelStack[StackTop++]; }
    int StackCount() const { return StackSize - StackTop; }

    void ClearTable()
    {
        // Roots and the two markers are never written after the first clear, and entries beyond
        // the highest one made are still clear: only the entries made since are reset.
        const int from = TableReady ? ClearMarker + 2 : 0;
        const int to = TableReady ? HighestSlot : TableSize;
        for (int i = from; i < to; ++i) {
            PrefixTable[i] = 0;
            SuffixTable[i] = static_cast<uint8_t>(i < ClearMarker ? i : 0);
        }
        if (!TableReady) {
            for (int i = 0; i < ClearMarker; ++i) {
                StringLength[i] = 1;
                FirstPixel[i] = static_cast<uint8_t>(i);
            }
            // The two marker entries expand to two zero pixels, like any entry not yet made.
            StringLength[ClearMarker] = StringLength[EndMarker] = 2;
            FirstPixel[ClearMarker] = FirstPixel[EndMarker] = 0;
            TableReady = true;
        }
        HighestSlot = ClearMarker + 2;
        CodeWidth = RootBits + 1;
        WidthLimit = 2 * ClearMarker;
        NextSlot = ClearMarker + 2;
        StackTop = StackSize;
        Irregular = false;
    }

    void AddEntry(int firstSuffix)
    {
        if (NextSlot > TableSize - 1)
            return; // a full table keeps decoding without new entries
        PrefixTable[NextSlot] = static_cast<uint16_t>(PreviousCode);
        SuffixTable[NextSlot] = static_cast<uint8_t>(firstSuffix);
        if (!Irregular) {
            StringLength[NextSlot] = static_cast<uint16_t>(StringLength[PreviousCode] + 1);
            FirstPixel[NextSlot] = FirstPixel[PreviousCode];
        }
        ++NextSlot;
        HighestSlot = std::max(HighestSlot, NextSlot);
        if (NextSlot >= WidthLimit && WidthLimit <= TableSize - 1) {
            WidthLimit *= 2;
            ++CodeWidth;
        }
    }

    // One code read from the data, decoded by walking the table onto the stack. Gives the first
    // pixel of its string (the rest stays on the stack), -1 when the data ran out, or -2 at End of
    // Information.
    int HandleCode(int code)
    {
        if (code == ClearMarker) {
            ClearTable();
            do
                code = ReadCode(CodeWidth);
            while (code == ClearMarker);
            FirstSuffix = code;
            PreviousCode = code;
            // A first code that is not a root makes strings that later entries change: such data
            // is decoded by the table walk alone until the next clear.
            Irregular = code >= ClearMarker;
            return code;
        }
        if (code == EndMarker) {
            EndHandled = true;
            if (!TerminatorSeen)
                SkipSubBlocks();
            return -2;
        }
        const int incoming = code;
        if (code > NextSlot)
            Irregular = true;
        if (code >= NextSlot) {
            Push(FirstSuffix);
            code = PreviousCode;
        }
        while (code >= ClearMarker) {
            Push(SuffixTable[code]);
            if (PrefixTable[code] == code)
                RaiseGIFError(giftext::CircularEntry);
            code = PrefixTable[code];
        }
        FirstSuffix = SuffixTable[code];
        Push(FirstSuffix);
        AddEntry(FirstSuffix);
        PreviousCode = incoming;
        return Pop();
    }

    // The next pixel when the stack is empty: -1 when the data ran out, -2 at End of Information.
    int DecodeCodes()
    {
        if (EndHandled)
            return -2;
        const int code = ReadCode(CodeWidth);
        if (code < 0)
            return code;
        return HandleCode(code);
    }

    int NextPixelIndex()
    {
        if (StackCount() > 0)
            return Pop();
        return DecodeCodes();
    }

    // Copies length bytes that start distance >= length bytes before out, in 8-byte blocks while
    // room allows writing past the string (what lies beyond is overwritten by the next strings).
    static void CopyBack(uint8_t* out, const uint8_t* from, int length, int64_t room)
    {
        if (length + 8 <= room)
            CopyBlocks(out, from, length);
        else
            std::memcpy(out, from, static_cast<size_t>(length));
    }

    // Copies length >= 1 bytes as CopyBack does, writing up to 7 bytes past the string.
    static void CopyBlocks(uint8_t* out, const uint8_t* from, int length)
    {
        int i = 0;
        do {
            std::memcpy(out + i, from + i, 8);
            i += 8;
        } while (i < length);
    }

    // Decodes the regular codes that follow, as the one-code step of DecodeContiguous would,
    // while the window holds a whole code, the code is neither a marker nor beyond the next slot,
    // and its string leaves room for the 8-byte block copies. Stops before the first code that
    // does not, leaving it to that step. The state lives in locals meanwhile: the frame is written
    // through a byte pointer, which may alias any member, so state kept in members would be
    // reloaded after every store.
    uint8_t* DecodeRegularRun(uint8_t* const base, uint8_t* out, uint8_t* const end, int64_t& previousAtRef)
    {
        const int clearMarker = ClearMarker;
        const int bitEnd = BitEnd;
        int bitPos = BitPos;
        int width = CodeWidth;
        int widthLimit = WidthLimit;
        int nextSlot = NextSlot;
        int previousCode = PreviousCode;
        int firstSuffix = FirstSuffix;
        int64_t previousAt = previousAtRef;
        while (bitPos + width < bitEnd) {
            // Four bytes from where the code starts: at most three past the last valid byte,
            // which the window's slack covers; the bits beyond the code are masked off.
            const uint8_t* p = Window + (bitPos >> 3);
            const uint32_t bits = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
            const int code = static_cast<int>((bits >> (bitPos & 7)) & ((1u << width) - 1));
            if (code > nextSlot || static_cast<unsigned>(code - clearMarker) < 2)
                break;
            const bool pending = code == nextSlot;
            const int baseCode = pending ? previousCode : code;
            const int length = StringLength[baseCode] + (pending ? 1 : 0);
            if (length + 8 > end - out)
                break;
            const int first = FirstPixel[baseCode];
            bitPos += width;
            if (code < clearMarker) {
                *out = static_cast<uint8_t>(code);
            } else if (pending) {
                // The previous string, then its own first pixel.
                CopyBlocks(out, base + previousAt, length - 1);
                out[length - 1] = static_cast<uint8_t>(first);
            } else {
                CopyBlocks(out, base + StringAt[code], length);
            }
            // AddEntry, for a table that is regular.
            if (nextSlot <= TableSize - 1) {
                StringAt[nextSlot] = static_cast<uint32_t>(previousAt);
                PrefixTable[nextSlot] = static_cast<uint16_t>(previousCode);
                SuffixTable[nextSlot] = static_cast<uint8_t>(first);
                StringLength[nextSlot] = static_cast<uint16_t>(StringLength[previousCode] + 1);
                FirstPixel[nextSlot] = FirstPixel[previousCode];
                ++nextSlot;
                if (nextSlot >= widthLimit && widthLimit <= TableSize - 1) {
                    widthLimit *= 2;
                    ++width;
                }
            }
            firstSuffix = first;
            previousCode = code;
            previousAt = out - base;
            out += length;
        }
        BitPos = bitPos;
        CodeWidth = width;
        WidthLimit = widthLimit;
        NextSlot = nextSlot;
        HighestSlot = std::max(HighestSlot, nextSlot);
        PreviousCode = previousCode;
        FirstSuffix = firstSuffix;
        previousAtRef = previousAt;
        return out;
    }

    // Decodes a whole frame stored in file order (not interlaced) into base. Every string in the
    // table has already been written once into the frame, so a code is decoded by copying that
    // earlier occurrence instead of walking the table. base need not be initialised: should the
    // data stop early (or the decoder raise), the pixels from there on, including any that block
    // copies ran over, get the fill value, so the buffer is never cleared beforehand.
    bool DecodeContiguous(uint8_t* base, int64_t count, uint8_t fill)
    {
        uint8_t* out = base;
        uint8_t* const end = base + count;
        auto stop = [&] {
            std::memset(out, fill, static_cast<size_t>(end - out));
            return false;
        };
        int64_t previousAt = -1; // where the string of PreviousCode was written
        try {
            while (out < end) {
                if (StackCount() > 0) {
                    // Only at the end of the frame: the rest of the string that did not fit.
                    const int64_t ready = std::min<int64_t>(StackCount(), end - out);
                    std::memcpy(out, PixelStack + StackTop, static_cast<size_t>(ready));
                    StackTop += static_cast<int>(ready);
                    out += ready;
                    continue;
                }
                if (EndHandled)
                    return stop();
                // Irregular data always has previousAt -1; the test is for clarity.
                if (previousAt >= 0 && !Irregular)
                    out = DecodeRegularRun(base, out, end, previousAt);
                const int code = ReadCode(CodeWidth);
                if (code < 0)
                    return stop();
                const int64_t room = end - out;
                if (Irregular || code == ClearMarker || code == EndMarker || code > NextSlot || previousAt < 0) {
                    const int v = HandleCode(code);
                    if (v < 0)
                        return stop();
                    // After a clear, the first code is a root written at out; anything else that is
                    // not from the regular table leaves the copying to the next clear.
                    if (code != ClearMarker)
                        Irregular = true;
                    previousAt = Irregular ? -1 : out - base;
                    *out++ = static_cast<uint8_t>(v);
                    continue;
                }
                const bool pending = code == NextSlot;
                const int baseCode = pending ? PreviousCode : code;
                const int length = StringLength[baseCode] + (pending ? 1 : 0);
                const int first = FirstPixel[baseCode];
                if (length > room) {
                    // The frame ends inside this string: the part that fits is taken from the stack.
                    if (pending)
                        Push(first);
                    int k = baseCode;
                    while (k >= ClearMarker) {
                        Push(SuffixTable[k]);
                        k = PrefixTable[k];
                    }
                    Push(SuffixTable[k]);
                } else if (code < ClearMarker) {
                    *out = static_cast<uint8_t>(code);
                } else if (pending) {
                    // The previous string, then its own first pixel.
                    CopyBack(out, base + previousAt, length - 1, room);
                    out[length - 1] = static_cast<uint8_t>(first);
                } else {
                    CopyBack(out, base + StringAt[code], length, room);
                }
                if (NextSlot <= TableSize - 1)
                    StringAt[NextSlot] = static_cast<uint32_t>(previousAt);
                FirstSuffix = first;
                AddEntry(first);
                PreviousCode = code;
                previousAt = out - base;
                if (length <= room)
                    out += length;
            }
        } catch (...) {
            stop();
            throw;
        }
        return true;
    }

    // Fills count pixels from out on, one table walk per code; false when the data stopped first.
    // For interlaced frames too large for a scratch frame.
    bool DecodeRun(uint8_t* out, int64_t count)
    {
        while (count > 0) {
            const int64_t ready = std::min<int64_t>(StackCount(), count);
            if (ready > 0) {
                std::memcpy(out, PixelStack + StackTop, static_cast<size_t>(ready));
                StackTop += static_cast<int>(ready);
                out += ready;
                count -= ready;
                continue;
            }
            const int v = DecodeCodes();
            if (v < 0)
                return false;
            *out++ = static_cast<uint8_t>(v);
            --count;
        }
        return true;
    }

    // Leaves the stream after the image data's block terminator once the frame is decoded.
    void FinishImageData()
    {
        // One more request: for data that holds exactly the frame's pixels this reads the End of
        // Information code and skips the rest of the data.
        NextPixelIndex();
        // Data with more pixels than the frame: the frame is full, so the surplus is passed over
        // through the block terminator; otherwise the next block would be read from inside the data.
        if (!EndHandled && !TerminatorSeen)
            SkipSubBlocks();
    }
};

} // namespace

namespace {

// Visits the rows of an interlaced frame in file order: 0, 8, 16, ..., then 4, 12, ..., then
// 2, 6, ..., then 1, 3, 5, ...; stops early when visit gives false.
template <typename Visit> void InterlacedRowOrder(int32_t height, Visit visit)
{
    int32_t row = 0;
    int pass = 0;
    int32_t step = 8;
    for (int32_t i = 0; i < height; ++i) {
        if (!visit(row))
            return;
        row += step;
        while (row >= height) {
            if (pass > 0)
                step /= 2;
            ++pass;
            row = step / 2;
        }
    }
}

// The indices of a frame before it is decoded: charged to the picture's budget and allocated,
// but not cleared, since every pixel gets the fill value or a decoded one.
void AllocateUnclearedIndices(TGIFSubImage& frame)
{
    frame.ReleaseIndices();
    const int64_t count = static_cast<int64_t>(frame.FrameWidth()) * frame.FrameHeight();
    if (count > 0) {
        if (frame.OwnerImage)
            frame.OwnerImage->ChargeMemory(static_cast<uint64_t>(count));
        frame.Indices = NewPixelBuffer(static_cast<size_t>(count));
        frame.IndexCount = count;
    }
}

// What the pixels the data does not reach are set to: the transparent index when the frame has
// one, so a frame cut short shows what lies behind it.
uint8_t FillIndex(const TGIFSubImage& frame)
{
    return (frame.HasTransparency && frame.ControlExt) ? frame.ControlExt->TransparentIndex() : 0;
}

void FillIndices(TGIFSubImage& frame, uint8_t fill)
{
    if (frame.IndexCount > 0)
        std::memset(frame.Indices.get(), fill, static_cast<size_t>(frame.IndexCount));
}

// Passes over data sub-blocks through the block terminator (or the end of the stream).
void PassOverSubBlocks(TStream& stream)
{
    uint8_t size = 0;
    while (stream.Read(&size, 1) == 1 && size != 0)
        stream.Seek(size, TSeekOrigin::Current);
}

// The frame interlaced rows are decoded into, in file order, before they are put in place. It is
// a work buffer of the picture's budget while it lives; without room in the budget or the heap
// for it, Pixels stays empty and the rows are decoded straight into place.
class TScratchFrame {
public:
    TScratchFrame(TGIFImage* image, int64_t count)
        : m_image(image)
    {
        const auto bytes = static_cast<uint64_t>(count);
        if (image && bytes > image->Budget.Limit - image->Budget.Used)
            return;
        if (image) {
            image->ChargeMemory(bytes);
            m_charged = bytes;
        }
        try {
            Pixels = NewPixelBuffer(static_cast<size_t>(count));
        } catch (const std::bad_alloc&) {
        }
    }
    ~TScratchFrame()
    {
        if (m_image)
            m_image->ReleaseMemory(m_charged);
    }
    TScratchFrame(const TScratchFrame&) = delete;
    TScratchFrame& operator=(const TScratchFrame&) = delete;

    TGIFPixelBuffer Pixels;

private:
    TGIFImage* m_image;
    uint64_t m_charged = 0;
};

// A frame stored in file order. The contiguous decoder writes every pixel of the buffer it is
// given, fill included, so the frame is not filled beforehand; a frame too large for its offsets
// is filled and decoded a table walk per code.
void DecodeFileOrderFrame(TLzwDecoder& d, TGIFSubImage& frame, uint8_t fill)
{
    if (frame.IndexCount <= INT32_MAX) {
        d.DecodeContiguous(frame.Indices.get(), frame.IndexCount, fill);
        return;
    }
    FillIndices(frame, fill);
    d.DecodeRun(frame.Indices.get(), frame.IndexCount);
}

// An interlaced frame: decoded in file order into a scratch frame, whose rows are then put in
// place; without a scratch frame, row by row straight into place, the frame filled first.
void DecodeInterlacedFrame(TLzwDecoder& d, TGIFSubImage& frame, uint8_t fill)
{
    const int32_t width = frame.FrameWidth();
    std::optional<TScratchFrame> scratch;
    if (frame.IndexCount <= INT32_MAX)
        scratch.emplace(frame.OwnerImage, frame.IndexCount);
    if (scratch && scratch->Pixels) {
        // Every row is visited once, so the frame is wholly written from the scratch frame.
        d.DecodeContiguous(scratch->Pixels.get(), frame.IndexCount, fill);
        int32_t fileRow = 0;
        InterlacedRowOrder(frame.FrameHeight(), [&](int32_t row) {
            std::memcpy(frame.Indices.get() + static_cast<int64_t>(row) * width,
                scratch->Pixels.get() + static_cast<int64_t>(fileRow++) * width, static_cast<size_t>(width));
            return true;
        });
        return;
    }
    FillIndices(frame, fill);
    InterlacedRowOrder(frame.FrameHeight(),
        [&](int32_t row) { return d.DecodeRun(frame.Indices.get() + static_cast<int64_t>(row) * width, width); });
}

} // namespace

void TGIFSubImage::DecodeImageData(TStream& stream)
{
    AllocateUnclearedIndices(*this);
    const uint8_t fill = FillIndex(*this);
    uint8_t rootBits = 0;
    if (stream.Read(&rootBits, 1) != 1) {
        FillIndices(*this, fill);
        return;
    }
    if (rootBits > 11) {
        FillIndices(*this, fill);
        // Codes of such data would lie beyond the 4096-entry tables: the frame keeps no pixels,
        // and its sub-blocks are passed over so the next block is read where it begins.
        PassOverSubBlocks(stream);
        return;
    }
    // About 45 KB of tables, on the stack of this call.
    TLzwDecoder d(*this, stream, rootBits);
    if (IndexCount > 0) {
        if (IsInterlaced())
            DecodeInterlacedFrame(d, *this, fill);
        else
            DecodeFileOrderFrame(d, *this, fill);
    }
    d.FinishImageData();
}
