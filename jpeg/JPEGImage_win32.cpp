#include "jpeg/ExifOrientation.h"
#include "jpeg/JPEGImage.h"
#include "platform/Canvas.h"
#include "platform/DibGeometry.h"
#include "platform/Exceptions.h"
#include "platform/GdiHandles.h"
#include "platform/MemoryBudget.h"
#include "platform/Picture.h"
#include "platform/Stream.h"
#include "platform/SystemError.h"
#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>
// jpeglib.h wants the C types it names declared first.
#include <jerror.h>
#include <jpeglib.h>

namespace {

constexpr int kLowColorDisplayBits = 8;
constexpr int kLowColorCount = 236;
constexpr const char* kPrematureEnd = "Premature end of JPEG file";

// What decoding the picture takes, counted against its budget before libjpeg allocates: the
// bitmap, libjpeg's rows, two-pass colour reduction (the whole picture in colour and its
// histogram), and a progressive or multi-scan file's coefficients, all kept until the last scan
// (64 of 2 bytes per 8 x 8 block of each component, in whole sample groups, at full size whatever
// the DCT scale). The row buffers take a few rows of sample groups per component, and CMYK rows
// pass through one more row.
struct TDecodeMemory {
    uint64_t Bitmap = 0;
    uint64_t Library = 0;
    uint64_t TwoPassReduction = 0;
    uint64_t Coefficients = 0;
    uint64_t CoefficientStrip = 0; // the rows of coefficients libjpeg holds at least, spilled or not
};

TDecodeMemory DecodeMemory(j_decompress_ptr info, bool lowColor, uint64_t width, uint64_t height)
{
    const auto roundUp = [](uint64_t value, uint64_t step) { return (value + step - 1) / step * step; };
    const bool wholeImage = info->progressive_mode || jpeg_has_multiple_scans(info);
    TDecodeMemory memory { DibRowSize(width, lowColor ? 8 : 24) * height, width * 4 };
    for (int c = 0; c < info->num_components; ++c) {
        const jpeg_component_info& component = info->comp_info[c];
        const uint64_t blocksWide = roundUp(component.width_in_blocks, component.h_samp_factor);
        const uint64_t blockRow = blocksWide * DCTSIZE2 * sizeof(JCOEF);
        if (wholeImage) {
            memory.Coefficients += blockRow * roundUp(component.height_in_blocks, component.v_samp_factor);
            // A progressive picture's block smoothing looks at the rows of blocks around each row.
            memory.CoefficientStrip += blockRow * component.v_samp_factor * (info->progressive_mode ? 5 : 1);
        }
        memory.Library += blocksWide * DCTSIZE * info->max_v_samp_factor * DCTSIZE * 4;
    }
    if (lowColor)
        memory.TwoPassReduction
            = width * 3 * (height + DCTSIZE * info->max_v_samp_factor) + 32 * 64 * 32 * sizeof(uint16_t);
    return memory;
}

// libjpeg's backing store is addressed by 32-bit longs here: coefficients of 2 GiB or more cannot
// live in it (about 700 MP in 4:2:0, 350 MP in 4:4:4).
constexpr uint64_t kMaxCoefficients = uint64_t { 2 } << 30;

// How the decode uses memory: whether the coefficients spill to a temporary file.
struct TMemoryPlan {
    bool Spills = false;
};

// Charges the decoding into a width x height bitmap against budget, and lets libjpeg allocate no
// more than that. Beside the bitmap and libjpeg's rows, the coefficients stay in memory while they
// are within their share and the budget holds them; else libjpeg keeps the spilled share of them
// and the rest goes to a temporary file. A spilling decode reduces colours in one pass: libjpeg
// pads the rows of its whole-picture colour buffer for its vector code, and its backing store
// moves rows as if unpadded, so that buffer must never spill.
TMemoryPlan ChargeDecoding(TMemoryBudget& budget, j_decompress_ptr info, bool lowColor, uint64_t width, uint64_t height,
    const TCoefficientMemory& shares)
{
    const TDecodeMemory memory = DecodeMemory(info, lowColor, width, height);
    if (memory.Coefficients >= kMaxCoefficients)
        throw EInvalidGraphic(SPictureTooLarge);
    budget.Charge(memory.Bitmap);
    const uint64_t left = budget.Limit - budget.Used;
    const uint64_t inMemory = memory.Library + memory.TwoPassReduction + memory.Coefficients;
    TMemoryPlan plan;
    plan.Spills = memory.Coefficients > shares.WholeInMemory || inMemory > left;
    // libjpeg counts every byte it has taken against its allowance, its rows included.
    const uint64_t share = std::min(std::max(shares.Spilled, memory.CoefficientStrip), memory.Coefficients);
    const uint64_t allowed = plan.Spills ? memory.Library + share : left;
    budget.Charge(plan.Spills ? allowed : inMemory);
    info->mem->max_memory_to_use = static_cast<long>(std::clamp<uint64_t>(allowed, 1, LONG_MAX));
    return plan;
}

// libjpeg reports through these callbacks. A fatal error jumps back to the stage that called
// libjpeg; C++ exceptions cannot pass through its C frames.
struct TErrorManager {
    jpeg_error_mgr Base {}; // first, so libjpeg's pointer is ours
    std::jmp_buf Jump {};
    char Message[JMSG_LENGTH_MAX] {};
};

extern "C" void JumpOnError(j_common_ptr info)
{
    auto* errors = reinterpret_cast<TErrorManager*>(info->err);
    (*info->err->format_message)(info, errors->Message);
    std::longjmp(errors->Jump, 1);
}

extern "C" void JumpOnTruncation(j_common_ptr info, int level)
{
    // Of the warnings, only a missing end is fatal: the rest of the picture would be invented.
    // Other damage to the data (extraneous bytes and the like) still gives a picture.
    if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF)
        JumpOnError(info);
}

extern "C" void DiscardMessage(j_common_ptr) { }

// Owns libjpeg's state; destroying a never-created decompressor is harmless.
struct TDecoder {
    jpeg_decompress_struct Info {};
    TErrorManager Errors;

    TDecoder()
    {
        Info.err = jpeg_std_error(&Errors.Base);
        Errors.Base.error_exit = JumpOnError;
        Errors.Base.emit_message = JumpOnTruncation;
        Errors.Base.output_message = DiscardMessage;
    }
    ~TDecoder() { jpeg_destroy_decompress(&Info); }
    TDecoder(const TDecoder&) = delete;
    TDecoder& operator=(const TDecoder&) = delete;
    [[noreturn]] void Fail() const
    {
        // Memory the system would not give, or a temporary file it would not make, read or
        // write, is no fault of the file.
        switch (Errors.Base.msg_code) {
        case JERR_OUT_OF_MEMORY:
            throw EOutOfMemory(Errors.Message);
        case JERR_TFILE_CREATE:
        case JERR_TFILE_READ:
        case JERR_TFILE_SEEK:
        case JERR_TFILE_WRITE:
            throw EOutOfResources(Errors.Message);
        default:
            throw EInvalidGraphic(Errors.Message);
        }
    }
};

// The work budget of a multi-scan picture. libjpeg decodes every scan a file holds, each a pass
// over the coefficients of the components it names, and a scan of nothing but end-of-block runs
// takes a few bytes: a small file can hold thousands and keep the host waiting for many seconds.
// Real progressive files have ten or a dozen scans that pass over each coefficient about twice;
// the budget allows 100 scans and 16 passes over all the picture's coefficients. libjpeg asks its
// progress monitor before each row of blocks it reads, so an over-budget scan fails before its
// first row is decoded.
constexpr int kMaxScans = 100;
constexpr uint64_t kMaxCoefficientPasses = 16;
// Spilled to a temporary file, a scan moves every coefficient of each component it names through
// the file, whatever its band, so a file of a few bytes could make one of 2 GiB pass a hundred
// times. libjpeg's own progression passes 5.33 times in 4:2:0 colour (its DC scans name every
// component) and 6 in grey; the budget allows 10 passes through the file.
constexpr uint64_t kMaxSpilledPasses = 10;

extern "C" void WatchScans(j_common_ptr common);

struct TScanBudget {
    jpeg_progress_mgr Base {}; // first, so libjpeg's pointer is ours
    int Scan = 0;
    uint64_t Coefficients = 0; // read so far, by the scans begun
    uint64_t Limit = 0;
    uint64_t Spilled = 0; // moved through the temporary file so far, by the scans begun
    uint64_t SpilledLimit = 0; // none when nothing spills

    // Watches the decoder from now on; the budget must outlive it.
    void Watch(TDecoder& d, bool spills)
    {
        Base.progress_monitor = WatchScans;
        uint64_t picture = 0;
        for (int c = 0; c < d.Info.num_components; ++c)
            picture += ComponentCoefficients(d.Info.comp_info[c], 0, DCTSIZE2 - 1);
        Limit = kMaxCoefficientPasses * picture;
        SpilledLimit = spills ? kMaxSpilledPasses * picture : 0;
        d.Info.progress = &Base;
    }

    static uint64_t ComponentCoefficients(const jpeg_component_info& component, int first, int last)
    {
        return uint64_t { component.width_in_blocks } * component.height_in_blocks
            * static_cast<uint64_t>(std::max(1, last - first + 1));
    }
};

extern "C" void WatchScans(j_common_ptr common)
{
    auto* info = reinterpret_cast<j_decompress_ptr>(common);
    auto* budget = reinterpret_cast<TScanBudget*>(info->progress);
    if (info->input_scan_number == budget->Scan)
        return;
    budget->Scan = info->input_scan_number;
    for (int c = 0; c < info->comps_in_scan; ++c) {
        const jpeg_component_info& component = *info->cur_comp_info[c];
        budget->Coefficients += TScanBudget::ComponentCoefficients(component, info->Ss, info->Se);
        budget->Spilled += TScanBudget::ComponentCoefficients(component, 0, DCTSIZE2 - 1);
    }
    const bool overSpilled = budget->SpilledLimit > 0 && budget->Spilled > budget->SpilledLimit;
    const char* refusal = budget->Scan > kMaxScans ? "The JPEG file has more than 100 scans."
        : budget->Coefficients > budget->Limit ? "The JPEG file's scans read its coefficients more than 16 times over."
        : overSpilled ? "The JPEG file's scans pass through its coefficients in a temporary file more than 10 times."
                      : nullptr;
    if (!refusal)
        return;
    auto* errors = reinterpret_cast<TErrorManager*>(info->err);
    std::snprintf(errors->Message, sizeof errors->Message, "%s", refusal);
    errors->Base.msg_code = 0;
    std::longjmp(errors->Jump, 1);
}

// The stages below run between setjmp and libjpeg with no object that needs destroying, so a
// jump out of libjpeg skips nothing. Each gives false after an error.

bool ReadHeader(TDecoder& d, const uint8_t* data, size_t size)
{
    if (setjmp(d.Errors.Jump))
        return false;
    jpeg_create_decompress(&d.Info);
    jpeg_mem_src(&d.Info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&d.Info, TRUE);
    return true;
}

// How a part of the upright picture is read from the file: a window of the stored picture (as
// the file holds it, before it is turned upright) and libjpeg's DCT scale, ScaleNum / 8. Only a
// window of the whole picture is scaled; a narrower one is read at full scale, so its pixels are
// those of a full decode.
struct TReadPlan {
    TRect Stored;
    unsigned ScaleNum = 8;
    uint32_t OutputWidth = 0; // what libjpeg gives, in stored orientation
    uint32_t OutputHeight = 0;
};

constexpr unsigned kScaleDenom = 8;

// The turn that undoes o: the quarter turns undo each other, every other one undoes itself.
constexpr TExifOrientation Undoing(TExifOrientation o)
{
    if (o == TExifOrientation::TurnRight)
        return TExifOrientation::TurnLeft;
    if (o == TExifOrientation::TurnLeft)
        return TExifOrientation::TurnRight;
    return o;
}

// The rectangle a window of a width x height picture becomes when the picture is turned by o.
TRect TurnedWindow(TExifOrientation o, const TRect& window, uint32_t width, uint32_t height)
{
    const TPlace a = UprightPlace(o, window.Left, window.Top, width, height);
    const TPlace b = UprightPlace(o, window.Right - 1, window.Bottom - 1, width, height);
    return { static_cast<int32_t>(std::min(a.X, b.X)), static_cast<int32_t>(std::min(a.Y, b.Y)),
        static_cast<int32_t>(std::max(a.X, b.X) + 1), static_cast<int32_t>(std::max(a.Y, b.Y) + 1) };
}

uint32_t ScaledLength(uint32_t length, unsigned scaleNum)
{
    return static_cast<uint32_t>((uint64_t { length } * scaleNum + kScaleDenom - 1) / kScaleDenom);
}

// The smallest read that still gives at least what `need` (upright) asks for. Two-pass colour
// reduction sees every row, so a low-colour read takes whole rows and columns.
TReadPlan PlanRead(const jpeg_decompress_struct& info, const TDecodedPart& need, TExifOrientation o, bool lowColor)
{
    const uint32_t width = info.image_width, height = info.image_height;
    const bool swaps = SwapsSides(o);
    TReadPlan plan;
    plan.Stored = lowColor ? TRect { 0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height) }
                           : TurnedWindow(Undoing(o), need.Window, swaps ? height : width, swaps ? width : height);
    const auto neededWidth = static_cast<uint32_t>(swaps ? need.Height : need.Width);
    const auto neededHeight = static_cast<uint32_t>(swaps ? need.Width : need.Height);
    if (plan.Stored == TRect { 0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height) }) {
        while (plan.ScaleNum > 1 && ScaledLength(width, plan.ScaleNum - 1) >= neededWidth
            && ScaledLength(height, plan.ScaleNum - 1) >= neededHeight)
            --plan.ScaleNum;
        plan.OutputWidth = ScaledLength(width, plan.ScaleNum);
        plan.OutputHeight = ScaledLength(height, plan.ScaleNum);
    } else {
        // Cropping widens the window by a block of colour samples on each side, then on the left
        // to the start of the block.
        const uint32_t block = DCTSIZE * static_cast<uint32_t>(std::max(1, info.max_h_samp_factor));
        plan.OutputWidth = std::min<uint32_t>(width, static_cast<uint32_t>(plan.Stored.Width()) + 3 * block);
        plan.OutputHeight = static_cast<uint32_t>(plan.Stored.Height());
    }
    return plan;
}

bool StartDecompress(TDecoder& d, bool lowColor, bool cmyk, unsigned scaleNum, const TMemoryPlan& memory)
{
    if (setjmp(d.Errors.Jump))
        return false;
    jpeg_decompress_struct& info = d.Info;
    // Best quality rather than speed, colour, no progressive display, smoothing on; full size
    // unless the picture is drawn smaller.
    info.scale_num = scaleNum;
    info.scale_denom = kScaleDenom;
    info.dct_method = JDCT_ISLOW;
    info.do_fancy_upsampling = TRUE;
    info.do_block_smoothing = TRUE;
    info.buffered_image = FALSE;
    if (cmyk) {
        info.out_color_space = JCS_CMYK;
    } else if (lowColor) {
        info.out_color_space = JCS_RGB;
        info.quantize_colors = TRUE;
        info.desired_number_of_colors = kLowColorCount;
        // Two passes keep the whole picture in colour, which must not spill (see ChargeDecoding).
        info.two_pass_quantize = memory.Spills ? FALSE : TRUE;
        info.dither_mode = JDITHER_FS;
    } else {
        // DIB rows are blue, green, red.
        info.out_color_space = JCS_EXT_BGR;
    }
    jpeg_start_decompress(&info);
    return true;
}

// Narrows the read to the stored window: its columns (libjpeg moves the left edge back to a
// block boundary and says so in `window`), then past the rows above it.
bool StartWindow(TDecoder& d, TRect& window)
{
    if (setjmp(d.Errors.Jump))
        return false;
    jpeg_decompress_struct& info = d.Info;
    if (window.Left > 0 || static_cast<JDIMENSION>(window.Right) < info.output_width) {
        // The colour samples of the edge columns are upsampled from their neighbours outside the
        // window: a block more on each side keeps those columns as a full decode gives them.
        const auto block = static_cast<int32_t>(DCTSIZE * std::max(1, info.max_h_samp_factor));
        const auto right = std::min<JDIMENSION>(static_cast<JDIMENSION>(window.Right + block), info.output_width);
        auto left = static_cast<JDIMENSION>(std::max(0, window.Left - block));
        auto width = right - left;
        jpeg_crop_scanline(&info, &left, &width);
        window.Left = static_cast<int32_t>(left);
        window.Right = static_cast<int32_t>(left + width);
    }
    if (window.Top > 0)
        jpeg_skip_scanlines(&info, static_cast<JDIMENSION>(window.Top));
    return true;
}

// Rows first to end - 1 go bottom-up into the DIB section; CMYK rows, and every row of a picture
// that must be turned upright, pass through rowBuffer (four bytes a pixel) first. A read that
// stops above the picture's last row ends there, without decoding the rest.
bool ReadRows(TDecoder& d, uint8_t* bits, size_t stride, uint8_t* rowBuffer, TExifOrientation orientation,
    uint32_t first, uint32_t end)
{
    if (setjmp(d.Errors.Jump))
        return false;
    jpeg_decompress_struct& info = d.Info;
    const bool inverted = info.saw_Adobe_marker;
    const bool cmyk = info.out_color_space == JCS_CMYK;
    const bool turned = orientation != TExifOrientation::Upright;
    const uint32_t width = info.output_width, height = end - first;
    const uint32_t uprightHeight = SwapsSides(orientation) ? width : height;
    while (info.output_scanline < end) {
        const uint32_t line = info.output_scanline - first;
        uint8_t* target = turned ? rowBuffer : bits + (height - 1 - line) * stride;
        JSAMPROW row = cmyk || turned ? rowBuffer : target;
        jpeg_read_scanlines(&info, &row, 1);
        // Adobe writes CMYK inverted (255 = no ink); the colour is what the inks leave of white.
        // Each pixel's four bytes are read before its three are written, so this works in place.
        for (JDIMENSION x = 0; cmyk && x < width; ++x) {
            const uint8_t* p = rowBuffer + x * 4;
            const int c = inverted ? p[0] : 255 - p[0];
            const int m = inverted ? p[1] : 255 - p[1];
            const int y = inverted ? p[2] : 255 - p[2];
            const int k = inverted ? p[3] : 255 - p[3];
            target[x * 3 + 0] = static_cast<uint8_t>(y * k / 255);
            target[x * 3 + 1] = static_cast<uint8_t>(m * k / 255);
            target[x * 3 + 2] = static_cast<uint8_t>(c * k / 255);
        }
        if (turned)
            PlaceUprightRow(orientation, rowBuffer, line, width, height, cmyk ? 3 : info.output_components,
                [&](uint32_t r) { return bits + (uprightHeight - 1 - r) * stride; });
    }
    if (end < info.output_height)
        jpeg_abort_decompress(&info);
    else
        jpeg_finish_decompress(&info);
    return true;
}

// A truncated file has no end marker after its first scan. libjpeg has read the header up to
// the first start of scan (stepping over stray bytes between segments); in the entropy-coded data
// that follows, 0xFF is always stuffed or a restart marker, so a 0xFF 0xD9 there is the end marker.
bool ReachesEndMarker(const std::vector<uint8_t>& data, size_t firstScan)
{
    for (size_t at = firstScan; at + 1 < data.size(); ++at)
        if (data[at] == 0xFF && data[at + 1] == 0xD9)
            return true;
    return false;
}

TPaletteHandle PaletteOf(const jpeg_decompress_struct& info)
{
    const int count = info.actual_number_of_colors;
    std::vector<uint8_t> block(sizeof(LOGPALETTE) + count * sizeof(PALETTEENTRY));
    auto* palette = reinterpret_cast<LOGPALETTE*>(block.data());
    palette->palVersion = 0x300;
    palette->palNumEntries = static_cast<WORD>(count);
    for (int i = 0; i < count; ++i)
        palette->palPalEntry[i] = { info.colormap[0][i], info.colormap[1][i], info.colormap[2][i], 0 };
    TPaletteHandle handle(CreatePalette(palette));
    CheckGDIResult(static_cast<bool>(handle));
    return handle;
}

} // namespace

TJPEGImage::TJPEGImage() = default;
TJPEGImage::~TJPEGImage() = default;

void TJPEGImage::SetWidth(int32_t)
{
    throw EInvalidGraphicOperation("Cannot change the size of a JPEG image");
}

void TJPEGImage::SetHeight(int32_t)
{
    throw EInvalidGraphicOperation("Cannot change the size of a JPEG image");
}

HPALETTE TJPEGImage::GetPalette() const
{
    return m_bitmap ? m_bitmap->GetPalette() : nullptr;
}

int TJPEGImage::ScreenBitsPerPixel()
{
    TScreenDC screen;
    return GetDeviceCaps(screen.Get(), BITSPIXEL) * GetDeviceCaps(screen.Get(), PLANES);
}

void TJPEGImage::LoadFromStream(TStream& stream)
{
    // The file, then what drawing it for its target will take, must fit one picture's budget.
    TMemoryBudget budget;
    budget.Charge(static_cast<uint64_t>(std::max<int64_t>(0, stream.Size() - stream.Position())));
    std::vector<uint8_t> data = ReadWholeStream(stream);
    TDecoder decoder;
    if (!ReadHeader(decoder, data.data(), data.size()))
        decoder.Fail();
    const auto firstScan = static_cast<size_t>(decoder.Info.src->next_input_byte - data.data());
    // A camera's orientation tag: the picture's Width and Height are those of its upright form.
    const TExifOrientation orientation = ReadExifOrientation(data.data(), data.size());
    auto width = static_cast<int32_t>(decoder.Info.image_width);
    auto height = static_cast<int32_t>(decoder.Info.image_height);
    if (SwapsSides(orientation))
        std::swap(width, height);
    const bool lowColor = ScreenBitsPerPixel() <= kLowColorDisplayBits;
    const TReadPlan plan = PlanRead(decoder.Info, PartToDecode(DecodeTarget(), width, height), orientation, lowColor);
    ChargeDecoding(budget, &decoder.Info, lowColor, plan.OutputWidth, plan.OutputHeight, m_coefficientMemory);
    if (!ReachesEndMarker(data, firstScan))
        throw EInvalidGraphic(kPrematureEnd);
    m_width = width;
    m_height = height;
    m_orientation = orientation;
    m_data = std::move(data);
    m_bitmap.reset();
    m_part = {};
    Changed();
}

void TJPEGImage::SaveToStream(TStream& stream)
{
    if (!m_data.empty())
        stream.WriteBuffer(m_data.data(), static_cast<int32_t>(m_data.size()));
}

TBitmap& TJPEGImage::Bitmap(int displayBitsPerPixel)
{
    return Bitmap(displayBitsPerPixel, WholePart(m_width, m_height));
}

TBitmap& TJPEGImage::Bitmap(int displayBitsPerPixel, const TDecodedPart& need)
{
    if (m_bitmap && PartServes(m_part, need))
        return *m_bitmap;
    if (m_data.empty())
        throw EInvalidGraphicOperation("Cannot decode an empty JPEG image");
    // A part that no longer serves goes before its successor is decoded: the two never coexist.
    m_bitmap.reset();
    m_part = {};
    TDecoder decoder;
    if (!ReadHeader(decoder, m_data.data(), m_data.size()))
        decoder.Fail();
    const J_COLOR_SPACE space = decoder.Info.jpeg_color_space;
    const bool cmyk = space == JCS_CMYK || space == JCS_YCCK;
    // CMYK cannot be quantized by libjpeg; GDI maps its 24-bit bitmap to a low-colour display.
    const bool lowColor = displayBitsPerPixel <= kLowColorDisplayBits && !cmyk;
    TReadPlan plan = PlanRead(decoder.Info, need, m_orientation, lowColor);
    TMemoryBudget budget;
    budget.Charge(m_data.size());
    const TMemoryPlan memory
        = ChargeDecoding(budget, &decoder.Info, lowColor, plan.OutputWidth, plan.OutputHeight, m_coefficientMemory);
    TScanBudget scans;
    scans.Watch(decoder, memory.Spills);
    if (!StartDecompress(decoder, lowColor, cmyk, plan.ScaleNum, memory))
        decoder.Fail();
    if (plan.ScaleNum == kScaleDenom && !StartWindow(decoder, plan.Stored))
        decoder.Fail();

    auto bitmap = std::make_unique<TBitmap>();
    if (lowColor) {
        bitmap->SetBitsPerPixel(8);
        bitmap->SetPalette(PaletteOf(decoder.Info).Release());
    }
    const bool turned = m_orientation != TExifOrientation::Upright;
    // What is read: the window's rows at full scale, or every row at a smaller one.
    const bool scaled = plan.ScaleNum != kScaleDenom;
    const uint32_t first = scaled ? 0 : static_cast<uint32_t>(plan.Stored.Top);
    const uint32_t end = scaled ? decoder.Info.output_height : static_cast<uint32_t>(plan.Stored.Bottom);
    auto uprightWidth = static_cast<int32_t>(decoder.Info.output_width);
    auto uprightHeight = static_cast<int32_t>(end - first);
    if (SwapsSides(m_orientation))
        std::swap(uprightWidth, uprightHeight);
    bitmap->SetSize(uprightWidth, uprightHeight);
    const int bits = lowColor ? 8 : 24;
    const auto stride = static_cast<size_t>(DibRowSize(static_cast<uint32_t>(uprightWidth), bits));
    std::vector<uint8_t> rowBuffer(cmyk || turned ? size_t { decoder.Info.output_width } * 4 : 0);
    if (!ReadRows(decoder, static_cast<uint8_t*>(bitmap->Bits()), stride, rowBuffer.data(), m_orientation, first, end))
        decoder.Fail();
    GdiFlush();
    const auto storedWidth = decoder.Info.image_width, storedHeight = decoder.Info.image_height;
    const TRect window = scaled ? TRect { 0, 0, m_width, m_height }
                                : TurnedWindow(m_orientation, plan.Stored, storedWidth, storedHeight);
    m_part = { window, uprightWidth, uprightHeight };
    m_bitmap = std::move(bitmap);
    return *m_bitmap;
}

void TJPEGImage::Draw(TCanvas& canvas, const TRect& rect)
{
    if (GetEmpty())
        return;
    // Only what the rectangle shows is decoded, and only as finely as it is drawn: a rectangle
    // that shows more than the pixels held decodes again from the file's bytes.
    TRect visible = rect;
    RECT clip {};
    if (GetClipBox(canvas.Handle(), &clip) != ERROR)
        visible = { clip.left, clip.top, clip.right, clip.bottom };
    TBitmap& bitmap = Bitmap(ScreenBitsPerPixel(), PartForDrawing(m_width, m_height, rect, visible));
    bitmap.Draw(canvas, WindowDestination(m_part, m_width, m_height, rect));
}

void JPEGModuleInitialize()
{
    TPicture::RegisterFileFormat("jpeg", "JPEG Image File", &CreateGraphic<TJPEGImage>);
    TPicture::RegisterFileFormat("jpg", "JPEG Image File", &CreateGraphic<TJPEGImage>);
    TPicture::RegisterFileFormat("jfif", "JPEG Image File", &CreateGraphic<TJPEGImage>);
    TPicture::RegisterFileFormat("jpe", "JPEG Image File", &CreateGraphic<TJPEGImage>);
}

void JPEGModuleFinalize()
{
    TPicture::UnregisterGraphicClass(&CreateGraphic<TJPEGImage>);
}
