// Huge pictures made by code at test time, painted through the real DLL: a 100 MP JPEG, baseline
// and progressive (whose coefficients spill to a temporary file), an 8000 x 8000 RGBA PNG,
// 16384 x 16384 RGBA PNGs, progressive and interlaced, and 16383 x 16383 WebPs with alpha (lossless,
// and lossy), drawn smaller (Scale into 1280 x 720, Stretch into 200 x 150) and at their own size
// (None; the WebPs in Center too). Each shows the area shrink of its full decode, computed here
// row by row, within a tolerance measured here; None and Center show the full decode's own pixels;
// and the paint's committed memory stays below a bound set from the rectangle.
#include "platform/Resample.h"
#include "plugin/FitGeometry.h"
#include "png/pngblend.h"
#include "tests/plugin/CommittedMemory.h"
#include "tests/plugin/HugePictures.h"
#include "tests/plugin/HugeWebP.h"
#include "tests/plugin/PaintHarness.h"
#include <gtest/gtest.h>
#include <memory>

namespace {

constexpr COLORREF Background = RGB(0x10, 0x40, 0xF0); // BackgroundColor=$1040F0
constexpr uint32_t kJpegWidth = 12240, kJpegHeight = 8160; // 99.9 MP, 3:2
constexpr uint32_t kPngSide = 8000;
constexpr uint32_t kWebPSide = 16383; // WebP's largest

struct TFrame {
    const char* Fit;
    int32_t Width;
    int32_t Height;
};
constexpr TFrame kScale { "Scale", 1280, 720 }, kStretch { "Stretch", 200, 150 }, kNone { "None", 1280, 720 },
    kCenter { "Center", 1280, 720 };

TRect DrawnRect(const TFrame& frame, int32_t gw, int32_t gh)
{
    const std::string fit = frame.Fit;
    if (fit == "Scale")
        return ScaleRect(gw, gh, frame.Width, frame.Height);
    if (fit == "Stretch")
        return { 0, 0, frame.Width, frame.Height };
    if (fit == "Center") {
        const int32_t x = CenterOffset(frame.Width, gw), y = CenterOffset(frame.Height, gh);
        return { x, y, x + gw, y + gh };
    }
    return { 0, 0, gw, gh };
}

// What a frame is expected to show inside the drawn rectangle, red, green, blue per pixel, its
// rows the rectangle's visible width apart.
struct TExpected {
    TRect Drawn;
    std::vector<uint8_t> Rgb;
};

struct TMeasuredPaint {
    std::unique_ptr<THostSurface> Surface;
    double PeakMB = 0; // the committed memory's highest point during the paint, over what it was before
    double KeptMB = 0; // what the paint left committed: the picture and the frame
};

TMeasuredPaint PaintMeasured(const std::string& file, const TFrame& frame)
{
    TMeasuredPaint result;
    result.Surface = std::make_unique<THostSurface>(frame.Width + 20, frame.Height + 20, RGB(0x20, 0x20, 0x20));
    TPaintHarness session(*result.Surface);
    EXPECT_TRUE(session.Ready());
    if (!session.Ready())
        return result;
    const uint64_t before = Committed();
    TPeakSampler sampler;
    session.Paint(std::string("BackgroundColor=$1040F0|ImageFile=") + file + "|Fit=" + frame.Fit, 10, 10, frame.Width,
        frame.Height);
    const uint64_t peak = sampler.Stop(), after = Committed();
    result.PeakMB = static_cast<double>(peak - std::min(peak, before)) / (1 << 20);
    result.KeptMB = static_cast<double>(after - std::min(after, before)) / (1 << 20);
    return result;
}

struct TComparison {
    double Mean = 0;
    int Largest = 0;
    double Over8 = 0; // share of samples more than 8 apart
};

// Compares the drawn rectangle (visible part) with what is expected, and the rest of the frame
// with the background.
TComparison Compare(const THostSurface& surface, const TFrame& frame, const TExpected& expected)
{
    const TRect& d = expected.Drawn;
    const int32_t left = std::max(d.Left, 0), top = std::max(d.Top, 0);
    const int32_t right = std::min(d.Right, frame.Width), bottom = std::min(d.Bottom, frame.Height);
    TComparison c;
    uint64_t sum = 0, samples = 0, over = 0;
    bool backgroundElsewhere = true;
    for (int32_t y = 0; y < frame.Height; ++y)
        for (int32_t x = 0; x < frame.Width; ++x) {
            const COLORREF got = surface.Pixel(10 + x, 10 + y);
            if (x < left || y < top || x >= right || y >= bottom) {
                backgroundElsewhere = backgroundElsewhere && got == Background;
                continue;
            }
            const uint8_t* want = &expected.Rgb[(size_t(y - top) * size_t(right - left) + size_t(x - left)) * 3];
            for (int k = 0; k < 3; ++k) {
                const int g = k == 0 ? GetRValue(got) : k == 1 ? GetGValue(got) : GetBValue(got);
                const int e = std::abs(g - want[k]);
                sum += static_cast<uint64_t>(e);
                over += e > 8;
                ++samples;
                c.Largest = std::max(c.Largest, e);
            }
        }
    EXPECT_TRUE(backgroundElsewhere) << frame.Fit;
    c.Mean = samples ? static_cast<double>(sum) / static_cast<double>(samples) : 0;
    c.Over8 = samples ? static_cast<double>(over) / static_cast<double>(samples) : 0;
    return c;
}

// Takes a picture's rows, top to bottom, as blue, green, red (and, with four channels,
// premultiplied colour and alpha), and makes what each frame expects from them: the area shrink
// of the drawn rectangle's size, or the visible window at its own size (a centred picture's
// middle).
class TReference {
public:
    TReference(
        int32_t width, int32_t height, int channels, const std::vector<TFrame>& frames, bool premultiplied = false)
        : m_width(width)
        , m_channels(channels)
        , m_premultiplied(premultiplied)
    {
        // The sinks hold on to their entries.
        m_out.reserve(frames.size());
        for (const TFrame& frame : frames) {
            auto& out = m_out.emplace_back();
            out.Expected.Drawn = DrawnRect(frame, width, height);
            const TRect& d = out.Expected.Drawn;
            out.First = { std::max(0, -d.Left), std::max(0, -d.Top) };
            out.Window = { std::min(d.Right, frame.Width) - std::max(d.Left, 0),
                std::min(d.Bottom, frame.Height) - std::max(d.Top, 0) };
            out.Expected.Rgb.resize(size_t(out.Window.first) * size_t(out.Window.second) * 3);
            if (d.Width() < width || d.Height() < height)
                out.Shrinker = std::make_unique<TRowShrinker>(width, height, d.Width(), d.Height(), channels,
                    [this, &out](int32_t y, const uint8_t* row) { Put(out, y, row); });
        }
    }
    void Row(int32_t y, const uint8_t* row)
    {
        for (auto& out : m_out) {
            if (out.Shrinker)
                out.Shrinker->PushRow(row);
            else if (y >= out.First.second && y - out.First.second < out.Window.second)
                Put(out, y - out.First.second, row + size_t(out.First.first) * size_t(m_channels));
        }
    }
    TExpected Expected(size_t frame) const { return m_out[frame].Expected; }

private:
    struct TOut {
        TExpected Expected;
        std::pair<int32_t, int32_t> Window;
        std::pair<int32_t, int32_t> First; // the picture's first column and row that show
        std::unique_ptr<TRowShrinker> Shrinker;
    };
    // A row of the drawn size (or the picture's own) as the frame shows it over the background.
    void Put(TOut& out, int32_t y, const uint8_t* row)
    {
        if (y >= out.Window.second)
            return;
        uint8_t* rgb = &out.Expected.Rgb[size_t(y) * size_t(out.Window.first) * 3];
        const uint8_t under[3] = { GetBValue(Background), GetGValue(Background), GetRValue(Background) };
        for (int32_t x = 0; x < out.Window.first; ++x, row += m_channels, rgb += 3)
            for (int k = 0; k < 3; ++k) {
                const uint8_t colour = row[2 - k];
                const uint32_t times = m_premultiplied ? 255u : row[3];
                rgb[k] = m_channels == 3 ? colour : BlendChannel(colour * times, row[3], under[2 - k]);
            }
    }
    int32_t m_width;
    int m_channels;
    bool m_premultiplied;
    std::vector<TOut> m_out;
};

class HugePicture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Folder = std::make_unique<TTempFolder>("dt2vis-huge");
        ASSERT_TRUE(hugetest::WriteHugeJpeg(Folder->File("huge.jpg"), kJpegWidth, kJpegHeight));
        ASSERT_TRUE(hugetest::WriteHugePng(Folder->File("huge.png"), kPngSide, kPngSide));
        ASSERT_TRUE(hugewebp::WriteHugeLosslessWebP(Folder->File("huge-lossless.webp"), kWebPSide, kWebPSide));
        ASSERT_TRUE(hugewebp::WriteHugeLossyWebP(Folder->File("huge-lossy.webp"), kWebPSide, kWebPSide));
    }
    static void TearDownTestSuite() { Folder.reset(); }
    static std::unique_ptr<TTempFolder> Folder;
};
std::unique_ptr<TTempFolder> HugePicture::Folder;

// The committed memory a paint may add: the frame and its copy, the picture kept at no more than
// the DCT scale's twice the drawn size on each side, and room for the decoder's rows and the
// process's own pages; plus, for a JPEG, the file's bytes, which the picture keeps.
double BoundMB(const TFrame& frame, double fileMB)
{
    const double pixels = double(frame.Width) * frame.Height;
    return (2 * 3 * pixels + 4 * 5 * pixels) / (1 << 20) + 24 + fileMB;
}

double FileMB(const std::string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data {};
    GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data);
    return (double(data.nFileSizeHigh) * 4294967296.0 + data.nFileSizeLow) / (1 << 20);
}

// Paints the JPEG file into each frame and checks what shows against its full decode, row by row
// with the picture's own settings (a progressive file's coefficients spill to a temporary file
// beyond 64 MiB, so the reference stays small too).
void ExpectJpegPaints(const std::string& file, const std::vector<TFrame>& frames)
{
    std::vector<TMeasuredPaint> painted;
    for (const TFrame& frame : frames)
        painted.push_back(PaintMeasured(file, frame));

    TReference reference(kJpegWidth, kJpegHeight, 3, frames);
    FILE* in = std::fopen(file.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    jpeg_decompress_struct info {};
    jpeg_error_mgr errors {};
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, in);
    jpeg_read_header(&info, TRUE);
    const bool progressive = info.progressive_mode;
    info.mem->max_memory_to_use = 64L << 20;
    info.dct_method = JDCT_ISLOW;
    info.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&info);
    std::vector<uint8_t> row(size_t { info.output_width } * 3);
    while (info.output_scanline < info.output_height) {
        const auto y = static_cast<int32_t>(info.output_scanline);
        JSAMPROW rows[] = { row.data() };
        jpeg_read_scanlines(&info, rows, 1);
        reference.Row(y, row.data());
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    std::fclose(in);

    const double fileMB = FileMB(file);
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(frames[i].Fit);
        const TComparison c = Compare(*painted[i].Surface, frames[i], reference.Expected(i));
        std::printf("JPEG %ux%u%s %s %dx%d: mean difference %.3f, largest %d, over 8 %.4f%%; committed memory: "
                    "peak +%.1f MB, kept +%.1f MB (bound %.1f MB, file %.1f MB)\n",
            kJpegWidth, kJpegHeight, progressive ? " progressive" : "", frames[i].Fit, frames[i].Width,
            frames[i].Height, c.Mean, c.Largest, 100 * c.Over8, painted[i].PeakMB, painted[i].KeptMB,
            BoundMB(frames[i], fileMB), fileMB);
        if (std::string(frames[i].Fit) == "None") {
            EXPECT_EQ(c.Largest, 0) << "not the full decode's pixels";
        } else {
            // The DCT scale's own filter, then an area shrink of what is left, against one area
            // shrink of everything: measured mean 0.40 (Scale) and 0.08 (Stretch), at most 17 at
            // the pattern's edges, 0.5 % of samples more than 8 apart; the progressive file holds
            // the same coefficients and shows the same.
            EXPECT_LT(c.Mean, 1.0);
            EXPECT_LT(c.Over8, 0.01);
        }
        EXPECT_LT(painted[i].PeakMB, BoundMB(frames[i], fileMB));
        EXPECT_LT(painted[i].KeptMB, BoundMB(frames[i], fileMB));
    }
}

TEST_F(HugePicture, A100MegapixelJpegShowsItsAreaShrinkAndItsOwnPixelsInBoundedMemory)
{
    ExpectJpegPaints(Folder->File("huge.jpg"), { kScale, kStretch, kNone });
}

// Its 300 MB of coefficients are more than the decoder keeps in memory: all but 8 MiB of them
// pass through a temporary file, and the paint stays within the same bound.
TEST_F(HugePicture, A100MegapixelProgressiveJpegShowsItsAreaShrinkInBoundedMemory)
{
    const std::string file = Folder->File("huge-progressive.jpg");
    ASSERT_TRUE(hugetest::WriteHugeJpeg(file, kJpegWidth, kJpegHeight, 90, true));
    ExpectJpegPaints(file, { kScale, kStretch });
    std::remove(file.c_str());
}

// A side x side RGBA PNG of hugetest::Sample (with its noise or without) shows the area shrink of
// its premultiplied colours (Scale, Stretch) and its own pixels (None), in bounded memory.
void ExpectHugeRgbaPngShows(const std::string& file, uint32_t side, bool noise, const char* label)
{
    const std::vector<TFrame> frames { kScale, kStretch, kNone };
    std::vector<TMeasuredPaint> painted;
    for (const TFrame& frame : frames)
        painted.push_back(PaintMeasured(file, frame));

    // The source rows, premultiplied where they shrink (the picture's own straight colours at its
    // own size are what None shows).
    const auto n = static_cast<int32_t>(side);
    TReference shrunk(n, n, 4, { kScale, kStretch }, true);
    TReference own(n, n, 4, { kNone });
    std::vector<uint8_t> straight(size_t { side } * 4), premultiplied(straight.size());
    for (uint32_t y = 0; y < side; ++y) {
        for (uint32_t x = 0; x < side; ++x) {
            uint8_t* s = &straight[size_t { x } * 4];
            uint8_t* p = &premultiplied[size_t { x } * 4];
            const uint8_t a = hugetest::Sample(x, y, 3, side, side, noise);
            for (uint32_t c = 0; c < 3; ++c) {
                s[2 - c] = hugetest::Sample(x, y, c, side, side, noise);
                p[2 - c] = static_cast<uint8_t>((s[2 - c] * a + 127) / 255);
            }
            s[3] = p[3] = a;
        }
        shrunk.Row(static_cast<int32_t>(y), premultiplied.data());
        if (y < uint32_t(kNone.Height))
            own.Row(static_cast<int32_t>(y), straight.data());
    }
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(std::string(label) + " " + frames[i].Fit);
        const bool atOwnSize = std::string(frames[i].Fit) == "None";
        // The shrunk reference holds premultiplied colour: blended as such.
        TExpected expected = atOwnSize ? own.Expected(0) : shrunk.Expected(i);
        const TComparison c = Compare(*painted[i].Surface, frames[i], expected);
        std::printf("%s %ux%u %s %dx%d: mean difference %.3f, largest %d; committed memory: peak +%.1f MB, kept "
                    "+%.1f MB (bound %.1f MB)\n",
            label, side, side, frames[i].Fit, frames[i].Width, frames[i].Height, c.Mean, c.Largest, painted[i].PeakMB,
            painted[i].KeptMB, BoundMB(frames[i], 0));
        // Measured: mean at most 0.07, at most 1 apart (the premultiplied colour rounded twice), 2
        // for the interlaced picture (whose rows, narrowed in pieces, round once more).
        EXPECT_LE(c.Largest, atOwnSize ? 0 : 2);
        EXPECT_LT(painted[i].PeakMB, BoundMB(frames[i], 0));
        EXPECT_LT(painted[i].KeptMB, BoundMB(frames[i], 0));
    }
}

TEST_F(HugePicture, An8000SquareRgbaPngShowsItsAreaShrinkAndItsOwnPixelsInBoundedMemory)
{
    ExpectHugeRgbaPngShows(Folder->File("huge.png"), kPngSide, true, "PNG RGBA");
}

// 1 GiB of pixels at full size, four times the picture's budget, progressive and interlaced (whose
// passes are reduced as they decode); the files, without noise, take 13 and 14 MB.
TEST_F(HugePicture, A16384SquareRgbaPngProgressiveOrInterlacedShowsItsAreaShrinkAndItsOwnPixels)
{
    for (const bool interlaced : { false, true }) {
        const std::string file = Folder->File(interlaced ? "huge16384-interlaced.png" : "huge16384.png");
        ASSERT_TRUE(hugetest::WriteHugePng(file, 16384, 16384, { .Interlaced = interlaced, .Smooth = true }));
        ExpectHugeRgbaPngShows(file, 16384, false, interlaced ? "PNG RGBA interlaced" : "PNG RGBA");
        DeleteFileA(file.c_str());
    }
}

// libwebp's conversion of a flat colour (its fixed-point BT.601), to blue, green, red.
void YuvToBgr(int y, int u, int v, uint8_t* bgr)
{
    const auto high = [](int value, int coefficient) { return (value * coefficient) >> 8; };
    const auto clip = [](int value) {
        return static_cast<uint8_t>((value & ~16383) == 0 ? value >> 6 : value < 0 ? 0 : 255);
    };
    bgr[0] = clip(high(y, 19077) + high(u, 33050) - 17685);
    bgr[1] = clip(high(y, 19077) - high(u, 6419) - high(v, 13320) + 8708);
    bgr[2] = clip(high(y, 19077) + high(v, 26149) - 14234);
}

// Each WebP picture's rows into two references: blue, green, red premultiplied and alpha into
// that of the frames' area shrinks, the same straight into that of the frames at its own size,
// which takes only the first `ownRows`.
void FeedWebP(TReference& shrunk, TReference& own, bool lossless, uint32_t ownRows)
{
    std::vector<uint8_t> row(size_t { kWebPSide } * 4), straight(row.size());
    for (uint32_t y = 0; y < kWebPSide; ++y) {
        uint8_t flat[3];
        YuvToBgr(hugewebp::LossyLuma(y), hugewebp::LossyU, hugewebp::LossyV, flat);
        for (uint32_t x = 0; x < kWebPSide; ++x) {
            uint8_t* p = &row[size_t { x } * 4];
            uint8_t* s = &straight[size_t { x } * 4];
            const hugewebp::TPixel pixel = hugewebp::LosslessPixel(x, y, kWebPSide);
            const uint8_t colour[3] = { pixel.Blue, pixel.Green, pixel.Red };
            const uint8_t* bgr = lossless ? colour : flat;
            const uint8_t a = lossless ? pixel.Alpha : hugewebp::LossyAlpha(x, y, kWebPSide);
            for (int c = 0; c < 3; ++c) {
                p[c] = static_cast<uint8_t>((bgr[c] * a + 127) / 255);
                s[c] = bgr[c];
            }
            p[3] = s[3] = a;
        }
        shrunk.Row(static_cast<int32_t>(y), row.data());
        if (y < ownRows)
            own.Row(static_cast<int32_t>(y), straight.data());
    }
}

// Before the decoder held a window, libwebp held a lossless picture whole (1 GiB here) and a
// lossy picture's alpha plane whole, twice: both were refused. At its own size only the part that
// shows is decoded (libwebp's cropping), and a lossy picture's alpha plane is held down to the
// crop's last row, for the centred part half the picture's rows: its bound takes that in.
TEST_F(HugePicture, A16383SquareWebPWithAlphaShowsItsAreaShrinkAndItsOwnPixelsInBoundedMemory)
{
    struct TCase {
        const char* Name;
        const char* File;
        bool Lossless;
        // Measured: lossless mean 0.09 (Scale) and 0.15 (Stretch), largest 2 (libwebp's rescaler
        // against the exact area shrink), and its own pixels exactly; lossy, against the
        // encoder's flat bands (the full decode of 1 GiB does not fit a 32-bit process), mean 0.79
        // and 2.32, largest 21 and 13, and at its own size mean 0.36 (None) and 0.42 (Center),
        // largest 2.
        double Mean;
        int Largest;
    };
    const TCase cases[]
        = { { "lossless", "huge-lossless.webp", true, 0.5, 3 }, { "lossy", "huge-lossy.webp", false, 3.5, 28 } };
    const std::vector<TFrame> frames { kScale, kStretch, kNone, kCenter };
    const std::vector<TFrame> shrinks { kScale, kStretch }, ownSize { kNone, kCenter };
    const auto lastRow = static_cast<uint32_t>(DrawnRect(kCenter, kWebPSide, kWebPSide).Bottom);
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        const std::string file = Folder->File(test.File);
        std::vector<TMeasuredPaint> painted;
        for (const TFrame& frame : frames)
            painted.push_back(PaintMeasured(file, frame));
        TReference shrunk(kWebPSide, kWebPSide, 4, shrinks, true), own(kWebPSide, kWebPSide, 4, ownSize);
        FeedWebP(shrunk, own, test.Lossless, std::min(kWebPSide, lastRow + 1));
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(frames[i].Fit);
            const bool atOwnSize = i >= shrinks.size();
            const TComparison c = Compare(
                *painted[i].Surface, frames[i], atOwnSize ? own.Expected(i - shrinks.size()) : shrunk.Expected(i));
            // A cropped picture's alpha plane is a window of rows as well, so every fit has the same
            // bound.
            const double bound = BoundMB(frames[i], 0);
            std::printf("WebP %s %ux%u %s %dx%d: mean difference %.3f, largest %d; committed memory: peak +%.1f MB, "
                        "kept +%.1f MB (bound %.1f MB)\n",
                test.Name, kWebPSide, kWebPSide, frames[i].Fit, frames[i].Width, frames[i].Height, c.Mean, c.Largest,
                painted[i].PeakMB, painted[i].KeptMB, bound);
            if (atOwnSize && test.Lossless) {
                EXPECT_EQ(c.Largest, 0) << "not the picture's own pixels";
            } else {
                EXPECT_LT(c.Mean, test.Mean);
                EXPECT_LE(c.Largest, test.Largest);
            }
            EXPECT_LT(painted[i].PeakMB, bound);
            EXPECT_LT(painted[i].KeptMB, BoundMB(frames[i], 0));
        }
    }
}

} // namespace
