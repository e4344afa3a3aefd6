#pragma once
// Resampling of 8-bit-per-channel pixel rows: area averaging where a side shrinks (every source
// pixel counts by how much of it an output pixel covers, so fine detail keeps its mean colour),
// bilinear where it grows (pixel centres aligned, edges clamped). GDI's own stretching drops or
// ANDs pixels instead. One weight model serves the opaque bitmaps and the premultiplied blend of
// pictures with per-pixel alpha; all sums run in fixed point.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct TPixelView {
    uint8_t* Pixels = nullptr;
    int32_t Width = 0;
    int32_t Height = 0;
    ptrdiff_t Stride = 0; // bytes from one row to the next (negative for bottom-up walking)
};

// The weights of one output sample come in units of 1 / 2^14 and add up to exactly 2^14, so a
// flat area stays exactly flat.
inline constexpr int ResampleWeightBits = 14;
inline constexpr int32_t ResampleWeightOne = 1 << ResampleWeightBits;

// For each output sample of one axis: the first source sample it draws from and the weight of
// each source sample from there on. Made once per pair of sizes and shared by every row.
struct TAxisWeights {
    std::vector<int32_t> First;
    std::vector<uint32_t> Offset; // where the output sample's weights start in Weights
    std::vector<uint16_t> Count;
    std::vector<uint16_t> Weights;

    int32_t Outputs() const { return static_cast<int32_t>(First.size()); }
};
TAxisWeights AxisWeights(int32_t source, int32_t target);

// Resamples src into dst; both hold `channels` interleaved bytes per pixel (1 to 4). Channels are
// filtered independently, so premultiplied colour stays premultiplied.
void ResamplePixels(const TPixelView& src, const TPixelView& dst, int channels);

// The same resampling with the source given row by row: rows(y) gives source row y (each asked
// at most once, in increasing order, the pointer read before the next call), and sink(y, row)
// takes each output row, top to bottom. Only the rows the vertical pass still needs are held, so
// the source may be made one row at a time from any stored layout. The bytes are those of
// ResamplePixels.
using TPixelRowSource = std::function<const uint8_t*(int32_t y)>;
using TPixelRowSink = std::function<void(int32_t y, const uint8_t* row)>;
void ResampleRows(const TPixelRowSource& rows, int32_t sourceWidth, int32_t sourceHeight, int32_t targetWidth,
    int32_t targetHeight, int channels, const TPixelRowSink& sink);
// What ResampleRows holds for this pair of sizes (rows and weight tables), for a memory budget.
uint64_t ResampleWorkingBytes(
    int32_t sourceWidth, int32_t sourceHeight, int32_t targetWidth, int32_t targetHeight, int channels);

// How the rows of a device-independent bitmap hold their pixels, for reading them as blue, green,
// red bytes: 1, 4 or 8 bits of index into a colour table, 16 or 32 bits with colour masks (none
// given: 5-5-5 and 8-8-8), or 24 bits of blue, green, red.
struct TDibRowLayout {
    int BitsPerPixel = 24;
    const uint8_t* Colors = nullptr; // blue, green, red and a spare byte per entry
    int ColorCount = 0; // indices at or past it read as black
    uint32_t RedMask = 0;
    uint32_t GreenMask = 0;
    uint32_t BlueMask = 0;
};

// Turns stored rows of one layout into rows of `Channels` bytes: blue, green, red, or one grey
// byte where every colour of the table is grey (a third of the work for the resampler; the grey
// rows widen again after it, see WidenGreyRow).
class TDibRowReader {
public:
    explicit TDibRowReader(const TDibRowLayout& layout);
    int Channels() const { return m_grey ? 1 : 3; }
    // width pixels of one stored row into out (width x Channels() bytes).
    void Read(const uint8_t* row, int32_t width, uint8_t* out) const;

private:
    int m_bits = 24;
    bool m_grey = false;
    uint8_t m_table[256][3] {};
    uint8_t m_greyTable[256] {};
    // For 1 and 4 bits: each stored byte's pixels as they come out, so a whole byte is one copy.
    std::vector<uint8_t> m_byteTable;
    struct TField {
        uint32_t Mask = 0;
        int Shift = 0;
        uint32_t Max = 0;
    };
    TField m_fields[3] {}; // blue, green, red
    bool m_plainMasks = true;
};

// One grey byte per pixel to blue, green, red.
void WidenGreyRow(const uint8_t* grey, int32_t width, uint8_t* bgr);

// Shrinks a sourceWidth x sourceHeight picture by area into targetWidth x targetHeight (each
// target side at most its source side, both at least 1), taking the source rows in order, top to
// bottom, one at a time, and handing each output row to the sink as soon as it is complete. It
// holds a few target-width rows and the two axes' weight tables, never the source, so a huge
// picture never exists at full size. The weights are those of AxisWeights and every sum is an
// exact integer sum, so the bytes equal those of ResamplePixels over the whole picture (the same
// bytes, not merely within 1: each source row is added into its output rows' 32-bit sums as it
// arrives instead of after all of them, and integer addition does not care about the order).
// Rows pushed after the last one are ignored. Sizes it cannot shrink to raise std::invalid_argument.
class TRowShrinker {
public:
    using TSink = std::function<void(int32_t targetY, const uint8_t* row)>;
    TRowShrinker(
        int32_t sourceWidth, int32_t sourceHeight, int32_t targetWidth, int32_t targetHeight, int channels, TSink sink);
    ~TRowShrinker();
    TRowShrinker(const TRowShrinker&) = delete;
    TRowShrinker& operator=(const TRowShrinker&) = delete;

    // One source row of sourceWidth pixels, `channels` interleaved bytes per pixel (1 to 4).
    void PushRow(const uint8_t* row);
    int32_t RowsTaken() const;
    // Output rows handed to the sink so far; all of them once the last source row is taken.
    int32_t RowsGiven() const;

    // Bytes it holds in rows for a target of this width, whatever the source: a memory budget's
    // charge for the rows. The weight tables come on top; the form with the source's sides below
    // counts them as well.
    static uint64_t WorkingBytes(int32_t targetWidth, int32_t channels);
    // Everything it holds for this pair of sizes: rows and weight tables.
    static uint64_t WorkingBytes(
        int32_t sourceWidth, int32_t sourceHeight, int32_t targetWidth, int32_t targetHeight, int32_t channels);

private:
    struct TState;
    std::unique_ptr<TState> m_state;
};

// The same area shrink with the source's pixels given in any order: each call gives some pixels of
// one source row, `count` of them at columns x0, x0 + dx, x0 + 2 dx, ... (an Adam7 pass's row, say),
// and every source pixel is given at most once. The shrink is linear, so each call's pixels are
// added, times their weights on both axes, into 32-bit sums of the whole target, which are rounded
// to bytes once at the end; a pixel never given counts as zero. The weights are AxisWeights' and
// each call's horizontal sums are rounded to 1 / 256 of a level as TRowShrinker rounds a whole
// row's, so where every call gives whole rows the bytes are TRowShrinker's; where a row comes in
// pieces, their rounding adds up to at most 1 / 128 of a level, and a byte is at most 1 from
// TRowShrinker's. Sizes it cannot shrink to raise std::invalid_argument.
class TAnyOrderShrinker {
public:
    TAnyOrderShrinker(
        int32_t sourceWidth, int32_t sourceHeight, int32_t targetWidth, int32_t targetHeight, int channels);
    ~TAnyOrderShrinker();
    TAnyOrderShrinker(const TAnyOrderShrinker&) = delete;
    TAnyOrderShrinker& operator=(const TAnyOrderShrinker&) = delete;

    // count pixels of source row y, `channels` interleaved bytes each, at columns x0 + k x dx
    // (dx at least 1, all of them inside the row).
    void AddPixels(int32_t y, int32_t x0, int32_t dx, int32_t count, const uint8_t* pixels);
    // Each output row, top to bottom.
    void Finish(const TRowShrinker::TSink& sink) const;

    // Everything it holds for this pair of sizes: the sums of the whole target, a row of them, the
    // weight tables and the tables that find a source sample's outputs.
    static uint64_t WorkingBytes(
        int32_t sourceWidth, int32_t sourceHeight, int32_t targetWidth, int32_t targetHeight, int32_t channels);

private:
    struct TState;
    std::unique_ptr<TState> m_state;
};

// Where pictures with per-pixel alpha are blended: a buffer of four-byte pixels (blue, green,
// red, and a fourth byte never written) or of three-byte ones, holding what lies under the
// picture. Window is the part of the picture's drawn rectangle (Width x Height) the buffer covers;
// its rows follow each other Stride bytes apart (0: window width x pixel bytes), Buffer being its
// top row.
struct TBlendTarget {
    uint8_t* Buffer = nullptr;
    int32_t Width = 0; // the drawn rectangle's size
    int32_t Height = 0;
    int32_t WindowLeft = 0; // the buffer's part of it
    int32_t WindowTop = 0;
    int32_t WindowWidth = 0;
    int32_t WindowHeight = 0;
    int32_t PixelBytes = 4; // 4 or 3
    ptrdiff_t Stride = 0; // negative for a bottom-up bitmap
};

// Gives source row y of the picture as blue, green, red, alpha per pixel (straight colour).
using TBgraRowSource = std::function<void(int32_t y, uint8_t* out)>;

// Draws a sourceWidth x sourceHeight picture with per-pixel alpha over the target: at its own size
// each pixel is blended as it is; at another size it is resampled on premultiplied colour first,
// so transparent pixels lend no colour to their neighbours, and turned back into a colour and an
// alpha of 0..255. Each channel then becomes (s x a + 255 + (255 - a) x d) / 256, rounded down.
// The vector forms (chosen at each call by the processor's tier) give the same bytes as the
// scalar form.
void BlendResampled(const TBgraRowSource& rows, int32_t sourceWidth, int32_t sourceHeight, const TBlendTarget& target);
// What BlendResampled holds for this source and target (rows and weight tables), for a budget.
uint64_t BlendWorkingBytes(int32_t sourceWidth, int32_t sourceHeight, const TBlendTarget& target);
